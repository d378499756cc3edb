// The simulator's one command line, shared by the native simulator and the
// Windows runner so that both take the same options, refuse the same things
// with the same messages and exit with the same statuses; and the one way a
// run is driven and its outputs made.
//
// A run's outputs are made as its frames pass, through RunOutputs: the trace
// is written as it is made, the summary printed run by run, the chart's data
// gathered and thinned, each frame judged by the rules (--check). Nothing keeps the whole record, so memory does not
// grow with the run's length; only the page (--html), when asked for, keeps
// each frame's changes until it is written at the end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "plugin/settings.h"
#include "rules/rules.h"
#include "simhost/outputs/report.h"
#include "simhost/outputs/viewer.h"
#include "simhost/run/run_failure.h"
#include "simhost/sources/plugin_file.h"
#include "simhost/sources/scenario_export.h"
#include "simhost/trace/trace.h"
#include "simhost/world/scenario.h"
#include "simhost/world/world.h"

namespace sim {

// Every message starts with this: the command that the user typed.
inline constexpr const char* simCommand = "surge sim";

inline constexpr int maxFrames = 1000000;

// How long the plugin may keep control before the run is ended, in seconds.
inline constexpr int defaultTimeout = 10;
inline constexpr int maxTimeout = 86400;

// The bound on the memory of a run's process, in MB (--memory): what it
// holds resident, measured as GNU time measures a peak.
inline constexpr int defaultMemory = 2048;
inline constexpr int minMemory = 16;
inline constexpr int maxMemory = 1048576;

// The steps in which the host hands the plugin control (stepLoad,
// stepUnload, a frame) and the words of a run's failures: run_failure.h.

// A run's bounds on what the plugin may take, kept in one place for every
// path (the native simulator, the runner under Wine), and for a process
// that runs several scenarios one after another: the memory counts the
// whole process since it started.
//
// Memory is watched, not limited: the watchdog thread of each path reads
// the process's resident memory every 10 ms and ends the run once it passes
// the bound, naming it. An address-space limit (ulimit -v, RLIMIT_AS) would
// break Wine, which reserves most of the address space at its start, and
// the sanitizers' shadow memory; a data limit (RLIMIT_DATA) would turn the
// bound into an allocation failing inside the plugin, reported as the
// plugin's own fault (a bad_alloc thrown out of it, an abort). A frame that
// allocates as fast as pages can be written (a few GB/s) gets some tens of
// MB past the bound before it is seen; the host's own record of a frame is
// bounded apart (maxFrameCalls), so no single frame can grow it without end.
std::uint64_t residentBytes();
// Whether the process is past the bound of mb megabytes now.
bool pastMemory(int mb);

struct SimOptions {
    bool help = false;         // -h, --help
    std::string scenarioFile;  // SCENARIO: any other argument not starting with '-'
    bool random = false;       // --random SEED
    std::uint64_t seed = 0;
    std::string caseName;          // --case NAME
    int frames = 0;                // --frames N; 0 keeps the scenario's own
    std::string tracePath;         // --trace FILE
    std::string plotPath;          // --plot FILE.svg
    std::string htmlPath;          // --html FILE.html
    bool check = false;            // --check: every call judged by the rules as the run makes it
    bool json = false;             // --json: the run record as the last line of the output
    std::string exportPath;        // --export FILE.json: the run as a scenario file
    int exportFrom = 0;            // --export-from J: the file starts at the run's frame J
    int timeout = defaultTimeout;  // --timeout SECONDS
    int memory = defaultMemory;    // --memory MB
    std::string iniPath;           // --ini FILE: the plugin's TrafficSurge.ini
};

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A TERM, INT or HUP signal ends a run between frames, as a failure to go
// on would, its outputs written (the trace's end record says it was
// stopped); a second one ends the process at once. For a single run only:
// runs served one after another (--serve) are ended by their hunt. The
// signal taken, or 0.
void stopOnSignals();
int stopSignal();

// For a bound that ends the process at once from another thread (natively,
// the timeout and the memory): the running trace is ended with the failure
// and put in place, as far as its last whole frame, unless a frame's
// records are being written that moment, and with --json the run record is
// written as the output's last line, through the system where the output's
// stream may be held by the thread that failed. True when the trace was.
bool abandonRun(const RunFailure& failure);

// The first line is shown after every usage error; all of it for --help.
extern const char* const simUsage;

// Reads a whole command line (the program's own name left out). Throws
// UsageError; a help request leaves the rest unchecked.
SimOptions parseSimArguments(const std::vector<std::string>& args);

// The scenario of a file, a seed or a built-in case, with --frames and --ini
// applied. Throws ScenarioError, or UsageError for an unknown case.
Scenario scenarioOf(const SimOptions& options);

// An INI file as the plugin would read it: its first maxSettingsBytes, and a
// byte more when it goes on. Throws ScenarioError when it cannot be read.
std::string readIniFile(const std::string& path);

// The tuning a run is made with and judged by, decided here and nowhere
// else: the record that the plugin's file carries, or this tree's table
// (plugin/tuning.h) for a plugin without one that can be read, saying so;
// then the scenario's TrafficSurge.ini over it, read by the plugin's own
// reader, as the plugin reads it at its start.
RunTuning runTuning(const CarriedTuning& plugin, const Scenario& scenario);

// The plugin's log as the summary shows it, after the frames: "" when it
// wrote none (or an empty one), else a heading and its lines, indented.
std::string pluginLogText(const std::string& log);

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
// frame reaches each sink in turn: the judge (--check), the trace writer,
// the summary, the chart, the page (--html), the progress line and any sink
// added with addSink. Each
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
    // tuning: the run's (runTuning), judged by and written first in the trace.
    RunOutputs(const SimOptions& options, const Scenario& scenario, const RunTuning& tuning, bool withRegister,
               std::FILE* out, std::FILE* err);

