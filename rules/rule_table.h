// The rules of the model, each with its stable id and one sentence of what
// it requires, written once: the judge names the rule a failure breaks by
// it, and the tests and the documentation list the rules from it. A
// sentence's {Name}s are entries of the tuning table, written in a record
// as the values judged by.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace rules {

// X(name, id, requirement)
#define TRAFFICSURGE_RULES(X)                                                                                          \
    X(registerModule, "register.module",                                                                               \
      "The load's scriptRegister passes the module handle its loader gave the library, unchanged.")                    \
    X(registerScript, "register.script",                                                                               \
      "The load's scriptRegister passes a script that is a function inside the library's image.")                      \
    X(registerOnce, "register.once",                                                                                   \
      "scriptRegister is made once, at process attach; the entry point calls nothing at any other reason.")            \
    X(frameClock, "frame.clock", "Every frame begins with one reading of the clock, GetSystemTimeAsFileTime.")         \
    X(frameKey, "frame.key", "After the clock, every frame reads the one watched key, GetAsyncKeyState({ToggleKey}).") \
    X(tapWindow, "tap.window",                                                                                         \
      "A release of the key toggles the effect when the key was held at most {TapWindow} (in clock ticks, signed, "    \
      "the window included), and leaves it as it was after a longer hold.")                                            \
    X(effectState, "effect.state",                                                                                     \
      "The effect changes only at a tap's release or a launch: while it is on, every frame runs the effect pass "      \
      "after the key; while it is off, the frame ends after the key.")                                                 \
    X(refreshCharacter, "refresh.character",                                                                           \
      "The pass's refresh reads the local character and asks whether it exists; when it does not, the list is "        \
      "emptied and the refresh asks nothing more.")                                                                    \
    X(pruneExists, "prune.exists",                                                                                     \
      "The refresh asks entityExists of every listed vehicle, newest first, and drops those answered 0.")              \
    X(queryCharacter, "query.character",                                                                               \
      "After the prune, the refresh queries the vehicles near the local character with nearbyVehicles.")               \
    X(queryCapacity, "query.capacity",                                                                                 \
      "Every query's buffer holds {QueryCapacity} entries, its capacity at element 0.")                                \
    X(queryEntries, "query.entries",                                                                                   \
      "A query's answer of N entries lists its first min(N, {QueryCapacity}) entries not listed yet, in order, at "    \
      "the front of the list; an answer of 0 or less lists nothing.")                                                  \
    X(queryRecorded, "query.recorded",                                                                                 \
      "The entries a query's answer counts (up to the capacity) are all recorded, so that the calls after them can "   \
      "be judged.")                                                                                                    \
    X(seatCheck, "seat.check",                                                                                         \
      "The refresh asks seatCheck(vehicle, 0) of every vehicle listed after the query, newest first; any answer "      \
      "but 0 is a seat taken.")                                                                                        \
    X(seatOccupant, "seat.occupant", "After a seat check other than 0, the refresh reads the occupant of seat 0.")     \
    X(seatQuery, "seat.query",                                                                                         \
      "After reading an occupant, the refresh queries the vehicles near it, whatever its handle.")                     \
    X(passCharacter, "pass.character",                                                                                 \
      "After the refresh, the pass reads the local character again, asks whether it exists, and asks whether it, or "  \
      "0 when it does not exist, is in a vehicle.")                                                                    \
    X(passVehicle, "pass.vehicle",                                                                                     \
      "A character in a vehicle (any answer but 0) has its vehicle read, its own vehicle; on foot it has none (0).")   \
    X(launchHealth, "launch.health",                                                                                   \
      "The pass reads the character's health after its vehicle; a health of exactly 0 launches it.")                   \
    X(launchVelocity, "launch.velocity", "A launch sets the character's velocity to (0, 0, {LaunchLift}).")            \
    X(passReference, "pass.reference",                                                                                 \
      "Every pass reads the position of the own vehicle (0 on foot): the reference point of the engine cut.")          \
    X(walkModel, "walk.model",                                                                                         \
      "The pass walks the list, newest first, reading the model of every listed vehicle but the own one.")             \
    X(walkOwn, "walk.own", "The walk skips the character's own vehicle.")                                              \
    X(walkAircraft, "walk.aircraft",                                                                                   \
      "A model is asked isHelicopterModel, and when that answers 0 isPlaneModel; any answer but 0 is an aircraft, "    \
      "else a ground vehicle.")                                                                                        \
    X(cutRange, "cut.range",                                                                                           \
      "An aircraft's position is read; one within {EngineCutRange} of the reference point horizontally (its squared "  \
      "distance at most the range squared) has its engine cut, setEngineHealth(aircraft, 0).")                         \
    X(speedFloor, "speed.floor",                                                                                       \
      "A ground vehicle's velocity is read; one slower than {SpeedFloor} horizontally, with finite x and y, is sped "  \
      "up.")                                                                                                           \
    X(speedVelocity, "speed.velocity",                                                                                 \
      "A speed-up scales x and y to abs(x) + abs(y) = {SpeedFloor}, as (v * {SpeedFloor}) * (1 / (abs(x) + "           \
      "abs(y))), and gives z back as read.")                                                                           \
    X(throwDamage, "throw.damage",                                                                                     \
      "After the speed-up, a ground vehicle's health and maximum health are read; one damaged (health below its "      \
      "maximum, unsigned) is asked isOnAllWheels.")                                                                    \
    X(throwWheels, "throw.wheels",                                                                                     \
      "A damaged vehicle on all wheels (any answer but 0) has its velocity read afresh and is thrown.")                \
    X(throwVelocity, "throw.velocity",                                                                                 \
      "A throw sets the velocity to x and y times {ThrowScale}, and z plus {ThrowLift}.")                              \
    X(frameWait, "frame.wait",                                                                                         \
      "Every frame ends with one scriptWait(0), its last call: after the key when the effect is off, after the "       \
      "pass when it is on.")                                                                                           \
    X(answerRecorded, "answer.recorded",                                                                               \
      "Every answer the plugin reads is recorded, so that the calls after it can be judged.")

