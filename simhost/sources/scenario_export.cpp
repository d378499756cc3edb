/*
 * Turns a recorded run back into the text of a scenario file. The frame loop hands record() the
 * world as one frame left it and as the next frame's changes made it; the first frame kept becomes
 * the starting world, and each later one is reduced to its clock step and the fields that clock
 * and motion do not explain. text() then chooses one clock step for the file, gathers changes that
 * recur at even spacing into repeating events, and writes the JSON. Frames must be recorded in
 * rising order without gaps, because the clock steps are stored as run lengths with no frame
 * numbers.
 */
#include "simhost/sources/scenario_export.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "plugin/natives.h"
#include "simhost/sources/scenario_file.h"

namespace sim {

namespace {
using Atom = ScenarioExport::Atom;

// Only the top bit of the 16-bit state set. A state must equal this exactly to be written as
// keyDown; other nonzero states are written with their number.
constexpr std::int16_t keyDownState = -32768;

// Comparing bits instead of values tells 0.0 from -0.0, and lets a NaN equal itself when its
// payload is the same.
std::uint32_t bitsOf(float f) {
    std::uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

// The quotes are part of the result, so it goes into the JSON as a string. Twelve characters and
// the terminator fit the buffer.
std::string hex32(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "\"0x%08" PRIX32 "\"", v);
    return text;
}

// A 32-bit answer: plain up to the largest positive int, its bits above.
std::string raw32Text(std::uint32_t v) { return v < 0x80000000u ? std::to_string(v) : hex32(v); }
// Signed decimal, unlike raw32Text: a handle of -1 is written as -1 and not as 0xFFFFFFFF.
std::string handleText(std::int32_t h) { return std::to_string(h); }

std::string vectorText(const float (&v)[3]) {
    return "[" + floatText(v[0]) + ", " + floatText(v[1]) + ", " + floatText(v[2]) + "]";
}

// With a plain float comparison an unchanged NaN would count as a change in each frame, and a flip
// from 0.0 to -0.0 would be lost.
bool sameBits(const float (&a)[3], const float (&b)[3]) {
    for (int i = 0; i < 3; ++i)
        if (bitsOf(a[i]) != bitsOf(b[i])) return false;
    return true;
}

// Null when the table has no such hash; callers check that before using the name.
const char* nameOfNative(std::uint64_t hash) {
    for (const NativeEntry& e : nativeTable)
        if (e.hash == hash) return e.name;
    return nullptr;
}

// The result points into the table passed in, so it lives as long as that table; null when the
// hash is not there.
const ListedNative* listed(std::span<const ListedNative> table, std::uint64_t hash) {
    for (const ListedNative& n : table)
        if (n.hash == hash) return &n;
    return nullptr;
}

// With vector set, the low words of an answer are copied as three floats; otherwise only the first
// low word is written.
std::string answersText(const std::vector<Answer>& answers, bool vector) {
    std::string text = "[";
    for (std::size_t i = 0; i < answers.size(); ++i) {
        if (i) text += ", ";
        if (vector) {
            float v[3];
            std::memcpy(v, answers[i].low, sizeof v);
            text += vectorText(v);
        } else {
            text += raw32Text(answers[i].low[0]);
        }
    }
    return text + "]";
}

// No list and an empty list count as the same. Otherwise length, order and the low words must all
// match.
bool sameAnswers(const std::vector<Answer>* a, const std::vector<Answer>* b) {
    const bool emptyA = !a || a->empty(), emptyB = !b || b->empty();
    if (emptyA || emptyB) return emptyA == emptyB;
    if (a->size() != b->size()) return false;
    for (std::size_t i = 0; i < a->size(); ++i)
        if (std::memcmp((*a)[i].low, (*b)[i].low, sizeof(*a)[i].low) != 0) return false;
    return true;
}

// Null when the world holds no such list. The pointer is into the world's own map, so it must not
// outlive the list there.
const std::vector<Answer>* listOf(const World& w, std::uint64_t hash, std::int32_t handle) {
    auto it = w.answerLists.find({hash, handle});
    return it == w.answerLists.end() ? nullptr : &it->second;
}

// Models answered 0 read as models not listed.
std::map<std::uint32_t, std::uint32_t> answeredModels(const std::map<std::uint32_t, std::uint32_t>& models) {
    // Both sides of a comparison go through here, so a model going from absent to an explicit 0 is
    // no change and makes no event.
    std::map<std::uint32_t, std::uint32_t> kept;
    for (const auto& [model, answer] : models)
        if (answer != 0) kept.emplace(model, answer);
    return kept;
}

// A model answered 1 is written as its bare number, another answer as an object: models 5 answered
// 1 and 7 answered 2 give [5, {"model": 7, "answer": 2}].
std::string modelsText(const std::map<std::uint32_t, std::uint32_t>& models) {
    std::string text = "[";
    for (const auto& [model, answer] : models) {
        if (text.size() > 1) text += ", ";
        if (answer == 1) text += raw32Text(model);
        else text += "{\"model\": " + raw32Text(model) + ", \"answer\": " + raw32Text(answer) + "}";
    }
    return text + "]";
}

// A key not in the map reads as state 0, so an entry left at 0 after a release equals no entry.
std::int16_t keyOf(const World& w, std::int32_t vk) {
    auto it = w.keys.find(vk);
    return it == w.keys.end() ? 0 : it->second;
}

// A nearby answer as the host gives it: none reads as count 0, no handles.
NearbyAnswer nearbyOf(const World& w, std::int32_t character) {
    auto it = w.nearby.find(character);
    return it == w.nearby.end() ? NearbyAnswer{} : it->second;
}

// The handles must agree in order as well as in content.
bool sameNearby(const NearbyAnswer& a, const NearbyAnswer& b) { return a.count == b.count && a.handles == b.handles; }

// An entity's fields that differ from base, in the order the format lists them.
void entityFields(std::int32_t h, const Entity& base, const Entity& e, bool made, std::vector<Atom>& out) {
    // The made flag goes on each field of a new entity, which is how text() knows to keep them out
    // of repeating events.
    auto add = [&](const char* name, std::string value) {
        out.push_back({Atom::entity, h, name, std::move(value), made});
    };
    if (e.exists != base.exists) add("exists", raw32Text(e.exists));
    if (e.health != base.health) add("health", raw32Text(e.health));
    if (e.maxHealth != base.maxHealth) add("maxHealth", raw32Text(e.maxHealth));
    if (!sameBits(e.position, base.position)) add("position", vectorText(e.position));
    if (!sameBits(e.velocity, base.velocity)) add("velocity", vectorText(e.velocity));
    if (e.model != base.model) add("model", raw32Text(e.model));
    if (e.onAllWheels != base.onAllWheels) add("onAllWheels", raw32Text(e.onAllWheels));
    if (e.seatCheck != base.seatCheck) add("seatCheck", raw32Text(e.seatCheck));
    if (e.seatOccupant != base.seatOccupant) add("seatOccupant", handleText(e.seatOccupant));
    if (e.inAnyVehicle != base.inAnyVehicle) add("inAnyVehicle", raw32Text(e.inAnyVehicle));
    if (e.vehicle != base.vehicle) add("vehicle", handleText(e.vehicle));
    // By bits, for the same reason as position and velocity.
    if (bitsOf(e.engineHealth) != bitsOf(base.engineHealth)) add("engineHealth", floatText(e.engineHealth));
    if (e.ignoresSetVelocity != base.ignoresSetVelocity)
        add("ignoresSetVelocity", e.ignoresSetVelocity ? "true" : "false");
    if (e.ignoresSetEngineHealth != base.ignoresSetEngineHealth)
        add("ignoresSetEngineHealth", e.ignoresSetEngineHealth ? "true" : "false");
}

// The union of both key sets, so that an entry found on one side only is still compared. The set
// puts them in ascending order, which keeps the output the same whatever order the maps iterate
// in.
template <typename Map>
std::vector<typename Map::key_type> sortedKeys(const Map& a, const Map& b) {
    std::set<typename Map::key_type> keys;
    for (const auto& entry : a) keys.insert(entry.first);
    for (const auto& entry : b) keys.insert(entry.first);
    return {keys.begin(), keys.end()};
}

// What turns world given into world b, as the fields of one event (or of
// the world's, from an empty one). The clock is left to the caller.
std::vector<Atom> difference(const World& given, const World& b) {
    // The order of the atoms matters in one respect: those of one entity must be adjacent, because
    // fieldsText joins neighbours into one object.
    std::vector<Atom> atoms;
    if (given.localCharacter != b.localCharacter)
        atoms.push_back({Atom::localCharacter, 0, "", handleText(b.localCharacter)});
    if (given.resultUpperHalf != b.resultUpperHalf)
        atoms.push_back({Atom::resultUpperHalf, 0, "", raw32Text(b.resultUpperHalf)});
    for (std::uint64_t hash : sortedKeys(given.upperHalves, b.upperHalves)) {
        auto was = given.upperHalves.find(hash), is = b.upperHalves.find(hash);
        if (was != given.upperHalves.end() && is != b.upperHalves.end() && was->second == is->second) continue;
        const char* name = nameOfNative(hash);
        if (!name) throw ScenarioError("the world's upper halves name a native outside the table");
        // null stands for an entry that the given world has and the new one lacks.
        std::string value = "null";
        if (is != b.upperHalves.end()) {
            const std::array<std::uint32_t, 3>& h = is->second;
            // Three equal words shrink to one number: 4, 4, 4 is written 4, while 4, 4, 5 is
            // written [4, 4, 5].
            value = h[0] == h[1] && h[1] == h[2]
                        ? raw32Text(h[0])
                        : "[" + raw32Text(h[0]) + ", " + raw32Text(h[1]) + ", " + raw32Text(h[2]) + "]";
        }
        // The hash is cast only to serve as an identity; the text carries the name.
        atoms.push_back({Atom::upperHalves, static_cast<std::int64_t>(hash), name, value});
    }
    if (given.upperHalfSeed != b.upperHalfSeed)
        atoms.push_back({Atom::hostBehaviour, 0, "upperHalfSeed", std::to_string(b.upperHalfSeed)});
    // The targets 0, 1 and 2 of the hostBehaviour atoms only keep the three apart and give them a
    // fixed order when text() sorts by kind and target.
    if (given.sharedResult != b.sharedResult)
        atoms.push_back({Atom::hostBehaviour, 1, "sharedResult", b.sharedResult ? "true" : "false"});
    if (given.stackPattern != b.stackPattern)
        atoms.push_back({Atom::hostBehaviour, 2, "stackPattern", raw32Text(b.stackPattern)});
    const auto helicopters = answeredModels(b.helicopterModels), planes = answeredModels(b.planeModels);
    if (answeredModels(given.helicopterModels) != helicopters)
        atoms.push_back({Atom::helicopterModels, 0, "", modelsText(helicopters)});
    if (answeredModels(given.planeModels) != planes) atoms.push_back({Atom::planeModels, 0, "", modelsText(planes)});

    // Removed entities go first, and take their answer lists with them.
    std::vector<std::int32_t> removed;
    for (const auto& [h, e] : given.entities)
        if (!b.entities.count(h)) removed.push_back(h);
    // Sorted so that the removals come out in handle order and not in the order the map happens to
    // hold them.
    std::sort(removed.begin(), removed.end());
    World afterRemoval;
    // From here on comparisons are made with *a, the given world after its removals. Comparing
    // with given itself would report the lists that went with a removed entity as further changes.
    // The copy is made only when something was removed.
    const World* a = &given;
    if (!removed.empty()) {
        afterRemoval = given;
        for (std::int32_t h : removed) {
            afterRemoval.remove(h);
            atoms.push_back({Atom::remove, h, "", handleText(h)});
        }
        a = &afterRemoval;
    }

    // Every answer list has its place: an entity's, the world's, a nearby answer's.
    std::set<std::pair<std::uint64_t, std::int32_t>> lists;
    // Lists from both worlds, so that one which disappeared is looked at too and is written as
    // empty where it has a place.
    for (const auto& [key, list] : a->answerLists) lists.insert(key);
    for (const auto& [key, list] : b.answerLists) lists.insert(key);
    std::set<std::int32_t> countsChanged;
    for (const auto& [hash, handle] : lists) {
        const std::vector<Answer>*was = listOf(*a, hash, handle), *is = listOf(b, hash, handle);
        if (sameAnswers(was, is)) continue;
        const std::vector<Answer> none;
        const std::vector<Answer>& now = is ? *is : none;
        // The counts are not written alone: the character is remembered, and its nearby answer
        // below carries them.
        if (hash == natives::nearbyVehicles) {
            // A world list is one kept under handle 0. The same native under another handle falls
            // through to the entity case.
            countsChanged.insert(handle);
        } else if (const ListedNative* n = listed(worldListedNatives(), hash); n && handle == 0) {
            atoms.push_back({Atom::answers, static_cast<std::int64_t>(hash), n->name, answersText(now, n->vector)});
        } else if (const ListedNative* n = listed(entityListedNatives(), hash)) {
            // An empty list for a handle without an entity holds nothing to lose, so only a list
            // with answers is refused.
            if (!b.entities.count(handle) && !now.empty())
                throw ScenarioError("an answer list of " + std::string(n->name) + " for handle " +
                                    std::to_string(handle) +
                                    ", which names no entity: a scenario file gives lists with their entity");
            // Placed with the entity's fields below.
        } else {
            const char* name = nameOfNative(hash);
            throw ScenarioError("an answer list of " + std::string(name ? name : "a native outside the table") +
                                ": a scenario file has no place for it");
        }
    }

    std::vector<std::int32_t> handles;
    for (const auto& [h, e] : b.entities) handles.push_back(h);
    std::sort(handles.begin(), handles.end());
    // A new entity is compared with a default one, so only the fields that depart from the
    // defaults are written.
    static const Entity defaults{};
    for (std::int32_t h : handles) {
        const Entity& e = b.entities.at(h);
        auto was = a->entities.find(h);
        const bool made = was == a->entities.end();
        const std::size_t before = atoms.size();
        entityFields(h, made ? defaults : was->second, e, made, atoms);
        for (const ListedNative& n : entityListedNatives()) {
            const std::vector<Answer>*listWas = listOf(*a, n.hash, h), *listIs = listOf(b, n.hash, h);
            if (sameAnswers(listWas, listIs)) continue;
            const std::vector<Answer> none;
            // fieldsText recognises the "answers." prefix and strips it, so the two must be
            // changed together.
            atoms.push_back({Atom::entity, h, std::string("answers.") + n.name,
                             answersText(listIs ? *listIs : none, n.vector), made});
        }
        // An entity with every field at its default is still made.
        if (made && atoms.size() == before) atoms.push_back({Atom::entity, h, "", "", true});
    }

    // Starting from the characters whose counts changed makes sure they are written even when
    // count and handles stayed the same.
    std::set<std::int32_t> characters = countsChanged;
    for (std::int32_t c : sortedKeys(a->nearby, b.nearby))
        if (!sameNearby(nearbyOf(*a, c), nearbyOf(b, c))) characters.insert(c);
    for (std::int32_t c : characters) {
        const NearbyAnswer n = nearbyOf(b, c);
        std::string text = "{\"character\": " + handleText(c) + ", \"handles\": [";
        for (std::size_t i = 0; i < n.handles.size(); ++i) text += (i ? ", " : "") + handleText(n.handles[i]);
        text += "]";
        // The count is left out when it equals the number of handles: three handles with count 3
        // give no count, with count 5 they do.
        if (n.count != static_cast<std::int32_t>(n.handles.size())) text += ", \"count\": " + handleText(n.count);
        const std::vector<Answer>* counts = listOf(b, natives::nearbyVehicles, c);
        // Counts are written when they changed, even to an empty array, and also when only the
        // handles changed but counts exist, so that the atom states the whole answer.
        if (countsChanged.count(c) || (counts && !counts->empty())) {
            text += ", \"counts\": [";
            for (std::size_t i = 0; counts && i < counts->size(); ++i)
                text += (i ? ", " : "") + handleText(static_cast<std::int32_t>((*counts)[i].low[0]));
            text += "]";
        }
        atoms.push_back({Atom::nearby, c, "", text + "}"});
    }

    // Only keys whose state differs give an atom: -32768 becomes keyDown, 0 becomes keyUp, and a
    // state such as 1 becomes a "keys" entry with its number.
    for (std::int32_t vk : sortedKeys(a->keys, b.keys)) {
        const std::int16_t state = keyOf(b, vk);
        if (keyOf(*a, vk) == state) continue;
        atoms.push_back({Atom::key, vk,
                         state == keyDownState ? "keyDown"
                         : state == 0          ? "keyUp"
                                               : "keys",
                         std::to_string(state)});
    }
    return atoms;
}

// One event's (or the world's) fields as the format writes them, in the
// order the reader applies them. notes: the entities' notes not yet written,
// taken as they are written.
std::string fieldsText(const std::vector<const Atom*>& atoms, std::map<std::int32_t, std::string>& notes,
                       bool multiline) {
    // On one line, or (the world) a field a line and an entity or nearby answer a line.
    const std::string fieldBreak = multiline ? ",\n    " : ", ", open = multiline ? "[\n      " : "[",
                      itemBreak = multiline ? ",\n      " : ", ", close = multiline ? "\n    ]" : "]";
    std::string text;
    // The separator depends on text being empty, so fields that are absent can be skipped without
    // leaving a stray comma.
    auto field = [&](const std::string& name, const std::string& value) {
        text += (text.empty() ? "" : fieldBreak) + ("\"" + name + "\": " + value);
    };
    // The atoms are scanned once for each kind, so the order of the calls below, not that of the
    // atoms, decides the order of the fields. That is why text() may put a clock jump first or the
    // clock last.
    auto each = [&](Atom::Kind kind, auto item) {
        for (const Atom* a : atoms)
            if (a->kind == kind) item(*a);
    };
    // Gathers the atoms of one kind into a single object; with none, the field is left out.
    auto byName = [&](Atom::Kind kind, const char* name) {
        std::string object;
        each(kind, [&](const Atom& a) { object += (object.empty() ? "" : ", ") + ("\"" + a.name + "\": " + a.value); });
        if (!object.empty()) field(name, "{" + object + "}");
    };
    // One value alone, or an array of them.
    auto list = [&](Atom::Kind kind, const char* name, const char* keyName = nullptr) {
        // Without keyName the values are listed, as for removals. With it only the key atoms of
        // that name count, and their targets, the key codes, are listed: one key gives "keyDown":
        // 65, two give "keyDown": [65, 66].
        std::vector<std::string> values;
        each(kind, [&](const Atom& a) {
            if (!keyName || a.name == keyName) values.push_back(keyName ? std::to_string(a.target) : a.value);
        });
        if (values.empty()) return;
        std::string value = values.size() == 1 ? values[0] : "[";
        if (values.size() > 1) {
            for (std::size_t i = 0; i < values.size(); ++i) value += (i ? ", " : "") + values[i];
            value += "]";
        }
        field(name, value);
    };
    each(Atom::localCharacter, [&](const Atom& a) { field("localCharacter", a.value); });
    each(Atom::resultUpperHalf, [&](const Atom& a) { field("resultUpperHalf", a.value); });
    byName(Atom::upperHalves, "upperHalves");
    each(Atom::hostBehaviour, [&](const Atom& a) { field(a.name, a.value); });
    each(Atom::fileTime, [&](const Atom& a) { field("fileTime", a.value); });
    each(Atom::clockJump, [&](const Atom& a) { field("clockJump", a.value); });
    each(Atom::helicopterModels, [&](const Atom& a) { field("helicopterModels", a.value); });
    each(Atom::planeModels, [&](const Atom& a) { field("planeModels", a.value); });
    list(Atom::remove, "remove");
    byName(Atom::answers, "answers");

    // An entity's atoms are together and in their order (see difference).
    std::string entities;
    // The inner loop takes the whole run of atoms with one handle. It stops one past the run and
    // the outer loop steps again, so i is set back by one: a run at 3 to 5 stops at 6, goes back
    // to 5, and the outer loop goes on at 6.
    for (std::size_t i = 0; i < atoms.size(); ++i) {
        if (atoms[i]->kind != Atom::entity) continue;
        const std::int32_t h = static_cast<std::int32_t>(atoms[i]->target);
        std::string object = "{\"handle\": " + handleText(h), answers;
        for (; i < atoms.size() && atoms[i]->kind == Atom::entity && atoms[i]->target == h; ++i) {
            const Atom& a = *atoms[i];
            // 8 is the length of "answers.". The lists are held back to form one object after the
            // plain fields; an atom with an empty name adds nothing beyond the handle.
            if (a.name.rfind("answers.", 0) == 0)
                answers += (answers.empty() ? "" : ", ") + ("\"" + a.name.substr(8) + "\": " + a.value);
            else if (!a.name.empty()) object += ", \"" + a.name + "\": " + a.value;
        }
        --i;
        if (!answers.empty()) object += ", \"answers\": {" + answers + "}";
        // Erasing the note once written puts it only at the entity's first appearance in the file,
        // which relies on the caller passing the same map for the world and then the events in
        // order.
        if (auto note = notes.find(h); note != notes.end()) {
            object += ", \"note\": " + nlohmann::json(note->second).dump();
            notes.erase(note);
        }
        entities += (entities.empty() ? "" : itemBreak) + object + "}";
    }
    if (!entities.empty()) field("entities", open + entities + close);

    std::string nearby;
    each(Atom::nearby, [&](const Atom& a) { nearby += (nearby.empty() ? "" : itemBreak) + a.value; });
    if (!nearby.empty()) field("nearby", open + nearby + close);

    std::string keys;
    // Only states that are neither plain down nor plain up go here; the other two kinds are listed
    // by key code below.
    each(Atom::key, [&](const Atom& a) {
        if (a.name == "keys")
            keys +=
                (keys.empty() ? "" : ", ") + ("{\"vk\": " + std::to_string(a.target) + ", \"state\": " + a.value + "}");
    });
    if (!keys.empty()) field("keys", "[" + keys + "]");
    list(Atom::key, "keyDown", "keyDown");
    list(Atom::key, "keyUp", "keyUp");
    return text;
}

// An event: the frame it applies before, and every / until for a repeat.
struct Event {
    // An every of 0 marks an event that happens once. The atoms are borrowed, so whatever holds
    // them must stay in place until the text is written.
    int frame = 0, every = 0, until = 0;
    std::vector<const Atom*> atoms;
};
}  // namespace

// Gives the shortest text that reads back to exactly the same bits. Infinities are named, the
// standard quiet NaN is "nan", and a NaN with other bits is written as its bits so that its
// payload survives.
std::string floatText(float f) {
    const std::uint32_t bits = bitsOf(f);
    if (std::isnan(f)) return bits == bitsOf(std::numeric_limits<float>::quiet_NaN()) ? "\"nan\"" : hex32(bits);
    if (std::isinf(f)) return f > 0.0f ? "\"inf\"" : "\"-inf\"";
    // Read back as the reader reads a number: a double within the float
    // range, rounded to a float.
    auto readsBack = [bits](const std::string& text) {
        // Parsing without exceptions: a text that is not JSON comes back discarded and counts as
        // not reading back.
        const nlohmann::json read = nlohmann::json::parse(text, nullptr, false);
        if (read.is_discarded() || !read.is_number()) return false;
        const double d = read.get<double>();
        // The range is tested first because converting a double beyond the float range to float is
        // undefined.
        return std::fabs(d) <= static_cast<double>(FLT_MAX) && bitsOf(static_cast<float>(d)) == bits;
    };
    char buffer[40];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, f);
    std::string text(buffer, result.ptr);
    // JSON's -0 is the integer 0: the sign needs a fraction.
    if (text == "-0") text = "-0.0";
    if (readsBack(text)) return text;
    // The shortest may round past the largest float, or differ by the
    // double's rounding: nine digits, else the double's seventeen, say it
    // exactly.
    for (const char* format : {"%.9g", "%.17g"}) {
        std::snprintf(buffer, sizeof buffer, format, static_cast<double>(f));
        if (readsBack(buffer)) return buffer;
    }
    // Reached only if no decimal form read back exactly; the bits themselves still can.
    return hex32(bits);
}

