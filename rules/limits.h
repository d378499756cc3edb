// The thresholds and fixed values that the rules compare against, kept in
// one place: the model judges by them, and the seeded worlds draw their
// edges from them, so that the two cannot drift apart.
#pragma once

#include <cstdint>

namespace rules::limits {

// A ground vehicle at or above this horizontal speed is not sped up; also
// the sum of abs(x) and abs(y) that a speed-up writes.
inline constexpr float speedFloor = 50.0f;
// The engine cut's bound on the squared horizontal distance (a range of
// 1000): a d2 equal to it is cut, one above it is not.
inline constexpr float cutDistanceSquared = 1000000.0f;
inline constexpr float cutDistance = 1000.0f;
// The tap window: a hold of at most this many clock ticks is a tap.
inline constexpr std::int64_t ticksPerMillisecond = 10000;
inline constexpr std::int64_t tapWindowMilliseconds = 1500;
inline constexpr std::int64_t tapWindowTicks = tapWindowMilliseconds * ticksPerMillisecond;
// The nearby-vehicle query buffer holds this many entries.
inline constexpr std::int32_t queryCapacity = 100;
// The one key watched: the numeric-keypad plus key.
inline constexpr std::int32_t vkAdd = 107;

}  // namespace rules::limits
