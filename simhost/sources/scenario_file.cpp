/*
 * Turns the JSON text of a scenario file into a Scenario. While the text is parsed, Structure
 * watches for what the finished document cannot show; then Reader checks the fields, writes their
 * values into a World and throws ScenarioError with the file and field path when one does not fit.
 * Reader::change serves three times: for the initial world, for a trial of the events on a scratch
 * world, and again inside the beforeFrame function that parseScenario builds. That function works
 * on the world as the previous frame left it and adds the clock step and motion per call, so it
 * has to be called once per frame, in order from 0.
 */
#include "simhost/sources/scenario_file.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugin/natives.h"

namespace sim {

namespace {
using json = nlohmann::json;

// Small enough for an int, which is why parseScenario can cast frames, "every" and "until" after
// wholeIn has checked them. The messages there spell the number out, so they have to change along
// with it.
constexpr int maxFrames = 1000000;
// Deeper files are refused while they are read: no reader below meets more.
constexpr std::size_t maxDepth = 256;
// The same 16 bits that "keys" stores for a state of 32768, -32768 or "0x8000".
constexpr std::int16_t keyDownState = -32768;  // the high bit: down now

// The range joins the signed and the unsigned one because the bits are what is stored: -1 and
// 4294967295 both give 0xFFFFFFFF.
const char* const expectRaw32 = "a 32-bit integer (-2147483648 to 4294967295) or \"0x\" and 1 to 8 hex digits";
// Unlike the integers, the hex form here needs exactly 8 digits: it is a bit pattern, and a short
// one would be easy to mistake for a value.
const char* const expectFloat =
    "a 32-bit float: a number within single precision, \"nan\", \"inf\", \"-inf\", or \"0x\" and 8 hex digits of its "
    "bits";

// The limit counts bytes of the dumped JSON: text of 61 bytes is cut to 57 plus three dots, so a
// message never carries more than 60.
std::string shown(const json& value) {
    std::string text = value.dump();
    if (text.size() > 60) text = text.substr(0, 57) + "...";
    return text;
}

// Reads "0x" and hex digits without throwing; on false, out is left untouched, so callers go on to
// their own error. exactDigits of 0 means that any length from 1 to maxDigits will do. Callers
// pass at most 16 for maxDigits, which keeps the value within 64 bits.
bool parseHex(const std::string& text, std::size_t maxDigits, std::uint64_t& out, std::size_t exactDigits = 0) {
    // A length below 3 covers the empty string and a bare "0x", and makes the two index reads
    // after it valid.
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
        // For "0x1F" the value goes from 0 to 1, then to 1 << 4 | 15 = 31.
        value = value << 4 | static_cast<std::uint64_t>(d);
    }
    out = value;
    return true;
}

// The natives whose answer for an entity a file may give call by call, and
// whether that answer is a vector.
using Listable = ListedNative;
// The names are the keys accepted under an entity's "answers". The last member decides how an
// answer is read: true for [x, y, z], false for one 32-bit value. byNative takes the length from
// the array type, so a new row needs no other change there.
const Listable listable[] = {
    {"entityExists", natives::entityExists, false},
    {"entityHealth", natives::entityHealth, false},
    {"entityMaxHealth", natives::entityMaxHealth, false},
    {"isCharacterInAnyVehicle", natives::isCharacterInAnyVehicle, false},
    {"vehicleOfCharacter", natives::vehicleOfCharacter, false},
    {"entityPosition", natives::entityPosition, true},
    {"entityModel", natives::entityModel, false},
    {"entityVelocity", natives::entityVelocity, true},
    {"isOnAllWheels", natives::isOnAllWheels, false},
    {"seatCheck", natives::seatCheck, false},
    {"seatOccupant", natives::seatOccupant, false},
};

// The natives without an entity argument whose answers a file may give call
// by call, at the world's level: the host keys their lists by handle 0.
const Listable unlisted[] = {
    {"localCharacter", natives::localCharacter, false},
};

}  // namespace

// The unnamed namespace is closed around these two because other files call them. The spans stay
// valid for the whole run, since both tables have static storage.
std::span<const ListedNative> entityListedNatives() { return listable; }
std::span<const ListedNative> worldListedNatives() { return unlisted; }

namespace {

// Refuses, while the text is parsed, what the parsed document can no longer
// tell: a key given twice in one object (the parser would keep the last
// silently), and nesting deeper than maxDepth.
class Structure {
public:
    explicit Structure(const std::string& file) : file(file) {}

