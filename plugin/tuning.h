// Every value a modder may tune, in one table: the plugin acts by it, the
// rules' model judges by it, the seeded worlds draw their edges from it, and
// the tests, the fuzz targets and the docs read it. No other source writes
// these numbers: change one here, rebuild, and every tool follows.
//
// One row an entry: its name (also its key in TrafficSurge.ini), the field
// that holds it, its type, the built value, the lowest and highest values the
// code relies on (inclusive; a built value outside them does not compile),
// its unit, and what it does.
#pragma once

#include <cstdint>

// X(Name, field, type, built, lowest, highest, unit, what it does)
#define TRAFFICSURGE_TUNING(X)                                                                                 \
    X(ToggleKey, toggleKey, std::int32_t, 0x6B, 1, 254, "virtual-key code",                                    \
      "the key whose tap switches the effect on and off (0x6B: the numeric-keypad plus key)")                  \
    X(TapWindow, tapWindow, std::int32_t, 1500, 1, 3600000, "ms",                                              \
      "the longest hold of the key that still counts as a tap; whole milliseconds, so whole clock ticks")      \
    X(SpeedFloor, speedFloor, float, 50.0f, 0.001f, 100000.0f, "speed",                                        \
      "a ground vehicle slower than this horizontally is sped up; the speed-up's abs(x) + abs(y)")             \
    X(ThrowScale, throwScale, float, 0.5f, 0.0f, 100.0f, "factor",                                             \
      "what a throw multiplies a damaged vehicle's horizontal velocity by")                                    \
    X(ThrowLift, throwLift, float, 33.0f, -100000.0f, 100000.0f, "speed",                                      \
      "what a throw adds to a damaged vehicle's vertical velocity")                                            \
    X(LaunchLift, launchLift, float, 120.0f, -100000.0f, 100000.0f, "speed",                                   \
      "the vertical velocity given to the player's character when its health reads 0")                         \
    X(EngineCutRange, engineCutRange, float, 1000.0f, 0.0f, 1000000000.0f, "distance",                         \
      "aircraft within this horizontal distance of the player's vehicle have their engines cut; squared, it "  \
      "stays finite")                                                                                          \
    X(QueryCapacity, queryCapacity, std::int32_t, 100, 1, 1000, "entries",                                     \
      "the nearby-vehicle query's buffer, in entries; it lives on the stack (8 bytes an entry and one 8-byte " \
      "header), and an INI can only lower it")

// The values in force, one field an entry.
struct Tuning {
#define TRAFFICSURGE_TUNING_FIELD(name, field, type, built, lowest, highest, unit, doc) type field;
    TRAFFICSURGE_TUNING(TRAFFICSURGE_TUNING_FIELD)
#undef TRAFFICSURGE_TUNING_FIELD

    friend constexpr bool operator==(const Tuning&, const Tuning&) = default;
};

// The values this build was made with.
inline constexpr Tuning builtTuning{
#define TRAFFICSURGE_TUNING_BUILT(name, field, type, built, lowest, highest, unit, doc) built,
    TRAFFICSURGE_TUNING(TRAFFICSURGE_TUNING_BUILT)
#undef TRAFFICSURGE_TUNING_BUILT
};

// A built value outside its bounds fails here, naming the entry. A NaN or an
// infinity is outside every bound, so every float in force is finite.
#define TRAFFICSURGE_TUNING_BOUNDS(name, field, type, built, lowest, highest, unit, doc) \
    static_assert(builtTuning.field >= (lowest) && builtTuning.field <= (highest),       \
                  #name " lies outside the bounds its row in plugin/tuning.h gives (" #lowest " to " #highest ")");
TRAFFICSURGE_TUNING(TRAFFICSURGE_TUNING_BOUNDS)
#undef TRAFFICSURGE_TUNING_BOUNDS

// Ticks of the clock (100 ns) in a millisecond: the tap window in ticks.
inline constexpr std::int64_t ticksPerMillisecond = 10000;
inline constexpr std::int64_t tapWindowTicks(const Tuning& t) {
    return std::int64_t{t.tapWindow} * ticksPerMillisecond;
}
// The engine cut's bound on the squared horizontal distance: a d2 equal to it
// is cut, one above it is not.
inline constexpr float engineCutRangeSquared(const Tuning& t) { return t.engineCutRange * t.engineCutRange; }
