// The edges of the rules and the odd answers that a run can reach, as one
// table: a run counts how often it met each (--check prints them), and a
// hunt sums over its runs how many reached each, naming those no run did.
//
// Most are counted by the rules' model as it judges: where it makes a
// comparison of the rules with the value at its edge, or reads an answer
// that is odd. The host's own ways are counted from what the trace says of
// them: a result slot's upper half as the model reads it, and the ways that
// leave nothing in the answers (one result buffer, a filled stack) from the
// scriptWait record that closes the frame, where the host marks them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace rules {

enum class Reach : std::uint8_t {
    // The speed-up's test against the floor.
    speedAtFloor,
    speedJustBelowFloor,
    speedJustAboveFloor,
    speedStanding,
    speedNotFinite,
    speedScaleNotFinite,
    // The engine cut's squared distance against its bound.
    cutAtBound,
    cutJustInside,
    cutJustOutside,
    cutNotANumber,
    // The hold of the key against the tap window, and the clock.
    holdAtWindow,
    holdTickBelow,
    holdTickAbove,
    holdSubMillisecondBelow,
    holdSubMillisecondAbove,
    holdNegative,
    clockBack,
    keyOddDown,
    // The damage test, health against maximum health, taken unsigned.
    healthAtMax,
    healthOneBelowMax,
    healthZero,
    healthNegative,
    healthInt32Min,
    maxHealthZeroOrNegative,
    // The launch's test of the character's health.
    launchHealthZero,
    launchHealthNegative,
    // The nearby answer's count against the capacity and the entries.
    countZero,
    countNegative,
    countBelowCapacity,
    countAtCapacity,
    countJustAboveCapacity,
    countFarAboveCapacity,
    countBelowWritten,
    // The handles an answer gives.
    handleZero,
    handleNegative,
    handleInt32Min,
    handleTwiceInAnswer,
    handleReusedAfterGone,
    vehicleGone,
    // Tests answered with something other than 0 and 1.
    existsOdd,
    seatCheckOdd,
    onAllWheelsOdd,
    inVehicleOdd,
    modelTestOdd,
    // The local character.
    characterMissing,
    characterOnFoot,
    // The host: the upper half of a result slot that the plugin reads; one
    // result buffer that a frame's calls share; the script's stack filled
    // with a pattern.
    resultUpperHalf,
    resultShared,
    stackFilled,
    // One entity in two roles, as the calls of a frame show it.
    ownVehicleListed,
    characterInListedVehicle,
    characterIsOccupant,
    handleTwiceInFrame,
    goneThenBack,
    count
};

struct ReachClass {
    Reach id;
    std::string_view name;  // as --check and the hunt's summary give it
    std::string_view what;
};

inline constexpr std::size_t reachCount = static_cast<std::size_t>(Reach::count);

