// What a run leaves for a person: the call trace as JSON Lines, a per-frame
// summary read off the calls, and a chart of the vehicles' speeds. Each is
// made as the frames pass (see RunOutputs in sim_cli.h), never from a record
// of the whole run.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <span>
#include <string>
#include <vector>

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

// One frame's row, read off its calls (of any kind, in order); tracked is
// carried from the frame before when no native was called.
FrameSummary summarizeFrame(std::span<const Call> frameCalls, int carriedTracked);

// Every frame's row from a whole record; frames with no calls read as off.
std::vector<FrameSummary> summarize(const std::vector<Call>& calls, int frames);

struct Totals {
    int frames = 0;
    int effectFrames = 0;
    int speedUps = 0;
    int throws = 0;
    int engineCuts = 0;
    int launches = 0;
};
Totals totalsOf(const std::vector<FrameSummary>& frames);

// The table a person reads, made as frames pass: runs of identical frames on
// one line, totals last. Only the open run and the totals are held, so a run
// of any length costs the same.
struct SummaryTable {
    static std::string header();
    // The text of the run that this frame closes, if it closes one.
    std::string add(const FrameSummary& frame);
    // The open run's line and the totals.
    std::string finish();

    int frames = 0;  // rows added
    FrameSummary open;
    int openStart = 0;
    Totals totals;
};

// The whole table at once.
std::string formatSummary(const std::vector<FrameSummary>& frames);

// Horizontal speed of each vehicle in a world; an absent, gone or not-finite
// vehicle has no entry. Characters (the local one, those with nearby
// answers, seat occupants, anyone in a vehicle) are left out.
std::map<std::int32_t, float> vehicleSpeeds(const World& world);

// What the speed chart draws, gathered as frames pass: every vehicle's
// speed after each sampled frame and the runs of frames with the effect on.
// A long run is thinned so that the chart's size stays bounded: when more
// than maxSamples samples are held every other one goes and the stride
// doubles; runs of effect frames closer together than the stride merge.
struct ChartData {
    static constexpr std::size_t maxSamples = 1024;
    int frames = 0;  // the frames the chart spans; set by the run's end
    int stride = 1;  // frames per sample
    std::vector<int> sampleFrames;
    std::vector<std::map<std::int32_t, float>> samples;  // the speeds of each sampled frame
    std::vector<std::pair<int, int>> effectRuns;         // first and last frame of each
};
// Adds a frame, the world after it and whether its effect pass ran.
void addChartFrame(ChartData& chart, int frame, const World& world, bool effect);

// An SVG chart: one line per vehicle, frames with the effect on shaded.
std::string plotSvg(const ChartData& chart);

}  // namespace sim
