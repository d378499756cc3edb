// The shipped TrafficSurge.asi, end to end: loaded by the real loader under
// Wine beside the simulated ScriptHookV.dll, its script run on a fiber frame
// after frame, then unloaded; checked against the call record it leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include <unistd.h>

#include "rules/rules.h"
#include "simhost/native/native_host.h"
#include "simhost/sources/cases.h"
#include "simhost/trace/trace.h"
#include "tests/fixture.h"
#include "wine_run.h"

namespace {

using namespace sim::cases;
using e2e::WineRun;

// A parameterized test has slashes in both names: suite "E2E/Keys" with test
// "TheReleaseDecides/tap" becomes "E2E_Keys.TheReleaseDecides_tap", which can stand as a single
// path component. GoogleTest returns null for the current test when none is running, so call this
// only from a test body or a fixture's SetUp.
std::string testTag() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string tag = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : tag)
        if (c == '/') c = '_';
    return tag;
}

// The tag comes from the running test, so two calls within one test would share it.
WineRun runShipped(const std::string& caseName, const std::vector<std::string>& extra = {}) {
    return e2e::runUnderWine(e2e::shippedPlugin(), caseName, extra, testTag());
}

// Equality goes by the bits of each float: 0.0f and -0.0f differ, and a NaN equals a NaN of the
// same bits, which float's own == would deny. The tests built on it therefore demand the plugin's
// exact rounding, not a value close to it.
struct Vec {
    float x, y, z;
    bool operator==(const Vec& o) const {
        return std::memcmp(&x, &o.x, sizeof x) == 0 && std::memcmp(&y, &o.y, sizeof y) == 0 &&
               std::memcmp(&z, &o.z, sizeof z) == 0;
    }
};

// Hexadecimal floats show each bit of the value, so two vectors that differ only in the last place
// also print differently in a failure message.
std::ostream& operator<<(std::ostream& os, const Vec& v) {
    return os << "(" << std::hexfloat << v.x << ", " << v.y << ", " << v.z << std::defaultfloat << ")";
}

using sim::slotFloat;

// Only the low 32 bits of the slot make the handle, read as signed: 0xFFFFFFFF gives -1, whatever
// stands above them. at() throws for a call without arguments, so callers that walk over all
// natives check for that first.
std::int32_t handleArg(const sim::Call& call) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(call.args.at(0)));
}
// The three components come back in three slots of their own, each holding the bits of one float.
Vec resultVector(const sim::Call& call) {
    return {slotFloat(call.result.at(0)), slotFloat(call.result.at(1)), slotFloat(call.result.at(2))};
}
// Argument 0 is the entity's handle, so the vector starts at argument 1.
Vec argVector(const sim::Call& call) {
    return {slotFloat(call.args.at(1)), slotFloat(call.args.at(2)), slotFloat(call.args.at(3))};
}

// The effect rules, in single precision and in the order they are given,
// by the tuning the plugin was built with.
const Tuning& tuned = builtTuning;
bool slow(Vec v) { return std::sqrt(v.y * v.y + v.x * v.x) < tuned.speedFloor; }
Vec spedUp(Vec v) {
    const float k = 1.0f / (std::fabs(v.x) + std::fabs(v.y));
    return {(v.x * tuned.speedFloor) * k, (v.y * tuned.speedFloor) * k, v.z};
}
Vec thrown(Vec v) { return {v.x * tuned.throwScale, v.y * tuned.throwScale, v.z + tuned.throwLift}; }

// The pointers lead into r.calls, so the run must outlive the result and must not change
// meanwhile. Never pass a temporary run.
std::vector<const sim::Call*> callsOf(const WineRun& r, sim::Fn fn) {
    std::vector<const sim::Call*> found;
    for (const sim::Call& c : r.calls)
        if (c.fn == fn) found.push_back(&c);
    return found;
}

// An empty name matches every native of the frame. The calls keep the order in which they were
// recorded, which velocityWrites depends on, and the pointers lead into r.calls as in callsOf.
std::vector<const sim::Call*> nativesIn(const WineRun& r, int frame, const std::string& name = "") {
    std::vector<const sim::Call*> found;
    for (const sim::Call& c : r.calls)
        if (c.fn == sim::Fn::native && c.frame == frame && (name.empty() || c.name == name)) found.push_back(&c);
    return found;
}

// ---------------------------------------------------------------- load

// What is wrong with a run of no frames: the load must register the script
// once, with the module that LoadLibrary returned, and call nothing else.
std::vector<std::string> loadProblems(const WineRun& r) {
    // Problems are collected instead of ending the check at the first, so that a test of a faulty
    // plugin can look for the one it expects among others.
    std::vector<std::string> problems;
    if (r.status != 0) problems.push_back("runner exit status " + std::to_string(r.status));
    // The count is settled first because the else branch reads registrations[0].
    if (r.registrations.size() != 1) {
        problems.push_back("scriptRegister called " + std::to_string(r.registrations.size()) + " times");
    } else {
        // An empty loadedModule is a problem in itself; otherwise two missing values would compare
        // equal and pass.
        if (r.loadedModule.empty() || r.registrations[0].module != r.loadedModule)
            problems.push_back("registered module " + r.registrations[0].module + ", loaded " + r.loadedModule);
        if (!r.registrations[0].insideModule) problems.push_back("the registered script lies outside the plugin");
    }
    // A native is reported by its own name and any other call by its function's name, which yields
    // texts such as "GetAsyncKeyState called at load" that the fault test below searches for.
    for (const sim::Call& c : r.calls)
        if (c.fn != sim::Fn::scriptRegister)
            problems.push_back(std::string(c.fn == sim::Fn::native ? c.name : std::string_view(sim::fnName(c.fn))) +
                               " called at load");
    // Reason 1 is the loader's process attach, and result 1 is the TRUE that lets the load go on.
    if (r.entryCalls.empty() || r.entryCalls[0].reason != 1 || r.entryCalls[0].result != 1)
        problems.push_back("the loader's first entry point call was not a successful process attach");
    return problems;
}

