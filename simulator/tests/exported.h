// The scenario tests' one way to write a scenario's file: its frames run
// with nothing else changing its world (the plugin plays no part).
#pragma once

#include <string>

#include "simhost/sources/scenario_export.h"
#include "simhost/sources/scenario_file.h"

namespace scenario_tests {

inline std::string exported(const sim::Scenario& s, int from = 0) {
    sim::ScenarioExport writer(s, "a test", from);
    sim::World w = s.world;
    for (int f = 0; f < s.frames; ++f) {
        const sim::World left = w;
        if (s.beforeFrame) s.beforeFrame(f, w);
        writer.record(f, left, w);
    }
    return writer.text();
}

}  // namespace scenario_tests