// One enumerator for each row of TRAFFICSURGE_RULES, numbered from 0 in row order: registerModule
// is 0, registerScript 1, tapWindow 5 and answerRecorded, the last, 31. The number is what
// ruleInfo indexes by, and it shifts for every later row when one is inserted or moved, so
// anything kept outside the program should hold the id string instead. The enum is scoped, which
// keeps names such as speedFloor and queryCapacity apart from the constants of the same name in
// rules::limits. Its one-byte type has room for 256 rows; one more would not compile.
enum class Rule : std::uint8_t {
// Takes the name from a row and drops the id and the sentence. All three parameters must still be
// listed, since the list passes three arguments to whatever macro it is given. The comma after the
// last enumerator is allowed, so the last row needs no special case.
#define TRAFFICSURGE_RULE_NAME(name, id, requirement) name,
    // The list is handed the macro's name and applies it to row after row, so a rule added there
    // appears here without an edit. Two rows with the same name would declare one enumerator twice
    // and stop the build; two rows with the same id would still compile, so ids have to be kept
    // distinct by hand.
    TRAFFICSURGE_RULES(TRAFFICSURGE_RULE_NAME)
#undef TRAFFICSURGE_RULE_NAME
};

// One row of the list as data. The two texts are views of string literals, which live as long as
// the program, so a RuleInfo can be copied and its views kept without owning anything. The member
// order matters: ruleTable fills the struct by position, and swapping id and requirement would
// still compile, as both have the same type.
struct RuleInfo {
    // Repeats the row's own index as an enumerator, so that code walking the table gets the Rule
    // without casting a counter back to it.
    Rule rule;
    // The dotted form, "throw.velocity" for Rule::throwVelocity. It is written out in the row and
    // not derived from the enumerator, so renaming one leaves the other as it was. Failure::rule
    // in rules/failure.h carries ids of this form.
    std::string_view id;
    // The sentence with its braces still in it: launch.velocity reads "(0, 0, {LaunchLift})" here,
    // not the number, so code that shows it to a person has to put the values in first. A name in
    // braces must be spelled as its row in plugin/tuning.h spells it; inside a string literal the
    // compiler does not check that. Sentences split over several literals in the list arrive here
    // joined into one.
    std::string_view requirement;
};

// Built from the same list as Rule, so row i is the rule numbered i: Rule::tapWindow is 5, and
// ruleTable[5] holds Rule::tapWindow with "tap.window". That match is what ruleInfo relies on, and
// it holds by construction, where the handwritten reachClasses in rules/coverage.h needs a
// static_assert for its order. A row written here by hand, outside the list, would break it. Being
// inline, the table is one object shared by every source that includes this header.
inline constexpr RuleInfo ruleTable[] = {
#define TRAFFICSURGE_RULE_INFO(name, id, requirement) {Rule::name, id, requirement},
    TRAFFICSURGE_RULES(TRAFFICSURGE_RULE_INFO)
#undef TRAFFICSURGE_RULE_INFO
};
// Taken from the table's size, 32 with the present list, so it follows the list by itself. Rule
// has no closing count enumerator as Reach does, so a switch over Rule needs no case for a value
// that is not a rule; a loop over the rules runs an index from 0 to below this constant.
inline constexpr std::size_t ruleCount = sizeof ruleTable / sizeof ruleTable[0];

// Finds a rule's row by using the enumerator as the index, without a search: Rule::frameWait is
// 30, so the result is ruleTable[30], whose id is "frame.wait". The index is not checked at run
// time, so r must be one of the enumerators and not a number cast from elsewhere; in a constant
// expression an index past the end fails to compile. The reference points into the static table
// and stays valid for the whole run, so callers may keep it.
constexpr const RuleInfo& ruleInfo(Rule r) { return ruleTable[static_cast<std::size_t>(r)]; }

}  // namespace rules
