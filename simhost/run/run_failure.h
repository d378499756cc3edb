// Every way a run can end by itself failing, rather than by a rule of the
// model broken: each has a stable id ("run.crash") and one sentence of what
// it is, kept here and nowhere else, so that a tool tells failures apart by
// their id and never by their wording. Both host paths (native, Wine) end a
// run with a RunFailure; the run record (--json) carries it as a
// rules::Failure whose rule is the id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rules/failure.h"

namespace sim {

enum class RunFailureId : std::uint8_t {
    none,
    crash,
    stackGuard,
    exception,
    exit,
    abort,
    time,
    memory,
    callsPerFrame,
    noEnd,
    sanitizer,
    pluginRefused,
    unknownNative,
    tooManyArgs,
    output,
    stopped,
    host,
    count
};

struct RunFailureKind {
    RunFailureId id;
    std::string_view rule;
    std::string_view sentence;
};

inline constexpr RunFailureKind runFailureKinds[] = {
    {RunFailureId::none, "", ""},
    {RunFailureId::crash, "run.crash",
     "The plugin's code must not fault: no access violation, illegal instruction, division by zero or stack "
     "overflow."},
    {RunFailureId::stackGuard, "run.stack-guard", "The plugin must not overrun a buffer on its own stack."},
    {RunFailureId::exception, "run.exception", "No C++ exception may leave the plugin's code."},
    {RunFailureId::exit, "run.exit", "The plugin must not end its host's process."},
    {RunFailureId::abort, "run.abort", "The plugin must not call abort (nor end through std::terminate)."},
    {RunFailureId::time, "run.time", "The plugin must give control back to its host within the run's timeout."},
    {RunFailureId::memory, "run.memory", "The plugin's process must stay within the run's memory bound."},
    {RunFailureId::callsPerFrame, "run.calls-per-frame",
     "The plugin must make at most the host's bound of calls in one frame."},
    {RunFailureId::noEnd, "run.no-end", "The plugin's script must never return: it runs until the last frame."},
    {RunFailureId::sanitizer, "run.sanitizer", "The plugin must run without a sanitizer's report."},
    {RunFailureId::pluginRefused, "run.plugin-refused",
     "The plugin must load, import only what its host exports and register a script."},
    {RunFailureId::unknownNative, "run.unknown-native", "The plugin must call only the natives in the host's table."},
    {RunFailureId::tooManyArgs, "run.too-many-args",
     "The plugin must give a native no more argument slots than the host holds."},
    {RunFailureId::output, "run.output", "Every output the run was asked for must be written."},
    {RunFailureId::stopped, "run.stopped", "The run must not be stopped from outside before its last frame."},
    {RunFailureId::host, "run.host", "The host must be able to set up the run (its fibers, threads, watchdog)."},
};
static_assert(std::size(runFailureKinds) == static_cast<std::size_t>(RunFailureId::count), "a row for every id");
inline constexpr bool runFailureKindsInOrder = [] {
    for (std::size_t i = 0; i < std::size(runFailureKinds); ++i)
        if (static_cast<std::size_t>(runFailureKinds[i].id) != i) return false;
    return true;
}();
static_assert(runFailureKindsInOrder, "the rows in the order of RunFailureId");

inline const RunFailureKind& kindOf(RunFailureId id) { return runFailureKinds[static_cast<std::size_t>(id)]; }

// The steps in which the host hands the plugin control: its load, its
// unload, or a frame (its number, from 0).
inline constexpr int stepLoad = -1;
inline constexpr int stepUnload = -2;
// For a failure seen where the step is not known: the run's driver fills in
// the frame it was in.
inline constexpr int stepUnknown = -3;
// "at load", "at unload" or "frame F".
std::string stepName(int step);

// The words of the failures that both paths meet alike, after "surge sim: ".
// "the plugin did not return to the host within 10 s (frame F)"
std::string notReturned(int seconds, int step);
// "the plugin's process passed 2048 MB (frame F)"
std::string memoryPassed(int mb, int step);
// "more than 1000000 calls in frame F"
std::string tooManyCalls(int frame);
// "the stack guard: a buffer on the plugin's stack was overrun, at PLACE"
std::string stackGuardOverrun(const std::string& place);
// The processor's faults, as both paths name them: "access violation
// writing 0x10 at PLACE" (access "reading", "writing", "executing", or none
// when the processor gives no address), "bus error on 0x... at PLACE",
// "illegal instruction at PLACE", ...
enum class CpuFault {
    accessViolation,
    stackOverflow,
    illegalInstruction,
    privilegedInstruction,
    integerDivision,
    integerOverflow,
    floatingPoint,
    busError
};
std::string faultText(CpuFault fault, const std::string& place, const char* access = nullptr,
                      std::uint64_t address = 0);
// "a C++ exception thrown out of the plugin"
std::string exceptionThrownOut();
// "the plugin ended the process (frame F)", with its status when known
std::string processEnded(std::optional<std::uint32_t> status, int step);
// "the plugin called abort (frame F)"
std::string calledAbort(int step);
// "the script stopped after 3 of 50 frames"
std::string scriptStopped(int framesRun, int frames);
// "frame F: the plugin called a native that is not in the table: 0x0123456789ABCDEF"
std::string unknownNative(int frame, std::uint64_t hash);
// "frame F: the plugin gave a native more than 32 argument slots"
std::string tooManyArgs(int frame);

// A fault's message with its step: "... (frame F)", the step ending the
// first line where more lines follow (a sanitizer's report).
std::string inStep(const std::string& what, int step);

// What a sanitizer's report says, as the tools read it: the sanitizer, its
// error type, and the first frame in the plugin's code (function, file
// relative to the plugin's sources, line), empty and 0 when none is.
struct SanitizerFinding {
    std::string tool;  // "AddressSanitizer", "UndefinedBehaviorSanitizer"
    std::string kind;  // "stack-buffer-overflow", "heap-use-after-free", "float-divide-by-zero", "SEGV"...
    std::string function, file;
    int line = 0;
};

// How a run ended by itself failing. message is what people read after
// "surge sim: " (it may go on over more lines: a sanitizer's report); step
// the step it failed in (stepLoad, stepUnload or a frame); site the plugin's
// place ("TrafficSurge.asi+0x17ac") where one is known.
struct RunFailure {
    RunFailureId id = RunFailureId::none;
    std::string message;
    int step = 0;
    std::string site;
    std::optional<SanitizerFinding> sanitizer;

    bool failed() const { return id != RunFailureId::none; }
};

inline RunFailure runFailure(RunFailureId id, std::string message, int step, std::string site = "") {
    return {id, std::move(message), step, std::move(site), std::nullopt};
}

// As a record of the rules' kind: the rule its id, the frame its step (-1 at
// load, -2 at unload), why its message's first line, no call.
rules::Failure failureRecord(const RunFailure& failure);

// The record as one line of JSON: rules::failureJson, and for a sanitizer's
// finding a "sanitizer" object ({"tool","kind","function","file","line"})
// after its fields.
std::string runFailureJson(const RunFailure& failure);

}  // namespace sim
