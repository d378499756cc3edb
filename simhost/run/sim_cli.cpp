/*
 * Runs one simulated plugin run from a command line and turns what happens into tables, files,
 * messages and an exit status. Arguments become options, options a scenario, and a callback
 * supplied by the caller drives the plugin against a host; the host hands back each frame's calls,
 * which are judged, traced, summarised and charted as they come. When the run ends, the outputs
 * are finished in a fixed order and the status settled. A run that never gives control back is
 * closed from another thread instead, and an atomic flag decides which thread owns the trace. The
 * same run can be repeated for a list of command lines, and a separate mode edits scenario files.
 */
#include "simhost/run/sim_cli.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#include <process.h>
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include "simhost/sources/cases.h"
#include "simhost/sources/random_world.h"
#include "simhost/sources/scenario_edit.h"
#include "simhost/sources/scenario_file.h"
#include "simhost/sources/trace_scenario.h"
#include "simhost/trace/trace.h"

#include "plugin/settings.h"

namespace sim {

// The text up to the first newline is also what a usage error prints, through firstLine, so the
// whole synopsis must stay ahead of that newline. The limits are written out by hand here and
// again in parseSimArguments' messages; a change to maxFrames, maxTimeout, minMemory or maxMemory
// needs both changed.
const char* const simUsage =
    "usage: ./surge sim SCENARIO | --random SEED | --case NAME [--frames N] [--trace FILE] [--plot FILE.svg] "
    "[--html FILE.html] [--check] [--json] [--export FILE.json [--export-from J]] [--timeout SECONDS] [--memory MB] "
    "[--ini FILE] [--plugin FILE.asi | --native]\n"
    "  SCENARIO            a scenario file (docs/scenarios.md), whatever its name\n"
    "  --random SEED       a world made from a seed, 0 to 18446744073709551615 (300 frames)\n"
    "  --case NAME         a built-in case of the end-to-end tests: idle, tap, hold or street\n"
    "  --frames N          run N frames instead, 1 to 1000000\n"
    "  --trace FILE        write every call the plugin made, one JSON line each\n"
    "  --plot FILE.svg     draw the vehicles' speeds, frames with the effect on shaded\n"
    "  --html FILE.html    write the run as a page for the browser: the street from above, frame by frame\n"
    "  --check             judge every call by the rules as the run makes it; exit 1 at the first that is not\n"
    "  --json              print the run's record, one line of JSON, as the output's last line\n"
    "  --export FILE.json  write a scenario file that makes the same run\n"
    "  --export-from J     start that file at the run's frame J, the frames before left out\n"
    "  --timeout SECONDS   end the run when the plugin keeps control that long, 1 to 86400 (10)\n"
    "  --memory MB         end the run when its process holds more than MB megabytes, 16 to 1048576 (2048)\n"
    "  --ini FILE          give the plugin FILE as its TrafficSurge.ini (in place of the scenario's \"ini\")\n"
    "  --plugin FILE.asi   run this plugin under Wine instead of dist/TrafficSurge.asi\n"
    "  --native            run the native build instead of dist/TrafficSurge.asi under Wine\n"
    "  -h, --help          this text\n";

// As with simUsage, the first line alone follows an error message, so it must stand by itself as a
// usage line.
const char* const editUsage =
    "usage: ./surge sim --edit SCENARIO OUT.json OPERATION\n"
    "  a scenario file made from another (the shrinker's steps); exit 1 when the operation makes none of it\n"
    "  --cut-after F          the run up to frame F and no further\n"
    "  --fold K               the run from frame K on, its world as the scenario's own changes left it\n"
    "  --stretch M            the run in one M-th of its frames, each M times as long\n"
    "  --drop-entities H,...  without those entities: in the world, the events and the nearby answers\n"
    "  --forget-entities H,.. the same, but the nearby answers still list them\n"
    "  --tap-first VK         a tap of key VK in frames 0 and 1, everything else two frames later\n"
    "  --from-trace TEXT      SCENARIO is a trace: the scenario that answers as it says, described by TEXT\n";

namespace {

// Accepts text only when the digits fill all of it: "12" gives 12, while "", "12x", " 12" and
// "+12" fail, as does a value too large for T. With an unsigned T a minus sign fails too; with a
// signed one "-5" parses, so callers check the lower bound themselves.
template <class T>
bool wholeNumber(const std::string& text, T& out) {
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, out);
    return !text.empty() && error == std::errc() && stop == end;
}

// Keeps the newline, or adds one where the text has none, so the result can be printed as it is.
std::string firstLine(const char* text) {
    const char* end = std::strchr(text, '\n');
    return end ? std::string(text, end + 1) : std::string(text) + "\n";
}

// Goes into the names of temporary files, so that two processes writing the same target at once do
// not share one.
int processId() {
#ifdef _WIN32
    return _getpid();
#else
    return static_cast<int>(getpid());
#endif
}

bool isTerminal(std::FILE* stream) {
#ifdef _WIN32
    return _isatty(_fileno(stream)) != 0;
#else
    return isatty(fileno(stream)) != 0;
#endif
}

// Puts from in the place of to, which may exist already. On Windows that has to be asked for with
// MOVEFILE_REPLACE_EXISTING; POSIX rename does it by itself.
bool replaceFile(const std::string& from, const std::string& to) {
#ifdef _WIN32
    return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
#else
    return std::rename(from.c_str(), to.c_str()) == 0;
#endif
}

// Zero until a signal comes, then its number. It is written inside a signal handler, which is why
// it has this type: a handler may do little more than set such a flag, and the rest of the code
// looks at it between steps.
volatile std::sig_atomic_t stoppedBy = 0;

std::string signalName(int signal) {
#ifndef _WIN32
    if (signal == SIGTERM) return "SIGTERM";
    if (signal == SIGINT) return "SIGINT";
    if (signal == SIGHUP) return "SIGHUP";
#endif
    return "signal " + std::to_string(signal);
}

}  // namespace

// Turns the first SIGTERM, SIGINT or SIGHUP into a flag, so that the run can stop between frames
// and still finish its outputs. On Windows nothing is installed and stopSignal stays 0.
void stopOnSignals() {
#ifndef _WIN32
    struct sigaction action {};
    // The lambda captures nothing, which lets it convert to the plain function pointer that
    // sigaction takes.
    action.sa_handler = [](int signal) { stoppedBy = signal; };
    // The second of them ends the process as it would have.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);
#endif
}

int stopSignal() { return stoppedBy; }

