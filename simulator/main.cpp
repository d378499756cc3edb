// trafficsurge-sim: runs a scenario through the plugin's native build and
// prints what the plugin did, as the Windows runner does for the real .asi;
// ./surge sim --native runs it. The command line, the messages and the exit
// statuses are the runner's too (simhost/run/sim_cli.h).
#include <cstdio>
#include <string>
#include <vector>

#include "plugin/platform.h"
#include "simhost/native/native_host.h"
#include "simhost/run/sim_cli.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID);

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    auto run = [](sim::Host& host, const sim::Scenario& scenario, int& framesRun) {
        framesRun = sim::runScenario(host, scenario, DllMain);
        return std::string();
    };
    // The native build is no DLL: its scriptRegister call stays out of the trace.
    return sim::runSimulator(args, run, false, stdout, stderr);
}
