// trafficsurge-check's work: reads a trace that the simulator wrote (JSON
// Lines, one call a line) and judges it by the rules, record by record.
#pragma once

#include <istream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "rules/rules.h"
#include "simhost/trace/trace.h"

namespace check {

enum Status { passed = 0, violated = 1, unreadable = 2 };

struct Report {
    Status status = passed;
    // For a failure: "NAME:LINE: (frame F) what the rules prescribe there and
    // what came"; for a pass: the summary.
    std::string message;
    std::size_t records = 0;  // the calls' records, the end record left out
    std::optional<sim::TraceEnd> end;
    // What the trace was judged by, when not the shipped tuning (tuningNote).
    std::string tuning;
    // The edges and odd answers the trace reached: verdict.coverage.
    rules::RunVerdict verdict;
    // The failure as a record, for a status other than passed: the model's
    // (a rule broken, or a call it cannot judge), the run's as its end
    // record tells it ("run.failed", "run.stopped"), or the trace's own
    // ("trace.unreadable", "trace.cut", "trace.signal").
    std::optional<rules::Failure> failure;
};

// The report on a trace file that cannot be opened.
Report cannotOpen(const std::string& path);

// The report as one line of JSON, the checker's record: {"record":"check",
// "verdict":"pass"|"fail"|"unjudgeable","frames":N,"calls":N,"coverage":{...},
// "failure":{...}|null}. docs/hunting.md describes it.
std::string reportJson(const Report& report);

// Judges the trace read from in; name stands for it in the messages. A
// trace is whole when its end record, last, gives what it holds; one without
// it (cut short), or stopped by a signal, is refused unless partial, which
// judges what is there and says so. A run that failed, or whose script
// stopped early, is a failure (violated) even when every call before it was
// as prescribed, and the message names the failure.
Report checkTrace(std::istream& in, const std::string& name, bool partial = false);

}  // namespace check
