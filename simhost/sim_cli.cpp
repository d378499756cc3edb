/*
 * Reads the command-line options that choose and shape a run, loads the scenario they name, and
 * reports the result afterwards. A caller offers its arguments to readSimArgument one at a time,
 * then calls checkSimOptions once, and only then scenarioOf, which relies on a single source
 * having been chosen. After the run, reportRun writes the requested files, prints the summary and
 * turns what went wrong into the exit status.
 */
#include "sim_cli.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "random_world.h"
#include "scenario_file.h"

namespace sim {

namespace {
// Takes decimal, or hexadecimal after "0x", with no sign or spaces, and writes out only on
// success. A bare "0x" is read as decimal and fails at the x.
bool parseUnsigned(const std::string& text, std::uint64_t max, std::uint64_t& out) {
    if (text.empty()) return false;
    int base = 10;
    std::size_t start = 0;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        start = 2;
    }
    std::uint64_t value = 0;
    for (std::size_t i = start; i < text.size(); ++i) {
        const char c = text[i];
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return false;
        // Tests for overflow before multiplying. With a max of 1000000, a value of 100000 and a
        // next digit of 1, the limit is 999999 / 10 = 99999, so 1000001 is refused; with a next
        // digit of 0 the limit is 100000 and the number passes.
        if (value > (max - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) return false;
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    }
    out = value;
    return true;
}

// Leaves i on the value, so the caller's usual step to the next argument skips both. The value is
// taken as it stands, even if it begins with a dash.
const std::string& valueOf(const std::vector<std::string>& args, std::size_t& i) {
    if (i + 1 >= args.size()) throw UsageError(args[i] + " needs a value");
    return args[++i];
}
}  // namespace

bool readSimArgument(const std::vector<std::string>& args, std::size_t& i, SimOptions& options) {
    const std::string& arg = args[i];
    if (arg == "--random") {
        const std::string& value = valueOf(args, i);
        if (!parseUnsigned(value, UINT64_MAX, options.seed))
            throw UsageError("--random: expected a seed, a whole number from 0 to 18446744073709551615, got \"" + value + "\"");
        // A separate flag, because 0 is a valid seed and cannot mean "not given".
        options.random = true;
    } else if (arg == "--frames") {
        const std::string& value = valueOf(args, i);
        std::uint64_t frames;
        // Zero is refused because a frames of 0 in the options means that --frames was absent.
        if (!parseUnsigned(value, 1000000, frames) || frames == 0)
            throw UsageError("--frames: expected a number of frames from 1 to 1000000, got \"" + value + "\"");
        options.frames = static_cast<int>(frames);
    } else if (arg == "--trace") {
        options.tracePath = valueOf(args, i);
    } else if (arg == "--plot") {
        options.plotPath = valueOf(args, i);
    } else if (arg == "--html") {
        options.htmlPath = valueOf(args, i);
    } else if (arg == "--case") {
        options.caseName = valueOf(args, i);
    } else if (!arg.empty() && arg[0] != '-' && arg.size() > 5 && arg.compare(arg.size() - 5, 5, ".json") == 0) {
        // A repeated option overrides the earlier one, but a second scenario file is an error.
        if (!options.scenarioFile.empty()) throw UsageError("more than one scenario file: " + options.scenarioFile + ", " + arg);
        options.scenarioFile = arg;
    } else {
        // Nothing has changed at this point, i included, so the caller can try the argument as one
        // of its own.
        return false;
    }
    return true;
}

void checkSimOptions(const SimOptions& options) {
    // An empty case name counts as no case, so it does not satisfy the check on its own.
    const int sources = (options.scenarioFile.empty() ? 0 : 1) + (options.random ? 1 : 0) + (options.caseName.empty() ? 0 : 1);
    if (sources != 1) throw UsageError("give one of SCENARIO.json, --random SEED or --case NAME");
}

Scenario scenarioOf(const SimOptions& options) {
    // Must not be called for a --case run, which would end up here loading a file with an empty
    // path.
    Scenario scenario = options.random ? randomScenario(options.seed, options.frames ? options.frames : defaultRandomFrames)
                                       : loadScenarioFile(options.scenarioFile);
    // For a file this overrides its own count. A smaller number leaves later events unapplied; a
    // larger one runs on with only the clock step.
    if (options.frames) scenario.frames = options.frames;
    return scenario;
}

std::string runTitle(const SimOptions& options) {
    if (options.random) return "seed " + std::to_string(options.seed);
    if (!options.caseName.empty()) return "case " + options.caseName;
    // Both separators count, so "runs/a.json" and "runs\a.json" both give "a.json".
    const std::size_t slash = options.scenarioFile.find_last_of("/\\");
    return slash == std::string::npos ? options.scenarioFile : options.scenarioFile.substr(slash + 1);
}

// A failure sets the status to 1 but does not stop the report, so the summary is still printed
// when the trace cannot be written.
int reportRun(const SimOptions& options, const std::vector<Call>& calls, const SpeedLog& speeds, int frames, int framesRun,
              bool unknownNative, bool withRegister, std::FILE* out, std::FILE* err,
              const std::map<std::int32_t, std::string>& names) {
    int status = 0;
    if (!options.tracePath.empty()) {
        std::ofstream trace(options.tracePath, std::ios::binary);
        writeTrace(trace, calls, withRegister);
        // Closed before the test because buffered output may reach the disk only now, and a
        // failure in that last write would otherwise go unnoticed.
        trace.close();
        if (!trace) {
            std::fprintf(err, "%s: cannot be written: %s\n", options.tracePath.c_str(), std::strerror(errno));
            status = 1;
        }
    }
    const std::vector<FrameSummary> summary = summarize(calls, frames);
    std::fputs(formatSummary(summary).c_str(), out);
    if (!options.plotPath.empty()) {
        std::ofstream plot(options.plotPath, std::ios::binary);
        plot << plotSvg(speeds, summary, PlotLabels{names, plotMarks(calls, frames)});
        plot.close();
        if (!plot) {
            std::fprintf(err, "%s: cannot be written: %s\n", options.plotPath.c_str(), std::strerror(errno));
            status = 1;
        }
    }
    if (unknownNative) {
        // Only the first such call is printed, to keep a plugin that repeats it in each frame from
        // filling the output. The status becomes 1 even if the loop finds no matching call.
        for (const Call& call : calls)
            if (call.fn == Fn::native && call.name == "unknown") {
                std::fprintf(err, "frame %d: the plugin called a native that is not in the table: 0x%016llX\n", call.frame,
                             static_cast<unsigned long long>(call.hash));
                break;
            }
        status = 1;
    }
    if (framesRun < frames) {
        std::fprintf(err, "the script stopped after %d of %d frames\n", framesRun, frames);
        status = 1;
    }
    std::fflush(out);
    return status;
}

}  // namespace sim
