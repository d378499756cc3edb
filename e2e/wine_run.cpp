#include "wine_run.h"

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "trace.h"

namespace e2e {

namespace {
std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Wine maps the Unix root to drive Z:.
std::string windowsPath(const std::string& unixPath) { return "Z:" + unixPath; }

// Runs the runner; fills out with its standard output, returns its status.
int run(const std::vector<std::string>& args, std::string& out) {
    std::string command = quoted(E2E_WINE_RUN);
    for (const std::string& word : {std::string(E2E_RUNNER)}) command.append(" ").append(quoted(word));
    for (const std::string& a : args) command.append(" ").append(quoted(a));
    std::FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot start " + command);
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    const int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// "key=value" of a report line, or "".
std::string valueOf(const std::string& line, const std::string& key) {
    std::istringstream words(line);
    std::string word;
    while (words >> word)
        if (word.rfind(key + "=", 0) == 0) return word.substr(key.size() + 1);
    return "";
}

int intValue(const std::string& line, const std::string& key) {
    const std::string v = valueOf(line, key);
    return v.empty() ? -1 : std::stoi(v);
}

void readReport(const std::string& text, WineRun& r) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("load ", 0) == 0) {
            r.loadedModule = valueOf(line, "module");
        } else if (line.rfind("register ", 0) == 0) {
            r.registrations.push_back({valueOf(line, "module"), valueOf(line, "script"), valueOf(line, "inside") == "1"});
        } else if (line.rfind("entry ", 0) == 0) {
            r.entryCalls.push_back({intValue(line, "reason"), intValue(line, "result"), intValue(line, "calls"),
                                    valueOf(line, "thread") == "loader"});
        } else if (line.rfind("frames ", 0) == 0) {
            r.frames = std::stoi(line.substr(7));
        }
    }
}
}  // namespace

std::string shippedPlugin() { return E2E_PLUGIN; }
std::string faultyPlugin(const std::string& name) { return std::string(E2E_WINDOWS_HOST_DIR) + "/" + name; }

WineRun runUnderWine(const std::string& plugin, const std::string& caseName, const std::vector<std::string>& extra,
                     const std::string& tag) {
    const std::string tracePath = std::string(E2E_WORK_DIR) + "/" + tag + ".jsonl";
    std::remove(tracePath.c_str());
    std::vector<std::string> args = {windowsPath(plugin), "--case", caseName, "--trace", windowsPath(tracePath)};
    args.insert(args.end(), extra.begin(), extra.end());

    WineRun r;
    std::string out;
    r.status = run(args, out);
    readReport(out, r);
    std::ifstream trace(tracePath);
    for (std::string line; std::getline(trace, line);) r.trace.push_back(line);
    r.calls = parseTrace(r.trace);
    return r;
}

int runnerStatus(const std::vector<std::string>& args) {
    std::string out;
    return run(args, out);
}

}  // namespace e2e