    // Called by the parser for each start, key, value and end. It keeps a stack with one Level per
    // open array or object. The result is always true, which tells the parser to keep the value; a
    // refusal leaves by throwing.
    bool see(json::parse_event_t event, const json& parsed) {
        using E = json::parse_event_t;
        switch (event) {
            case E::object_start:
            case E::array_start:
                // Tested before the push, so 256 open levels are accepted and the start of a 257th
                // is refused.
                if (levels.size() == maxDepth) {
                    std::string where = path(levels.size());
                    // Shortened at a step: a path that deep says nothing more.
                    if (where.size() > 60) where = where.substr(0, where.find_last_of(".[", 57)) + "...";
                    throw ScenarioError(file + ": " + where + ": nested deeper than " + std::to_string(maxDepth) +
                                        " levels of arrays and objects");
                }
                levels.push_back({event == E::array_start, 0, "", {}});
                break;
            case E::key: {
                // A key comes only inside an object, so there is a level, and it is that object's.
                Level& level = levels.back();
                // Stored before the test for a repeat, so that the path in the message ends in the
                // repeated key, such as "world.fileTime".
                level.key = parsed.get<std::string>();
                if (!level.keys.insert(level.key).second)
                    throw ScenarioError(file + ": " + path(levels.size()) +
                                        ": given twice; each field may appear once");
                break;
            }
            case E::object_end:
            case E::array_end:
                // The closed array or object is itself a child of the level around it, so that
                // level moves on after the pop. In [[1, 2], 3] the inner end takes the outer index
                // from 0 to 1, and the 3 is found at [1]. Calling next first would advance the
                // level that is about to go.
                levels.pop_back();
                next();
                break;
            case E::value: next(); break;
        }
        return true;
    }

    // Where the parser is: the value being read, as a path.
    std::string where() const { return path(levels.size()); }

private:
    // An array uses index and leaves the key members empty; an object uses key and keys and leaves
    // index at 0.
    struct Level {
        bool array;
        std::size_t index;
        std::string key;  // an object's current key
        std::set<std::string> keys;
    };

    // The current child of the deepest level is done.
    void next() {
        // levels is empty once the outermost value has ended, and for a document that is a single
        // plain value.
        if (!levels.empty() && levels.back().array) ++levels.back().index;
    }
    // The path to the current child of the first depth levels.
    std::string path(std::size_t depth) const {
        // An object's key "events", an array at index 2 and a key "entities" give
        // "events[2].entities". The dot goes only before a key that has something ahead of it.
        std::string p;
        for (std::size_t i = 0; i < depth; ++i) {
            if (levels[i].array) {
                p.append("[").append(std::to_string(levels[i].index)).append("]");
            } else {
                if (!p.empty()) p.append(".");
                p.append(levels[i].key);
            }
        }
        return p;
    }

    // A copy, used as the start of the messages.
    std::string file;
    std::vector<Level> levels;
};

// Reads the fields of one file; every failure names the file and the field.
struct Reader {
    std::string file;

    // Being [[noreturn]], this and expected can stand at the end of a function that returns a
    // value: raw32 and its like return as soon as a form fits and fall through to the error
    // otherwise.
    [[noreturn]] void fail(const std::string& path, const std::string& what) const {
        throw ScenarioError(file + ": " + path + ": " + what);
    }
    [[noreturn]] void expected(const std::string& path, const std::string& what, const json& got) const {
        fail(path, "expected " + what + ", got " + shown(got));
    }

    // Callers run this before they look up fields: it proves that the value is an object, and it
    // turns a misspelled name into an error instead of a field silently ignored. Fields that are
    // merely absent are not its concern; the callers test for those they need.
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
        // A note is text wherever it is allowed.
        if (object.contains("note") && !object["note"].is_string())
            expected(join(path, "note"), "a string", object["note"]);
    }

    static std::string join(const std::string& path, const std::string& key) {
        // At the top level the path is empty, and the field stands alone: "frames", not ".frames".
        return path.empty() ? key : path + "." + key;
    }
    static std::string at(const std::string& path, std::size_t i) { return path + "[" + std::to_string(i) + "]"; }