    // Opens every output path; false after printing why (usage status 2).
    bool open();
    // With --export: the world before and after the scenario's changes for
    // each frame (scenario.beforeFrame is wrapped to hand them over).
    void recordChanges(int frame, const World& left, const World& changed);
    void addSink(Sink sink) { sinks.push_back(std::move(sink)); }
    // Points the host's frame hook here, drops its full record and prints
    // the summary's header; frames: the run's length, for the progress line.
    void attach(Host& host, int frames);
    void feed(int frame, const World& world, std::span<const Call> calls);

    // After the run: flushes an unfinished frame, prints the rest of the
    // summary, commits the files and says what went wrong. frames: the
    // scenario's; framesStarted: those the plugin was handed, which the
    // summary's total gives when fewer or when the last of them failed;
    // framesRun: those it gave back.
    // Returns the exit status: 0 a completed run, 1 a failed one (with
    // --check, a call not as the rules prescribe among them), 2 with --check
    // a run that could not be judged to its end.
    int finish(Host& host, int frames, int framesStarted, int framesRun, const RunFailure& failure);

    // The run record (--json): one line of JSON, without its end,
    //   {"record":"run","verdict":"pass"|"fail"|"unjudgeable"|"ran","frames":N,
    //    "judgedFrames":N,"calls":N,"coverage":{CLASS:times,...}|null,"failure":{...}|null}
    // verdict and failure as the run's exit status has them (status);
    // failure the run's own, when the judge found none first.
    std::string record(int status, int framesRun, const RunFailure& failure) const;

private:
    void clearProgress();
    // The trace's end record: what it holds and how the run ended.
    friend bool abandonRun(const RunFailure& failure);
    bool abandon(const RunFailure& failure);
    // The run record as the output's last line, with --json; status as finish returns it.
    int printRecord(int status, int framesRun, const RunFailure& failure);
    void writeEnd(const TraceEnd& end);
    // With --check: says how the judging went; the status it leaves.
    int reportJudgement(int status);
    void showProgress(int frame);

