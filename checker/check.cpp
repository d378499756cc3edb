#include "check.h"

#include <stdexcept>

#include "simhost/trace/trace.h"

namespace check {

namespace {
std::string at(const std::string& name, const std::vector<std::size_t>& lines, const std::vector<sim::Call>& calls,
               std::size_t index) {
    // The frame's first call: just after the scriptWait (or the load's
    // scriptRegister) before it.
    std::size_t start = index;
    while (start > 0 && calls[start - 1].fn != sim::Fn::scriptWait && calls[start - 1].fn != sim::Fn::scriptRegister)
        --start;
    return name + ":" + std::to_string(lines[index]) + ": " + rules::placeOf(calls[index].frame, index - start) + " ";
}
}  // namespace

Report checkTrace(std::istream& in, const std::string& name) {
    Report report;
    std::vector<sim::Call> calls;
    std::vector<std::size_t> lines;
    sim::TraceReader reader;
    std::string line;
    for (std::size_t number = 1; std::getline(in, line); ++number) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        try {
            calls.push_back(reader.read(line));
        } catch (const sim::TraceError& e) {
            report.status = unreadable;
            // A trace holds one record a line; a scenario file opens with a
            // brace alone on its first line.
            if (number == 1 && line.substr(0, line.find_last_not_of(" \t\r") + 1) == "{")
                report.message = name + ": a scenario file, not a trace: run it with ./surge sim " + name +
                                 " --check, or write its trace with --trace FILE.jsonl and check that";
            else report.message = name + ":" + std::to_string(number) + ": not a trace record: " + e.what();
            return report;
        }
        lines.push_back(number);
    }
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
