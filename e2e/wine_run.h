// Runs the Windows runner under Wine and collects what it leaves: its exit
// status, its report, its messages and its call record.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "simhost/trace/trace.h"
#include "simhost/world/call.h"

namespace e2e {

// The shipped plugin and the faulty ones built beside the runner.
std::string shippedPlugin();
std::string faultyPlugin(const std::string& name);

struct Registration {
    std::string module;
    std::string script;
    bool insideModule = false;
};

struct EntryCall {
    int reason = -1;
    int result = -1;
    int calls = -1;             // host calls made during it
    bool loaderThread = false;  // false: the thread started after the load
};

struct WineRun {
    int status = -1;     // the runner's exit status
    std::string errors;  // what it wrote to standard error
    std::string loadedModule;
    std::vector<Registration> registrations;
    std::vector<EntryCall> entryCalls;
    int frames = -1;
    std::vector<std::string> trace;  // the call record, one JSON line each
    std::vector<sim::Call> calls;    // the same, read back
    // The trace's end record, left out of trace and calls: how the run ended.
    std::optional<sim::TraceEnd> end;
};

// Runs plugin through the runner with the built-in case and extra arguments.
// tag names the run's files; it must differ between tests that run at once.
// Throws std::runtime_error when Wine itself fails to run the runner.
WineRun runUnderWine(const std::string& plugin, const std::string& caseName, const std::vector<std::string>& extra,
                     const std::string& tag);

// Runs the runner with exactly these arguments; returns its exit status.
// Throws as runUnderWine does.
int runnerStatus(const std::vector<std::string>& args);

// The same, with what it printed.
struct RunnerOutput {
    int status = -1;
    std::string out, err;
};
RunnerOutput runRunner(const std::vector<std::string>& args);

// Whether a run's status and output say that Wine itself failed to run the
// program: the runner says something on every way out, and Wine's own
// complaints start with "wine" (a start that met a Wine server shutting down
// ends with status 1 and nothing said at all).
bool wineFailed(int status, const std::string& out, const std::string& err);

// Runs any program under Wine; returns its status, fills err with its
// standard error.
int wineStatus(const std::vector<std::string>& programAndArgs, std::string& err);

}  // namespace e2e
