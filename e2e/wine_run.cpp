/*
 * Starts a program directly with posix_spawn, collects its exit status and both output streams,
 * and turns a runner's report and trace file into one WineRun. Calls that expect the runner go
 * through run, which puts the Wine launcher and the runner ahead of the arguments and throws when
 * wineFailed blames Wine. The report is parsed from standard output, while the call record comes
 * from a file named by tag, read once the process has ended.
 */
#include "wine_run.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "simhost/trace/trace.h"

namespace e2e {

namespace {
// Wine maps the Unix root to drive Z:.
std::string windowsPath(const std::string& unixPath) { return "Z:" + unixPath; }

struct Process {
    int status = -1;
    std::string out, err;
};

// Runs program with args, no shell between, and collects both its output
// streams until it exits. It stops reading at the exit, not at the end of the
// streams: a Wine server that the program started would hold them open.
Process spawn(const std::vector<std::string>& argv) {
    int outPipe[2], errPipe[2];
    // Close-on-exec keeps these four descriptors out of the child. The copies that dup2 makes on 1
    // and 2 do not inherit the flag, so they stay open across the exec.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With /dev/null as its input, a program that reads gets end of file at once instead of
    // waiting on the caller's terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    std::vector<char*> args;
    // The pointers borrow from argv, which outlives the posix_spawn call; the list must end in a
    // null pointer.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(outPipe[1]);
    close(errPipe[1]);
    // posix_spawn returns its error number instead of setting errno, so the message is built from
    // spawned.
    if (spawned != 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(spawned));
    }

    Process p;
    auto drain = [](int fd, std::string& into) {
        char buffer[4096];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer)) > 0) into.append(buffer, static_cast<std::size_t>(n));
    };
    // Non-blocking reads let drain return once a pipe is empty, even while some process still
    // holds the write end open.
    for (int fd : {outPipe[0], errPipe[0]}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    int wstatus = 0;
    for (;;) {
        pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
        // The 20 ms limit makes the loop reach waitpid even when no output arrives. Draining on
        // every turn keeps a full pipe from blocking the child before it can exit.
        poll(fds, 2, 20);
        drain(outPipe[0], p.out);
        drain(errPipe[0], p.err);
        const pid_t done = waitpid(pid, &wstatus, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
    }
    // Output written between the last drain and the exit is still in the pipes, so they are read
    // once more.
    drain(outPipe[0], p.out);
    drain(errPipe[0], p.err);
    close(outPipe[0]);
    close(errPipe[0]);
    // Death by a signal is reported as 128 plus its number: SIGKILL, 9, gives 137.
    p.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + (WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0);
    return p;
}

// Runs the runner under Wine. A start that Wine itself failed is thrown as
// that, never passed on as the runner's status.
Process run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {E2E_WINE_RUN, E2E_RUNNER};
    argv.insert(argv.end(), args.begin(), args.end());
    Process p = spawn(argv);
    if (wineFailed(p.status, p.out, p.err))
        throw std::runtime_error("Wine failed to run the runner, or it died without a word (status " +
                                 std::to_string(p.status) + ")" +
                                 (p.err.empty() ? std::string(", nothing said") : ": " + p.err));
    return p;
}

// "key=value" of a report line, or "".
std::string valueOf(const std::string& line, const std::string& key) {
    // Words are split at whitespace, so a value ends at its first space, and the first match wins.
    // Matching with the '=' included keeps "result" from finding "results=1".
    std::istringstream words(line);
    std::string word;
    while (words >> word)
        if (word.rfind(key + "=", 0) == 0) return word.substr(key.size() + 1);
    return "";
}

// A missing or empty value gives -1, the default of the EntryCall fields; text that is not a
// number makes std::stoi throw.
int intValue(const std::string& line, const std::string& key) {
    const std::string v = valueOf(line, key);
    return v.empty() ? -1 : std::stoi(v);
}

// The first word of a line decides where it goes, and lines of other kinds are skipped.
// Registrations and entry calls are appended in report order; a repeated load or frames line
// replaces the earlier value.
void readReport(const std::string& text, WineRun& r) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("load ", 0) == 0) {
            r.loadedModule = valueOf(line, "module");
        } else if (line.rfind("register ", 0) == 0) {
            r.registrations.push_back(
                {valueOf(line, "module"), valueOf(line, "script"), valueOf(line, "inside") == "1"});
        } else if (line.rfind("entry ", 0) == 0) {
            r.entryCalls.push_back({intValue(line, "reason"), intValue(line, "result"), intValue(line, "calls"),
                                    valueOf(line, "thread") == "loader"});
        } else if (line.rfind("frames ", 0) == 0) {
            r.frames = std::stoi(line.substr(7));
        }
    }
}
}  // namespace

// Silence counts against Wine only with a nonzero status, whereas a line of err starting with
// "wine" counts even with status 0. The word in the middle of a line does not.
bool wineFailed(int status, const std::string& out, const std::string& err) {
    const bool silent = out.empty() && err.empty();
    const bool wineSpoke = err.rfind("wine", 0) == 0 || err.find("\nwine") != std::string::npos;
    return (status != 0 && silent) || wineSpoke;
}

// Calls spawn and not run, so a failure of Wine comes back as a status and text for the caller to
// judge.
int wineStatus(const std::vector<std::string>& programAndArgs, std::string& err) {
    std::vector<std::string> argv = {E2E_WINE_RUN};
    argv.insert(argv.end(), programAndArgs.begin(), programAndArgs.end());
    Process p = spawn(argv);
    err = p.err;
    return p.status;
}

std::string shippedPlugin() { return E2E_PLUGIN; }
std::string faultyPlugin(const std::string& name) { return std::string(E2E_WINDOWS_HOST_DIR) + "/" + name; }

WineRun runUnderWine(const std::string& plugin, const std::string& caseName, const std::vector<std::string>& extra,
                     const std::string& tag) {
    const std::string tracePath = std::string(E2E_WORK_DIR) + "/" + tag + ".jsonl";
    // A trace left by an earlier run with the same tag would otherwise be read as this run's if
    // the runner ended before writing its own.
    std::remove(tracePath.c_str());
    std::vector<std::string> args = {windowsPath(plugin), "--case", caseName, "--trace", windowsPath(tracePath)};
    args.insert(args.end(), extra.begin(), extra.end());

    WineRun r;
    const Process p = run(args);
    r.status = p.status;
    r.errors = p.err;
    readReport(p.out, r);
    std::ifstream trace(tracePath);
    // If the runner wrote no file, the stream fails to open and trace stays empty.
    for (std::string line; std::getline(trace, line);) r.trace.push_back(line);
    r.calls = sim::parseTrace(r.trace, &r.end);
    // The end record is the last line; dropping it leaves trace with call lines only, matching
    // calls.
    if (r.end) r.trace.pop_back();
    return r;
}

int runnerStatus(const std::vector<std::string>& args) { return run(args).status; }

RunnerOutput runRunner(const std::vector<std::string>& args) {
    const Process p = run(args);
    return {p.status, p.out, p.err};
}

}  // namespace e2e
