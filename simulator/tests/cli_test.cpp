// The simulator's command line, as a user meets it: the native program and
// the Windows runner under Wine take the same arguments, refuse the same
// things with the same message and status, and never touch an earlier
// output when they refuse or fail.
#include <gtest/gtest.h>

#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <regex>

#include "check.h"
#include "plugin/tuning.h"
#include "rules/coverage.h"
#include "simhost/trace/trace.h"

// Runs the simulator as a separate process and judges it by its exit status, its two output
// streams and the files it leaves in the work directory. A test builds an argument list, commandOf
// puts the program or the Wine launcher in front, start spawns it with its streams sent to files
// named by a tag, and finish waits and reads those files back. Tests that loop over paths() run
// the native build first and keep its output, which a Wine run must then match. Larger groups of
// cases sit in tables that feed parameterised suites: refusals, judged runs and exports.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Status stays -1 when the process could not be started or waited for, so it matches no status a
// test expects. Otherwise it is the exit status, or 128 plus the signal number.
struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

// A file that cannot be opened reads as an empty string, so two missing files compare equal. Tests
// that compare two traces therefore also check that one of them has text. Binary mode keeps the
// comparison exact to the byte.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The stream is a temporary that closes at the end of the statement, so the text is in the file
// before a test goes on to start a program. Earlier content is replaced.
void writeFile(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Paths made from this are opened by the test and also handed to a child that runs in
// SIM_SOURCE_DIR. It must be an absolute path for both to mean the same place.
const fs::path workDir = SIM_WORK_DIR;

// Starts argv in the source tree with its output going to files, its input
// from input if given; no shell.
pid_t start(const std::vector<std::string>& argv, const std::string& tag, const fs::path& input = {}) {
    const std::string outPath = (workDir / (tag + ".out")).string(), errPath = (workDir / (tag + ".err")).string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!input.empty()) posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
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

// Collects the run that start began under the same tag. It blocks until the process ends, so a
// test that stops a run early must kill it first.
Result finish(pid_t pid, const std::string& tag) {
    Result r;
    int status = 0;
    // The test for a positive pid matters because waitpid(-1) would wait for any child at all. A
    // run ended by SIGKILL, signal 9, gives 128 + 9 = 137, as a shell would report it.
    if (pid > 0 && waitpid(pid, &status, 0) == pid)
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = readFile(workDir / (tag + ".out"));
    r.err = readFile(workDir / (tag + ".err"));
    return r;
}

// The two ways ./surge sim runs a scenario.
enum class Path { native, wine };

// The arguments under test come last on both paths. The words before them have fixed places that
// simulateWith relies on: the native program is word 0, and the plugin under Wine is word 2, after
// the launcher and the runner. "Z:" is the drive by which Wine reaches the Unix root.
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

// The suffix keeps the two paths' output files apart: the tag "help" gives help.native.out and
// help.wine.out.
Result simulate(Path path, const std::vector<std::string>& args, const std::string& tag) {
    const std::string t = tag + (path == Path::native ? ".native" : ".wine");
    return finish(start(commandOf(path, args), t), t);
}

// The same with another native program, or another plugin under Wine.
Result simulateWith(Path path, const std::string& program, const std::vector<std::string>& args,
                    const std::string& tag) {
    std::vector<std::string> argv = commandOf(path, args);
    // An empty program keeps what commandOf chose. Otherwise word 0 is replaced for the native
    // path, or word 2 for Wine, where the plugin's path needs the drive in front.
    if (!program.empty()) argv[path == Path::native ? 0 : 2] = path == Path::native ? program : "Z:" + program;
    const std::string t = tag + (path == Path::native ? ".native" : ".wine");
    return finish(start(argv, t), t);
}

// Native must stay first: the tests that compare the paths fill their reference from the native
// run and check it only on a later pass. Without SIM_WINE_RUN the list has one entry and those
// comparisons do not run.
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
    "[--html FILE.html] [--check] [--json] [--export FILE.json [--export-from J]] [--timeout SECONDS] [--memory MB] "
    "[--ini FILE] [--plugin FILE.asi | --native]\n";

// The temporary files an output leaves beside its path while a run goes on.
std::vector<std::string> leftovers(const fs::path& dir, const std::string& stem) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        // rfind with position 0 is a test for a prefix. The dot after the stem leaves out the
        // output itself and names that merely start alike: for "demo.jsonl" it accepts
        // "demo.jsonl.1.tmp" but not "demo.jsonl". The length test keeps size() - 4 from wrapping
        // below zero, which would make compare throw.
        if (name.rfind(stem + ".", 0) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0)
            found.push_back(name);
    }
    return found;
}

struct Refusal {
    const char* name;
    std::vector<std::string> args;
    int status;
    // An empty message means that expectedLine makes the line from the case's name and its last
    // argument.
    const char* message;   // the whole first line, "surge sim: " and all
    bool usage;            // the usage line follows
    // Set where a second --trace added by the test would change what is refused. ownPage does the
    // same for --html, where a repeated option is a refusal of its own.
    bool ownTrace;         // the case gives --trace itself
    bool ownPage = false;  // the case gives --html itself
};

// GoogleTest finds this by overload and prints the case's name in its messages in place of the
// struct's raw bytes.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

// Adjacent literals join into one line, so the broken "to be" between them adds no line break. The
// range runs from the lowest signed to the highest unsigned 32-bit value.
const std::string badEvent =
    "surge sim: simulator/tests/bad_event.json: events[2].entities[0].health: expected a 32-bit integer (-2147483648 "
    "to "
    "4294967295) or \"0x\" and 1 to 8 hex digits, got \"dead\"";
// This prefix and the two after it stop just before the refused value, which expectedLine adds in
// quotes.
const std::string framesRange = "surge sim: --frames: expected a number of frames from 1 to 1000000, got ";
const std::string timeoutRange = "surge sim: --timeout: expected a number of seconds from 1 to 86400, got ";
// The upper bound is 2^64 - 1; the case seed_too_large gives exactly one more.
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
    {"timeout_zero", {"--random", "1", "--timeout", "0"}, 2, "", true, false},
    {"timeout_too_long", {"--random", "1", "--timeout", "86401"}, 2, "", true, false},
    {"timeout_fraction", {"--random", "1", "--timeout", "1.5"}, 2, "", true, false},
    {"timeout_negative", {"--random", "1", "--timeout", "-1"}, 2, "", true, false},
    {"timeout_missing", {"--random", "1", "--timeout"}, 2, "surge sim: --timeout needs a value", true, false},
    {"timeout_twice",
     {"--random", "1", "--timeout", "5", "--timeout", "6"},
     2,
     "surge sim: --timeout given more than once",
     true,
     false},
    {"memory_too_small",
     {"--random", "1", "--memory", "15"},
     2,
     "surge sim: --memory: expected a number of megabytes from 16 to 1048576, got \"15\"",
     true,
     false},
    {"memory_too_large",
     {"--random", "1", "--memory", "1048577"},
     2,
     "surge sim: --memory: expected a number of megabytes from 16 to 1048576, got \"1048577\"",
     true,
     false},
    {"memory_fraction",
     {"--random", "1", "--memory", "1.5"},
     2,
     "surge sim: --memory: expected a number of megabytes from 16 to 1048576, got \"1.5\"",
     true,
     false},
    {"memory_missing", {"--random", "1", "--memory"}, 2, "surge sim: --memory needs a value", true, false},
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
    {"export_from_without_export",
     {"--random", "1", "--export-from", "3"},
     2,
     "surge sim: --export-from needs --export FILE.json",
     true,
     false},
    {"export_from_past_the_run",
     {"--random", "1", "--frames", "10", "--export", "x.json", "--export-from", "10"},
     2,
     "surge sim: --export-from: frame 10 is past the run's last, 9",
     true,
     false},
    {"trace_and_export_alike",
     {"--random", "1", "--trace", "x.out", "--export", "x.out"},
     2,
     "surge sim: --trace and --export name the same file",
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
    // Both the name's prefix and the empty message are needed: frames_missing and seed_and_case
    // share a prefix with the range cases but carry their own text. For frames_space the result
    // ends in got " 5", with the space kept inside the quotes.
    if (name.rfind("frames_", 0) == 0 && r.message[0] == '\0') return framesRange + "\"" + r.args.back() + "\"";
    if (name.rfind("seed_", 0) == 0 && r.message[0] == '\0') return seedRange + "\"" + r.args.back() + "\"";
    if (name.rfind("timeout_", 0) == 0 && r.message[0] == '\0') return timeoutRange + "\"" + r.args.back() + "\"";
    if (name == "bad_event") return badEvent;
    return r.message;
}

