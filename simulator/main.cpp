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
    static sim::Watchdog* watched = nullptr;
    sim::Watchdog watchdog(
        sim::defaultTimeout,
        [](int step) {
            endRun(sim::runFailure(sim::RunFailureId::time, sim::notReturned(watched->limitSeconds(), step), step));
        },
        [](int step) {
            const int memory = watched ? watched->memory() : 0;
            if (memory && sim::pastMemory(memory))
                endRun(sim::runFailure(sim::RunFailureId::memory, sim::memoryPassed(memory, step), step));
        });
    watched = &watchdog;
    auto run = [&modulePath, &watchdog](sim::Host& host, const sim::Scenario& scenario, const sim::SimOptions& options,
                                        int& framesRun) {
        sim::PluginRun plugin;
        plugin.modulePath = modulePath;
        plugin.watchdog = &watchdog;
        plugin.catchFaults = true;
        plugin.boundCalls = true;
        const sim::RunFailure failure =
            sim::drivePlugin(plugin, host, scenario, {options.timeout, options.memory}, framesRun);
        // Not unloaded: its entry point is not called again.
        if (!plugin.fault.what.empty()) pluginFaulted = true;
        return failure;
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
