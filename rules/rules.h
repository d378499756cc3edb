// What the plugin must do, call by call, given what its host answered: one
// model of the rules, shared by the fuzz target (which checks each frame as
// it ends) and by trafficsurge-check (which checks a recorded trace).
//
// The model is written from the rules themselves, not from the plugin's
// code: its own table of hashes, its own list, its own arithmetic. Where the
// rules leave a choice to the plugin, the plugin's choice is stated here as a
// rule of its own (see Choice below).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "plugin/tuning.h"
#include "rules/coverage.h"
#include "rules/failure.h"
#include "rules/limits.h"
#include "rules/rule_table.h"
#include "simhost/world/world.h"

namespace rules {

// The choices the rules leave open, as the plugin makes them.
namespace choice {
// An answer of more entries than the buffer's capacity is taken as its first
// capacity entries, not dropped.
inline constexpr std::int32_t entriesTaken(std::int32_t count, std::int32_t capacity) {
    return count < capacity ? count : capacity;
}
// A speed-up is written only when its new x and y are both finite; else the
// vehicle's velocity is left alone. A velocity with abs(x) + abs(y) of 0 is
// such a one, and no division is made for it.
inline bool speedUpWritten(float nx, float ny) { return std::isfinite(nx) && std::isfinite(ny); }
}  // namespace choice

// The state the rules carry from frame to frame.
struct State {
    // The values judged by: the ones the plugin that made the run was built
    // or configured with (plugin/tuning.h).
    Tuning tuning = builtTuning;
    bool enabled = false;  // effectEnabled
    bool keyDown = false;  // the poller's VK_ADD
    std::int64_t pressTime = 0;
    std::vector<std::int32_t> list;  // the tracked vehicles, newest first
    // What the run has met so far (coverage.h), and what that needs kept:
    // the last clock reading, and the handles pruned lately, newest last.
    Coverage coverage;
    bool clockRead = false;
    std::int64_t lastClock = 0;
    std::vector<std::int32_t> gone;
    // For the classes of one entity in two roles: the vehicles pruned by a
    // refresh and listed again by it (read again at the next prune), and
    // the frame's own (kept to keep their room): the vehicles its seat pass
    // found taken, and those its prune found gone.
    std::vector<std::int32_t> backAgain;
    std::vector<std::int32_t> seatTaken;
    std::vector<std::int32_t> prunedNow;
};

// What one frame did, for checks that see more than the calls (the fuzz
// target's allocation count).
struct FrameStats {
    int nodesAdded = 0;
    int nodesRemoved = 0;
    bool active = false;  // the effect pass ran
    bool launched = false;
};

struct Violation {
    std::size_t call = 0;  // index, within the calls judged, of the call at fault
    std::string message;   // what the rules prescribe there, and what came
    // The same as a record; its frame and call (within the frame) are
    // filled in by RunJudge, which knows where the frame began.
    Failure record;
};

// A trace the rules cannot judge from its records alone: the host reported
// more entries than it wrote, so the plugin read memory nobody recorded.
struct Unjudgeable {
    std::size_t call = 0;
    std::string message;
    Failure record;
};

struct FrameVerdict {
    std::optional<Violation> violation;
    std::optional<Unjudgeable> unjudgeable;
    FrameStats stats;
};

// Judges one frame: its calls from the clock reading to its scriptWait, in
// order. complete is false for the last frame of a trace that ends before
// its scriptWait: the calls there are judged as far as they go. state moves
// on to the frame's end (as far as the calls were judged).
FrameVerdict judgeFrame(State& state, std::span<const sim::Call> calls, bool complete = true);

struct RunVerdict {
    std::optional<Violation> violation;  // call: index within the whole run
    std::optional<Unjudgeable> unjudgeable;
    int frames = 0;  // frames judged
    int activeFrames = 0;
    int nodesAdded = 0;
    int nodesRemoved = 0;
    int launches = 0;
    std::size_t judgedCalls = 0;  // judgeRun's: the calls of the frames judged
    Coverage coverage;            // judgeRun's; a RunJudge keeps its own in state
};

// Judges a run frame by frame as it is made, in constant memory: each
// frame's calls are handed over once, in order, and forgotten. The run's
// first call may be scriptRegister (the real DLL makes it), which is no
// frame's. Judging stops at the first violation or unjudgeable call.
struct RunJudge {
    State state;
    RunVerdict verdict;           // call: index within the whole run
    std::size_t calls = 0;        // calls handed over, scriptRegister included
    std::size_t judgedCalls = 0;  // the calls of the frames judged
    // Where the frame that stopped the judging began (index within the run)
    // and its number: the failing call's place in its frame follows.
    std::size_t frameStart = 0;
    int frame = 0;

    bool stopped() const { return verdict.violation || verdict.unjudgeable; }
    // complete is false for a frame that ends before its scriptWait.
    void judge(std::span<const sim::Call> frameCalls, bool complete = true);
};

// Judges the load's scriptRegister: its module handle must be the one the
// loader gave the library, unchanged, and its script an address inside the
// library's image. The failure (its frame and call left to the caller), or
// nothing when both are; a record that carries no arguments (as traces once
// were written) is not judged.
std::optional<Failure> judgeRegister(const sim::Call& call);

// Judges a whole run from the load on: an optional scriptRegister first
// (the real DLL makes it, the native build does not), then frame after
// frame, by the values of tuning (those of the plugin that made the run).
// Stops at the first violation.
RunVerdict judgeRun(std::span<const sim::Call> calls, const Tuning& tuning = builtTuning);

// Where a call lies, as every verdict names it: "(frame F, call K)", K
// counting the frame's calls from 1 (the clock reading).
std::string placeOf(int frame, std::size_t callInFrame);

// The one decoder of a call, for every message, record and tool: its
// arguments and answer as a person reads them (handles and numbers in
// decimal, floats in their shortest text, with their bits beside where the
// plugin gave them, the clock in ticks), the raw slots beside.
CallRecord callRecord(const sim::Call& call);
// A float in the shortest text that reads back as the same float: in plain
// digits where they are few (1000000, 0.001), else with an exponent.
std::string shortest(float f);
// A call as the messages write it, callRecord's text: name(arg, ...) -> answer.
std::string describe(const sim::Call& call);

}  // namespace rules
