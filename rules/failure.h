// A failure as a record: what the rules' model, the checker, the simulator
// and the diff report, printed for people (message) and as one JSON object
// for tools (failureJson), so that no tool reads another's English. Every
// way a run can fail is one: a rule of the model broken ("throw.velocity"),
// or the run itself failing ("run.crash"). Two failures are of one kind when
// their rule and their site agree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rules {

// One argument or answer as a person reads it (a float as a float, a handle
// in decimal, a time in ms with its ticks), with the raw slot beside it.
struct Value {
    // "float", "handle", "int", "model", "ticks" (the clock), "ms", "key",
    // "buffer" (bits: its capacity), "slot" (an address, or a slot of a
    // native the table does not know)
    std::string kind;
    std::string text;
    std::uint64_t bits = 0;
};

// A call, expected or made: its name, its decoded arguments and answer,
// and the whole as one line.
struct CallRecord {
    std::string fn;
    std::vector<Value> args;
    std::vector<Value> result;
    std::string text;
};

struct Failure {
    std::string rule;         // a stable id: the model's, or "run.<what>"
    std::string requirement;  // one sentence of what the rule requires
    int frame = 0;
    std::size_t call = 0;  // the call at fault within its frame, from 1; 0 when none is
    std::optional<CallRecord> expected;
    std::optional<CallRecord> got;
    std::vector<std::int32_t> entities;  // the handles it names
    std::string why;                     // one line: why the call made is wrong
    std::string message;                 // the whole, as people read it
    std::string site;                    // the plugin's call site ("TrafficSurge.asi+0x17ac"), empty when unknown
};

// The record as one line of JSON: {"rule":..., "requires":..., "frame":...,
// "call":..., "expected":{...}|null, "got":{...}|null, "entities":[...],
// "why":..., "message":..., "site":...|null}. docs/hunting.md describes it.
std::string failureJson(const Failure& failure);
// A call's record alone as one line of JSON: {"fn":..., "args":[...],
// "result":[...], "text":...}, as failureJson writes expected and got.
std::string callRecordJson(const CallRecord& call);

}  // namespace rules
