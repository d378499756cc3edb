// One run of a plugin, the same on every path: its load, its frames one by
// one with the scenario's changes before each, its unload, and how each
// step ends. The paths differ only in how they load the plugin and hand it
// control, the four functions below, which each path defines once for its
// programs: the native build (simhost/native/native_host.cpp) and the runner
// under Wine (simhost/windows/runner.cpp). run_driver.cpp is compiled into
// each, so the choice is made when the program is linked; no call goes
// through a table.
//
// The bounds of a run (RunBounds) are the path's watchdog's to watch; what
// a run ends with when one is passed, and every other way it fails, is a
// RunFailure worded in run_failure.h.
#pragma once

#include "simhost/run/run_failure.h"
#include "simhost/world/host.h"
#include "simhost/world/scenario.h"

namespace sim {

struct RunBounds {
    int timeout;  // seconds the plugin may keep control
    int memory;   // MB the process may hold
};

// A path's state of one run (its plugin, its session): each path defines it.
struct PluginRun;

// How a frame the plugin was handed ended: given back, with the script
// ended (it returned, or was abandoned: the run ends after it), or failed
// (the plugin failed in it, which is not counted among the frames run; the
// path's frameFailure says how). Plain, as it comes once a frame.
enum class FrameEnd { gaveBack, scriptEnded, failed };

// The path's side. bounds: the run's, set before the plugin is handed
// anything. loadPlugin loads the plugin and runs its entry point (and one
// thread's start and end, as a real host's threads make them), then checks
// what it registered; runFrame resumes its script for one frame, and
// frameFailure says how one failed; unloadPlugin
// unloads it after the frames, or after a failure as far as the plugin may
// still be called (failed: the run failed).
RunFailure loadPlugin(PluginRun& run, Host& host, const RunBounds& bounds);
FrameEnd runFrame(PluginRun& run, Host& host, int frame);
RunFailure frameFailure(PluginRun& run, int frame);
RunFailure unloadPlugin(PluginRun& run, Host& host, bool failed);

// Runs scenario's frames on host through the path's plugin: loads it,
// applies scenario.beforeFrame before each frame and hands it the frame,
// while scenario.goOn says so, and unloads it. framesRun: the frames the
// plugin was handed and gave back. Returns the run's failure, the first
// met, or none.
RunFailure drivePlugin(PluginRun& run, Host& host, const Scenario& scenario, const RunBounds& bounds, int& framesRun);

}  // namespace sim
