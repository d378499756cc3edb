// What a run leaves for a person: the call trace as JSON Lines, a per-frame
// summary read off the calls, and a chart of the vehicles' speeds.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "scenario.h"
#include "world.h"

namespace sim {

// Writes one traceLine per call; the scriptRegister record only when the
// plugin was loaded as a real DLL.
void writeTrace(std::ostream& out, const std::vector<Call>& calls, bool withRegister);

// One frame as the calls show it.
struct FrameSummary {
    bool effect = false;  // the effect pass ran: the toggle was on after the poll
    int tracked = 0;      // vehicles on the tracked list after the refresh
    int speedUps = 0;
    int throws = 0;
    int engineCuts = 0;
    int launches = 0;
    bool operator==(const FrameSummary&) const = default;
};

std::vector<FrameSummary> summarize(const std::vector<Call>& calls, int frames);

// What the plugin did to whom in one frame, read off that frame's natives in
// order; the summary counts it, the page in the browser shows it.
enum class ActKind { speedUp, throwUp, engineCut, launch };
struct Act {
    ActKind kind = ActKind::speedUp;
    std::int32_t handle = 0;
    const Call* write = nullptr;    // setEntityVelocity or setEngineHealth
    const Call* reading = nullptr;  // the entityVelocity the write was computed from; null for the others
};
struct FrameActs {
    bool effect = false;  // the effect pass ran
    // The tracked list after the refresh: every vehicle walked, in list
    // order, and the own vehicle (skipped by the walk) last when listed.
    std::vector<std::int32_t> tracked;
    std::vector<Act> acts;  // in call order
};
FrameActs frameActs(const std::vector<const Call*>& natives);

// The handles the world knows as characters: the local one, those it has
// nearby answers for, seat occupants and anyone in a vehicle.
std::set<std::int32_t> charactersOf(const World& world);

struct Totals {
    int frames = 0;
    int effectFrames = 0;
    int speedUps = 0;
    int throws = 0;
    int engineCuts = 0;
    int launches = 0;
};
Totals totalsOf(const std::vector<FrameSummary>& frames);

// The table a person reads: runs of identical frames on one line, totals last.
std::string formatSummary(const std::vector<FrameSummary>& frames);

// Horizontal speed of each vehicle after each frame; an absent, gone or
// not-finite vehicle has no entry in that frame.
using SpeedLog = std::vector<std::map<std::int32_t, float>>;

// Adds the world's vehicle speeds as the next frame of the log. Characters
// (the local one, those with nearby answers, seat occupants, anyone in a
// vehicle) are left out.
void sampleSpeeds(const World& world, SpeedLog& log);

// The scenario with a sample taken before each frame after the first, which
// is the world after the frame before; the caller samples once more after
// the run for the last frame.
Scenario withSpeedLog(Scenario scenario, SpeedLog& log);

// What the chart writes beside the lines: each vehicle's name and the
// throws, engine cuts and launches, each on the frame it happened.
struct PlotLabels {
    std::map<std::int32_t, std::string> names;  // by handle; absent: "vehicle N"
    struct Mark {
        int frame = 0;
        std::int32_t handle = 0;
        ActKind kind = ActKind::throwUp;
    };
    std::vector<Mark> marks;
};
// A vehicle's kind in the world and the scenario's note for it: "ground
// vehicle 11: a slow car", or "helicopter 20" without a note.
std::map<std::int32_t, std::string> vehicleNames(const std::map<std::int32_t, std::string>& notes, const World& world);
// The throws, engine cuts and launches of the calls.
std::vector<PlotLabels::Mark> plotMarks(const std::vector<Call>& calls, int frames);

// An SVG chart: one line per vehicle, frames with the effect on shaded,
// the speed floor dashed, and the marks on the lines.
std::string plotSvg(const SpeedLog& log, const std::vector<FrameSummary>& frames, const PlotLabels& labels = {});

}  // namespace sim