    // Keeps the low 32 bits of any accepted spelling. The parser holds numbers without a minus
    // sign as unsigned, so negative ones come to the second branch. A number written with a
    // fraction or exponent, such as 1.0, is neither and is refused.
    std::uint32_t raw32(const json& v, const std::string& path) const {
        if (v.is_number_unsigned()) {
            const std::uint64_t u = v.get<std::uint64_t>();
            // A value out of range is not reported here; it drops out of the chain to the one
            // error at the end.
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

    // Two spellings can mean one handle: 4294967295 becomes -1. listOnce compares the converted
    // number, so it sees them as the same.
    std::int32_t handle(const json& v, const std::string& path) const {
        return static_cast<std::int32_t>(raw32(v, path));
    }

    // Accepts the signed and the unsigned reading of 16 bits: 65535 and -1 store the same state,
    // as do 32768 and "0x8000".
    std::int16_t keyState(const json& v, const std::string& path) const {
        // The library counts unsigned numbers as integers too, so they are excluded here and get
        // their own branch, where a huge one is compared before it could turn negative.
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
            // An unsigned number is capped at 1000 before the conversion, because one above
            // INT64_MAX would not fit. 1000 is outside 1 to 254, so 18446744073709551615 is still
            // refused.
            const std::int64_t i =
                v.is_number_unsigned()
                    ? static_cast<std::int64_t>(std::min<std::uint64_t>(v.get<std::uint64_t>(), 1000))
                    : v.get<std::int64_t>();
            if (i >= 1 && i <= 254) return static_cast<std::int32_t>(i);
        }
        expected(path, "a virtual-key code from 1 to 254 (107 is the numeric-keypad plus key)", v);
    }

    float real32(const json& v, const std::string& path) const {
        if (v.is_number()) {
            const double d = v.get<double>();
            // Checked as a double first: converting a double beyond float's range is undefined in
            // C++. A number within it is rounded to a nearby float, and whole numbers are accepted
            // as well.
            if (std::isfinite(d) && std::fabs(d) <= static_cast<double>(FLT_MAX)) return static_cast<float>(d);
        } else if (v.is_string()) {
            const std::string s = v.get<std::string>();
            if (s == "nan") return std::numeric_limits<float>::quiet_NaN();
            if (s == "inf" || s == "+inf") return std::numeric_limits<float>::infinity();
            if (s == "-inf") return -std::numeric_limits<float>::infinity();
            std::uint64_t bits;
            // The bits are copied and not converted, so this form can give values that a decimal
            // cannot, such as a NaN with a chosen payload. "0x3F800000" is 1.0; "0x1" is refused
            // for its length.
            if (parseHex(s, 8, bits, 8)) {
                const std::uint32_t b = static_cast<std::uint32_t>(bits);
                float f;
                std::memcpy(&f, &b, sizeof f);
                return f;
            }
        }
        expected(path, expectFloat, v);
    }

    // 0 and 1 are refused: these fields are switches, unlike the 32-bit answers that raw32 reads.
    bool flag(const json& v, const std::string& path) const {
        if (!v.is_boolean()) expected(path, "true or false", v);
        return v.get<bool>();
    }

    // An object keyed by native name, from the given table; calls item with
    // each value, its path and the table's entry.
    template <typename Entry, std::size_t n, typename Item>
    void byNative(const json& v, const std::string& path, const Entry (&table)[n], Item item) const {
        if (!v.is_object()) expected(path, "an object keyed by native name", v);
        for (auto it = v.begin(); it != v.end(); ++it) {
            // Stays null when no row of the table has the key's name, which is then an error that
            // lists the names it could have been.
            const Entry* entry = nullptr;
            for (const Entry& e : table) entry = it.key() == e.name ? &e : entry;
            if (!entry) {
                std::string list;
                for (const Entry& e : table) list += std::string(list.empty() ? "" : ", ") + e.name;
                fail(join(path, it.key()), "not a native that may be given here; expected one of " + list);
            }
            item(it.value(), join(path, it.key()), *entry);
        }
    }

    // "answers" of an entity: a list of answers per native, replacing that
    // native's list; an empty list removes it.
    void answerLists(const json& v, const std::string& path, std::int32_t handle, World& world) const {
        byNative(v, path, listable, [&](const json& list, const std::string& p, const Listable& native) {
            if (!list.is_array())
                expected(p, native.vector ? "an array of answers, each [x, y, z]" : "an array of 32-bit answers", list);
            // The list is built in full before it replaces the world's, so a bad item throws while
            // the earlier list is still in place.
            std::vector<Answer> answers(list.size());
            for (std::size_t i = 0; i < list.size(); ++i) {
                if (native.vector) {
                    float xyz[3];
                    vector3(list[i], at(p, i), xyz);
                    // The 12 bytes of the three floats go in unchanged, so a NaN or an infinity
                    // from the file is kept bit for bit.
                    std::memcpy(answers[i].low, xyz, sizeof xyz);
                } else {
                    answers[i].low[0] = raw32(list[i], at(p, i));
                }
            }
            setAnswerList({native.hash, handle}, std::move(answers), world);
        });
    }

    // An empty list removes the one there was.
    static void setAnswerList(std::pair<std::uint64_t, std::int32_t> key, std::vector<Answer> answers, World& world) {
        // Erasing a key that is not there does nothing, so an empty list is also accepted for a
        // native that had none. No empty list is ever stored by this route.
        if (answers.empty()) world.answerLists.erase(key);
        else world.answerLists[key] = std::move(answers);
    }

    // "answers" of the world: lists for the natives that take no entity.
    void worldAnswerLists(const json& v, const std::string& path, World& world) const {
        // Reads one 32-bit value per answer without looking at native.vector, since the table
        // holds no vector native. A vector row added to unlisted would need the branch that
        // answerLists has.
        byNative(v, path, unlisted, [&](const json& list, const std::string& p, const Listable& native) {
            if (!list.is_array()) expected(p, "an array of 32-bit answers", list);
            std::vector<Answer> answers(list.size());
            for (std::size_t i = 0; i < list.size(); ++i) answers[i].low[0] = raw32(list[i], at(p, i));
            setAnswerList({native.hash, 0}, std::move(answers), world);
        });
    }

    // "upperHalves": by native, one value for all three slots or three, one
    // per slot; null gives the native resultUpperHalf again.
    void upperHalves(const json& v, const std::string& path, World& world) const {
        byNative(v, path, nativeTable, [&](const json& value, const std::string& p, const NativeEntry& native) {
            if (value.is_null()) {
                // With the entry gone the native falls back on resultUpperHalf; storing a 0
                // instead would pin its upper halves to 0.
                world.upperHalves.erase(native.hash);
            } else if (value.is_array()) {
                if (value.size() != 3)
                    expected(p, "a 32-bit value, an array of three (one per result slot) or null", value);
                // The first write makes the native's entry if there is none. [1, 2, 3] gives the
                // three slots different values, while a plain 5 gives {5, 5, 5}.
                for (std::size_t i = 0; i < 3; ++i) world.upperHalves[native.hash][i] = raw32(value[i], at(p, i));
            } else {
                const std::uint32_t half = raw32(value, p);
                world.upperHalves[native.hash] = {half, half, half};
            }
        });
    }

    // The parameter is a reference to an array of exactly three, so a caller cannot pass a shorter
    // buffer.
    void vector3(const json& v, const std::string& path, float (&out)[3]) const {
        if (!v.is_array() || v.size() != 3) expected(path, "an array of three floats [x, y, z]", v);
        for (std::size_t i = 0; i < 3; ++i) out[i] = real32(v[i], at(path, i));
    }

    // An unsigned 64-bit number, as an integer or in hex; what names it in
    // the message.
    std::uint64_t unsigned64(const json& v, const std::string& path, const std::string& what) const {
        // Unsigned numbers pass whole, up to the largest. A number held as signed is accepted only
        // if it is not negative, as the cast would make a huge value of it.
        if (v.is_number_unsigned()) return v.get<std::uint64_t>();
        if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
            return static_cast<std::uint64_t>(v.get<std::int64_t>());
        std::uint64_t u;
        // 16 hex digits are 64 bits, so whatever parseHex accepts here fits.
        if (v.is_string() && parseHex(v.get<std::string>(), 16, u)) return u;
        expected(path, what + ": an integer from 0 to 18446744073709551615 or \"0x\" and 1 to 16 hex digits", v);
    }

    // Any 64-bit value: a seed.
    std::uint64_t raw64(const json& v, const std::string& path) const { return unsigned64(v, path, "a 64-bit value"); }

    std::uint64_t ticks(const json& v, const std::string& path) const {
        return unsigned64(v, path, "a clock reading in 100 ns ticks since 1601");
    }

    std::int64_t signedTicks(const json& v, const std::string& path) const {
        // An unsigned number above INT64_MAX is refused, since reading it as signed would turn a
        // jump forward into one back. No hex form is taken here.
        if (v.is_number_integer() &&
            !(v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
            return v.get<std::int64_t>();
        expected(path, "a signed whole number of 100 ns ticks (negative sets the clock back)", v);
    }

    // A single value or an array of them, each read by item.
    template <typename Item>
    void oneOrMany(const json& v, const std::string& path, Item item) const {
        // The path tells the two forms apart in messages: "remove" for a single value, "remove[1]"
        // for the second of an array. An empty array calls item not once and changes nothing.
        if (v.is_array()) {
            for (std::size_t i = 0; i < v.size(); ++i) item(v[i], at(path, i));
        } else {
            item(v, path);
        }
    }

    // One entity; returns its handle.
    std::int32_t entity(const json& v, const std::string& path, World& world) const {
        // Gives the world what the object lists for one handle, whether it stands in the initial
        // world or in an event.
        onlyFields(v, path,
                   {"handle", "exists", "health", "maxHealth", "position", "velocity", "model", "onAllWheels",
                    "seatCheck", "seatOccupant", "inAnyVehicle", "vehicle", "engineHealth", "ignoresSetVelocity",
                    "ignoresSetEngineHealth", "answers", "note"});
        if (!v.contains("handle"))
            fail(join(path, "handle"), "missing; expected the entity's handle (a 32-bit integer)");
        // Read before the other fields because it picks the entity that they are written to.
        const std::int32_t h = handle(v["handle"], join(path, "handle"));
        // Fields are written straight into the world's entity, and those the object leaves out are
        // not touched: an event with just a handle and "health" changes the health alone.
        Entity& e = world.entity(h);
        // Looking up an absent key in a const JSON object is undefined in the library, so contains
        // has to come first. A null result means that the field was not given.
        auto field = [&](const char* name) -> const json* { return v.contains(name) ? &v[name] : nullptr; };
        // A raw 32-bit answer and not a flag, like onAllWheels, seatCheck and inAnyVehicle: 2 is
        // stored as 2, and true is refused.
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
        if (auto f = field("ignoresSetVelocity")) e.ignoresSetVelocity = flag(*f, join(path, "ignoresSetVelocity"));
        if (auto f = field("ignoresSetEngineHealth"))
            e.ignoresSetEngineHealth = flag(*f, join(path, "ignoresSetEngineHealth"));
        // These lists live in world.answerLists under the native and this handle, beside the
        // entity's plain fields, which they leave as they are.
        if (auto f = field("answers")) answerLists(*f, join(path, "answers"), h, world);
        if (auto f = field("note"); f && !f->is_string()) expected(join(path, "note"), "a string", *f);
        return h;
    }

    // "motion": what the game does between frames (scenario.h).
    Motion motion(const json& v, const std::string& path) const {
        onlyFields(v, path, {"frameSeconds", "ground", "note"});
        if (!v.contains("frameSeconds"))
            fail(join(path, "frameSeconds"), "missing; expected the seconds a frame moves things by");
        Motion m;
        // The presence of "motion" in the file is what switches it on; without it parseScenario
        // keeps the Motion that Scenario starts with.
        m.on = true;
        m.frameSeconds = real32(v["frameSeconds"], join(path, "frameSeconds"));
        // "ground" may be left out, but once it is there its four values are needed together: a
        // missing one is an error rather than a silent default.
        if (v.contains("ground")) {
            const json& g = v["ground"];
            const std::string p = join(path, "ground");
            onlyFields(g, p, {"first", "last", "drag", "wheelsBelow", "note"});
            // Pairs of a field and what to say when it is missing. They are checked before any is
            // read, because the lookups below need the keys to exist.
            const std::pair<const char*, const char*> needed[] = {
                {"first", "the first handle of the ground vehicles"},
                {"last", "the last handle of the ground vehicles"},
                {"drag", "[x, y, z], the factors their velocity is multiplied by each frame"},
                {"wheelsBelow", "the vertical speed up to which they stand on their wheels"}};
            for (const auto& [name, what] : needed)
                if (!g.contains(name)) fail(join(p, name), std::string("missing; expected ") + what);
            m.groundFirst = handle(g["first"], join(p, "first"));
            m.groundLast = handle(g["last"], join(p, "last"));
            vector3(g["drag"], join(p, "drag"), m.drag);
            m.wheelsBelow = real32(g["wheelsBelow"], join(p, "wheelsBelow"));
        }
        return m;
    }

    // One nearby answer; returns the character it is for.
    std::int32_t nearbyAnswer(const json& v, const std::string& path, World& world) const {
        // "handles" is needed even when "count" is given, because the two are separate: the count
        // is stored as the file states it and is not compared with the length of the list.
        onlyFields(v, path, {"character", "handles", "count", "counts", "note"});
        if (!v.contains("character"))
            fail(join(path, "character"), "missing; expected the handle of the character asked about");
        if (!v.contains("handles")) fail(join(path, "handles"), "missing; expected an array of vehicle handles");
        const std::int32_t character = handle(v["character"], join(path, "character"));
        const json& list = v["handles"];
        if (!list.is_array()) expected(join(path, "handles"), "an array of vehicle handles", list);
        std::vector<std::int32_t> handles;
        for (std::size_t i = 0; i < list.size(); ++i) handles.push_back(handle(list[i], at(join(path, "handles"), i)));
        // Runs before "count" is applied, so that a count from the file is the last one written.
        world.setNearby(character, std::move(handles));
        // Read as a handle to get any signed 32-bit number, so a negative count can be given too.
        if (v.contains("count")) world.nearby[character].count = handle(v["count"], join(path, "count"));
        if (v.contains("counts")) {
            // The counts of its calls in turn within each frame, as an answer list.
            const json& counts = v["counts"];
            const std::string p = join(path, "counts");
            if (!counts.is_array()) expected(p, "an array of counts, one per call", counts);
            std::vector<Answer> answers(counts.size());
            for (std::size_t i = 0; i < counts.size(); ++i)
                answers[i].low[0] = static_cast<std::uint32_t>(handle(counts[i], at(p, i)));
            // Kept under the character as an entity's lists are kept under its handle; an empty
            // "counts" removes the list.
            setAnswerList({natives::nearbyVehicles, character}, std::move(answers), world);
        }
        return character;
    }

    // A list of objects read by item, each of which names a key (a handle, a
    // character, a model) that the list may give only once.
    template <typename Item>
    void listOnce(const json& v, const std::string& path, const char* what, const char* keyName, Item item) const {
        if (!v.is_array()) expected(path, std::string("an array of ") + what, v);
        // The key is 64 bits wide so that signed handles and unsigned models both fit and print as
        // they are: model 4294967295 does not show up as -1.
        std::map<std::int64_t, std::size_t> seen;
        for (std::size_t i = 0; i < v.size(); ++i) {
            // The item is read and applied before the test, since its key is known only
            // afterwards. A repeat therefore reaches the world before it is refused, which does no
            // harm because the exception ends the load.
            const std::int64_t key = item(v[i], at(path, i));
            // emplace leaves an existing entry alone, so it->second is the first position. With
            // handles 7, 8, 7 the third fails as given twice, first at index 0.
            auto [it, fresh] = seen.emplace(key, i);
            if (!fresh)
                fail(at(path, i), std::string(keyName) + " " + std::to_string(key) +
                                      " is given twice in this list (first at " + at(path, it->second) + ")");
        }
    }

    // What isHelicopterModel or isPlaneModel answers: each item a model
    // (answer 1) or {"model": M, "answer": A} with any 32-bit answer. The list
    // replaces the earlier one whole.
    void modelAnswers(const json& v, const std::string& path, std::map<std::uint32_t, std::uint32_t>& out) const {
        // Collected apart from out and moved there at the end, so that no model of the earlier
        // list survives. [5, {"model": 6, "answer": 0}] gives 5 the answer 1 and 6 the answer 0.
        std::map<std::uint32_t, std::uint32_t> models;
        listOnce(v, path, "model identifiers", "model", [&](const json& item, const std::string& p) -> std::int64_t {
            std::uint32_t model, answer = 1;
            if (item.is_object()) {
                onlyFields(item, p, {"model", "answer", "note"});
                if (!item.contains("model")) fail(join(p, "model"), "missing; expected a model identifier");
                model = raw32(item["model"], join(p, "model"));
                if (item.contains("answer")) answer = raw32(item["answer"], join(p, "answer"));
            } else {
                model = raw32(item, p);
            }
            models[model] = answer;
            return model;
        });
        out = std::move(models);
    }

    // The world's fields, for the initial world and for an event alike; an
    // event also carries its frame, removals and clock jumps. Applied in a
    // fixed order whatever the order of the fields in the file.
    void change(const json& v, const std::string& path, World& world, bool event) const {
        std::vector<const char*> allowed = {"localCharacter", "fileTime",      "resultUpperHalf", "helicopterModels",
                                            "planeModels",    "entities",      "nearby",          "keys",
                                            "keyDown",        "keyUp",         "upperHalves",     "answers",
                                            "note",           "upperHalfSeed", "sharedResult",    "stackPattern"};
        // "frame", "every" and "until" are only let through here; parseScenario checks and uses
        // them. In the initial world any of these five names is an unknown field.
        if (event) allowed.insert(allowed.end(), {"frame", "every", "until", "remove", "clockJump"});
        onlyFields(v, path, allowed);
        auto field = [&](const char* name) -> const json* { return v.contains(name) ? &v[name] : nullptr; };
        if (auto f = field("note"); f && !f->is_string()) expected(join(path, "note"), "a string", *f);
        if (auto f = field("localCharacter")) world.localCharacter = handle(*f, join(path, "localCharacter"));
        if (auto f = field("fileTime")) world.fileTime = ticks(*f, join(path, "fileTime"));
        if (auto f = field("resultUpperHalf")) world.resultUpperHalf = raw32(*f, join(path, "resultUpperHalf"));
        if (auto f = field("upperHalves")) upperHalves(*f, join(path, "upperHalves"), world);
        if (auto f = field("upperHalfSeed")) world.upperHalfSeed = raw64(*f, join(path, "upperHalfSeed"));
        if (auto f = field("sharedResult")) world.sharedResult = flag(*f, join(path, "sharedResult"));
        if (auto f = field("stackPattern")) world.stackPattern = raw32(*f, join(path, "stackPattern"));
        // Comes after "fileTime", so a change with both sets the clock and then moves it: 1000
        // with a jump of -300 ends at 700. The sum is unsigned and wraps modulo 2^64, which is
        // what makes adding a cast negative number subtract.
        if (auto f = field("clockJump"))
            world.fileTime += static_cast<std::uint64_t>(signedTicks(*f, join(path, "clockJump")));
        if (auto f = field("helicopterModels"))
            modelAnswers(*f, join(path, "helicopterModels"), world.helicopterModels);
        if (auto f = field("planeModels")) modelAnswers(*f, join(path, "planeModels"), world.planeModels);
        // Done before "entities", so an event that names a handle in both first removes it and
        // then writes the fields it gives.
        if (auto f = field("remove"))
            oneOrMany(*f, join(path, "remove"),
                      [&](const json& h, const std::string& p) { world.remove(handle(h, p)); });
        if (auto f = field("answers")) worldAnswerLists(*f, join(path, "answers"), world);
        if (auto f = field("entities"))
            listOnce(*f, join(path, "entities"), "entity objects", "handle",
                     [&](const json& e, const std::string& p) -> std::int64_t { return entity(e, p, world); });
        if (auto f = field("nearby"))
            listOnce(*f, join(path, "nearby"), "nearby answers", "character",
                     [&](const json& n, const std::string& p) -> std::int64_t { return nearbyAnswer(n, p, world); });
        // Not read by listOnce: a key may appear more than once, and its last state stays.
        if (auto f = field("keys")) {
            if (!f->is_array()) expected(join(path, "keys"), "an array of {\"vk\": code, \"state\": value}", *f);
            for (std::size_t i = 0; i < f->size(); ++i) {
                const json& k = (*f)[i];
                const std::string p = at(join(path, "keys"), i);
                onlyFields(k, p, {"vk", "state", "note"});
                if (!k.contains("vk")) fail(join(p, "vk"), "missing; expected a virtual-key code");
                if (!k.contains("state"))
                    fail(join(p, "state"), "missing; expected the 16-bit value GetAsyncKeyState returns");
                // The state is stored as given, so this is the way to set bits other than the high
                // one.
                world.keys[virtualKey(k["vk"], join(p, "vk"))] = keyState(k["state"], join(p, "state"));
            }
        }
        // Applied after "keys", so it wins over a state given there. No release is added: a file
        // that wants the key up again says so with "keyUp" or "keys".
        if (auto f = field("keyDown"))
            oneOrMany(*f, join(path, "keyDown"),
                      [&](const json& k, const std::string& p) { world.keys[virtualKey(k, p)] = keyDownState; });
        // The last of the fields to be applied: a key under both "keyDown" and "keyUp" of one
        // change ends up as 0.
        if (auto f = field("keyUp"))
            oneOrMany(*f, join(path, "keyUp"),
                      [&](const json& k, const std::string& p) { world.keys[virtualKey(k, p)] = 0; });
    }
};

// Whether v is a whole number from lo to hi; if so it is stored in out.
bool wholeIn(const json& v, std::int64_t lo, std::int64_t hi, std::int64_t& out) {
    // The upper limit is tested while the number is still unsigned, because one above INT64_MAX
    // would come out negative as signed. The cast of hi needs it to be 0 or more, as it is for the
    // callers here.
    if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(hi)) return false;
    } else if (!v.is_number_integer()) {
        return false;
    }
    // out is also written for a number below lo, so it means something only when the result is
    // true.
    out = v.get<std::int64_t>();
    return out >= lo && out <= hi;
}

std::string withoutExceptionTag(const std::string& what) {
    // "[json.exception.parse_error.101] parse error at line 1, ..." -> "parse error at line 1, ..."
    const std::size_t close = what.find("] ");
    // rfind from position 0 tests whether the text starts with the tag, without searching the
    // rest. The 2 skips the bracket and the space; text without a tag comes back unchanged.
    return what.rfind("[json.exception.", 0) == 0 && close != std::string::npos ? what.substr(close + 2) : what;
}

// "... number overflow parsing '1e400'" -> "the number 1e400 is beyond the range of a double"
std::string numberOutOfRange(const std::string& what) {
    // The number stands between the first and the last quote. If the message is not about
    // overflow, or lacks a pair of quotes, it is passed on without its tag.
    const std::size_t open = what.find('\''), close = what.rfind('\'');
    if (what.find("number overflow") == std::string::npos || open == std::string::npos || close <= open)
        return withoutExceptionTag(what);
    std::string number = what.substr(open + 1, close - open - 1);
    if (number.size() > 60) number = number.substr(0, 57) + "...";
    return "the number " + number + " is beyond the range of a double";
}
}  // namespace