// Reads the arguments from left to right and throws UsageError at the first that does not fit.
// What concerns several options together (one source, --export-from with --export, distinct output
// files) is checked after the loop, so the order of the options does not matter to it.
SimOptions parseSimArguments(const std::vector<std::string>& args) {
    SimOptions options;
    std::set<std::string> given;
    int sources = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // An option's value is the next argument, unless that is an option.
        auto value = [&]() -> const std::string& {
            // Options that take a value are recorded here and the flags in their own branches, so
            // a repeat is refused rather than the later one winning. arg refers to the element
            // itself, so it still names the option after i has moved on to the value.
            if (!given.insert(arg).second) throw UsageError(arg + " given more than once");
            // Only a leading "--" marks the next argument as an option. A value such as "-5" is
            // therefore taken, and then refused by the number check with a message that quotes it.
            if (i + 1 >= args.size() || args[i + 1].rfind("--", 0) == 0) throw UsageError(arg + " needs a value");
            return args[++i];
        };
        // Help returns at once, before the check that a source was given, so "--help" alone is a
        // valid command line. A mistake to its left is still reported first.
        if (arg == "-h" || arg == "--help") {
            options.help = true;
            return options;
        } else if (arg == "--random") {
            const std::string& text = value();
            if (!wholeNumber(text, options.seed))
                throw UsageError("--random: expected a seed, a whole number from 0 to 18446744073709551615, got \"" +
                                 text + "\"");
            options.random = true;
            ++sources;
        } else if (arg == "--frames") {
            const std::string& text = value();
            // Frames from 1 up are accepted, which leaves 0 free to mean that the option was not
            // given; scenarioOf relies on that.
            if (!wholeNumber(text, options.frames) || options.frames < 1 || options.frames > maxFrames)
                throw UsageError("--frames: expected a number of frames from 1 to 1000000, got \"" + text + "\"");
        } else if (arg == "--timeout") {
            const std::string& text = value();
            if (!wholeNumber(text, options.timeout) || options.timeout < 1 || options.timeout > maxTimeout)
                throw UsageError("--timeout: expected a number of seconds from 1 to 86400, got \"" + text + "\"");
        } else if (arg == "--memory") {
            const std::string& text = value();
            if (!wholeNumber(text, options.memory) || options.memory < minMemory || options.memory > maxMemory)
                throw UsageError("--memory: expected a number of megabytes from 16 to 1048576, got \"" + text + "\"");
        } else if (arg == "--trace") {
            options.tracePath = value();
        } else if (arg == "--plot") {
            options.plotPath = value();
        } else if (arg == "--html") {
            options.htmlPath = value();
        } else if (arg == "--export") {
            options.exportPath = value();
        } else if (arg == "--ini") {
            options.iniPath = value();
        } else if (arg == "--export-from") {
            const std::string& text = value();
            // The upper bound is exclusive because frames count from 0: a run of 1000000 frames
            // ends with frame 999999. Whether the frame lies inside this very run is known only
            // once the scenario is loaded, and runSimulator checks it then.
            if (!wholeNumber(text, options.exportFrom) || options.exportFrom < 0 || options.exportFrom >= maxFrames)
                throw UsageError("--export-from: expected a frame from 0 to 999999, got \"" + text + "\"");
        } else if (arg == "--check") {
            if (!given.insert(arg).second) throw UsageError(arg + " given more than once");
            options.check = true;
        } else if (arg == "--json") {
            if (!given.insert(arg).second) throw UsageError(arg + " given more than once");
            options.json = true;
        } else if (arg == "--case") {
            options.caseName = value();
            ++sources;
        } else if (!arg.empty() && arg[0] == '-') {
            throw UsageError("unknown option " + arg);
        } else {
            options.scenarioFile = arg;
            // Each of the three ways to name a run adds one, so a scenario file beside --random,
            // or two scenario files, makes 2 and is refused below.
            ++sources;
        }
    }
    if (given.count("--export-from") && options.exportPath.empty())
        throw UsageError("--export-from needs --export FILE.json");
    if (sources == 0) throw UsageError("give one of SCENARIO, --random SEED or --case NAME");
    if (sources > 1) throw UsageError("give only one of SCENARIO, --random SEED or --case NAME");
    const std::pair<const char*, const std::string*> outputs[] = {{"--trace", &options.tracePath},
                                                                  {"--plot", &options.plotPath},
                                                                  {"--html", &options.htmlPath},
                                                                  {"--export", &options.exportPath}};
    // Compares each pair of the four outputs once, six in all. Two that finished under one name
    // would replace each other. An empty path means the output was not asked for, so two empty
    // ones do not clash.
    for (std::size_t a = 0; a < std::size(outputs); ++a)
        for (std::size_t b = a + 1; b < std::size(outputs); ++b)
            if (!outputs[a].second->empty() && *outputs[a].second == *outputs[b].second)
                throw UsageError(std::string(outputs[a].first) + " and " + outputs[b].first + " name the same file");
    return options;
}

// Relies on parseSimArguments having let exactly one source through. UsageError is thrown for an
// unknown case name and ScenarioError for an --ini file that cannot be read, and runSimulator
// prints the two differently.
Scenario scenarioOf(const SimOptions& options) {
    Scenario scenario;
    if (options.random) {
        // The frame count goes into the making of the world itself, so it is passed here; the
        // general override below then sets the same number again.
        scenario = randomScenario(options.seed, options.frames ? options.frames : defaultRandomFrames);
    } else if (!options.caseName.empty()) {
        std::optional<Scenario> found = builtinCase(options.caseName);
        if (!found) {
            std::string known;
            for (const std::string& name : builtinCaseNames()) known += " " + name;
            throw UsageError("no case named " + options.caseName + "; known:" + known);
        }
        scenario = std::move(*found);
    } else {
        scenario = loadScenarioFile(options.scenarioFile);
    }
    if (options.frames) scenario.frames = options.frames;
    // Replaces whatever settings text the scenario carried, so --ini wins over the scenario's own.
    if (!options.iniPath.empty()) scenario.ini = readIniFile(options.iniPath);
    return scenario;
}

// Returns at most maxSettingsBytes + 1 bytes. A result of exactly that length tells the reader of
// the settings that the file was longer than the limit, without a huge file being held in memory.
std::string readIniFile(const std::string& path) {
    std::error_code error;
    // Asked before opening, since on Linux opening a directory for reading succeeds and only the
    // read fails, which would give a less helpful message. The error_code form keeps the question
    // from throwing for a path that does not exist.
    if (std::filesystem::is_directory(path, error)) throw ScenarioError("--ini: " + path + ": is a directory");
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) throw ScenarioError("--ini: " + path + ": cannot be read: " + std::strerror(errno));
    // What the plugin would read of it, and a byte more to show it goes on.
    std::string text;
    char block[1 << 16];
    for (std::size_t n; text.size() <= maxSettingsBytes && (n = std::fread(block, 1, sizeof block, file)) > 0;)
        text.append(block, n);
    // Must be asked before fclose, after which the stream may no longer be used. A short read
    // alone does not tell an error from the end of the file.
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) throw ScenarioError("--ini: " + path + ": cannot be read");
    // Reading goes in blocks of 65536 bytes, so the last block can carry the text well past the
    // limit; this cuts it back to the one extra byte.
    if (text.size() > maxSettingsBytes + 1) text.resize(maxSettingsBytes + 1);
    return text;
}

