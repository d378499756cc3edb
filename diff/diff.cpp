/*
 * Cuts two recorded call traces into frames and reports where they first differ and how their
 * summaries differ after that. FrameSplitter buffers incoming bytes and hands out a frame at each
 * scriptWait record, as a view into its own buffer. Differ takes one frame from each side per add,
 * in order, because the tracked state and the last velocities read carry over from frame to frame.
 * While the texts match, only the first side is summarized and its totals are copied to the
 * second; from the first mismatch on, both are summarized and differing frames are grouped into
 * table rows. finish comes after the last add, since it closes the row still open and writes the
 * totals.
 */
#include "diff.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "plugin/natives.h"
#include "rules/rules.h"
#include "simhost/trace/trace.h"

namespace diffing {

namespace {
// A record's "fn": the writer puts "frame" and "fn" first in every record
// ({"frame":N,"fn":"NAME",...}), so that a stream is cut into frames, and a
// frame's natives found, without reading the rest of each line.
std::string_view fnOf(std::string_view line) {
    // The match is on exact text: {"frame":12,"fn":"native",... gives native, and a line of any
    // other shape gives an empty view. The result points into the line, so it lives no longer than
    // the line's bytes.
    constexpr std::string_view head = "{\"frame\":", middle = ",\"fn\":\"";
    if (line.substr(0, head.size()) != head) return {};
    std::size_t at = head.size();
    while (at < line.size() && (line[at] == '-' || (line[at] >= '0' && line[at] <= '9'))) ++at;
    if (line.substr(at, middle.size()) != middle) return {};
    at += middle.size();
    const std::size_t end = line.find('"', at);
    return end == std::string_view::npos ? std::string_view() : line.substr(at, end - at);
}

// Calls the frame's records one line each.
template <class F>
void eachLine(std::string_view text, F&& f) {
    // A last line without a newline is still passed on, and a closing newline adds no empty line:
    // "a\nb" and "a\nb\n" both give a, then b.
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        f(text.substr(at, end - at));
        at = end + 1;
    }
}

using sim::slotFloat;

// Writes three slots starting at from as floats; a slot beyond the end of the list shows as "?"
// instead of being read.
std::string vectorText(const std::vector<std::uint64_t>& slots, std::size_t from) {
    std::string text = "(";
    for (std::size_t i = from; i < from + 3; ++i) {
        if (i > from) text += ", ";
        text += i < slots.size() ? rules::shortest(slotFloat(slots[i])) : "?";
    }
    return text + ")";
}

// The entity handle is the low 32 bits of the first argument, read as signed; a call without
// arguments gives 0.
std::int32_t handleOf(const sim::Call& call) {
    return call.args.empty() ? 0 : static_cast<std::int32_t>(static_cast<std::uint32_t>(call.args[0]));
}

// One number when the sides agree, both when they don't: 3 and 3 give "3", 3 and 5 give "3 | 5".
std::string summaryCell(int a, int b) {
    return a == b ? std::to_string(a) : std::to_string(a) + " | " + std::to_string(b);
}
std::string effectCell(bool a, bool b) {
    const char* on[] = {"off", "on"};
    return a == b ? on[a] : std::string(on[a]) + " | " + on[b];
}

// One table row for a run of frames, "120-134" or just "120" when it is a single frame. The column
// widths repeat those of the header written in Differ::add, so the two must change together.
std::string runLine(const DifferingRun& run) {
    char line[240];
    const std::string span =
        run.first == run.last ? std::to_string(run.first) : std::to_string(run.first) + "-" + std::to_string(run.last);
    std::snprintf(line, sizeof line, "%-13s %-9s %9s %9s %9s %11s %9s\n", span.c_str(),
                  effectCell(run.a.effect, run.b.effect).c_str(), summaryCell(run.a.tracked, run.b.tracked).c_str(),
                  summaryCell(run.a.speedUps, run.b.speedUps).c_str(), summaryCell(run.a.throws, run.b.throws).c_str(),
                  summaryCell(run.a.engineCuts, run.b.engineCuts).c_str(),
                  summaryCell(run.a.launches, run.b.launches).c_str());
    return line;
}

// The calls of the differing frame before the first difference shown: the
// last ones, the rest counted.
constexpr std::size_t shownBefore = 24;
}  // namespace

