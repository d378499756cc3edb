// trafficsurge-check's work: reads a trace that the simulator wrote (JSON
// Lines, one call a line) and judges it by the rules, record by record.
#pragma once

#include <istream>
#include <set>
#include <string>
#include <vector>

#include "rules/rules.h"

namespace check {

enum Status { passed = 0, violated = 1, unreadable = 2 };

struct Report {
    Status status = passed;
    // For a failure: "NAME:LINE: (frame F) what the rules prescribe there and
    // what came"; for a pass: the summary.
    std::string message;
    std::size_t records = 0;
    rules::RunVerdict verdict;
    // The odd host answers the trace holds (see conditionNames).
    std::set<std::string> seen;
};

// The conditions a run should hold to judge the plugin where it can go
// wrong, in the order the summary lists them.
const std::vector<std::string>& conditionNames();

// Judges the trace read from in; name stands for it in the messages.
Report checkTrace(std::istream& in, const std::string& name);

}  // namespace check