class Refused : public ::testing::TestWithParam<Refusal> {};

// Each case runs with an earlier trace and page in place, and both must survive it with no
// temporary file left beside them. Standard error is compared whole, so an extra line fails as
// surely as a wrong one.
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
        // Added options go in front so that the case's own words stay last. In frames_missing the
        // final --frames must have nothing after it, or it would no longer be an option without a
        // value.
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
        // On the native pass there is nothing yet to compare with. Under Wine the message must be
        // the native one to the byte.
        if (path != Path::native) {
            EXPECT_EQ(result.err, seen) << "the paths differ";
        }
        seen = result.err;
    }
}

// The case's name becomes part of the test's name, so it must be unique in the table and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Arguments, Refused, ::testing::ValuesIn(refusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// ./surge sim's own options, --plugin and --native, are read by ./surge and
// refused by it alike: before anything is built or run.
struct SurgeRefusal {
    const char* name;
    std::vector<std::string> args;
    const char* message;  // the first line
};

void PrintTo(const SurgeRefusal& r, std::ostream* os) { *os << r.name; }

class SurgeRefused : public ::testing::TestWithParam<SurgeRefusal> {};

// This starts the surge script itself, not the program behind it, so it does not loop over
// paths(). The script's usage line is a shorter one than usageLine and is spelled out here.
TEST_P(SurgeRefused, WithStatus2AndTheUsageLine) {
    const SurgeRefusal& r = GetParam();
    std::vector<std::string> argv = {SIM_SOURCE_DIR "/surge", "sim"};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    const std::string tag = std::string("surge-") + r.name;
    const Result result = finish(start(argv, tag), tag);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, std::string(r.message) +
                              "\nusage: ./surge sim SCENARIO | --random SEED | --case NAME [OPTIONS...] (./surge sim "
                              "--help)\n");
}

// Where the value of --plugin is not what is refused, the case names examples/demo.json, a file
// that exists, so that the refusal for a missing file cannot come in place of the one expected.
INSTANTIATE_TEST_SUITE_P(
    Arguments, SurgeRefused,
    ::testing::Values(
        SurgeRefusal{"plugin_with_native",
                     {"--case", "idle", "--plugin", "examples/demo.json", "--native"},
                     "surge sim: --plugin and --native cannot be given together: the native build has its plugin "
                     "linked in"},
        SurgeRefusal{"plugin_missing", {"--case", "idle", "--plugin"}, "surge sim: --plugin needs a value"},
        SurgeRefusal{"plugin_value_is_an_option", {"--plugin", "--case", "idle"}, "surge sim: --plugin needs a value"},
        SurgeRefusal{"plugin_twice",
                     {"--case", "idle", "--plugin", "examples/demo.json", "--plugin", "examples/demo.json"},
                     "surge sim: --plugin given more than once"},
        SurgeRefusal{"plugin_no_such_file",
                     {"--case", "idle", "--plugin", "/nonexistent/x.asi"},
                     "surge sim: --plugin: /nonexistent/x.asi: no such file"}),
    [](const auto& info) { return std::string(info.param.name); });

// --edit makes a scenario file of another, no plugin run: both paths write
// the same file, and refuse alike with its own usage line (status 2), or
// say that the operation makes no file of it (status 1), leaving an
// earlier file where OUT is.
TEST(CommandLine, EditWritesOrRefusesAlikeOnBothPaths) {
    const std::string usage = "usage: ./surge sim --edit SCENARIO OUT.json OPERATION\n";
    const struct {
        const char* name;
        std::vector<std::string> args;  // after --edit, OUT.json given as "OUT"
        int status;
        std::string err;
    } cases[] = {
        {"written", {"examples/demo.json", "OUT", "--stretch", "2"}, 0, ""},
        {"no_operation",
         {"examples/demo.json", "OUT"},
         2,
         "surge sim: --edit needs SCENARIO, OUT.json, an operation and its value\n" + usage},
        {"unknown",
         {"examples/demo.json", "OUT", "--frob", "1"},
         2,
         "surge sim: --edit: unknown operation --frob\n" + usage},
        {"not_a_number",
         {"examples/demo.json", "OUT", "--fold", "x"},
         2,
         "surge sim: --fold: expected a whole number from 0, got \"x\"\n" + usage},
        {"not_handles",
         {"examples/demo.json", "OUT", "--drop-entities", "1,,2"},
         2,
         "surge sim: --drop-entities: expected handles, whole numbers separated by commas, got \"1,,2\"\n" + usage},
        {"bad_file", {"simulator/tests/bad_event.json", "OUT", "--stretch", "2"}, 2, badEvent + "\n"},
        {"makes_none",
         {"examples/demo.json", "OUT", "--stretch", "1"},
         1,
         "surge sim: --edit --stretch 1 makes no scenario of examples/demo.json\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string seen;
        for (Path path : paths()) {
            SCOPED_TRACE(nameOf(path));
            const fs::path out = workDir / (std::string("edit-") + c.name + ".json");
            writeFile(out, "earlier\n");
            std::vector<std::string> args = {"--edit"};
            for (const std::string& a : c.args) args.push_back(a == "OUT" ? out.string() : a);
            const Result result = simulate(path, args, std::string("edit-") + c.name);
            EXPECT_EQ(result.status, c.status);
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(result.err, c.err);
            const std::string written = readFile(out);
            if (c.status) {
                EXPECT_EQ(written, "earlier\n");
                continue;
            }
            EXPECT_NE(written.find("\"clockStep\": 333334"), std::string::npos) << written;
            if (path != Path::native) EXPECT_EQ(written, seen) << "the paths differ";
            seen = written;
        }
    }
}

// A final newline adds no empty element, so back() is the last line that was printed. Empty text
// gives an empty vector.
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
            // Help that was asked for goes to standard output, while a refusal prints the same
            // line on standard error. Only the start is compared, as the details of the options
            // follow.
            EXPECT_EQ(r.out.substr(0, usageLine.size()), usageLine);
            EXPECT_NE(r.out.find("--frames N"), std::string::npos);
            EXPECT_EQ(r.out.find("runner"), std::string::npos) << "the runner's own usage shown";
        }
}

