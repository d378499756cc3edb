// A scripted run: the world at the start and what changes before each frame.
// Built in C++ (end-to-end cases), read from a JSON file, or generated from a
// seed; run by the native session or by the Windows runner under Wine.
#pragma once

#include <functional>

#include "world.h"

namespace sim {

struct Scenario {
    World world;     // the world before frame 0
    int frames = 1;  // how many frames to run
    // Applied to the world before the given frame (0 first) runs.
    std::function<void(int frame, World& world)> beforeFrame;
};

}  // namespace sim
