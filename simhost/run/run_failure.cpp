/*
 * Words the ways a plugin run can fail, then turns a finished failure into a record and its JSON.
 * Most messages name their place through stepName, since a step may be the load or the unload as
 * well as a frame. The record relies on a message's first line being the failure itself, with any
 * detail on the lines below.
 */
#include "simhost/run/run_failure.h"

#include <cinttypes>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "simhost/world/world.h"

namespace sim {

// The load and unload values share the int with frame numbers, so they are tested first; anything
// else is printed as a frame, unchecked.
std::string stepName(int step) {
    if (step == stepLoad) return "at load";
    if (step == stepUnload) return "at unload";
    return "frame " + std::to_string(step);
}

std::string notReturned(int seconds, int step) {
    return "the plugin did not return to the host within " + std::to_string(seconds) + " s (" + stepName(step) + ")";
}

std::string memoryPassed(int mb, int step) {
    return "the plugin's process passed " + std::to_string(mb) + " MB (" + stepName(step) + ")";
}

std::string tooManyCalls(int frame) {
    return "more than " + std::to_string(maxFrameCalls) + " calls in frame " + std::to_string(frame);
}

std::string stackGuardOverrun(const std::string& place) {
    return "the stack guard: a buffer on the plugin's stack was overrun, at " + place;
}

namespace {
std::string hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// faultText indexes this by the numeric value of CpuFault, so the order must follow the
// enumerators and a new one needs a name here.
constexpr const char* cpuFaultNames[] = {
    "access violation",         "stack overflow",   "illegal instruction",      "privileged instruction",
    "integer division by zero", "integer overflow", "floating-point exception", "bus error"};
}  // namespace

// With a null access, an access violation gives neither access nor address. A bus error gives its
// address regardless; the other kinds ignore both.
std::string faultText(CpuFault fault, const std::string& place, const char* access, std::uint64_t address) {
    std::string text = cpuFaultNames[static_cast<int>(fault)];
    if (fault == CpuFault::accessViolation && access) text += std::string(" ") + access + " " + hex(address);
    if (fault == CpuFault::busError) text += " on " + hex(address);
    return text + " at " + place;
}

std::string exceptionThrownOut() { return "a C++ exception thrown out of the plugin"; }

// What counts is whether a status is held, not its value, so a status of 0 is still printed.
std::string processEnded(std::optional<std::uint32_t> status, int step) {
    return "the plugin ended the process" + (status ? " with status " + std::to_string(*status) : std::string()) +
           " (" + stepName(step) + ")";
}

std::string calledAbort(int step) { return "the plugin called abort (" + stepName(step) + ")"; }

std::string scriptStopped(int framesRun, int frames) {
    return "the script stopped after " + std::to_string(framesRun) + " of " + std::to_string(frames) + " frames";
}

std::string unknownNative(int frame, std::uint64_t hash) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%016" PRIX64, hash);
    return "frame " + std::to_string(frame) + ": the plugin called a native that is not in the table: " + text;
}

std::string tooManyArgs(int frame) {
    return "frame " + std::to_string(frame) + ": the plugin gave a native more than " + std::to_string(maxArgs) +
           " argument slots";
}

// The step goes at the end of the first line, so lines below stay as they were: "x", newline, "y"
// in frame 3 becomes "x (frame 3)", newline, "y".
std::string inStep(const std::string& what, int step) {
    const std::string at = " (" + stepName(step) + ")";
    const auto end = what.find('\n');
    return end == std::string::npos ? what + at : what.substr(0, end) + at + what.substr(end);
}

rules::Failure failureRecord(const RunFailure& failure) {
    rules::Failure record;
    const RunFailureKind& kind = kindOf(failure.id);
    record.rule = kind.rule;
    record.requirement = kind.sentence;
    record.frame = failure.step;
    // Without a newline, find gives npos and the whole message is taken.
    record.why = failure.message.substr(0, failure.message.find('\n'));
    record.message = failure.message;
    record.site = failure.site;
    return record;
}

std::string runFailureJson(const RunFailure& failure) {
    std::string json = rules::failureJson(failureRecord(failure));
    if (!failure.sanitizer) return json;
    const SanitizerFinding& s = *failure.sanitizer;
    const nlohmann::ordered_json finding = {
        {"tool", s.tool}, {"kind", s.kind}, {"function", s.function}, {"file", s.file}, {"line", s.line}};
    // One more field of the same object.
    json.pop_back();
    // The object's closing brace is off by now and is put back at the end. The replace handler
    // substitutes invalid UTF-8 in the finding's strings, where the default would throw.
    return json + ",\"sanitizer\":" + finding.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
           "}";
}

}  // namespace sim
