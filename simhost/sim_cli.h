// The command line shared by the native simulator and the Windows runner:
// which scenario to run (a file, a seed or a built-in case), for how many
// frames, and where the trace and the chart go; and what is printed after.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "report.h"
#include "scenario.h"
#include "world.h"

namespace sim {

struct SimOptions {
    std::string scenarioFile;  // SCENARIO.json
    bool random = false;       // --random SEED
    std::uint64_t seed = 0;
    std::string caseName;  // --case NAME
    int frames = 0;        // --frames N; 0 keeps the scenario's own
    std::string tracePath;  // --trace FILE
    std::string plotPath;   // --plot FILE.svg
    std::string htmlPath;   // --html FILE.html
};

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline constexpr const char* simUsage =
    "SCENARIO.json | --random SEED | --case NAME [--frames N] [--trace FILE] [--plot FILE.svg] [--html FILE.html]";

// Takes args[i] (and its value, moving i on) if it is one of these options
// or a scenario file; false leaves it to the caller. Throws UsageError.
bool readSimArgument(const std::vector<std::string>& args, std::size_t& i, SimOptions& options);
// Throws UsageError unless exactly one scenario source was given.
void checkSimOptions(const SimOptions& options);

// The scenario of a file or a seed, with --frames applied. Throws
// ScenarioError; a --case is the caller's to build.
Scenario scenarioOf(const SimOptions& options);

// After a run: writes the trace and the chart, prints the summary to out and
// any failure to err. Returns the exit status, 0 for a completed run.
// names: what the chart calls each vehicle (vehicleNames).
int reportRun(const SimOptions& options, const std::vector<Call>& calls, const SpeedLog& speeds, int frames, int framesRun,
              bool unknownNative, bool withRegister, std::FILE* out, std::FILE* err,
              const std::map<std::int32_t, std::string>& names = {});

// The run's name in the page: the scenario file, the seed or the case.
std::string runTitle(const SimOptions& options);

}  // namespace sim
