// Worlds generated from a seed: a street of traffic around the player that
// keeps changing, with odd answers a real host might give and values at the
// edges of the rules' thresholds mixed in, each seed with a mix of its own
// (which of them it has, and how often).
// The same seed gives the same scenario on every platform (own generator,
// integer-derived floats, no library distributions).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "simhost/world/scenario.h"

namespace sim {

inline constexpr int defaultRandomFrames = 300;

// The scenario of a seed, frames long.
Scenario randomScenario(std::uint64_t seed, int frames = defaultRandomFrames);

// The ways of a real host that the plugin must not rely on (World's
// upperHalfSeed, sharedResult and stackPattern), each on or off for the
// whole of a seed's run. Drawn from a generator of their own, so that the
// rest of the seed's world stays as it was.
void drawHostBehaviours(std::uint64_t seed, World& world);

// The TrafficSurge.ini of a seed that draws a tuning of its own (about one in
// eight), within the table's bounds, so that a hunt tries the plugin at values
// a player may choose; none for the others. Drawn from a generator of its
// own, so that no seed's world changes.
std::optional<std::string> drawTuningIni(std::uint64_t seed);

// splitmix64: small, fast and identical everywhere.
struct Rng {
    static constexpr std::uint64_t step = 0x9E3779B97F4A7C15ull;
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += step);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Where n calls of next() would leave it, without making them: the
    // state only counts up.
    void skip(std::uint64_t n) { state += n * step; }
    // 0 to n - 1.
    std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(((next() >> 32) * n) >> 32); }
    // lo to hi, both included.
    int range(int lo, int hi) { return lo + static_cast<int>(below(static_cast<std::uint32_t>(hi - lo + 1))); }
    bool chance(int perThousand) { return static_cast<int>(below(1000)) < perThousand; }
    // [0, 1) in steps of 2^-24: exact on every platform.
    float unit() { return static_cast<float>(next() >> 40) * (1.0f / 16777216.0f); }
    float between(float lo, float hi) { return lo + (hi - lo) * unit(); }
};

}  // namespace sim