// ---------------------------------------------------------------- frames

char* FrameSplitter::space(std::size_t size) {
    // What was handed out goes before more comes in.
    if (start > 0) {
        // The ranges can overlap, hence memmove. This shift, like the growth below, ends the life
        // of the frame texts handed out earlier, so a frame must be used up before more bytes are
        // added.
        std::memmove(data.get(), data.get() + start, used - start);
        used -= start;
        scanned -= start;
        start = 0;
    }
    // At least doubles, or takes what is needed if that is more: capacity 100 with 90 used and 200
    // asked for becomes 290.
    if (used + size > capacity) {
        capacity = std::max(capacity * 2, used + size);
        std::unique_ptr<char[]> grown(new char[capacity]);
        if (used) std::memcpy(grown.get(), data.get(), used);
        data = std::move(grown);
    }
    // The caller writes here and then calls commit, as append does; used has not moved yet.
    return data.get() + used;
}

// The bytes must not lie in this splitter's own buffer, which space may shift or replace before
// the copy.
void FrameSplitter::append(const char* bytes, std::size_t size) {
    std::memcpy(space(size), bytes, size);
    commit(size);
}

// A shortcut past next: if the bytes held start with the other side's frame, its counts are taken
// over without looking at a single line. On false nothing has changed, and next can be called
// instead.
bool FrameSplitter::takeSame(const Frame& other, Frame& frame) {
    const std::size_t size = other.text.size();
    if (held() < size || std::memcmp(data.get() + start, other.text.data(), size) != 0) return false;
    frame = other;
    // The copied view points into the other side's buffer; it is swapped for the equal bytes held
    // here.
    frame.text = text().substr(start, size);
    start = scanned = start + size;
    // next may already have counted some lines of this frame before running out of bytes; those
    // counts go, or the following frame would include them.
    open = {};
    return true;
}

Frame frameOf(std::string_view text) {
    Frame frame{text};
    eachLine(text, [&](std::string_view line) {
        ++frame.records;
        frame.natives = frame.natives || fnOf(line) == "native";
    });
    return frame;
}

// False means that no whole frame is held yet. scanned and open keep the progress made, so a call
// after more bytes have come goes on from there and counts no line twice.
bool FrameSplitter::next(Frame& frame) {
    const std::string_view text = this->text();
    // scanned is always the start of a line not yet looked at.
    for (std::size_t at = scanned; at < text.size();) {
        const void* nl = std::memchr(text.data() + at, '\n', text.size() - at);
        // A line without its newline may still be growing, so it is left for a later call.
        if (!nl) break;
        const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - text.data());
        const std::string_view fn = fnOf(text.substr(at, end - at));
        ++open.records;
        open.natives = open.natives || fn == "native";
        // The load's registration, first in a plugin's trace, names the
        // addresses of each side's own image: counted, but left out of what
        // the two sides' frames are compared by.
        if (fn == "scriptRegister" && at == start) start = end + 1;
        // The run's tuning record, the trace's first, is kept apart: the
        // tunings are compared before any call.
        if (fn == "tuning" && !begun) {
            // Copied out, because the buffer's bytes move when more are added.
            tuning.assign(text.substr(at, end - at));
            // Every record was counted above; this one is no call, so its count is taken back.
            --open.records;
            start = end + 1;
        }
        // Set by every record, whatever it is, so a tuning record further on is treated as an
        // ordinary one.
        begun = true;
        at = scanned = end + 1;
        if (fn == "scriptWait") {
            frame = open;
            // The text runs through scriptWait's own newline, so frames follow each other without
            // gaps.
            frame.text = text.substr(start, end + 1 - start);
            start = scanned;
            open = {};
            return true;
        }
    }
    return false;
}