// Returns 0 when the system does not answer, which pastMemory takes as within the bound: a failed
// measurement never ends a run.
std::uint64_t residentBytes() {
#ifdef _WIN32
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    // Under Wine, the process's resident set as Linux counts it.
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
    return counters.WorkingSetSize;
#else
    // The second field: resident pages.
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (!statm) return 0;
    unsigned long long size = 0, resident = 0;
    const int read = std::fscanf(statm, "%llu %llu", &size, &resident);
    std::fclose(statm);
    // The system counts in pages: with pages of 4096 bytes, 25600 resident pages are 104857600
    // bytes, or 100 MB.
    return read == 2 ? resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
#endif
}

// The widening comes before the shift because 2048 << 20 is 2147483648, one more than a 32-bit int
// holds. A process at exactly the bound is not past it.
bool pastMemory(int mb) { return residentBytes() > (static_cast<std::uint64_t>(mb) << 20); }

// Settles the values the run is judged by, in two layers: those the plugin carries, or the
// defaults with the reason noted when they could not be had, and over them what the scenario's
// settings text changes.
RunTuning runTuning(const CarriedTuning& plugin, const Scenario& scenario) {
    RunTuning tuning;
    if (plugin.values) {
        tuning.values = *plugin.values;
    } else {
        tuning.from = "shipped";
        tuning.why = "the plugin: " + plugin.problem;
    }
    if (scenario.ini) {
        const Tuning read = readSettings(*scenario.ini, tuning.values).tuning;
        // Marks the settings text as a source only when it changed something. A text that repeats
        // the values already in force leaves the mark off.
        tuning.ini = !(read == tuning.values);
        tuning.values = read;
    }
    return tuning;
}

// Tests the sources in the same order as scenarioOf, so the title names the scenario that was
// loaded. For a file only the last part of the path is kept, with either slash: "runs/a\b.json"
// gives "b.json".
std::string runTitle(const SimOptions& options) {
    if (options.random) return "seed " + std::to_string(options.seed);
    if (!options.caseName.empty()) return "case " + options.caseName;
    const std::size_t slash = options.scenarioFile.find_last_of("/\\");
    return slash == std::string::npos ? options.scenarioFile : options.scenarioFile.substr(slash + 1);
}

// ---------------------------------------------------------------- files

OutputFile::~OutputFile() { discard(); }

// Opens for writing without touching an existing regular file: the bytes go to a temporary beside
// the target, and commit renames it into place. A failed or abandoned run thus leaves the earlier
// file as it was. On failure error is filled in and nothing stays open.
bool OutputFile::open(const std::string& target, std::string& error) {
    discard();
    path = target;
    temporary.clear();
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(target, ec);
    if (status.type() == std::filesystem::file_type::directory) {
        error = target + ": is a directory";
        return false;
    }
    bool exists = std::filesystem::exists(status);
    // Under Wine a Unix device (/dev/null) is neither found nor classified,
    // yet opens: it must be written in place, never renamed over.
    if (!exists && status.type() != std::filesystem::file_type::not_found) exists = true;
    // A second look for a target reported as not found: if it can be opened for reading all the
    // same, it counts as existing. Its type is then still not regular, so the line below chooses
    // to write it in place.
    if (!exists)
        if (std::FILE* probe = std::fopen(target.c_str(), "rb")) {
            std::fclose(probe);
            exists = true;
        }
    const bool direct = exists && status.type() != std::filesystem::file_type::regular;
    // The temporary stands in the target's own directory, since a rename cannot cross file
    // systems. For "run.json" and process 4242 it is "run.json.4242.tmp". An empty temporary means
    // the target is written directly, and commit and discard both go by that.
    if (!direct) temporary = target + "." + std::to_string(processId()) + ".tmp";
    file = std::fopen(direct ? target.c_str() : temporary.c_str(), "wb");
    if (!file) {
        error = target + ": cannot be written: " + std::strerror(errno);
        // Nothing was created under this name, so it is forgotten; otherwise a later discard would
        // try to remove it.
        temporary.clear();
        return false;
    }
    // A trace comes in tens of kilobytes a frame: written in large blocks.
    std::setvbuf(file, nullptr, _IOFBF, 1 << 18);
    return true;
}

// Finishes the file and moves it into place. With no file open it succeeds, so finish can call it
// for a trace that was not asked for. Afterwards, whether it worked or not, the object holds
// neither stream nor temporary, and the destructor has nothing left to do.
bool OutputFile::commit(std::string& error) {
    if (!file) return true;
    const bool written = std::ferror(file) == 0;
    const int writeErrno = errno;
    // Closing writes out what is still buffered, up to 256 KB, so a full disk may show only here.
    // The rename has to wait for this result, or a truncated file could replace a good one.
    const bool closed = std::fclose(file) == 0;
    // Cleared even when fclose failed, because the stream is gone in either case and discard must
    // not close it again.
    file = nullptr;
    if (!written || !closed) {
        error = path + ": cannot be written: " + std::strerror(written ? errno : writeErrno);
        if (!temporary.empty()) std::remove(temporary.c_str());
        temporary.clear();
        return false;
    }
    if (!temporary.empty() && !replaceFile(temporary, path)) {
        error = path + ": cannot be written: the finished file could not be renamed into place";
        std::remove(temporary.c_str());
        temporary.clear();
        return false;
    }
    temporary.clear();
    return true;
}

// Throws away whatever has not been committed, and may be called any number of times. A target
// written in place is closed but not removed, since no temporary is set for it.
void OutputFile::discard() {
    if (file) std::fclose(file);
    file = nullptr;
    if (!temporary.empty()) std::remove(temporary.c_str());
    temporary.clear();
}

// ---------------------------------------------------------------- outputs

RunOutputs::RunOutputs(const SimOptions& o, const Scenario& scenario_, const RunTuning& tuning_, bool register_,
                       std::FILE* out_, std::FILE* err_)
    : options(o),
      scenario(scenario_),
      tuning(tuning_),
      withRegister(register_),
      out(out_),
      err(err_),
      terminal(isTerminal(err_)),
      outTerminal(isTerminal(out_)) {
    // The judge holds the plugin to the values this run uses, settings text included, so they must
    // be set before the first frame is judged.
    judge.state.tuning = tuning.values;
}

bool RunOutputs::open() {
    std::string error;
    // Each output asked for is opened in turn until one fails. Then all four are discarded, so no
    // temporary of those already opened is left behind.
    if ((!options.tracePath.empty() && !trace.open(options.tracePath, error)) ||
        (!options.plotPath.empty() && !plot.open(options.plotPath, error)) ||
        (!options.htmlPath.empty() && !page.open(options.htmlPath, error)) ||
        (!options.exportPath.empty() && !exported.open(options.exportPath, error))) {
        trace.discard();
        plot.discard();
        page.discard();
        exported.discard();
        std::fprintf(err, "%s: %s\n", simCommand, error.c_str());
        return false;
    }
    // The log for the page is kept only when a page was asked for; feed takes the pointer itself
    // as the question whether to collect for it.
    if (page.isOpen()) viewer = std::make_unique<ViewerLog>();
    if (exported.isOpen()) {
        // Frame 0 is the whole run and goes unmentioned. With --random 7 and --export-from 40 the
        // exported description reads "seed 7 from frame 40, exported".
        const std::string from = options.exportFrom ? " from frame " + std::to_string(options.exportFrom) : "";
        exporter =
            std::make_unique<ScenarioExport>(scenario, runTitle(options) + from + ", exported", options.exportFrom);
    }
    return true;
}

