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
            sim::Call call;
            if (!reader.next(line, call)) continue;
            calls.push_back(std::move(call));
        } catch (const sim::TraceError& e) {
            report.status = unreadable;
            report.message = name + ":" + std::to_string(number) + ": not a trace record: " + e.what();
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
    // By the values of the plugin that made the run; a trace without its
    // tuning record (one written before there was one) by the shipped values.
    sim::RunTuning tuning;
    if (reader.tuning) tuning = *reader.tuning;
    else tuning = {builtTuning, "shipped", "the trace: no tuning record"};
    report.tuning = tuningNote(tuning);
    report.verdict = rules::judgeRun(calls, tuning.values);

    // A tuning other than the shipped one is named in the verdict.
    const std::string by = report.tuning.empty() ? "" : " (" + report.tuning + ")";
    if (report.verdict.violation) {
        report.status = violated;
        report.message =
            at(name, lines, calls, report.verdict.violation->call) + report.verdict.violation->message + by;
    } else if (report.verdict.unjudgeable) {
        report.status = unreadable;
        report.message = at(name, lines, calls, report.verdict.unjudgeable->call) +
                         "cannot be judged past here: " + report.verdict.unjudgeable->message;
    } else {
        report.message = name + ": " + std::to_string(report.records) + " records, " +
                         std::to_string(report.verdict.frames) + " frames (" +
                         std::to_string(report.verdict.activeFrames) +
                         " with the effect on): every call as the rules prescribe" + by;
    }
    return report;
}

}  // namespace check
