// Built-in scenarios, named so that the Windows runner under Wine and the
// native build can run the same one and their call records be compared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "plugin/tuning.h"
#include "simhost/world/scenario.h"

namespace sim {

// The names of the built-in scenarios, in a fixed order.
const std::vector<std::string>& builtinCaseNames();

// The built-in scenario of that name; nothing for an unknown name.
std::optional<Scenario> builtinCase(const std::string& name);

// Fixed facts of the built-in scenarios that tests check against.
namespace cases {
inline constexpr std::int32_t keyAdd = builtTuning.toggleKey;
inline constexpr std::int16_t keyDown = static_cast<std::int16_t>(0x8000);
inline constexpr std::uint64_t frameTicks = 1000000;  // 100 ms per frame
inline constexpr std::uint64_t startTime = 0x01DC000000000000ULL;

// "street": who is who.
inline constexpr std::int32_t player = 1;
inline constexpr std::int32_t playerCar = 10;
inline constexpr std::int32_t slowCar = 11;      // slow, with a driver
inline constexpr std::int32_t fastCar = 12;      // exactly at the speed floor
inline constexpr std::int32_t wreck = 13;        // damaged, on all wheels, slow
inline constexpr std::int32_t tippedWreck = 14;  // damaged, not on all wheels, fast
inline constexpr std::int32_t driversCar = 15;   // only near the slow car's driver
inline constexpr std::int32_t nearHeli = 20;     // exactly 1000 from the player's car
inline constexpr std::int32_t farPlane = 21;
inline constexpr std::int32_t edgeHeli = 23;  // just beyond 1000, by rounding
inline constexpr std::int32_t driver = 30;    // seat 0 of the slow car
inline constexpr int streetTapFrame = 1;      // the frame that sees the release
inline constexpr int streetDeathFrame = 4;    // the player's health reads 0 from here
}  // namespace cases

}  // namespace sim