// Gets the world as it was before and after the scenario's changes for the frame. Without an
// export it does nothing.
void RunOutputs::recordChanges(int frame, const World& left, const World& changed) {
    if (exporter) exporter->record(frame, left, changed);
}

namespace {
// The run whose outputs are being made, for a bound that ends the process
// from another thread (abandonRun).
std::atomic<RunOutputs*> activeOutputs{nullptr};

// A line at the end of a stream that another thread may hold: through the
// stream when it can be had at once, else past it through the system, on a
// line of its own (what the stream holds unwritten is lost with the process).
void writeLast(std::FILE* stream, const std::string& line) {
#ifdef _WIN32
    // Goes straight to the system's handle and does not touch the stream, whose lock another
    // thread may hold. The newline in front separates the line from whatever was last written
    // there.
    const std::string text = "\n" + line + "\n";
    DWORD written = 0;
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    if (handle != INVALID_HANDLE_VALUE)
        WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
#else
    // Zero means the lock was had. The same thread may lock a stream again, so the calls below do
    // not block on it, while no other thread can slip text in between them.
    if (ftrylockfile(stream) == 0) {
        std::fflush(stream);
        std::fputs((line + "\n").c_str(), stream);
        std::fflush(stream);
        funlockfile(stream);
        return;
    }
    const std::string text = "\n" + line + "\n";
    for (std::size_t at = 0; at < text.size();) {
        // The system may take only part of the text, so the loop goes on from where it stopped.
        // Any failure ends the attempt, since the process is about to end and there is nobody left
        // to tell.
        const ssize_t n = write(fileno(stream), text.data() + at, text.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
    }
#endif
}
}  // namespace

// Taking the pointer and clearing it is one atomic step, so if two bounds strike together only one
// of them writes the last lines. The result says whether the trace was completed, not whether
// there was a run to abandon.
bool abandonRun(const RunFailure& failure) {
    RunOutputs* outputs = activeOutputs.exchange(nullptr);
    return outputs && outputs->abandon(failure);
}

// Called while the run's own thread may still be inside a frame, so it keeps to the record, the
// trace and counters and leaves the summary, chart and page alone. Returns true only when the
// trace got its end record and was moved into place.
bool RunOutputs::abandon(const RunFailure& failed) {
    RunFailure failure = failed;
    // framesFed is the number of the frame after the last one that gave control back: with frames
    // 0 to 2 done it is 3, the frame the plugin is stuck in.
    if (failure.step == stepUnknown) failure.step = framesFed;
    // The frames before the one that failed gave control back.
    if (options.json) writeLast(out, record(1, failure.step > 0 ? failure.step : 0, failure));
    // Only between frames' records: one half written would make the end
    // record's counts a lie. The frame that was running is not written.
    bool busy = false;
    // Once claimed here, the flag is not released, even when there is no trace to finish. From
    // then on feed leaves the trace alone and finish returns early, so the run's thread cannot
    // write to a file that is being closed.
    if (!traceBusy.compare_exchange_strong(busy, true) || !trace.isOpen() || traceFailed) return false;
    writeEnd(runEnd(tracedFrames, tracedCalls, totalFrames, 0, failure.message));
    std::string error;
    return !traceFailed && trace.commit(error);
}

// Connects the run to its outputs and must come before the plugin gets control. The callback holds
// this object's address, so the object has to outlive the host's use of it; finish takes the
// callback away again.
void RunOutputs::attach(Host& host, int frames) {
    activeOutputs = this;
    totalFrames = frames;
    // The calls are handed over frame by frame through onFrame instead of being gathered for the
    // whole run, which keeps a long run from growing with its length.
    host.keepCalls = false;
    host.calls.clear();
    host.onFrame = [this](int frame, const World& world, std::span<const Call> calls) { feed(frame, world, calls); };
    started = lastShown = std::chrono::steady_clock::now();
    if (trace.isOpen()) {
        // First, before any call: what the run is judged by.
        const std::string line = tuningTraceLine(tuning) + "\n";
        std::fwrite(line.data(), 1, line.size(), trace.stream());
        traceFailed = std::ferror(trace.stream()) != 0;
    }
    std::fputs(SummaryTable::header().c_str(), out);
}

// Passes one frame's calls through everything that follows the run. The span belongs to the host
// and is used only during this call, so a call needed later, such as the failing one or the
// frame's last, is copied out.
void RunOutputs::feed(int frame, const World& world, std::span<const Call> calls) {
    // A frame handed over before its scriptWait is the run's last, cut short.
    if (options.check && !judge.stopped()) {
        // The judge numbers calls through the whole run, so its count before this frame turns a
        // run-wide number into a place in the frame: with 1200 calls judged before, violation 1203
        // is calls[3]. A number below before would wrap to a huge value and fail the size check.
        const std::size_t before = judge.calls;
        judge.judge(calls, !calls.empty() && calls.back().fn == Fn::scriptWait);
        // The call at fault, for the page: the frame's calls are gone after this.
        if (viewer && judge.verdict.violation && judge.verdict.violation->call - before < calls.size())
            failingCall = calls[judge.verdict.violation->call - before];
    }
    // Taken from the thread that abandons the trace, which then has it.
    bool busy = false;
    const bool traceHeld = traceBusy.compare_exchange_strong(busy, true);
    // After a failed write the trace gets nothing more, but its stream stays open until finish
    // reports the failure and discards it.
    if (traceHeld && trace.isOpen() && !traceFailed) {
        std::FILE* file = trace.stream();
        traceText.clear();
        for (const Call& call : calls) {
            // Leaves out the registering call for a caller that does not want it traced. It is not
            // counted in either case, so the end record's number of calls is the same with and
            // without it.
            if (call.fn == Fn::scriptRegister && !withRegister) continue;
            appendTraceLine(traceText, call);
            traceText += '\n';
            // A frame counts once its scriptWait is there, so one cut short adds its calls to the
            // trace but not a frame.
            if (call.fn == Fn::scriptWait) ++tracedFrames;
            if (call.fn != Fn::scriptRegister) ++tracedCalls;
        }
        std::fwrite(traceText.data(), 1, traceText.size(), file);
        // A full disk shows at once; the run goes on, the trace is dropped.
        traceFailed = std::ferror(file) != 0;
    }
    // Released only by the one who took it. If the abandoning thread holds the flag, it must stay
    // set.
    if (traceHeld) traceBusy = false;
    frameActs(calls, acts);
    const FrameSummary row = summarizeActs(acts, tracked);
    // What this frame's summary followed is carried into the next, so frames must be fed in order.
    tracked = row.tracked;
    // The summary gives back text only when a row is complete; for most of a steady run it may be
    // empty, and then nothing is printed and the progress line is left alone.
    const std::string closed = summary.add(row);
    if (!closed.empty()) {
        // The progress line gives way to the summary on a shared terminal.
        if (outTerminal) clearProgress();
        std::fputs(closed.c_str(), out);
        if (outTerminal) std::fflush(out);
    }
    if (plot.isOpen()) addChartFrame(chart, frame, world, acts);
    if (viewer) {
        addViewerFrame(*viewer, world, acts);
        // Remembered for the page: finish needs to know whether the frame the plugin failed in was
        // handed over at all, and which call was its last.
        fedFrame = frame;
        fedCalls = calls.size();
        fedLast.reset();
        if (!calls.empty()) fedLast = calls.back();
    }
    for (const Sink& sink : sinks) sink(frame, world, calls);
    // Counts only a frame that ended in scriptWait. A frame cut short leaves the number where it
    // was, so that a failure at an unknown step is put down to that frame.
    if (!calls.empty() && calls.back().fn == Fn::scriptWait) framesFed = frame + 1;
    showProgress(summary.frames);
}

void RunOutputs::showProgress(int done) {
    // Looks at the clock only every 64th frame, since fast runs would otherwise spend time on it
    // for nothing, and writes nothing where the errors do not go to a terminal.
    if (!terminal || done % 64 != 0) return;
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - started).count();
    // Runs shorter than two seconds show no progress. After that a line comes at most four times a
    // second. The rate is the average since the start: 640 frames after 4 seconds show as 160
    // frames/s.
    if (seconds < 2.0 || (progressShown && now - lastShown < std::chrono::milliseconds(250))) return;
    std::fprintf(err, "\rframe %d of %d, %.0f frames/s ", done, totalFrames, done / seconds);
    std::fflush(err);
    progressShown = true;
    lastShown = now;
}

