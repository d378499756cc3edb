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
        if (call.fn == Fn::scriptRegister && !withRegister) continue;
        out << traceLine(call) << '\n';
    }
}

namespace {
std::int32_t handleArg(const Call& call, std::size_t i) {
    return i < call.args.size() ? static_cast<std::int32_t>(static_cast<std::uint32_t>(call.args[i])) : 0;
}
std::uint32_t result32(const Call& call) {
    return call.result.empty() ? 0 : static_cast<std::uint32_t>(call.result[0]);
}

bool contains(const std::vector<std::int32_t>& v, std::int32_t h) {
    return std::find(v.begin(), v.end(), h) != v.end();
}

// One frame's natives, in order.
FrameSummary summarizeNatives(const std::vector<const Call*>& natives, int carriedTracked) {
    FrameSummary s;
    s.effect = !natives.empty();
    if (!s.effect) {
        s.tracked = carriedTracked;  // nothing touched the list
        return s;
    }

    // The walk asks for the model of every listed vehicle but the own one;
    // nothing else asks for models.
    int walked = 0;
    thread_local std::vector<std::int32_t> listedBeforeSeatPass, addedForOccupants;  // the seat pass checks each
    listedBeforeSeatPass.clear();
    addedForOccupants.clear();
    int nearbyQueries = 0;
    std::int32_t ownVehicle = 0;
    bool passStarted = false;  // the second localCharacter starts the pass proper
    int localCalls = 0;

    for (std::size_t i = 0; i < natives.size(); ++i) {
        const Call& call = *natives[i];
        const std::uint64_t h = call.hash;
        if (h == natives::localCharacter) passStarted = ++localCalls >= 2;
        if (h == natives::entityModel) ++walked;
        if (h == natives::seatCheck) listedBeforeSeatPass.push_back(handleArg(call, 0));
        if (h == natives::nearbyVehicles) {
            if (nearbyQueries++ > 0) {
                const std::int32_t count = static_cast<std::int32_t>(result32(call));
                for (std::size_t e = 0; count > 0 && e < call.entries.size() && e < static_cast<std::size_t>(count);
                     ++e)
                    addedForOccupants.push_back(call.entries[e]);
            }
        }
        if (passStarted && h == natives::isCharacterInAnyVehicle && result32(call) == 0) ownVehicle = 0;
        if (passStarted && h == natives::vehicleOfCharacter) ownVehicle = static_cast<std::int32_t>(result32(call));
        if (h == natives::setEngineHealth) ++s.engineCuts;
        if (h == natives::setEntityVelocity && i >= 1) {
            const std::uint64_t before = natives[i - 1]->hash;
            const std::uint64_t twoBefore = i >= 2 ? natives[i - 2]->hash : 0;
            if (before == natives::entityHealth) ++s.launches;
            else if (before == natives::entityVelocity && twoBefore == natives::isOnAllWheels) ++s.throws;
            else if (before == natives::entityVelocity) ++s.speedUps;
        }
    }
    const bool ownListed = contains(listedBeforeSeatPass, ownVehicle) || contains(addedForOccupants, ownVehicle);
    s.tracked = walked + (ownListed ? 1 : 0);
    return s;
}
}  // namespace

FrameSummary summarizeFrame(std::span<const Call> frameCalls, int carriedTracked) {
    thread_local std::vector<const Call*> natives;
    natives.clear();
    for (const Call& call : frameCalls)
        if (call.fn == Fn::native) natives.push_back(&call);
    return summarizeNatives(natives, carriedTracked);
}

std::vector<FrameSummary> summarize(const std::vector<Call>& calls, int frames) {
    std::vector<std::vector<const Call*>> byFrame(static_cast<std::size_t>(std::max(frames, 0)));
    for (const Call& call : calls)
        if (call.fn == Fn::native && call.frame >= 0 && call.frame < frames)
            byFrame[static_cast<std::size_t>(call.frame)].push_back(&call);
    std::vector<FrameSummary> out;
    int tracked = 0;
    for (const auto& natives : byFrame) {
        out.push_back(summarizeNatives(natives, tracked));
        tracked = out.back().tracked;
    }
    return out;
}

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

