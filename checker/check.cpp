/*
 * Turns a trace into a Report. checkTrace parses the stream into calls, refuses input that is
 * unreadable or cut short, and hands the calls to rules::judgeRun. The outcomes are then ranked: a
 * broken rule, a call that cannot be judged, a run that failed or stopped, a run ended by a
 * signal, and only then a pass. reportJson writes the finished Report as one line.
 */
#include "check.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "simhost/trace/trace.h"

namespace check {

namespace {
// The place of the calls' record index within its frame: how many records
// of its frame come before it (after the scriptWait, or the load's
// scriptRegister, before it).
std::size_t inFrame(const std::vector<sim::Call>& calls, std::size_t index) {
    // With scriptWait records at 4 and 10, index 13 walks back to start 11 and gives 2. Index 10
    // itself gives 5, since a scriptWait counts as the last record of the frame it ends.
    std::size_t start = index;
    while (start > 0 && calls[start - 1].fn != sim::Fn::scriptWait && calls[start - 1].fn != sim::Fn::scriptRegister)
        --start;
    return index - start;
}

std::string at(const std::string& name, const std::vector<std::size_t>& lines, const std::vector<sim::Call>& calls,
               std::size_t index) {
    // calls and lines run in parallel, one line number per call. The line cannot be worked out
    // from the index, because blank lines and records that are not calls take up lines too.
    return name + ":" + std::to_string(lines[index]) + ": " +
           rules::placeOf(calls[index].frame, inFrame(calls, index)) + " ";
}

// "frame F, call K": the last record read, as placeOf numbers calls.
std::string lastPlace(const std::vector<sim::Call>& calls) {
    // Needs at least one call, or size() - 1 would wrap around. inFrame counts from 0, hence the +
    // 1: a record with two before it in its frame is call 3.
    const std::size_t last = calls.size() - 1;
    return "frame " + std::to_string(calls[last].frame) + ", call " + std::to_string(inFrame(calls, last) + 1);
}
// A failure of the trace or of the run, which no rule of the model names.
rules::Failure failureOf(const char* rule, const char* requirement, const std::string& message, int frame = 0) {
    rules::Failure f;
    f.rule = rule;
    f.requirement = requirement;
    f.frame = frame;
    // The same text serves as reason and message, as there is no model finding to tell them apart.
    // The frame stays 0 where no frame is known.
    f.why = message;
    f.message = message;
    return f;
}
constexpr const char* readable = "A trace holds one record a line, each as the simulator writes it.";
}  // namespace

Report cannotOpen(const std::string& path) {
    Report report;
    report.status = unreadable;
    report.message = path + ": cannot be opened";
    report.failure = failureOf("trace.unreadable", readable, report.message);
    return report;
}

std::string reportJson(const Report& report) {
    // ordered_json keeps the order of insertion, so the coverage keys follow reachClasses and the
    // fields below come out as listed.
    nlohmann::ordered_json coverage = nlohmann::ordered_json::object();
    for (const rules::ReachClass& c : rules::reachClasses)
        coverage[std::string(c.name)] = report.verdict.coverage[c.id];
    // Every status but passed and violated reads as unjudgeable, a file that cannot be opened
    // included.
    const char* verdict = report.status == passed ? "pass" : report.status == violated ? "fail" : "unjudgeable";
    nlohmann::ordered_json j = {
        {"record", "check"},
        {"verdict", verdict},
        {"frames", report.verdict.frames},
        {"calls", report.verdict.judgedCalls},
        {"coverage", coverage},
        {"failure", report.failure ? nlohmann::ordered_json::parse(rules::failureJson(*report.failure))
                                   : nlohmann::ordered_json(nullptr)},
    };
    // Indent -1 keeps the object on one line. The replace handler writes a replacement character
    // for invalid UTF-8, where the default one would throw.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Report checkTrace(std::istream& in, const std::string& name, bool partial) {
    Report report;
    std::vector<sim::Call> calls;
    std::vector<std::size_t> lines;
    // One reader serves all lines, since the tuning and end records it meets are read from it
    // after the loop.
    sim::TraceReader reader;
    std::size_t endLine = 0;
    std::string line;
    for (std::size_t number = 1; std::getline(in, line); ++number) {
        // A skipped line still raises number, so messages give the line as an editor shows it.
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        try {
            sim::Call call;
            if (!reader.next(line, call)) {
                // No call came from this line, so it enters neither calls nor lines. endLine keeps
                // the last such line and reaches a message only when reader.end is set.
                endLine = number;
                continue;
            }
            calls.push_back(std::move(call));
        } catch (const sim::TraceError& e) {
            report.status = unreadable;
            // A trace holds one record a line; a scenario file opens with a
            // brace alone on its first line.
            if (number == 1 && line.substr(0, line.find_last_not_of(" \t\r") + 1) == "{")
                report.message = name + ": a scenario file, not a trace: run it with ./surge sim " + name +
                                 " --check, or write its trace with --trace FILE.jsonl and check that";
            else report.message = name + ":" + std::to_string(number) + ": not a trace record: " + e.what();
            report.failure = failureOf("trace.unreadable", readable, report.message);
            return report;
        }
        // Reached only after a call was stored, which keeps lines the same length as calls.
        lines.push_back(number);
    }
    // getline stops in the same way at the end of the input and on a read error; only bad() tells
    // the two apart.
    if (in.bad()) {
        report.status = unreadable;
        report.message = name + ": cannot be read";
        report.failure = failureOf("trace.unreadable", readable, report.message);
        return report;
    }
    // An end record alone is enough to go on, even with no calls.
    if (calls.empty() && !reader.end) {
        report.status = unreadable;
        report.message = name + ": no records";
        report.failure = failureOf("trace.unreadable", readable, report.message);
        return report;
    }
    // Without an end record there is at least one call here, thanks to the check above; lastPlace
    // and calls.back() rely on that.
    if (!reader.end && !partial) {
        report.status = unreadable;
        report.message = name + ": the trace stops after " + lastPlace(calls) +
                         ", with no end record: cut short? (--partial judges what it holds)";
        report.failure = failureOf("trace.cut", "A whole trace ends with its end record, which says how its run ended.",
                                   report.message, calls.back().frame);
        return report;
    }
    report.records = calls.size();
    report.end = reader.end;
    // By the values of the plugin that made the run; a trace without its
    // tuning record (one written before there was one) by the shipped values.
    sim::RunTuning tuning;
    if (reader.tuning) tuning = *reader.tuning;
    else tuning = {builtTuning, "shipped", "the trace: no tuning record"};
    report.tuning = tuningNote(tuning);
    report.verdict = rules::judgeRun(calls, tuning.values);

    // A tuning other than the shipped one is named in the verdict.
    const std::string by = report.tuning.empty() ? "" : " (" + report.tuning + ")";
    const std::string endAt = name + ":" + std::to_string(endLine) + ": ";
    const bool signalled = reader.end && reader.end->reason == sim::EndReason::signal;
    // The model's findings come before the end record's: a run that broke a rule and then crashed
    // is reported for the rule, with the place of the offending call.
    if (report.verdict.violation) {
        report.status = violated;
        report.message =
            at(name, lines, calls, report.verdict.violation->call) + report.verdict.violation->message + by;
        report.failure = report.verdict.violation->record;
    } else if (report.verdict.unjudgeable) {
        report.status = unreadable;
        report.message = at(name, lines, calls, report.verdict.unjudgeable->call) +
                         "cannot be judged past here: " + report.verdict.unjudgeable->message;
        report.failure = report.verdict.unjudgeable->record;
    } else if (reader.end &&
               (reader.end->reason == sim::EndReason::failed || reader.end->reason == sim::EndReason::stopped)) {
        // The calls before the failure were as prescribed; the run was not.
        report.status = violated;
        // For example "NAME:42: the run failed in frame 3, after 40 records as the rules
        // prescribe: ...". partial plays no part in this branch, so it does not excuse such a run.
        report.message = endAt + "the run " + (reader.end->reason == sim::EndReason::failed ? "failed" : "stopped") +
                         " in frame " + std::to_string(reader.end->frames) + ", after " +
                         std::to_string(report.records) + " records as the rules prescribe: " + reader.end->failure;
        const bool failed = reader.end->reason == sim::EndReason::failed;
        report.failure = failureOf(failed ? "run.failed" : "run.stopped",
                                   failed ? "A run ends without failing: no crash, no bound of the host passed."
                                          : "A run's script runs every frame of its world.",
                                   reader.end->failure, reader.end->frames);
    } else if (signalled && !partial) {
        // Nothing was found broken, so the status is unreadable and not violated. With partial
        // set, the same trace falls through to the pass below.
        report.status = unreadable;
        report.message = endAt + "the run was stopped from outside in frame " + std::to_string(reader.end->frames) +
                         " (" + reader.end->failure + "): not a whole run (--partial judges what it holds)";
        report.failure = failureOf("trace.signal", "A whole trace is of a run that was not stopped from outside.",
                                   report.message, reader.end->frames);
    } else {
        // A trace that is not whole gets here only with partial set, either without an end record
        // or stopped by a signal; the text says which.
        const bool whole = reader.end && !signalled;
        report.message = name + ": " + (whole ? "" : "partial: ") + std::to_string(report.records) + " records, " +
                         std::to_string(report.verdict.frames) + " frames (" +
                         std::to_string(report.verdict.activeFrames) +
                         " with the effect on): every call as the rules prescribe" +
                         (whole        ? ""
                          : reader.end ? ", up to where the run was stopped (" + reader.end->failure + ")"
                                       : ", as far as the trace goes (it has no end record)") +
                         by;
    }
    return report;
}

}  // namespace check
