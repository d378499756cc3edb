// The simulator's command line, as a user meets it: the native program and
// the Windows runner under Wine take the same arguments, refuse the same
// things with the same message and status, and never touch an earlier
// output when they refuse or fail.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

const fs::path workDir = SIM_WORK_DIR;

// Starts argv in the source tree with its output going to files; no shell.
pid_t start(const std::vector<std::string>& argv, const std::string& tag) {
    const std::string outPath = (workDir / (tag + ".out")).string(), errPath = (workDir / (tag + ".err")).string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, SIM_SOURCE_DIR);
    std::vector<char*> words;
    for (const std::string& a : argv) words.push_back(const_cast<char*>(a.c_str()));
    words.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, words[0], &actions, nullptr, words.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

Result finish(pid_t pid, const std::string& tag) {
    Result r;
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid)
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = readFile(workDir / (tag + ".out"));
    r.err = readFile(workDir / (tag + ".err"));
    return r;
}

// The two ways ./surge sim runs a scenario.
enum class Path { native, wine };

std::vector<std::string> commandOf(Path path, const std::vector<std::string>& args) {
    std::vector<std::string> argv;
    if (path == Path::native) {
        argv = {SIM_PROGRAM};
    } else {
#ifdef SIM_WINE_RUN
        argv = {SIM_WINE_RUN, SIM_RUNNER, std::string("Z:") + SIM_PLUGIN, "--"};
#endif
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

Result simulate(Path path, const std::vector<std::string>& args, const std::string& tag) {
    const std::string t = tag + (path == Path::native ? ".native" : ".wine");
    return finish(start(commandOf(path, args), t), t);
}

std::vector<Path> paths() {
#ifdef SIM_WINE_RUN
    return {Path::native, Path::wine};
#else
    return {Path::native};
#endif
}

const char* nameOf(Path path) { return path == Path::native ? "native" : "Wine"; }

const std::string usageLine =
    "usage: ./surge sim SCENARIO | --random SEED | --case NAME [--frames N] [--trace FILE] [--plot FILE.svg] "
    "[--html FILE.html] [--native]\n";

// The temporary files an output leaves beside its path while a run goes on.
std::vector<std::string> leftovers(const fs::path& dir, const std::string& stem) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(stem + ".", 0) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0)
            found.push_back(name);
    }
    return found;
}