std::string SummaryTable::header() {
    char line[160];
    std::snprintf(line, sizeof line, "%-13s %-6s %7s %9s %6s %11s %8s\n", "frames", "effect", "tracked", "speed-ups",
                  "throws", "engine cuts", "launches");
    return line;
}

namespace {
std::string runLine(int start, int end, const FrameSummary& f) {
    char line[160];
    const std::string span = start == end ? std::to_string(start) : std::to_string(start) + "-" + std::to_string(end);
    std::snprintf(line, sizeof line, "%-13s %-6s %7d %9d %6d %11d %8d%s\n", span.c_str(), f.effect ? "on" : "off",
                  f.tracked, f.speedUps, f.throws, f.engineCuts, f.launches,
                  f.launches ? "  (launch: effect off)" : "");
    return line;
}
}  // namespace

std::string SummaryTable::add(const FrameSummary& f) {
    std::string closed;
    if (frames > 0 && !(f == open)) {
        closed = runLine(openStart, frames - 1, open);
        openStart = frames;
    }
    if (frames == 0 || !(f == open)) open = f;
    ++frames;
    ++totals.frames;
    totals.effectFrames += f.effect ? 1 : 0;
    totals.speedUps += f.speedUps;
    totals.throws += f.throws;
    totals.engineCuts += f.engineCuts;
    totals.launches += f.launches;
    return closed;
}

