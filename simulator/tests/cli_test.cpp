// The native simulator program: a bad command line or scenario file is
// refused with its message and nothing runs; a good run writes its trace
// and chart and prints its summary.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool exists(const std::string& path) { return std::ifstream(path).good(); }

Result simulate(const std::vector<std::string>& args, const std::string& tag) {
    const std::string errPath = std::string(SIM_WORK_DIR) + "/" + tag + ".err";
    std::string command = "cd " + quoted(SIM_SOURCE_DIR) + " && " + quoted(SIM_PROGRAM);
    for (const std::string& a : args) command += " " + quoted(a);
    command.append(" 2>").append(quoted(errPath));
    Result r;
    std::FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return r;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) r.out.append(buffer, n);
    const int status = pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.err = readFile(errPath);
    return r;
}

struct Refusal {
    const char* name;
    std::vector<std::string> args;
    const char* message;  // how the error output starts
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class Refused : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refused, NothingRuns) {
    const Refusal& r = GetParam();
    const std::string trace = std::string(SIM_WORK_DIR) + "/refused-" + r.name + ".jsonl";
    std::remove(trace.c_str());
    std::vector<std::string> args = {"--trace", trace};
    args.insert(args.end(), r.args.begin(), r.args.end());
    const Result result = simulate(args, std::string("refused-") + r.name);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "") << "a summary was printed";
    EXPECT_FALSE(exists(trace)) << "a trace was written";
    EXPECT_EQ(result.err.substr(0, std::string(r.message).size()), r.message) << result.err;
    EXPECT_NE(result.err.find('\n'), std::string::npos);
}

const Refusal refusals[] = {
    {"bad_event", {"simulator/tests/bad_event.json"},
     "trafficsurge-sim: simulator/tests/bad_event.json: events[2].entities[0].health: expected a 32-bit integer "
     "(-2147483648 to 4294967295) or \"0x\" and 1 to 8 hex digits, got \"dead\""},
    {"missing_file", {"examples/no-such.json"}, "trafficsurge-sim: examples/no-such.json: cannot be read: No such file or directory"},
    {"no_scenario", {}, "trafficsurge-sim: give one of SCENARIO.json, --random SEED or --case NAME"},
    {"two_scenarios", {"examples/demo.json", "--random", "3"}, "trafficsurge-sim: give one of SCENARIO.json, --random SEED or --case NAME"},
    {"seed_not_a_number", {"--random", "abc"},
     "trafficsurge-sim: --random: expected a seed, a whole number from 0 to 18446744073709551615, got \"abc\""},
    {"seed_too_large", {"--random", "18446744073709551616"},
     "trafficsurge-sim: --random: expected a seed, a whole number from 0 to 18446744073709551615, got \"18446744073709551616\""},
    {"zero_frames", {"--random", "1", "--frames", "0"},
     "trafficsurge-sim: --frames: expected a number of frames from 1 to 1000000, got \"0\""},
    {"frames_without_value", {"--random", "1", "--frames"}, "trafficsurge-sim: --frames needs a value"},
    {"unknown_argument", {"examples/demo.json", "--fast"}, "trafficsurge-sim: unknown argument --fast"},
    {"unknown_case", {"--case", "nope"}, "trafficsurge-sim: no case named nope; known: "},
};

INSTANTIATE_TEST_SUITE_P(Arguments, Refused, ::testing::ValuesIn(refusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(Simulator, WritesTraceChartAndSummary) {
    const std::string trace = std::string(SIM_WORK_DIR) + "/demo.jsonl", plot = std::string(SIM_WORK_DIR) + "/demo.svg";
    std::remove(trace.c_str());
    std::remove(plot.c_str());
    const Result r = simulate({"examples/demo.json", "--trace", trace, "--plot", plot}, "demo");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> records = lines(readFile(trace));
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.front().rfind("{\"frame\":0,\"fn\":\"GetSystemTimeAsFileTime\",\"filetime\":", 0), 0u);
    EXPECT_EQ(records.back().rfind("{\"frame\":119,\"fn\":\"scriptWait\"", 0), 0u);
    EXPECT_EQ(readFile(trace).find("scriptRegister"), std::string::npos);
    EXPECT_EQ(readFile(plot).rfind("<svg ", 0), 0u);
    const std::vector<std::string> summary = lines(r.out);
    EXPECT_EQ(summary.front().rfind("frames ", 0), 0u);
    EXPECT_EQ(summary.back().rfind("total: 120 frames, effect on in ", 0), 0u) << summary.back();
    EXPECT_NE(summary.back().find(", 1 launch"), std::string::npos) << summary.back();
}

TEST(Simulator, FramesShortenTheRun) {
    const std::string trace = std::string(SIM_WORK_DIR) + "/short.jsonl";
    const Result r = simulate({"examples/demo.json", "--frames", "20", "--trace", trace}, "short");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(readFile(trace)).back(), "{\"frame\":19,\"fn\":\"scriptWait\",\"ms\":0}");
    EXPECT_EQ(lines(r.out).back().rfind("total: 20 frames", 0), 0u);
}

TEST(Simulator, SameSeedSameTraceAcrossRuns) {
    const std::string a = std::string(SIM_WORK_DIR) + "/seed-a.jsonl", b = std::string(SIM_WORK_DIR) + "/seed-b.jsonl";
    ASSERT_EQ(simulate({"--random", "77", "--trace", a}, "seed-a").status, 0);
    ASSERT_EQ(simulate({"--random", "77", "--trace", b}, "seed-b").status, 0);
    EXPECT_FALSE(readFile(a).empty());
    EXPECT_EQ(readFile(a), readFile(b));
}

TEST(Simulator, AnUnwritableTraceFailsTheRun) {
    const Result r = simulate({"--random", "1", "--frames", "5", "--trace", std::string(SIM_WORK_DIR) + "/no/such/dir/t.jsonl"}, "unwritable");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("/no/such/dir/t.jsonl: cannot be written"), std::string::npos) << r.err;
}

}  // namespace
