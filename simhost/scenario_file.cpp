/*
 * Turns the JSON text of a scripted run into a Scenario, refusing bad input with a ScenarioError
 * that names the file and, past the JSON syntax, usually the field. parseScenario reads the top
 * level and hands the starting world and each event to Reader::change, which passes nested objects
 * on to the smaller readers. Events are tried on a copy of the world while loading, then kept as
 * JSON grouped by frame. The beforeFrame callback applies them again during the run through the
 * same code, so checking and running cannot drift apart. That callback adds to the clock, so it
 * has to be called once per frame, in order from 0.
 */
#include "scenario_file.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim {

namespace {
using json = nlohmann::json;

// The upper bound on "frames"; the messages in parseScenario spell the number out, so change them
// together with it.
constexpr int maxFrames = 1000000;
constexpr std::int16_t keyDownState = -32768;  // the high bit: down now

const char* const expectRaw32 = "a 32-bit integer (-2147483648 to 4294967295) or \"0x\" and 1 to 8 hex digits";
const char* const expectFloat =
    "a 32-bit float: a number within single precision, \"nan\", \"inf\", \"-inf\", or \"0x\" and 8 hex digits of its bits";

// Renders a value for an error message in at most 60 characters: a dump of 61 becomes its first 57
// and three dots, so a large array cannot flood the message.
std::string shown(const json& value) {
    std::string text = value.dump();
    if (text.size() > 60) text = text.substr(0, 57) + "...";
    return text;
}

// Accepts "0x" or "0X" and at least one digit, and writes out only on success. maxDigits must not
// exceed 16, or the shifts would push leading digits out of the 64-bit value. An exactDigits of 0
// means that a shorter text will do.
bool parseHex(const std::string& text, std::size_t maxDigits, std::uint64_t& out, std::size_t exactDigits = 0) {
    if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return false;
    const std::size_t digits = text.size() - 2;
    if (digits > maxDigits || (exactDigits && digits != exactDigits)) return false;
    std::uint64_t value = 0;
    for (std::size_t i = 2; i < text.size(); ++i) {
        const char c = text[i];
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return false;
        // Each digit moves the earlier ones up four bits: "0x1F" gives 1, then 1 * 16 + 15 = 31.
        value = value << 4 | static_cast<std::uint64_t>(d);
    }
    out = value;
    return true;
}

// Reads the fields of one file; every failure names the file and the field.
struct Reader {
    // The only state a Reader has. All else is passed in, so a copy is cheap and can live on
    // inside the beforeFrame callback.
    std::string file;

    // Being noreturn lets the value readers below end in expected() without a return statement
    // after it.
    [[noreturn]] void fail(const std::string& path, const std::string& what) const {
        throw ScenarioError(file + ": " + path + ": " + what);
    }
    [[noreturn]] void expected(const std::string& path, const std::string& what, const json& got) const {
        fail(path, "expected " + what + ", got " + shown(got));
    }

    // Refuses a misspelt field instead of ignoring it, and lists the names that would do. It also
    // establishes that the value is an object, so callers run it before they look fields up by
    // name.
    void onlyFields(const json& object, const std::string& path, const std::vector<const char*>& allowed) const {
        if (!object.is_object()) expected(path, "an object", object);
        for (auto it = object.begin(); it != object.end(); ++it) {
            bool known = false;
            for (const char* name : allowed) known = known || it.key() == name;
            if (known) continue;
            std::string list;
            for (const char* name : allowed) list += std::string(list.empty() ? "" : ", ") + name;
            fail(join(path, it.key()), "unknown field; expected one of " + list);
        }
    }

    // The top level has an empty path, so its fields are reported as "frames" and not ".frames".
    static std::string join(const std::string& path, const std::string& key) { return path.empty() ? key : path + "." + key; }
    static std::string at(const std::string& path, std::size_t i) { return path + "[" + std::to_string(i) + "]"; }

