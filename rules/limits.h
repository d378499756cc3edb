// The thresholds the seeded worlds draw their edges from, derived from the
// tuning table (plugin/tuning.h) and never written again: the model judges by
// the same table, so that the two cannot drift apart.
#pragma once

#include <cstdint>

#include "plugin/tuning.h"

namespace rules::limits {

// A ground vehicle at or above this horizontal speed is not sped up; also
// the sum of abs(x) and abs(y) that a speed-up writes.
inline constexpr float speedFloor = builtTuning.speedFloor;
// The engine cut's range and its bound on the squared horizontal distance: a
// d2 equal to it is cut, one above it is not.
inline constexpr float cutDistance = builtTuning.engineCutRange;
inline constexpr float cutDistanceSquared = engineCutRangeSquared(builtTuning);
// The tap window: a hold of at most this many clock ticks is a tap.
inline constexpr std::int64_t ticksPerMillisecond = ::ticksPerMillisecond;
inline constexpr std::int64_t tapWindowMilliseconds = builtTuning.tapWindow;
inline constexpr std::int64_t tapWindowTicks = ::tapWindowTicks(builtTuning);
// The nearby-vehicle query buffer holds this many entries.
inline constexpr std::int32_t queryCapacity = builtTuning.queryCapacity;
// The one key watched: the toggle key.
inline constexpr std::int32_t vkAdd = builtTuning.toggleKey;

}  // namespace rules::limits
