// trafficsurge-sim: runs a scenario through the plugin's native build and
// prints what the plugin did, as the Windows runner does for the real .asi;
// ./surge sim --native runs it. The command line, the messages and the exit
// statuses are the runner's too (simhost/run/sim_cli.h).
//
// The plugin is a shared object beside the program (SIM_PLUGIN_MODULE),
// loaded afresh for each run, so that the runs that --serve makes in one
// process start each as in a process of its own.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "plugin/platform.h"
#include "simhost/native/native_host.h"
#include "simhost/native/plugin_module.h"
#include "simhost/native/sanitizer_report.h"
#include "simhost/run/sim_cli.h"

namespace {
// The plugin runs on this thread: one that passes a bound cannot be taken
// back from, so the run ends at once, its outputs unwritten but for the
// trace, which ends saying why.
[[noreturn]] void endRun(const sim::RunFailure& why) {
    sim::abandonRun(why);
    std::fprintf(stderr, "%s: %s\n", sim::simCommand, why.message.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

// A run whose plugin faulted (a signal, its stack guard) leaves it in the
// process, never to be called again: its state is not to be trusted. The
// process ends after that run, as the Windows runner's does.
bool pluginFaulted = false;
}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const std::string modulePath = sim::besideProgram(SIM_PLUGIN_MODULE);
    sim::catchSanitizerReports(SIM_PLUGIN_MODULE, SIM_PLUGIN_SOURCES);
    // One watchdog for all the runs of the process (--serve), each run with
    // its own bounds: a thread started for each would wait for a core of a
    // busy machine.
    static std::atomic<int> timeout{sim::defaultTimeout}, memory{sim::defaultMemory};
    sim::Watchdog watchdog(
        timeout,
        [](int step) { endRun(sim::runFailure(sim::RunFailureId::time, sim::notReturned(timeout, step), step)); },
        [](int step) {
            if (sim::pastMemory(memory))
                endRun(sim::runFailure(sim::RunFailureId::memory, sim::memoryPassed(memory, step), step));
        });
    auto run = [&modulePath, &watchdog](sim::Host& host, const sim::Scenario& scenario, const sim::SimOptions& options,
                                        int& framesRun) {
        timeout = options.timeout;
        memory = options.memory;
        watchdog.setLimit(timeout);
        // The call past a frame's bound unwinds the script, and the run ends
        // as after a fault under Wine: its outputs are written.
        static int tooManyCallsFrame;
        tooManyCallsFrame = -1;
        host.onTooManyCalls = [](int frame) {
            tooManyCallsFrame = frame;
            sim::abandonScript();
        };
        sim::PluginModule plugin;
        const std::string failure = sim::loadPluginModule(modulePath, plugin);
        if (!failure.empty()) return sim::runFailure(sim::RunFailureId::pluginRefused, failure, sim::stepLoad);
        sim::PluginFault fault;
        framesRun = sim::runScenario(host, scenario, plugin.dllMain, &watchdog, &fault);
        if (!fault.what.empty()) {
            // Not unloaded: its entry point is not called again.
            pluginFaulted = true;
            return sim::RunFailure{fault.id, sim::inStep(fault.what, fault.step), fault.step, fault.site,
                                   fault.sanitizer};
        }
        const std::string unloaded = sim::unloadPluginModule(plugin);
        if (tooManyCallsFrame < 0)
            return unloaded.empty() ? sim::RunFailure{}
                                    : sim::runFailure(sim::RunFailureId::host, unloaded, sim::stepUnload);
        framesRun = tooManyCallsFrame;  // the frame abandoned never gave control back
        return sim::runFailure(sim::RunFailureId::callsPerFrame, sim::tooManyCalls(tooManyCallsFrame),
                               tooManyCallsFrame);
    };
    // The native build is no DLL: its scriptRegister call stays out of the
    // trace. A run that fails otherwise leaves nothing behind in the process:
    // the next run may follow.
    // The tuning it carries, read from its file as from a DLL's, without running it.
    const int status =
        sim::simulatorMain(args, run, sim::readModuleTuning(modulePath), false, [] { return !pluginFaulted; });
    if (pluginFaulted) {
        // Nothing of the plugin's runs at exit either: its static destructors
        // are left undone.
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(status);
    }
    return status;
}