// A scenario is told by its place on the command line, not by its name.
TEST(CommandLine, AnyFileNameIsAScenario) {
    // The name has a space, capitals and an ending that is not .json. It arrives as one argument
    // because start uses no shell.
    const fs::path copy = workDir / "Demo Scenario.JSON.txt";
    fs::copy_file(SIM_SOURCE_DIR "/examples/demo.json", copy, fs::copy_options::overwrite_existing);
    std::string seen;
    for (Path path : paths()) {
        SCOPED_TRACE(nameOf(path));
        const Result r = simulate(path, {copy.string(), "--frames", "30"}, "any-name");
        EXPECT_EQ(r.status, 0) << r.err;
        // The summary's last line must start with the shortened frame count, which shows that the
        // file was read as a scenario and that --frames applied to it.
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
        // Removing the earlier chart first means that the text read below can only come from this
        // run.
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

// --timeout bounds each handover to the plugin, not the run: a run many
// times longer than it, of frames that each take microseconds, completes.
TEST(CommandLine, TheTimeoutBoundsEachFrameNotTheRun) {
    std::string seen;
    for (Path path : paths()) {
        SCOPED_TRACE(nameOf(path));
        // The watchdog's limit is one second here, the least that --timeout accepts. The empty
        // standard error checked below shows that it did not fire.
        const Result r = simulate(path, {"--random", "1", "--frames", "150000", "--timeout", "1"}, "timeout-long");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(lines(r.out).back().rfind("total: 150000 frames", 0), 0u) << lines(r.out).back();
        if (path != Path::native) {
            EXPECT_EQ(r.out, seen);
        }
        seen = r.out;
    }
}

bool isEndRecord(const std::string& record) { return record.find("\"fn\":\"end\"") != std::string::npos; }

// The frame of a trace's last call's record (the tuning record before the
// calls and the end record after them left out); -1 when it has none.
int lastFrame(const std::string& trace) {
    std::vector<std::string> records = lines(trace);
    if (!records.empty() && isEndRecord(records.back())) records.pop_back();
    if (!records.empty() && sim::isTuningLine(records.front())) records.erase(records.begin());
    if (records.empty()) return -1;
    const std::string key = "{\"frame\":";
    return records.back().rfind(key, 0) == 0 ? std::stoi(records.back().substr(key.size())) : -2;
}

// The end record of a run of frames frames (the tuning and scriptRegister
// records left out of its calls) that ended for reason, failure saying why.
std::string endRecordOf(const std::vector<std::string>& records, int frames, const std::string& reason,
                        const std::string& failure = "") {
    std::size_t calls = 0;
    for (std::size_t i = 0; i + 1 < records.size(); ++i)
        calls += records[i].find("\"fn\":\"scriptRegister\"") == std::string::npos && !sim::isTuningLine(records[i]);
    return "{\"frame\":" + std::to_string(frames) + ",\"fn\":\"end\",\"calls\":" + std::to_string(calls) +
           ",\"reason\":\"" + reason + "\"" + (failure.empty() ? "" : ",\"failure\":\"" + failure + "\"") + "}";
}

// A plugin that only takes more and more ends the run at the first bound it
// passes, with status 1 and a line that names the bound and the frame, on
// both paths; a run that stays within a small bound is not ended.
TEST(CommandLine, AGreedyPluginEndsTheRunAtItsBound) {
    struct Case {
        const char* greed;  // the greedy plugin; "" the shipped one
        std::vector<std::string> args;
        int status;
        const char* err;
        const char* total;  // how the summary's last line starts; "": no summary's end (ended at once)
        int endFrame;       // the trace's end record's: the frame it failed in, or the frames run
    };
    // The leak takes 256 MB a frame: each bound is passed well inside a
    // frame, as the watchdog names the frame in which it sees the memory.
    const Case cases[] = {
        {"leak", {"--memory", "64"}, 1, "surge sim: the plugin's process passed 64 MB (frame 0)\n", "", 0},
        {"leak", {"--memory", "400"}, 1, "surge sim: the plugin's process passed 400 MB (frame 1)\n", "", 1},
        {"flood",
         {},
         1,
         "surge sim: more than 1000000 calls in frame 2\n",
         "total: 3 of 50 frames (stopped in frame 2), ",
         2},
        // Stopped in its last frame: all frames ran, the last not to its end.
        {"flood",
         {"--frames", "3"},
         1,
         "surge sim: more than 1000000 calls in frame 2\n",
         "total: 3 of 3 frames (stopped in frame 2), ",
         2},
        {"doubling",
         {},
         1,
         "surge sim: more than 1000000 calls in frame 19\n",
         "total: 20 of 50 frames (stopped in frame 19), ",
         19},
        {"", {"--memory", "64"}, 0, "", "total: 50 frames, ", 50},
    };
    for (Path path : paths()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(nameOf(path)) + " " + c.greed + " " + (c.args.empty() ? "" : c.args.back()));
            std::string program;
            if (*c.greed && path == Path::native)
                program = std::string(SIM_GREEDY_DIR) + "/trafficsurge-sim-greedy-" + c.greed;
#ifdef SIM_WINDOWS_HOST_DIR
            // A copy of its own: the end-to-end tests look for what is left
            // of their runs by the plugin's path.
            if (*c.greed && path == Path::wine) {
                program = (workDir / (std::string("greedy-") + c.greed + ".asi")).string();
                fs::copy_file(std::string(SIM_WINDOWS_HOST_DIR) + "/TrafficSurge-greedy-" + c.greed + ".asi", program,
                              fs::copy_options::overwrite_existing);
            }
#endif
            std::vector<std::string> args = {"--random", "1"};
            if (c.args.empty() || c.args[0] != "--frames") args.insert(args.end(), {"--frames", "50"});
            args.insert(args.end(), c.args.begin(), c.args.end());
            const std::string tag = std::string("greedy-") + (*c.greed ? c.greed : "none");
            const fs::path trace = workDir / (tag + ".jsonl");
            fs::remove(trace);
            args.insert(args.end(), {"--trace", trace.string()});
            const Result r = simulateWith(path, program, args, tag);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.err, c.err);
            if (*c.total) {
                ASSERT_FALSE(lines(r.out).empty());
                EXPECT_EQ(lines(r.out).back().rfind(c.total, 0), 0u) << lines(r.out).back();
            } else {
                EXPECT_EQ(r.out.find("total: "), std::string::npos) << r.out;
            }
            // Even a bound that ends the process at once leaves the trace,
            // its end record saying what ended the run and where.
            // (Under Wine, a bound passed where control cannot come back to
            // the runner's fiber ends the process through the system alone:
            // no trace, but never a trace without its end.)
            const std::vector<std::string> records = lines(readFile(trace));
            if (path == Path::wine && !*c.total && records.empty()) continue;
            ASSERT_FALSE(records.empty()) << "no trace";
            if (c.status == 0) EXPECT_EQ(records.back(), endRecordOf(records, c.endFrame, "complete"));
            else
                EXPECT_EQ(records.back(),
                          endRecordOf(records, c.endFrame, "failed", r.err.substr(11, r.err.size() - 12)));
        }
    }
}

// The n bytes at a virtual address of an ELF object, when a segment of its
// code holds them; "" otherwise.
std::string codeAt(const std::string& path, std::uint64_t address, std::size_t n) {
    const std::string image = readFile(path);
    Elf64_Ehdr header;
    if (image.size() < sizeof header) return "";
    std::memcpy(&header, image.data(), sizeof header);
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment;
        const std::size_t at = header.e_phoff + header.e_phentsize * i;
        if (at + sizeof segment > image.size()) return "";
        std::memcpy(&segment, image.data() + at, sizeof segment);
        if (segment.p_type == PT_LOAD && (segment.p_flags & PF_X) && address >= segment.p_vaddr &&
            address + n <= segment.p_vaddr + segment.p_filesz && segment.p_offset + segment.p_filesz <= image.size())
            return image.substr(segment.p_offset + (address - segment.p_vaddr), n);
    }
    return "";
}

