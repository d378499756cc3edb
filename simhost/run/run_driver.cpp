/*
 * Takes a plugin from load through its frames to unload, leaving the loop early on a failure, an
 * ended script or a refusing goOn.
 */
#include "simhost/run/run_driver.h"

namespace sim {

RunFailure drivePlugin(PluginRun& run, Host& host, const Scenario& scenario, const RunBounds& bounds, int& framesRun) {
    framesRun = 0;
    RunFailure failure = loadPlugin(run, host, bounds);
    while (!failure.failed() && framesRun < scenario.frames && (!scenario.goOn || scenario.goOn())) {
        if (scenario.beforeFrame) scenario.beforeFrame(framesRun, host.world);
        const FrameEnd end = runFrame(run, host, framesRun);
        if (end.failure.failed()) {
            failure = end.failure;
            break;
        }
        ++framesRun;
        if (end.scriptEnded) break;
    }
    // Unloading follows even a failed load, but its own failure is returned only when nothing
    // failed earlier.
    RunFailure unloaded = unloadPlugin(run, host, failure.failed());
    return failure.failed() ? failure : unloaded;
}

}  // namespace sim
