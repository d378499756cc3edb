// libFuzzer target: the scenario-file reader. The input is a file's text.
// What the reader promises: a file it refuses is refused with a
// ScenarioError whose message names the file and says what is wrong, and
// nothing else leaves it; a file it accepts runs. An accepted scenario runs
// its first frames through the plugin's native build, and what the host
// recorded is written as a trace and read back by the trace reader and the
// checker: the writer's own records are a trace, and the plugin's calls are
// the ones the rules prescribe (or, where the world reports entries it never
// wrote, cannot be judged). The first difference traps.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>

#include "checker/check.h"
#include "native_plugin.h"
#include "plugin/platform.h"
#include "simhost/native/native_host.h"
#include "simhost/sources/scenario_file.h"
#include "simhost/trace/trace.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID);

namespace {

// Enough frames to apply the world, events at the start and a tap.
constexpr int framesRun = 6;
const std::string fileName = "fuzz.json";

[[noreturn]] void violation(const std::string& what) {
    std::fprintf(stderr, "fuzz_scenario: %s\n", what.c_str());
    __builtin_trap();
}
void expect(bool ok, const std::string& what) {
    if (!ok) violation(what);
}

void runAccepted(const sim::Scenario& scenario) {
    expect(scenario.frames >= 1 && scenario.frames <= 1000000, "accepted frames out of range");
    sim::Scenario first = scenario;
    first.frames = std::min(scenario.frames, framesRun);
    resetPlugin();
    sim::Host host;
    const int ran = sim::runScenario(host, first, DllMain);
    resetPlugin();
    expect(ran == first.frames, "the script stopped after " + std::to_string(ran) + " frames");

    // The trace as the native simulator writes it: without scriptRegister.
    std::string text;
    std::uint64_t records = 0;
    int waits = 0;
    for (const sim::Call& call : host.calls) {
        if (call.fn == sim::Fn::scriptRegister) continue;
        text += sim::traceLine(call) + "\n";
        ++records;
        if (call.fn == sim::Fn::scriptWait) ++waits;
    }
    text += sim::endLine(sim::runEnd(waits, records, first.frames, ran, "")) + "\n";
    std::istringstream in(text);
    const check::Report report = check::checkTrace(in, "run.jsonl");
    const bool judged = report.status == check::passed;
    const bool unjudgeable = report.status == check::unreadable && report.verdict.unjudgeable.has_value();
    expect(judged || unjudgeable, "the run's own trace: " + report.message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    sim::Scenario scenario;
    try {
        scenario = sim::parseScenario(text, fileName);
    } catch (const sim::ScenarioError& e) {
        const std::string message = e.what();
        expect(message.rfind(fileName + ": ", 0) == 0 && message.size() > fileName.size() + 2,
               "a refusal that does not name the file and say why: " + message);
        return 0;
    } catch (const std::exception& e) {
        violation(std::string("an exception other than a refusal: ") + e.what());
    }
    runAccepted(scenario);
    return 0;
}
