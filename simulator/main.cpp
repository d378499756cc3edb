// trafficsurge-sim: runs a scenario through the plugin's native build and
// prints what the plugin did, as the Windows runner does for the real .asi;
// ./surge sim --native runs it. The command line, the messages and the exit
// statuses are the runner's too (simhost/run/sim_cli.h).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "plugin/platform.h"
#include "simhost/native/native_host.h"
#include "simhost/run/sim_cli.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID);

namespace {
// The plugin runs on this thread: one that passes a bound cannot be taken
// back from, so the run ends at once, its outputs unwritten.
[[noreturn]] void endRun(const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", sim::simCommand, why.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}
}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    auto run = [](sim::Host& host, const sim::Scenario& scenario, const sim::SimOptions& options, int& framesRun) {
        sim::Watchdog watchdog(
            options.timeout, [&options](int step) { endRun(sim::notReturned(options.timeout, step)); },
            [&options](int step) {
                if (sim::pastMemory(options.memory)) endRun(sim::memoryPassed(options.memory, step));
            });
        // The call past a frame's bound unwinds the script, and the run ends
        // as after a fault under Wine: its outputs are written.
        static int tooManyCallsFrame;
        tooManyCallsFrame = -1;
        host.onTooManyCalls = [](int frame) {
            tooManyCallsFrame = frame;
            sim::abandonScript();
        };
        framesRun = sim::runScenario(host, scenario, DllMain, &watchdog);
        if (tooManyCallsFrame < 0) return std::string();
        framesRun = tooManyCallsFrame;  // the frame abandoned never gave control back
        return sim::tooManyCalls(tooManyCallsFrame);
    };
    // The native build is no DLL: its scriptRegister call stays out of the trace.
    return sim::runSimulator(args, run, false, stdout, stderr);
}