TEST(Load, RegistersOnceWithItsOwnModuleAndCallsNothingElse) {
    const WineRun r = runShipped("idle", {"--frames", "0"});
    EXPECT_EQ(loadProblems(r), std::vector<std::string>{});
    ASSERT_EQ(r.trace.size(), 1u);
    EXPECT_EQ(r.calls[0].fn, sim::Fn::scriptRegister);
    EXPECT_EQ(r.frames, 0);
    // Its trace ends saying so: no frame asked for, none run, no call but the registration.
    ASSERT_TRUE(r.end);
    EXPECT_EQ(sim::endLine(*r.end), R"({"frame":0,"fn":"end","calls":0,"reason":"complete"})");
}

// The trace's scriptRegister record: the module handle and script the
// plugin gave, and the library as the loader mapped it, above 4 GiB where a
// handle cut to 32 bits shows; the rules pass it.
struct RegisterCase {
    const char* name;
    const char* plugin;  // a faulty plugin's file, or null for the shipped one
    bool passes;         // the rules pass the record
};

void PrintTo(const RegisterCase& c, std::ostream* os) { *os << c.name; }

class Registration : public ::testing::TestWithParam<RegisterCase> {};

TEST_P(Registration, TheTraceHoldsTheHandleAndScriptAndTheRulesJudgeThem) {
    const RegisterCase& c = GetParam();
    const std::string plugin = c.plugin ? e2e::faultyPlugin(c.plugin) : e2e::shippedPlugin();
    const WineRun r = e2e::runUnderWine(plugin, "idle", {"--frames", "0"}, testTag());
    ASSERT_EQ(r.status, 0) << r.errors;
    ASSERT_EQ(r.calls.size(), 1u);
    const sim::Call& reg = r.calls[0];
    ASSERT_EQ(reg.fn, sim::Fn::scriptRegister);
    ASSERT_EQ(reg.args.size(), 2u);
    // The library as the loader gave it: LoadLibrary's handle, above 4 GiB
    // even for a plugin whose image base lies below.
    EXPECT_EQ(reg.library.handle, std::stoull(r.loadedModule, nullptr, 16));
    EXPECT_GT(reg.library.handle, 0xFFFFFFFFull);
    EXPECT_EQ(reg.library.start, reg.library.handle);
    EXPECT_GT(reg.library.end, reg.library.start);
    // What the plugin gave, as the runner's report has it.
    ASSERT_EQ(r.registrations.size(), 1u);
    EXPECT_EQ(reg.args[0], std::stoull(r.registrations[0].module, nullptr, 16));
    EXPECT_EQ(reg.args[1], std::stoull(r.registrations[0].script, nullptr, 16));
    EXPECT_TRUE(r.registrations[0].insideModule);
    const std::optional<rules::Failure> failure = rules::judgeRegister(reg);
    const std::optional<std::string> wrong = failure ? std::optional(failure->message) : std::nullopt;
    EXPECT_EQ(!wrong, c.passes) << wrong.value_or("passed");
    if (!c.passes) {
        EXPECT_EQ(reg.args[0], reg.library.handle & 0xFFFFFFFFull);
        EXPECT_EQ(failure->rule, "register.module");
        EXPECT_NE(wrong->find("scriptRegister's module handle must be the one its loader gave the library"),
                  std::string::npos)
            << *wrong;
    }
    // --check judges it as the run goes.
    const e2e::RunnerOutput checked =
        e2e::runRunner({"Z:" + plugin, "--", "--case", "idle", "--frames", "1", "--check"});
    if (c.passes) {
        EXPECT_EQ(checked.err.find("scriptRegister"), std::string::npos) << checked.err;
    } else {
        EXPECT_EQ(checked.status, 1);
        EXPECT_EQ(checked.err, "surge sim: --check: (frame 0, call 1) " + *wrong + "\n");
    }
}

INSTANTIATE_TEST_SUITE_P(E2E, Registration,
                         ::testing::Values(RegisterCase{"shipped", nullptr, true},
                                           RegisterCase{"low_image_base", "TrafficSurge-low-image-base.asi", true},
                                           RegisterCase{"handle_cut_to_32_bits", "TrafficSurge-register-cut.asi",
                                                        false}),
                         [](const auto& info) { return std::string(info.param.name); });

// An idle frame leaves exactly three records: the clock, the key poll and a wait of 0 ms. With the
// registration that makes four, and the entry point test counts on the same three per frame.
TEST(Load, FirstFrameStartsWithTheClockAndTheKeyPoll) {
    const WineRun r = runShipped("idle", {"--frames", "1"});
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.calls.size(), 4u);
    EXPECT_EQ(r.calls[0].fn, sim::Fn::scriptRegister);
    EXPECT_EQ(r.calls[1].fn, sim::Fn::GetSystemTimeAsFileTime);
    EXPECT_EQ(r.calls[2].fn, sim::Fn::GetAsyncKeyState);
    EXPECT_EQ(r.calls[2].vk, keyAdd);
    EXPECT_EQ(r.calls[3].fn, sim::Fn::scriptWait);
    EXPECT_EQ(r.calls[3].ms, 0u);
}

// Shows that loadProblems can fail at all. It searches for the one expected text instead of
// comparing the whole list, so further problems do not matter here.
TEST(Faults, LoadCheckCatchesAKeyPollAtLoad) {
    const WineRun r =
        e2e::runUnderWine(e2e::faultyPlugin("TrafficSurge-key-at-load.asi"), "idle", {"--frames", "0"}, testTag());
    const std::vector<std::string> problems = loadProblems(r);
    EXPECT_NE(std::find(problems.begin(), problems.end(), "GetAsyncKeyState called at load"), problems.end())
        << ::testing::PrintToString(problems);
}

TEST(Faults, RunnerRejectsAPluginThatImportsScriptWaitByItsPlainName) {
    // Wine would bind the missing import to a stub and load the plugin; the
    // runner refuses it as Windows' loader does.
    const WineRun r = e2e::runUnderWine(e2e::faultyPlugin("TrafficSurge-plain-wait.asi"), "idle", {}, testTag());
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.frames, -1) << "no frame may run";
    // That import alone: every other one, from each of its DLLs, is found.
    EXPECT_EQ(r.errors, "runner: the plugin imports functions that nobody exports: ScriptHookV.dll!scriptWait\n");
}

struct FaultCase {
    const char* plugin;
    int status;     // the runner's exit status
    int framesRun;  // as reported; -1: the run stopped before any frame
};