    const SimOptions& options;
    const Scenario& scenario;
    const RunTuning tuning;
    bool withRegister;
    std::FILE* out;
    std::FILE* err;
    OutputFile trace, plot, page, exported;
    std::unique_ptr<ScenarioExport> exporter;  // only with --export: it grows with the scenario's changes
    std::vector<Sink> sinks;
    SummaryTable summary;
    ChartData chart;
    FrameActs acts;                   // the frame's, reused
    rules::RunJudge judge;            // with --check
    std::optional<Call> failingCall;  // with --check and --html: the call the judge found at fault
    // With --html: the latest frame handed over, its calls and the last of
    // them, for a failure in a frame that never gave control back.
    int fedFrame = -1;
    std::size_t fedCalls = 0;
    std::optional<Call> fedLast;
    std::unique_ptr<ViewerLog> viewer;  // only with --html: it grows with the run
    int tracked = 0;                    // the tracked count carried from frame to frame
    bool traceFailed = false;
    // True while a thread writes the trace; whoever makes it so has it.
    std::atomic<bool> traceBusy{false};
    std::string traceText;  // a frame's records, reused
    // What the trace holds so far, for its end record.
    std::uint64_t tracedCalls = 0;
    int tracedFrames = 0;
    // The frames handed over whole, for a failure whose step is not known.
    std::atomic<int> framesFed{0};
    // The progress line: only on a terminal, and only after two seconds.
    bool terminal = false;     // standard error is one
    bool outTerminal = false;  // standard output is one
    bool progressShown = false;
    int totalFrames = 0;
    std::chrono::steady_clock::time_point started, lastShown;
};

// The whole simulator: reads the command line, loads the scenario, opens the
// outputs, runs, and reports. run makes the frames happen on host (whose
// world and frame hook are set; the options give it --timeout) and sets
// framesRun to the frames it resumed the script for; it returns how the run failed, if it did. Exit status:
// 0 a completed run; 1 a failed run (a native outside the table, the script
// stopped, an output not written, the plugin not run, a call that --check
// found not as the rules prescribe); 2 a bad command line, scenario or
// output path, and nothing ran, or with --check a frame the rules cannot
// judge (the run's outputs are written all the same).
// plugin: what the plugin's file carries of its tuning, read before the run.
using RunFunction =
    std::function<RunFailure(Host& host, const Scenario& scenario, const SimOptions& options, int& framesRun)>;
int runSimulator(const std::vector<std::string>& args, const RunFunction& run, const CarriedTuning& plugin,
                 bool withRegister, std::FILE* out, std::FILE* err);

// Many runs in one process, one after another (./surge hunt hands a job's
// seeds to one process): each line of in is one run's command line, its
// arguments separated by tabs. A run's standard output and error go to the
// files out and err of folder, written as they would be to the streams
// (error unbuffered), so that a process that dies in a run leaves what it
// said there (the error file holds that run's alone). When the run is over, the answer
// on answers is one line,
//   surge-serve N STATUS OUT-BYTES ERR-BYTES MEMORY-KB next|last
// (N counts the runs from 1; STATUS is the run's exit status; MEMORY-KB is
// the process's resident memory; "last" when the process ends after it),
// followed by those bytes of the run's output and error. run is to load the
// plugin afresh, so that each run starts as in a process of its own.
// canGoOn, asked after each run, says whether the plugin left the process
// fit for another. Returns 0 at the end of in, 1 when the process cannot go
// on, 2 when folder's files cannot be written.
int serveRuns(const std::string& folder, const RunFunction& run, const CarriedTuning& plugin, bool withRegister,
              const std::function<bool()>& canGoOn, std::FILE* in, std::FILE* answers);

// "--edit SCENARIO OUT.json OPERATION VALUE": a scenario file made from
// another (simhost/sources/scenario_edit.h), no plugin run; exit 0 when
// written, 1 when the operation makes no scenario of it, 2 for bad input.
int editScenario(const std::vector<std::string>& args, std::FILE* err);

// A simulator program's main: "--serve FOLDER" serves runs (serveRuns),
// "--edit ..." edits a scenario (editScenario), anything else is one run's command line (runSimulator) on the standard
// streams.
int simulatorMain(const std::vector<std::string>& args, const RunFunction& run, const CarriedTuning& plugin,
                  bool withRegister, const std::function<bool()>& canGoOn);

}  // namespace sim