    // Keeps 32 bits whichever way they are written: -1, 4294967295 and "0xFFFFFFFF" all give the
    // same result. The unsigned test has to come first, because is_number_integer is also true for
    // unsigned values. A number with a fraction or an exponent is stored as floating point and
    // ends in the error, as does a value out of range.
    std::uint32_t raw32(const json& v, const std::string& path) const {
        if (v.is_number_unsigned()) {
            const std::uint64_t u = v.get<std::uint64_t>();
            if (u <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(u);
        } else if (v.is_number_integer()) {
            const std::int64_t i = v.get<std::int64_t>();
            if (i >= INT32_MIN && i <= static_cast<std::int64_t>(UINT32_MAX)) return static_cast<std::uint32_t>(i);
        } else if (v.is_string()) {
            std::uint64_t u;
            if (parseHex(v.get<std::string>(), 8, u)) return static_cast<std::uint32_t>(u);
        }
        expected(path, expectRaw32, v);
    }

    // The same 32 bits read as signed, so a handle may be given in either form: 3000000000 and
    // -1294967296 name the same entity.
    std::int32_t handle(const json& v, const std::string& path) const { return static_cast<std::int32_t>(raw32(v, path)); }

    // Takes the 16 bits in signed or unsigned form: -32768, 32768 and "0x8000" all become -32768,
    // the state with the high bit set.
    std::int16_t keyState(const json& v, const std::string& path) const {
        if (v.is_number_integer() && !v.is_number_unsigned()) {
            const std::int64_t i = v.get<std::int64_t>();
            if (i >= -32768 && i <= 65535) return static_cast<std::int16_t>(static_cast<std::uint16_t>(i));
        } else if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 65535) {
            return static_cast<std::int16_t>(static_cast<std::uint16_t>(v.get<std::uint64_t>()));
        } else if (v.is_string()) {
            std::uint64_t u;
            if (parseHex(v.get<std::string>(), 4, u)) return static_cast<std::int16_t>(static_cast<std::uint16_t>(u));
        }
        expected(path, "a 16-bit key state (-32768 to 65535) or \"0x\" and 1 to 4 hex digits", v);
    }

    std::int32_t virtualKey(const json& v, const std::string& path) const {
        if (v.is_number_integer()) {
            // An unsigned value is capped at 1000, which is still out of range, so a huge number
            // is refused without a conversion to int64 that could change its sign.
            const std::int64_t i = v.is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(v.get<std::uint64_t>(), 1000))
                                                          : v.get<std::int64_t>();
            if (i >= 1 && i <= 254) return static_cast<std::int32_t>(i);
        }
        expected(path, "a virtual-key code from 1 to 254 (107 is the numeric-keypad plus key)", v);
    }

    float real32(const json& v, const std::string& path) const {
        if (v.is_number()) {
            const double d = v.get<double>();
            // The range is tested while the value is still a double, since converting one beyond
            // FLT_MAX to float is undefined. 1e39 is refused here; a value within range is rounded
            // to the nearest floats' precision.
            if (std::isfinite(d) && std::fabs(d) <= static_cast<double>(FLT_MAX)) return static_cast<float>(d);
        } else if (v.is_string()) {
            const std::string s = v.get<std::string>();
            if (s == "nan") return std::numeric_limits<float>::quiet_NaN();
            if (s == "inf" || s == "+inf") return std::numeric_limits<float>::infinity();
            if (s == "-inf") return -std::numeric_limits<float>::infinity();
            std::uint64_t bits;
            // All 8 digits are required because the text is a bit pattern and not a number:
            // "0x3F800000" is 1.0, and a shorter form such as "0x1" is refused. This also allows a
            // NaN with a particular payload, which "nan" cannot express.
            if (parseHex(s, 8, bits, 8)) {
                const std::uint32_t b = static_cast<std::uint32_t>(bits);
                float f;
                std::memcpy(&f, &b, sizeof f);
                return f;
            }
        }
        expected(path, expectFloat, v);
    }

