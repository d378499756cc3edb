// Any run as a scenario file (docs/scenarios.md) that makes the same run:
// the writer of the format that scenario_file.* reads. It works for every
// source, since each is a world and the changes made before each frame: it
// is handed the world as the previous frame left it and as the scenario's
// changes made it just before the frame runs, and keeps as events only what
// the scenario changed between the two (beyond its clock step and motion).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "simhost/world/scenario.h"

namespace sim {

class ScenarioExport {
public:
    // scenario: its frames, motion, description and notes go into the file;
    // description stands in for its own when it has none. from: the frame
    // the file starts at, its frame 0 (the frames before are left out, and
    // with them what the plugin made of them).
    ScenarioExport(const Scenario& scenario, std::string description, int from = 0);

    // left: the world as frame - 1 left it (the scenario's world for frame
    // 0); changed: the same after the scenario's changes for frame. Frames
    // come in order from 0.
    void record(int frame, const World& left, const World& changed);

    // The file. Throws ScenarioError for a world that no file can give (an
    // answer list the format has no place for).
    std::string text() const;

    // What one change sets, and the JSON text of the value it sets.
    struct Atom {
        enum Kind {
            localCharacter,
            resultUpperHalf,
            upperHalves,
            hostBehaviour,  // one of the world's (name): upperHalfSeed, sharedResult, stackPattern
            fileTime,       // the world's
            clockJump,
            helicopterModels,
            planeModels,
            remove,
            answers,  // the world's
            entity,   // a field of one (name ""): made with defaults
            nearby,
            key,
        } kind;
        std::int64_t target = 0;  // the handle, character, key or native
        std::string name;         // the field or native
        std::string value;
        bool made = false;  // an entity's: it is new in this frame
    };

private:
    struct Change {
        int frame = 0;
        std::vector<Atom> atoms;
    };

    int frames;
    int from;
    Motion motion;
    std::string description;
    std::optional<std::string> ini;  // TrafficSurge.ini, written back as it was given
    std::map<std::int32_t, std::string> notes;
    World initial;                // as frame 0 runs in it
    std::vector<Change> changes;  // frames 1 on, those that changed anything
    // The ticks the clock moved before each frame from 1 on, run-length
    // coded: a run of one step costs one entry.
    std::vector<std::pair<std::uint64_t, int>> steps;
};

// The shortest text for a float that a scenario file reads back to the same
// bits: a decimal number where one does, "nan", "inf" and "-inf", else "0x"
// and its bits.
std::string floatText(float f);

}  // namespace sim