void RunOutputs::clearProgress() {
    if (!progressShown) return;
    // Overwrites the line with 60 blanks and returns to its start, so that what is printed next
    // does not run into leftovers.
    std::fprintf(err, "\r%60s\r", "");
    std::fflush(err);
    progressShown = false;
}

// Closes the run: summary, then trace, plot, page and export, then the messages, the judgement and
// last the record. framesStarted counts frames handed to the plugin and framesRun those that came
// back, so a plugin that failed inside a frame shows as framesRun below framesStarted.
int RunOutputs::finish(Host& host, int frames, int framesStarted, int framesRun, const RunFailure& failed) {
    host.endRun();
    host.onFrame = nullptr;
    RunOutputs* self = this;
    // Clears the pointer only if it is still this run's; when abandonRun has taken it already,
    // nothing changes. From here on no other thread can newly reach these outputs through it.
    activeOutputs.compare_exchange_strong(self, nullptr);
    bool busy = false;
    // A trace abandoned already is written, and the run's record with it.
    if (!traceBusy.compare_exchange_strong(busy, true)) return 1;
    // The run's own failure for its record: the plugin's, else the first the
    // host finds below.
    RunFailure own = failed;
    // The first failure wins. Several may be printed below, but the record names one, so the order
    // of the calls to this lambda is the order of precedence, with the plugin's own failure ahead
    // of all.
    auto fails = [&own](RunFailureId id, const std::string& message, int step) {
        if (!own.failed()) own = runFailure(id, message, step);
    };
    const std::string& failure = failed.message;
    std::vector<std::string> outputFailed;  // what could not be written
    clearProgress();
    // Only the frames that ran are shown; a run stopped short, or failed in
    // a frame that never gave control back, says where.
    std::string stopped;
    // The frame handed over last has number framesStarted - 1: after 8 frames started the table
    // says "frame 7". A run that got no frame at all stopped at load.
    if (framesStarted < frames || (failed.failed() && framesRun < framesStarted))
        stopped = framesStarted == 0 ? "at load" : stepName(framesStarted - 1);
    // What the run was judged by, when not the shipped tuning, just before
    // the total, which stays the summary's last line.
    std::string table = summary.finish(frames, stopped);
    const std::string tuningLine = tuningNote(tuning);
    if (!tuningLine.empty()) {
        // Finds where the last line begins: the search starts before the table's closing newline
        // and goes back to the newline in front of that line. A table of a single line has none,
        // and the note then goes to the very front.
        const std::size_t total = table.rfind('\n', table.size() >= 2 ? table.size() - 2 : 0);
        table.insert(total == std::string::npos ? 0 : total + 1, tuningLine + "\n");
    }
    std::fputs(table.c_str(), out);
    std::fputs(pluginLogText(host.files.log).c_str(), out);
    std::fflush(out);

    int status = 0;
    std::string error;
    // Read once, because a signal can still arrive while the outputs are made; message and exit
    // status must go by the same value.
    const int signal = stopSignal();
    // Filled only if frames were left to run. A signal that comes after the last frame does not
    // turn a complete run into a stopped one.
    const std::string stoppedFromOutside =
        signal && framesRun < frames ? "stopped by " + signalName(signal) + " after " + std::to_string(framesRun) +
                                           " of " + std::to_string(frames) + " frames"
                                     : "";
    // The end record must be written before the commit below closes the trace.
    if (trace.isOpen() && !traceFailed)
        writeEnd(runEnd(tracedFrames, tracedCalls, frames, framesRun, failure, stoppedFromOutside));
    const int lastStep = framesStarted > 0 ? framesStarted - 1 : stepLoad;
    if (traceFailed) {
        std::fprintf(err, "%s: %s: cannot be written: %s\n", simCommand, options.tracePath.c_str(),
                     std::strerror(ENOSPC));
        trace.discard();
        outputFailed.push_back(options.tracePath + ": cannot be written: " + std::strerror(ENOSPC));
        status = 1;
    } else if (!trace.commit(error)) {
        std::fprintf(err, "%s: %s\n", simCommand, error.c_str());
        outputFailed.push_back(error);
        status = 1;
    }
    if (plot.isOpen()) {
        const std::string svg = plotSvg(chart, scenario.notes);
        std::fwrite(svg.data(), 1, svg.size(), plot.stream());
        if (!plot.commit(error)) {
            std::fprintf(err, "%s: %s\n", simCommand, error.c_str());
            outputFailed.push_back(error);
            status = 1;
        }
    }
    if (page.isOpen()) {
        std::optional<PageFailure> shown;
        // A broken rule takes the page's place of failure before a failure of the plugin. The
        // subtraction turns the run-wide call number into one within the frame, since that is how
        // the page shows it.
        if (judge.verdict.violation) {
            shown = pageFailure(judge.frame, judge.verdict.violation->call - judge.frameStart,
                                judge.verdict.violation->message, failingCall ? &*failingCall : nullptr);
        } else if (failed.failed() && framesStarted > 0 && framesRun < framesStarted) {
            // The plugin failed in the frame it was handed last.
            const int at = framesStarted - 1;
            // The frame that failed may never have reached feed. Then the remembered count and
            // last call belong to an earlier frame and must not be shown for this one, so 0 and no
            // call are passed.
            const bool fed = fedFrame == at;
            shown = pluginFailure(at, fed ? fedCalls : 0, failure, fed && fedLast ? &*fedLast : nullptr);
        }
        const std::string html =
            viewerPage(*viewer, scenario, runTitle(options), shown ? &*shown : nullptr, tuningLine);
        std::fwrite(html.data(), 1, html.size(), page.stream());
        if (!page.commit(error)) {
            std::fprintf(err, "%s: %s\n", simCommand, error.c_str());
            outputFailed.push_back(error);
            status = 1;
        }
    }
    if (exporter) {
        std::string text, exportError;
        try {
            // Building the text can fail for a run that a scenario file cannot express. Discarding
            // then removes the temporary and leaves an earlier export in place, while the run's
            // other outputs stand.
            text = exporter->text();
            std::fwrite(text.data(), 1, text.size(), exported.stream());
            exported.commit(exportError);
        } catch (const ScenarioError& e) {
            exported.discard();
            exportError = options.exportPath + ": cannot be written: " + e.what();
        }
        if (!exportError.empty()) {
            std::fprintf(err, "%s: %s\n", simCommand, exportError.c_str());
            outputFailed.push_back(exportError);
            status = 1;
        }
    }
    // A frame number from 0 up means that it happened. This and the check below run even if the
    // plugin failed as well, so every message reaches the error stream though only one reaches the
    // record.
    if (host.unknownFrame >= 0) {
        const std::string message = unknownNative(host.unknownFrame, host.unknownHash);
        std::fprintf(err, "%s: %s\n", simCommand, message.c_str());
        fails(RunFailureId::unknownNative, message, host.unknownFrame);
        status = 1;
    }
    if (host.tooManyArgsFrame >= 0) {
        const std::string message = tooManyArgs(host.tooManyArgsFrame);
        std::fprintf(err, "%s: %s\n", simCommand, message.c_str());
        fails(RunFailureId::tooManyArgs, message, host.tooManyArgsFrame);
        status = 1;
    }
    if (failed.failed()) {
        std::fprintf(err, "%s: %s\n", simCommand, failure.c_str());
        status = 1;
    } else if (!stoppedFromOutside.empty()) {
        std::fprintf(err, "%s: %s\n", simCommand, stoppedFromOutside.c_str());
        fails(RunFailureId::stopped, stoppedFromOutside, lastStep);
        // The shell's convention for a process ended by a signal: SIGINT, 2, gives 130 and
        // SIGTERM, 15, gives 143. It returns before the judgement is reported, so a stopped run
        // prints no coverage line, though its record still carries any violation found.
        return printRecord(128 + signal, framesRun, own);
    } else if (framesRun < frames) {
        const std::string message = scriptStopped(framesRun, frames);
        std::fprintf(err, "%s: %s\n", simCommand, message.c_str());
        // Frames count from 0, so framesRun is also the number of the frame that never came: after
        // 3 of 50 the step is 3.
        fails(RunFailureId::noEnd, message, framesRun);
        status = 1;
    }
    // Comes after the other causes, so a file that could not be written is the recorded failure
    // only when nothing else went wrong. The first such file is named.
    if (!outputFailed.empty()) fails(RunFailureId::output, outputFailed.front(), lastStep);
    if (options.check) status = reportJudgement(status);
    return printRecord(status, framesRun, own);
}