    // Elements are written as they are read, so a bad third one leaves the first two changed. The
    // error abandons the whole scenario, so no run sees the partial vector.
    void vector3(const json& v, const std::string& path, float (&out)[3]) const {
        if (!v.is_array() || v.size() != 3) expected(path, "an array of three floats [x, y, z]", v);
        for (std::size_t i = 0; i < 3; ++i) out[i] = real32(v[i], at(path, i));
    }

    // Covers the full unsigned 64-bit range. A negative number fails both integer tests and, not
    // being a string, reaches the error.
    std::uint64_t ticks(const json& v, const std::string& path) const {
        if (v.is_number_unsigned()) return v.get<std::uint64_t>();
        if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
        std::uint64_t u;
        if (v.is_string() && parseHex(v.get<std::string>(), 16, u)) return u;
        expected(path, "a clock reading in 100 ns ticks since 1601: an integer from 0 to 18446744073709551615 or \"0x\" and 1 to 16 hex digits", v);
    }

    std::int64_t signedTicks(const json& v, const std::string& path) const {
        // An unsigned value above INT64_MAX is refused, as it would turn negative when read as
        // int64 and move the clock the wrong way.
        if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
            return v.get<std::int64_t>();
        expected(path, "a signed whole number of 100 ns ticks (negative sets the clock back)", v);
    }

    // A single value or an array of them, each read by item.
    template <typename Item>
    void oneOrMany(const json& v, const std::string& path, Item item) const {
        // The path tells the two forms apart in messages: "remove" for a single value, "remove[2]"
        // for the third of an array. An empty array does nothing.
        if (v.is_array()) {
            for (std::size_t i = 0; i < v.size(); ++i) item(v[i], at(path, i));
        } else {
            item(v, path);
        }
    }

    // Writes only the fields that are present and leaves the rest of the entity as it was, so an
    // event can give a handle and the one value that changes.
    void entity(const json& v, const std::string& path, World& world) const {
        onlyFields(v, path,
                   {"handle", "exists", "health", "maxHealth", "position", "velocity", "model", "onAllWheels", "seatCheck",
                    "seatOccupant", "inAnyVehicle", "vehicle", "engineHealth", "note"});
        // Needed before the lookup below: operator[] on a const json object is undefined for a key
        // that is not there.
        if (!v.contains("handle")) fail(join(path, "handle"), "missing; expected the entity's handle (a 32-bit integer)");
        Entity& e = world.entity(handle(v["handle"], join(path, "handle")));
        // Gives null for an absent field, which keeps "not given" apart from a given 0.
        auto field = [&](const char* name) -> const json* { return v.contains(name) ? &v[name] : nullptr; };
        if (auto f = field("exists")) e.exists = raw32(*f, join(path, "exists"));
        if (auto f = field("health")) e.health = raw32(*f, join(path, "health"));
        if (auto f = field("maxHealth")) e.maxHealth = raw32(*f, join(path, "maxHealth"));
        if (auto f = field("position")) vector3(*f, join(path, "position"), e.position);
        if (auto f = field("velocity")) vector3(*f, join(path, "velocity"), e.velocity);
        if (auto f = field("model")) e.model = raw32(*f, join(path, "model"));
        if (auto f = field("onAllWheels")) e.onAllWheels = raw32(*f, join(path, "onAllWheels"));
        if (auto f = field("seatCheck")) e.seatCheck = raw32(*f, join(path, "seatCheck"));
        if (auto f = field("seatOccupant")) e.seatOccupant = handle(*f, join(path, "seatOccupant"));
        if (auto f = field("inAnyVehicle")) e.inAnyVehicle = raw32(*f, join(path, "inAnyVehicle"));
        if (auto f = field("vehicle")) e.vehicle = handle(*f, join(path, "vehicle"));
        if (auto f = field("engineHealth")) e.engineHealth = real32(*f, join(path, "engineHealth"));
        // The note is only checked here and does not touch the world; parseScenario collects it
        // through takeNotes.
        if (auto f = field("note"); f && !f->is_string()) expected(join(path, "note"), "a string", *f);
    }

