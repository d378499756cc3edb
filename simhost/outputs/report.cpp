/*
 * Turns a run's recorded calls into per-frame rows, a text table and an SVG chart of vehicle
 * speeds. frameActs reads one frame's calls into a FrameActs; from there summarizeActs counts the
 * acts into a FrameSummary, and addChartFrame puts them on the chart together with the world after
 * that frame. SummaryTable and ChartData carry what is known from one frame to the next, so both
 * must be fed frame by frame in rising order. The closing text comes from SummaryTable::finish,
 * the drawing from plotSvg. An Act only borrows its calls, so the calls must outlive any use of
 * its pointers.
 */
#include "simhost/outputs/report.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <set>
#include <string_view>

#include "plugin/natives.h"
#include "simhost/world/native_index.h"

namespace sim {

namespace {
// Reads argument i as a handle from its low 32 bits, so 0xFFFFFFFF becomes -1. A call with too few
// arguments gives 0 instead of reading past the end.
std::int32_t handleArg(const Call& call, std::size_t i) {
    return i < call.args.size() ? static_cast<std::int32_t>(static_cast<std::uint32_t>(call.args[i])) : 0;
}
// A call without a recorded result reads as 0, which the callers below take as "no", "none" or a
// count of zero.
std::uint32_t result32(const Call& call) {
    return call.result.empty() ? 0 : static_cast<std::uint32_t>(call.result[0]);
}

bool contains(const std::vector<std::int32_t>& v, std::int32_t h) {
    return std::find(v.begin(), v.end(), h) != v.end();
}
}  // namespace

// Works in one pass with a memory of two natives. The tracked vehicles are inferred from which
// handles the natives were asked about, and the acts from the order in which natives follow each
// other, so a change in the order of the plugin's calls changes what is recognised here.
void frameActs(std::span<const Call> frameCalls, FrameActs& out) {
    out.tracked.clear();
    out.acts.clear();
    out.effect = false;

    // The walk asks for the model of every listed vehicle but the own one;
    // nothing else asks for models.
    thread_local std::vector<std::int32_t> listedBeforeSeatPass, addedForOccupants;  // the seat pass checks each
    // Both lists outlive the call to save allocations. Without the clearing, handles from an
    // earlier frame could put the own vehicle on this frame's list.
    listedBeforeSeatPass.clear();
    addedForOccupants.clear();
    int nearbyQueries = 0;
    std::int32_t ownVehicle = 0;
    bool passStarted = false;  // the second localCharacter starts the pass proper
    int localCalls = 0;
    // The two natives before this one (unknown: none): a write is told
    // apart by the readings that lead to it.
    NativeId before = NativeId::unknown, twoBefore = NativeId::unknown;
    // Kept beside the ids because a speed-up or a throw also hands out the reading itself, not
    // just its kind.
    const Call* beforeCall = nullptr;

    for (const Call& call : frameCalls) {
        // Skipped before the ids are shifted at the end of the loop, so a call of another sort
        // between a reading and its write does not hide the link between them.
        if (call.fn != Fn::native) continue;
        // Any native at all counts, even one that the switch ignores: a frame is off only when it
        // made none.
        out.effect = true;
        const NativeId id = nativeId(call.hash);
        // Most calls are of natives that only count as the ones before a write.
        switch (id) {
            // Answers about the own vehicle are ignored until this turns true, so whatever was
            // asked after the first localCharacter alone does not set it.
            case NativeId::localCharacter: passStarted = ++localCalls >= 2; break;
            case NativeId::entityModel: out.tracked.push_back(handleArg(call, 0)); break;
            case NativeId::seatCheck: listedBeforeSeatPass.push_back(handleArg(call, 0)); break;
            case NativeId::nearbyVehicles:
                // The frame's first query is passed over; only the entries of the second and later
                // ones are collected.
                if (nearbyQueries++ > 0) {
                    const std::int32_t count = static_cast<std::int32_t>(result32(call));
                    // Both the returned count and the recorded entries limit the loop: a result of
                    // 3 with 8 entries takes the first 3, a result of 8 with 3 entries takes those
                    // 3. The sign is tested first, since a negative count cast to size_t would
                    // become huge.
                    for (std::size_t e = 0; count > 0 && e < call.entries.size() && e < static_cast<std::size_t>(count);
                         ++e)
                        addedForOccupants.push_back(call.entries[e]);
                }
                break;
            case NativeId::isCharacterInAnyVehicle:
                // A later answer replaces an earlier one, so after the walk ownVehicle holds what
                // the frame's last such answer said.
                if (passStarted && result32(call) == 0) ownVehicle = 0;
                break;
            case NativeId::vehicleOfCharacter:
                if (passStarted) ownVehicle = static_cast<std::int32_t>(result32(call));
                break;
            case NativeId::setEngineHealth:
                out.acts.push_back({ActKind::engineCut, handleArg(call, 0), &call, nullptr});
                break;
            case NativeId::setEntityVelocity:
                // The native just before the write decides. After entityHealth it is a launch.
                // After entityVelocity it is a throw if isOnAllWheels came before that reading,
                // else a speed-up. A velocity write after anything else is not recorded as an act.
                if (before == NativeId::entityHealth)
                    out.acts.push_back({ActKind::launch, handleArg(call, 0), &call, nullptr});
                else if (before == NativeId::entityVelocity)
                    out.acts.push_back({twoBefore == NativeId::isOnAllWheels ? ActKind::throwUp : ActKind::speedUp,
                                        handleArg(call, 0), &call, beforeCall});
                break;
            default: break;
        }
        // The order matters: shifting before into twoBefore must come first, or both would name
        // the current native and no throw would be recognised.
        twoBefore = before;
        before = id;
        // Points into the caller's span, not at a copy, so a reading stored in an Act lives only
        // as long as those calls.
        beforeCall = &call;
    }
    if (!out.effect) return;
    // The own vehicle gets no model query, so its place on the list is shown by a seat check or by
    // a later nearby query. Being in both still adds it once, at the end.
    if (contains(listedBeforeSeatPass, ownVehicle) || contains(addedForOccupants, ownVehicle))
        out.tracked.push_back(ownVehicle);
}

FrameSummary summarizeActs(const FrameActs& acts, int carriedTracked) {
    FrameSummary s;
    s.effect = acts.effect;
    // While the effect is off nothing touches the list.
    s.tracked = acts.effect ? static_cast<int>(acts.tracked.size()) : carriedTracked;
    // Each act raises one counter. The same vehicle acted on twice in a frame counts twice, as
    // these are acts and not vehicles.
    for (const Act& act : acts.acts) {
        switch (act.kind) {
            case ActKind::speedUp: ++s.speedUps; break;
            case ActKind::throwUp: ++s.throws; break;
            case ActKind::engineCut: ++s.engineCuts; break;
            case ActKind::launch: ++s.launches; break;
        }
    }
    return s;
}

FrameSummary summarizeFrame(std::span<const Call> frameCalls, int carriedTracked) {
    // Reused from frame to frame for its capacity. Its Act pointers go stale once the caller's
    // calls are gone, but only counts leave this function, and frameActs clears the acts before
    // the next use.
    thread_local FrameActs acts;
    frameActs(frameCalls, acts);
    return summarizeActs(acts, carriedTracked);
}

// Needs the calls sorted by frame, since one index moves forward through them. Calls with a
// negative frame are skipped at the start, and those at or past the given number of frames are
// never reached.
std::vector<FrameSummary> summarize(const std::vector<Call>& calls, int frames) {
    std::vector<FrameSummary> out;
    int tracked = 0;
    std::size_t at = 0;
    while (at < calls.size() && calls[at].frame < 0) ++at;
    for (int frame = 0; frame < frames; ++frame) {
        // With calls in frames 0, 0 and 2, frame 0 gets the first two, frame 1 an empty span and
        // frame 2 the last one.
        const std::size_t start = at;
        while (at < calls.size() && calls[at].frame <= frame) ++at;
        out.push_back(summarizeFrame(std::span<const Call>(calls).subspan(start, at - start), tracked));
        // Handed to the next frame, so a stretch with the effect off repeats the last known list
        // size instead of dropping to 0.
        tracked = out.back().tracked;
    }
    return out;
}

namespace {
// One frame counted into the totals, the whole table's or a run's so far.
void countFrame(Totals& t, const FrameSummary& f) {
    ++t.frames;
    t.effectFrames += f.effect ? 1 : 0;
    t.speedUps += f.speedUps;
    t.throws += f.throws;
    t.engineCuts += f.engineCuts;
    t.launches += f.launches;
}
}  // namespace

Totals totalsOf(const std::vector<FrameSummary>& frames) {
    Totals t;
    for (const FrameSummary& f : frames) countFrame(t, f);
    return t;
}

namespace {
// Only exactly 1 takes the singular, so zero reads "0 frames".
std::string plural(int n, const char* one, const char* many) { return std::to_string(n) + " " + (n == 1 ? one : many); }
}  // namespace

std::string SummaryTable::header() {
    char line[160];
    // The widths here are repeated by hand in runLine; change both together or the numbers no
    // longer stand under their titles.
    std::snprintf(line, sizeof line, "%-13s %-6s %7s %9s %6s %11s %8s\n", "frames", "effect", "tracked", "speed-ups",
                  "throws", "engine cuts", "launches");
    return line;
}

namespace {
// A column as header() lays it out: text left-aligned, numbers right-aligned,
// never cut. By hand, not by snprintf: a seeded run closes a run of frames
// at nearly every frame.
void column(std::string& line, std::string_view text, std::size_t width, bool left) {
    // Compared before subtracting because the sizes are unsigned: a text wider than its column
    // would otherwise ask for an enormous pad.
    const std::size_t pad = text.size() < width ? width - text.size() : 0;
    if (!left) line.append(pad, ' ');
    line += text;
    if (left) line.append(pad, ' ');
}

void numberColumn(std::string& line, int n, std::size_t width) {
    // Room for any 32-bit int, whose longest form is the 11 characters of -2147483648. to_chars
    // writes no terminating zero, so the length comes from the pointer it returns.
    char text[16];
    const char* end = std::to_chars(text, text + sizeof text, n).ptr;
    column(line, std::string_view(text, static_cast<std::size_t>(end - text)), width, false);
}

// Both ends are inclusive: 0 and 49 give "0-49", while a run of one frame gives just "7".
std::string runLine(int start, int end, const FrameSummary& f) {
    char span[32];
    char* at = std::to_chars(span, span + sizeof span, start).ptr;
    if (start != end && at < span + sizeof span) {
        *at++ = '-';
        at = std::to_chars(at, span + sizeof span, end).ptr;
    }
    std::string line;
    // The columns and their spaces take 66 characters, or 89 with the launch remark and the
    // newline, so an ordinary line needs one allocation at most.
    line.reserve(96);
    column(line, std::string_view(span, static_cast<std::size_t>(at - span)), 13, true);
    line += ' ';
    column(line, f.effect ? "on" : "off", 6, true);
    // In the order and widths of the titles in header().
    const std::pair<int, std::size_t> counts[] = {
        {f.tracked, 7}, {f.speedUps, 9}, {f.throws, 6}, {f.engineCuts, 11}, {f.launches, 8}};
    for (const auto& [n, width] : counts) {
        line += ' ';
        numberColumn(line, n, width);
    }
    if (f.launches) line += "  (launch: effect off)";
    line += '\n';
    return line;
}
}  // namespace

// Compares the whole row, the tracked count included. If frames 0 to 4 are alike and frame 5
// differs, adding frame 5 returns the line for "0-4" and opens a run at 5; a frame like the open
// one returns an empty string.
std::string SummaryTable::add(const FrameSummary& f) {
    std::string closed;
    // Before the first frame, open is only a default row, so there is nothing to compare with or
    // to close.
    if (frames > 0 && !(f == open)) {
        closed = runLine(openStart, frames - 1, open);
        // frames is raised further down, so here it is still the index of the arriving frame, and
        // frames - 1 is the last one of the closed run.
        openStart = frames;
    }
    if (frames == 0 || !(f == open)) open = f;
    ++frames;
    countFrame(totals, f);
    return closed;
}

// With no frames added there is no open run, and the total line stands alone. Nothing is reset, so
// the table is not ready for a second run afterwards.
std::string SummaryTable::finish(int planned, const std::string& stoppedAt) {
    std::string out = frames > 0 ? runLine(openStart, frames - 1, open) : std::string();
    const Totals& t = totals;
    // planned is used only for a run stopped short. The word "in" is added when stoppedAt starts
    // with "frame": "frame 12" becomes "(stopped in frame 12)", while "at load" becomes "(stopped
    // at load)".
    const std::string ran = stoppedAt.empty()
                                ? plural(t.frames, "frame", "frames")
                                : std::to_string(t.frames) + " of " + plural(planned, "frame", "frames") +
                                      " (stopped " + (stoppedAt.rfind("frame", 0) == 0 ? "in " : "") + stoppedAt + ")";
    out += "total: " + ran + ", effect on in " + std::to_string(t.effectFrames) + "; " +
           plural(t.speedUps, "speed-up", "speed-ups") + ", " + plural(t.throws, "throw", "throws") + ", " +
           plural(t.engineCuts, "engine cut", "engine cuts") + ", " + plural(t.launches, "launch", "launches") + "\n";
    return out;
}

std::string formatSummary(const std::vector<FrameSummary>& frames) {
    SummaryTable table;
    std::string out = SummaryTable::header();
    for (const FrameSummary& f : frames) out += table.add(f);
    return out + table.finish();
}

// Works from the relations the world holds, not from the models. An occupant or a nearby key goes
// in even if the world has no entity under that handle.
std::set<std::int32_t> charactersOf(const World& world) {
    std::set<std::int32_t> characters{world.localCharacter};
    for (const auto& [character, answer] : world.nearby) characters.insert(character);
    for (const auto& [handle, e] : world.entities) {
        if (e.seatCheck != 0) characters.insert(e.seatOccupant);
        if (e.inAnyVehicle != 0 || e.vehicle != 0) characters.insert(handle);
    }
    return characters;
}

namespace {
// Uses the first two components only, so a fall or a jump adds nothing: (30, 40, 9) gives 50. NaN
// passes through and a huge velocity can overflow to infinity, so callers test the result with
// isfinite.
float horizontalSpeed(const Entity& e) {
    return std::sqrt(e.velocity[0] * e.velocity[0] + e.velocity[1] * e.velocity[1]);
}
}  // namespace

std::map<std::int32_t, float> vehicleSpeeds(const World& world) {
    const std::set<std::int32_t> characters = charactersOf(world);
    std::map<std::int32_t, float> speeds;
    for (const auto& [handle, e] : world.entities) {
        if (characters.count(handle) || e.exists == 0) continue;
        const float speed = horizontalSpeed(e);
        // One infinite speed would spoil the scale of the whole chart. Left out, the vehicle
        // merely has a gap in its line for that sample.
        if (std::isfinite(speed)) speeds[handle] = speed;
    }
    return speeds;
}

namespace {
// Keeps the marks within maxSamples: a mark goes when the one before it of
// the same kind on the same vehicle is closer than gap, the gap doubling
// until they fit.
void thinMarks(ChartData& chart) {
    // Each round starts over on the survivors with twice the gap. The loop ends because the marks
    // are cut to maxSamples outright once the gap exceeds the number of frames.
    for (int gap = chart.stride; chart.marks.size() > ChartData::maxSamples; gap *= 2) {
        std::map<std::pair<std::int32_t, int>, int> lastKept;
        std::size_t kept = 0;
        for (const ChartData::Mark& m : chart.marks) {
            const auto key = std::make_pair(m.handle, static_cast<int>(m.kind));
            auto it = lastKept.find(key);
            // Measured from the last mark kept, not from the last one seen. With a gap of 4, marks
            // at frames 0, 2, 4 and 6 leave 0 and 4; measured from their neighbours, all but the
            // first would go.
            if (it != lastKept.end() && m.frame - it->second < gap) continue;
            lastKept[key] = m.frame;
            // Compacts in place and keeps the frame order. kept never runs ahead of the mark being
            // read, so no unread mark is overwritten.
            chart.marks[kept++] = m;
        }
        chart.marks.resize(kept);
        // As many vehicles as marks: no gap thins them further.
        if (gap > chart.frames) chart.marks.resize(std::min(chart.marks.size(), ChartData::maxSamples));
    }
}
}  // namespace

// Frames must come in rising order: runs are extended only at the back, and the marks are taken to
// be in frame order. The marks are made before sampling and do not depend on it, so an act in an
// unsampled frame is still marked.
void addChartFrame(ChartData& chart, int frame, const World& world, const FrameActs& acts) {
    chart.frames = std::max(chart.frames, frame + 1);
    if (acts.effect) {
        // Looks at the latest run only. After a run of 3 to 5, frame 6 extends it to 3 to 6, while
        // frame 8 opens a new run of its own.
        if (!chart.effectRuns.empty() && chart.effectRuns.back().second + 1 >= frame)
            chart.effectRuns.back().second = frame;
        else chart.effectRuns.push_back({frame, frame});
    }
    for (const Act& act : acts.acts) {
        if (act.kind == ActKind::speedUp) continue;
        // An aircraft in range is cut every frame: only the first of a run is marked.
        if (act.kind == ActKind::engineCut) {
            // emplace leaves an existing entry alone, so for a vehicle cut before, it->second is
            // still the frame of its previous cut. Cuts in frames 10, 11, 12 and 20 give marks at
            // 10 and 20.
            auto [it, first] = chart.lastCut.emplace(act.handle, frame);
            const bool continues = !first && it->second >= frame - 1;
            // Updated even when no mark follows, otherwise the third frame of a run would look
            // like a new start. It must come after the comparison above, which needs the old
            // value.
            it->second = frame;
            if (continues) continue;
        }
        // A handle the world does not hold still gets its mark, at speed 0.
        auto e = world.entities.find(act.handle);
        const float speed = e == world.entities.end() ? 0.0f : horizontalSpeed(e->second);
        chart.marks.push_back({frame, act.handle, act.kind, std::isfinite(speed) ? speed : 0.0f});
    }
    if (frame % chart.stride == 0) {
        chart.sampleFrames.push_back(frame);
        chart.samples.push_back(vehicleSpeeds(world));
        for (const auto& [handle, speed] : chart.samples.back())
            if (!chart.kinds.count(handle)) {
                // at() finds the entity because vehicleSpeeds took the handle from this same
                // world. The kind is stored once, so a later change of model does not rename the
                // vehicle in the legend.
                const std::int32_t model = world.entities.at(handle).model;
                chart.kinds[handle] = world.helicopterModels.count(model) ? "helicopter"
                                      : world.planeModels.count(model)    ? "plane"
                                                                          : "ground vehicle";
            }
    }
    if (chart.samples.size() > ChartData::maxSamples) {
        // Keeps the samples whose frame is a multiple of the doubled stride, the same test that
        // picks later samples, so old and new ones stay evenly spaced. From stride 1, the 1025
        // samples of frames 0 to 1024 shrink to 513.
        const int stride = chart.stride * 2;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < chart.samples.size(); ++i)
            if (chart.sampleFrames[i] % stride == 0) {
                chart.sampleFrames[kept] = chart.sampleFrames[i];
                chart.samples[kept] = std::move(chart.samples[i]);
                ++kept;
            }
        chart.sampleFrames.resize(kept);
        chart.samples.resize(kept);
        chart.stride = stride;
    }
    // Shades narrower than a sample cannot be told apart: close the gaps
    // between runs until they fit as the samples do.
    for (int gap = chart.stride; chart.effectRuns.size() > ChartData::maxSamples; gap *= 2) {
        // kept is the index of the run being grown, not a count. With a gap of 2, the runs 0-3,
        // 5-5 and 9-9 become 0-5 and 9-9, as 5 - 3 is within the gap and 9 - 5 is not.
        std::size_t kept = 0;
        for (std::size_t i = 1; i < chart.effectRuns.size(); ++i) {
            if (chart.effectRuns[i].first - chart.effectRuns[kept].second <= gap)
                chart.effectRuns[kept].second = chart.effectRuns[i].second;
            else chart.effectRuns[++kept] = chart.effectRuns[i];
        }
        chart.effectRuns.resize(kept + 1);
    }
    // Comes after the resampling, so that its first gap is the stride as it stands after any
    // doubling.
    thinMarks(chart);
}