inline constexpr ReachClass reachClasses[] = {
    {Reach::speedAtFloor, "speed.atFloor", "a ground vehicle's horizontal speed exactly at the floor"},
    {Reach::speedJustBelowFloor, "speed.justBelowFloor", "the float just below the floor"},
    {Reach::speedJustAboveFloor, "speed.justAboveFloor", "the float just above the floor"},
    {Reach::speedStanding, "speed.standing", "abs(x) + abs(y) of 0: no heading to scale"},
    {Reach::speedNotFinite, "speed.notFinite", "an x or y velocity that is infinite or not a number"},
    {Reach::speedScaleNotFinite, "speed.scaleNotFinite", "a speed so small that the scaled velocity is not finite"},
    {Reach::cutAtBound, "cut.atBound", "an aircraft's squared horizontal distance exactly the bound"},
    {Reach::cutJustInside, "cut.justInside", "the float just below the bound"},
    {Reach::cutJustOutside, "cut.justOutside", "the float just above the bound"},
    {Reach::cutNotANumber, "cut.notANumber", "a squared distance that is not a number"},
    {Reach::holdAtWindow, "hold.atWindow", "a hold of exactly the tap window in clock ticks"},
    {Reach::holdTickBelow, "hold.tickBelow", "a hold one tick shorter than the window"},
    {Reach::holdTickAbove, "hold.tickAbove", "a hold one tick longer than the window"},
    {Reach::holdSubMillisecondBelow, "hold.subMillisecondBelow", "a hold less than a millisecond short of the window"},
    {Reach::holdSubMillisecondAbove, "hold.subMillisecondAbove", "a hold less than a millisecond over the window"},
    {Reach::holdNegative, "hold.negative", "a release read before its press: the clock went back"},
    {Reach::clockBack, "clock.back", "a frame's clock reading earlier than the one before"},
    {Reach::keyOddDown, "key.oddDown", "a key state that is nonzero but not the down bit"},
    {Reach::healthAtMax, "health.atMax", "a ground vehicle's health equal to its maximum"},
    {Reach::healthOneBelowMax, "health.oneBelowMax", "a health one below the maximum"},
    {Reach::healthZero, "health.zero", "a ground vehicle's health of 0"},
    {Reach::healthNegative, "health.negative", "a health negative as a signed number"},
    {Reach::healthInt32Min, "health.int32Min", "a health of 0x80000000"},
    {Reach::maxHealthZeroOrNegative, "maxHealth.zeroOrNegative", "a maximum health of 0 or negative as signed"},
    {Reach::launchHealthZero, "launch.healthZero", "the character's health of 0: the launch"},
    {Reach::launchHealthNegative, "launch.healthNegative", "the character's health negative as a signed number"},
    {Reach::countZero, "count.zero", "a nearby answer's count of 0"},
    {Reach::countNegative, "count.negative", "a negative count"},
    {Reach::countBelowCapacity, "count.belowCapacity", "a count one below the capacity"},
    {Reach::countAtCapacity, "count.atCapacity", "a count equal to the capacity"},
    {Reach::countJustAboveCapacity, "count.justAboveCapacity", "a count one above the capacity"},
    {Reach::countFarAboveCapacity, "count.farAboveCapacity", "a count far above the capacity"},
    {Reach::countBelowWritten, "count.belowWritten", "a count below the handles the host wrote"},
    {Reach::handleZero, "handle.zero", "a handle of 0 in a nearby answer"},
    {Reach::handleNegative, "handle.negative",
     "a negative handle answered: in a nearby answer, or as the local character, a vehicle or an occupant"},
    {Reach::handleInt32Min, "handle.int32Min", "a handle of INT32_MIN answered, as for handle.negative"},
    {Reach::handleTwiceInAnswer, "handle.twiceInAnswer", "one handle twice in one nearby answer"},
    {Reach::handleReusedAfterGone, "handle.reusedAfterGone", "a handle listed again after it was pruned as gone"},
    {Reach::vehicleGone, "list.vehicleGone", "a listed vehicle reported gone, or the list emptied"},
    {Reach::existsOdd, "exists.odd", "entityExists answering other than 0 and 1"},
    {Reach::seatCheckOdd, "seatCheck.odd", "seatCheck answering other than 0 and 1"},
    {Reach::onAllWheelsOdd, "onAllWheels.odd", "isOnAllWheels answering other than 0 and 1"},
    {Reach::inVehicleOdd, "inVehicle.odd", "isCharacterInAnyVehicle answering other than 0 and 1"},
    {Reach::modelTestOdd, "modelTest.odd", "a model test answering other than 0 and 1"},
    {Reach::characterMissing, "character.missing", "the local character reported not to exist"},
    {Reach::characterOnFoot, "character.onFoot", "the local character in no vehicle"},
    {Reach::resultUpperHalf, "result.upperHalf", "a result slot read with a nonzero upper half"},
    {Reach::resultShared, "result.shared", "one result buffer for two or more native calls of a frame"},
    {Reach::stackFilled, "stack.filled", "a frame run on a stack filled with a pattern"},
    {Reach::ownVehicleListed, "role.ownVehicleListed", "the character's own vehicle met in the walk of the list"},
    {Reach::characterInListedVehicle, "role.characterInListedVehicle",
     "the own vehicle listed with its seat 0 taken: the character drives it or rides beside its driver"},
    {Reach::characterIsOccupant, "role.characterIsOccupant", "a seat-0 occupant answered that is the local character"},
    {Reach::handleTwiceInFrame, "role.handleTwiceInFrame",
     "a character's handle (the local character, an occupant) that is also a listed vehicle's"},
    {Reach::goneThenBack, "role.goneThenBack",
     "a handle read as gone that exists again: the local character within a frame, or a vehicle pruned, listed again "
     "by the local character's answer of the same refresh and existing at the next prune"},
};
static_assert(std::size(reachClasses) == reachCount, "one row for every class");
inline constexpr bool reachTableInOrder = [] {
    for (std::size_t i = 0; i < reachCount; ++i)
        if (static_cast<std::size_t>(reachClasses[i].id) != i) return false;
    return true;
}();
static_assert(reachTableInOrder, "the rows in the order of Reach");

// How often a run met each class.
struct Coverage {
    std::array<std::uint64_t, reachCount> times{};
    void mark(Reach r) { ++times[static_cast<std::size_t>(r)]; }
    std::uint64_t operator[](Reach r) const { return times[static_cast<std::size_t>(r)]; }
};

// What --check prints before its verdict, two lines: "reached K of N
// classes:" and "name=times" for each class reached, then "not reached:"
// and the names of the others ("none" when there are none), both in the
// table's order.
std::string reachedText(const Coverage& coverage);

}  // namespace rules
