// trafficsurge-diff: runs two sides over the same world at the same time and
// compares their traces call for call as they come (./surge diff).
//
//   trafficsurge-diff [--html FILE.html] [--timeout SECONDS] [--check] [--json] NAME-A NAME-B
//                     SIMULATOR-ARGUMENTS... --a COMMAND... --b COMMAND...
//
// Each COMMAND is a simulator (the native one, or the runner under Wine with
// its plugin and "--"); the differ adds the simulator's arguments and
// --trace to a FIFO of its own, and with --html a page; with --json the last
// line of standard output is the comparison as one JSON object, the diff's
// record (diff.h). Exit status: 0 alike,
// 1 different, 2 nothing to compare (a bad command line, a run that could not
// be made or went silent).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "diff.h"
#include "simhost/outputs/viewer.h"
#include "simhost/run/sim_cli.h"
#include "simhost/sources/scenario_file.h"

namespace {

constexpr const char* command = "surge diff";
const char* const usage =
    "usage: ./surge diff A B SCENARIO | --random SEED | --case NAME [--frames N] [--ini FILE] [--native] [--html "
    "FILE.html] [--json]\n";

struct Failure {
    std::string message;
};

struct Child {
    const char* label = "A";
    std::string name;
    std::vector<std::string> argv;
    std::string fifo, errPath, pagePath;
    int fd = -1;
    pid_t pid = -1;
    bool ended = false;    // its trace reached its end
    bool exited = false;   // reaped
    bool settled = false;  // reaped and judged
    bool wrote = false;    // its trace has had a byte
    int status = 0;
    diffing::FrameSplitter frames;
    diffing::Frame frame;
    bool haveFrame = false;
};

Child sides[2];
std::string workDir;

// Stops both runs (each in its own process group) and leaves nothing behind.
void stopChildren() {
    for (Child& c : sides)
        if (c.pid > 0 && !c.exited) kill(-c.pid, SIGKILL);
}
void removeWork() {
    for (Child& c : sides)
        for (const std::string* path : {&c.fifo, &c.errPath, &c.pagePath})
            if (!path->empty()) unlink(path->c_str());
    if (!workDir.empty()) rmdir(workDir.c_str());
}

extern "C" void onSignal(int signal) {
    // Only async-signal-safe calls: kill, unlink, rmdir, _exit.
    stopChildren();
    removeWork();
    _exit(128 + signal);
}

std::string lastLines(const std::string& path, std::size_t count) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
        if (lines.size() > count) lines.erase(lines.begin());
    }
    std::string text;
    for (const std::string& line : lines) text += "  " + line + "\n";
    return text;
}

