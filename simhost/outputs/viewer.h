// The run as a page for the browser: a top-down map of the street, animated
// frame by frame, with what the plugin did marked on the vehicles. The page
// is one self-contained HTML file; its script and style (viewer/) are built
// into the program and written inline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "rules/failure.h"
#include "simhost/outputs/report.h"
#include "simhost/world/call.h"
#include "simhost/world/scenario.h"

namespace sim {

// What the page needs of a run, gathered one frame at a time. Each frame is
// kept as the changes since the frame before (positions and velocities
// rounded to a tenth; what the plugin read and wrote to a hundredth), so
// that a long run stays small.
struct ViewerLog {
    struct Known {
        std::int32_t handle = 0;
        char kind = 'g';  // g ground vehicle, h helicopter, p plane, c character
        bool present = false;
        bool notFinite = false;
        std::int64_t q[6] = {};  // position and velocity, in tenths
        std::uint32_t health = 0, maxHealth = 0;
    };
    std::vector<Known> entities;
    std::map<std::int32_t, std::size_t> index;  // handle -> entities
    std::string frames;                         // the frames so far, as JSON objects
    int count = 0;
    std::vector<std::int32_t> tracked;  // as the last effect pass left it
    std::int64_t own = -2, local = -2;  // indices last written; -1 none
    std::int64_t reference[2] = {INT64_MIN, INT64_MIN};
    std::vector<std::int64_t> clockSteps;  // after each frame but the first
    std::uint64_t lastClock = 0;
};

// Adds one frame: the world after it and what the plugin did in it.
void addViewerFrame(ViewerLog& log, const World& after, const FrameActs& acts);

// A call that --check found not as the rules prescribe, as the page shows
// it: where it is, the call expected and the call made, and the entities
// those two calls name; and the failure's record, whole, whose rule id, the
// sentence of what that rule requires, the calls as decoded and the entities
// it names the page prefers where they are filled.
struct PageFailure {
    int frame = 0;
    // Its place in the frame: the call at fault, counted from 1 as the
    // checker's message counts; for the plugin's own failure, the calls it
    // made in the frame before it failed (0: before its first).
    std::size_t call = 0;
    // The checker's message, or the run's, whole; in it and in the two calls,
    // a handle is written in decimal, as the map and the entity list write it.
    std::string message;
    std::string expected, made;
    std::vector<std::int32_t> handles;  // in order, each once
    // The first lines of a sanitizer's report, when the plugin's failure is
    // one: the failure's lines indented by two spaces (sanitizer_report.h).
    std::vector<std::string> report;
    // The plugin failed (it crashed, its stack guard fired, it passed a
    // bound) rather than made a call the rules do not prescribe: made is
    // then its last call in the frame.
    bool plugin = false;
    rules::Failure record;  // empty (no rule, no message) when none was made
};

// Takes the checker's message apart ("expected E (RULE), got M" and the
// shapes like it); made is the call at fault, where the run kept it.
PageFailure pageFailure(int frame, std::size_t callInFrame, const rules::Failure& record, const Call* made);
// The run's failure in a frame that never gave control back: after
// callsMade calls of it, last the latest of them, where the run kept it.
// The message's first line is the failure; its lines indented by two
// spaces, the report's.
PageFailure pluginFailure(int frame, std::size_t callsMade, const std::string& message, const Call* last);

// A call written as the checker writes it, NAME(0x..., ...), with the
// handle that an entity's native takes first in decimal; every such call in
// text, the rest as it was.
std::string decimalHandles(const std::string& text);

// The page. title names the run (the scenario file or the seed); failure,
// where given, is shown on it and the page opens at its frame; tuning, where
// not empty, says under the title what the run was judged by (tuningNote).
std::string viewerPage(const ViewerLog& log, const Scenario& scenario, const std::string& title,
                       const PageFailure* failure = nullptr, const std::string& tuning = "");

// Two runs over the same world on one page (./surge diff --html): each run's
// own page, A and B switchable, the frames whose summaries differ and the
// first difference marked on the timeline, opened at its frame.
struct DiffPageInfo {
    std::string names[2];  // A and B as the user named them
    std::string title;     // the world: the scenario file, the seed or the case
    int frames = 0;
    int firstFrame = -1, firstCall = -1;         // -1: alike
    std::string firstText;                       // the report's block on the first difference
    std::vector<std::pair<int, int>> differing;  // first and last frame of each run whose summaries differ
};
std::string viewerDiffPage(const std::string& pageA, const std::string& pageB, const DiffPageInfo& info);

}  // namespace sim
