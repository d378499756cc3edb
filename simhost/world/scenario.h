// A scripted run: the world at the start and what changes before each frame.
// Built in C++ (end-to-end cases), read from a JSON file, or generated from a
// seed; run by the native session or by the Windows runner under Wine.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "simhost/world/model.h"

namespace sim {

// What the game does to the world between two frames, before the next
// frame's own changes: every entity that exists and whose position and
// velocity are finite moves by its velocity times frameSeconds; the ground
// vehicles among them (handles groundFirst to groundLast) then slow down by
// drag, axis by axis, and stand on their wheels while their vertical speed
// is at most wheelsBelow.
struct Motion {
    bool on = false;
    float frameSeconds = 0.0f;
    std::int32_t groundFirst = 0, groundLast = -1;  // none unless set
    float drag[3] = {1.0f, 1.0f, 1.0f};
    float wheelsBelow = 0.0f;
};

inline void applyMotion(const Motion& motion, World& world) {
    if (!motion.on) return;
    // Every value of a position and a velocity finite: x - x is 0 for a
    // finite x and NaN otherwise (no fast-math, so it is computed), and a sum
    // of them is 0 only when every term is.
    auto allFinite = [](const float(&a)[3], const float(&b)[3]) {
        float sum = 0.0f;
        for (int i = 0; i < 3; ++i) sum += (a[i] - a[i]) + (b[i] - b[i]);
        return sum == 0.0f;
    };
    for (auto& [handle, e] : world.entities) {
        if (e.exists == 0) continue;
        if (allFinite(e.velocity, e.position))
            for (int i = 0; i < 3; ++i) e.position[i] += e.velocity[i] * motion.frameSeconds;
        if (handle >= motion.groundFirst && handle <= motion.groundLast) {
            for (int i = 0; i < 3; ++i) e.velocity[i] *= motion.drag[i];
            e.onAllWheels = std::fabs(e.velocity[2]) > motion.wheelsBelow ? 0 : 1;
        }
    }
}

struct Scenario {
    World world;     // the world before frame 0
    int frames = 1;  // how many frames to run
    // Applied to the world before the given frame (0 first) runs.
    std::function<void(int frame, World& world)> beforeFrame;
    // Asked before each frame: the run ends there when it says no (a signal
    // to the simulator stops it between frames, its outputs written).
    std::function<bool()> goOn;
    // The motion that beforeFrame applies first before every frame after
    // the first, told apart so that an export can write it as a rule.
    Motion motion;
    // TrafficSurge.ini beside the plugin, its bytes; none: there is none.
    std::optional<std::string> ini;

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