struct Refusal {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* message;   // the whole first line, "surge sim: " and all
    bool usage;            // the usage line follows
    bool ownTrace;         // the case gives --trace itself
    bool ownPage = false;  // the case gives --html itself
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

const std::string badEvent =
    "surge sim: simulator/tests/bad_event.json: events[2].entities[0].health: expected a 32-bit integer (-2147483648 "
    "to "
    "4294967295) or \"0x\" and 1 to 8 hex digits, got \"dead\"";
const std::string framesRange = "surge sim: --frames: expected a number of frames from 1 to 1000000, got ";
const std::string seedRange =
    "surge sim: --random: expected a seed, a whole number from 0 to 18446744073709551615, got ";

const Refusal refusals[] = {
    {"no_scenario", {}, 2, "surge sim: give one of SCENARIO, --random SEED or --case NAME", true, false},
    {"file_and_seed",
     {"examples/demo.json", "--random", "7"},
     2,
     "surge sim: give only one of SCENARIO, --random SEED or --case NAME",
     true,
     false},
    {"two_files",
     {"examples/demo.json", "examples/demo.json"},
     2,
     "surge sim: give only one of SCENARIO, --random SEED or --case NAME",
     true,
     false},
    {"seed_and_case",
     {"--case", "idle", "--random", "1"},
     2,
     "surge sim: give only one of SCENARIO, --random SEED or --case NAME",
     true,
     false},
    {"frames_zero", {"--random", "1", "--frames", "0"}, 2, "", true, false},
    {"frames_plus", {"--random", "1", "--frames", "+5"}, 2, "", true, false},
    {"frames_space", {"--random", "1", "--frames", " 5"}, 2, "", true, false},
    {"frames_hex", {"--random", "1", "--frames", "0x10"}, 2, "", true, false},
    {"frames_negative", {"--random", "1", "--frames", "-1"}, 2, "", true, false},
    {"frames_too_many", {"--random", "1", "--frames", "1000001"}, 2, "", true, false},
    {"frames_empty", {"--random", "1", "--frames", ""}, 2, "", true, false},
    {"frames_missing", {"--random", "1", "--frames"}, 2, "surge sim: --frames needs a value", true, false},
    {"frames_twice",
     {"--random", "1", "--frames", "5", "--frames", "6"},
     2,
     "surge sim: --frames given more than once",
     true,
     false},
    {"value_is_an_option", {"--random", "--frames", "5"}, 2, "surge sim: --random needs a value", true, false},
    {"seed_not_a_number", {"--random", "abc"}, 2, "", true, false},
    {"seed_too_large", {"--random", "18446744073709551616"}, 2, "", true, false},
    {"seed_hex", {"--random", "0x10"}, 2, "", true, false},
    {"unknown_option", {"examples/demo.json", "--fast"}, 2, "surge sim: unknown option --fast", true, false},
    {"runner_thread_option", {"examples/demo.json", "--thread"}, 2, "surge sim: unknown option --thread", true, false},
    {"unknown_case", {"--case", "nope"}, 2, "surge sim: no case named nope; known: idle tap hold street", true, false},
    {"bad_event", {"simulator/tests/bad_event.json"}, 2, "", false, false},
    {"number_beyond_a_double",
     {"simulator/tests/number_beyond_double.json"},
     2,
     "surge sim: simulator/tests/number_beyond_double.json: world.entities[0].velocity[1]: the number 1e400 is beyond "
     "the range of a double",
     false,
     false},
    {"missing_file",
     {"examples/no-such.json"},
     2,
     "surge sim: examples/no-such.json: cannot be read: No such file or directory",
     false,
     false},
    {"trace_is_a_directory",
     {"--random", "1", "--trace", "simulator"},
     2,
     "surge sim: simulator: is a directory",
     false,
     true},
    {"trace_in_no_directory",
     {"--random", "1", "--trace", "no/such/dir/t.jsonl"},
     2,
     "surge sim: no/such/dir/t.jsonl: cannot be written: No such file or directory",
     false,
     true},
    {"plot_in_no_directory",
     {"--random", "1", "--plot", "no/such/dir/p.svg"},
     2,
     "surge sim: no/such/dir/p.svg: cannot be written: No such file or directory",
     false,
     false},
    {"trace_and_plot_alike",
     {"--random", "1", "--trace", "x.out", "--plot", "x.out"},
     2,
     "surge sim: --trace and --plot name the same file",
     true,
     true},
    {"html_missing", {"--random", "1", "--html"}, 2, "surge sim: --html needs a value", true, false, true},
    {"html_twice",
     {"--random", "1", "--html", "a.html", "--html", "b.html"},
     2,
     "surge sim: --html given more than once",
     true,
     false,
     true},
    {"html_is_a_directory",
     {"--random", "1", "--html", "simulator"},
     2,
     "surge sim: simulator: is a directory",
     false,
     false,
     true},
    {"html_in_no_directory",
     {"--random", "1", "--html", "no/such/dir/p.html"},
     2,
     "surge sim: no/such/dir/p.html: cannot be written: No such file or directory",
     false,
     false,
     true},
    {"trace_and_html_alike",
     {"--random", "1", "--trace", "x.out", "--html", "x.out"},
     2,
     "surge sim: --trace and --html name the same file",
     true,
     true,
     true},
    {"plot_and_html_alike",
     {"--random", "1", "--plot", "x.out", "--html", "x.out"},
     2,
     "surge sim: --plot and --html name the same file",
     true,
     false,
     true},
};

// The first line a refusal must print; the table leaves the long ones to
// these.
std::string expectedLine(const Refusal& r) {
    const std::string name = r.name;
    if (name.rfind("frames_", 0) == 0 && r.message[0] == '\0') return framesRange + "\"" + r.args.back() + "\"";
    if (name.rfind("seed_", 0) == 0 && r.message[0] == '\0') return seedRange + "\"" + r.args.back() + "\"";
    if (name == "bad_event") return badEvent;
    return r.message;
}

class Refused : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refused, AlikeByBothPathsAndNothingRuns) {
    const Refusal& r = GetParam();
    const std::string expected = expectedLine(r) + "\n" + (r.usage ? usageLine : "");
    std::string seen;
    for (Path path : paths()) {
        SCOPED_TRACE(nameOf(path));
        // An earlier trace and page at their paths stay as they were.
        const fs::path trace = workDir / (std::string("refused-") + r.name + ".jsonl");
        const fs::path page = workDir / (std::string("refused-") + r.name + ".html");
        writeFile(trace, "earlier\n");
        writeFile(page, "earlier page\n");
        std::vector<std::string> args = r.args;
        if (!r.ownTrace) args.insert(args.begin(), {"--trace", trace.string()});
        if (!r.ownPage) args.insert(args.begin(), {"--html", page.string()});
        const Result result = simulate(path, args, std::string("refused-") + r.name);
        EXPECT_EQ(result.status, r.status);
        EXPECT_EQ(result.out, "") << "a summary was printed";
        EXPECT_EQ(result.err, expected);
        EXPECT_EQ(readFile(trace), "earlier\n") << "the earlier trace was touched";
        EXPECT_EQ(leftovers(workDir, trace.filename().string()), std::vector<std::string>{});
        EXPECT_EQ(readFile(page), "earlier page\n") << "the earlier page was touched";
        EXPECT_EQ(leftovers(workDir, page.filename().string()), std::vector<std::string>{});
        if (path != Path::native) {
            EXPECT_EQ(result.err, seen) << "the paths differ";
        }
        seen = result.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Arguments, Refused, ::testing::ValuesIn(refusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(CommandLine, HelpPrintsTheUsageAndSucceeds) {
    for (Path path : paths())
        for (const char* flag : {"-h", "--help"}) {
            SCOPED_TRACE(std::string(nameOf(path)) + " " + flag);
            const Result r = simulate(path, {flag}, "help");
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.out.substr(0, usageLine.size()), usageLine);
            EXPECT_NE(r.out.find("--frames N"), std::string::npos);
            EXPECT_EQ(r.out.find("runner"), std::string::npos) << "the runner's own usage shown";
        }
}

// A scenario is told by its place on the command line, not by its name.
TEST(CommandLine, AnyFileNameIsAScenario) {
    const fs::path copy = workDir / "Demo Scenario.JSON.txt";
    fs::copy_file(SIM_SOURCE_DIR "/examples/demo.json", copy, fs::copy_options::overwrite_existing);
    std::string seen;
    for (Path path : paths()) {
        SCOPED_TRACE(nameOf(path));
        const Result r = simulate(path, {copy.string(), "--frames", "30"}, "any-name");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(lines(r.out).back().rfind("total: 30 frames", 0), 0u) << r.out;
        if (path != Path::native) {
            EXPECT_EQ(r.out, seen);
        }
        seen = r.out;
    }
}

// A built-in case runs like any scenario, chart and all.
TEST(CommandLine, ACaseIsAScenarioToo) {
    std::string seen;
    for (Path path : paths()) {
        SCOPED_TRACE(nameOf(path));
        const fs::path plot = workDir / (std::string("case-") + nameOf(path) + ".svg");
        fs::remove(plot);
        const Result r = simulate(path, {"--case", "street", "--plot", plot.string()}, "case");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readFile(plot).rfind("<svg ", 0), 0u);
        EXPECT_NE(readFile(plot).find("class=\"effect\""), std::string::npos);
        EXPECT_EQ(lines(r.out).front().rfind("frames ", 0), 0u);
        if (path != Path::native) {
            EXPECT_EQ(r.out, seen);
        }
        seen = r.out;
    }
}

// A path that is no regular file is written in place, never renamed over.
TEST(CommandLine, ADeviceIsWrittenInPlace) {
    for (Path path : paths()) {
        SCOPED_TRACE(nameOf(path));
        const Result ok = simulate(path, {"--random", "1", "--frames", "5", "--trace", "/dev/null"}, "device-ok");
        EXPECT_EQ(ok.status, 0) << ok.err;
        EXPECT_TRUE(fs::is_character_file("/dev/null"));
        EXPECT_EQ(leftovers("/dev", "null"), std::vector<std::string>{});
    }
}

TEST(Simulator, WritesTraceChartAndSummary) {
    const fs::path trace = workDir / "demo.jsonl", plot = workDir / "demo.svg";
    writeFile(trace, "earlier\n");
    fs::remove(plot);
    const Result r =
        simulate(Path::native, {"examples/demo.json", "--trace", trace.string(), "--plot", plot.string()}, "demo");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> records = lines(readFile(trace));
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.front().rfind("{\"frame\":0,\"fn\":\"GetSystemTimeAsFileTime\",\"filetime\":", 0), 0u);
    EXPECT_EQ(records.back().rfind("{\"frame\":119,\"fn\":\"scriptWait\"", 0), 0u);
    EXPECT_EQ(readFile(trace).find("scriptRegister"), std::string::npos);
    EXPECT_EQ(readFile(plot).rfind("<svg ", 0), 0u);
    EXPECT_EQ(leftovers(workDir, "demo.jsonl"), std::vector<std::string>{});
    const std::vector<std::string> summary = lines(r.out);
    EXPECT_EQ(summary.front().rfind("frames ", 0), 0u);
    EXPECT_EQ(summary.back().rfind("total: 120 frames, effect on in ", 0), 0u) << summary.back();
    EXPECT_NE(summary.back().find(", 1 launch"), std::string::npos) << summary.back();
    EXPECT_EQ(r.err, "") << "progress shown where standard error is no terminal";
}