namespace {
std::string num(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", v);
    return text;
}

// Wraps after the twelfth colour. The lines and the legend both count through the same ordered set
// of handles, which is what gives a vehicle the same colour in both.
std::string color(std::size_t i) {
    static const char* const palette[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b",
                                          "#e377c2", "#17becf", "#bcbd22", "#7f7f7f", "#393b79", "#637939"};
    return palette[i % (sizeof palette / sizeof palette[0])];
}
}  // namespace

std::string plotSvg(const ChartData& chart, const std::map<std::int32_t, std::string>& notes) {
    const double width = 1040, height = 460, left = 60, right = 250, top = 56, bottom = 50;
    // 730 by 354 units; the wide right margin holds the legend.
    const double plotW = width - left - right, plotH = height - top - bottom;
    // At least 1, so that a chart without frames does not divide by zero.
    const std::size_t n = static_cast<std::size_t>(std::max(chart.frames, 1));

    std::set<std::int32_t> vehicles;
    // The least top speed the axis is made for: 60 * 1.05 = 63, rounded up to 70, so slow vehicles
    // do not fill the chart and the line at 50 stays inside it.
    double maxSpeed = 60.0;
    for (const auto& speeds : chart.samples)
        for (const auto& [handle, speed] : speeds) {
            vehicles.insert(handle);
            maxSpeed = std::max(maxSpeed, static_cast<double>(speed));
        }
    // A round top of the axis, in steps of ten.
    const double top10 = std::ceil(maxSpeed * 1.05 / 10.0) * 10.0;
    // Keeps the grid lines few: a top of 70 steps by 10, 250 by 50, and 1240 by 1000, the power of
    // ten below it.
    const double yStep = top10 <= 100 ? 10 : top10 <= 300 ? 50 : std::pow(10.0, std::floor(std::log10(top10)));
    // The half puts a point in the middle of its frame's slot. With 10 frames a slot is 73 wide:
    // frame 0 lies at 96.5, and x(-0.5) gives the left edge, 60, which is how the shading covers
    // whole slots.
    auto x = [&](double frame) { return left + (frame + 0.5) * plotW / static_cast<double>(n); };
    // Zero sits a little above the frame's edge, so that a parked car's line shows.
    const double below = top10 * 0.04;
    // SVG's y grows downwards, hence the subtraction. With a top of 70, below is 2.8, so speed 0
    // lies at about 396.4, some 14 units above the bottom edge at 410, and speed 70 lies at the
    // top edge, 56.
    auto y = [&](double speed) { return top + plotH - (std::min(speed, top10) + below) / (top10 + below) * plotH; };

    std::string svg;
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(width) + "\" height=\"" + num(height) +
           "\" viewBox=\"0 0 " + num(width) + " " + num(height) + "\" font-family=\"sans-serif\" font-size=\"12\">\n";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    svg += "<text x=\"" + num(left) +
           "\" y=\"24\" font-size=\"15\">Horizontal speed per vehicle; shaded: frames with the effect on</text>\n";
    // Beyond a dozen lines the colours repeat: say where each vehicle can be told apart.
    if (vehicles.size() > 12)
        svg += "<text class=\"crowded\" x=\"" + num(left) + "\" y=\"42\" fill=\"#a33\">" +
               std::to_string(vehicles.size()) +
               " vehicles: too many lines to tell apart here. For each one on a map, frame by frame: ./surge sim ... "
               "--html FILE.html</text>\n";

    // Shaded runs of effect frames.
    for (const auto& [start, end] : chart.effectRuns)
        svg += "<rect class=\"effect\" x=\"" + num(x(static_cast<double>(start) - 0.5)) + "\" y=\"" + num(top) +
               "\" width=\"" + num(static_cast<double>(end - start + 1) * plotW / static_cast<double>(n)) +
               "\" height=\"" + num(plotH) + "\" fill=\"#fde9b6\"/>\n";

    // Axes, grid and the speed floor.
    for (double s = 0; s <= top10 + 1e-9; s += yStep) {
        svg += "<line x1=\"" + num(left) + "\" y1=\"" + num(y(s)) + "\" x2=\"" + num(left + plotW) + "\" y2=\"" +
               num(y(s)) + "\" stroke=\"#ddd\"/>\n";
        svg += "<text x=\"" + num(left - 6) + "\" y=\"" + num(y(s) + 4) + "\" text-anchor=\"end\">" +
               std::to_string(static_cast<long long>(s)) + "</text>\n";
    }
    if (50.0 <= top10) {
        svg += "<line class=\"floor\" x1=\"" + num(left) + "\" y1=\"" + num(y(50)) + "\" x2=\"" + num(left + plotW) +
               "\" y2=\"" + num(y(50)) + "\" stroke=\"#888\" stroke-dasharray=\"6 4\"/>\n";
        svg += "<text class=\"floor\" x=\"" + num(left + 6) + "\" y=\"" + num(y(50) - 5) +
               "\" fill=\"#555\">50: the speed floor. " +
               "A speed-up makes |x| + |y| = 50, so a car on a diagonal settles near 35.4</text>\n";
        // 50 / sqrt(2): where a diagonal speed-up lands.
        svg += "<line class=\"diagonal\" x1=\"" + num(left) + "\" y1=\"" + num(y(35.36)) + "\" x2=\"" +
               num(left + plotW) + "\" y2=\"" + num(y(35.36)) + "\" stroke=\"#bbb\" stroke-dasharray=\"2 3\"/>\n";
        svg += "<text x=\"" + num(left + plotW - 6) + "\" y=\"" + num(y(35.36) + 12) +
               "\" text-anchor=\"end\" fill=\"#777\">35.4</text>\n";
    }
    // Frame labels every 1, 2, 5, 10, 20, 50, ... frames: a dozen at most.
    std::size_t xStep = 1;
    const std::size_t niceSteps[] = {1, 2, 5};
    // For 250 frames the step goes 1, 2, 5, 10, 20 and stops there, since 250 / 20 is 12 in whole
    // numbers. After 5 the index returns to 0 and the decade grows tenfold.
    for (std::size_t decade = 1, i = 0; n / xStep > 12; ++i) {
        if (i == 3) {
            i = 0;
            decade *= 10;
        }
        xStep = niceSteps[i] * decade;
    }
    for (std::size_t f = 0; f < n; f += xStep)
        svg += "<text x=\"" + num(x(static_cast<double>(f))) + "\" y=\"" + num(top + plotH + 18) +
               "\" text-anchor=\"middle\">" + std::to_string(f) + "</text>\n";
    svg += "<rect x=\"" + num(left) + "\" y=\"" + num(top) + "\" width=\"" + num(plotW) + "\" height=\"" + num(plotH) +
           "\" fill=\"none\" stroke=\"#333\"/>\n";
    svg += "<text x=\"" + num(left + plotW / 2) + "\" y=\"" + num(height - 10) +
           "\" text-anchor=\"middle\">frame</text>\n";
    svg += "<text x=\"16\" y=\"" + num(top + plotH / 2) + "\" text-anchor=\"middle\" transform=\"rotate(-90 16 " +
           num(top + plotH / 2) + ")\">speed</text>\n";

    // One polyline per unbroken stretch of each vehicle.
    std::size_t index = 0;
    for (std::int32_t vehicle : vehicles) {
        const std::string stroke = color(index);
        std::string points;
        // Writes the stretch gathered so far and starts a new one. It does nothing when no points
        // are waiting, so a vehicle missing from many samples in a row leaves no empty elements.
        auto flush = [&] {
            if (!points.empty())
                svg += "<polyline class=\"vehicle\" data-vehicle=\"" + std::to_string(vehicle) + "\" points=\"" +
                       points + "\" fill=\"none\" stroke=\"" + stroke + "\" stroke-width=\"1.5\"/>\n";
            points.clear();
        };
        for (std::size_t f = 0; f < chart.samples.size(); ++f) {
            auto it = chart.samples[f].find(vehicle);
            // Without the break, the line would run straight across the frames in which the
            // vehicle was absent.
            if (it == chart.samples[f].end()) {
                flush();
                continue;
            }
            if (!points.empty()) points += ' ';
            // Placed by the frame that was sampled, not by the position in the list, so the line
            // keeps its place after thinning.
            points += num(x(static_cast<double>(chart.sampleFrames[f]))) + "," + num(y(it->second));
        }
        // The last stretch has no gap after it to end it, so it is written here.
        flush();
        ++index;
    }

    // The marks: a throw where it happened, the first frame of each run of
    // engine cuts (an aircraft in range is cut every frame), the launch across
    // the chart (the character has no line).
    for (const ChartData::Mark& m : chart.marks) {
        // Uses the speed stored with the mark. If that frame was thinned away, the mark may lie a
        // little off the drawn line.
        const double mx = x(m.frame), my = y(m.speed);
        // A title element inside a shape is what browsers show as its tooltip.
        const std::string title = "<title>frame " + std::to_string(m.frame) + ": " +
                                  (m.kind == ActKind::throwUp     ? "throw"
                                   : m.kind == ActKind::engineCut ? "engine cut"
                                                                  : "launch") +
                                  ", " + std::to_string(m.handle) + "</title>";
        if (m.kind == ActKind::throwUp) {
            // A triangle around the point: its tip 7 above, its base 3 below and 12 wide.
            svg += "<path class=\"throw\" d=\"M" + num(mx) + " " + num(my - 7) +
                   " l6 10 h-12 z\" fill=\"#ef7d00\" stroke=\"#fff\">" + title + "</path>\n";
        } else if (m.kind == ActKind::engineCut) {
            // A cross: one stroke from the top left to the bottom right, then a move up 10 and a
            // stroke back down to the left.
            svg += "<path class=\"cut\" d=\"M" + num(mx - 5) + " " + num(my - 5) +
                   " l10 10 m0 -10 l-10 10\" stroke=\"#e0281b\" " + "stroke-width=\"2.5\">" + title + "</path>\n";
        } else if (m.kind == ActKind::launch) {
            svg += "<line class=\"launch\" x1=\"" + num(mx) + "\" y1=\"" + num(top) + "\" x2=\"" + num(mx) +
                   "\" y2=\"" + num(top + plotH) +
                   "\" stroke=\"#d81b60\" stroke-width=\"1.5\" stroke-dasharray=\"3 2\">" + title + "</line>\n";
            svg += "<text x=\"" + num(mx + 3) + "\" y=\"" + num(top + 12) + "\" fill=\"#d81b60\">launch</text>\n";
        }
    }

    // Legend, as much of it as fits.
    const std::size_t legendRows = static_cast<std::size_t>((plotH - 10) / 16) - 2;
    index = 0;
    for (std::int32_t vehicle : vehicles) {
        const double ly = top + 10 + static_cast<double>(index) * 16;
        // The last row is given up only if the vehicles do not all fit. With 30, the first 18 are
        // listed and row 19 says "and 12 more"; exactly 19 are all listed.
        if (index + 1 == legendRows && vehicles.size() > legendRows) {
            svg += "<text x=\"" + num(left + plotW + 12) + "\" y=\"" + num(ly + 4) + "\">and " +
                   std::to_string(vehicles.size() - index) + " more</text>\n";
            break;
        }
        svg += "<line x1=\"" + num(left + plotW + 12) + "\" y1=\"" + num(ly) + "\" x2=\"" + num(left + plotW + 30) +
               "\" y2=\"" + num(ly) + "\" stroke=\"" + color(index) + "\" stroke-width=\"3\"/>\n";
        auto kind = chart.kinds.find(vehicle);
        auto note = notes.find(vehicle);
        std::string shown = (kind == chart.kinds.end() ? "vehicle" : kind->second) + " " + std::to_string(vehicle);
        if (note != notes.end()) shown += ": " + note->second;
        // Shortened before escaping, so that the cut cannot fall inside an entity such as &amp;.
        if (shown.size() > 42) shown = shown.substr(0, 40) + "...";
        // Stepping 4 on passes the & just written; otherwise the search would find it again and
        // never end. After the five characters of &amp; it lands on the semicolon, which does not
        // match.
        for (std::size_t at = 0; (at = shown.find_first_of("<&", at)) != std::string::npos; at += 4)
            shown.replace(at, 1, shown[at] == '<' ? "&lt;" : "&amp;");
        svg += "<text x=\"" + num(left + plotW + 36) + "\" y=\"" + num(ly + 4) + "\">" + shown + "</text>\n";
        ++index;
    }
    // Hangs from the bottom edge, not from the last vehicle row, so the key stays put however many
    // vehicles are listed.
    const double keyY = top + plotH - 8;
    svg += "<path d=\"M" + num(left + plotW + 21) + " " + num(keyY - 23) +
           " l6 10 h-12 z\" fill=\"#ef7d00\"/><text x=\"" + num(left + plotW + 36) + "\" y=\"" + num(keyY - 14) +
           "\">throw</text>\n";
    svg += "<path d=\"M" + num(left + plotW + 16) + " " + num(keyY - 5) +
           " l10 10 m0 -10 l-10 10\" stroke=\"#e0281b\" stroke-width=\"2.5\"/>" + "<text x=\"" +
           num(left + plotW + 36) + "\" y=\"" + num(keyY + 4) + "\">engine cut (first of a run)</text>\n";
    svg += "</svg>\n";
    return svg;
}

}  // namespace sim