// Hands the status through, so finish can end with it. It comes after everything else printed to
// out, which makes the record the last line.
int RunOutputs::printRecord(int status, int framesRun, const RunFailure& failure) {
    if (!options.json) return status;
    const std::string line = record(status, framesRun, failure) + "\n";
    std::fputs(line.c_str(), out);
    std::fflush(out);
    return status;
}

// Picks one verdict in order of weight. A broken rule comes first, even if the plugin also failed;
// then a run that could not be judged, if nothing else set the status; then any other failure. A
// clean end is "pass" only under --check and "ran" without it. Coverage is null rather than empty
// when nothing was judged.
std::string RunOutputs::record(int status, int framesRun, const RunFailure& failure) const {
    const rules::RunVerdict& verdict = judge.verdict;
    std::string verdictName = "ran", failureText = "null";
    if (verdict.violation) {
        verdictName = "fail";
        failureText = rules::failureJson(verdict.violation->record);
    } else if (status == 2 && verdict.unjudgeable) {
        verdictName = "unjudgeable";
        failureText = rules::failureJson(verdict.unjudgeable->record);
    } else if (status != 0) {
        verdictName = "fail";
        if (failure.failed()) failureText = runFailureJson(failure);
    } else if (options.check) {
        verdictName = "pass";
    }
    std::string coverage = "null";
    if (options.check) {
        coverage = "{";
        for (const rules::ReachClass& c : rules::reachClasses) {
            // The text starts as "{", so a length over 1 means that a field is there already and
            // needs a comma after it.
            if (coverage.size() > 1) coverage += ',';
            coverage += "\"" + std::string(c.name) + "\":" + std::to_string(judge.state.coverage[c.id]);
        }
        coverage += "}";
    }
    return "{\"record\":\"run\",\"verdict\":\"" + verdictName + "\",\"frames\":" + std::to_string(framesRun) +
           ",\"judgedFrames\":" + std::to_string(verdict.frames) + ",\"calls\":" + std::to_string(judge.judgedCalls) +
           ",\"coverage\":" + coverage + ",\"failure\":" + failureText + "}";
}

std::string pluginLogText(const std::string& log) {
    if (log.empty()) return "";
    std::string text = "the plugin's log (" + std::string(settingsLogName) + "):\n";
    std::size_t from = 0;
    while (from < log.size()) {
        std::size_t end = log.find('\n', from);
        // A last line without a newline runs to the end of the log. from then becomes size + 1,
        // which ends the loop without adding an empty line.
        if (end == std::string::npos) end = log.size();
        std::string_view line(log.data() + from, end - from);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        text += "  ";
        // A plugin's bytes, shown as text: a control character as '?'.
        for (const char c : line) text += static_cast<unsigned char>(c) < 0x20 && c != '\t' ? '?' : c;
        text += '\n';
        from = end + 1;
    }
    return text;
}

// The caller must hold traceBusy and have an open trace. traceFailed is set afresh here, and
// callers look at it before they commit.
void RunOutputs::writeEnd(const TraceEnd& end) {
    const std::string line = endLine(end) + "\n";
    std::fwrite(line.data(), 1, line.size(), trace.stream());
    traceFailed = std::ferror(trace.stream()) != 0;
}