void start(Child& c, const std::vector<std::string>& simArgs) {
    std::vector<std::string> words = c.argv;
    words.insert(words.end(), simArgs.begin(), simArgs.end());
    words.push_back("--trace");
    words.push_back(c.fifo);
    if (!c.pagePath.empty()) {
        words.push_back("--html");
        words.push_back(c.pagePath);
    }
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) throw Failure{std::string("cannot start ") + c.label + "'s run: " + std::strerror(errno)};
    if (pid == 0) {
        setpgid(0, 0);
        // Should the differ die, its runs go with it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        signal(SIGPIPE, SIG_DFL);
        const int null = open("/dev/null", O_RDWR);
        const int err = open(c.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(null, 0);
        dup2(null, 1);
        dup2(err < 0 ? null : err, 2);
        execvp(argv[0], argv.data());
        std::fprintf(stderr, "cannot run %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    setpgid(pid, pid);
    c.pid = pid;
}

void reap(Child& c, bool wait) {
    if (c.pid <= 0 || c.exited) return;
    int status = 0;
    const pid_t got = waitpid(c.pid, &status, wait ? 0 : WNOHANG);
    if (got == c.pid) {
        c.exited = true;
        c.status = status;
    }
}

std::string statusText(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// Reads what a side has written; false when nothing came within the wait.
// A FIFO that never had a writer reads as silent, not ended: a run that dies
// before opening its trace is found by reaping it.
bool fill(const std::vector<Child*>& want, int waitMs) {
    pollfd fds[2] = {};
    const std::size_t count = std::min<std::size_t>(want.size(), 2);
    for (std::size_t i = 0; i < count; ++i) fds[i] = {want[i]->fd, POLLIN, 0};
    const int ready = poll(fds, count, waitMs);
    if (ready < 0 && errno != EINTR) throw Failure{std::string("poll: ") + std::strerror(errno)};
    bool progress = false;
    constexpr std::size_t chunk = 1 << 20;
    for (std::size_t i = 0; i < count; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t got = read(want[i]->fd, want[i]->frames.space(chunk), chunk);
        if (got > 0) {
            want[i]->frames.commit(static_cast<std::size_t>(got));
            want[i]->wrote = true;
            progress = true;
        } else if (got == 0) {
            want[i]->ended = true;
            progress = true;
        } else if (errno != EAGAIN && errno != EINTR) {
            throw Failure{std::string(want[i]->label) + "'s trace: " + std::strerror(errno)};
        }
    }
    return progress;
}

// Waits, within the timeout, for a run whose trace has ended; one that did
// not complete its run (the simulator's statuses 0 and 1) leaves nothing to
// compare.
void settle(Child& c, std::chrono::seconds timeout, int timeoutSeconds) {
    if (c.settled) return;
    const auto began = std::chrono::steady_clock::now();
    while (!c.exited && std::chrono::steady_clock::now() - began < timeout) {
        reap(c, false);
        if (!c.exited) usleep(5000);
    }
    if (!c.exited)
        throw Failure{std::string(c.label) + " (" + c.name + ") did not end within " + std::to_string(timeoutSeconds) +
                      " s of its trace's end"};
    c.settled = true;
    const int code = WIFEXITED(c.status) ? WEXITSTATUS(c.status) : -1;
    // Every run writes its first frame: one that wrote nothing did not run
    // (under Wine, a start that failed without a word).
    if (!c.wrote) {
        const std::string said = lastLines(c.errPath, 8);
        throw Failure{std::string(c.label) + " (" + c.name + "): its run wrote no trace (" + statusText(c.status) +
                      (said.empty() ? ", nothing said)" : "):\n" + said)};
    }
    if (code != 0 && code != 1)
        throw Failure{std::string(c.label) + " (" + c.name + "): its run could not be made (" + statusText(c.status) +
                      "):\n" + lastLines(c.errPath, 8)};
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure{path + ": the run wrote no page"};
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}

int run(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string htmlPath;
    int timeoutSeconds = 120;
    bool checkOnly = false, json = false;
    std::vector<std::string> names, simArgs;
    std::size_t i = 0;
    for (; i < args.size() && args[i] != "--a"; ++i) {
        const std::string& a = args[i];
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size() || args[i + 1].rfind("--", 0) == 0) throw sim::UsageError(a + " needs a value");
            return args[++i];
        };
        if (a == "--html") {
            if (!htmlPath.empty()) throw sim::UsageError("--html given more than once");
            htmlPath = value();
        } else if (a == "--timeout") {
            const std::string& text = value();
            char* end = nullptr;
            const long v = std::strtol(text.c_str(), &end, 10);
            if (text.empty() || *end || v < 1 || v > 86400)
                throw sim::UsageError("--timeout: expected seconds from 1 to 86400, got \"" + text + "\"");
            timeoutSeconds = static_cast<int>(v);
        } else if (a == "--check") {
            checkOnly = true;
        } else if (a == "--json") {
            json = true;
        } else if (names.size() < 2 && simArgs.empty() && (a.empty() || a[0] != '-')) {
            names.push_back(a);
        } else if (names.size() < 2) {
            throw sim::UsageError("give the two sides, A and B, first");
        } else {
            simArgs.push_back(a);
        }
    }
    if (names.size() < 2) throw sim::UsageError("give the two sides, A and B, first");
    for (const char* option : {"--trace", "--plot"})
        for (const std::string& a : simArgs)
            if (a == option) throw sim::UsageError(std::string(option) + " is not an option of diff");
    const sim::SimOptions options = sim::parseSimArguments(simArgs);
    if (options.help) throw sim::UsageError("-h is not an argument of a run");
    // The world is read as each run will read it, so that a bad one is
    // refused before anything runs.
    sim::scenarioOf(options);
    // A side that is a file is a plugin: one that cannot be loaded is
    // refused before anything runs, saying what is wrong with it.
    for (int s = 0; s < 2; ++s) {
        struct stat st {};
        if (stat(names[s].c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const sim::PluginFile file = sim::readPluginFile(names[s]);
        if (!file.problem.empty())
            throw Failure{std::string(s == 0 ? "A" : "B") + " (" + names[s] + "): " + file.problem};
    }
    if (checkOnly) return 0;

    for (int s = 0; s < 2; ++s) {
        const std::string flag = s == 0 ? "--a" : "--b";
        if (i >= args.size() || args[i] != flag) throw sim::UsageError("expected " + flag + " COMMAND...");
        for (++i; i < args.size() && args[i] != "--b"; ++i) sides[s].argv.push_back(args[i]);
        if (sides[s].argv.empty()) throw sim::UsageError(flag + " needs a command");
        sides[s].name = names[s];
        sides[s].label = s == 0 ? "A" : "B";
    }

    sim::OutputFile page;
    std::string error;
    if (!htmlPath.empty() && !page.open(htmlPath, error)) {
        std::fprintf(stderr, "%s: %s\n", command, error.c_str());
        return 2;
    }

    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/surge-diff.XXXXXX";
    std::vector<char> dir(pattern.begin(), pattern.end());
    dir.push_back('\0');
    if (!mkdtemp(dir.data())) throw Failure{pattern + ": cannot make a work folder: " + std::strerror(errno)};
    workDir = dir.data();
    for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(s, onSignal);
    for (Child& c : sides) {
        const std::string base = workDir + "/" + (c.label[0] == 'A' ? "a" : "b");
        c.fifo = base + ".trace";
        c.errPath = base + ".err";
        if (!htmlPath.empty()) c.pagePath = base + ".html";
        if (mkfifo(c.fifo.c_str(), 0600) != 0) throw Failure{c.fifo + ": " + std::strerror(errno)};
        c.fd = open(c.fifo.c_str(), O_RDONLY | O_NONBLOCK);
        if (c.fd < 0) throw Failure{c.fifo + ": " + std::strerror(errno)};
        // Larger blocks: fewer switches between a run and the differ.
        fcntl(c.fd, F_SETPIPE_SZ, 1 << 20);
    }

    const auto timeout = std::chrono::seconds(timeoutSeconds);
    using clock = std::chrono::steady_clock;
    // B starts once A has written: two Wine starts at once may meet each
    // other's server start-up (e2e/wine-run.sh).
    start(sides[0], simArgs);
    for (const auto began = clock::now(); sides[0].frames.held() == 0 && !sides[0].ended;) {
        fill({&sides[0]}, 100);
        reap(sides[0], false);
        if (sides[0].exited && sides[0].frames.held() == 0) break;
        if (clock::now() - began > timeout)
            throw Failure{"A (" + sides[0].name + ") wrote no trace within " + std::to_string(timeoutSeconds) + " s"};
    }
    start(sides[1], simArgs);

    diffing::Differ differ(sides[0].name, sides[1].name);
    auto lastProgress = clock::now();
    std::vector<Child*> want;
    want.reserve(2);
    for (;;) {
        want.clear();
        Child &a = sides[0], &b = sides[1];
        if (!a.haveFrame && !a.ended) a.haveFrame = a.frames.next(a.frame);
        // While the two are alike B's frame is A's, and is not looked into.
        if (!b.haveFrame && !b.ended)
            b.haveFrame = (a.haveFrame && b.frames.takeSame(a.frame, b.frame)) || b.frames.next(b.frame);
        for (Child& c : sides)
            if (!c.haveFrame && !c.ended) want.push_back(&c);
        if (want.empty()) {
            // A run whose trace ended early is judged by how it ended before
            // anything is said about its calls.
            for (Child& c : sides)
                if (!c.haveFrame && c.ended) settle(c, timeout, timeoutSeconds);
            bool any = false;
            diffing::Frame frame[2];
            for (int s = 0; s < 2; ++s) {
                Child& c = sides[s];
                if (c.haveFrame) frame[s] = c.frame;
                else frame[s] = c.frames.rest();  // ended: what it left after its last whole frame
                any = any || !frame[s].text.empty();
            }
            if (!any) break;
            std::string text;
            // Before the first call: what each plugin was tuned with.
            if (differ.frames() == 0) text = differ.tunings(a.frames.tuning, b.frames.tuning);
            text += differ.add(frame[0], frame[1]);
            if (!text.empty()) {
                std::fputs(text.c_str(), stdout);
                std::fflush(stdout);
            }
            for (Child& c : sides) c.haveFrame = false;
            continue;
        }
        if (fill(want, 200)) {
            lastProgress = clock::now();
            continue;
        }
        for (Child* c : want) {
            reap(*c, false);
            // Exited without ever opening its trace: nothing more will come.
            if (c->exited) c->ended = true;
        }
        if (clock::now() - lastProgress > timeout) {
            std::string silent;
            for (Child* c : want)
                silent += std::string(silent.empty() ? "" : " and ") + c->label + " (" + c->name + ")";
            throw Failure{silent + " wrote nothing for " + std::to_string(timeoutSeconds) + " s"};
        }
    }
    for (Child& c : sides) settle(c, timeout, timeoutSeconds);
    const int status = differ.differs() ? 1 : 0;
    // Exit 1: a run that failed but wrote its trace, which was compared.
    for (Child& c : sides)
        if (WEXITSTATUS(c.status) == 1)
            std::fprintf(stderr, "%s: %s (%s): its run failed (%s):\n%s", command, c.label, c.name.c_str(),
                         statusText(c.status).c_str(), lastLines(c.errPath, 8).c_str());
    std::fputs(differ.finish().c_str(), stdout);
    if (json) std::printf("%s\n", differ.json().c_str());
    std::fflush(stdout);

    if (page.isOpen()) {
        sim::DiffPageInfo info;
        info.names[0] = sides[0].name;
        info.names[1] = sides[1].name;
        info.title = sim::runTitle(options);
        info.firstFrame = differ.differs() ? differ.firstDifference().frame : -1;
        info.firstCall = differ.differs() ? differ.firstDifference().call : -1;
        info.firstText = differ.differs() ? differ.firstDifference().text : std::string();
        info.differing = differ.differingFrames();
        info.frames = differ.frames();
        const std::string html = sim::viewerDiffPage(readFile(sides[0].pagePath), readFile(sides[1].pagePath), info);
        std::fwrite(html.data(), 1, html.size(), page.stream());
        if (!page.commit(error)) throw Failure{error};
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    int status = 2;
    try {
        status = run(argc, argv);
    } catch (const sim::UsageError& e) {
        std::fprintf(stderr, "%s: %s\n%s", command, e.what(), usage);
    } catch (const sim::ScenarioError& e) {
        std::fprintf(stderr, "%s: %s\n", command, e.what());
    } catch (const Failure& e) {
        stopChildren();
        std::fprintf(stderr, "%s: %s\n", command, e.message.c_str());
    } catch (const std::exception& e) {
        stopChildren();
        std::fprintf(stderr, "%s: %s\n", command, e.what());
    }
    for (Child& c : sides) {
        if (c.fd >= 0) close(c.fd);
        reap(c, true);
    }
    removeWork();
    return status;
}
