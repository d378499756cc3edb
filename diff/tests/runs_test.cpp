// trafficsurge-diff over real runs: the same plugin twice, a planted change
// (the speed-up's target of 51) found where the two runs' own traces part,
// a revision against itself, and what it refuses; natively, or under Wine
// when built with DIFF_UNDER_WINE.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "diff.h"
#include "rules/rules.h"
#include "simhost/trace/trace.h"

namespace {

using Words = std::vector<std::string>;

// The two plugins, as the commands the differ runs: the shipped one and the
// planted change.
#ifdef DIFF_UNDER_WINE
const Words shipped = {DIFF_WINE_RUN, DIFF_RUNNER, "Z:" DIFF_PLUGIN, "--"};
// Wine maps its Z: drive to the Unix root, so the prefix turns an absolute path into one that a
// Windows program can open.
const Words planted = {DIFF_WINE_RUN, DIFF_RUNNER, "Z:" DIFF_PLANTED_PLUGIN, "--"};
#else
const Words shipped = {DIFF_SIM};
const Words planted = {DIFF_PLANTED_SIM};
#endif

// Every test writes here and tells its files apart by tag alone, so two runs with the same tag
// overwrite each other's output.
const std::string work = DIFF_WORK_DIR;

// The status is the exit code, or 128 plus the signal's number for a run that was killed: SIGKILL,
// signal 9, reads as 137.
struct Result {
    int status = -1;
    std::string out, err;
};

// A file that cannot be opened reads as an empty string, with no exception, so callers must judge
// emptiness themselves.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}

// Runs a program to its end (the tests' own timeout bounds it).
Result run(const Words& words, const std::string& tag) {
    const std::string out = work + "/" + tag + ".out", err = work + "/" + tag + ".err";
    const pid_t pid = fork();
    if (pid == 0) {
        freopen("/dev/null", "r", stdin);
        freopen(out.c_str(), "w", stdout);
        freopen(err.c_str(), "w", stderr);
        // execvp takes a null-terminated array of mutable pointers but does not write through
        // them, which is why the const_cast holds. The pointers borrow from words, which must stay
        // alive until the exec.
        std::vector<char*> argv;
        for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached only when execvp fails. _exit skips the exit handlers and stream flushing
        // inherited from the test process, and 127 is the shell's own status for a command that is
        // not found.
        _exit(127);
    }
    int status = 0;
    // The files are read only after the program has ended, so its output is complete by then.
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), slurp(out), slurp(err)};
}

// The left side is taken by value, so a chain of + grows its own copy and leaves constants such as
// shipped unchanged.
Words operator+(Words a, const Words& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The order is the differ's command line: options, the two names, the world, then each side's
// command behind its marker. For the idle case that is A B --case idle --a (first command) --b
// (second command).
Words differ(const Words& world, const Words& a, const Words& b, const Words& options = {}) {
    return Words{DIFF_PROGRAM} + options + Words{"A", "B"} + world + Words{"--a"} + a + Words{"--b"} + b;
}

// The calls' records a run writes, counted as they stream through a FIFO: a
// seeded run's trace is too large for a file. The end record, last, is no
// call's.
std::size_t tracedRecords(const Words& side, const Words& world, const std::string& tag) {
    const std::string fifo = work + "/" + tag + ".fifo";
    // A FIFO left by an interrupted run would make mkfifo fail, since it refuses an existing path.
    unlink(fifo.c_str());
    if (mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + fifo);
    // Opening the read end without blocking returns at once though nobody writes yet; a blocking
    // open would hang for a run that never opens its trace. Opening before the fork also means the
    // writer finds a reader waiting.
    const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    const Words words = side + world + Words{"--trace", fifo};
    const pid_t pid = fork();
    if (pid == 0) {
        // Nothing of the test's own output is left to the run: a Wine server
        // it starts would hold it open after the test.
        freopen("/dev/null", "r", stdin);
        freopen("/dev/null", "w", stdout);
        freopen((work + "/" + tag + ".err").c_str(), "w", stderr);
        std::vector<char*> argv;
        for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    std::size_t lines = 0;
    std::string recent;
    int status = 0;
    // Set once the loop has collected the child, as a process can be waited for only once.
    bool reaped = false;
    static char chunk[1 << 16];
    // On a non-blocking FIFO a read gives 0 both before a writer comes and after the last one has
    // closed. Having seen bytes tells the two apart.
    bool opened = false;
    for (const auto began = std::chrono::steady_clock::now();
         std::chrono::steady_clock::now() - began < std::chrono::seconds(240);) {
        pollfd p{fd, POLLIN, 0};
        // The wait is cut to 100 ms so that the deadline and a child that ended early are noticed
        // even when nothing arrives. A read that then finds no data from a live writer returns -1,
        // and the loop goes round again.
        poll(&p, 1, 100);
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got > 0) {
            opened = true;
            for (ssize_t i = 0; i < got; ++i) lines += chunk[i] == '\n';
            // The stream's last bytes, for its last line.
            const std::size_t keep = std::min<std::size_t>(static_cast<std::size_t>(got), 512);
            // The tail may straddle reads, so the new bytes join the old before trimming: 512 kept
            // plus 100 new make 612, and the oldest 100 go. The last line is rebuilt from this
            // tail, so an end record has to fit in 512 bytes.
            recent.append(chunk + got - keep, keep);
            if (recent.size() > 512) recent.erase(0, recent.size() - 512);
        } else if (got == 0 && opened) {
            break;
        }
        // A run that ends without opening its trace leaves no end to read.
        if (!opened && waitpid(pid, &status, WNOHANG) == pid) {
            reaped = true;
            break;
        }
    }
    // Closing the read end before waiting matters after the deadline: a run still writing then
    // gets a broken pipe instead of blocking on a full one.
    close(fd);
    if (!reaped) waitpid(pid, &status, 0);
    unlink(fifo.c_str());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !opened)
        throw std::runtime_error(tag + ": the run failed or wrote no trace (status " + std::to_string(status) +
                                 "; under Wine, a start that failed without a word)");
    // The search starts at the last character but one, to step over the final newline. In
    // "a\nend\n", of 6 characters, it starts at 4 and finds the newline at 1, so the last line
    // starts at 2.
    const std::size_t end = recent.rfind('\n', recent.size() >= 2 ? recent.size() - 2 : 0);
    const std::string last = recent.substr(end == std::string::npos ? 0 : end + 1);
    // The test for no lines comes first because the length minus one would wrap round on an empty
    // string.
    if (lines == 0 || !sim::isEndLine(last.substr(0, last.size() - 1)))
        throw std::runtime_error(tag + ": the trace does not end with its end record: " + last);
    // Only the end record is taken off. The tuning record is still counted, so callers subtract
    // one more: a tuning record, three calls and an end record are 5 lines, give 4 here and 3
    // calls there.
    return lines - 1;
}