// Frames are counted from the first one kept: a run of 100 frames exported from 40 has 60,
// numbered 0 to 59. The fallback description serves only when the scenario has none.
ScenarioExport::ScenarioExport(const Scenario& scenario, std::string fallback, int from_)
    : frames(scenario.frames - from_),
      from(from_),
      motion(scenario.motion),
      description(scenario.description.empty() ? std::move(fallback) : scenario.description),
      ini(scenario.ini),
      notes(scenario.notes) {}

void ScenarioExport::record(int runFrame, const World& left, const World& changed) {
    if (runFrame < from) return;
    const int frame = runFrame - from;
    if (frame == 0) {
        // The first frame kept is taken whole, whatever led to it. It adds no clock step, so the
        // first entry in steps belongs to frame 1.
        initial = changed;
        return;
    }
    // Unsigned, so a clock set back wraps to a huge step; text() recovers the negative jump by
    // casting the difference to signed.
    const std::uint64_t step = changed.fileTime - left.fileTime;
    // Equal steps in a row share one entry with a count, so a steady clock costs a single pair
    // however long the run is.
    if (!steps.empty() && steps.back().first == step) ++steps.back().second;
    else steps.push_back({step, 1});
    // What the scenario's clock step and motion make of the world: the rest
    // is its events. The clock is written apart, once its step is known.
    World expected = left;
    // Motion is applied to the copy so that an entity which merely coasts matches and gives no
    // atoms; only a departure from its predicted course is recorded.
    expected.fileTime = changed.fileTime;
    applyMotion(motion, expected);
    std::vector<Atom> atoms = difference(expected, changed);
    // Quiet frames are left out, so changes is sparse but in frame order, while steps covers each
    // frame after the first.
    if (!atoms.empty()) changes.push_back({frame, std::move(atoms)});
}