// A plugin that crashes natively ends the run as under Wine: status 1, what
// and where (its shared object, the offset in it, the step), the summary,
// the trace and the export of the frames that ran; the export makes the
// same crash again. The offset is checked against the object's code. A fault
// in the host's own code (here through a buffer the plugin handed it) is no
// plugin's: it ends the process, as it always did, and nothing is written.
TEST(Simulator, ACrashEndsTheRunSayingWhatAndWhere) {
    struct Case {
        const char* crash;  // trafficsurge-sim-crash-NAME, its object crash-NAME-module.so
        // After "surge sim: "; MODULE+OFFSET stands for the place, ADDRESS
        // for the address faulted on; "": none.
        const char* message;
        const char* code;  // the bytes at OFFSET - back ("": any code)
        std::size_t back;
        int status;
        int lastFrame;      // of the trace
        const char* total;  // how the summary's last line starts; "": no summary's end
    };
    const char* const inFrame2 = "total: 3 of 5 frames (stopped in frame 2), ";
    const Case cases[] = {
        {"access-violation", "access violation writing 0x10 at MODULE+OFFSET (frame 2)", "", 0, 1, 2, inFrame2},
        // The offset is the return address of the overrun function's call
        // to the guard's failure.
        {"stack-overrun", "the stack guard: a buffer on the plugin's stack was overrun, at MODULE+OFFSET (frame 2)",
         "\xe8", 5, 1, 2, inFrame2},
        {"illegal-instruction", "illegal instruction at MODULE+OFFSET (frame 2)", "\x0f\x0b", 0, 1, 2, inFrame2},
        {"division", "integer division by zero at MODULE+OFFSET (frame 2)", "", 0, 1, 2, inFrame2},
        // No object holds the address: it is the place too.
        {"call-to-nowhere", "access violation executing 0x10 at 0x10 (frame 2)", nullptr, 0, 1, 2, inFrame2},
        {"bus-error", "bus error on ADDRESS at MODULE+OFFSET (frame 2)", "", 0, 1, 2, inFrame2},
        {"at-load", "access violation reading 0x10 at MODULE+OFFSET (at load)", "", 0, 1, -1,
         "total: 0 of 5 frames (stopped at load), "},
        {"in-host", "", nullptr, 0, 128 + SIGSEGV, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.crash);
        const std::string name = c.crash, tag = "crash-" + name;
        const std::string program = std::string(SIM_CRASH_DIR) + "/trafficsurge-sim-" + tag;
        const std::string module = tag + "-module.so";
        const fs::path trace = workDir / (tag + ".jsonl"), exported = workDir / (tag + ".json");
        fs::remove(trace);
        fs::remove(exported);
        const Result r = finish(
            start({program, "--random", "1", "--frames", "5", "--trace", trace.string(), "--export", exported.string()},
                  tag),
            tag);
        EXPECT_EQ(r.status, c.status);
        std::string expected = *c.message ? std::string("surge sim: ") + c.message + "\n" : "";
        if (c.code) {
            const std::size_t at = r.err.find(module + "+0x");
            ASSERT_NE(at, std::string::npos) << r.err;
            const std::uint64_t offset = std::stoull(r.err.substr(at + module.size() + 1), nullptr, 16);
            const std::string code = codeAt(std::string(SIM_CRASH_DIR) + "/" + module, offset - c.back,
                                            std::max<std::size_t>(std::strlen(c.code), 1));
            EXPECT_NE(code, "") << "no code of the plugin's at the offset";
            if (*c.code) {
                EXPECT_EQ(code, c.code);
            }
            std::ostringstream hex;
            hex << "0x" << std::hex << offset;
            expected.replace(expected.find("MODULE+OFFSET"), 13, module + "+" + hex.str());
        }
        // A mapping's address differs from run to run.
        auto withoutAddress = [&c](std::string text) {
            const std::size_t on = text.find(" on 0x");
            if (std::strstr(c.message, "ADDRESS") && on != std::string::npos)
                text.replace(on + 4, text.find(' ', on + 4) - (on + 4), "ADDRESS");
            return text;
        };
        EXPECT_EQ(withoutAddress(r.err), expected);
        if (*c.total) {
            ASSERT_FALSE(lines(r.out).empty());
            EXPECT_EQ(lines(r.out).back().rfind(c.total, 0), 0u) << lines(r.out).back();
        } else {
            EXPECT_EQ(r.out.find("total: "), std::string::npos) << r.out;
        }
        if (c.status != 1) {
            EXPECT_FALSE(fs::exists(trace));
            EXPECT_FALSE(fs::exists(exported));
            // What the killed process left beside them.
            for (const fs::path& output : {trace, exported})
                for (const std::string& left : leftovers(workDir, output.filename().string()))
                    fs::remove(workDir / left);
            continue;
        }
        EXPECT_EQ(lastFrame(readFile(trace)), c.lastFrame);
        // Its end record says it failed, and how, in the frame it failed in.
        const std::vector<std::string> records = lines(readFile(trace));
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back(), endRecordOf(records, c.lastFrame < 0 ? 0 : c.lastFrame, "failed",
                                              r.err.substr(std::strlen("surge sim: "), r.err.size() - 12)));
        // The export runs to the same crash, the same frames before it.
        const fs::path replayed = workDir / (tag + "-replayed.jsonl");
        const Result again =
            finish(start({program, exported.string(), "--trace", replayed.string()}, tag + "-replay"), tag + "-replay");
        EXPECT_EQ(again.status, 1);
        EXPECT_EQ(withoutAddress(again.err), withoutAddress(r.err));
        // The same calls, and the same end but for an address that differs
        // from run to run.
        EXPECT_TRUE(withoutAddress(readFile(replayed)) == withoutAddress(readFile(trace)))
            << "the export makes another run";
    }
}

// A process that serves runs ends with the run in which the plugin crashed:
// the plugin in it is never called again. Its answer says "last".
TEST(Simulator, ACrashIsTheServingProcesssLastRun) {
    const fs::path folder = workDir / "crash-serve", requests = workDir / "crash-serve.in";
    fs::create_directories(folder);
    writeFile(requests, "--random\t1\t--frames\t5\n--random\t2\t--frames\t5\n");
    const std::string tag = "crash-serve";
    const std::string program = std::string(SIM_CRASH_DIR) + "/trafficsurge-sim-crash-access-violation";
    const Result r = finish(start({program, "--serve", folder.string()}, tag, requests), tag);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> answer = lines(r.out);
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(answer.front().rfind("surge-serve 1 1 ", 0), 0u) << answer.front();
    EXPECT_EQ(answer.front().substr(answer.front().size() - 5), " last") << answer.front();
    EXPECT_EQ(r.out.find("surge-serve 2 "), std::string::npos) << "a run after the crash";
    EXPECT_NE(r.out.find("surge sim: access violation writing 0x10 at crash-access-violation-module.so+0x"),
              std::string::npos)
        << r.out;
}

