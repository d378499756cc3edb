/*
 * Edits a scenario given as JSON text and returns the text of the changed one. Most edits take the
 * same path: the text is parsed into an ordered document to change and a Scenario to take computed
 * values from, and the result is laid out again and parsed once more before it is returned.
 * Folding works instead by replaying the scenario into a writer. Edits that can't apply to the
 * given numbers return nullopt, while a text that is no valid scenario throws.
 */
#include "simhost/sources/scenario_edit.h"

#include <limits>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "simhost/sources/scenario_export.h"
#include "simhost/sources/scenario_file.h"

namespace sim {

namespace {

// The file's fields in the order it gives them, so that the new file reads
// like the old.
using Doc = nlohmann::ordered_json;

// The text, checked as a run checks it; throws ScenarioError.
std::pair<Doc, Scenario> read(const std::string& text, const std::string& name) {
    // The strict parse comes first, so the second one and the edits after it can rely on the
    // fields' types. Comments in the text don't reach the document, so an edited file has none.
    Scenario scenario = parseScenario(text, name);
    return {Doc::parse(text, nullptr, true, /*ignore_comments=*/true), std::move(scenario)};
}

// JSON as a person reads it: what fits in a line of 100 on one line.
std::string layout(const Doc& v, int depth) {
    // A lambda can't name itself, so it is handed itself as self to recurse.
    auto flat = [](const Doc& x, auto& self) -> std::string {
        if (!x.is_structured()) return x.dump();
        std::string text;
        for (auto it = x.begin(); it != x.end(); ++it)
            text += (text.empty() ? "" : ", ") + (x.is_object() ? Doc(it.key()).dump() + ": " : "") + self(*it, self);
        return x.is_object() ? "{" + text + "}" : "[" + text + "]";
    };
    const std::string one = flat(v, flat);
    // The indent counts towards the width: at depth 1 a value of up to 98 characters stays on one
    // line.
    if (!v.is_structured() || v.empty() || one.size() + 2 * depth <= 100) return one;
    const std::string inner(2 * (depth + 1), ' ');
    std::string text;
    for (auto it = v.begin(); it != v.end(); ++it)
        text += (text.empty() ? "\n" : ",\n") + inner + (v.is_object() ? Doc(it.key()).dump() + ": " : "") +
                layout(*it, depth + 1);
    text += '\n';
    text.append(2 * static_cast<std::size_t>(depth), ' ');
    return v.is_object() ? "{" + text + "}" : "[" + text + "]";
}

// The new file, checked the same way: an edit that makes a file no run
// takes is this code's fault, and says so.
std::string written(const Doc& doc, const std::string& name) {
    const std::string text = layout(doc, 0) + "\n";
    try {
        parseScenario(text, name);
    } catch (const ScenarioError& e) {
        throw ScenarioError(std::string("the edited scenario is refused: ") + e.what());
    }
    return text;
}

// Goes by how the number is stored; an unsigned one past the signed range wraps to a negative.
std::int64_t whole(const Doc& v) {
    return v.is_number_unsigned() ? static_cast<std::int64_t>(v.get<std::uint64_t>()) : v.get<std::int64_t>();
}

// A handle as the file writes it (a number or "0x" hex; the file is checked).
std::int32_t handleOf(const Doc& v) {
    // Hex and plain numbers both narrow through 32 bits, so "0xFFFFFFFF", 4294967295 and -1 all
    // give the handle -1 and compare equal.
    if (v.is_string()) return static_cast<std::int32_t>(std::stoull(v.get<std::string>().substr(2), nullptr, 16));
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(whole(v)));
}

// One value or a list of them, each kept or not.
template <class Keep>
void filterOneOrMany(Doc& holder, const char* field, Keep keep) {
    // A field left with nothing is erased, a list stays a list and a single value stays single:
    // without 5, [5, 6] becomes [6], and a plain 5 takes the field with it.
    if (!holder.contains(field)) return;
    Doc& v = holder[field];
    Doc kept = Doc::array();
    for (const Doc& x : v.is_array() ? v : Doc::array({v}))
        if (keep(x)) kept.push_back(x);
    if (kept.empty()) holder.erase(field);
    else v = v.is_array() ? kept : kept[0];
}

// Rounds up, for a of 0 or more and b above 0: 7 by 3 gives 3, 6 by 3 gives 2.
std::int64_t ceilDiv(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

// Goes through the float's text, since a float widened to double prints stray digits: 0.1f would
// come out as 0.10000000149011612.
Doc floatValue(float f) { return Doc::parse(floatText(f)); }

// The clock as each frame of the scenario runs.
std::vector<std::uint64_t> clockOf(const Scenario& scenario) {
    // Runs on a copy of the world and notes the clock after beforeFrame, so entry f includes what
    // that frame's events did to it.
    std::vector<std::uint64_t> clock;
    World world = scenario.world;
    for (int f = 0; f < scenario.frames; ++f) {
        scenario.beforeFrame(f, world);
        clock.push_back(world.fileTime);
    }
    return clock;
}

}  // namespace

// Finds the drag of m frames by running the motion step itself m times on one entity with a
// velocity of 1 on each axis: what is left is the combined factor. The ground range is narrowed to
// that entity's handle.
void dragOfFrames(const Motion& motion, int m, float (&out)[3]) {
    Motion drag = motion;
    drag.on = true;
    drag.frameSeconds = 0.0f;
    drag.groundFirst = drag.groundLast = 1;
    World world;
    Entity& e = world.entities[1];
    for (float& v : e.velocity) v = 1.0f;
    for (int i = 0; i < m; ++i) applyMotion(drag, world);
    for (int i = 0; i < 3; ++i) out[i] = world.entities[1].velocity[i];
}

// Keeps frames 0 to last. With 100 frames, a last of 98 leaves 99, and 99 gives nullopt as there
// is nothing to cut.
std::optional<std::string> cutAfter(const std::string& text, const std::string& name, int last) {
    auto [doc, scenario] = read(text, name);
    if (last < 0 || last + 1 >= scenario.frames) return std::nullopt;
    doc["frames"] = last + 1;
    if (doc.contains("events")) {
        Doc kept = Doc::array();
        for (Doc e : doc["events"]) {
            if (whole(e["frame"]) > last) continue;
            // With last at 50, an event from 40 until 80 now ends at 50, and one starting at 60 is
            // dropped.
            if (e.contains("until") && whole(e["until"]) > last) e["until"] = last;
            kept.push_back(std::move(e));
        }
        doc["events"] = std::move(kept);
    }
    return written(doc, name);
}

std::optional<std::string> foldBefore(const std::string& text, const std::string& name, int k) {
    Scenario scenario = parseScenario(text, name);
    if (k <= 0 || k >= scenario.frames) return std::nullopt;
    ScenarioExport writer(scenario, name + " from frame " + std::to_string(k), k);
    World world = scenario.world;
    // Replays from frame 0, not k, because the world at k is the sum of the frames before it. The
    // copy is taken before beforeFrame changes the world, so the writer sees both sides of each
    // frame.
    for (int f = 0; f < scenario.frames; ++f) {
        const World left = world;
        scenario.beforeFrame(f, world);
        writer.record(f, left, world);
    }
    return writer.text();
}

// Makes one frame stand for m: the clock step and frame time grow m times and event frames shrink
// m times.
std::optional<std::string> stretched(const std::string& text, const std::string& name, int m) {
    auto [doc, scenario] = read(text, name);
    const std::int64_t frames = scenario.frames;
    if (m < 2 || frames <= 2) return std::nullopt;
    const std::uint64_t step =
        doc.contains("clockStep")
            ? (doc["clockStep"].is_string() ? std::stoull(doc["clockStep"].get<std::string>().substr(2), nullptr, 16)
                                            : doc["clockStep"].get<std::uint64_t>())
            : defaultClockStep;
    // Tested by division before multiplying, as the product itself would wrap.
    if (step > std::numeric_limits<std::uint64_t>::max() / static_cast<std::uint64_t>(m)) return std::nullopt;
    // Ten frames at m = 3 become four, standing for the old 0, 3, 6 and 9.
    std::int64_t newFrames = ceilDiv(frames - 1, m) + 1;
    doc["clockStep"] = step * static_cast<std::uint64_t>(m);
    if (doc.contains("motion")) {
        Doc& motion = doc["motion"];
        if (motion.contains("frameSeconds"))
            motion["frameSeconds"] = floatValue(scenario.motion.frameSeconds * static_cast<float>(m));
        if (motion.contains("ground") && motion["ground"].contains("drag")) {
            float drag[3];
            dragOfFrames(scenario.motion, m, drag);
            motion["ground"]["drag"] = Doc::array({floatValue(drag[0]), floatValue(drag[1]), floatValue(drag[2])});
        }
    }
    // The last key event's frame, old and new; and every key event's, by new frame.
    std::int64_t keyOld = -1, keyNew = -1;
    std::map<std::int64_t, std::int64_t> keyFrames;
    if (doc.contains("events"))
        for (Doc& e : doc["events"]) {
            const std::int64_t old = whole(e["frame"]);
            std::int64_t frame = ceilDiv(old, m);
            if (e.contains("every")) {
                // A period of 10 at m = 3 becomes 3; one shorter than m would become 0 and is held
                // at 1.
                e["every"] = std::max<std::int64_t>(1, whole(e["every"]) / m);
            } else if (e.contains("keys") || e.contains("keyDown") || e.contains("keyUp")) {
                // Key events from different old frames must not share a new one, or a press and
                // its release would merge: at m = 3 the old frames 4 and 5 both round to 2, so the
                // second moves to 3. Events of the same old frame stay together.
                if (old > keyOld && frame <= keyNew) frame = keyNew + 1;
                keyOld = old;
                keyNew = frame;
                keyFrames.emplace(frame, old);
            }
            e["frame"] = frame;
            if (e.contains("until")) e["until"] = std::max(frame, ceilDiv(whole(e["until"]), m));
            // A key event pushed back may land past the computed end, so the run grows to include
            // it.
            newFrames = std::max(newFrames, frame + 1);
        }
    // Set before the loop below, which parses the document and looks up the clock by new frame.
    doc["frames"] = newFrames;
    // Each key event keeps the clock it had: where the rounding of its frame
    // moved it, a jump of the clock in that frame puts it back, so that a
    // hold or a tap lasts exactly what it did.
    const std::vector<std::uint64_t> clock = clockOf(scenario);
    // The map goes in rising frame order and the document is parsed anew each time, because a jump
    // also shifts the clock of later frames, and the next one must be measured with it in place.
    for (const auto& [frame, old] : keyFrames) {
        const std::vector<std::uint64_t> now = clockOf(parseScenario(doc.dump(), name));
        // The unsigned difference wraps and the cast makes it signed: an old clock of 40 against a
        // new one of 60 gives a jump of -20.
        const auto jump =
            static_cast<std::int64_t>(clock[static_cast<std::size_t>(old)] - now[static_cast<std::size_t>(frame)]);
        if (jump) doc["events"].push_back(Doc{{"frame", frame}, {"clockJump", jump}});
    }
    return written(doc, name);
}

// Takes the handles out of the starting world and out of each event's changes. Unless listedToo is
// set, the nearby lists still name them, though their entities are gone.
std::string withoutEntities(const std::string& text, const std::string& name, const std::set<std::int32_t>& handles,
                            bool listedToo) {
    auto [doc, scenario] = read(text, name);
    auto kept = [&](const Doc& h) { return !handles.count(handleOf(h)); };
    auto edit = [&](Doc& change) {
        if (change.contains("entities")) {
            Doc left = Doc::array();
            for (const Doc& e : change["entities"])
                if (kept(e["handle"])) left.push_back(e);
            change["entities"] = std::move(left);
        }
        // Unlike entities, which may stay as an empty list, an emptied remove field disappears.
        filterOneOrMany(change, "remove", kept);
        if (listedToo && change.contains("nearby"))
            for (Doc& n : change["nearby"])
                if (n.contains("handles")) {
                    Doc left = Doc::array();
                    for (const Doc& h : n["handles"])
                        if (kept(h)) left.push_back(h);
                    n["handles"] = std::move(left);
                }
    };
    if (doc.contains("world")) edit(doc["world"]);
    if (doc.contains("events"))
        for (Doc& e : doc["events"]) edit(e);
    return written(doc, name);
}

// Puts a press in frame 0 and its release in frame 1, and moves the events two frames later to
// make room: one from 0 until 5 now runs from 2 until 7. The starting world is left as it was.
std::string withTapFirst(const std::string& text, const std::string& name, std::int32_t key) {
    auto [doc, scenario] = read(text, name);
    doc["frames"] = scenario.frames + 2;
    Doc events = Doc::array({Doc{{"frame", 0}, {"keyDown", key}}, Doc{{"frame", 1}, {"keyUp", key}}});
    if (doc.contains("events"))
        for (Doc e : doc["events"]) {
            e["frame"] = whole(e["frame"]) + 2;
            if (e.contains("until")) e["until"] = whole(e["until"]) + 2;
            events.push_back(std::move(e));
        }
    doc["events"] = std::move(events);
    return written(doc, name);
}

}  // namespace sim
