// A scripted run: the world at the start and what changes before each frame.
// Built in C++ (end-to-end cases), read from a JSON file, or generated from a
// seed; run by the native session or by the Windows runner under Wine.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "simhost/world/world.h"

namespace sim {

struct Scenario {
    World world;     // the world before frame 0
    int frames = 1;  // how many frames to run
    // Applied to the world before the given frame (0 first) runs.
    std::function<void(int frame, World& world)> beforeFrame;

    // For people only, never for the run: what the scenario says the whole
    // run, each entity and each change are.
    std::string description;
    std::map<std::int32_t, std::string> notes;  // by handle
    struct Mark {
        int frame = 0;
        std::string note;
    };
    std::vector<Mark> marks;  // the scripted changes, in file order
};

}  // namespace sim