// A path that is no regular file is written in place, never renamed over.
TEST(CommandLine, ADeviceIsWrittenInPlace) {
    for (Path path : paths()) {
        SCOPED_TRACE(nameOf(path));
        const Result ok = simulate(path, {"--random", "1", "--frames", "5", "--trace", "/dev/null"}, "device-ok");
        EXPECT_EQ(ok.status, 0) << ok.err;
        // Renaming a finished temporary file over this path would put a regular file where the
        // device was, so the test looks at the kind of file as well as at the status.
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
    ASSERT_GE(records.size(), 3u);
    EXPECT_EQ(records[0], sim::tuningTraceLine(sim::RunTuning{})) << "the native build's tuning, first";
    EXPECT_EQ(records[1].rfind("{\"frame\":0,\"fn\":\"GetSystemTimeAsFileTime\",\"filetime\":", 0), 0u);
    EXPECT_EQ(records[records.size() - 2].rfind("{\"frame\":119,\"fn\":\"scriptWait\"", 0), 0u);
    EXPECT_EQ(records.back(), endRecordOf(records, 120, "complete"));
    EXPECT_EQ(readFile(trace).find("scriptRegister"), std::string::npos);
    EXPECT_EQ(readFile(plot).rfind("<svg ", 0), 0u);
    EXPECT_EQ(leftovers(workDir, "demo.jsonl"), std::vector<std::string>{});
    const std::vector<std::string> summary = lines(r.out);
    EXPECT_EQ(summary.front().rfind("frames ", 0), 0u);
    EXPECT_EQ(summary.back().rfind("total: 120 frames, effect on in ", 0), 0u) << summary.back();
    EXPECT_NE(summary.back().find(", 1 launch"), std::string::npos) << summary.back();
    EXPECT_EQ(r.err, "") << "progress shown where standard error is no terminal";
}

// The low 32 bits of a trace record's slot number i of field ("args", "result").
std::uint32_t slotOf(const std::string& record, const std::string& field, int i) {
    std::size_t at = record.find("\"" + field + "\":[");
    if (at == std::string::npos) return 0;
    for (int k = 0; k <= i; ++k) at = record.find("\"0x", at + 1);
    return static_cast<std::uint32_t>(std::stoull(record.substr(at + 1, 18), nullptr, 16));
}
float floatOf(std::uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// A player's TrafficSurge.ini retunes the run on both paths: the throws go
// twice the built lift up, --check judges by the values in force, and the
// summary shows the plugin's log. A damaged one runs exactly as no INI, and
// the log says why.
TEST(Simulator, AnIniRetunesTheRunAndADamagedOneLeavesTheBuiltValues) {
    // Written from the table, so that it retunes whatever the table holds.
    const float lift = 2.0f * builtTuning.throwLift;
    ASSERT_NE(lift, builtTuning.throwLift) << "a built ThrowLift of 0 leaves nothing to retune";
    // Each as the plugin's log writes a float: its shortest exact text.
    char a[32], b[32];
    const std::string built(a, std::to_chars(a, a + sizeof a, builtTuning.throwLift).ptr);
    const std::string retuned(b, std::to_chars(b, b + sizeof b, lift).ptr);
    const fs::path ini = workDir / "ini-throw-lift-twice.ini";
    fs::create_directories(workDir);
    writeFile(ini, "; the throw twice as high\n[Tuning]\nThrowLift=" + retuned + "\n");
    for (const Path path : paths()) {
        const std::string name = nameOf(path);
        auto z = [&](const fs::path& p) { return path == Path::wine ? "Z:" + p.string() : p.string(); };
        const fs::path trace = workDir / ("ini-lift-" + name + ".jsonl");
        const Result r =
            simulate(path, {"examples/demo.json", "--ini", z(ini), "--check", "--trace", z(trace)}, "ini-lift");
        ASSERT_EQ(r.status, 0) << name << ": " << r.err;
        EXPECT_NE(r.out.find("the plugin's log (TrafficSurge.log):\n  in force from TrafficSurge.ini: ThrowLift=" +
                             retuned + " (built " + built + ")\n"),
                  std::string::npos)
            << name << ": " << r.out;
        EXPECT_NE(r.out.find("every call as the rules prescribe"), std::string::npos) << name;
        // Each throw: the vehicle's velocity read, then written with z + the lift.
        int throws = 0;
        std::string lastVelocity;
        for (const std::string& record : lines(readFile(trace))) {
            if (record.find("\"name\":\"entityVelocity\"") != std::string::npos) lastVelocity = record;
            if (record.find("\"name\":\"setEntityVelocity\"") == std::string::npos || lastVelocity.empty()) continue;
            const float z = floatOf(slotOf(lastVelocity, "result", 2));
            const float written = floatOf(slotOf(record, "args", 3));
            if (slotOf(record, "args", 0) != slotOf(lastVelocity, "args", 0) || written == z) continue;
            EXPECT_EQ(written, z + lift) << name << ": " << record;
            ++throws;
        }
        EXPECT_EQ(throws, 2) << name;

        const fs::path plain = workDir / ("ini-none-" + name + ".jsonl"),
                       damaged = workDir / ("ini-damaged-" + name + ".jsonl");
        const Result none = simulate(path, {"examples/demo.json", "--trace", z(plain)}, "ini-none");
        const Result bad = simulate(
            path, {"examples/demo.json", "--ini", "simulator/tests/ini/damaged.ini", "--check", "--trace", z(damaged)},
            "ini-damaged");
        ASSERT_EQ(none.status, 0) << name << ": " << none.err;
        ASSERT_EQ(bad.status, 0) << name << ": " << bad.err;
        EXPECT_EQ(none.out.find("the plugin's log"), std::string::npos) << name << ": no INI, yet a log";
        EXPECT_EQ(readFile(damaged), readFile(plain)) << name << ": a damaged INI changed the run";
        for (const char* said :
             {"  TrafficSurge.ini line 1: ThrowLift lies before the [Tuning] section; ignored\n",
              "  TrafficSurge.ini line 3: ThrowLift: \"abc\" is not a decimal number",
              "  TrafficSurge.ini line 4: SpeedFloor: \"1e40\" lies beyond what a float holds",
              "  TrafficSurge.ini line 5: QueryCapacity: 100000 lies outside",
              "  TrafficSurge.ini line 6: LaunchLift: \"nan\" is not a decimal number",
              "  TrafficSurge.ini line 8: ToggleKey given again (first on line 7); the first stays\n",
              "  TrafficSurge.ini line 9: \"????? binary\" is neither KEY=VALUE",
              // The eighth problem is past what the log holds.
              "  ... and 1 more lines of the kind\n", "  TrafficSurge.ini: every value as built\n"})
            EXPECT_NE(bad.out.find(said), std::string::npos) << name << ": " << said << "\n" << bad.out;
    }
}

TEST(Simulator, FramesShortenTheRun) {
    const fs::path trace = workDir / "short.jsonl";
    const Result r =
        simulate(Path::native, {"examples/demo.json", "--frames", "20", "--trace", trace.string()}, "short");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> records = lines(readFile(trace));
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[records.size() - 2], "{\"frame\":19,\"fn\":\"scriptWait\",\"ms\":0}");
    EXPECT_EQ(records.back(), endRecordOf(records, 20, "complete"));
    EXPECT_EQ(lines(r.out).back().rfind("total: 20 frames", 0), 0u);
}

TEST(Simulator, SameSeedSameTraceAcrossRuns) {
    const fs::path a = workDir / "seed-a.jsonl", b = workDir / "seed-b.jsonl";
    ASSERT_EQ(simulate(Path::native, {"--random", "77", "--trace", a.string()}, "seed-a").status, 0);
    ASSERT_EQ(simulate(Path::native, {"--random", "77", "--trace", b.string()}, "seed-b").status, 0);
    // Without this, two runs that wrote no trace would pass the comparison below.
    EXPECT_FALSE(readFile(a).empty());
    EXPECT_EQ(readFile(a), readFile(b));
}

// A trace is written beside its path and renamed into place at the end: a
// run killed halfway leaves the earlier file whole.
TEST(Simulator, AKilledRunLeavesTheEarlierTraceWhole) {
    // The run is given the highest frame count allowed so that it is still going when it is
    // killed. The earlier text is what must be left at the trace's path.
    const fs::path trace = workDir / "killed.jsonl";
    writeFile(trace, "earlier\n");
    const pid_t pid =
        start(commandOf(Path::native, {"--random", "3", "--frames", "1000000", "--trace", trace.string()}), "killed");
    ASSERT_GT(pid, 0);
    // Until the run has written something of its own beside the trace.
    for (int i = 0; i < 200 && leftovers(workDir, "killed.jsonl").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The listing is taken while the run should still be going, as a run that finished would have
    // renamed its temporary file away. The wait before it lasts at most about two seconds, 200
    // turns of 10 ms.
    const std::vector<std::string> partial = leftovers(workDir, "killed.jsonl");
    kill(pid, SIGKILL);
    const Result r = finish(pid, "killed");
    EXPECT_EQ(r.status, 128 + SIGKILL);
    EXPECT_EQ(readFile(trace), "earlier\n");
    // It must stop the test here on failure, since partial[0] is read next.
    ASSERT_EQ(partial.size(), 1u) << "no temporary file beside the trace";
    // A killed process cannot tidy up after itself. Left in place, this file would end the wait of
    // the next run of this test at once and could raise its count to two.
    fs::remove(workDir / partial[0]);
}

// Reads a run's trace from a FIFO in two parts, with a pause between them
// that holds the run back (its writes wait on the full pipe): the run has
// then lasted past the pause, however fast the machine. Returns once the
// trace has ended; calls pump while it waits, for output it must not let
// fill up.
bool readTracePaced(const fs::path& fifo, std::chrono::milliseconds pause, const std::function<void()>& pump) {
    const int in = open(fifo.c_str(), O_RDONLY);
    if (in < 0) return false;
    char buffer[1 << 16];
    bool first = true;
    for (ssize_t n; (n = read(in, buffer, sizeof buffer)) > 0;) {
        if (first) std::this_thread::sleep_for(pause);
        first = false;
        pump();
    }
    close(in);
    return !first;
}

// A TERM, INT or HUP signal stops a run between frames: its outputs are
// written, the trace ends saying it was stopped, and the status is 128 and
// the signal's number.
TEST(Simulator, ASignalStopsTheRunBetweenFramesItsTraceSayingSo) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        const std::string name = signal == SIGTERM ? "SIGTERM" : signal == SIGINT ? "SIGINT" : "SIGHUP";
        SCOPED_TRACE(name);
        const fs::path trace = workDir / ("signalled-" + name + ".jsonl");
        fs::remove(trace);
        const pid_t pid =
            start(commandOf(Path::native, {"--random", "3", "--frames", "1000000", "--trace", trace.string()}),
                  "signalled-" + name);
        ASSERT_GT(pid, 0);
        // Until the run is under way: frames of its trace written beside its path.
        auto written = [&] {
            const std::vector<std::string> left = leftovers(workDir, trace.filename().string());
            std::error_code ec;
            return !left.empty() && fs::file_size(workDir / left[0], ec) > 0 && !ec;
        };
        for (int i = 0; i < 1000 && !written(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(written());
        kill(pid, signal);
        const Result r = finish(pid, "signalled-" + name);
        EXPECT_EQ(r.status, 128 + signal) << r.err;
        const std::string said = "surge sim: stopped by " + name + " after ";
        ASSERT_EQ(r.err.rfind(said, 0), 0u) << r.err;
        const int frames = std::stoi(r.err.substr(said.size()));
        EXPECT_EQ(r.err, said + std::to_string(frames) + " of 1000000 frames\n");
        EXPECT_GT(frames, 0);
        EXPECT_LT(frames, 1000000);
        const std::vector<std::string> records = lines(readFile(trace));
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back(), endRecordOf(records, frames, "signal", r.err.substr(11, r.err.size() - 12)));
        EXPECT_EQ(lastFrame(readFile(trace)), frames - 1) << "the run stopped after a whole frame";
        EXPECT_EQ(leftovers(workDir, trace.filename().string()), std::vector<std::string>{});
        fs::remove(trace);
    }
}

// Progress shows on a terminal once a run has taken two seconds, and never
// where standard error is a file. Each run writes its trace into a FIFO that
// the test reads with a pause of three seconds, so every run lasts past that
// mark, and how fast the machine is does not decide what the test sees.
TEST(Simulator, ProgressOnlyOnATerminal) {
    const std::chrono::milliseconds pause(3000);
    const fs::path fifo = workDir / "progress.fifo";
    fs::remove(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::vector<std::string> args =
        commandOf(Path::native, {"--random", "1", "--frames", "1000", "--trace", fifo.string()});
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
    // What the terminal shows, read as it comes so that it never fills.
    std::string shown;
    char buffer[4096];
    const auto drain = [&] {
        for (pollfd p{master, POLLIN, 0}; poll(&p, 1, 0) > 0 && (p.revents & POLLIN);) {
            const ssize_t n = read(master, buffer, sizeof buffer);
            if (n <= 0) break;
            shown.append(buffer, static_cast<std::size_t>(n));
        }
    };
    EXPECT_TRUE(readTracePaced(fifo, pause, drain)) << "no trace came";
    // The rest, until the run closes the terminal.
    for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) shown.append(buffer, static_cast<std::size_t>(n));
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown.substr(0, 400);
    EXPECT_EQ(shown.rfind("\rframe ", 0), 0u) << "no progress on a terminal: " << shown.substr(0, 200);
    EXPECT_NE(shown.find(" of 1000, "), std::string::npos) << shown.substr(0, 200);
    EXPECT_NE(shown.find(" frames/s"), std::string::npos);
    EXPECT_EQ(readFile(workDir / "progress.out").find('\r'), std::string::npos) << "progress in the summary";

    // The same run with standard error a file: past the mark, and nothing said.
    const pid_t quiet = start(args, "progress-file");
    ASSERT_GT(quiet, 0);
    EXPECT_TRUE(readTracePaced(fifo, pause, [] {})) << "no trace came";
    const Result r = finish(quiet, "progress-file");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "") << "progress where standard error is a file";
    fs::remove(fifo);
}