// For the end of a trace: returns the records after the last scriptWait and leaves the splitter
// empty. An unfinished last line is dropped, and with no whole line left the frame is empty.
Frame FrameSplitter::rest() {
    const std::string_view text = this->text().substr(start);
    std::size_t end = text.rfind('\n');
    start = scanned = used;
    open = {};
    if (end == std::string_view::npos) return frameOf({});
    // The trace's end record says how its run ended, which the runs' own
    // statuses tell: it is no call to compare.
    const std::size_t last = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    // Finds the last whole line. In "a\nb\n" end is 3, last is 1 and from is 2, so the line is b;
    // if b is the end record, end moves back to 1 and "a\n" remains.
    const std::size_t from = last == std::string_view::npos ? 0 : last + 1;
    if (sim::isEndLine(std::string(text.substr(from, end - from)))) end = from == 0 ? std::string_view::npos : from - 1;
    return frameOf(end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1));
}

// ---------------------------------------------------------------- the differ

Differ::Differ(std::string nameA, std::string nameB) {
    sides[0].name = std::move(nameA);
    sides[1].name = std::move(nameB);
}

// Adds one frame to a side's running totals. tracked goes in as the previous frame left it and
// comes out updated, so each frame must pass through once and in order. side.natives stays filled
// afterwards, and add hands it to remember.
sim::FrameSummary Differ::summarize(Side& side, const Frame& frame) {
    // The summary reads natives alone: the other records need no parsing.
    side.natives.clear();
    if (frame.natives)
        eachLine(frame.text, [&](std::string_view line) {
            if (fnOf(line) == "native") side.natives.push_back(parse(line));
        });
    sim::frameActs(side.natives, acts);
    const sim::FrameSummary row = sim::summarizeActs(acts, side.tracked);
    side.tracked = row.tracked;
    side.calls += frame.records;
    ++side.totals.frames;
    side.totals.effectFrames += row.effect ? 1 : 0;
    side.totals.speedUps += row.speedUps;
    side.totals.throws += row.throws;
    side.totals.engineCuts += row.engineCuts;
    side.totals.launches += row.launches;
    return row;
}

// Parses through a cache keyed by the line from its first comma on, so records that differ only in
// frame number share one entry. The reference holds only until the next call, which may rewrite
// the entry's frame or clear the cache; summarize therefore stores a copy.
const sim::Call& Differ::parse(std::string_view line) {
    constexpr std::size_t most = 1 << 16;
    const std::size_t comma = line.find(',');
    const std::string_view key = line.substr(comma == std::string_view::npos ? 0 : comma);
    auto known = parsed.find(key);
    if (known == parsed.end()) {
        // Emptying the whole cache at 65536 entries keeps its memory bounded; lines seen again are
        // simply parsed again.
        if (parsed.size() >= most) parsed.clear();
        known = parsed.emplace(std::string(key), sim::parseTraceLine(std::string(line))).first;
    }
    // The frame is the one thing that differs between records alike.
    std::from_chars(line.data() + 9, line.data() + line.size(), known->second.frame);
    return known->second;
}

// Keeps the latest velocity read for each entity handle, a later read replacing an earlier one.
// findFirst shows it as the value before a velocity is set.
void Differ::remember(const std::vector<sim::Call>& calls) {
    for (const sim::Call& call : calls)
        if (call.fn == sim::Fn::native && call.hash == natives::entityVelocity && call.result.size() == 3)
            velocities[handleOf(call)] = {call.result[0], call.result[1], call.result[2]};
}