// GoogleTest finds this through the parameter's namespace and prints the plugin's name where it
// would otherwise dump the bytes of the struct.
void PrintTo(const FaultCase& f, std::ostream* os) { *os << f.plugin; }

class FaultyPlugins : public ::testing::TestWithParam<FaultCase> {};

// Two frames are asked for, so framesRun tells how far each fault let the run go: an unknown
// native still lets both pass, a script that returns leaves one, and a plugin that registers
// nothing gets none.
TEST_P(FaultyPlugins, RunnerRefusesThem) {
    const FaultCase& f = GetParam();
    const WineRun r = e2e::runUnderWine(e2e::faultyPlugin(f.plugin), "idle", {"--frames", "2"}, testTag());
    EXPECT_EQ(r.status, f.status);
    EXPECT_EQ(r.frames, f.framesRun);
}

INSTANTIATE_TEST_SUITE_P(E2E, FaultyPlugins,
                         ::testing::Values(FaultCase{"TrafficSurge-no-register.asi", 4, -1},
                                           FaultCase{"TrafficSurge-unknown-native.asi", 5, 2},
                                           FaultCase{"TrafficSurge-script-returns.asi", 6, 1}),
                         [](const auto& info) {
                             std::string name = info.param.plugin;
                             // The prefix has 13 characters and the suffix 4:
                             // "TrafficSurge-no-register.asi" has 28, so 11 are kept,
                             // "no-register". A plugin named without this prefix and suffix would
                             // be cut in the wrong places.
                             name = name.substr(13, name.size() - 13 - 4);  // between "TrafficSurge-" and ".asi"
                             // GoogleTest accepts only letters, digits and underscores in a
                             // parameter's name.
                             for (char& c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

// All unknown natives would share the name "unknown", so the hash is what identifies the call. The
// record of it survives although the run ends with status 5.
TEST(Faults, UnknownNativeIsRecordedByItsHash) {
    const WineRun r =
        e2e::runUnderWine(e2e::faultyPlugin("TrafficSurge-unknown-native.asi"), "idle", {"--frames", "1"}, testTag());
    ASSERT_EQ(r.status, 5);
    const std::vector<const sim::Call*> natives = callsOf(r, sim::Fn::native);
    ASSERT_EQ(natives.size(), 1u);
    EXPECT_EQ(natives[0]->name, "unknown");
    EXPECT_EQ(natives[0]->hash, 0x0123456789ABCDEFULL);
}

// ---------------------------------------------------------------- failing plugins

std::string fileBytes(const std::string& path) {
    // Binary mode and the stream buffer iterators keep every byte, zeros and white space included.
    // A file that cannot be opened gives an empty string.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The n bytes at a relative virtual address of a PE file, when an executable
// section holds them; "" otherwise.
std::string codeAt(const std::string& path, std::uint64_t rva, std::size_t n) {
    const std::string image = fileBytes(path);
    // Reads a little-endian number. Bytes past the end of the file count as zero, so a cut-off
    // file leads to a failed check further on and not to a read outside the image.
    auto number = [&image](std::size_t at, std::size_t size) {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < size && at + i < image.size(); ++i)
            value |= std::uint64_t{static_cast<unsigned char>(image[at + i])} << (8 * i);
        return value;
    };
    // The DOS header holds the file offset of the PE header at 0x3c.
    const std::size_t nt = number(0x3c, 4);
    // The 24 bytes are the signature of 4 and the file header of 20. The signature string is given
    // its length because it contains zeros, at which a plain literal would end.
    if (image.size() < nt + 24 || image.compare(nt, 4, std::string("PE\0\0", 4)) != 0) return "";
    // The section table follows the optional header, whose size varies and is read from the file:
    // with nt at 128 and an optional header of 240 bytes, the table starts at 128 + 24 + 240 =
    // 392.
    const std::size_t sections = number(nt + 6, 2), first = nt + 24 + number(nt + 20, 2);
    for (std::size_t i = 0; i < sections; ++i) {
        const std::size_t header = first + 40 * i;
        // This is the size of the section's data in the file, not in memory, so an address in a
        // part that exists only once loaded is not found.
        const std::uint64_t start = number(header + 12, 4), size = number(header + 16, 4);
        const std::uint64_t raw = number(header + 20, 4), flags = number(header + 36, 4);
        // The flag marks an executable section, and all n bytes must lie inside this one section
        // and inside the file. With start 0x1000 and raw 0x400, the address 0x1234 is found at
        // file offset 0x400 + 0x234 = 0x634.
        if ((flags & 0x20000000) && rva >= start && rva + n <= start + size && raw + (rva - start) + n <= image.size())
            return image.substr(raw + (rva - start), n);
    }
    return "";
}

// The processes whose command line holds text, this one aside.
std::vector<std::string> processesMentioning(const std::string& text) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        // Entries of /proc whose names are not all digits are not processes.
        if (pid.find_first_not_of("0123456789") != std::string::npos || pid == std::to_string(getpid())) continue;
        // A process that ends while its command line is read fails the read
        // (ESRCH): it is not running, so it is not one of them.
        std::string line;
        try {
            line = fileBytes(entry.path().string() + "/cmdline");
        } catch (const std::ios_base::failure&) {
            continue;
        }
        // The system separates the arguments in cmdline with zero bytes. As spaces they print
        // readably, and a search text may span two arguments.
        std::replace(line.begin(), line.end(), '\0', ' ');
        if (line.find(text) != std::string::npos) found.push_back(pid + ": " + line);
    }
    return found;
}

// The place decides how the test builds the plugin's path, and for a text file the test writes the
// file itself.
enum class Place { host, absent, text };  // a faulty plugin of the host's; no file; a text file

struct Failure {
    const char* name;
    Place place;
    const char* plugin;  // the file's name
    // The message after "surge sim: ". PLUGIN stands for the plugin's path,
    // OFFSET for the fault's offset in it.
    const char* message;
    int lastFrame;          // the frame of the trace's last record; -1: none
    const char* code;       // the bytes at OFFSET, if known ("": any code); null: no offset
    int harnessStatus = 1;  // the load harness's status for it
    // The run's summary and trace are written: false where the process
    // ends before control can come back.
    bool outputs = true;
    // The run writes a trace: false where it would hold a million calls.
    bool traced = true;
    // How the summary's total starts.
    const char* total = "total: 3 of 5 frames (stopped in frame 2), ";
    // The run's memory bound.
    const char* memory = "256";
    // What the load harness says, when not the same: it keeps every call
    // of the run, which only the memory bound bounds.
    const char* harness = nullptr;
    // The run's timeout: where the plugin is busy for long, the bound it
    // passes is to come first on a loaded machine too.
    const char* timeout = "1";
};

void PrintTo(const Failure& f, std::ostream* os) { *os << f.name; }

class FailingPlugins : public ::testing::TestWithParam<Failure> {};

TEST_P(FailingPlugins, EndTheRunWithStatus1SayingWhatAndWhere) {
    const Failure& f = GetParam();
    const std::string work = E2E_WORK_DIR;
    std::string plugin = f.place == Place::absent ? "/nonexistent/" + std::string(f.plugin)
                         : f.place == Place::host ? e2e::faultyPlugin(f.plugin)
                                                  : work + "/" + f.plugin;
    if (f.place == Place::text) std::ofstream(plugin) << "not a plugin\n";
    const std::string trace = work + "/failing-" + f.name + ".jsonl";
    std::remove(trace.c_str());
    std::vector<std::string> args = {"Z:" + plugin, "--",        "--case",  "idle",     "--frames",
                                     "5",           "--timeout", f.timeout, "--memory", f.memory};
    if (f.traced) args.insert(args.end(), {"--trace", "Z:" + trace});
    const e2e::RunnerOutput r = e2e::runRunner(args);
    EXPECT_EQ(r.status, 1);

    std::string expected = std::string("surge sim: ") + f.message + "\n";
    if (const std::size_t at = expected.find("PLUGIN"); at != std::string::npos) expected.replace(at, 6, "Z:" + plugin);
    if (f.code) {
        const std::size_t at = r.err.find(".asi+0x");
        ASSERT_NE(at, std::string::npos) << r.err;
        const std::uint64_t offset = std::stoull(r.err.substr(at + 5), nullptr, 16);
        const std::string code = codeAt(plugin, offset, std::strlen(f.code) ? std::strlen(f.code) : 1);
        EXPECT_NE(code, "") << "no code of the plugin's at the offset";
        if (std::strlen(f.code)) {
            EXPECT_EQ(code, f.code);
        }
        std::ostringstream hex;
        hex << "0x" << std::hex << offset;
        expected.replace(expected.find("OFFSET"), 6, hex.str());
    }
    EXPECT_EQ(r.err, expected);

    // The load harness says the same, with its own status.
    const e2e::RunnerOutput h = e2e::runRunner(
        {"Z:" + plugin, "--case", "idle", "--frames", "5", "--timeout", f.timeout, "--memory", f.memory});
    EXPECT_EQ(h.status, f.harnessStatus);
    EXPECT_EQ(h.err,
              "runner: " + (f.harness ? std::string(f.harness) + "\n" : expected.substr(std::strlen("surge sim: "))));

    // The run still reports, only the frames that ran, and its trace shows
    // how far the plugin got.
    if (f.outputs) {
        EXPECT_NE(r.out.find(std::string("\n") + f.total), std::string::npos) << r.out;
    }
    if (f.outputs && f.traced) {
        std::vector<std::string> records;
        std::ifstream in(trace);
        for (std::string line; std::getline(in, line);) records.push_back(line);
        std::optional<sim::TraceEnd> end;
        const std::vector<sim::Call> calls = sim::parseTrace(records, &end);
        EXPECT_EQ(calls.empty() ? -1 : calls.back().frame, f.lastFrame);
        // It ends saying the run failed, and how.
        ASSERT_TRUE(end);
        EXPECT_EQ(end->reason, sim::EndReason::failed);
        EXPECT_EQ("surge sim: " + end->failure + "\n", r.err);
    }
    // Nothing of the run is left running.
    EXPECT_EQ(processesMentioning(plugin), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    E2E, FailingPlugins,
    ::testing::Values(
        Failure{"endless_loop", Place::host, "TrafficSurge-endless-loop.asi",
                "the plugin did not return to the host within 1 s (frame 2)", 2, nullptr},
        // A thread that waits in the system does not take a new place:
        // ended from the watchdog, the outputs unwritten.
        Failure{"sleeps_for_ever", Place::host, "TrafficSurge-sleep.asi",
                "the plugin did not return to the host within 1 s (frame 2)", 2, nullptr, 1, false},
        Failure{"dllmain_never_returns", Place::host, "TrafficSurge-load-hang.asi",
                "the plugin did not return to the host within 1 s (at load)", -1, nullptr, 1, true, true,
                "total: 0 of 5 frames (stopped at load), "},
        Failure{"exit_process", Place::host, "TrafficSurge-exit-process.asi",
                "the plugin ended the process with status 7 (frame 2)", 2, nullptr},
        Failure{"c_exit", Place::host, "TrafficSurge-c-exit.asi",
                "the plugin ended the process with status 7 (frame 2)", 2, nullptr},
        Failure{"abort", Place::host, "TrafficSurge-abort.asi", "the plugin called abort (frame 2)", 2, nullptr},
        Failure{"exit_process_found_by_name", Place::host, "TrafficSurge-exit-unseen.asi",
                "the plugin ended the process (frame 2)", 2, nullptr, 1, false},
        Failure{"stack_overflow", Place::host, "TrafficSurge-stack-overflow.asi",
                "stack overflow at TrafficSurge-stack-overflow.asi+OFFSET (frame 2)", 2, ""},
        Failure{"access_violation", Place::host, "TrafficSurge-access-violation.asi",
                "access violation writing 0x10 at TrafficSurge-access-violation.asi+OFFSET (frame 2)", 2, ""},
        Failure{"illegal_instruction", Place::host, "TrafficSurge-illegal-instruction.asi",
                "illegal instruction at TrafficSurge-illegal-instruction.asi+OFFSET (frame 2)", 2, "\x0f\x0b"},
        Failure{"cxx_exception", Place::host, "TrafficSurge-cxx-exception.asi",
                "a C++ exception thrown out of the plugin (frame 2)", 2, nullptr},
        // The offset is where the overrun function's check called the guard's failure.
        Failure{"stack_overrun", Place::host, "TrafficSurge-stack-overrun.asi",
                "the stack guard: a buffer on the plugin's stack was overrun, at "
                "TrafficSurge-stack-overrun.asi+OFFSET (frame 2)",
                2, ""},
        Failure{"access_violation_at_load", Place::host, "TrafficSurge-load-access-violation.asi",
                "access violation writing 0x10 at TrafficSurge-load-access-violation.asi+OFFSET (at load)", -1, "", 1,
                true, true, "total: 0 of 5 frames (stopped at load), "},
        Failure{"cxx_exception_at_load", Place::host, "TrafficSurge-load-cxx-exception.asi",
                "a C++ exception thrown out of the plugin (at load)", -1, nullptr, 1, true, true,
                "total: 0 of 5 frames (stopped at load), "},
        // Ended from the watchdog at once: the plugin holds the memory.
        // 256 MB a frame: the bound is passed halfway through frame 0.
        Failure{"eats_memory", Place::host, "TrafficSurge-greedy-leak.asi",
                "the plugin's process passed 128 MB (frame 0)", 0, nullptr, 1, false, true,
                "total: 3 of 5 frames (stopped in frame 2), ", "128", nullptr, "30"},
        // The record of a frame holds a million calls, no more; the plugin's
        // fiber is left where it called.
        Failure{"floods_its_host", Place::host, "TrafficSurge-greedy-flood.asi", "more than 1000000 calls in frame 2",
                2, nullptr, 1, true, false, "total: 3 of 5 frames (stopped in frame 2), ", "512",
                "the plugin's process passed 512 MB (frame 2)", "30"},
        Failure{"dllmain_returns_false", Place::host, "TrafficSurge-load-fails.asi",
                "PLUGIN: the plugin did not load: LoadLibrary failed with error 1114 (DLL initialization failed.)", -1,
                nullptr, 3, true, true, "total: 0 of 5 frames (stopped at load), "}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- files that are no plugin

// A file that cannot be loaded as a plugin is refused before anything is
// loaded or run: exit 2 and one line naming what is wrong, no summary, no
// trace. The load harness, which goes straight to the loader, meets the
// loader's refusal instead.
TEST(NoPlugin, IsRefusedBeforeAnythingRunsSayingWhatIsWrong) {
    const std::string work = E2E_WORK_DIR;
    std::ofstream(work + "/not-a-plugin.asi") << "not a plugin\n";
    // The shipped plugin made a 32-bit image: its header's machine i386.
    {
        std::ifstream in(e2e::shippedPlugin(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_GT(bytes.size(), 0x40u);
        const std::uint32_t pe = static_cast<unsigned char>(bytes[0x3C]) | static_cast<unsigned char>(bytes[0x3D]) << 8;
        bytes[pe + 4] = 0x4C;
        bytes[pe + 5] = 0x01;
        std::ofstream(work + "/thirty-two-bit.asi", std::ios::binary) << bytes;
    }
    const std::string windowsHost = e2e::faultyPlugin("");
    struct Case {
        std::string plugin;
        const char* problem;
        const char* harness;  // the load harness's message, PLUGIN for the file
    };
    const Case cases[] = {
        {"/nonexistent/TrafficSurge.asi", "cannot be read: No such file or directory",
         "PLUGIN: the plugin did not load: LoadLibrary failed with error 126 (Module not found.)"},
        {work + "/not-a-plugin.asi", "not a PE image",
         "PLUGIN: the plugin did not load: LoadLibrary failed with error 193 (Bad EXE format for the file.)"},
        {work + "/thirty-two-bit.asi", "a 32-bit image", nullptr},
        {windowsHost + "runner.exe", "not a DLL", nullptr},
        {windowsHost + "ScriptHookV.dll", "imports nothing from ScriptHookV.dll", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plugin);
        const std::string trace = work + "/no-plugin.jsonl";
        std::remove(trace.c_str());
        const e2e::RunnerOutput r =
            e2e::runRunner({"Z:" + c.plugin, "--", "--case", "idle", "--frames", "5", "--trace", "Z:" + trace});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "surge sim: Z:" + c.plugin + ": " + c.problem + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(std::ifstream(trace)) << "a trace was written";
        // The check alone, as data.
        const e2e::RunnerOutput checked = e2e::runRunner({"Z:" + c.plugin, "--check-plugin"});
        EXPECT_EQ(checked.status, 2);
        EXPECT_NE(checked.out.find(std::string("\"problem\":\"") + c.problem + "\""), std::string::npos) << checked.out;
        if (c.harness) {
            std::string expected = std::string("runner: ") + c.harness + "\n";
            expected.replace(expected.find("PLUGIN"), 6, "Z:" + c.plugin);
            const e2e::RunnerOutput h = e2e::runRunner({"Z:" + c.plugin, "--case", "idle", "--frames", "5"});
            EXPECT_EQ(h.status, 3);
            EXPECT_EQ(h.err, expected);
        }
    }
}

// ---------------------------------------------------------------- entry point

// Each load, the first of its process or a later one (as a serving
// simulator's runs), calls the entry point for the process's attach on the
// loader's thread, then for the attach and the detach of a thread started
// after the load, then for the process's detach.
TEST(EntryPoint, ThreadAttachDetachAndProcessDetachCallNothingAndReturnTrue) {
    struct Expected {
        int reason, calls;
        bool loaderThread;
    };
    const Expected eachLoad[] = {{1, 1, true}, {2, 0, false}, {3, 0, false}, {0, 0, true}};
    for (const int loads : {1, 3}) {
        SCOPED_TRACE("loads " + std::to_string(loads));
        const WineRun r = runShipped("idle", {"--thread", "--loads", std::to_string(loads), "--frames", "2"});
        ASSERT_EQ(r.status, 0) << r.errors;
        ASSERT_EQ(r.entryCalls.size(), 4u * loads);
        for (std::size_t i = 0; i < r.entryCalls.size(); ++i) {
            const e2e::EntryCall& e = r.entryCalls[i];
            const Expected& want = eachLoad[i % 4];
            EXPECT_EQ(e.reason, want.reason) << "entry call " << i;
            EXPECT_EQ(e.result, 1) << "entry call " << i;
            EXPECT_EQ(e.calls, want.calls)
                << "entry call " << i << ": process attach makes the one scriptRegister call";
            EXPECT_EQ(e.loaderThread, want.loaderThread) << "entry call " << i;
        }
        // The record (the last load's) holds the registration and the two
        // frames, nothing else.
        EXPECT_EQ(r.calls.size(), 1u + 2 * 3);
    }
}

// ---------------------------------------------------------------- keys

struct KeyCase {
    // Also the name of the built-in scenario to run, so it must exist there.
    const char* name;
    std::uint64_t heldTicks;  // between the pass that sees the press and the one that sees the release
    bool switchesOn;
};

void PrintTo(const KeyCase& k, std::ostream* os) { *os << k.name; }

class Keys : public ::testing::TestWithParam<KeyCase> {};

// First finds the press and the release in the recorded polls, then confirms from the recorded
// clock that the scenario held the key for the intended time, and only then judges the effect.
// Native calls serve as the sign that the effect is on.
TEST_P(Keys, TheReleaseDecides) {
    const KeyCase& k = GetParam();
    const WineRun r = runShipped(k.name);
    ASSERT_EQ(r.status, 0);

    // The frames whose poll first saw VK_ADD down, and then up again.
    int pressFrame = -1, releaseFrame = -1;
    std::map<int, std::uint64_t> clock;
    for (const sim::Call& c : r.calls) {
        // Keeps the clock reading of each frame, so the time held is measured with the values the
        // plugin itself was given.
        if (c.fn == sim::Fn::GetSystemTimeAsFileTime) clock[c.frame] = c.fileTime;
        if (c.fn != sim::Fn::GetAsyncKeyState || c.vk != keyAdd) continue;
        if (pressFrame < 0 && c.keyResult != 0) pressFrame = c.frame;
        // A release counts only after a press; the zeros polled before it are skipped.
        if (pressFrame >= 0 && releaseFrame < 0 && c.keyResult == 0) releaseFrame = c.frame;
    }
    ASSERT_GE(pressFrame, 0);
    ASSERT_GT(releaseFrame, pressFrame);
    // Checks the scenario and not the plugin: off by a single tick, the two cases would no longer
    // sit on either side of the limit.
    ASSERT_EQ(clock.at(releaseFrame) - clock.at(pressFrame), k.heldTicks);

    // Covers the frames before the release as well, so an effect that starts on the press fails.
    // When the tap switches it on, natives are expected from the release frame itself.
    for (int frame = 0; frame < r.frames; ++frame) {
        const bool on = k.switchesOn && frame >= releaseFrame;
        EXPECT_EQ(!nativesIn(r, frame).empty(), on) << "frame " << frame;
    }
    if (k.switchesOn) {
        // The effect pass of the release frame starts with the list's refresh.
        const std::vector<const sim::Call*> first = nativesIn(r, releaseFrame);
        ASSERT_FALSE(first.empty());
        EXPECT_EQ(first[0]->name, "localCharacter");
    }
}

INSTANTIATE_TEST_SUITE_P(E2E, Keys,
                         ::testing::Values(KeyCase{"tap", tapWindowTicks(builtTuning), true},
                                           KeyCase{"hold", tapWindowTicks(builtTuning) + 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- street

class Street : public ::testing::Test {
protected:
    // Runs anew for each test, so every Street test starts Wine once and judges a run of its own.
    void SetUp() override { run = std::make_unique<WineRun>(runShipped("street")); }

    std::unique_ptr<WineRun> run;
    // The world as the scenario defines it, not as the run left it. Tests take models, health and
    // positions from here but velocities from the trace.
    const sim::World world = sim::builtinCase("street")->world;
};

// One setEntityVelocity, with the velocity the host last reported for that
// vehicle in the same frame and how many readings had been made by then.
struct Write {
    Vec written;
    Vec basis;
    // Tells a write based on a fresh reading from one that reuses an old one: a speed-up comes
    // after 1 reading, the throw that follows after 2.
    int readings;
};

std::map<std::int32_t, std::vector<Write>> velocityWrites(const WineRun& r, int frame) {
    std::map<std::int32_t, std::vector<Write>> writes;
    // Both maps start empty for each frame, so a reading from an earlier frame does not count. A
    // write without a reading in its frame shows up with 0 readings.
    std::map<std::int32_t, Vec> last;
    std::map<std::int32_t, int> readings;
    for (const sim::Call* c : nativesIn(r, frame)) {
        if (c->name == "entityVelocity") {
            last[handleArg(*c)] = resultVector(*c);
            ++readings[handleArg(*c)];
        } else if (c->name == "setEntityVelocity") {
            const std::int32_t h = handleArg(*c);
            writes[h].push_back({argVector(*c), last.count(h) ? last[h] : Vec{}, readings[h]});
        }
    }
    return writes;
}

TEST_F(Street, TheScenarioHoldsWhatItsNamesSay) {
    // Guards the other street tests against a scenario that drifted.
    const Vec own{world.entities.at(playerCar).position[0], world.entities.at(playerCar).position[1], 0};
    std::set<std::int32_t> inRange, damagedOnWheels;
    for (const auto& [h, e] : world.entities) {
        const bool aircraft = world.helicopterModels.count(e.model) || world.planeModels.count(e.model);
        const float dx = own.x - e.position[0], dy = own.y - e.position[1];
        if (aircraft && !(dy * dy + dx * dx > engineCutRangeSquared(tuned))) inRange.insert(h);
        if (!aircraft && e.model && e.health < e.maxHealth && e.onAllWheels) damagedOnWheels.insert(h);
    }
    EXPECT_EQ(inRange, std::set<std::int32_t>{nearHeli});
    EXPECT_EQ(damagedOnWheels, std::set<std::int32_t>{wreck});
    EXPECT_EQ(world.entities.at(player).vehicle, playerCar);
    EXPECT_TRUE(world.helicopterModels.count(world.entities.at(edgeHeli).model));
    EXPECT_TRUE(world.planeModels.count(world.entities.at(farPlane).model));
}

TEST_F(Street, NothingHappensBeforeTheTap) {
    ASSERT_EQ(run->status, 0);
    for (int frame = 0; frame < streetTapFrame; ++frame)
        EXPECT_TRUE(nativesIn(*run, frame).empty()) << "frame " << frame;
}

TEST_F(Street, FirstActiveFrameGivesTheWorkedValues) {
    ASSERT_EQ(run->status, 0);
    auto writes = velocityWrites(*run, streetTapFrame);
    // From the street's velocities by the rules and the built tuning: the
    // slow car (3, 4, 7) sped up; the wreck (10, 0, 2) sped up, then thrown
    // from what was written; the driver's car (0, -5, 1) sped up.
    const auto at = [&](std::int32_t h) {
        const float* v = world.entities.at(h).velocity;
        return Vec{v[0], v[1], v[2]};
    };
    const std::map<std::int32_t, std::vector<Vec>> expected = {
        {slowCar, {spedUp(at(slowCar))}},
        {wreck, {spedUp(at(wreck)), thrown(spedUp(at(wreck)))}},
        {driversCar, {spedUp(at(driversCar))}},
    };
    std::map<std::int32_t, std::vector<Vec>> actual;
    for (const auto& [h, list] : writes)
        for (const Write& w : list) actual[h].push_back(w.written);
    EXPECT_EQ(actual, expected);
}

// Recomputes the expected writes of each frame from the velocities the host reported in that frame
// and compares them bit by bit, so it holds for whatever speeds the run arrives at.
TEST_F(Street, EveryActiveFrameFollowsTheRules) {
    ASSERT_EQ(run->status, 0);
    const std::set<std::int32_t> ground = {slowCar, fastCar, wreck, tippedWreck, driversCar};
    int speedUps = 0, throws = 0;
    // The death frame is included, because the walk over the vehicles still runs in it.
    for (int frame = streetTapFrame; frame <= streetDeathFrame; ++frame) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        auto writes = velocityWrites(*run, frame);
        // Which vehicles were read, to know which the rules would act on.
        std::map<std::int32_t, std::vector<Vec>> readings;
        for (const sim::Call* c : nativesIn(*run, frame, "entityVelocity"))
            readings[handleArg(*c)].push_back(resultVector(*c));

        std::set<std::int32_t> read;
        for (const auto& [h, list] : readings) read.insert(h);
        EXPECT_EQ(read, ground) << "only ground vehicles have their velocity read";

        for (std::int32_t h : ground) {
            SCOPED_TRACE("vehicle " + std::to_string(h));
            const sim::Entity& e = world.entities.at(h);
            const bool throwable = e.health < e.maxHealth && e.onAllWheels;
            // The first reading alone decides on the speed-up. At (30, 40) the length is exactly
            // 50, which is not below the limit, so nothing would be written.
            const Vec first = readings[h].at(0);
            std::vector<Write> expected;
            if (slow(first)) expected.push_back({spedUp(first), first, 1});
            if (throwable) {
                // Asserted, not just expected, because the next line reads the second element.
                ASSERT_EQ(readings[h].size(), 2u) << "a fresh reading before the throw";
                expected.push_back({thrown(readings[h][1]), readings[h][1], 2});
            } else {
                EXPECT_EQ(readings[h].size(), 1u);
            }
            const std::vector<Write>& got = writes[h];
            // An assertion again: the loop indexes both lists by the length of one.
            ASSERT_EQ(got.size(), expected.size());
            for (std::size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].written, expected[i].written) << "write " << i;
                // Together with the values this fixes the order: the speed-up must be written
                // before the second reading and the throw after it.
                EXPECT_EQ(got[i].readings, expected[i].readings) << "write " << i;
            }
            speedUps += slow(first);
            throws += throwable;
        }
        for (std::int32_t h : {playerCar, nearHeli, edgeHeli, farPlane})
            EXPECT_EQ(writes.count(h), 0u) << "velocity written to " << h;

        std::vector<std::int32_t> cut;
        for (const sim::Call* c : nativesIn(*run, frame, "setEngineHealth")) {
            cut.push_back(handleArg(*c));
            EXPECT_EQ(c->args.at(1), 0u);
        }
        // Comparing the list and not a set means exactly one call per frame, for the one aircraft
        // in range.
        EXPECT_EQ(cut, std::vector<std::int32_t>{nearHeli});

        // The player's own car is left alone: nothing but the list's
        // existence and seat checks and the reference position touch it.
        for (const sim::Call* c : nativesIn(*run, frame))
            if (!c->args.empty() && handleArg(*c) == playerCar && c->name != "entityPosition") {
                EXPECT_TRUE(c->name == "entityExists" || c->name == "seatCheck") << c->name;
            }
    }
    // Without these two sums the loop could pass on a run in which no vehicle ever met a rule's
    // condition.
    EXPECT_GT(speedUps, 0);
    EXPECT_GT(throws, 0);
}

TEST_F(Street, DeathLaunchesThePlayerAndSwitchesOff) {
    ASSERT_EQ(run->status, 0);
    std::vector<Vec> launches;
    for (const sim::Call* c : nativesIn(*run, streetDeathFrame, "setEntityVelocity"))
        if (handleArg(*c) == player) launches.push_back(argVector(*c));
    EXPECT_EQ(launches, (std::vector<Vec>{{0.0f, 0.0f, tuned.launchLift}}));
    for (int frame = streetTapFrame; frame < streetDeathFrame; ++frame)
        for (const sim::Call* c : nativesIn(*run, frame, "setEntityVelocity"))
            EXPECT_NE(handleArg(*c), player) << "frame " << frame;
    // The walk still runs in the frame of the launch.
    EXPECT_FALSE(nativesIn(*run, streetDeathFrame, "setEngineHealth").empty());
    ASSERT_GT(run->frames, streetDeathFrame + 1);
    for (int frame = streetDeathFrame + 1; frame < run->frames; ++frame)
        EXPECT_TRUE(nativesIn(*run, frame).empty()) << "frame " << frame;
}

// ---------------------------------------------------------------- stop

class Stop : public ::testing::TestWithParam<int> {};

// Ends the street scenario after a given number of frames and requires the last record to be the
// wait of the last frame: with 7 frames, one wait each and the last in frame 6. A call made while
// the plugin unloads would stand after that wait, or be counted in the last entry point call.
TEST_P(Stop, NothingIsCalledAfterTheLastFrame) {
    const int frames = GetParam();
    const WineRun r = runShipped("street", {"--frames", std::to_string(frames)});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.frames, frames);
    const std::vector<const sim::Call*> waits = callsOf(r, sim::Fn::scriptWait);
    ASSERT_EQ(waits.size(), static_cast<std::size_t>(frames));
    for (const sim::Call* w : waits) EXPECT_EQ(w->ms, 0u);
    ASSERT_FALSE(r.calls.empty());
    EXPECT_EQ(r.calls.back().fn, sim::Fn::scriptWait);
    EXPECT_EQ(r.calls.back().frame, frames - 1);
    ASSERT_FALSE(r.entryCalls.empty());
    EXPECT_EQ(r.entryCalls.back().reason, 0);
    EXPECT_EQ(r.entryCalls.back().calls, 0);
    EXPECT_EQ(r.entryCalls.back().result, 1);
}

// A run of streetDeathFrame frames ends with frame streetDeathFrame - 1, so the plugin is unloaded
// just before the launch would come.
INSTANTIATE_TEST_SUITE_P(E2E, Stop, ::testing::Values(1, streetDeathFrame, 7));

// ---------------------------------------------------------------- same record

class SameRecord : public ::testing::TestWithParam<std::string> {};

TEST_P(SameRecord, WineAndNativeBuildsCallAlike) {
    const std::string& name = GetParam();
    resetPluginState();
    sim::Host host;
    sim::runScenario(host, *sim::builtinCase(name), DllMain);
    resetPluginState();
    std::vector<std::string> native;
    for (const sim::Call& c : host.calls) native.push_back(sim::traceLine(c));

    const WineRun r = runShipped(name);
    ASSERT_EQ(r.status, 0);
    for (std::size_t i = 0; i < r.trace.size(); ++i)
        ASSERT_EQ(sim::traceLine(r.calls[i]), r.trace[i]) << "the record reads back as written";
    const std::size_t n = std::min(native.size(), r.trace.size());
    for (std::size_t i = 0; i < n; ++i) {
        // The registration names each build's own library, at addresses of
        // its own: alike in that both pass the rules.
        if (r.calls[i].fn == sim::Fn::scriptRegister && host.calls[i].fn == sim::Fn::scriptRegister) {
            EXPECT_EQ(rules::judgeRegister(r.calls[i]), std::nullopt);
            EXPECT_EQ(rules::judgeRegister(host.calls[i]), std::nullopt);
            continue;
        }
        ASSERT_EQ(r.trace[i], native[i]) << "first difference at call " << i;
    }
    EXPECT_EQ(r.trace.size(), native.size());
    EXPECT_GT(native.size(), 1u);
    // And ends as a whole run: every frame of the case, every call but the registration.
    ASSERT_TRUE(r.end);
    EXPECT_EQ(r.end->reason, sim::EndReason::complete);
    EXPECT_EQ(r.end->frames, sim::builtinCase(name)->frames);
    EXPECT_EQ(r.end->calls, r.calls.size() - 1);
}

INSTANTIATE_TEST_SUITE_P(E2E, SameRecord, ::testing::ValuesIn(sim::builtinCaseNames()),
                         [](const auto& info) { return info.param; });

// ---------------------------------------------------------------- runner

struct BadArguments {
    const char* what;
    std::vector<std::string> args;  // "PLUGIN" stands for the shipped plugin
    int status;
};

void PrintTo(const BadArguments& b, std::ostream* os) { *os << b.what; }

class Runner : public ::testing::TestWithParam<BadArguments> {};

// Status 2 stands for arguments the runner cannot use, and 3 for a plugin that cannot be loaded
// although the arguments are in order.
TEST_P(Runner, RefusesWhatItCannotRun) {
    std::vector<std::string> args;
    for (const std::string& a : GetParam().args) args.push_back(a == "PLUGIN" ? "Z:" + e2e::shippedPlugin() : a);
    EXPECT_EQ(e2e::runnerStatus(args), GetParam().status);
}

// "3x" and "1s" begin with valid digits, so they hold the runner to reading the whole argument
// instead of stopping at the first other character.
INSTANTIATE_TEST_SUITE_P(
    E2E, Runner,
    ::testing::Values(BadArguments{"no_arguments", {}, 2}, BadArguments{"no_case", {"PLUGIN"}, 2},
                      BadArguments{"unknown_case", {"PLUGIN", "--case", "nope"}, 2},
                      BadArguments{"negative_frames", {"PLUGIN", "--case", "idle", "--frames", "-1"}, 2},
                      BadArguments{"frames_not_a_number", {"PLUGIN", "--case", "idle", "--frames", "3x"}, 2},
                      BadArguments{"unknown_option", {"PLUGIN", "--case", "idle", "--fast"}, 2},
                      BadArguments{"timeout_zero", {"PLUGIN", "--case", "idle", "--timeout", "0"}, 2},
                      BadArguments{"timeout_not_a_number", {"PLUGIN", "--case", "idle", "--timeout", "1s"}, 2},
                      BadArguments{"two_plugins", {"PLUGIN", "PLUGIN", "--case", "idle"}, 2},
                      BadArguments{"missing_plugin", {"Z:/nonexistent/TrafficSurge.asi", "--case", "idle"}, 3}),
    [](const auto& info) { return std::string(info.param.what); });

// ---------------------------------------------------------------- Wine

// A failed Wine start is told apart from whatever the runner could answer.
TEST(Wine, AFailedStartIsNotTakenForTheRunnersStatus) {
    struct Case {
        int status;
        const char* out;
        const char* err;
        bool wineFailed;
    };
    // Silence counts as a failed start only together with a failing status: status 1 without
    // output does, status 0 without output does not. In the last row a line of Wine's own
    // outweighs the runner's message before it.
    const Case cases[] = {
        {1, "", "", true},  // a start that met a server shutting down
        {1, "", "wine client error:0: recvmsg: Connection reset by peer\n", true},
        {53, "", "wine: cannot find L\"C:\\nope.exe\"\n", true},
        {0, "load module=0x1\nframes 0\n", "", false},
        {0, "", "", false},
        {2, "", "runner: more than one plugin given\nusage: ...\n", false},
        {3, "", "runner: the plugin did not load\nwine: a later line\n", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(e2e::wineFailed(c.status, c.out, c.err), c.wineFailed) << c.status << " " << c.err;

    // And Wine's own complaint is what a missing program leaves.
    std::string err;
    // Starts Wine for real on a program that does not exist, so the decision is also tried on the
    // text this Wine prints and not just on the samples above.
    const int status = e2e::wineStatus({"Z:/nonexistent/nope.exe"}, err);
    EXPECT_TRUE(e2e::wineFailed(status, "", err)) << status << ": " << err;
}

}  // namespace