// The newlines are dropped, and a final one adds no empty line. Empty text gives an empty list, on
// which back() must not be called.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(DiffRuns, TheSamePluginTwiceIsAlikeOverTenThousandSeededFrames) {
    const Words world = {"--random", "11", "--frames", "10000"};
    // The trace's lines but its tuning record, which is no call.
    const std::size_t records = tracedRecords(shipped, world, "alike-count") - 1;
    // A frame with the effect off still makes three calls: the clock, the key poll and the wait.
    // Fewer records would mean that frames were lost.
    ASSERT_GT(records, 10000u * 3);
    const Result r = run(differ(world, shipped, shipped), "alike");
    EXPECT_EQ(r.status, 0) << r.err;
    // The expected count comes from a separate run's trace, so the differ's number is not checked
    // against itself.
    EXPECT_EQ(r.out, "A and B made the same " + std::to_string(records) + " calls in all 10000 frames\n") << r.err;
}

// The run's own summary total: "total: F frames, effect on in E; S speed-ups, ..."
std::vector<long> summaryTotals(const std::string& out) {
    const std::vector<std::string> lines = linesOf(out);
    // sscanf stops at the first mismatch and leaves the rest at -1. With "1 throw," the throws are
    // read, but the cuts and launches stay -1.
    long f = -1, e = -1, s = -1, t = -1, c = -1, l = -1;
    std::sscanf(lines.back().c_str(),
                "total: %ld frames, effect on in %ld; %ld speed-ups, %ld throws, %ld engine cuts, %ld", &f, &e, &s, &t,
                &c, &l);
    // "1 frame", "1 throw" ... are singular; the worlds below count more.
    return {f, e, s, t, c, l};
}