// Expects texts that differ. k becomes the index of the first unequal line; if one side's lines
// are just the start of the other's, k is the shorter count and that side is reported as having no
// call.
void Differ::findFirst(std::string_view a, std::string_view b) {
    std::vector<std::string> lines[2];
    eachLine(a, [&](std::string_view line) { lines[0].emplace_back(line); });
    eachLine(b, [&](std::string_view line) { lines[1].emplace_back(line); });
    std::size_t k = 0;
    while (k < lines[0].size() && k < lines[1].size() && lines[0][k] == lines[1][k]) ++k;
    std::vector<sim::Call> before;
    for (std::size_t i = 0; i < k; ++i) before.push_back(sim::parseTraceLine(lines[0][i]));
    // Must come before the descriptions below: a velocity read earlier in this same frame is the
    // newest one known.
    remember(before);

    first.found = true;
    first.frame = frame;
    first.call = static_cast<int>(k);
    std::string& text = first.text;
    text = "first difference: frame " + std::to_string(frame) + ", call " + std::to_string(k) + "\n";
    for (int s = 0; s < 2; ++s) {
        text += sides[s].name + ": ";
        if (k >= lines[s].size()) {
            text += lines[s].empty() ? "no call: its run had ended before this frame\n"
                                     : "no call: its run ended here, before the frame's scriptWait\n";
            continue;
        }
        const sim::Call call = sim::parseTraceLine(lines[s][k]);
        // Stays unset for a side that made no call, which json then writes as null.
        first.made[s] = call;
        text += rules::describe(call);
        if (call.fn == sim::Fn::native && call.hash == natives::setEntityVelocity) {
            auto known = velocities.find(handleOf(call));
            text += "; velocity ";
            text += known == velocities.end() ? std::string("(not read before)")
                                              : vectorText({known->second[0], known->second[1], known->second[2]}, 0);
            // Argument 0 is the handle, so the new velocity starts at argument 1.
            text += " -> " + vectorText(call.args, 1);
        }
        text += "\n";
    }
    if (k == 0) {
        text += "no call of the frame came before it\n";
        return;
    }
    text += "before it, both made " + std::to_string(k) + (k == 1 ? " call" : " calls") +
            " in this frame and were given the same answers";
    // With k at 30, from is 6 and calls 6 to 29 are listed; up to 24 calls are listed in full.
    const std::size_t from = k > shownBefore ? k - shownBefore : 0;
    text += from ? " (the last " + std::to_string(shownBefore) + " shown):\n" : ":\n";
    for (std::size_t i = from; i < k; ++i) text += "  " + std::to_string(i) + "  " + rules::describe(before[i]) + "\n";
}

// Ends the open run, if there is one, by storing its frame range and returning its row; with none
// open it returns an empty string, so callers need not check.
std::string Differ::closeRun() {
    if (!runOpen) return "";
    runOpen = false;
    runs.push_back({open.first, open.last});
    return runLine(open);
}

std::string Differ::add(std::string_view a, std::string_view b) { return add(frameOf(a), frameOf(b)); }

// Returns the text this pair of frames gives rise to, often none. A row is held back until its run
// ends, so it comes out with a later add or with finish.
std::string Differ::add(const Frame& a, const Frame& b) {
    std::string out;
    if (!first.found && a.text == b.text) {
        // Alike so far: one side's reading is the other's.
        summarize(sides[0], a);
        // The second side must be level with the first when they part, because its next summary
        // starts from this tracked state and these totals.
        sides[1].totals = sides[0].totals;
        sides[1].tracked = sides[0].tracked;
        sides[1].calls = sides[0].calls;
        remember(sides[0].natives);
        ++frame;
        return out;
    }
    // Entered once, as findFirst sets first.found. The differing frame then goes on to the
    // summaries below, so it is counted in the totals and can open the first row.
    if (!first.found) {
        findFirst(a.text, b.text);
        out += first.text;
        out += "from there on the two worlds part; where their summaries differ (" + sides[0].name + " | " +
               sides[1].name + "):\n";
        char header[240];
        std::snprintf(header, sizeof header, "%-13s %-9s %9s %9s %9s %11s %9s\n", "frames", "effect", "tracked",
                      "speed-ups", "throws", "engine cuts", "launches");
        out += header;
    }
    const sim::FrameSummary rowA = summarize(sides[0], a);
    const sim::FrameSummary rowB = summarize(sides[1], b);
    if (rowA == rowB) {
        out += closeRun();
    } else if (runOpen && open.a == rowA && open.b == rowB && open.last + 1 == frame) {
        // A run grows only while both summaries stay exactly the same in consecutive frames:
        // frames 10, 11 and 12 alike make one row, "10-12". Any change in either side starts a new
        // row.
        open.last = frame;
    } else {
        // The old run has to be written out before open is overwritten.
        out += closeRun();
        runOpen = true;
        open = {frame, frame, rowA, rowB};
    }
    ++frame;
    return out;
}