// ---------------------------------------------------------------- --check

// A run judged as it goes: a program (or, under Wine, a plugin) with a
// scenario, and what the judging must say on standard error.
struct Judged {
    // This names the test and also the run's files in the work directory, so it must be unique;
    // judgedRuns puts the path in front for that.
    std::string name;
    Path path;
    std::string program;  // empty: the shipped one
    std::vector<std::string> args;
    int status;
    std::string err;  // the whole of standard error; empty for a pass
};

void PrintTo(const Judged& j, std::ostream* os) { *os << j.name; }

const std::string tailFault =
    "surge sim: --check: (frame 2, call 6) the query's new entries, 2, are the newest of the list, which the seat "
    "pass visits first (2 listed): expected seatCheck(11, 0) (seat pass: every listed vehicle, newest first; argument "
    "1 differs), got seatCheck(10, 0) -> 0\n";
const std::string keyAtLoad =
    "surge sim: --check: (frame 0, call 1) expected GetSystemTimeAsFileTime() (the clock, read once first in every "
    "frame), got GetAsyncKeyState(107) -> 0\n";
// This run ends with status 2, not 1: the answer claimed more entries than were recorded, so what
// the plugin did next can be called neither right nor wrong.
const std::string unjudgeable =
    "surge sim: --check: (frame 2, call 5) cannot be judged past here: nearbyVehicles answered 3 but wrote only 1 "
    "entries: the plugin read entries nobody recorded\n";

// The same check_tail.json passes with the shipped program and fails with the planted one, which
// ties the failure to the program and not to the scenario. Expected statuses are 0 for a pass, 1
// for a broken rule and 2 for a run that cannot be judged.
std::vector<Judged> judgedRuns() {
    std::vector<Judged> runs;
    for (Path path : paths()) {
        const std::string p = path == Path::native ? "native_" : "wine_";
        runs.push_back({p + "demo", path, "", {"examples/demo.json"}, 0, ""});
        runs.push_back({p + "seed_42", path, "", {"--random", "42"}, 0, ""});
        runs.push_back({p + "street", path, "", {"--case", "street"}, 0, ""});
        runs.push_back({p + "tail_scenario", path, "", {"simulator/tests/check_tail.json"}, 0, ""});
        runs.push_back({p + "unjudgeable", path, "", {"simulator/tests/check_unjudgeable.json"}, 2, unjudgeable});
    }
    runs.push_back(
        {"native_tail_append", Path::native, SIM_PLANTED_PROGRAM, {"simulator/tests/check_tail.json"}, 1, tailFault});
#ifdef SIM_WINDOWS_HOST_DIR
    runs.push_back({"wine_key_at_load",
                    Path::wine,
                    SIM_WINDOWS_HOST_DIR "/TrafficSurge-key-at-load.asi",
                    {"--case", "tap"},
                    1,
                    keyAtLoad});
#endif
    return runs;
}

