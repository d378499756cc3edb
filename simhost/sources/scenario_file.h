// Scenario files: a JSON description of the world at the start and of what
// changes before given frames (docs/scenarios.md). A file is checked whole
// before anything runs; a bad one is refused with a message that names the
// file, the field and what was expected.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

#include "simhost/world/scenario.h"

namespace sim {

struct ScenarioError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Clock ticks (100 ns) added before every frame after the first unless the
// file says otherwise: a 60 frames per second game.
inline constexpr std::uint64_t defaultClockStep = 166667;

// A native whose answers a file may give call by call, and whether they are
// vectors.
struct ListedNative {
    const char* name;
    std::uint64_t hash;
    bool vector;
};
// Those an entity's "answers" may give lists for, and those of the world's
// "answers": they take no entity, and the host keys their lists by handle 0.
std::span<const ListedNative> entityListedNatives();
std::span<const ListedNative> worldListedNatives();

// Reads and checks a scenario file; throws ScenarioError.
Scenario loadScenarioFile(const std::string& path);
// A file's text as loadScenarioFile reads it; throws ScenarioError.
std::string readScenarioText(const std::string& path);
// The same for text already read; name stands for the file in messages.
Scenario parseScenario(const std::string& text, const std::string& name);

}  // namespace sim
