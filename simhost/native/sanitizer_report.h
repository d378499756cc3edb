// The sanitized simulator's reports (AddressSanitizer, UndefinedBehavior-
// Sanitizer): a report is a failure of the run like a crash. The report is
// written to a file of the process's own instead of the standard error; when
// the sanitizer ends the process, its report is read back and taken apart,
// and a report made while the plugin has control (its code, or the host's
// answer to a call of it) ends the run from the script's thread
// (failScriptHere): its outputs are written, its summary and page show the
// report, and the process ends after it.
#pragma once

#include <string>
#include <vector>

#include "simhost/run/run_failure.h"

namespace sim {

// What a report says: the sanitizer, its error type, and the first frame in
// the plugin's code (function, file relative to the plugin's sources, line),
// empty and 0 when no frame is the plugin's.
struct SanitizerReport {
    std::string tool;  // "AddressSanitizer", "UndefinedBehaviorSanitizer"
    std::string kind;  // "stack-buffer-overflow", "heap-use-after-free", "float-divide-by-zero", "SEGV"...
    std::string function, file;
    int line = 0;
    std::vector<std::string> firstLines;  // the report's, from its first line on
};

// Takes a report's text apart; module is the file name of the plugin's
// shared object, sources the folder its paths are made relative to.
SanitizerReport readSanitizerReport(const std::string& text, const std::string& module, const std::string& sources);

// The run's failure: its first line the message ("AddressSanitizer:
// stack-buffer-overflow in addNearbyVehicles(int) at effects/vehicles.cpp:22"),
// then "sanitizer: " and the kind as one JSON object for the tools (the
// hunt), then the report's first lines, each indented by two spaces (what
// the page shows).
std::string sanitizerFailure(const SanitizerReport& report);

// What the run record carries of it (its "sanitizer" object).
SanitizerFinding findingOf(const SanitizerReport& report);

// Sends the sanitizers' reports to a file and ends a run with each (above).
// Call once, before the first run; a no-op in a build without them.
void catchSanitizerReports(const std::string& module, const std::string& sources);

}  // namespace sim