std::string ScenarioExport::text() const {
    // The clock step: the one that most frames take, if that is half of
    // them or more; else, for a clock that wanders, the default.
    std::map<std::uint64_t, long> counted;
    long total = 0;
    for (const auto& [step, n] : steps) {
        // The same step may occur in several separate runs, so their lengths are added up first.
        counted[step] += n;
        total += n;
    }
    std::uint64_t clockStep = defaultClockStep;
    // Starting from the default's own count makes it win a tie. With 10 frames, a step taken by 6
    // is chosen over a default taken by 4; if the commonest step has only 4 and two others 3 each,
    // 2 * 4 is below 10 and the default stays.
    long most = counted.count(defaultClockStep) ? counted.at(defaultClockStep) : 0;
    for (const auto& [step, n] : counted)
        if (n > most && 2 * n >= total) {
            most = n;
            clockStep = step;
        }

    // Every frame's atoms, the clock's jump among them.
    std::vector<Change> all;
    {
        // Walks steps and changes side by side: c moves on only when the next recorded change
        // belongs to the current frame.
        std::size_t c = 0;
        int frame = 1;
        for (const auto& [step, n] : steps)
            for (int i = 0; i < n; ++i, ++frame) {
                Change change;
                change.frame = frame;
                if (c < changes.size() && changes[c].frame == frame) change = changes[c++];
                if (step != clockStep) {
                    // The wrapped difference read as signed: a step of 100 against a clock step of
                    // 160 gives a jump of -60.
                    const std::int64_t jump = static_cast<std::int64_t>(step - clockStep);
                    change.atoms.insert(change.atoms.begin(), {Atom::clockJump, 0, "", std::to_string(jump)});
                }
                if (!change.atoms.empty()) all.push_back(std::move(change));
            }
    }

    // The same change at evenly spaced frames, three times or more, is one
    // event with "every" and "until". A frame that removes an entity, and
    // the making of an entity, stay where they are: their order in the
    // frame matters.
    std::map<std::string, std::vector<std::pair<int, const Atom*>>> alike;
    // Changes are grouped by kind, target, name and value together, so only identical ones can
    // repeat. From here on all must not grow or shrink, because pointers to its atoms are kept.
    for (const Change& change : all) {
        bool removes = false;
        for (const Atom& a : change.atoms) removes = removes || a.kind == Atom::remove;
        if (removes) continue;
        for (const Atom& a : change.atoms)
            if (!a.made)
                alike[std::to_string(static_cast<int>(a.kind)) + "/" + std::to_string(a.target) + "/" + a.name + "=" +
                      a.value]
                    .push_back({change.frame, &a});
    }
    std::set<const Atom*> repeated;
    std::map<std::tuple<int, int, int>, Event> repeats;  // by first frame, step and last frame
    for (auto& [identity, at] : alike) {
        if (at.size() < 3) continue;
        std::map<int, const Atom*> byFrame(at.begin(), at.end());
        std::set<int> left;
        for (const auto& [frame, a] : at) left.insert(frame);
        // Greedy search from the earliest frame left. For frames 5, 10, 12, 20 and 30, no step
        // from 5 reaches three frames, so 5 is dropped; from 10, step 10 reaches 20 and 30, giving
        // frame 10, every 10, until 30. Frame 12 remains a single event.
        while (left.size() >= 3) {
            const int first = *left.begin();
            int bestStep = 0, bestCount = 1;
            auto next = std::next(left.begin());
            // Only the next eight frames are tried as the second of a series, which bounds the
            // work. On equal counts the smaller step, tried first, is kept.
            for (int tries = 0; next != left.end() && tries < 8; ++next, ++tries) {
                const int step = *next - first;
                int count = 1;
                while (left.count(first + count * step)) ++count;
                if (count > bestCount) {
                    bestCount = count;
                    bestStep = step;
                }
            }
            if (bestCount < 3) {
                left.erase(first);
                continue;
            }
            const int last = first + (bestCount - 1) * bestStep;
            // Different changes with the same first frame, step and last frame share this entry
            // and so end up in one event.
            Event& event = repeats[{first, bestStep, last}];
            event.frame = first;
            event.every = bestStep;
            event.until = last;
            for (int k = 0; k < bestCount; ++k) {
                const int frame = first + k * bestStep;
                // The atom of each covered frame is marked by address, so that the pass over
                // single changes skips it.
                repeated.insert(byFrame.at(frame));
                left.erase(frame);
            }
            // One atom stands for the whole series, since all in the group have the same text.
            event.atoms.push_back(byFrame.at(first));
        }
    }

    // The events in frame order, each frame's one-off changes before the
    // repeats that start there.
    std::vector<Event> events;
    auto repeat = repeats.begin();
    auto flushRepeats = [&](int upTo) {
        // The map is ordered by first frame, so the iterator only moves forward and a repeat is
        // written once.
        for (; repeat != repeats.end() && repeat->second.frame <= upTo; ++repeat) {
            Event e = repeat->second;
            // The fields of one entity stay together, in the difference's order.
            std::stable_sort(e.atoms.begin(), e.atoms.end(), [](const Atom* x, const Atom* y) {
                return x->kind != y->kind ? x->kind < y->kind : x->target < y->target;
            });
            events.push_back(std::move(e));
        }
    };
    for (const Change& change : all) {
        flushRepeats(change.frame - 1);
        Event e;
        e.frame = change.frame;
        // What remains after the repeats are taken out; a frame left with nothing gives no event.
        for (const Atom& a : change.atoms)
            if (!repeated.count(&a)) e.atoms.push_back(&a);
        if (!e.atoms.empty()) events.push_back(std::move(e));
        flushRepeats(change.frame);
    }
    flushRepeats(std::numeric_limits<int>::max());

    // A working copy, since fieldsText erases notes as it writes them and this method is const.
    std::map<std::int32_t, std::string> unwritten = notes;
    std::string out = "{\n";
    out += "  \"description\": " + nlohmann::json(description).dump() + ",\n";
    out += "  \"frames\": " + std::to_string(frames) + ",\n";
    if (clockStep != defaultClockStep) out += "  \"clockStep\": " + std::to_string(clockStep) + ",\n";
    if (ini) {
        // dump throws on text that is not valid UTF-8; the exception is turned into the kind that
        // scenario errors use.
        try {
            out += "  \"ini\": " + nlohmann::json(*ini).dump() + ",\n";
        } catch (const nlohmann::json::exception&) {
            throw ScenarioError("the run's TrafficSurge.ini is not UTF-8 text, which a scenario file cannot hold");
        }
    }
    if (motion.on) {
        out += "  \"motion\": {\"frameSeconds\": " + floatText(motion.frameSeconds);
        // A first handle above the last means an empty ground range, so the ground part with its
        // drag is left out.
        if (motion.groundFirst <= motion.groundLast)
            out += ", \"ground\": {\"first\": " + handleText(motion.groundFirst) +
                   ", \"last\": " + handleText(motion.groundLast) + ", \"drag\": " + vectorText(motion.drag) +
                   ", \"wheelsBelow\": " + floatText(motion.wheelsBelow) + "}";
        out += "},\n";
    }
    // The world: from an empty one, with its clock and local character always given.
    World empty;
    // Made to differ from the real value, 1 against 0 and 0 against anything else, so that
    // difference reports the local character even when it is 0.
    empty.localCharacter = initial.localCharacter == 0 ? 1 : 0;
    std::vector<Atom> world = difference(empty, initial);
    world.push_back({Atom::fileTime, 0, "", std::to_string(initial.fileTime)});
    // The pointers are taken only after the last push_back, which could have moved the atoms.
    std::vector<const Atom*> worldAtoms;
    for (const Atom& a : world) worldAtoms.push_back(&a);
    out += "  \"world\": {\n    " + fieldsText(worldAtoms, unwritten, true) + "\n  },\n";
    out += "  \"events\": [";
    // The events share the notes left over from the world, so an entity that first appears in an
    // event has its note written there.
    for (std::size_t i = 0; i < events.size(); ++i) {
        const Event& e = events[i];
        std::string head = "{\"frame\": " + std::to_string(e.frame);
        if (e.every) head += ", \"every\": " + std::to_string(e.every) + ", \"until\": " + std::to_string(e.until);
        out += (i ? ",\n    " : "\n    ") + head + ", " + fieldsText(e.atoms, unwritten, false) + "}";
    }
    out += events.empty() ? "]\n}\n" : "\n  ]\n}\n";
    return out;
}

}  // namespace sim