// Prints the outcome of --check and returns the status that results. A broken rule makes it 1,
// whatever it was; a run that could not be judged makes it 2 only where nothing had failed yet;
// otherwise the status passes through.
int RunOutputs::reportJudgement(int status) {
    const rules::RunVerdict& verdict = judge.verdict;
    // What the run reached, up to where judging stopped, for the hunt to sum.
    const std::string reached = rules::reachedText(judge.state.coverage) + "\n";
    std::fputs(reached.c_str(), out);
    std::fflush(out);
    if (verdict.violation) {
        std::fprintf(err, "%s: --check: %s %s\n", simCommand,
                     rules::placeOf(judge.frame, verdict.violation->call - judge.frameStart).c_str(),
                     verdict.violation->message.c_str());
        return 1;
    }
    if (verdict.unjudgeable) {
        // The scenario, not the plugin: its answers make the plugin read
        // what nobody recorded, so nothing past here can be judged.
        std::fprintf(err, "%s: --check: %s cannot be judged past here: %s\n", simCommand,
                     rules::placeOf(judge.frame, verdict.unjudgeable->call - judge.frameStart).c_str(),
                     verdict.unjudgeable->message.c_str());
        return status ? status : 2;
    }
    const std::string line = "judged " + std::to_string(verdict.frames) + " frames, " +
                             std::to_string(judge.judgedCalls) + " calls: every call as the rules prescribe\n";
    std::fputs(line.c_str(), out);
    std::fflush(out);
    return status;
}

// ---------------------------------------------------------------- scenario edits

namespace {

// Gathers the handles into a set, so repeats and order do not matter. An empty piece is an error:
// "5,,7" and "5," are both refused.
std::set<std::int32_t> handleList(const std::string& option, const std::string& text) {
    std::set<std::int32_t> handles;
    std::size_t from = 0;
    for (;;) {
        const std::size_t comma = text.find(',', from);
        std::int32_t h;
        // For the last piece comma is npos, and the difference is then far longer than the text;
        // substr cuts it to what is there.
        if (!wholeNumber(text.substr(from, comma - from), h))
            throw UsageError(option + ": expected handles, whole numbers separated by commas, got \"" + text + "\"");
        handles.insert(h);
        if (comma == std::string::npos) return handles;
        from = comma + 1;
    }
}

}  // namespace

// Expects exactly five arguments, "--edit" itself first. Returns 0 when the file was written, 1
// when the operation makes no scenario of the input, and 2 for a wrong command line or a file that
// cannot be read or written.
int editScenario(const std::vector<std::string>& args, std::FILE* err) {
    std::optional<std::string> made;
    std::string outPath;
    try {
        if (args.size() != 5) throw UsageError("--edit needs SCENARIO, OUT.json, an operation and its value");
        const std::string &path = args[1], &operation = args[3], &value = args[4];
        outPath = args[2];
        int n = 0;
        const bool counted = operation == "--cut-after" || operation == "--fold" || operation == "--stretch" ||
                             operation == "--tap-first";
        // The four operations that take a number share this check; for the others value is a list
        // or a text and n stays unused.
        if (counted && (!wholeNumber(value, n) || n < 0))
            throw UsageError(operation + ": expected a whole number from 0, got \"" + value + "\"");
        const std::string text = readScenarioText(path);
        if (operation == "--cut-after") made = cutAfter(text, path, n);
        else if (operation == "--fold") made = foldBefore(text, path, n);
        else if (operation == "--stretch") made = stretched(text, path, n);
        else if (operation == "--tap-first") made = withTapFirst(text, path, n);
        else if (operation == "--from-trace") made = scenarioOfTrace(text, value);
        else if (operation == "--drop-entities" || operation == "--forget-entities")
            made = withoutEntities(text, path, handleList(operation, value), operation == "--drop-entities");
        else throw UsageError("--edit: unknown operation " + operation);
        if (!made) {
            std::fprintf(err, "%s: --edit %s %s makes no scenario of %s\n", simCommand, operation.c_str(),
                         value.c_str(), path.c_str());
            return 1;
        }
    } catch (const UsageError& e) {
        std::fprintf(err, "%s: %s\n%s", simCommand, e.what(), firstLine(editUsage).c_str());
        return 2;
    } catch (const Inexpressible& e) {
        // args[1] can be read here because this is thrown only by the work after the check on the
        // number of arguments.
        std::fprintf(err, "%s: %s: %s\n", simCommand, args[1].c_str(), e.what());
        return 1;
    } catch (const TraceError& e) {
        std::fprintf(err, "%s: %s: %s\n", simCommand, args[1].c_str(), e.what());
        return 2;
    } catch (const ScenarioError& e) {
        std::fprintf(err, "%s: %s\n", simCommand, e.what());
        return 2;
    }
    // Opened only once the result is complete and the input has been read. An operation that fails
    // therefore leaves OUT.json as it was.
    std::ofstream out(outPath, std::ios::binary);
    out << *made;
    // Closed before the test, because a write error may show only when the buffer is emptied.
    out.close();
    if (!out) {
        std::fprintf(err, "%s: %s: cannot be written\n", simCommand, outPath.c_str());
        return 2;
    }
    return 0;
}

// ---------------------------------------------------------------- the run

int runSimulator(const std::vector<std::string>& args, const RunFunction& run, const CarriedTuning& plugin,
                 bool withRegister, std::FILE* out, std::FILE* err) {
    // Returns 2 when the run could not begin, for a wrong command line, a bad scenario or an
    // output that cannot be opened, and otherwise whatever finish makes of the run.
    SimOptions options;
    Scenario scenario;
    try {
        options = parseSimArguments(args);
        if (options.help) {
            std::fputs(simUsage, out);
            return 0;
        }
        scenario = scenarioOf(options);
        // Checked here and not with the other options, because the number of frames may come from
        // the scenario. With 300 frames the last that can be asked for is 299.
        if (options.exportFrom >= scenario.frames)
            throw UsageError("--export-from: frame " + std::to_string(options.exportFrom) +
                             " is past the run's last, " + std::to_string(scenario.frames - 1));
    } catch (const UsageError& e) {
        std::fprintf(err, "%s: %s\n%s", simCommand, e.what(), firstLine(simUsage).c_str());
        return 2;
    } catch (const ScenarioError& e) {
        std::fprintf(err, "%s: %s\n", simCommand, e.what());
        return 2;
    }
    RunOutputs outputs(options, scenario, runTuning(plugin, scenario), withRegister, out, err);
    // Opened before the run starts, so that a path that cannot be written is reported at once and
    // not after a long run.
    if (!outputs.open()) return 2;
    // Both paths call beforeFrame as they hand the plugin a frame: how far a
    // stopped run got.
    int framesStarted = 0;
    // The link between the signal handler and the run: it turns false as soon as a signal has been
    // noted.
    scenario.goOn = [] { return stopSignal() == 0; };
    scenario.beforeFrame = [&framesStarted, original = scenario.beforeFrame](int frame, World& world) {
        // Set before the scenario's own changes are made, so a frame counts as started from the
        // moment it is begun. Frame 0 makes it 1; a 0 that remains means that the run never got
        // past loading.
        framesStarted = frame + 1;
        if (original) original(frame, world);
    };
    if (!options.exportPath.empty()) {
        // The world just before the scenario's changes for a frame is the one
        // the frame before left.
        scenario.beforeFrame = [&outputs, original = scenario.beforeFrame](int frame, World& world) {
            // A copy is needed because the changes are made in place. This wrapper goes around the
            // one above, and is added only for an export, so other runs do not pay for copying the
            // world every frame.
            const World left = world;
            if (original) original(frame, world);
            outputs.recordChanges(frame, left, world);
        };
    }
    Host host;
    host.world = scenario.world;
    host.files.ini = scenario.ini;
    // Must come before the run: from here on the host's frames reach the outputs, and a bound that
    // strikes can find them.
    outputs.attach(host, scenario.frames);
    int framesRun = 0;
    const RunFailure failure = run(host, scenario, options, framesRun);
    return outputs.finish(host, scenario.frames, framesStarted, framesRun, failure);
}

