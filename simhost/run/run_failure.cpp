#include "simhost/run/run_failure.h"

#include <nlohmann/json.hpp>

#include "simhost/world/world.h"

namespace sim {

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
    return json + ",\"sanitizer\":" + finding.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
           "}";
}

}  // namespace sim
