/*
 * Turns failure and call records into one-line JSON for tools. failureJson and callRecordJson both
 * go through callJson, which passes each argument and answer to valueJson, so a call has the same
 * shape in either output. The ordered JSON type keeps the keys in the order written here, and both
 * dumps replace invalid UTF-8 instead of throwing on it.
 */
#include "rules/failure.h"

#include <cinttypes>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace rules {

namespace {

nlohmann::ordered_json valueJson(const Value& v) {
    // "0x", sixteen digits and the terminator take 19 of the 24 bytes. A string keeps all 64 bits
    // for readers that hold numbers as doubles.
    char bits[24];
    std::snprintf(bits, sizeof bits, "0x%016" PRIX64, v.bits);
    return {{"kind", v.kind}, {"text", v.text}, {"bits", bits}};
}

nlohmann::ordered_json callJson(const std::optional<CallRecord>& call) {
    if (!call) return nullptr;
    // Explicit arrays, because a default-constructed value is null: a call without arguments must
    // give [], not null.
    nlohmann::ordered_json args = nlohmann::ordered_json::array(), result = nlohmann::ordered_json::array();
    for (const Value& v : call->args) args.push_back(valueJson(v));
    for (const Value& v : call->result) result.push_back(valueJson(v));
    return {{"fn", call->fn}, {"args", args}, {"result", result}, {"text", call->text}};
}

}  // namespace

std::string callRecordJson(const CallRecord& call) {
    return callJson(call).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string failureJson(const Failure& f) {
    nlohmann::ordered_json j = {
        {"rule", f.rule},
        {"requires", f.requirement},
        {"frame", f.frame},
        {"call", f.call},
        {"expected", callJson(f.expected)},
        {"got", callJson(f.got)},
        {"entities", f.entities},
        {"why", f.why},
        {"message", f.message},
        {"site", f.site.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(f.site)},
    };
    // Messages quote what the plugin made, which may hold any bytes.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace rules
