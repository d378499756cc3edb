/*
 * Turns the recorded calls of a run into a trace, a per-frame table, totals and an SVG chart of
 * vehicle speeds. What the plugin did is inferred: frameActs reads it from the order of the native
 * calls within one frame, and both the summaries and the chart's marks build on that. Speeds take
 * a second path, sampled from the world between frames into a SpeedLog. plotSvg joins the two by
 * index, so entry f of the log and summary f must describe the same frame. The acts and per-frame
 * lists hold pointers into the caller's calls, which must stay alive and unmoved while these are
 * in use.
 */
#include "report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <set>

#include "../plugin/natives.h"

namespace sim {

void writeTrace(std::ostream& out, const std::vector<Call>& calls, bool withRegister) {
    for (const Call& call : calls) {
        // Registrations are left out unless asked for; the other calls keep their recorded order.
        if (call.fn == Fn::scriptRegister && !withRegister) continue;
        out << traceLine(call) << '\n';
    }
}

namespace {
// Argument i as a signed handle: the low 32 bits are kept and reread as signed, so 0xFFFFFFFF
// becomes -1. A missing argument gives 0.
std::int32_t handleArg(const Call& call, std::size_t i) {
    return i < call.args.size() ? static_cast<std::int32_t>(static_cast<std::uint32_t>(call.args[i])) : 0;
}
// The low 32 bits of the first result. A call without a result reads as 0, the same as one that
// answered 0.
std::uint32_t result32(const Call& call) {
    return call.result.empty() ? 0 : static_cast<std::uint32_t>(call.result[0]);
}

}  // namespace

// Recognises acts by which native comes just before a write, and tracked vehicles by which ones
// were asked about. It therefore depends on the plugin's call order: an added, dropped or moved
// native call there can change what is found here. A frame without natives counts as effect off
// and returns empty.
FrameActs frameActs(const std::vector<const Call*>& natives) {
    FrameActs out;
    out.effect = !natives.empty();
    if (!out.effect) return out;

    // The walk asks for the model of every listed vehicle but the own one;
    // nothing else asks for models.
    std::set<std::int32_t> listedBeforeSeatPass;  // the seat pass checks each
    // Vehicles returned by the second and later nearbyVehicles queries of the frame; the first
    // query is not counted here.
    std::set<std::int32_t> addedForOccupants;
    int nearbyQueries = 0;
    std::int32_t ownVehicle = 0;
    bool passStarted = false;  // the second localCharacter starts the pass proper
    int localCalls = 0;

    for (std::size_t i = 0; i < natives.size(); ++i) {
        const Call& call = *natives[i];
        const std::string& name = call.name;
        // Once true this stays true, as localCalls only grows. Answers about the own vehicle
        // before the second localCharacter are ignored.
        if (name == "localCharacter") passStarted = ++localCalls >= 2;
        if (name == "entityModel") out.tracked.push_back(handleArg(call, 0));
        if (name == "seatCheck") listedBeforeSeatPass.insert(handleArg(call, 0));
        if (name == "nearbyVehicles") {
            if (nearbyQueries++ > 0) {
                const std::int32_t count = static_cast<std::int32_t>(result32(call));
                // The count the native returned and the entries recorded can differ, so the loop
                // stops at the smaller: a count of 3 with 2 entries reads 2. A count of zero or
                // below reads none, and is tested before the cast to an unsigned size.
                for (std::size_t e = 0; count > 0 && e < call.entries.size() && e < static_cast<std::size_t>(count); ++e)
                    addedForOccupants.insert(call.entries[e]);
            }
        }
        // This line and the next overwrite ownVehicle, so the last answer in the frame decides; 0
        // stands for no vehicle.
        if (passStarted && name == "isCharacterInAnyVehicle" && result32(call) == 0) ownVehicle = 0;
        if (passStarted && name == "vehicleOfCharacter") ownVehicle = static_cast<std::int32_t>(result32(call));
        if (name == "setEngineHealth") out.acts.push_back({ActKind::engineCut, handleArg(call, 0), &call, nullptr});
        // A velocity write is told apart by the calls before it: entityHealth means a launch;
        // isOnAllWheels then entityVelocity means a throw; entityVelocity after anything else
        // means a speed-up. The throw must be tested before the speed-up, which would match it
        // too. For those two the velocity read is kept with the act, so that old and new values
        // can be compared; after any other native the write is no act.
        if (name == "setEntityVelocity" && i >= 1) {
            const Call* before = natives[i - 1];
            const std::string twoBefore = i >= 2 ? natives[i - 2]->name : "";
            if (before->name == "entityHealth") out.acts.push_back({ActKind::launch, handleArg(call, 0), &call, nullptr});
            else if (before->name == "entityVelocity" && twoBefore == "isOnAllWheels")
                out.acts.push_back({ActKind::throwUp, handleArg(call, 0), &call, before});
            else if (before->name == "entityVelocity") out.acts.push_back({ActKind::speedUp, handleArg(call, 0), &call, before});
        }
    }
    // With no model query to go by, the own vehicle counts as tracked if it was seat-checked or
    // came from a later nearby query. It is added last, after the vehicles of the walk.
    if (listedBeforeSeatPass.count(ownVehicle) || addedForOccupants.count(ownVehicle)) out.tracked.push_back(ownVehicle);
    return out;
}

namespace {
// Counts one frame's acts by kind. carriedTracked is the tracked count of the frame before, used
// when this frame has no natives.
FrameSummary summarizeFrame(const std::vector<const Call*>& natives, int carriedTracked) {
    const FrameActs acts = frameActs(natives);
    FrameSummary s;
    s.effect = acts.effect;
    // While the effect is off nothing touches the list.
    s.tracked = acts.effect ? static_cast<int>(acts.tracked.size()) : carriedTracked;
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
}  // namespace

namespace {
// Sorts the native calls into one list per frame, in recorded order. Calls with a frame outside 0
// to frames - 1 are dropped, which also keeps the index in bounds; a negative frame count gives no
// lists. The pointers refer to elements of calls, so a temporary vector must not be passed in.
std::vector<std::vector<const Call*>> nativesByFrame(const std::vector<Call>& calls, int frames) {
    std::vector<std::vector<const Call*>> byFrame(static_cast<std::size_t>(std::max(frames, 0)));
    for (const Call& call : calls)
        if (call.fn == Fn::native && call.frame >= 0 && call.frame < frames) byFrame[static_cast<std::size_t>(call.frame)].push_back(&call);
    return byFrame;
}
}  // namespace

// The acts to mark on the chart, in frame order. Speed-ups are left out; handles and kinds are
// copied, so the marks do not depend on calls afterwards.
std::vector<PlotLabels::Mark> plotMarks(const std::vector<Call>& calls, int frames) {
    std::vector<PlotLabels::Mark> marks;
    const auto byFrame = nativesByFrame(calls, frames);
    for (std::size_t f = 0; f < byFrame.size(); ++f)
        for (const Act& act : frameActs(byFrame[f]).acts)
            if (act.kind != ActKind::speedUp) marks.push_back({static_cast<int>(f), act.handle, act.kind});
    return marks;
}

std::map<std::int32_t, std::string> vehicleNames(const std::map<std::int32_t, std::string>& notes, const World& world) {
    std::map<std::int32_t, std::string> names;
    for (const auto& [handle, e] : world.entities) {
        // Helicopters are tested first, so a model in both sets is named a helicopter; a model in
        // neither is a ground vehicle.
        const std::string kind = world.helicopterModels.count(e.model) ? "helicopter"
                                 : world.planeModels.count(e.model)    ? "plane"
                                                                       : "ground vehicle";
        const std::string plain = kind + " " + std::to_string(handle);
        auto note = notes.find(handle);
        // With a note the name reads like "plane 12: note", without one just "plane 12".
        names[handle] = note == notes.end() ? plain : plain + ": " + note->second;
    }
    return names;
}

// The frames must be walked in order, since the tracked count passes from one to the next: after
// an effect frame with 3 tracked, the frames with the effect off also show 3, until the effect
// runs again. Before the first effect frame it is 0.
std::vector<FrameSummary> summarize(const std::vector<Call>& calls, int frames) {
    const auto byFrame = nativesByFrame(calls, frames);
    std::vector<FrameSummary> out;
    int tracked = 0;
    for (const auto& natives : byFrame) {
        out.push_back(summarizeFrame(natives, tracked));
        tracked = out.back().tracked;
    }
    return out;
}

// Adds up the acts and the effect frames. The tracked count is a level and not an event, so it has
// no total.
Totals totalsOf(const std::vector<FrameSummary>& frames) {
    Totals t;
    t.frames = static_cast<int>(frames.size());
    for (const FrameSummary& f : frames) {
        t.effectFrames += f.effect ? 1 : 0;
        t.speedUps += f.speedUps;
        t.throws += f.throws;
        t.engineCuts += f.engineCuts;
        t.launches += f.launches;
    }
    return t;
}

namespace {
std::string plural(int n, const char* one, const char* many) { return std::to_string(n) + " " + (n == 1 ? one : many); }
}  // namespace

// Neighbouring frames with equal summaries share one row. The numbers in such a row are per frame,
// not for the span: frames 4-6 with 2 speed-ups in each print 2 in the row and add 6 to the total.
std::string formatSummary(const std::vector<FrameSummary>& frames) {
    std::string out;
    char line[160];
    std::snprintf(line, sizeof line, "%-13s %-6s %7s %9s %6s %11s %8s\n", "frames", "effect", "tracked", "speed-ups", "throws",
                  "engine cuts", "launches");
    out += line;
    for (std::size_t start = 0; start < frames.size();) {
        std::size_t end = start;
        while (end + 1 < frames.size() && frames[end + 1] == frames[start]) ++end;
        const FrameSummary& f = frames[start];
        const std::string span = start == end ? std::to_string(start) : std::to_string(start) + "-" + std::to_string(end);
        // The column widths must match those of the header line above, or the table no longer
        // lines up. They add up to 66 characters with the spaces, so the launch note still fits in
        // the buffer.
        std::snprintf(line, sizeof line, "%-13s %-6s %7d %9d %6d %11d %8d%s\n", span.c_str(), f.effect ? "on" : "off", f.tracked,
                      f.speedUps, f.throws, f.engineCuts, f.launches, f.launches ? "  (launch: effect off)" : "");
        out += line;
        start = end + 1;
    }
    const Totals t = totalsOf(frames);
    out += "total: " + plural(t.frames, "frame", "frames") + ", effect on in " + std::to_string(t.effectFrames) + "; " +
           plural(t.speedUps, "speed-up", "speed-ups") + ", " + plural(t.throws, "throw", "throws") + ", " +
           plural(t.engineCuts, "engine cut", "engine cuts") + ", " + plural(t.launches, "launch", "launches") + "\n";
    return out;
}

// Gathers characters from how the world refers to them: the local one, those with a nearby answer,
// seat occupants, and entities that are in a vehicle. sampleSpeeds takes the other entities for
// vehicles.
std::set<std::int32_t> charactersOf(const World& world) {
    std::set<std::int32_t> characters{world.localCharacter};
    for (const auto& [character, answer] : world.nearby) characters.insert(character);
    for (const auto& [handle, e] : world.entities) {
        if (e.seatCheck != 0) characters.insert(e.seatOccupant);
        if (e.inAnyVehicle != 0 || e.vehicle != 0) characters.insert(handle);
    }
    return characters;
}

// Appends one entry to the log, even when no vehicle qualifies, because the position in the log is
// the frame number.
void sampleSpeeds(const World& world, SpeedLog& log) {
    const std::set<std::int32_t> characters = charactersOf(world);
    std::map<std::int32_t, float> speeds;
    for (const auto& [handle, e] : world.entities) {
        if (characters.count(handle) || e.exists == 0) continue;
        // Only the horizontal part counts: a velocity of (30, 40, 5) gives 50.
        const float speed = std::sqrt(e.velocity[0] * e.velocity[0] + e.velocity[1] * e.velocity[1]);
        // A speed that is not finite is left out, which shows as a gap in the vehicle's line and
        // keeps it out of the axis scaling.
        if (std::isfinite(speed)) speeds[handle] = speed;
    }
    log.push_back(std::move(speeds));
}

// Wraps the scenario's beforeFrame hook so that speeds are logged as the run goes. The log is held
// by reference and must outlive the returned scenario.
Scenario withSpeedLog(Scenario scenario, SpeedLog& log) {
    auto inner = scenario.beforeFrame;
    scenario.beforeFrame = [inner, &log](int frame, World& world) {
        // The state before frame 1 is the state after frame 0, so it becomes entry 0, and frame 0
        // itself has nothing to sample. The state after the last frame is not reached here and
        // takes a separate sampleSpeeds call. Sampling comes before the inner hook, which may
        // change the world for the coming frame.
        if (frame > 0) sampleSpeeds(world, log);
        if (inner) inner(frame, world);
    };
    return scenario;
}

namespace {
std::string num(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", v);
    return text;
}

// The palette wraps after twelve, so index 12 has the colour of index 0. Lines and legend must
// pass the same index for a vehicle.
std::string color(std::size_t i) {
    static const char* const palette[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b",
                                          "#e377c2", "#17becf", "#bcbd22", "#7f7f7f", "#393b79", "#637939"};
    return palette[i % (sizeof palette / sizeof palette[0])];
}
}  // namespace

// Draws in layers, as later SVG elements cover earlier ones: shading, grid, frame, speed lines,
// marks, then the legend to the right. Vehicles are walked in handle order for both lines and
// legend, which keeps their colours matched.
std::string plotSvg(const SpeedLog& log, const std::vector<FrameSummary>& frames, const PlotLabels& labels) {
    const double width = 1040, height = 460, left = 60, right = 250, top = 56, bottom = 50;
    const double plotW = width - left - right, plotH = height - top - bottom;
    // At least 1, so that an empty run does not divide by zero in x.
    const std::size_t n = std::max<std::size_t>({log.size(), frames.size(), 1});

    std::set<std::int32_t> vehicles;
    // Starting at 60 puts the top of the axis at 70 or more (60 * 1.05 = 63, rounded up), so the
    // line at 50 has room even if nothing moves.
    double maxSpeed = 60.0;
    for (const auto& speeds : log)
        for (const auto& [handle, speed] : speeds) {
            vehicles.insert(handle);
            maxSpeed = std::max(maxSpeed, static_cast<double>(speed));
        }
    // A round top of the axis, in steps of ten.
    const double top10 = std::ceil(maxSpeed * 1.05 / 10.0) * 10.0;
    // Wider steps keep the grid readable at high speeds: a top of 70 gets lines every 10, 250
    // every 50, and 1260 every 1000.
    const double yStep = top10 <= 100 ? 10 : top10 <= 300 ? 50 : std::pow(10.0, std::floor(std::log10(top10)));
    // The middle of the frame's slot. The plot is 730 wide, so with 73 frames a slot is 10 wide
    // and frame 0 lies at 65.
    auto x = [&](double frame) { return left + (frame + 0.5) * plotW / static_cast<double>(n); };
    // Zero sits a little above the frame's edge, so that a parked car's line shows.
    const double below = top10 * 0.04;
    // SVG counts y downwards, hence the subtraction. With a top of 70 the margin is 2.8, so speed
    // 70 lies at 56 and speed 0 at about 396.4, above the edge at 410.
    auto y = [&](double speed) { return top + plotH - (std::min(speed, top10) + below) / (top10 + below) * plotH; };

    std::string svg;
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(width) + "\" height=\"" + num(height) +
           "\" viewBox=\"0 0 " + num(width) + " " + num(height) + "\" font-family=\"sans-serif\" font-size=\"12\">\n";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    svg += "<text x=\"" + num(left) + "\" y=\"24\" font-size=\"15\">Horizontal speed per vehicle; shaded: frames with the effect on</text>\n";
    // Beyond a dozen lines the colours repeat: say where each vehicle can be told apart.
    if (vehicles.size() > 12)
        svg += "<text class=\"crowded\" x=\"" + num(left) + "\" y=\"42\" fill=\"#a33\">" + std::to_string(vehicles.size()) +
               " vehicles: too many lines to tell apart here. For each one on a map, frame by frame: ./surge sim ... --html FILE.html</text>\n";

    // Shaded runs of effect frames.
    for (std::size_t start = 0; start < frames.size();) {
        if (!frames[start].effect) {
            ++start;
            continue;
        }
        std::size_t end = start;
        while (end + 1 < frames.size() && frames[end + 1].effect) ++end;
        // Half a frame back from the slot's middle is its left edge, so the shading covers whole
        // slots.
        svg += "<rect class=\"effect\" x=\"" + num(x(static_cast<double>(start) - 0.5)) + "\" y=\"" + num(top) + "\" width=\"" +
               num(static_cast<double>(end - start + 1) * plotW / static_cast<double>(n)) + "\" height=\"" + num(plotH) +
               "\" fill=\"#fde9b6\"/>\n";
        start = end + 1;
    }

    // Axes, grid and the speed floor.
    for (double s = 0; s <= top10 + 1e-9; s += yStep) {
        svg += "<line x1=\"" + num(left) + "\" y1=\"" + num(y(s)) + "\" x2=\"" + num(left + plotW) + "\" y2=\"" + num(y(s)) +
               "\" stroke=\"#ddd\"/>\n";
        svg += "<text x=\"" + num(left - 6) + "\" y=\"" + num(y(s) + 4) + "\" text-anchor=\"end\">" + std::to_string(static_cast<long long>(s)) + "</text>\n";
    }
    if (50.0 <= top10) {
        svg += "<line class=\"floor\" x1=\"" + num(left) + "\" y1=\"" + num(y(50)) + "\" x2=\"" + num(left + plotW) + "\" y2=\"" +
               num(y(50)) + "\" stroke=\"#888\" stroke-dasharray=\"6 4\"/>\n";
        svg += "<text class=\"floor\" x=\"" + num(left + 6) + "\" y=\"" + num(y(50) - 5) + "\" fill=\"#555\">50: the speed floor. " +
               "A speed-up makes |x| + |y| = 50, so a car on a diagonal settles near 35.4</text>\n";
        // 50 / sqrt(2): where a diagonal speed-up lands.
        svg += "<line class=\"diagonal\" x1=\"" + num(left) + "\" y1=\"" + num(y(35.36)) + "\" x2=\"" + num(left + plotW) + "\" y2=\"" +
               num(y(35.36)) + "\" stroke=\"#bbb\" stroke-dasharray=\"2 3\"/>\n";
        svg += "<text x=\"" + num(left + plotW - 6) + "\" y=\"" + num(y(35.36) + 12) + "\" text-anchor=\"end\" fill=\"#777\">35.4</text>\n";
    }
    // Frame labels every 1, 2, 5, 10, 20, 50, ... frames: a dozen at most.
    std::size_t xStep = 1;
    const std::size_t niceSteps[] = {1, 2, 5};
    for (std::size_t decade = 1, i = 0; n / xStep > 12; ++i) {
        // Past 5 the steps start over at 1 in the next decade. For 100 frames the loop tries 1, 2
        // and 5, then stops at 10, as 100 / 10 is no longer above 12.
        if (i == 3) {
            i = 0;
            decade *= 10;
        }
        xStep = niceSteps[i] * decade;
    }
    for (std::size_t f = 0; f < n; f += xStep)
        svg += "<text x=\"" + num(x(static_cast<double>(f))) + "\" y=\"" + num(top + plotH + 18) + "\" text-anchor=\"middle\">" +
               std::to_string(f) + "</text>\n";
    svg += "<rect x=\"" + num(left) + "\" y=\"" + num(top) + "\" width=\"" + num(plotW) + "\" height=\"" + num(plotH) +
           "\" fill=\"none\" stroke=\"#333\"/>\n";
    svg += "<text x=\"" + num(left + plotW / 2) + "\" y=\"" + num(height - 10) + "\" text-anchor=\"middle\">frame</text>\n";
    svg += "<text x=\"16\" y=\"" + num(top + plotH / 2) + "\" text-anchor=\"middle\" transform=\"rotate(-90 16 " +
           num(top + plotH / 2) + ")\">speed</text>\n";

    // One polyline per unbroken stretch of each vehicle.
    std::size_t index = 0;
    for (std::int32_t vehicle : vehicles) {
        const std::string stroke = color(index);
        std::string points;
        // Writes the points gathered so far as one polyline and starts afresh; without points it
        // writes nothing.
        auto flush = [&] {
            if (!points.empty())
                svg += "<polyline class=\"vehicle\" data-vehicle=\"" + std::to_string(vehicle) + "\" points=\"" + points +
                       "\" fill=\"none\" stroke=\"" + stroke + "\" stroke-width=\"1.5\"/>\n";
            points.clear();
        };
        for (std::size_t f = 0; f < log.size(); ++f) {
            auto it = log[f].find(vehicle);
            // A frame without a sample ends the stretch, so no line is drawn across the gap:
            // samples in frames 0-4 and 8-9 give two polylines.
            if (it == log[f].end()) {
                flush();
                continue;
            }
            if (!points.empty()) points += ' ';
            points += num(x(static_cast<double>(f))) + "," + num(y(it->second));
        }
        // The last stretch may run to the end of the log, where no gap closes it.
        flush();
        ++index;
    }

    // The marks: a throw where it happened, the first frame of each run of
    // engine cuts (an aircraft in range is cut every frame), the launch across
    // the chart (the character has no line).
    auto speedAt = [&](int frame, std::int32_t handle) {
        // A mark without a logged speed is placed at speed 0.
        if (frame < 0 || static_cast<std::size_t>(frame) >= log.size()) return 0.0;
        auto it = log[static_cast<std::size_t>(frame)].find(handle);
        return it == log[static_cast<std::size_t>(frame)].end() ? 0.0 : static_cast<double>(it->second);
    };
    // All cuts are collected first, so that a cut can be checked against the frame before for the
    // same vehicle. Cuts in frames 5, 6, 7 and 9 draw crosses at 5 and 9 only.
    std::set<std::pair<int, std::int32_t>> cuts;
    for (const PlotLabels::Mark& m : labels.marks)
        if (m.kind == ActKind::engineCut) cuts.insert({m.frame, m.handle});
    for (const PlotLabels::Mark& m : labels.marks) {
        const double mx = x(m.frame), my = y(speedAt(m.frame, m.handle));
        const std::string title = "<title>frame " + std::to_string(m.frame) + ": " +
                                  (m.kind == ActKind::throwUp ? "throw" : m.kind == ActKind::engineCut ? "engine cut" : "launch") +
                                  ", " + std::to_string(m.handle) + "</title>";
        if (m.kind == ActKind::throwUp) {
            // A triangle with its tip 7 above the point on the line and its base 3 below.
            svg += "<path class=\"throw\" d=\"M" + num(mx) + " " + num(my - 7) + " l6 10 h-12 z\" fill=\"#ef7d00\" stroke=\"#fff\">" +
                   title + "</path>\n";
        } else if (m.kind == ActKind::engineCut && !cuts.count({m.frame - 1, m.handle})) {
            svg += "<path class=\"cut\" d=\"M" + num(mx - 5) + " " + num(my - 5) + " l10 10 m0 -10 l-10 10\" stroke=\"#e0281b\" " +
                   "stroke-width=\"2.5\">" + title + "</path>\n";
        } else if (m.kind == ActKind::launch) {
            svg += "<line class=\"launch\" x1=\"" + num(mx) + "\" y1=\"" + num(top) + "\" x2=\"" + num(mx) + "\" y2=\"" + num(top + plotH) +
                   "\" stroke=\"#d81b60\" stroke-width=\"1.5\" stroke-dasharray=\"3 2\">" + title + "</line>\n";
            svg += "<text x=\"" + num(mx + 3) + "\" y=\"" + num(top + 12) + "\" fill=\"#d81b60\">launch</text>\n";
        }
    }

    // Legend, as much of it as fits.
    const std::size_t legendRows = static_cast<std::size_t>((plotH - 10) / 16) - 2;
    index = 0;
    for (std::int32_t vehicle : vehicles) {
        const double ly = top + 10 + static_cast<double>(index) * 16;
        // The last row gives way to a count only if the vehicles do not all fit: 19 are all
        // listed, while 25 show 18 names and "and 7 more".
        if (index + 1 == legendRows && vehicles.size() > legendRows) {
            svg += "<text x=\"" + num(left + plotW + 12) + "\" y=\"" + num(ly + 4) + "\">and " +
                   std::to_string(vehicles.size() - index) + " more</text>\n";
            break;
        }
        svg += "<line x1=\"" + num(left + plotW + 12) + "\" y1=\"" + num(ly) + "\" x2=\"" + num(left + plotW + 30) + "\" y2=\"" +
               num(ly) + "\" stroke=\"" + color(index) + "\" stroke-width=\"3\"/>\n";
        auto name = labels.names.find(vehicle);
        std::string shown = name == labels.names.end() ? "vehicle " + std::to_string(vehicle) : name->second;
        // Shortened before escaping, so that the cut cannot fall inside an entity such as &amp;.
        if (shown.size() > 42) shown = shown.substr(0, 40) + "...";
        // Names can hold notes, and a raw < or & would break the SVG. Stepping on by 4 passes the
        // ampersand just inserted, which would otherwise be escaped again without end.
        for (std::size_t at = 0; (at = shown.find_first_of("<&", at)) != std::string::npos; at += 4)
            shown.replace(at, 1, shown[at] == '<' ? "&lt;" : "&amp;");
        svg += "<text x=\"" + num(left + plotW + 36) + "\" y=\"" + num(ly + 4) + "\">" + shown + "</text>\n";
        ++index;
    }
    // The key to the marks sits at the foot of the legend, in the two rows kept free above.
    const double keyY = top + plotH - 8;
    svg += "<path d=\"M" + num(left + plotW + 21) + " " + num(keyY - 23) + " l6 10 h-12 z\" fill=\"#ef7d00\"/><text x=\"" +
           num(left + plotW + 36) + "\" y=\"" + num(keyY - 14) + "\">throw</text>\n";
    svg += "<path d=\"M" + num(left + plotW + 16) + " " + num(keyY - 5) + " l10 10 m0 -10 l-10 10\" stroke=\"#e0281b\" stroke-width=\"2.5\"/>" +
           "<text x=\"" + num(left + plotW + 36) + "\" y=\"" + num(keyY + 4) + "\">engine cut (first of a run)</text>\n";
    svg += "</svg>\n";
    return svg;
}

}  // namespace sim