// What trafficsurge-check says of a trace, after its "FILE:LINE: ".
std::string checkerVerdict(const fs::path& trace) {
    // popen runs the command through a shell, hence the quotes around the path. Both streams are
    // joined so that the verdict is found whichever one carries it.
    const std::string command = std::string(SIM_CHECKER) + " '" + trace.string() + "' 2>&1";
    std::FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    for (std::size_t n; pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    if (pipe) pclose(pipe);
    // Skipping two characters drops the colon and space and keeps the text from "(frame" on, which
    // is how the simulator words it after its own prefix. A pass has no such text, and the whole
    // output is returned.
    const std::size_t at = out.find(": (frame ");
    return at == std::string::npos ? out : out.substr(at + 2);
}

class Check : public ::testing::TestWithParam<Judged> {};

// Judging changes nothing else a run makes: the same trace and summary as
// the run without --check, then the classes of edges and odd answers the
// run reached (as the checker counts them in the run's own trace, up to
// where judging stopped), and one line more on a pass. A failure is worded
// as the checker words it for the run's own trace, which is written whole.
TEST_P(Check, JudgesEveryCallAsTheRunMakesIt) {
    const Judged& j = GetParam();
    // A fault whose text the product no longer holds is not planted; its
    // own test (hunt.planted.*) fails, saying so.
    if (j.program == SIM_PLANTED_PROGRAM && fs::exists(fs::path(SIM_PLANTED_COPY) / "NOT-PLANTED"))
        GTEST_SKIP() << readFile(fs::path(SIM_PLANTED_COPY) / "NOT-PLANTED");
    const fs::path judgedTrace = workDir / ("check-" + j.name + ".jsonl");
    const fs::path plainTrace = workDir / ("check-" + j.name + "-plain.jsonl");
    std::vector<std::string> judged = j.args, plain = j.args;
    judged.insert(judged.end(), {"--check", "--trace", judgedTrace.string()});
    plain.insert(plain.end(), {"--trace", plainTrace.string()});
    const Result r = simulateWith(j.path, j.program, judged, "check-" + j.name);
    const Result p = simulateWith(j.path, j.program, plain, "check-" + j.name + "-plain");
    EXPECT_EQ(r.status, j.status) << r.err;
    EXPECT_EQ(r.err, j.err);
    const std::string trace = readFile(judgedTrace);
    ASSERT_FALSE(trace.empty()) << "no trace written";
    // A count above the handles written makes the plugin read what happens
    // to be in memory: that run is no longer reproducible.
    if (j.status != 2) {
        EXPECT_TRUE(trace == readFile(plainTrace)) << "judging changed the trace";
    }
    std::ifstream traceFile(judgedTrace);
    const std::string reached =
        rules::reachedText(check::checkTrace(traceFile, judgedTrace.string()).verdict.coverage) + "\n";
    const std::vector<std::string> records = lines(trace);
    std::size_t calls = 0, frames = 0;
    for (const std::string& record : records) {
        if (isEndRecord(record)) continue;
        // The tuning record, the trace's first, is no call.
        if (record.find("\"fn\":\"scriptRegister\"") == std::string::npos && !sim::isTuningLine(record)) ++calls;
        if (record.find("\"fn\":\"scriptWait\"") != std::string::npos) ++frames;
    }
    if (j.status == 0) {
        EXPECT_EQ(r.err, "");
        const std::string last = "judged " + std::to_string(frames) + " frames, " + std::to_string(calls) +
                                 " calls: every call as the rules prescribe\n";
        EXPECT_EQ(r.out, p.out + reached + last);
        EXPECT_NE(checkerVerdict(judgedTrace).find(": every call as the rules prescribe"), std::string::npos);
    } else {
        if (j.status != 2) {
            EXPECT_EQ(r.out, p.out + reached) << "a judged line after a failure";
        } else {
            EXPECT_NE(r.out.find(reached), std::string::npos);
        }
        EXPECT_EQ(r.out.find("judged "), std::string::npos) << "a judged line after a failure";
        const std::string prefix = "surge sim: --check: ";
        EXPECT_EQ(checkerVerdict(judgedTrace), j.err.substr(prefix.size()));
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, Check, ::testing::ValuesIn(judgedRuns()),
                         [](const ::testing::TestParamInfo<Judged>& info) { return info.param.name; });

// ---------------------------------------------------------------- --export

struct Exported {
    const char* name;
    std::vector<std::string> args;
};

void PrintTo(const Exported& e, std::ostream* os) { *os << e.name; }

// The cases cover seeds, scenario files and built-in cases, along with runs whose length --frames
// changes, since the exported file has to carry that length without the option.
const Exported exports[] = {
    {"seed_1", {"--random", "1"}},
    {"seed_42_2000_frames", {"--random", "42", "--frames", "2000"}},
    {"seed_5_1000_frames", {"--random", "5", "--frames", "1000"}},
    {"demo", {"examples/demo.json"}},
    {"demo_shortened", {"examples/demo.json", "--frames", "50"}},
    {"case_idle", {"--case", "idle"}},
    {"case_tap", {"--case", "tap"}},
    {"case_hold", {"--case", "hold"}},
    {"case_street", {"--case", "street"}},
    {"host_answers", {"simulator/tests/host_answers.json"}},
    {"odd_host", {"e2e/scenarios/odd_host.json"}},
};

class Export : public ::testing::TestWithParam<Exported> {};

// The file makes the same run: the same trace to the byte; its own export
// is itself; and the runner under Wine writes the same file.
TEST_P(Export, MakesTheSameRun) {
    const Exported& e = GetParam();
    const std::string tag = std::string("export-") + e.name;
    const fs::path file = workDir / (tag + ".json"), again = workDir / (tag + "-again.json");
    const fs::path original = workDir / (tag + ".jsonl"), replayed = workDir / (tag + "-replayed.jsonl");
    // The first run writes the export and its trace. The second takes that export as its scenario
    // and writes both again, which gives a pair of traces and a pair of exports to compare.
    std::vector<std::string> args = e.args;
    args.insert(args.end(), {"--export", file.string(), "--trace", original.string()});
    const Result run = simulate(Path::native, args, tag);
    // The replay reads the file this run writes, so there is no point in going on after a failure.
    ASSERT_EQ(run.status, 0) << run.err;
    const Result replay = simulate(
        Path::native, {file.string(), "--trace", replayed.string(), "--export", again.string()}, tag + "-replay");
    ASSERT_EQ(replay.status, 0) << replay.err;
    const std::string trace = readFile(original);
    ASSERT_FALSE(trace.empty());
    EXPECT_TRUE(trace == readFile(replayed)) << "the exported scenario makes another run";
    // Exporting an exported scenario must change nothing, so a value that was rounded or reordered
    // on the way through would show here even if the run came out the same.
    EXPECT_EQ(readFile(file), readFile(again)) << "the export of the export differs";
    for (Path path : paths()) {
        // The native export already exists and serves as the reference. Where no Wine path is
        // built in, the loop does nothing.
        if (path == Path::native) continue;
        const fs::path wine = workDir / (tag + "-wine.json");
        std::vector<std::string> wineArgs = e.args;
        wineArgs.insert(wineArgs.end(), {"--export", wine.string()});
        const Result w = simulate(path, wineArgs, tag + "-wine");
        ASSERT_EQ(w.status, 0) << w.err;
        EXPECT_EQ(readFile(wine), readFile(file)) << "the export differs under Wine";
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, Export, ::testing::ValuesIn(exports),
                         [](const ::testing::TestParamInfo<Exported>& info) { return std::string(info.param.name); });

}  // namespace

// ---------------------------------------------------------------- --json

namespace {

// A run with --json: its output is the run's output without it, then the
// record, one line of JSON.
struct Recorded {
    std::string name;
    Path path;
    std::string program;  // empty: the shipped one
    std::vector<std::string> args;
    int status;
    std::string verdict;
    int frames;
    std::string rule;  // the failure's; "-" for none
    int failedIn;      // the failure's frame
};

void PrintTo(const Recorded& r, std::ostream* os) { *os << r.name; }

std::vector<Recorded> recordedRuns() {
    std::vector<Recorded> runs;
    for (Path path : paths()) {
        const std::string p = path == Path::native ? "native_" : "wine_";
        runs.push_back({p + "pass", path, "", {"--random", "1", "--frames", "20", "--check"}, 0, "pass", 20, "-", 0});
        runs.push_back({p + "ran", path, "", {"--random", "1", "--frames", "5"}, 0, "ran", 5, "-", 0});
        runs.push_back({p + "unjudgeable",
                        path,
                        "",
                        {"simulator/tests/check_unjudgeable.json", "--check"},
                        2,
                        "unjudgeable",
                        4,
                        "",
                        2});
        std::string flood = path == Path::native ? std::string(SIM_GREEDY_DIR) + "/trafficsurge-sim-greedy-flood" : "";
        std::string leak = path == Path::native ? std::string(SIM_GREEDY_DIR) + "/trafficsurge-sim-greedy-leak" : "";
#ifdef SIM_WINDOWS_HOST_DIR
        if (path == Path::wine) {
            flood = SIM_WINDOWS_HOST_DIR "/TrafficSurge-greedy-flood.asi";
            leak = SIM_WINDOWS_HOST_DIR "/TrafficSurge-greedy-leak.asi";
        }
#endif
        runs.push_back({p + "calls_per_frame",
                        path,
                        flood,
                        {"--random", "1", "--frames", "50"},
                        1,
                        "fail",
                        2,
                        "run.calls-per-frame",
                        2});
        // Ended at once from the watchdog's thread: the record all the same.
        runs.push_back({p + "memory",
                        path,
                        leak,
                        {"--random", "1", "--frames", "50", "--memory", "64"},
                        1,
                        "fail",
                        0,
                        "run.memory",
                        0});
    }
    runs.push_back({"native_violation",
                    Path::native,
                    SIM_PLANTED_PROGRAM,
                    {"simulator/tests/check_tail.json", "--check"},
                    1,
                    "fail",
                    4,
                    "",
                    2});
    runs.push_back({"native_crash",
                    Path::native,
                    std::string(SIM_CRASH_DIR) + "/trafficsurge-sim-crash-access-violation",
                    {"--random", "1", "--frames", "5"},
                    1,
                    "fail",
                    2,
                    "run.crash",
                    2});
#ifdef SIM_WINDOWS_HOST_DIR
    runs.push_back({"wine_crash",
                    Path::wine,
                    SIM_WINDOWS_HOST_DIR "/TrafficSurge-access-violation.asi",
                    {"--random", "1", "--frames", "5"},
                    1,
                    "fail",
                    2,
                    "run.crash",
                    2});
    runs.push_back({"wine_violation",
                    Path::wine,
                    SIM_WINDOWS_HOST_DIR "/TrafficSurge-key-at-load.asi",
                    {"--case", "tap", "--check"},
                    1,
                    "fail",
                    18,
                    "",
                    0});
    runs.push_back({"wine_refused",
                    Path::wine,
                    SIM_WINDOWS_HOST_DIR "/TrafficSurge-no-register.asi",
                    {"--random", "1", "--frames", "5"},
                    1,
                    "fail",
                    0,
                    "run.plugin-refused",
                    -1});
#endif
    return runs;
}

class Record : public ::testing::TestWithParam<Recorded> {};

// The record's fields say what the run's output says: its frames, its
// verdict, what it judged and reached (every class, in the table's order),
// and its failure as the message on standard error words it.
TEST_P(Record, IsTheLastLineAndSaysWhatTheRunSays) {
    const Recorded& c = GetParam();
    if (c.program == SIM_PLANTED_PROGRAM && fs::exists(fs::path(SIM_PLANTED_COPY) / "NOT-PLANTED"))
        GTEST_SKIP() << readFile(fs::path(SIM_PLANTED_COPY) / "NOT-PLANTED");
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    const Result r = simulateWith(c.path, c.program, args, "record-" + c.name);
    const Result plain = simulateWith(c.path, c.program, c.args, "record-" + c.name + "-plain");
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, plain.err);
    const std::vector<std::string> out = lines(r.out);
    ASSERT_FALSE(out.empty());
    const nlohmann::ordered_json record = nlohmann::ordered_json::parse(out.back(), nullptr, false);
    ASSERT_TRUE(record.is_object()) << out.back();
    // Nothing else changes; but a run ended at once, from another thread,
    // writes what it can of its output, then the record on a line of its own.
    if (c.rule != "run.memory") {
        EXPECT_EQ(r.out.substr(0, r.out.size() - out.back().size() - 1), plain.out);
    }
    EXPECT_EQ(record["record"], "run");
    EXPECT_EQ(record["verdict"], c.verdict);
    EXPECT_EQ(record["frames"], c.frames);
    const bool checked = std::find(c.args.begin(), c.args.end(), "--check") != c.args.end();
    if (!checked) {
        EXPECT_TRUE(record["coverage"].is_null());
        EXPECT_EQ(record["judgedFrames"], 0);
        EXPECT_EQ(record["calls"], 0);
    } else {
        // "name=times" for the classes reached, as the output says them.
        const nlohmann::ordered_json& coverage = record["coverage"];
        ASSERT_TRUE(coverage.is_object());
        ASSERT_EQ(coverage.size(), rules::reachCount);
        std::string reached;
        std::size_t count = 0;
        for (auto it = coverage.begin(); it != coverage.end(); ++it) {
            if (it.value().get<std::uint64_t>() == 0) continue;
            reached += " " + it.key() + "=" + std::to_string(it.value().get<std::uint64_t>());
            ++count;
        }
        for (const rules::ReachClass& k : rules::reachClasses) EXPECT_TRUE(coverage.contains(std::string(k.name)));
        EXPECT_NE(r.out.find("reached " + std::to_string(count) + " of " + std::to_string(rules::reachCount) +
                             " classes:" + reached + "\n"),
                  std::string::npos)
            << r.out;
        if (c.verdict == "pass")
            EXPECT_NE(r.out.find("judged " + std::to_string(record["judgedFrames"].get<int>()) + " frames, " +
                                 std::to_string(record["calls"].get<std::size_t>()) + " calls:"),
                      std::string::npos);
    }
    if (c.rule == "-") {
        EXPECT_TRUE(record["failure"].is_null());
        return;
    }
    const nlohmann::ordered_json& failure = record["failure"];
    ASSERT_TRUE(failure.is_object()) << out.back();
    if (!c.rule.empty()) {
        EXPECT_EQ(failure["rule"], c.rule);
    }
    EXPECT_EQ(failure["frame"], c.failedIn);
    // Its message is what standard error says, after "surge sim: " (and
    // "--check: " and the place for the judge's).
    const std::string said = r.err.substr(0, r.err.find('\n'));
    const std::string message = failure["message"];
    EXPECT_EQ(said.substr(said.size() - std::min(said.size(), message.size())), message) << said;
    if (c.verdict == "fail" && c.rule.empty()) {
        // The call at fault, where the plugin made it: in its image.
        ASSERT_TRUE(failure["site"].is_string()) << out.back();
        const std::string site = failure["site"];
        EXPECT_TRUE(std::regex_match(site, std::regex(R"([A-Za-z0-9_.-]+\.(so|asi)\+0x[0-9a-f]+)"))) << site;
    }
    if (c.rule == "run.crash") {
        ASSERT_TRUE(failure["site"].is_string());
        EXPECT_NE(said.find(" at " + failure["site"].get<std::string>() + " "), std::string::npos) << said;
    } else if (c.rule.rfind("run.", 0) == 0) {
        EXPECT_TRUE(failure["site"].is_null());
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, Record, ::testing::ValuesIn(recordedRuns()),
                         [](const ::testing::TestParamInfo<Recorded>& info) { return info.param.name; });

}  // namespace

namespace {

// Runs served one after another each end their output with their record.
TEST(Simulator, EachServedRunEndsWithItsRecord) {
    const fs::path folder = workDir / "record-serve", requests = workDir / "record-serve.in";
    fs::create_directories(folder);
    writeFile(requests, "--random\t1\t--frames\t5\t--json\n--random\t2\t--frames\t7\t--json\t--check\n");
    const std::string tag = "record-serve";
    const std::string program = SIM_PROGRAM;
    const Result r = finish(start({program, "--serve", folder.string()}, tag, requests), tag);
    EXPECT_EQ(r.status, 0) << r.err;
    // Each answer: its line, then the run's output and error, by their sizes.
    std::size_t at = 0;
    const std::pair<int, const char*> expected[] = {{5, "ran"}, {7, "pass"}};
    for (const auto& [frames, verdict] : expected) {
        const std::size_t end = r.out.find('\n', at);
        ASSERT_NE(end, std::string::npos) << r.out;
        std::istringstream answer(r.out.substr(at, end - at));
        std::string word;
        std::size_t n = 0, status = 0, outBytes = 0, errBytes = 0;
        answer >> word >> n >> status >> outBytes >> errBytes;
        EXPECT_EQ(word, "surge-serve");
        EXPECT_EQ(status, 0u);
        const std::string out = r.out.substr(end + 1, outBytes);
        const std::vector<std::string> said = lines(out);
        ASSERT_FALSE(said.empty());
        const nlohmann::json record = nlohmann::json::parse(said.back(), nullptr, false);
        ASSERT_TRUE(record.is_object()) << said.back();
        EXPECT_EQ(record["frames"], frames);
        EXPECT_EQ(record["verdict"], verdict);
        at = end + 1 + outBytes + errBytes;
    }
    EXPECT_EQ(at, r.out.size());
}

}  // namespace