// The parting point is first worked out from two separate runs' traces, then the differ makes its
// own runs and must name the same frame, call and totals. This rests on a world giving the same
// calls each time it is run.
TEST(DiffRuns, APlantedChangeIsReportedWhereTheTwoTracesPart) {
    const std::vector<Words> worlds = {
        {DIFF_SOURCE_DIR "/examples/demo.json"}, {"--case", "street"}, {"--random", "5"}};
    int index = 0;
    for (const Words& world : worlds) {
        const std::string tag = "planted-" + std::to_string(index++);
        Result sides[2];
        std::vector<std::string> traces[2];
        for (int s = 0; s < 2; ++s) {
            const std::string trace = work + "/" + tag + (s ? "-b" : "-a") + ".jsonl";
            sides[s] = run((s ? planted : shipped) + world + Words{"--trace", trace}, tag + (s ? "-b" : "-a"));
            ASSERT_EQ(sides[s].status, 0) << sides[s].err;
            traces[s] = linesOf(slurp(trace));
            // The tuning record comes first: the differ compares it apart.
            ASSERT_TRUE(!traces[s].empty() && sim::isTuningLine(traces[s][0]));
            // The erasures at the front and the pop at the back leave calls alone in both lists,
            // so that equal indexes mean the same call and the offsets match the differ's count.
            traces[s].erase(traces[s].begin());
            // The load's registration names each plugin's own image: the differ leaves it out.
            if (!traces[s].empty() && sim::parseTraceLine(traces[s][0]).fn == sim::Fn::scriptRegister)
                traces[s].erase(traces[s].begin());
            // And the end record, which says how the run ended: no call.
            ASSERT_FALSE(traces[s].empty());
            ASSERT_TRUE(sim::isEndLine(traces[s].back())) << traces[s].back();
            traces[s].pop_back();
        }
        // Where the traces part, from the traces alone.
        std::size_t i = 0, frameStart = 0;
        int frame = 0;
        for (; i < traces[0].size() && i < traces[1].size() && traces[0][i] == traces[1][i]; ++i) {
            const int f = sim::parseTraceLine(traces[0][i]).frame;
            // Both assignments belong to the if: frameStart is the index of the first call of the
            // current frame.
            if (f != frame) frameStart = i, frame = f;
        }
        // One trace being a mere prefix of the other is not enough, since a call of each side is
        // decoded below.
        ASSERT_TRUE(i < traces[0].size() && i < traces[1].size()) << world[0] << ": the traces do not part";
        const sim::Call a = sim::parseTraceLine(traces[0][i]), b = sim::parseTraceLine(traces[1][i]);
        // The differing call may itself open a new frame, which the loop never reached. If frame 3
        // starts at index 40 and the traces part at 42, the text line says call 2, counting from
        // 0, and the JSON record says call 3, counting from 1.
        if (a.frame != frame) frameStart = i, frame = a.frame;

        const Result r = run(differ(world, shipped, planted, {"--json"}), tag);
        // The differ's exit status is 0 for alike, 1 for a difference and 2 for a refusal.
        EXPECT_EQ(r.status, 1) << r.err;
        const std::vector<std::string> lines = linesOf(r.out);
        ASSERT_GE(lines.size(), 3u) << r.out << r.err;
        // Last, the record: where the runs part, each side's call decoded.
        const std::string record = R"({"record":"diff","same":false,"tunings":[],"first":{"frame":)" +
                                   std::to_string(frame) + R"(,"call":)" + std::to_string(i - frameStart + 1) +
                                   R"(,"a":{"fn":")" + rules::callRecord(a).fn + '"';
        // rfind with position 0 can match only at the start, which makes it a prefix test; the
        // rest of the record is left open.
        EXPECT_EQ(lines.back().rfind(record, 0), 0u) << lines.back();
        EXPECT_NE(lines.back().find(R"("b":{"fn":")" + rules::callRecord(b).fn + R"(","args":[)"), std::string::npos)
            << lines.back();
        EXPECT_EQ(lines[0],
                  "first difference: frame " + std::to_string(frame) + ", call " + std::to_string(i - frameStart))
            << world[0];
        EXPECT_EQ(lines[1].rfind("A: " + rules::describe(a), 0), 0u) << lines[1];
        EXPECT_EQ(lines[2].rfind("B: " + rules::describe(b), 0), 0u) << lines[2];
        // The totals side by side are each run's own.
        const char* rows[] = {"frames", "effect on", "speed-ups", "throws", "engine cuts", "launches"};
        const std::vector<long> totals[2] = {summaryTotals(sides[0].out), summaryTotals(sides[1].out)};
        for (std::size_t k = 0; k < std::size(rows); ++k) {
            const std::string label = std::string("  ") + rows[k] + " ";
            bool found = false;
            for (const std::string& line : lines) {
                if (line.rfind(label, 0) != 0) continue;
                long x = -1, y = -1;
                // Extraction skips the padding between the columns, A's number first and then B's.
                std::istringstream(line.substr(label.size())) >> x >> y;
                EXPECT_EQ(x, totals[0][k]) << world[0] << ": " << line;
                EXPECT_EQ(y, totals[1][k]) << world[0] << ": " << line;
                found = true;
            }
            // Without this a missing row would pass unnoticed, as the comparisons above run only
            // for a matching line.
            EXPECT_TRUE(found) << rows[k] << " missing in\n" << r.out;
        }
    }
}

