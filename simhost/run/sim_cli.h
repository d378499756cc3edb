// The simulator's one command line, shared by the native simulator and the
// Windows runner so that both take the same options, refuse the same things
// with the same messages and exit with the same statuses; and the one way a
// run is driven and its outputs made.
//
// A run's outputs are made as its frames pass, through RunOutputs: the trace
// is written as it is made, the summary printed run by run, the chart's data
// gathered and thinned. Nothing keeps the whole record, so memory does not
// grow with the run's length; only the page (--html), when asked for, keeps
// each frame's changes until it is written at the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "simhost/outputs/report.h"
#include "simhost/outputs/viewer.h"
#include "simhost/world/scenario.h"
#include "simhost/world/world.h"

namespace sim {

// Every message starts with this: the command that the user typed.
inline constexpr const char* simCommand = "surge sim";

inline constexpr int maxFrames = 1000000;

struct SimOptions {
    bool help = false;         // -h, --help
    std::string scenarioFile;  // SCENARIO: any other argument not starting with '-'
    bool random = false;       // --random SEED
    std::uint64_t seed = 0;
    std::string caseName;   // --case NAME
    int frames = 0;         // --frames N; 0 keeps the scenario's own
    std::string tracePath;  // --trace FILE
    std::string plotPath;   // --plot FILE.svg
    std::string htmlPath;   // --html FILE.html
};

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The first line is shown after every usage error; all of it for --help.
extern const char* const simUsage;

// Reads a whole command line (the program's own name left out). Throws
// UsageError; a help request leaves the rest unchecked.
SimOptions parseSimArguments(const std::vector<std::string>& args);

// The scenario of a file, a seed or a built-in case, with --frames applied.
// Throws ScenarioError, or UsageError for an unknown case.
Scenario scenarioOf(const SimOptions& options);

// The run's name in the page: the scenario file, the seed or the case.
std::string runTitle(const SimOptions& options);

// An output file that is written whole or not at all. open() makes a
// temporary file beside the path (so a bad path is found before the run);
// commit() renames it into place, so that a run that fails, is refused or is
// killed leaves any earlier file whole. A path that is not a regular file
// (/dev/null, a pipe) is written directly.
class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // False, with error set, when the path cannot be written.
    bool open(const std::string& path, std::string& error);
    bool isOpen() const { return file != nullptr; }
    std::FILE* stream() { return file; }
    // Closes and renames into place; false, with error set, on a failed write.
    bool commit(std::string& error);
    // Closes and removes the temporary file; the path is left as it was.
    void discard();

private:
    std::string path, temporary;  // temporary empty: written directly
    std::FILE* file = nullptr;
};

// The frame hook of a run. Host::onFrame is pointed at feed() and every
// frame reaches each sink in turn: the trace writer, the summary, the chart,
// the page (--html), the progress line and any sink added with addSink. Each
// output is an OutputFile opened in open(), so that it is checked before the
// run, and committed in finish(). A frame's calls are read once (frameActs)
// for the summary, the chart and the page alike.
class RunOutputs {
public:
    using Sink = std::function<void(int frame, const World& world, std::span<const Call> calls)>;

    // withRegister: the scriptRegister record belongs in the trace (the
    // plugin was loaded as a real DLL).
    // scenario: its notes name the chart's vehicles; the page shows its
    // description, notes and marks.
    RunOutputs(const SimOptions& options, const Scenario& scenario, bool withRegister, std::FILE* out, std::FILE* err);

    // Opens every output path; false after printing why (usage status 2).
    bool open();
    void addSink(Sink sink) { sinks.push_back(std::move(sink)); }
    // Points the host's frame hook here, drops its full record and prints
    // the summary's header; frames: the run's length, for the progress line.
    void attach(Host& host, int frames);
    void feed(int frame, const World& world, std::span<const Call> calls);

    // After the run: flushes an unfinished frame, pads the summary to the
    // scenario's frames, prints the rest of it, commits the files and says
    // what went wrong. Returns the exit status: 0 a completed run, 1 a
    // failed one.
    int finish(Host& host, int frames, int framesRun, const std::string& failure);

private:
    void clearProgress();
    void showProgress(int frame);

    const SimOptions& options;
    const Scenario& scenario;
    bool withRegister;
    std::FILE* out;
    std::FILE* err;
    OutputFile trace, plot, page;
    std::vector<Sink> sinks;
    SummaryTable summary;
    ChartData chart;
    FrameActs acts;                     // the frame's, reused
    std::unique_ptr<ViewerLog> viewer;  // only with --html: it grows with the run
    int tracked = 0;                    // the tracked count carried from frame to frame
    bool traceFailed = false;
    std::string traceText;  // a frame's records, reused
    // The progress line: only on a terminal, and only after two seconds.
    bool terminal = false;     // standard error is one
    bool outTerminal = false;  // standard output is one
    bool progressShown = false;
    int totalFrames = 0;
    std::chrono::steady_clock::time_point started, lastShown;
};

// The whole simulator: reads the command line, loads the scenario, opens the
// outputs, runs, and reports. run makes the frames happen on host (whose
// world and frame hook are set) and sets framesRun to the frames it resumed
// the script for; it returns "" or why the run could not go on. Exit status:
// 0 a completed run; 1 a failed run (a native outside the table, the script
// stopped, an output not written, the plugin not run); 2 a bad command
// line, scenario or output path, and nothing ran.
int runSimulator(const std::vector<std::string>& args,
                 const std::function<std::string(Host& host, const Scenario& scenario, int& framesRun)>& run,
                 bool withRegister, std::FILE* out, std::FILE* err);

}  // namespace sim
