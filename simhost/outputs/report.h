// What a run leaves for a person besides its trace: a per-frame summary
// read off the calls, and a chart of the vehicles' speeds. Each is
// made as the frames pass (see RunOutputs in sim_cli.h), never from a record
// of the whole run.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "simhost/world/call.h"
#include "simhost/world/model.h"

namespace sim {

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

// What the plugin did to whom in one frame, read off that frame's natives in
// order: the one reading of a frame's calls. The summary counts it, the chart
// marks it, the page in the browser shows it.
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
// Fills out from one frame's calls (of any kind, in order); out's buffers
// are reused, and its pointers point into frameCalls.
void frameActs(std::span<const Call> frameCalls, FrameActs& out);

// One frame's row; tracked is carried from the frame before when the effect
// pass did not run.
FrameSummary summarizeActs(const FrameActs& acts, int carriedTracked);
FrameSummary summarizeFrame(std::span<const Call> frameCalls, int carriedTracked);

// Every frame's row from a whole record; frames with no calls read as off.
std::vector<FrameSummary> summarize(const std::vector<Call>& calls, int frames);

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

// The table a person reads, made as frames pass: runs of identical frames on
// one line, totals last. Only the open run and the totals are held, so a run
// of any length costs the same.
struct SummaryTable {
    static std::string header();
    // The text of the run that this frame closes, if it closes one.
    std::string add(const FrameSummary& frame);
    // The open run's line and the totals. A run stopped short (stoppedAt:
    // "frame F", "at load") gives its frames of those planned:
    // "total: 1 of 50 frames (stopped in frame 0), ...".
    std::string finish(int planned = 0, const std::string& stoppedAt = "");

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
// speed after each sampled frame, the runs of frames with the effect on and
// the marks (throws, launches, the first frame of each run of engine cuts).
// A long run is thinned so that the chart's size stays bounded: when more
// than maxSamples samples are held every other one goes and the stride
// doubles; runs of effect frames closer together than the stride merge.
// A mark keeps its own frame and the speed of that frame, so thinning the
// samples does not move it; only when marks of one kind on one vehicle
// crowd past maxSamples do the later ones of a close group go.
struct ChartData {
    static constexpr std::size_t maxSamples = 1024;
    struct Mark {
        int frame = 0;
        std::int32_t handle = 0;
        ActKind kind = ActKind::throwUp;
        float speed = 0.0f;  // the vehicle's horizontal speed after the frame
    };
    int frames = 0;  // the frames the chart spans; set by the run's end
    int stride = 1;  // frames per sample
    std::vector<int> sampleFrames;
    std::vector<std::map<std::int32_t, float>> samples;  // the speeds of each sampled frame
    std::vector<std::pair<int, int>> effectRuns;         // first and last frame of each
    std::vector<Mark> marks;                             // in frame order
    std::map<std::int32_t, int> lastCut;                 // the frame of each vehicle's latest engine cut
    std::map<std::int32_t, std::string> kinds;           // "ground vehicle", ... as first sampled
};
// Adds a frame: the world after it and what the plugin did in it.
void addChartFrame(ChartData& chart, int frame, const World& world, const FrameActs& acts);

// An SVG chart: one line per vehicle, frames with the effect on shaded, the
// speed floor dashed and labelled, and the marks on the lines. The legend
// names each vehicle by its kind and the scenario's note for it: "ground
// vehicle 11: a slow car", or "helicopter 20" without a note.
std::string plotSvg(const ChartData& chart, const std::map<std::int32_t, std::string>& notes = {});

}  // namespace sim