std::string SummaryTable::finish() {
    std::string out = frames > 0 ? runLine(openStart, frames - 1, open) : std::string();
    const Totals& t = totals;
    out += "total: " + plural(t.frames, "frame", "frames") + ", effect on in " + std::to_string(t.effectFrames) + "; " +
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

std::map<std::int32_t, float> vehicleSpeeds(const World& world) {
    std::set<std::int32_t> characters{world.localCharacter};
    for (const auto& [character, answer] : world.nearby) characters.insert(character);
    for (const auto& [handle, e] : world.entities) {
        if (e.seatCheck != 0) characters.insert(e.seatOccupant);
        if (e.inAnyVehicle != 0 || e.vehicle != 0) characters.insert(handle);
    }
    std::map<std::int32_t, float> speeds;
    for (const auto& [handle, e] : world.entities) {
        if (characters.count(handle) || e.exists == 0) continue;
        const float speed = std::sqrt(e.velocity[0] * e.velocity[0] + e.velocity[1] * e.velocity[1]);
        if (std::isfinite(speed)) speeds[handle] = speed;
    }
    return speeds;
}

void addChartFrame(ChartData& chart, int frame, const World& world, bool effect) {
    chart.frames = std::max(chart.frames, frame + 1);
    if (effect) {
        if (!chart.effectRuns.empty() && chart.effectRuns.back().second + 1 >= frame)
            chart.effectRuns.back().second = frame;
        else chart.effectRuns.push_back({frame, frame});
    }
    if (frame % chart.stride == 0) {
        chart.sampleFrames.push_back(frame);
        chart.samples.push_back(vehicleSpeeds(world));
    }
    if (chart.samples.size() > ChartData::maxSamples) {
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
        std::size_t kept = 0;
        for (std::size_t i = 1; i < chart.effectRuns.size(); ++i) {
            if (chart.effectRuns[i].first - chart.effectRuns[kept].second <= gap)
                chart.effectRuns[kept].second = chart.effectRuns[i].second;
            else chart.effectRuns[++kept] = chart.effectRuns[i];
        }
        chart.effectRuns.resize(kept + 1);
    }
}

namespace {
std::string num(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", v);
    return text;
}

std::string color(std::size_t i) {
    static const char* const palette[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b",
                                          "#e377c2", "#17becf", "#bcbd22", "#7f7f7f", "#393b79", "#637939"};
    return palette[i % (sizeof palette / sizeof palette[0])];
}
}  // namespace

std::string plotSvg(const ChartData& chart) {
    const double width = 960, height = 440, left = 60, right = 170, top = 40, bottom = 50;
    const double plotW = width - left - right, plotH = height - top - bottom;
    const std::size_t n = static_cast<std::size_t>(std::max(chart.frames, 1));

    std::set<std::int32_t> vehicles;
    double maxSpeed = 60.0;
    for (const auto& speeds : chart.samples)
        for (const auto& [handle, speed] : speeds) {
            vehicles.insert(handle);
            maxSpeed = std::max(maxSpeed, static_cast<double>(speed));
        }
    // A round top of the axis, in steps of ten.
    const double top10 = std::ceil(maxSpeed * 1.05 / 10.0) * 10.0;
    const double yStep = top10 <= 100 ? 10 : top10 <= 300 ? 50 : std::pow(10.0, std::floor(std::log10(top10)));
    auto x = [&](double frame) { return left + (frame + 0.5) * plotW / static_cast<double>(n); };
    auto y = [&](double speed) { return top + plotH - std::min(speed, top10) / top10 * plotH; };

    std::string svg;
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(width) + "\" height=\"" + num(height) +
           "\" viewBox=\"0 0 " + num(width) + " " + num(height) + "\" font-family=\"sans-serif\" font-size=\"12\">\n";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    svg += "<text x=\"" + num(left) +
           "\" y=\"24\" font-size=\"15\">Horizontal speed per vehicle; shaded: frames with the effect on</text>\n";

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
    if (50.0 <= top10)
        svg += "<line x1=\"" + num(left) + "\" y1=\"" + num(y(50)) + "\" x2=\"" + num(left + plotW) + "\" y2=\"" +
               num(y(50)) + "\" stroke=\"#888\" stroke-dasharray=\"6 4\"/>\n";
    // Frame labels every 1, 2, 5, 10, 20, 50, ... frames: a dozen at most.
    std::size_t xStep = 1;
    const std::size_t niceSteps[] = {1, 2, 5};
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
        auto flush = [&] {
            if (!points.empty())
                svg += "<polyline class=\"vehicle\" data-vehicle=\"" + std::to_string(vehicle) + "\" points=\"" +
                       points + "\" fill=\"none\" stroke=\"" + stroke + "\" stroke-width=\"1.5\"/>\n";
            points.clear();
        };
        for (std::size_t f = 0; f < chart.samples.size(); ++f) {
            auto it = chart.samples[f].find(vehicle);
            if (it == chart.samples[f].end()) {
                flush();
                continue;
            }
            if (!points.empty()) points += ' ';
            points += num(x(static_cast<double>(chart.sampleFrames[f]))) + "," + num(y(it->second));
        }
        flush();
        ++index;
    }

    // Legend, as much of it as fits.
    const std::size_t legendRows = static_cast<std::size_t>((plotH - 10) / 16);
    index = 0;
    for (std::int32_t vehicle : vehicles) {
        const double ly = top + 10 + static_cast<double>(index) * 16;
        if (index + 1 == legendRows && vehicles.size() > legendRows) {
            svg += "<text x=\"" + num(left + plotW + 12) + "\" y=\"" + num(ly + 4) + "\">and " +
                   std::to_string(vehicles.size() - index) + " more</text>\n";
            break;
        }
        svg += "<line x1=\"" + num(left + plotW + 12) + "\" y1=\"" + num(ly) + "\" x2=\"" + num(left + plotW + 30) +
               "\" y2=\"" + num(ly) + "\" stroke=\"" + color(index) + "\" stroke-width=\"3\"/>\n";
        svg += "<text x=\"" + num(left + plotW + 36) + "\" y=\"" + num(ly + 4) + "\">vehicle " +
               std::to_string(vehicle) + "</text>\n";
        ++index;
    }
    svg += "</svg>\n";
    return svg;
}

}  // namespace sim
