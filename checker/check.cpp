/*
 * Turns a trace into a Report in three steps: each line is parsed into a call, the whole run is
 * judged by rules::judgeRun, and the odd host answers are gathered by name. calls and lines run in
 * parallel, so a call index in the verdict leads back to its line in the input. Reading stops at
 * the first line that is no record, and then nothing is judged.
 */
#include "check.h"

#include <stdexcept>

#include "simhost/trace/trace.h"

namespace check {

namespace {
// The answers that the conditions look at, by role name as the trace writes it.
std::int32_t handleAnswer(const sim::Call& c) { return c.result.empty() ? 0 : static_cast<std::int32_t>(c.result[0]); }

// Looks at the host's answers alone, not at how the plugin reacted to them. The indexes into n are
// positions in conditionNames, so an entry moved there must be moved here too; index 9 is left to
// checkTrace, which takes it from the verdict.
void noteConditions(const std::vector<sim::Call>& calls, std::set<std::string>& seen) {
    const std::vector<std::string>& n = conditionNames();
    bool clockRead = false;
    std::uint64_t lastClock = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const sim::Call& c = calls[i];
        if (c.fn == sim::Fn::GetSystemTimeAsFileTime) {
            if (clockRead && c.fileTime < lastClock) seen.insert(n[0]);
            clockRead = true;
            lastClock = c.fileTime;
        } else if (c.fn == sim::Fn::GetAsyncKeyState) {
            // -32768 is 0x8000 as a signed 16-bit value, the down bit alone. A 1, or -32767
            // (0x8001), has the low bit set and counts as odd.
            if (c.keyResult != 0 && c.keyResult != -32768) seen.insert(n[1]);
        }
        if (c.fn != sim::Fn::native) continue;
        for (std::uint64_t slot : c.result)
            if (slot >> 32 != 0) seen.insert(n[3]);
        const std::uint32_t answer = c.result.empty() ? 0 : static_cast<std::uint32_t>(c.result[0]);
        if ((c.name == "localCharacter" || c.name == "vehicleOfCharacter" || c.name == "seatOccupant") &&
            handleAnswer(c) < 0)
            seen.insert(n[2]);
        if (c.name == "isCharacterInAnyVehicle" && answer == 0) seen.insert(n[4]);
        if (c.name == "entityExists" && answer == 0 && i > 0 && calls[i - 1].name == "localCharacter")
            seen.insert(n[5]);
        if (c.name == "entityHealth" && answer >= 0x80000000u) seen.insert(n[6]);
        if (c.name == "nearbyVehicles") {
            // The count is compared as signed: 0xFFFFFFFF is -1 and not a count of 100 or more.
            if (static_cast<std::int32_t>(answer) >= 100) seen.insert(n[7]);
            for (std::int32_t h : c.entries) {
                if (h == 0) seen.insert(n[8]);
                if (h < 0) seen.insert(n[2]);
            }
        }
    }
}

std::string at(const std::string& name, const std::vector<std::size_t>& lines, const std::vector<sim::Call>& calls,
               std::size_t index) {
    // The frame's first call: just after the scriptWait (or the load's
    // scriptRegister) before it.
    std::size_t start = index;
    // With the last wait at index 33, a call at index 38 gets start 34 and the offset 4; the
    // frame's first call has offset 0.
    while (start > 0 && calls[start - 1].fn != sim::Fn::scriptWait && calls[start - 1].fn != sim::Fn::scriptRegister)
        --start;
    return name + ":" + std::to_string(lines[index]) + ": " + rules::placeOf(calls[index].frame, index - start) + " ";
}
}  // namespace

const std::vector<std::string>& conditionNames() {
    static const std::vector<std::string> names = {
        "clock set back",    "key state neither 0 nor down",
        "negative handle",   "dirty upper half",
        "player on foot",    "player missing",
        "negative health",   "count of 100 or more",
        "handle 0 reported", "vehicle leaving the list",
    };
    return names;
}

Report checkTrace(std::istream& in, const std::string& name) {
    Report report;
    std::vector<sim::Call> calls;
    std::vector<std::size_t> lines;
    sim::TraceReader reader;
    std::string line;
    for (std::size_t number = 1; std::getline(in, line); ++number) {
        // Blank lines are skipped but still counted, so number stays the line an editor shows.
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        try {
            calls.push_back(reader.read(line));
        } catch (const sim::TraceError& e) {
            report.status = unreadable;
            report.message = name + ":" + std::to_string(number) + ": not a trace record: " + e.what();
            return report;
        }
        lines.push_back(number);
    }
    // getline also ends the loop on a read error, and the calls read until then would pass for a
    // whole trace.
    if (in.bad()) {
        report.status = unreadable;
        report.message = name + ": cannot be read";
        return report;
    }
    if (calls.empty()) {
        report.status = unreadable;
        report.message = name + ": no records";
        return report;
    }
    report.records = calls.size();
    report.verdict = rules::judgeRun(calls);
    noteConditions(calls, report.seen);
    if (report.verdict.nodesRemoved > 0) report.seen.insert(conditionNames()[9]);

    // A violation outranks a point that cannot be judged when the verdict holds both.
    if (report.verdict.violation) {
        report.status = violated;
        report.message = at(name, lines, calls, report.verdict.violation->call) + report.verdict.violation->message;
    } else if (report.verdict.unjudgeable) {
        report.status = unreadable;
        report.message = at(name, lines, calls, report.verdict.unjudgeable->call) +
                         "cannot be judged past here: " + report.verdict.unjudgeable->message;
    } else {
        report.message = name + ": " + std::to_string(report.records) + " records, " +
                         std::to_string(report.verdict.frames) + " frames (" +
                         std::to_string(report.verdict.activeFrames) +
                         " with the effect on): every call as the rules prescribe";
    }
    return report;
}

}  // namespace check