#ifdef DIFF_UNDER_WINE
TEST(DiffRuns, HeadAgainstHeadIsAlikeAndBuiltOnce) {
    const Words build = {"sh", DIFF_SOURCE_DIR "/diff/revision.sh", DIFF_SOURCE_DIR, DIFF_REVISIONS, "HEAD", "windows"};
    const Result first = run(build, "head-build-1");
    ASSERT_EQ(first.status, 0) << first.err;
    const Result again = run(build, "head-build-2");
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, first.out);
    EXPECT_EQ(again.err, "") << "the second call builds nothing";
    // The script's first output line is taken as the plugin's path.
    const std::string plugin = first.out.substr(0, first.out.find('\n'));
    const Words side = {DIFF_WINE_RUN, DIFF_RUNNER, "Z:" + plugin, "--"};
    const Words world = {"--case", "street"};
    const std::size_t records = tracedRecords(side, world, "head-count") - 1;  // the tuning record is no call
    const Result r =
        run(Words{DIFF_PROGRAM, "HEAD", "HEAD"} + world + Words{"--a"} + side + Words{"--b"} + side, "head");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "HEAD and HEAD made the same " + std::to_string(records) + " calls in all 7 frames\n");
}
#else
TEST(DiffRuns, RefusesWithStatusTwoAndSaysWhy) {
    const std::string surge = DIFF_SOURCE_DIR "/surge";
    const struct {
        Words words;
        std::string message;
    } cases[] = {
        {{surge, "diff", "no-such-revision", "HEAD", "--case", "idle"},
         "surge diff: no-such-revision: neither a plugin file nor a revision of this repository\n"},
        {{"sh", DIFF_SOURCE_DIR "/diff/revision.sh", DIFF_SOURCE_DIR, DIFF_REVISIONS, "no-such-revision", "native"},
         "surge diff: no-such-revision: no such revision of this repository\n"},
        {{surge, "diff", "missing.asi", "HEAD", "--case", "idle"}, "surge diff: missing.asi: no such plugin file\n"},
        {{surge, "diff", "missing.asi", "HEAD", "--native", "--case", "idle"},
         "surge diff: missing.asi: a plugin file runs only under Wine; with --native, give two revisions\n"},
        {differ({"--case", "nosuch"}, shipped, shipped),
         "surge diff: no case named nosuch; known: idle tap hold street\n"},
        {differ({"--case", "idle", "--trace", "t.jsonl"}, shipped, shipped),
         "surge diff: --trace is not an option of diff\n"},
        {differ({"--frames", "0", "--case", "idle"}, shipped, shipped),
         "surge diff: --frames: expected a number of frames from 1 to 1000000, got \"0\"\n"},
        {Words{DIFF_PROGRAM, "A", "--case", "idle"}, "surge diff: give the two sides, A and B, first\n"},
        {differ({"--case", "idle"}, {"/nonexistent/simulator"}, shipped),
         "surge diff: A (A): its run wrote no trace (exit status 127):\n"
         "  cannot run /nonexistent/simulator: No such file or directory\n"},
        // A run that fails and says nothing, as a Wine start can.
        {differ({"--case", "idle"}, shipped, {"sh", "-c", "exit 1"}),
         "surge diff: B (B): its run wrote no trace (exit status 1, nothing said)\n"},
    };
    int index = 0;
    for (const auto& c : cases) {
        const Result r = run(c.words, "refused-" + std::to_string(index++));
        EXPECT_EQ(r.status, 2) << c.words[1] << " " << c.words[2];
        // Only the start is compared, so a case may list just the first lines of a longer message.
        EXPECT_EQ(r.err.substr(0, c.message.size()), c.message) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST(DiffRuns, ASilentSideEndsTheDiffWithinItsTimeoutAndIsStopped) {
    const std::string pidFile = work + "/silent.pid";
    // A pid left by an earlier run must not be taken for this one's.
    std::remove(pidFile.c_str());
    // $$ is the shell's pid, and exec keeps it, so the file names the sleeping process itself.
    const Words silent = {"sh", "-c", "echo $$ > " + pidFile + "; exec sleep 120"};
    const auto began = std::chrono::steady_clock::now();
    const Result r = run(differ({"--case", "idle"}, shipped, silent, {"--timeout", "2"}), "silent");
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "surge diff: B (B) wrote nothing for 2 s\n");
    // The bound lies well above the 2 s timeout, for a loaded machine, and well below the 120 s
    // sleep, so passing shows that the differ did not wait the sleep out.
    EXPECT_LT(took, std::chrono::seconds(60));
    const pid_t pid = static_cast<pid_t>(std::stol(slurp(pidFile)));
    // Signal 0 delivers nothing and only asks whether the process exists. An ended child that
    // nobody has waited for still exists, so the side must be reaped as well as stopped.
    EXPECT_EQ(kill(pid, 0), -1) << "the silent side is still running";
}
#endif

}  // namespace