// The order matters: "frames" is read before the events because it bounds their frames, and
// "world" before them because their trial starts from it.
Scenario parseScenario(const std::string& text, const std::string& name) {
    const Reader reader{name};
    json doc;
    Structure structure(name);
    try {
        doc = json::parse(
            text, [&](int, json::parse_event_t event, json& parsed) { return structure.see(event, parsed); }, true,
            /*ignore_comments=*/true);
    } catch (const json::parse_error& e) {
        // parse_error is a kind of json::exception, so its handler has to stand first; after the
        // general one it would never be reached.
        throw ScenarioError(name + ": not valid JSON: " + withoutExceptionTag(e.what()));
    } catch (const json::exception& e) {
        // A number beyond a double's range (1e400) is valid JSON that the
        // parser cannot hold: refused where it stands, like any bad value.
        throw ScenarioError(name + ": " + (structure.where().empty() ? "" : structure.where() + ": ") +
                            numberOutOfRange(e.what()));
    }
    if (!doc.is_object()) throw ScenarioError(name + ": expected a JSON object at the top, got " + shown(doc));
    reader.onlyFields(doc, "", {"description", "frames", "clockStep", "motion", "world", "events", "note", "ini"});

    Scenario scenario;
    if (!doc.contains("frames"))
        reader.fail("frames", "missing; expected the number of frames to run, from 1 to 1000000");
    std::int64_t frames;
    // Refuses 0 as well, so there is at least a frame 0, and lastFrame below is never negative.
    if (!wholeIn(doc["frames"], 1, maxFrames, frames))
        reader.expected("frames", "the number of frames to run, from 1 to 1000000", doc["frames"]);
    scenario.frames = static_cast<int>(frames);

    // Checked together here, so that the get<std::string> calls further down cannot fail on a
    // wrong type. Inside the loop, text is the field's name and hides the parameter.
    for (const char* text : {"description", "note", "ini"})
        if (doc.contains(text) && !doc[text].is_string()) reader.expected(text, "a string", doc[text]);
    // 0 is accepted and makes the clock stand still between frames, apart from what events do to
    // it.
    const std::uint64_t step =
        doc.contains("clockStep") ? reader.ticks(doc["clockStep"], "clockStep") : defaultClockStep;
    if (doc.contains("motion")) scenario.motion = reader.motion(doc["motion"], "motion");
    if (doc.contains("world")) reader.change(doc["world"], "world", scenario.world, false);
    if (doc.contains("description")) scenario.description = doc["description"].get<std::string>();
    // TrafficSurge.ini beside the plugin, as its text.
    if (doc.contains("ini")) scenario.ini = doc["ini"].get<std::string>();
    // An entity's note is the first one given for its handle, in the world or in an event.
    auto takeNotes = [&](const json& change) {
        // Called only after reader.change has accepted the same object, so "entities" is an array,
        // each entry has a handle that reads, and the empty path never gets into a message. First
        // means first in the file: a note in an event for frame 50 wins over one listed after it
        // for frame 10.
        if (!change.contains("entities")) return;
        for (const json& e : change["entities"])
            if (e.contains("note"))
                scenario.notes.emplace(reader.handle(e["handle"], ""), e["note"].get<std::string>());
    };
    if (doc.contains("world")) takeNotes(doc["world"]);

    // Each event is checked now, on a scratch world, so that a bad one stops
    // the file before any frame runs; the run applies the same objects again.
    // Events that happen once are kept by frame; repeating ones are asked
    // each frame, so that a long run needs no list of every frame.
    struct Script {
        // Holds the events in file order with none skipped, so that position i is also the event's
        // index in the file. once and repeats refer to it by that index.
        std::vector<json> events;
        std::map<int, std::vector<std::size_t>> once;  // by frame: indexes into events
        struct Repeat {
            std::size_t event;
            // first and last both belong to the span.
            int first, every, last;
        };
        std::vector<Repeat> repeats;
    };
    auto script = std::make_shared<Script>();
    if (doc.contains("events")) {
        const json& events = doc["events"];
        if (!events.is_array()) reader.expected("events", "an array of events", events);
        // A copy of the initial world, dropped after the loop. The events are tried on it in file
        // order, once each and without clock step or motion, so it tests that their fields can be
        // read, not what the run will look like.
        World scratch = scenario.world;
        const int lastFrame = scenario.frames - 1;
        const std::string inRun = " (frames is " + std::to_string(scenario.frames) + ")";
        for (std::size_t i = 0; i < events.size(); ++i) {
            const std::string path = Reader::at("events", i);
            const json& event = events[i];
            if (!event.is_object()) reader.expected(path, "an event object with a \"frame\"", event);
            if (!event.contains("frame"))
                reader.fail(path + ".frame", "missing; expected the frame before which the event applies");
            std::int64_t frame;
            if (!wholeIn(event["frame"], 0, lastFrame, frame))
                reader.expected(path + ".frame", "a frame from 0 to " + std::to_string(lastFrame) + inRun,
                                event["frame"]);
            // 0 stands for an event that happens once; a file cannot give it, since "every" starts
            // at 1. Without "until" a repeat goes on to the last frame.
            std::int64_t every = 0, until = lastFrame;
            if (event.contains("every") && !wholeIn(event["every"], 1, maxFrames, every))
                reader.expected(path + ".every", "a number of frames from 1 to 1000000", event["every"]);
            if (event.contains("until")) {
                if (!event.contains("every"))
                    reader.fail(path + ".until", "given without \"every\"; expected both or neither");
                // The lower limit is the event's own frame, so a repeating event happens at least
                // once.
                if (!wholeIn(event["until"], frame, lastFrame, until))
                    reader.expected(
                        path + ".until",
                        "a frame from " + std::to_string(frame) + " to " + std::to_string(lastFrame) + inRun,
                        event["until"]);
            }
            // Comes before the event is stored and before its notes are taken, both of which count
            // on its fields being well formed.
            reader.change(event, path, scratch, true);
            script->events.push_back(event);
            if (every)
                script->repeats.push_back(
                    {i, static_cast<int>(frame), static_cast<int>(every), static_cast<int>(until)});
            else script->once[static_cast<int>(frame)].push_back(i);
            takeNotes(event);
            std::string note = event.contains("note") ? event["note"].get<std::string>() : "";
            if (note.empty())  // say what it changes
                for (const auto& [key, value] : event.items())
                    if (key != "frame" && key != "every" && key != "until") note += (note.empty() ? "" : ", ") + key;
            // A repeated event is marked once, where it starts.
            if (every) note += " (every " + std::to_string(every) + " frames until " + std::to_string(until) + ")";
            scenario.marks.push_back({static_cast<int>(frame), note});
        }
    }

    // Everything is captured by value, because this function outlives the parse. The script is
    // shared, so copies of the Scenario do not copy the events, and const, so no frame can alter
    // it.
    scenario.beforeFrame = [script = std::shared_ptr<const Script>(script), step, motion = scenario.motion, reader](
                               int frame, World& world) {
        // Frame 0 runs in the world as the file describes it. Later frames get the clock step and
        // motion before their events, so an event has the last word: with a step of 100, a
        // "fileTime" of 5000 makes that frame run at 5000 and the next at 5100.
        if (frame > 0) {
            world.fileTime += step;
            applyMotion(motion, world);
        }
        std::vector<std::size_t> due;
        if (auto it = script->once.find(frame); it != script->once.end()) due = it->second;
        // With first 10, every 5 and last 22 the event is due at frames 10, 15 and 20.
        for (const Script::Repeat& r : script->repeats)
            if (frame >= r.first && frame <= r.last && (frame - r.first) % r.every == 0) due.push_back(r.event);
        // The indexes from once are already ascending, so sorting is needed only when repeats may
        // have been added behind them. The order counts because a later event overwrites what an
        // earlier one set.
        if (!script->repeats.empty()) std::sort(due.begin(), due.end());  // file order
        // A repeating event is applied anew each time, so its "clockJump" moves the clock at every
        // repeat, while a plain field is just set to the same value again.
        for (std::size_t i : due) reader.change(script->events[i], "events", world, true);
    };
    return scenario;
}

// The path serves twice: to open the file and as the name that messages start with.
Scenario loadScenarioFile(const std::string& path) { return parseScenario(readScenarioText(path), path); }

std::string readScenarioText(const std::string& path) {
    // Opening a directory works on some systems and not on others; say what
    // it is on all of them.
    std::error_code error;
    // The form with an error code does not throw: for a path that does not exist it gives false,
    // and the failed open below reports it.
    if (std::filesystem::is_directory(path, error)) throw ScenarioError(path + ": is a directory");
    // Binary mode keeps line ends as they are in the file on every system.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ScenarioError(path + ": cannot be read: " + std::strerror(errno));
    std::ostringstream text;
    // For an empty file this marks the stream as failed, yet str() still returns an empty text,
    // which parseScenario then refuses as not valid JSON.
    text << in.rdbuf();
    return text.str();
}

}  // namespace sim