    // Reads the complete handle list before touching the world, then replaces the answer stored
    // for that character.
    void nearbyAnswer(const json& v, const std::string& path, World& world) const {
        onlyFields(v, path, {"character", "handles", "count", "note"});
        if (!v.contains("character")) fail(join(path, "character"), "missing; expected the handle of the character asked about");
        if (!v.contains("handles")) fail(join(path, "handles"), "missing; expected an array of vehicle handles");
        const std::int32_t character = handle(v["character"], join(path, "character"));
        const json& list = v["handles"];
        if (!list.is_array()) expected(join(path, "handles"), "an array of vehicle handles", list);
        std::vector<std::int32_t> handles;
        for (std::size_t i = 0; i < list.size(); ++i) handles.push_back(handle(list[i], at(join(path, "handles"), i)));
        world.setNearby(character, std::move(handles));
        // Comes after setNearby so that the file's count is the one that stands. It is not
        // compared with the list, so a file can give 3 handles and a count of 5, or a negative
        // count.
        if (v.contains("count")) world.nearby[character].count = handle(v["count"], join(path, "count"));
    }

    // The array replaces the whole set instead of adding to it, and an empty array clears it.
    // Duplicates collapse, and out changes only after each element has been read.
    void modelSet(const json& v, const std::string& path, std::set<std::uint32_t>& out) const {
        if (!v.is_array()) expected(path, "an array of model identifiers", v);
        std::set<std::uint32_t> models;
        for (std::size_t i = 0; i < v.size(); ++i) models.insert(raw32(v[i], at(path, i)));
        out = std::move(models);
    }

    // The world's fields, for the initial world and for an event alike; an
    // event also carries its frame, removals and clock jumps. Applied in a
    // fixed order whatever the order of the fields in the file.
    void change(const json& v, const std::string& path, World& world, bool event) const {
        std::vector<const char*> allowed = {"localCharacter", "fileTime", "resultUpperHalf", "helicopterModels", "planeModels", "entities",
                                            "nearby", "keys", "keyDown", "keyUp", "note"};
        // In the initial world these three names stay unknown, so onlyFields refuses them and the
        // code below needs no further test of event.
        if (event) allowed.insert(allowed.end(), {"frame", "remove", "clockJump"});
        onlyFields(v, path, allowed);
        auto field = [&](const char* name) -> const json* { return v.contains(name) ? &v[name] : nullptr; };
        if (auto f = field("note"); f && !f->is_string()) expected(join(path, "note"), "a string", *f);
        if (auto f = field("localCharacter")) world.localCharacter = handle(*f, join(path, "localCharacter"));
        if (auto f = field("fileTime")) world.fileTime = ticks(*f, join(path, "fileTime"));
        if (auto f = field("resultUpperHalf")) world.resultUpperHalf = raw32(*f, join(path, "resultUpperHalf"));
        // The addition is unsigned and wraps, which is how a negative jump works: -10000000
        // becomes 2^64 - 10000000, and adding that sets the clock back one second. It follows
        // fileTime, so an event with both sets the clock first and then jumps from there.
        if (auto f = field("clockJump")) world.fileTime += static_cast<std::uint64_t>(signedTicks(*f, join(path, "clockJump")));
        if (auto f = field("helicopterModels")) modelSet(*f, join(path, "helicopterModels"), world.helicopterModels);
        if (auto f = field("planeModels")) modelSet(*f, join(path, "planeModels"), world.planeModels);
        // Removal precedes "entities", so one event can drop a handle and describe it afresh
        // without values left over from before.
        if (auto f = field("remove"))
            oneOrMany(*f, join(path, "remove"), [&](const json& h, const std::string& p) { world.entities.erase(handle(h, p)); });
        if (auto f = field("entities")) {
            if (!f->is_array()) expected(join(path, "entities"), "an array of entity objects", *f);
            for (std::size_t i = 0; i < f->size(); ++i) entity((*f)[i], at(join(path, "entities"), i), world);
        }
        if (auto f = field("nearby")) {
            if (!f->is_array()) expected(join(path, "nearby"), "an array of nearby answers", *f);
            for (std::size_t i = 0; i < f->size(); ++i) nearbyAnswer((*f)[i], at(join(path, "nearby"), i), world);
        }
        // The three key fields are applied in the order keys, keyDown, keyUp, and the last write
        // wins: a code listed in both keyDown and keyUp ends up released. Keys not mentioned keep
        // their state from earlier frames.
        if (auto f = field("keys")) {
            if (!f->is_array()) expected(join(path, "keys"), "an array of {\"vk\": code, \"state\": value}", *f);
            for (std::size_t i = 0; i < f->size(); ++i) {
                const json& k = (*f)[i];
                const std::string p = at(join(path, "keys"), i);
                onlyFields(k, p, {"vk", "state"});
                if (!k.contains("vk")) fail(join(p, "vk"), "missing; expected a virtual-key code");
                if (!k.contains("state")) fail(join(p, "state"), "missing; expected the 16-bit value GetAsyncKeyState returns");
                world.keys[virtualKey(k["vk"], join(p, "vk"))] = keyState(k["state"], join(p, "state"));
            }
        }
        if (auto f = field("keyDown"))
            oneOrMany(*f, join(path, "keyDown"), [&](const json& k, const std::string& p) { world.keys[virtualKey(k, p)] = keyDownState; });
        if (auto f = field("keyUp"))
            oneOrMany(*f, join(path, "keyUp"), [&](const json& k, const std::string& p) { world.keys[virtualKey(k, p)] = 0; });
    }
};