std::string Differ::tunings(const std::string& a, const std::string& b) {
    const std::string* lines[2] = {&a, &b};
    sim::RunTuning tuning[2];
    bool shipped[2];
    for (int s = 0; s < 2; ++s) {
        // An empty line stands for a trace without a tuning record; that side keeps the default
        // values and is marked as shipped.
        if (!lines[s]->empty()) tuning[s] = sim::parseTuningLine(*lines[s]);
        else tuning[s].from = "shipped";
        shipped[s] = tuning[s].from == "shipped";
    }
    std::string out;
    for (int s = 0; s < 2; ++s)
        if (shipped[s] && !shipped[1 - s])
            out += sides[s].name + ": its plugin carries no tuning that can be read; judged by the shipped values\n";
    // Kept in a member because json lists the same differences again.
    apart = sim::tuningDifferences(tuning[1].values, tuning[0].values, sides[0].name);
    if (apart.empty()) return out;
    out += "the tunings differ: " + sides[1].name + " has";
    for (std::size_t i = 0; i < apart.size(); ++i) out += (i ? ", " : " ") + apart[i];
    return out + "\n";
}

// Can be called whether or not a difference was found: first is null when there was none. Calls
// count from 1 here but from 0 in the text, so index 4 gives call 5 and alike 4.
std::string Differ::json() const {
    nlohmann::ordered_json firstJson = nullptr;
    if (first.found) {
        nlohmann::ordered_json made[2];
        for (int s = 0; s < 2; ++s)
            made[s] = first.made[s]
                          ? nlohmann::ordered_json::parse(rules::callRecordJson(rules::callRecord(*first.made[s])))
                          : nlohmann::ordered_json(nullptr);
        firstJson = {{"frame", first.frame}, {"call", first.call + 1}, {"a", made[0]},
                     {"b", made[1]},         {"alike", first.call},    {"text", first.text}};
    }
    const nlohmann::ordered_json j = {
        {"record", "diff"}, {"same", !first.found}, {"tunings", apart}, {"first", firstJson}};
    // Written on a single line. Bytes that are not valid UTF-8 are replaced, where the default
    // handler would throw.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string Differ::finish() {
    if (!first.found)
        return sides[0].name + " and " + sides[1].name + " made the same " + std::to_string(sides[0].calls) +
               " calls in all " + std::to_string(frame) + " frames\n";
    // The last run is still open if the summaries differed up to the final frame. It must be
    // closed before runs is tested, or that run would be missed and "none" printed.
    std::string out = closeRun();
    if (runs.empty()) out += "(none: the summaries agree in every frame)\n";
    const Side &a = sides[0], &b = sides[1];
    // The first column fits the first side's name and is at least 14 wide, so the second side's
    // numbers line up under its name.
    const std::size_t width = std::max<std::size_t>({a.name.size(), 14});
    char line[400];
    // A star at the end of a row marks a total in which the sides differ.
    const auto row = [&](const char* label, std::uint64_t x, std::uint64_t y) {
        std::snprintf(line, sizeof line, "  %-12s %-*llu %llu%s\n", label, static_cast<int>(width),
                      static_cast<unsigned long long>(x), static_cast<unsigned long long>(y), x == y ? "" : "  *");
        out += line;
    };
    std::snprintf(line, sizeof line, "totals:\n  %-12s %-*s %s\n", "", static_cast<int>(width), a.name.c_str(),
                  b.name.c_str());
    out += line;
    row("frames", a.totals.frames, b.totals.frames);
    row("calls", a.calls, b.calls);
    row("effect on", a.totals.effectFrames, b.totals.effectFrames);
    row("speed-ups", a.totals.speedUps, b.totals.speedUps);
    row("throws", a.totals.throws, b.totals.throws);
    row("engine cuts", a.totals.engineCuts, b.totals.engineCuts);
    row("launches", a.totals.launches, b.totals.launches);
    return out;
}

}  // namespace diffing
