// trafficsurge-sim: runs a scenario through the plugin's native build and
// prints what the plugin did, as the Windows runner does for the real .asi.
//
//   trafficsurge-sim SCENARIO.json | --random SEED | --case NAME
//                    [--frames N] [--trace FILE] [--plot FILE.svg] [--html FILE.html]
//
// Exit status: 0 a completed run; 1 the run failed (a native outside the
// table, the script stopped, an output not written); 2 a bad command line
// or scenario file, and nothing ran.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "plugin/platform.h"
#include "simhost/cases.h"
#include "simhost/native_host.h"
#include "simhost/scenario_file.h"
#include "simhost/sim_cli.h"
#include "simhost/viewer.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID);

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    sim::SimOptions options;
    sim::Scenario scenario;
    try {
        for (std::size_t i = 0; i < args.size(); ++i)
            if (!sim::readSimArgument(args, i, options)) throw sim::UsageError("unknown argument " + args[i]);
        sim::checkSimOptions(options);
        if (!options.caseName.empty()) {
            std::optional<sim::Scenario> found = sim::builtinCase(options.caseName);
            if (!found) {
                std::string known;
                for (const std::string& name : sim::builtinCaseNames()) known += " " + name;
                throw sim::UsageError("no case named " + options.caseName + "; known:" + known);
            }
            scenario = *found;
            if (options.frames) scenario.frames = options.frames;
        } else {
            scenario = sim::scenarioOf(options);
        }
    } catch (const sim::UsageError& e) {
        std::fprintf(stderr, "trafficsurge-sim: %s\nusage: trafficsurge-sim %s\n", e.what(), sim::simUsage);
        return 2;
    } catch (const sim::ScenarioError& e) {
        std::fprintf(stderr, "trafficsurge-sim: %s\n", e.what());
        return 2;
    }

    sim::SpeedLog speeds;
    sim::Host host;
    sim::Scenario run = sim::withSpeedLog(scenario, speeds);
    // --html: the page is fed the world and the calls after every frame.
    sim::ViewerLog viewer;
    const bool page = !options.htmlPath.empty();
    if (page) run = sim::withViewer(run, viewer, host.calls);
    sim::runScenario(host, run, DllMain);
    sim::sampleSpeeds(host.world, speeds);
    if (page) sim::feedLastViewerFrame(viewer, host.world, host.calls);
    // The native build is no DLL: its scriptRegister call stays out of the trace.
    int status = sim::reportRun(options, host.calls, speeds, scenario.frames, host.frame, host.unknownNative, false, stdout, stderr,
                                sim::vehicleNames(scenario.notes, host.world));
    if (page && !sim::writeViewerFile(options.htmlPath, viewer, scenario, sim::runTitle(options), stderr)) status = 1;
    return status;
}
