// libFuzzer target: the trace reader and the checker. The input is a trace
// file's text. What they promise: the verdict on any input is 0, 1 or 2,
// with a message that names the trace (and the line, for 1 and for a record
// refused), and never a crash or an exception; and the reader takes only
// what the writer writes, so every record it takes is, as JSON, the record
// that sim::traceLine (or, for the end record, sim::endLine) writes for what
// was read; and a trace cut short, without its end record, never passes.
// The first difference traps.
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "checker/check.h"
#include "simhost/trace/trace.h"

namespace {

const std::string traceName = "fuzz.jsonl";

[[noreturn]] void violation(const std::string& what) {
    std::fprintf(stderr, "fuzz_trace: %s\n", what.c_str());
    __builtin_trap();
}
void expect(bool ok, const std::string& what) {
    if (!ok) violation(what);
}

// The lines the checker reads, blank ones left out as it leaves them, with
// their numbers.
struct Line {
    std::size_t number;
    std::string text;
};
std::vector<Line> recordLines(const std::string& text) {
    std::vector<Line> lines;
    std::istringstream in(text);
    std::string line;
    for (std::size_t number = 1; std::getline(in, line); ++number)
        if (line.find_first_not_of(" \t\r") != std::string::npos) lines.push_back({number, line});
    return lines;
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    check::Report report;
    try {
        std::istringstream in(text);
        report = check::checkTrace(in, traceName);
    } catch (const std::exception& e) {
        violation(std::string("the checker threw: ") + e.what());
    }
    expect(report.status == check::passed || report.status == check::violated || report.status == check::unreadable,
           "a verdict outside 0, 1 and 2: " + std::to_string(report.status));
    expect(startsWith(report.message, traceName + ":"), "a message that does not name the trace: " + report.message);

    // Every record the reader takes reads as what the writer writes for it;
    // the first it refuses is the one the checker names.
    sim::TraceReader reader;
    bool refused = false;
    for (const Line& line : recordLines(text)) {
        sim::Call call;
        bool isCall = true;
        try {
            isCall = reader.next(line.text, call);
        } catch (const sim::TraceError& e) {
            // A brace alone on the first line is taken for a scenario file.
            const bool scenario =
                line.number == 1 && line.text.substr(0, line.text.find_last_not_of(" \t\r") + 1) == "{";
            const std::string at = scenario ? traceName + ": a scenario file, not a trace"
                                            : traceName + ":" + std::to_string(line.number) + ": not a trace record: ";
            expect(report.status == check::unreadable && startsWith(report.message, at),
                   "record refused at line " + std::to_string(line.number) + " (" + e.what() +
                       ") but the checker says: " + report.message);
            expect(report.message.size() > at.size(), "a refusal that does not say why");
            refused = true;
            break;
        }
        // Not a call's: the end record (the last) or the tuning record (the first).
        const std::string written = isCall       ? sim::traceLine(call)
                                    : reader.end ? sim::endLine(*reader.end)
                                                 : sim::tuningTraceLine(*reader.tuning);
        expect(nlohmann::json::parse(line.text) == nlohmann::json::parse(written),
               "line " + std::to_string(line.number) + " is taken as " + written);
    }
    if (!refused && report.status != check::passed) {
        // A verdict on the calls: it names the line of a record, and its
        // frame; or the end record's line, and how the run ended; or where a
        // trace without its end stops.
        const std::string after = report.message.substr(traceName.size());
        const bool atLine = after.size() > 2 && after[1] >= '1' && after[1] <= '9';
        const bool onCall = atLine && after.find(": (frame ") != std::string::npos;
        const bool onEnd = atLine && reader.end && after.find(": the run ") != std::string::npos;
        const bool cut = !reader.end && after.rfind(": the trace stops after frame ", 0) == 0 &&
                         after.find(", with no end record: cut short?") != std::string::npos;
        expect(after == ": no records" || onCall || onEnd || cut, "a verdict that names no record: " + report.message);
    }
    // A trace without its end record never passes as whole.
    if (!refused && !reader.end)
        expect(report.status != check::passed, "a trace without its end record passed: " + report.message);
    return 0;
}