// ---------------------------------------------------------------- many runs

namespace {

// A long run prints a long summary: in blocks, not (as Windows' C library
// would) a write per character. A terminal is flushed line by line all the
// same (RunOutputs).
char outBuffer[1 << 16];

// One line of in, without its end; false at the end of in.
bool readLine(std::FILE* in, std::string& line) {
    // A line longer than the block arrives in pieces, which are joined until one ends in a
    // newline. An empty line is a line and gives true.
    line.clear();
    char block[4096];
    while (std::fgets(block, sizeof block, in)) {
        line += block;
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
            return true;
        }
    }
    // Input that ends without a newline still yields its last line; the next call finds nothing
    // and returns false.
    return !line.empty();
}

std::vector<std::string> splitTabs(const std::string& line) {
    // Empty fields are kept, so an argument may be empty: "a", two tabs and "b" give three fields.
    // An empty line gives a single empty field.
    std::vector<std::string> fields;
    std::size_t from = 0;
    for (std::size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1)
        fields.push_back(line.substr(from, tab - from));
    fields.push_back(line.substr(from));
    return fields;
}

// What a run wrote to file from its start; false when it cannot be read back.
bool readBack(std::FILE* file, std::string& text) {
    // A stream open for both must be flushed before it goes from writing to reading. The position
    // afterwards is the length of what this run wrote, as it began at the start; anything beyond
    // is left from a longer earlier run.
    if (std::fflush(file) != 0) return false;
    const long size = std::ftell(file);
    if (size < 0) return false;
    text.resize(static_cast<std::size_t>(size));
    std::rewind(file);
    return std::fread(text.data(), 1, text.size(), file) == text.size();
}

// Readies file for the next run: opened once for the process and rewound
// for each run, since every open, and every cut, costs a Wine server's round
// trip. The output is read back only as far as the run wrote it; the error
// file, which is read when a process dies in a run, is cut when the last
// run left something in it.
bool startOver(std::FILE* file, bool cut) {
    // Also needed between reading the last run back and writing the next, since a stream may not
    // go from one to the other without a reposition.
    std::rewind(file);
    if (!cut) return true;
#ifdef _WIN32
    return _chsize(_fileno(file), 0) == 0;
#else
    return ftruncate(fileno(file), 0) == 0;
#endif
}

}  // namespace

// Reads one command line per input line, its arguments separated by tabs, and answers each with a
// header and the two outputs. Returns 0 at the end of the input, 1 when canGoOn ends the series,
// and 2 when its own files fail.
int serveRuns(const std::string& folder, const RunFunction& run, const CarriedTuning& plugin, bool withRegister,
              const std::function<bool()>& canGoOn, std::FILE* in, std::FILE* answers) {
    const std::string outPath = folder + "/out", errPath = folder + "/err";
    std::FILE* out = std::fopen(outPath.c_str(), "w+b");
    // Stays null also when out could not be opened, so the one test below covers both, and out
    // tells which path to name.
    std::FILE* err = out ? std::fopen(errPath.c_str(), "w+b") : nullptr;
    if (!err) {
        std::fprintf(stderr, "%s: --serve: %s: cannot be written: %s\n", simCommand, (out ? errPath : outPath).c_str(),
                     std::strerror(errno));
        if (out) std::fclose(out);
        return 2;
    }
    std::setvbuf(out, outBuffer, _IOFBF, sizeof outBuffer);
    // As the standard error is: what is said before a death is kept.
    std::setvbuf(err, nullptr, _IONBF, 0);
    // An answer in one write, where it fits.
    static char answerBuffer[1 << 16];
    std::setvbuf(answers, answerBuffer, _IOFBF, sizeof answerBuffer);
    std::string line, outText, errText;
    int status = 0;
    for (unsigned long long n = 1; readLine(in, line); ++n) {
        // errText still holds what the last run said, so the error file is cut only when there is
        // something in it.
        if (!startOver(out, false) || !startOver(err, !errText.empty())) {
            std::fprintf(stderr, "%s: --serve: the outputs' files in %s cannot be emptied\n", simCommand,
                         folder.c_str());
            status = 2;
            break;
        }
        const int ran = runSimulator(splitTabs(line), run, plugin, withRegister, out, err);
        if (!readBack(out, outText) || !readBack(err, errText)) {
            std::fprintf(stderr, "%s: --serve: the outputs of run %llu cannot be read back from %s\n", simCommand, n,
                         folder.c_str());
            status = 2;
            break;
        }
        // Asked after the run, since it is the run just made that may have left the process unfit
        // for another.
        const bool goesOn = canGoOn();
        // The sizes tell the reader how many bytes follow, so the outputs may contain anything.
        // "surge-serve 3 0 812 0 20480 next" is run 3 with status 0, 812 bytes of output, no
        // errors, 20480 KB resident, and the process ready for another.
        std::fprintf(answers, "surge-serve %llu %d %zu %zu %llu %s\n", n, ran, outText.size(), errText.size(),
                     static_cast<unsigned long long>(residentBytes() / 1024), goesOn ? "next" : "last");
        std::fwrite(outText.data(), 1, outText.size(), answers);
        std::fwrite(errText.data(), 1, errText.size(), answers);
        // The reader may be waiting for this answer before it sends the next line, so it cannot
        // stay in the buffer.
        std::fflush(answers);
        if (!goesOn) {
            status = 1;
            break;
        }
    }
    std::fclose(out);
    std::fclose(err);
    return status;
}

int simulatorMain(const std::vector<std::string>& args, const RunFunction& run, const CarriedTuning& plugin,
                  bool withRegister, const std::function<bool()>& canGoOn) {
    // The two modes are known only by the first argument; anywhere else these words reach
    // parseSimArguments, which does not know them and refuses them.
    if (!args.empty() && args[0] == "--serve") {
        if (args.size() != 2) {
            std::fprintf(stderr, "%s: --serve needs a folder and nothing else\n", simCommand);
            return 2;
        }
        return serveRuns(args[1], run, plugin, withRegister, canGoOn, stdin, stdout);
    }
    if (!args.empty() && args[0] == "--edit") return editScenario(args, stderr);
    // The buffer has to be set before anything is written to stdout, and must last until the
    // process ends, since the stream is still flushed then. That is why it is not a local.
    std::setvbuf(stdout, outBuffer, _IOFBF, sizeof outBuffer);
    // Installed here for a single run only; with --serve this function leaves the signals' usual
    // effect in place.
    stopOnSignals();
    return runSimulator(args, run, plugin, withRegister, stdout, stderr);
}

}  // namespace sim