// Whether v is a whole number from lo to hi; if so it is stored in out.
bool wholeIn(const json& v, std::int64_t lo, std::int64_t hi, std::int64_t& out) {
    // The upper bound is compared as unsigned before the value is read as int64, so hi must not be
    // negative. The callers pass the frame limit or the last frame's index, which is at least 0.
    if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(hi)) return false;
    } else if (!v.is_number_integer()) {
        return false;
    }
    // Stored before the final range test, so a caller may rely on out only after true.
    out = v.get<std::int64_t>();
    return out >= lo && out <= hi;
}

std::string withoutExceptionTag(const std::string& what) {
    // "[json.exception.parse_error.101] parse error at line 1, ..." -> "parse error at line 1, ..."
    const std::size_t close = what.find("] ");
    // rfind from position 0 matches only at the very start, so a message without the tag comes
    // back whole.
    return what.rfind("[json.exception.", 0) == 0 && close != std::string::npos ? what.substr(close + 2) : what;
}
}  // namespace

Scenario parseScenario(const std::string& text, const std::string& name) {
    const Reader reader{name};
    json doc;
    try {
        // No callback, exceptions on, and comments in the JSON are skipped.
        doc = json::parse(text, nullptr, true, /*ignore_comments=*/true);
    } catch (const json::parse_error& e) {
        throw ScenarioError(name + ": not valid JSON: " + withoutExceptionTag(e.what()));
    }
    if (!doc.is_object()) throw ScenarioError(name + ": expected a JSON object at the top, got " + shown(doc));
    reader.onlyFields(doc, "", {"description", "frames", "clockStep", "world", "events"});

    Scenario scenario;
    // Read before the events, since each event's frame is checked against this count.
    if (!doc.contains("frames")) reader.fail("frames", "missing; expected the number of frames to run, from 1 to 1000000");
    std::int64_t frames;
    if (!wholeIn(doc["frames"], 1, maxFrames, frames))
        reader.expected("frames", "the number of frames to run, from 1 to 1000000", doc["frames"]);
    scenario.frames = static_cast<int>(frames);

    if (doc.contains("description") && !doc["description"].is_string()) reader.expected("description", "a string", doc["description"]);
    // The ticks the clock moves between one frame and the next; 0 makes it stand still except
    // where events change it.
    const std::uint64_t step = doc.contains("clockStep") ? reader.ticks(doc["clockStep"], "clockStep") : defaultClockStep;
    if (doc.contains("world")) reader.change(doc["world"], "world", scenario.world, false);
    if (doc.contains("description")) scenario.description = doc["description"].get<std::string>();
    // An entity's note is the first one given for its handle, in the world or in an event.
    auto takeNotes = [&](const json& change) {
        // Runs after Reader::change has accepted the same object, so the handle is present and
        // valid, the note is a string, and the empty path never shows in a message. emplace leaves
        // an existing entry alone, which is what keeps the first note.
        if (!change.contains("entities")) return;
        for (const json& e : change["entities"])
            if (e.contains("note")) scenario.notes.emplace(reader.handle(e["handle"], ""), e["note"].get<std::string>());
    };
    if (doc.contains("world")) takeNotes(doc["world"]);

    // Each event is checked now, on a scratch world, so that a bad one stops
    // the file before any frame runs; the run applies the same objects again.
    std::map<int, std::vector<json>> byFrame;
    if (doc.contains("events")) {
        const json& events = doc["events"];
        if (!events.is_array()) reader.expected("events", "an array of events", events);
        // A copy, so that trying the events leaves scenario.world as it is before frame 0. The
        // events run here in file order and later in frame order; that does not affect the checks,
        // which look at the JSON and not at the state of the world.
        World scratch = scenario.world;
        for (std::size_t i = 0; i < events.size(); ++i) {
            const std::string path = Reader::at("events", i);
            const json& event = events[i];
            if (!event.is_object()) reader.expected(path, "an event object with a \"frame\"", event);
            if (!event.contains("frame")) reader.fail(path + ".frame", "missing; expected the frame before which the event applies");
            std::int64_t frame;
            // With frames at 7 the last valid frame is 6; an event at 7 would never be applied, so
            // it is refused.
            if (!wholeIn(event["frame"], 0, scenario.frames - 1, frame))
                reader.expected(path + ".frame", "a frame from 0 to " + std::to_string(scenario.frames - 1) + " (frames is " +
                                                     std::to_string(scenario.frames) + ")",
                                event["frame"]);
            reader.change(event, path, scratch, true);
            // Events for the same frame keep their file order, so a later one overrides an earlier
            // one where they touch the same value.
            byFrame[static_cast<int>(frame)].push_back(event);
            takeNotes(event);
            std::string note = event.contains("note") ? event["note"].get<std::string>() : "";
            // An event with a frame, "remove" and "clockJump" is labelled "clockJump, remove": a
            // json object iterates its keys in sorted order, not in the order of the file.
            if (note.empty())  // say what it changes
                for (const auto& [key, value] : event.items())
                    if (key != "frame") note += (note.empty() ? "" : ", ") + key;
            scenario.marks.push_back({static_cast<int>(frame), note});
        }
    }

    // Shared because std::function copies its captures: copies of the Scenario then point to one
    // read-only script instead of duplicating the JSON. The reader is captured by value, as the
    // local one is gone once this function returns.
    auto script = std::make_shared<const std::map<int, std::vector<json>>>(std::move(byFrame));
    scenario.beforeFrame = [script, step, reader](int frame, World& world) {
        // Frame 0 keeps the starting time. With a start of 1000 and a step of 10, frame 3 begins
        // at 1030. The step comes before the frame's events, so a fileTime in an event replaces it
        // and a clockJump adds to it.
        if (frame > 0) world.fileTime += step;
        auto it = script->find(frame);
        if (it == script->end()) return;
        for (const json& event : it->second) reader.change(event, "events", world, true);
    };
    return scenario;
}

// The path doubles as the name in error messages. An empty file opens normally and is then refused
// by parseScenario as invalid JSON.
Scenario loadScenarioFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ScenarioError(path + ": cannot be read: " + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    return parseScenario(text.str(), path);
}

}  // namespace sim
