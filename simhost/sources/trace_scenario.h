// A scenario file that makes the host answer as a trace says it did
// (trafficsurge-sim --edit TRACE.jsonl OUT.json --from-trace DESCRIPTION).
//
// Every answer of the trace is given back call by call: an entity's answers
// as its answer lists, frame by frame; localCharacter's as the world's field,
// or its list when a frame had more than one answer; a nearby answer by
// character, its counts as a list when they differ; the models' tests by
// model; the clock as the trace read it; the keys by their state; the upper
// halves by native; the host's ways that each frame's scriptWait record
// names (one result buffer, a filled stack). The worlds so made, frame by
// frame, are written by the scenario writer (scenario_export.h). Run through
// the same plugin, the scenario makes the same calls.
#pragma once

#include <string>
#include <vector>

#include "simhost/sources/scenario_file.h"

namespace sim {

// A trace that no scenario file can give back: a host that answered one
// question two ways in a frame where the format keeps one answer a frame
// (a model's test, the handles of a nearby answer, the clock, a key), a
// native the format has no place for, or upper halves that change.
struct Inexpressible : ScenarioError {
    using ScenarioError::ScenarioError;
};

// The scenario of a trace's text (JSON Lines); throws TraceError for a trace
// the trace reader refuses, Inexpressible as above.
std::string scenarioOfTrace(const std::string& trace, const std::string& description);

}  // namespace sim