TEST(Simulator, FramesShortenTheRun) {
    const fs::path trace = workDir / "short.jsonl";
    const Result r =
        simulate(Path::native, {"examples/demo.json", "--frames", "20", "--trace", trace.string()}, "short");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(readFile(trace)).back(), "{\"frame\":19,\"fn\":\"scriptWait\",\"ms\":0}");
    EXPECT_EQ(lines(r.out).back().rfind("total: 20 frames", 0), 0u);
}

TEST(Simulator, SameSeedSameTraceAcrossRuns) {
    const fs::path a = workDir / "seed-a.jsonl", b = workDir / "seed-b.jsonl";
    ASSERT_EQ(simulate(Path::native, {"--random", "77", "--trace", a.string()}, "seed-a").status, 0);
    ASSERT_EQ(simulate(Path::native, {"--random", "77", "--trace", b.string()}, "seed-b").status, 0);
    EXPECT_FALSE(readFile(a).empty());
    EXPECT_EQ(readFile(a), readFile(b));
}

// A trace is written beside its path and renamed into place at the end: a
// run killed halfway leaves the earlier file whole.
TEST(Simulator, AKilledRunLeavesTheEarlierTraceWhole) {
    const fs::path trace = workDir / "killed.jsonl";
    writeFile(trace, "earlier\n");
    const pid_t pid =
        start(commandOf(Path::native, {"--random", "3", "--frames", "1000000", "--trace", trace.string()}), "killed");
    ASSERT_GT(pid, 0);
    // Until the run has written something of its own beside the trace.
    for (int i = 0; i < 200 && leftovers(workDir, "killed.jsonl").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::vector<std::string> partial = leftovers(workDir, "killed.jsonl");
    kill(pid, SIGKILL);
    const Result r = finish(pid, "killed");
    EXPECT_EQ(r.status, 128 + SIGKILL);
    EXPECT_EQ(readFile(trace), "earlier\n");
    ASSERT_EQ(partial.size(), 1u) << "no temporary file beside the trace";
    fs::remove(workDir / partial[0]);
}

// Progress shows on a terminal once a run has taken two seconds, and never
// where standard error is a file. Both runs are as long as a run may be and
// are stopped once they are past that mark, so how fast the machine is does
// not decide what the test sees.
TEST(Simulator, ProgressOnlyOnATerminal) {
    const std::vector<std::string> args = commandOf(Path::native, {"--random", "1", "--frames", "1000000"});
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Standard error stays on the terminal; the summary goes to a file.
        const int out = open((workDir / "progress.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        if (chdir(SIM_SOURCE_DIR) != 0) _exit(126);
        std::vector<char*> words;
        for (const std::string& a : args) words.push_back(const_cast<char*>(a.c_str()));
        words.push_back(nullptr);
        execv(words[0], words.data());
        _exit(127);
    }
    // Until one whole progress line has come, or the run has ended without.
    std::string shown;
    char buffer[4096];
    for (ssize_t n; shown.find(" frames/s") == std::string::npos && (n = read(master, buffer, sizeof buffer)) > 0;)
        shown.append(buffer, static_cast<std::size_t>(n));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the run ended before it showed progress: " << shown;
    EXPECT_EQ(shown.rfind("\rframe ", 0), 0u) << "no progress on a terminal: " << shown.substr(0, 200);
    EXPECT_NE(shown.find(" of 1000000, "), std::string::npos) << shown.substr(0, 200);
    EXPECT_NE(shown.find(" frames/s"), std::string::npos);
    EXPECT_EQ(readFile(workDir / "progress.out").find('\r'), std::string::npos) << "progress in the summary";

    // Past the mark with standard error a file: the run is still going and
    // has said nothing.
    const pid_t quiet = start(commandOf(Path::native, {"--random", "1", "--frames", "1000000"}), "progress-file");
    ASSERT_GT(quiet, 0);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(waitpid(quiet, &status, WNOHANG), 0) << "the run ended before the mark";
    kill(quiet, SIGKILL);
    const Result r = finish(quiet, "progress-file");
    EXPECT_EQ(r.err, "") << "progress where standard error is a file";
}

}  // namespace
