/*
 * Replays a recorded trace of host calls against a model of the plugin's rules and reports the
 * first call that departs from them. The trace is cut into frames at each scriptWait, and a cursor
 * takes a frame's calls in the prescribed order, where each recorded answer decides which call
 * must follow. A mismatch is thrown as a fault, caught at the frame's edge and worded there with
 * the tuned values. The vehicle list, the key's press, the on/off switch and the coverage marks
 * live in a state carried from frame to frame, so frames must be judged in order and judging ends
 * at the first fault.
 */
#include "rules.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <limits>

namespace rules {

namespace {

// The natives by role, with the hashes the rules give them.
namespace native {
constexpr std::uint64_t localCharacter = 0xD80958FC74E988A6ULL;
constexpr std::uint64_t entityExists = 0x7239B21A38F536BAULL;
constexpr std::uint64_t entityHealth = 0xEEF059FAD016D209ULL;
constexpr std::uint64_t entityMaxHealth = 0x15D757606D170C3CULL;
constexpr std::uint64_t isCharacterInAnyVehicle = 0x997ABD671D25CA0BULL;
constexpr std::uint64_t vehicleOfCharacter = 0x9A9112A0FE9A4713ULL;
constexpr std::uint64_t entityPosition = 0x3FEF770D40960D5AULL;
constexpr std::uint64_t entityModel = 0x9F47B058362C84B5ULL;
constexpr std::uint64_t isHelicopterModel = 0xDCE4334788AF94EAULL;
constexpr std::uint64_t isPlaneModel = 0xA0948AB42D7BA0DEULL;
constexpr std::uint64_t entityVelocity = 0x4805D2B1D8CF94A9ULL;
constexpr std::uint64_t setEntityVelocity = 0x1C99BB7B6E96D16FULL;
constexpr std::uint64_t setEngineHealth = 0x45F6D8EEF34ABEF1ULL;
constexpr std::uint64_t isOnAllWheels = 0xB104CD1BABF302E2ULL;
constexpr std::uint64_t nearbyVehicles = 0xCFF869CBFA210D82ULL;
constexpr std::uint64_t seatCheck = 0x22AC59A870E6A669ULL;
constexpr std::uint64_t seatOccupant = 0xBB40DD2270B65366ULL;
}  // namespace native

// What each native takes and answers, as a person reads it. Arguments: h a
// handle, n a number, m a model, f a float, b the query buffer. Answers:
// h, n, m as those; v a vector; c a count and the entries written; - none
// the plugin reads.
struct Signature {
    std::uint64_t hash;
    const char* name;
    // One letter stands for one argument, so the length of this text is also the number of
    // arguments that decode can word by kind.
    const char* args;
    char answer;
};
constexpr Signature signatures[] = {
    {native::localCharacter, "localCharacter", "", 'h'},
    {native::entityExists, "entityExists", "h", 'n'},
    {native::entityHealth, "entityHealth", "h", 'n'},
    {native::entityMaxHealth, "entityMaxHealth", "h", 'n'},
    {native::isCharacterInAnyVehicle, "isCharacterInAnyVehicle", "hn", 'n'},
    {native::vehicleOfCharacter, "vehicleOfCharacter", "hn", 'h'},
    {native::entityPosition, "entityPosition", "hn", 'v'},
    {native::entityModel, "entityModel", "h", 'm'},
    {native::isHelicopterModel, "isHelicopterModel", "m", 'n'},
    {native::isPlaneModel, "isPlaneModel", "m", 'n'},
    {native::entityVelocity, "entityVelocity", "h", 'v'},
    {native::setEntityVelocity, "setEntityVelocity", "hfff", '-'},
    {native::setEngineHealth, "setEngineHealth", "hf", '-'},
    {native::isOnAllWheels, "isOnAllWheels", "h", 'n'},
    {native::nearbyVehicles, "nearbyVehicles", "hb", 'c'},
    {native::seatCheck, "seatCheck", "hn", 'n'},
    {native::seatOccupant, "seatOccupant", "hn", 'h'},
};

// Gives nullptr for a hash outside the table, and both callers depend on that: decode then prints
// the hash and raw slots, and handleOf says that the call names no handle.
const Signature* signatureOf(std::uint64_t hash) {
    for (const Signature& s : signatures)
        if (s.hash == hash) return &s;
    return nullptr;
}

// Both clocks count ticks of 100 nanoseconds, so subtracting this moves the zero point and leaves
// the scale alone; a hold, being a difference of two readings, comes out the same either way.
constexpr std::uint64_t ticksFrom1601To1970 = 116444736000000000ULL;
// The floats on either side of a float threshold.
float below(float bound) { return std::nextafter(bound, -INFINITY); }
float above(float bound) { return std::nextafter(bound, INFINITY); }

// A test's answer other than 0 and 1.
bool odd(std::uint32_t answer) { return answer > 1; }

// The width is fixed, so 5 prints as 0x0000000000000005. Prefix, sixteen digits and terminator
// take 19 of the 24 characters.
std::string hex(std::uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%016" PRIX64, v);
    return text;
}
std::string hex32(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08" PRIX32, v);
    return text;
}

std::uint32_t low32(std::uint64_t slot) { return static_cast<std::uint32_t>(slot); }

// Copies the bits instead of converting the number: 0x3F800000 becomes 1.0, where a cast would
// give 1065353216. The sign of a zero and the payload of a NaN are kept, which the comparison by
// bits in Arg::matches needs.
float floatOf(std::uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}
std::uint32_t bitsOf(float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

// How an argument is given: a 32-bit value in the low half with the upper
// half zero, so -1 goes out as 0x00000000FFFFFFFF.
std::uint64_t slotOf(std::int32_t v) { return static_cast<std::uint32_t>(v); }
std::uint64_t slotOf(std::uint32_t v) { return v; }

}  // namespace

// Both forms give the fewest digits that read back as the same float. Sizes from 0.0001 up to but
// not including a thousand million are written without an exponent, so 0.5 stays 0.5 and
// 10000000000 becomes 1e+10. A NaN fails both comparisons and takes the second form, and a
// negative zero keeps its sign.
std::string shortest(float f) {
    char text[64];
    const float size = std::fabs(f);
    const bool plain = size == 0.0f || (size >= 1e-4f && size < 1e9f);
    const auto end = plain ? std::to_chars(text, text + sizeof text, f, std::chars_format::fixed).ptr
                           : std::to_chars(text, text + sizeof text, f).ptr;
    return std::string(text, end);
}

namespace {

// A float as the messages write one whose bits matter: with them beside.
std::string floatText(float f) { return shortest(f) + " (" + hex32(bitsOf(f)) + ")"; }

// A whole number with its thousands grouped: 15,000,001.
std::string grouped(std::int64_t v) {
    // The sign is dropped in unsigned arithmetic because the lowest 64-bit value has no positive
    // counterpart; negating it as a signed number would overflow.
    const std::string digits = std::to_string(v < 0 ? -static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v));
    std::string text;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before a digit when the digits left, this one included, are a multiple of
        // three. For 1234567 that is at i = 1 (six left) and i = 4 (three left), giving 1,234,567;
        // the test of i keeps a comma from leading the text.
        if (i && (digits.size() - i) % 3 == 0) text += ',';
        text += digits[i];
    }
    return (v < 0 ? "-" : "") + text;
}
// A time in clock ticks as milliseconds, exactly, with the ticks beside:
// 1,500.0001 ms (15,000,001 ticks).
std::string msText(std::int64_t ticks) {
    const std::uint64_t size = ticks < 0 ? -static_cast<std::uint64_t>(ticks) : static_cast<std::uint64_t>(ticks);
    // The sign is put in front separately because the whole part can be zero: -5,000 ticks read
    // -0.5 ms, and a signed quotient of 0 would have lost the minus.
    std::string text = (ticks < 0 ? "-" : "") + grouped(static_cast<std::int64_t>(size / ticksPerMillisecond));
    // The remainder is padded to four digits before its trailing zeros go, since its leading zeros
    // carry the place value: a part of 1 becomes .0001 and a part of 5000 becomes .5. A part of
    // zero writes no decimal point, and any other part has a nonzero digit for the erase to stop
    // at.
    if (const std::uint64_t part = size % ticksPerMillisecond) {
        char fraction[8];
        std::snprintf(fraction, sizeof fraction, "%04" PRIu64, part);
        std::string digits = fraction;
        digits.erase(digits.find_last_not_of('0') + 1);
        text += "." + digits;
    }
    return text + " ms (" + grouped(ticks) + " ticks)";
}

// A tuned value as the messages write it: a float in the shortest text that
// reads back as the same float.
std::string valueText(float f) { return shortest(f); }
std::string valueText(std::int32_t v) { return std::to_string(v); }

// A message's {Name}s, each written as the value in force of that entry of
// the tuning table: messages are made only for a fault, so the texts of the
// rules stay constant and the values they print are the ones judged by.
std::string withValues(const std::string& message, const Tuning& t) {
    // Text is copied up to each opening brace, then the value, and the search goes on behind the
    // closing brace, so a value put in is not searched again. An opening brace without a closing
    // one ends the loop and the rest is copied as it stands. A name that the table lacks stays in
    // the message with its braces.
    std::string out;
    std::size_t at = 0;
    while (at < message.size()) {
        const std::size_t open = message.find('{', at);
        const std::size_t close = open == std::string::npos ? open : message.find('}', open);
        if (close == std::string::npos) break;
        const std::string key = message.substr(open + 1, close - open - 1);
        std::string value;
// The tuning table expands this once per entry into a comparison of the key with the entry's name.
// An entry added to the table can therefore be used in messages with no change here, as long as
// valueText has an overload for its type.
#define TRAFFICSURGE_TUNING_TEXT(name, field, type, built, lowest, highest, unit, doc) \
    if (key == #name) value = valueText(t.field);
        TRAFFICSURGE_TUNING(TRAFFICSURGE_TUNING_TEXT)
#undef TRAFFICSURGE_TUNING_TEXT
        if (value.empty()) value = message.substr(open, close - open + 1);
        else if (key == "TapWindow") value = grouped(t.tapWindow) + " ms";
        out.append(message, at, open - at);
        out += value;
        at = close + 1;
    }
    out.append(message, at, std::string::npos);
    return out;
}

// ---------------------------------------------------------------- decoding

// The upper half of a slot the plugin gave or reads in its low half, shown
// when it is not zero.
std::string upperNote(std::uint64_t slot) {
    // A slot of 0x0000000100000005 reads as 5 with "(upper half 0x00000001)" behind it. Without
    // the note, an expected and a given argument that differ in the upper half alone would print
    // the same text in a fault.
    return slot >> 32 ? " (upper half " + hex32(static_cast<std::uint32_t>(slot >> 32)) + ")" : "";
}

// The text reads the low half as signed, so 0x00000000FFFFFFFF prints as -1, while the whole slot
// is kept beside it as the raw value.
Value numberValue(const char* kind, std::uint64_t slot) {
    return {kind, std::to_string(static_cast<std::int32_t>(low32(slot))) + upperNote(slot), slot};
}
// A float given (bits beside) or read (bits beside a NaN alone, whose
// payload they tell).
Value floatValue(std::uint64_t slot, bool given) {
    const float f = floatOf(low32(slot));
    return {"float", (given || std::isnan(f) ? floatText(f) : shortest(f)) + upperNote(slot), slot};
}

// Models are printed unsigned, unlike handles and numbers: the low half 0xFFFFFFFF is 4294967295
// as a model and -1 as a handle. A letter not listed here falls to plain hexadecimal, which decode
// uses on purpose by passing 's' for slots of unknown kind.
Value slotValue(char kind, std::uint64_t slot) {
    switch (kind) {
        case 'h': return numberValue("handle", slot);
        case 'n': return numberValue("int", slot);
        case 'm': return {"model", std::to_string(low32(slot)) + upperNote(slot), slot};
        case 'f': return floatValue(slot, true);
        default: return {"slot", hex(slot), slot};
    }
}

// Values past the limit are counted instead of dropped silently: ten values with a limit of eight
// end in ", and 2 more".
std::string joined(const std::vector<Value>& values, std::size_t shown) {
    std::string text;
    for (std::size_t i = 0; i < values.size() && i < shown; ++i) text += (i ? ", " : "") + values[i].text;
    if (values.size() > shown) text += ", and " + std::to_string(values.size() - shown) + " more";
    return text;
}

// A call as a person reads it, its answer left out when !answered (a call
// expected, which has none yet).
CallRecord decode(const sim::Call& call, bool answered) {
    // Fills the structured arguments and results along with the one-line text. The structured
    // lists hold everything and the text is cut to the first few, so fail can quote an argument by
    // its position even when the line leaves it out.
    CallRecord r;
    switch (call.fn) {
        case sim::Fn::scriptRegister:
            r.fn = "scriptRegister";
            for (std::uint64_t a : call.args) r.args.push_back(slotValue('s', a));
            r.text = call.args.empty() ? "scriptRegister" : "scriptRegister(" + joined(r.args, 8) + ")";
            return r;
        case sim::Fn::GetSystemTimeAsFileTime:
            r.fn = "GetSystemTimeAsFileTime";
            r.text = "GetSystemTimeAsFileTime()";
            if (answered) {
                r.result.push_back({"ticks", std::to_string(call.fileTime), call.fileTime});
                r.text += " -> " + r.result[0].text;
            }
            return r;
        case sim::Fn::GetAsyncKeyState:
            r.fn = "GetAsyncKeyState";
            r.args.push_back({"key", std::to_string(call.vk), static_cast<std::uint32_t>(call.vk)});
            r.text = "GetAsyncKeyState(" + r.args[0].text + ")";
            if (answered) {
                // The text shows the signed 16-bit answer and the raw value keeps its bits without
                // sign extension: an answer with just the top bit set reads -32768 and is stored
                // as 0x8000.
                r.result.push_back({"int", std::to_string(call.keyResult), static_cast<std::uint16_t>(call.keyResult)});
                r.text += " -> " + r.result[0].text;
            }
            return r;
        case sim::Fn::scriptWait:
            r.fn = "scriptWait";
            r.args.push_back({"ms", std::to_string(call.ms), call.ms});
            r.text = "scriptWait(" + r.args[0].text + ")";
            return r;
        case sim::Fn::native: break;
    }
    const Signature* s = signatureOf(call.hash);
    r.fn = s ? s->name : "native " + hex(call.hash);
    const std::size_t known = s ? std::strlen(s->args) : 0;
    for (std::size_t i = 0; i < call.args.size(); ++i) {
        // Arguments past the end of the signature, and those of an unknown native, are shown as
        // raw slots, so a call with too many arguments still decodes without reading beyond the
        // signature's text.
        const char kind = i < known ? s->args[i] : 's';
        if (kind == 'b')
            r.args.push_back(
                {"buffer", "buffer of " + std::to_string(call.capacity), static_cast<std::uint32_t>(call.capacity)});
        else r.args.push_back(slotValue(kind, call.args[i]));
    }
    // A call with more arguments than any native takes shows its first few.
    constexpr std::size_t shown = 8;
    r.text = r.fn + "(" + joined(r.args, shown) + ")";
    const char answer = s ? s->answer : 's';
    // An answer missing from the trace is left out without complaint here, because this function
    // also words the fault that reports it as missing.
    if (!answered || answer == '-' || call.result.empty()) return r;
    std::string text;
    switch (answer) {
        case 'v':
            for (std::uint64_t slot : call.result) r.result.push_back(floatValue(slot, false));
            text = "(" + joined(r.result, shown) + ")";
            break;
        case 'c': {
            r.result.push_back(numberValue("int", call.result[0]));
            for (std::int32_t e : call.entries) r.result.push_back(numberValue("handle", slotOf(e)));
            // The count is taken off before joining so that the limit applies to the handles
            // alone: the line reads as the count, then the entries in brackets.
            const std::vector<Value> entries(r.result.begin() + 1, r.result.end());
            text = r.result[0].text + " [" + joined(entries, shown) + "]";
            break;
        }
        default:
            for (std::uint64_t slot : call.result) r.result.push_back(slotValue(answer, slot));
            text = joined(r.result, shown);
            break;
    }
    r.text += " -> " + text;
    return r;
}

// The handle a call names first, if it takes one.
std::optional<std::int32_t> handleOf(const sim::Call& call) {
    // Asks the signature whether the first slot is a handle, so a model hash or a key code is not
    // reported among the entities of a fault.
    if (call.fn != sim::Fn::native || call.args.empty()) return std::nullopt;
    const Signature* s = signatureOf(call.hash);
    if (!s || s->args[0] != 'h') return std::nullopt;
    return static_cast<std::int32_t>(low32(call.args[0]));
}

// ---------------------------------------------------------------- the judge

// One expected argument: a slot as given, a float (any NaN stands for any
// NaN, since arithmetic may change a NaN's payload), or the query buffer.
struct Arg {
    enum Kind { exact, floatValue, buffer } kind = exact;
    std::uint64_t slot = 0;
    float value = 0.0f;

    static Arg of(std::int32_t v) { return {exact, slotOf(v), 0.0f}; }
    static Arg ofModel(std::uint32_t v) { return {exact, slotOf(v), 0.0f}; }
    static Arg ofFloat(float f) { return {floatValue, bitsOf(f), f}; }
    static Arg anyBuffer() { return {buffer, 0, 0.0f}; }

    // An exact argument is compared over all 64 bits, so a stray upper half is a mismatch. Floats
    // are compared by bits rather than by value, which tells 0.0 from -0.0 and admits no rounding
    // difference; a NaN, which equals nothing by value, gets its own test. A buffer matches
    // whatever its slot holds, and its capacity is compared later, in the query.
    bool matches(std::uint64_t given) const {
        switch (kind) {
            case exact: return given == slot;
            case floatValue:
                if (given >> 32 != 0) return false;
                return low32(given) == bitsOf(value) || (std::isnan(value) && std::isnan(floatOf(low32(given))));
            case buffer: return true;
        }
        return false;
    }
};

// The last choice the rules made in a frame, kept (as numbers, worded only
// for a fault) until the call after it comes: a call of another function
// than the one the choice leads to breaks the rule of the choice, and says
// why the rules chose so.
struct Decision {
    bool made = false;
    Rule rule = Rule::frameWait;
    std::int32_t handle = 0;
    // What these two hold depends on the rule, and whyOf must read them the way the maker filled
    // them: a hold in ticks and the new switch for tapWindow, an answer and the list's size for
    // the queries, the two health readings for throwDamage, the helicopter and plane answers for
    // walkAircraft.
    std::int64_t number = 0, other = 0;
    float value = 0.0f, bound = 0.0f;
    bool yes = false;
    // The call the branch not taken makes first: any call but the one
    // expected (anyOther), or this function (naming handle first, when
    // otherNamesHandle).
    bool anyOther = false;
    sim::Fn otherFn = sim::Fn::native;
    std::uint64_t otherHash = 0;
    bool otherNamesHandle = false;

    // For a choice after which one function is expected: a call to any other function then counts
    // as breaking the choice. Like its two siblings, it returns a changed copy, so one base
    // decision can be given a different other branch at each place.
    Decision elseAny() const {
        Decision d = *this;
        d.anyOther = true;
        return d;
    }
    // For a choice whose other branch starts with a known native. Naming the handle as well is
    // needed when both branches go on with the same function: after the own vehicle is skipped,
    // entityModel is right for the next vehicle and wrong for the skipped one.
    Decision elseCall(std::uint64_t hash, bool namingHandle = false) const {
        Decision d = *this;
        d.otherHash = hash;
        d.otherNamesHandle = namingHandle;
        return d;
    }
    Decision elseWait() const {
        Decision d = *this;
        d.otherFn = sim::Fn::scriptWait;
        return d;
    }
};

struct Fault {
    // Counted from 0 within the calls given to the frame; RunJudge turns it into a place in the
    // whole trace.
    std::size_t at;
    Rule rule;
    std::string message;
    std::optional<sim::Call> expected;  // its answer left out
    std::optional<sim::Call> got;
    std::string why;
    std::vector<std::int32_t> entities;
    std::size_t argument;  // the argument that differs, from 1; 0 for another call
};
// An answer that was not recorded: nothing past it can be judged.
struct NotRecorded : Fault {};
// The calls of a frame that the trace cut short ran out.
struct Ended {};

// Builds a call for display, with its answer empty. The capacity travels separately because a
// buffer argument has no value of its own: its slot is 0 and decode prints the capacity instead.
sim::Call expectedNative(std::uint64_t hash, std::initializer_list<Arg> args, std::int32_t capacity) {
    sim::Call call;
    call.hash = hash;
    for (const Arg& a : args) call.args.push_back(a.slot);
    call.capacity = capacity;
    return call;
}
sim::Call expectedOf(sim::Fn fn) {
    sim::Call call;
    call.fn = fn;
    return call;
}

// Entities keep the order in which they were first added, without repeats, so the handle of the
// broken choice comes before those of the expected and the given call.
void addEntity(std::vector<std::int32_t>& entities, std::optional<std::int32_t> h) {
    if (h && std::find(entities.begin(), entities.end(), *h) == entities.end()) entities.push_back(*h);
}

// A 32-bit answer that the rules take unsigned, with its unsigned value
// beside where it reads negative.
std::string unsignedText(std::int64_t answer) {
    const auto u = static_cast<std::uint32_t>(answer);
    const auto i = static_cast<std::int32_t>(u);
    return i < 0 ? std::to_string(i) + " (" + std::to_string(u) + ")" : std::to_string(i);
}

// Why the rules made a choice, in a player's terms, with the values judged by.
std::string whyOf(const Decision& d, const Tuning& t) {
    // The words are made here, after a fault, and not while judging, so frames that keep the rules
    // pay for a few stored numbers instead of for text. A decision whose rule has no case gives an
    // empty text, which fail takes as having no reason to quote.
    const std::string h = std::to_string(d.handle);
    const auto answered = [&](const char* call) { return std::string(call) + " answered " + std::to_string(d.number); };
    switch (d.rule) {
        case Rule::tapWindow:
            return "the key was held " + msText(d.number) + "; a tap is at most " + grouped(t.tapWindow) + " ms" +
                   (d.yes ? std::string(", so its release toggles the effect ") + (d.other ? "on" : "off")
                          : std::string(", so the effect stays ") + (d.other ? "on" : "off"));
        case Rule::effectState:
            return std::string("no release of the key in this frame: the effect stays ") + (d.yes ? "on" : "off");
        case Rule::refreshCharacter:
            return "the local character " + h + " does not exist (entityExists answered 0): the refresh empties the " +
                   "list and asks nothing more";
        case Rule::pruneExists:
            return "the local character " + h + " exists: the refresh asks about its " + std::to_string(d.other) +
                   " listed vehicles first";
        case Rule::queryCharacter: return "the local character " + h + " exists and no vehicle is listed: the query";
        case Rule::queryEntries:
            return "nearbyVehicles(" + h + ") answered " + std::to_string(d.number) + ": the list now holds " +
                   std::to_string(d.other) + (d.other == 1 ? " vehicle" : " vehicles");
        case Rule::seatCheck:
            return answered(("seatCheck(" + h + ", 0)").c_str()) +
                   (d.number ? ": seat 0 is taken (any answer but 0)" : ": seat 0 is free");
        case Rule::passVehicle:
            return answered(("isCharacterInAnyVehicle(" + h + ", 1)").c_str()) +
                   (d.number ? ": in a vehicle (any answer but 0)" : ": on foot");
        case Rule::launchHealth:
            return "the character " + h + "'s health reads " + std::to_string(d.number) +
                   (d.number == 0 ? ": exactly 0 launches it" : ": only exactly 0 launches it");
        case Rule::walkOwn: return h + " is the character's own vehicle: the walk skips it";
        case Rule::walkAircraft:
            // The second number is -1 when the plane test had not been asked, and the sentence
            // then mentions the helicopter answer alone.
            return "the model of " + h + " answered " + std::to_string(d.number) +
                   (d.other >= 0 ? " as a helicopter and " + std::to_string(d.other) + " as a plane"
                                 : " as a helicopter") +
                   (d.yes ? ": an aircraft" : ": a ground vehicle");
        case Rule::cutRange:
            // The root is taken for the reader's sake; the judgement was made on the squares, and
            // both are printed with their bits because a case at the boundary may differ in the
            // last bit.
            return "the aircraft " + h + " is " + shortest(std::sqrt(d.value)) + " from the reference point " +
                   "horizontally (squared " + floatText(d.value) + "); the cut's range is " +
                   valueText(t.engineCutRange) + " (squared " + floatText(d.bound) + ")" +
                   (d.yes ? ": within it, the engine is cut" : ": beyond it, nothing is cut");
        case Rule::speedFloor:
            return "the horizontal speed of " + h + " is " + floatText(d.value) + "; the floor is " +
                   floatText(d.bound) +
                   (d.yes           ? ": below it, the speed-up is written"
                    : d.number == 1 ? ": below it, but x or y is not finite or would not be: nothing is written"
                    : d.number == 2 ? ": standing (abs(x) + abs(y) is 0): nothing is written"
                                    : ": not below it, no speed-up");
        case Rule::throwDamage:
            return "the health of " + h + " is " + unsignedText(d.number) + " against its maximum " +
                   unsignedText(d.other) + ", taken unsigned" + (d.yes ? ": damaged" : ": not damaged, no throw");
        case Rule::throwWheels:
            return answered(("isOnAllWheels(" + h + ")").c_str()) +
                   (d.number ? ": on all wheels (any answer but 0), thrown" : ": not on all wheels, no throw");
        default: return "";
    }
}

// The calls of one frame, taken in the order the rules prescribe.
class Frame {
public:
    Frame(std::span<const sim::Call> calls, bool complete, Coverage& coverage)
        : calls(calls), complete(complete), coverage(coverage) {}

    // The rules' choice that the next call follows from.
    Decision decision;
    // The tuning, to word why a choice was made.
    const Tuning* tuning = nullptr;

    // Running out of calls is a fault only when the frame was recorded to its end. In a frame that
    // was cut short the missing calls may have been made, so judging stops without a verdict
    // against the plugin. The fault is placed at the frame's last call, or at 0 when there is
    // none.
    [[noreturn]] void ranOut(const sim::Call& expected, Rule rule, const std::string& context) {
        if (!complete) throw Ended{};
        Fault f{calls.empty() ? 0 : calls.size() - 1, rule, "", expected, std::nullopt, "", {}, 0};
        f.why = "the frame's calls end before it";
        f.message = "expected " + decode(expected, false).text + " (" + context + "), but the frame's calls end here";
        addEntity(f.entities, handleOf(expected));
        throw f;
    }

    // The call just taken is not the one expected: another function
    // (argument 0) or the argument given differs.
    [[noreturn]] void fail(const sim::Call& expected, Rule rule, const std::string& context, std::size_t argument) {
        // The cursor has already moved past the call, hence the step back; calling this before a
        // call has been taken would index below zero.
        const sim::Call& got = calls[at - 1];
        Fault f{at - 1, rule, "", expected, got, "", {}, argument};
        std::string lead;
        // When the call given is how the branch not taken would begin, the choice itself was
        // broken, so the fault moves from the expected call's rule to the choice's rule and leads
        // with its reason. A seatOccupant after a seatCheck that answered 0 is thus reported under
        // seatCheck and not under the rule of the call that should have come.
        if (otherBranch(got, argument != 0)) {
            f.rule = decision.rule;
            lead = whyOf(decision, *tuning);
            // The key's choices name no entity; every other names the one it was made for.
            if (decision.rule != Rule::tapWindow && decision.rule != Rule::effectState)
                f.entities.push_back(decision.handle);
        }
        std::string note;
        if (argument) {
            note = "; argument " + std::to_string(argument) + " differs";
            // The two calls may have different numbers of arguments, so each position is checked
            // against its own list, and "none" stands for one that is absent.
            const CallRecord e = decode(expected, false), g = decode(got, true);
            f.why = "argument " + std::to_string(argument) + " differs: expected " +
                    (argument <= e.args.size() ? e.args[argument - 1].text : "none") + ", got " +
                    (argument <= g.args.size() ? g.args[argument - 1].text : "none");
        } else {
            f.why = lead.empty() ? "expected " + decode(expected, false).fn + ", got " + decode(got, true).fn : lead;
        }
        f.message = (lead.empty() ? "" : lead + ": ") + "expected " + decode(expected, false).text + " (" + context +
                    note + "), got " + describe(got);
        addEntity(f.entities, handleOf(expected));
        addEntity(f.entities, handleOf(got));
        throw f;
    }

    // The next call, which must be of the function given: the clock, the key
    // or the wait.
    const sim::Call& take(const sim::Call& expected, Rule rule, const char* context) {
        // Compares the function alone. Arguments of the key and the wait are checked by the
        // caller, which reports a difference through fail with argument 1; by then the pending
        // decision has been cleared, so such a fault stays under the rule the caller names.
        if (at == calls.size()) ranOut(expected, rule, context);
        const sim::Call& call = calls[at++];
        if (call.fn != expected.fn) fail(expected, rule, context, 0);
        decision.made = false;
        return call;
    }

    // The next call must be this native with these arguments.
    const sim::Call& native(std::uint64_t hash, std::initializer_list<Arg> args, Rule rule, const char* context) {
        // The expected call is built only on the paths that fail, so a matching call allocates
        // nothing. The reference returned points into the trace and stays valid as long as the
        // trace does.
        if (at == calls.size()) ranOut(expectedNative(hash, args, capacity), rule, context);
        const sim::Call& call = calls[at++];
        // A wrong number of arguments is treated as another call, which also guarantees that the
        // loop below can index the given arguments by the expected ones.
        if (call.fn != sim::Fn::native || call.hash != hash || call.args.size() != args.size())
            fail(expectedNative(hash, args, capacity), rule, context, 0);
        std::size_t i = 0;
        for (const Arg& a : args) {
            if (!a.matches(call.args[i])) fail(expectedNative(hash, args, capacity), rule, context, i + 1);
            ++i;
        }
        // This index is where a missing answer is reported. It is set after every argument has
        // matched, and so is the clearing of the decision, which must still be pending when an
        // argument fails.
        current = at - 1;
        decision.made = false;
        return call;
    }

    // Whether the call made is the first of the branch the last choice did
    // not take.
    bool otherBranch(const sim::Call& got, bool sameFunction) const {
        // A decision covers the next call alone, since take and native clear it once a call has
        // been accepted. With anyOther set, the same function with a different argument is an
        // ordinary argument fault and does not break the choice.
        if (!decision.made) return false;
        if (decision.anyOther) return !sameFunction;
        if (got.fn != decision.otherFn) return false;
        if (got.fn == sim::Fn::native && got.hash != decision.otherHash) return false;
        return !decision.otherNamesHandle || handleOf(got) == decision.handle;
    }

    void decide(const Decision& d) {
        decision = d;
        decision.made = true;
    }

    // The first 32 bits of the answer, where a scalar answer lies.
    std::uint32_t scalar(const sim::Call& call) {
        // A trace without the answer cannot show which call should follow, so this makes the frame
        // unjudgeable and not a violation. A nonzero upper half is noted as covered and then
        // ignored.
        if (call.result.empty()) notRecorded(call, "no answer recorded for " + describe(call));
        if (call.result[0] >> 32 != 0) coverage.mark(Reach::resultUpperHalf);
        return low32(call.result[0]);
    }
    // x, y and z of a Vector3Result: the first 32 bits of its three slots.
    void vector(const sim::Call& call, float (&v)[3]) {
        // All three slots must be present before they are read. The three are joined with "or" so
        // that one test finds a nonzero upper half in whichever slot has it, and the frame is
        // marked once per vector.
        if (call.result.size() < 3) notRecorded(call, "no vector answer recorded for " + describe(call));
        if ((call.result[0] | call.result[1] | call.result[2]) >> 32 != 0) coverage.mark(Reach::resultUpperHalf);
        for (int i = 0; i < 3; ++i) v[i] = floatOf(low32(call.result[i]));
    }
    // Throws the derived type, which judgeFrame tells apart from a violation. The place is the
    // last native accepted, so this must be called for that call and before the next one is taken.
    [[noreturn]] void notRecorded(const sim::Call& call, const std::string& message, Rule rule = Rule::answerRecorded) {
        NotRecorded n;
        n.at = current;
        n.rule = rule;
        n.message = message;
        n.got = call;
        n.why = message;
        addEntity(n.entities, handleOf(call));
        throw n;
    }
    std::size_t index() const { return current; }
    std::size_t position() const { return at; }
    // Whether two or more of the calls taken so far were natives; looks no
    // further than the second.
    bool tookTwoNatives() const {
        int natives = 0;
        for (std::size_t i = 0; i < at && natives < 2; ++i) natives += calls[i].fn == sim::Fn::native;
        return natives == 2;
    }
    bool done() const { return at == calls.size(); }
    // The cursor does not move. done must have answered false first, since there is no check
    // against the end here.
    const sim::Call& peek() const { return calls[at]; }

    std::int32_t capacity = 0;  // the query buffer's, as tuned

private:
    std::span<const sim::Call> calls;
    bool complete;
    Coverage& coverage;
    std::size_t at = 0;
    std::size_t current = 0;
};

bool contains(const std::vector<std::int32_t>& handles, std::int32_t h) {
    return std::find(handles.begin(), handles.end(), h) != handles.end();
}

// How many pruned handles are kept to see one come back.
constexpr std::size_t goneKept = 64;

// One run of the effect within a frame: the refresh brings the list up to date, then the walk acts
// on it. An object lives for a single frame; whatever must outlast it goes into the state.
struct Pass {
    State& state;
    Frame& frame;
    FrameStats& stats;

    // The local character as the refresh read it, and whether it read gone.
    std::int32_t refreshed = 0;
    // Kept so that effects can notice a character who was missing for the refresh and exists again
    // when asked a few calls later.
    bool refreshedGone = false;
    // How many vehicles the local character's query listed anew this pass:
    // the newest of the list, which the seat pass visits first.
    std::size_t listedNow = 0;

    // The float thresholds in force and the floats on either side of each,
    // worked out once a pass rather than once a vehicle.
    const float floor = state.tuning.speedFloor;
    // These initialisers read the members above them, and members are initialised in the order
    // they are declared, so the state must stay before the floor and the floor before its
    // neighbours. The neighbours serve the coverage marks alone; no rule is judged by them.
    const float floorBelow = below(floor), floorAbove = above(floor);
    const float bound = engineCutRangeSquared(state.tuning);
    const float boundBelow = below(bound), boundAbove = above(bound);

    void mark(Reach r) { state.coverage.mark(r); }
    const Tuning& tuned() const { return state.tuning; }
    std::int32_t capacity() const { return state.tuning.queryCapacity; }

    // An answer's count against the capacity and the entries written.
    void countReached(std::int32_t count, std::size_t written) {
        // With a capacity of 10, the counts 9, 10 and 11 each have a mark of their own and 12 or
        // more share one; other positive counts are left unmarked by the chain. The last test is
        // separate because an answer can also claim fewer entries than were written.
        if (count == 0) mark(Reach::countZero);
        else if (count < 0) mark(Reach::countNegative);
        else if (count == capacity() - 1) mark(Reach::countBelowCapacity);
        else if (count == capacity()) mark(Reach::countAtCapacity);
        else if (count == capacity() + 1) mark(Reach::countJustAboveCapacity);
        else if (count > capacity() + 1) mark(Reach::countFarAboveCapacity);
        if (count >= 0 && static_cast<std::size_t>(count) < written) mark(Reach::countBelowWritten);
    }

    // A handle the host answered: a nearby answer's entry, or (entry
    // false) the local character, a vehicle or an occupant.
    void handleReached(std::int32_t h, bool entry = false) {
        // Zero is marked only for an entry of a query, where it would be listed like any other
        // handle; elsewhere 0 is the ordinary answer for no vehicle. The lowest 32-bit value is
        // tested before the negatives because it is one of them.
        if (h == 0 && entry) mark(Reach::handleZero);
        else if (h == std::numeric_limits<std::int32_t>::min()) mark(Reach::handleInt32Min);
        else if (h < 0) mark(Reach::handleNegative);
    }

    // A vehicle added: one that was pruned lately is listed again.
    void added(std::int32_t h) {
        // A handle pruned in this same refresh and listed again is remembered, and the next
        // refresh marks it as gone and back if it still exists. The longer memory of pruned
        // handles is separate and forgets a handle once it is listed again.
        if (contains(state.prunedNow, h)) state.backAgain.push_back(h);
        auto it = std::find(state.gone.begin(), state.gone.end(), h);
        if (it == state.gone.end()) return;
        mark(Reach::handleReusedAfterGone);
        state.gone.erase(it);
    }
    void pruned(std::int32_t h) {
        // The oldest handle makes room once the limit is reached, so a long run does not grow the
        // memory without bound. It affects coverage marks and not the verdict.
        if (state.gone.size() == goneKept) state.gone.erase(state.gone.begin());
        state.gone.push_back(h);
    }

    // nearbyVehicles for a character: its entries, in order, go to the front
    // of the list unless listed already (earlier entries of the same answer
    // included); a count of 0 or less adds nothing.
    void query(std::int32_t character, Rule rule, const char* why) {
        const sim::Call& call = frame.native(native::nearbyVehicles, {Arg::of(character), Arg::anyBuffer()}, rule, why);
        // The capacity is checked before the answer because the number of entries taken depends on
        // it. It is reported as a difference in argument 2, the buffer, which matches accepts
        // unseen.
        if (call.capacity != capacity()) {
            Fault f{frame.index(),
                    Rule::queryCapacity,
                    "",
                    expectedNative(call.hash, {Arg::of(character)}, capacity()),
                    call,
                    "",
                    {character},
                    2};
            f.expected->args.push_back(0);
            f.why = "the buffer's capacity (element 0) is " + std::to_string(call.capacity) +
                    "; a query's buffer holds " + std::to_string(capacity());
            f.message = "expected " + decode(*f.expected, false).text + " (" + why +
                        "; the buffer's capacity, element 0, differs), got " + describe(call);
            throw f;
        }
        const std::int32_t count = static_cast<std::int32_t>(frame.scalar(call));
        // Marked before the early return below, so that counts of zero and less are covered too.
        countReached(count, call.entries.size());
        // What the seat pass then visits follows from the local character's
        // answer; an occupant's waits for the next refresh.
        const bool decides = rule == Rule::queryCharacter;
        Decision d{true, Rule::queryEntries, character, count};
        const auto decided = [&] {
            d.other = static_cast<std::int64_t>(state.list.size());
            // With vehicles listed, a seatCheck must follow and a jump to localCharacter means the
            // list was thought empty; with none listed it is the other way round. The list's size
            // is read when this runs, so it must be called after the entries have been added.
            if (decides) frame.decide(d.elseCall(state.list.empty() ? native::seatCheck : native::localCharacter));
        };
        if (count <= 0) {
            decided();
            return;
        }
        const std::int32_t taken = choice::entriesTaken(count, capacity());
        // Entries missing from the recording make the frame unjudgeable, not wrong. Without this
        // check the loop below would read past the recorded entries.
        if (call.entries.size() < static_cast<std::size_t>(taken))
            frame.notRecorded(call,
                              "nearbyVehicles answered " + std::to_string(count) + " but wrote only " +
                                  std::to_string(call.entries.size()) +
                                  " entries: the plugin read entries nobody recorded",
                              Rule::queryRecorded);
        std::size_t addedHere = 0;  // the newest nodes of the list are this answer's
        for (std::int32_t i = 0; i < taken; ++i) {
            const std::int32_t h = call.entries[static_cast<std::size_t>(i)];
            handleReached(h, true);
            const auto at = std::find(state.list.begin(), state.list.end(), h);
            if (at != state.list.end()) {
                // A repeat within one answer is known by its place, because the newest nodes are
                // this answer's own. With 7 listed first, a second 7 is found at place 0, which is
                // below addedHere = 1.
                if (static_cast<std::size_t>(at - state.list.begin()) < addedHere) mark(Reach::handleTwiceInAnswer);
                continue;
            }
            // Each new handle goes in front of the one before it, so the list ends up in the
            // reverse order of the answer: an answer of 7, 5, 8 on a list holding 5 gives 8, 7, 5.
            // The order matters because the later passes expect their calls in exactly this order.
            state.list.insert(state.list.begin(), h);
            ++addedHere;
            ++stats.nodesAdded;
            added(h);
        }
        if (decides) listedNow = addedHere;
        decided();
    }

    // Expects, in this order, the local character, its existence test, one existence test per
    // listed vehicle, the query for the character and then the seat pass. A missing character ends
    // it after the second call with an empty list.
    void refresh() {
        const std::int32_t c = static_cast<std::int32_t>(frame.scalar(frame.native(
            native::localCharacter, {}, Rule::refreshCharacter, "the refresh begins with the local character")));
        handleReached(c);
        const std::uint32_t characterExists =
            frame.scalar(frame.native(native::entityExists, {Arg::of(c)}, Rule::refreshCharacter,
                                      "the refresh asks whether the local character exists"));
        if (odd(characterExists)) mark(Reach::existsOdd);
        refreshed = c;
        refreshedGone = characterExists == 0;
        state.seatTaken.clear();
        state.prunedNow.clear();
        // The next call depends on the character and on whether there is anything to prune, so the
        // rule blamed is chosen from the same two facts as the call. The list's size is taken
        // here, before the list changes, for the reason's text.
        const Decision gone{true,
                            characterExists == 0 ? Rule::refreshCharacter
                            : state.list.empty() ? Rule::queryCharacter
                                                 : Rule::pruneExists,
                            c, characterExists, static_cast<std::int64_t>(state.list.size())};
        frame.decide(characterExists != 0 ? gone.elseCall(native::localCharacter)
                     : state.list.empty() ? gone.elseCall(native::nearbyVehicles)
                                          : gone.elseCall(native::entityExists));
        if (characterExists == 0) {
            state.backAgain.clear();
            mark(Reach::characterMissing);
            if (!state.list.empty()) mark(Reach::vehicleGone);
            stats.nodesRemoved += static_cast<int>(state.list.size());
            // The vehicles count as pruned although no existence test was made for them, so their
            // handles can still be recognised if they are listed again later.
            for (std::int32_t v : state.list) pruned(v);
            state.list.clear();
            return;
        }
        // The survivors are gathered in a new list in their old order, so the list being walked
        // does not change under the loop and newest first still holds afterwards.
        std::vector<std::int32_t> kept;
        for (std::int32_t v : state.list) {
            const std::uint32_t exists = frame.scalar(frame.native(
                native::entityExists, {Arg::of(v)}, Rule::pruneExists, "prune: every listed vehicle, newest first"));
            if (odd(exists)) mark(Reach::existsOdd);
            if (exists != 0) {
                kept.push_back(v);
                if (contains(state.backAgain, v)) mark(Reach::goneThenBack);
            } else {
                ++stats.nodesRemoved;
                mark(Reach::vehicleGone);
                pruned(v);
                state.prunedNow.push_back(v);
            }
        }
        state.backAgain.clear();
        state.list = kept;
        // Comes after the prune, so a handle that just failed its existence test is no longer
        // listed and the answer may add it again at the front.
        query(c, Rule::queryCharacter, "the query for the local character, after the prune");
        // A vehicle gone and back is one the local character's answer lists
        // again; an occupant's answer may be older than the prune.
        state.prunedNow.clear();
        // The seat pass visits what is listed now; what it adds waits for the next refresh.
        const std::vector<std::int32_t> visited = state.list;
        for (std::size_t i = 0; i < visited.size(); ++i) {
            const std::int32_t v = visited[i];
            const sim::Call* check = nullptr;
            try {
                check = &frame.native(native::seatCheck, {Arg::of(v), Arg::of(0)}, Rule::seatCheck,
                                      "seat pass: every listed vehicle, newest first");
            } catch (Fault& f) {
                // Another vehicle where the query's own entries come: the
                // plugin listed the answer otherwise.
                if (f.argument == 1 && i < listedNow) listedOtherwise(f, visited);
                throw;
            }
            const std::uint32_t seated = frame.scalar(*check);
            if (odd(seated)) mark(Reach::seatCheckOdd);
            const Decision seat{true, Rule::seatCheck, v, seated};
            frame.decide(seated == 0 ? seat.elseCall(native::seatOccupant) : seat.elseAny());
            // A free seat ends this vehicle's turn after one call, and a taken one costs three:
            // the check, the occupant and the occupant's query. An occupant of 0 is still queried.
            if (seated == 0) continue;
            const std::int32_t occupant = static_cast<std::int32_t>(
                frame.scalar(frame.native(native::seatOccupant, {Arg::of(v), Arg::of(0)}, Rule::seatOccupant,
                                          "seat pass: the occupant after a nonzero seat check")));
            handleReached(occupant);
            occupantRoles(v, occupant);
            query(occupant, Rule::seatQuery, "seat pass: the query for the occupant, whatever its handle");
        }
        if (c != 0 && contains(state.list, c)) mark(Reach::handleTwiceInFrame);
    }

    // Puts the list as it should stand, its newest eight at most, in front of the fault's own
    // words, and moves the fault to the rule for a query's entries. This way the report points to
    // how the answer was taken over and not to the seat check where it showed.
    void listedOtherwise(Fault& f, const std::vector<std::int32_t>& listed) const {
        std::string newest;
        for (std::size_t k = 0; k < listed.size() && k < 8; ++k) newest += (k ? ", " : "") + std::to_string(listed[k]);
        if (listed.size() > 8) newest += ", ...";
        const std::string lead = "the query listed " + std::to_string(listedNow) +
                                 (listedNow == 1 ? " vehicle" : " vehicles") + " anew; the list holds " +
                                 std::to_string(listed.size()) + ", newest first: " + newest;
        f.rule = Rule::queryEntries;
        f.why = lead + "; " + f.why;
        f.message = lead + ": " + f.message;
    }

    // An occupant that is the local character, or a listed vehicle.
    void occupantRoles(std::int32_t v, std::int32_t occupant) {
        // The vehicle is remembered so that the walk can tell whether the character's own vehicle
        // had its seat 0 taken.
        state.seatTaken.push_back(v);
        if (occupant == refreshed) mark(Reach::characterIsOccupant);
        else if (occupant != 0 && contains(state.list, occupant)) mark(Reach::handleTwiceInFrame);
    }

    // The walk met the own vehicle (0 is no vehicle): listed, and perhaps
    // with its seat 0 taken by the character or another.
    void ownMet(std::int32_t own) {
        // Set even for an own vehicle of 0: a listed 0 equals it when the character is on foot, is
        // skipped by the same rule, and a call asking for its model would break it.
        frame.decide(Decision{true, Rule::walkOwn, own}.elseCall(native::entityModel, true));
        if (own == 0) return;
        mark(Reach::ownVehicleListed);
        if (contains(state.seatTaken, own)) mark(Reach::characterInListedVehicle);
    }

    // Calculated floats go through Arg::ofFloat, so the plugin's arithmetic must agree to the bit,
    // with any NaN accepted for a NaN.
    void velocityWrite(std::int32_t v, float x, float y, float z, Rule rule, const char* why) {
        frame.native(native::setEntityVelocity, {Arg::of(v), Arg::ofFloat(x), Arg::ofFloat(y), Arg::ofFloat(z)}, rule,
                     why);
    }

    void ground(std::int32_t v) {
        float r[3];
        frame.vector(frame.native(native::entityVelocity, {Arg::of(v)}, Rule::speedFloor,
                                  "a ground vehicle's velocity, for the speed-up"),
                     r);
        const float vx = r[0], vy = r[1], vz = r[2];
        // The order of the operations is part of what is judged, since float results are rounded
        // at each step and compared by their bits. Regrouping this sum or the scaling below could
        // turn a correct trace into a fault.
        const float s = std::sqrt(vy * vy + vx * vx);
        const bool finite = std::isfinite(vx) && std::isfinite(vy);
        if (!finite) mark(Reach::speedNotFinite);
        else if (s == floor) mark(Reach::speedAtFloor);
        else if (s == floorBelow) mark(Reach::speedJustBelowFloor);
        else if (s == floorAbove) mark(Reach::speedJustAboveFloor);
        Decision speed{true, Rule::speedFloor, v, 0, 0, s, floor};
        // Written as a negation so that a NaN speed enters this branch; a plain less-than would
        // send it to the other one. An infinite speed is not below the floor and does not enter.
        if (!(s >= floor)) {
            const float sum = std::fabs(vx) + std::fabs(vy);
            bool write = false;
            float nx = 0.0f, ny = 0.0f;
            // With x = 3, y = 4 and a floor of 14, the speed is 5 and the sum 7, so x and y become
            // about 6 and 8, whose sizes add up to 14. A sum of zero must be kept from the
            // division. A very small sum can still make k infinite, which is why the scaled values
            // are tested before a write is expected.
            if (sum != 0.0f) {
                const float k = 1.0f / sum;
                nx = (vx * floor) * k;
                ny = (vy * floor) * k;
                write = choice::speedUpWritten(nx, ny);
                if (!write && finite) mark(Reach::speedScaleNotFinite);
            } else {
                mark(Reach::speedStanding);
            }
            // The outcome is stored before the decision is handed on, because decide takes a copy
            // and later changes would not reach it.
            speed.yes = write;
            speed.number = write ? 0 : sum != 0.0f ? 1 : 2;
            frame.decide(write ? speed.elseAny() : speed.elseCall(native::setEntityVelocity));
            if (write) {
                // z goes back exactly as it came.
                frame.native(
                    native::setEntityVelocity,
                    {Arg::of(v), Arg::ofFloat(nx), Arg::ofFloat(ny), Arg{Arg::exact, slotOf(bitsOf(vz)), 0.0f}},
                    Rule::speedVelocity, "the speed-up: x and y scaled to abs(x) + abs(y) = {SpeedFloor}, z as read");
            }
        } else {
            speed.number = 3;
            frame.decide(speed.elseCall(native::setEntityVelocity));
        }
        // The damage test follows whether or not the speed-up was written. Both health readings
        // are expected each time, the maximum even when the health is 0.
        const std::uint32_t health = frame.scalar(
            frame.native(native::entityHealth, {Arg::of(v)}, Rule::throwDamage, "the throw's damage test: health"));
        const std::uint32_t maxHealth = frame.scalar(frame.native(
            native::entityMaxHealth, {Arg::of(v)}, Rule::throwDamage, "the throw's damage test: maximum health"));
        healthReached(health, maxHealth);
        // A health of 900 against 1000 is damaged. A health of -1 is taken as 4294967295 and is
        // not, while a maximum of -1 makes every other health count as damaged.
        const Decision damage{true, Rule::throwDamage, v, health, maxHealth, 0, 0, health < maxHealth};
        frame.decide(damage.yes ? damage.elseAny() : damage.elseCall(native::isOnAllWheels));
        if (!(health < maxHealth)) return;  // unsigned
        const std::uint32_t wheels = frame.scalar(frame.native(native::isOnAllWheels, {Arg::of(v)}, Rule::throwDamage,
                                                               "a damaged ground vehicle: on all wheels?"));
        if (odd(wheels)) mark(Reach::onAllWheelsOdd);
        const Decision onWheels{true, Rule::throwWheels, v, wheels};
        frame.decide(wheels != 0 ? onWheels.elseAny() : onWheels.elseCall(native::entityVelocity));
        if (wheels == 0) return;
        // The first reading cannot serve here because the speed-up may have changed the velocity
        // since. The throw is worked out from this second answer, so the trace must hold it.
        float w[3];
        frame.vector(frame.native(native::entityVelocity, {Arg::of(v)}, Rule::throwWheels,
                                  "the throw: a fresh velocity reading"),
                     w);
        const float scale = tuned().throwScale, lift = tuned().throwLift;
        velocityWrite(v, w[0] * scale, w[1] * scale, w[2] + lift, Rule::throwVelocity,
                      "the throw: x and y times {ThrowScale}, {ThrowLift} added to z");
    }

    void healthReached(std::uint32_t health, std::uint32_t maxHealth) {
        constexpr std::uint32_t signBit = 0x80000000u;
        // The test for a maximum other than 0 guards against wrapping: the highest unsigned health
        // plus 1 is 0 and would otherwise pass for one below a maximum of 0.
        if (health == maxHealth) mark(Reach::healthAtMax);
        else if (health + 1 == maxHealth && maxHealth != 0) mark(Reach::healthOneBelowMax);
        if (health == 0) mark(Reach::healthZero);
        else if (health == signBit) mark(Reach::healthInt32Min);
        else if (health & signBit) mark(Reach::healthNegative);
        if (maxHealth == 0 || (maxHealth & signBit)) mark(Reach::maxHealthZeroOrNegative);
    }

    void aircraft(std::int32_t v, float rx, float ry) {
        float p[3];
        frame.vector(frame.native(native::entityPosition, {Arg::of(v), Arg::of(1)}, Rule::cutRange,
                                  "an aircraft's position, for the engine cut"),
                     p);
        // The differences are reference minus aircraft, and height plays no part. Offsets of 30
        // and 40 give 2500, which is compared with the squared range, so no root is needed and the
        // boundary stays exact.
        const float dy = ry - p[1];
        const float dx = rx - p[0];
        const float d2 = dy * dy + dx * dx;
        if (d2 == bound) mark(Reach::cutAtBound);
        else if (d2 == boundBelow) mark(Reach::cutJustInside);
        else if (d2 == boundAbove) mark(Reach::cutJustOutside);
        else if (std::isnan(d2)) mark(Reach::cutNotANumber);
        // A distance equal to the bound is within it, and so is a NaN, since the comparison is
        // false for both; the early return below uses the same comparison and must keep doing so.
        const Decision cut{true, Rule::cutRange, v, 0, 0, d2, bound, !(d2 > bound)};
        frame.decide(cut.yes ? cut.elseAny() : cut.elseCall(native::setEngineHealth));
        if (d2 > bound) return;
        // The argument is an exact slot of zeros, which is how 0.0 looks in bits, so a negative
        // zero from the plugin would be a fault.
        frame.native(native::setEngineHealth, {Arg::of(v), Arg::of(0)}, Rule::cutRange,
                     "the engine cut: within {EngineCutRange} horizontally");
    }

    // Follows one whole pass: the refresh, the character and its vehicle, the health, the
    // reference point, then the walk over the list. The character is asked for again because the
    // answer may have changed since the refresh, and what follows is judged by the later one.
    void effects() {
        refresh();
        const std::int32_t reported = static_cast<std::int32_t>(frame.scalar(frame.native(
            native::localCharacter, {}, Rule::passCharacter, "after the refresh, the local character again")));
        handleReached(reported);
        const std::uint32_t exists = frame.scalar(frame.native(native::entityExists, {Arg::of(reported)},
                                                               Rule::passCharacter, "the pass asks whether it exists"));
        if (odd(exists)) mark(Reach::existsOdd);
        if (refreshedGone && exists != 0 && reported == refreshed) mark(Reach::goneThenBack);
        // A character that does not exist is replaced by 0, and the calls below are still expected
        // with that 0 instead of being left out.
        const std::int32_t character = exists != 0 ? reported : 0;
        std::int32_t own = 0;
        const std::uint32_t inVehicle =
            frame.scalar(frame.native(native::isCharacterInAnyVehicle, {Arg::of(character), Arg::of(1)},
                                      Rule::passCharacter, "the character (0 when it does not exist): in a vehicle?"));
        if (odd(inVehicle)) mark(Reach::inVehicleOdd);
        if (inVehicle == 0) mark(Reach::characterOnFoot);
        const Decision riding{true, Rule::passVehicle, character, inVehicle};
        // This choice decides whether vehicleOfCharacter is called at all. On foot the call must
        // be absent and the own vehicle stays 0.
        frame.decide(inVehicle != 0 ? riding.elseAny() : riding.elseCall(native::vehicleOfCharacter));
        if (inVehicle != 0)
            own = static_cast<std::int32_t>(
                frame.scalar(frame.native(native::vehicleOfCharacter, {Arg::of(character), Arg::of(1)},
                                          Rule::passVehicle, "the character's vehicle")));
        handleReached(own);
        const std::uint32_t health =
            frame.scalar(frame.native(native::entityHealth, {Arg::of(character)}, Rule::launchHealth,
                                      "the character's health, after its vehicle"));
        if (static_cast<std::int32_t>(health) < 0) mark(Reach::launchHealthNegative);
        const Decision launch{true, Rule::launchHealth, character, static_cast<std::int32_t>(health)};
        frame.decide(health == 0 ? launch.elseAny() : launch.elseCall(native::setEntityVelocity));
        if (health == 0) {
            mark(Reach::launchHealthZero);
            velocityWrite(character, 0.0f, 0.0f, tuned().launchLift, Rule::launchVelocity,
                          "the launch: health reads 0");
            // Switches the effect off from the next frame on. The current pass is not broken off:
            // the reference point and the walk are still expected after the launch.
            state.enabled = false;
            stats.launched = true;
        }
        float ref[3];
        frame.vector(frame.native(native::entityPosition, {Arg::of(own), Arg::of(1)}, Rule::passReference,
                                  "the reference point: the own vehicle's position (0 on foot), in every pass"),
                     ref);
        const float rx = ref[0], ry = ref[1];
        // The list as the refresh left it, which includes vehicles added by an occupant's query:
        // those had no seat check in this frame but are walked like the rest. Nothing inside the
        // loop changes the list.
        for (std::int32_t v : state.list) {
            if (v == own) {
                ownMet(own);
                continue;
            }
            const std::uint32_t model =
                frame.scalar(frame.native(native::entityModel, {Arg::of(v)}, Rule::walkModel,
                                          "the walk: every listed vehicle but the own one, newest first"));
            std::uint32_t test = frame.scalar(frame.native(native::isHelicopterModel, {Arg::ofModel(model)},
                                                           Rule::walkAircraft, "the model as read"));
            Decision kind{true, Rule::walkAircraft, v, test, -1};
            // The plane test is asked only after the helicopter test answered 0, so a helicopter
            // costs one call and other models two. The answer that decides is kept in the same
            // variable, which lets one comparison below settle both cases.
            if (test == 0) {
                frame.decide(kind.elseAny());
                test = frame.scalar(frame.native(native::isPlaneModel, {Arg::ofModel(model)}, Rule::walkAircraft,
                                                 "not a helicopter: a plane?"));
                kind.other = test;
            }
            if (odd(test)) mark(Reach::modelTestOdd);
            const bool isAircraft = test != 0;
            kind.yes = isAircraft;
            frame.decide(kind.elseAny());
            if (isAircraft) aircraft(v, rx, ry);
            else ground(v);
        }
    }
};

// The exact cases come before the ranges that contain them: a hold one tick under the window gets
// its own mark and not the one for less than a millisecond under it. Holds further away than a
// millisecond get no mark, unless they are negative.
void holdReached(Coverage& coverage, std::int64_t hold, std::int64_t tapWindowTicks) {
    if (hold < 0) coverage.mark(Reach::holdNegative);
    else if (hold == tapWindowTicks) coverage.mark(Reach::holdAtWindow);
    else if (hold == tapWindowTicks - 1) coverage.mark(Reach::holdTickBelow);
    else if (hold == tapWindowTicks + 1) coverage.mark(Reach::holdTickAbove);
    else if (hold > tapWindowTicks - ticksPerMillisecond && hold < tapWindowTicks)
        coverage.mark(Reach::holdSubMillisecondBelow);
    else if (hold > tapWindowTicks && hold < tapWindowTicks + ticksPerMillisecond)
        coverage.mark(Reach::holdSubMillisecondAbove);
}

// The host's ways that the frame's scriptWait says it ran under: one
// buffer counts where it served two answers or more, which a pointer kept
// from one could read as the other.
void waysReached(Coverage& coverage, const sim::Call& wait, const Frame& frame) {
    if (wait.sharedResult && frame.tookTwoNatives()) coverage.mark(Reach::resultShared);
    if (wait.stackPattern != 0) coverage.mark(Reach::stackFilled);
}

// Judges one frame from the clock to the wait. The tuning and the capacity are handed to the frame
// first because a fault at any later call needs them for its wording.
void judgeInto(State& state, Frame& frame, FrameStats& stats) {
    frame.tuning = &state.tuning;
    frame.capacity = state.tuning.queryCapacity;
    // A registration past the load's first comes before a frame's clock: the
    // entry point registered at another reason (a thread's attach, say).
    if (!frame.done() && frame.peek().fn == sim::Fn::scriptRegister) {
        const sim::Call& again = frame.peek();
        Fault f{frame.position(), Rule::registerOnce, "", std::nullopt, again, "a second scriptRegister", {}, 0};
        f.message =
            "scriptRegister is made once, at process attach, and the entry point calls nothing at any other reason; "
            "got a second " +
            describe(again);
        throw f;
    }
    const sim::Call& clock = frame.take(expectedOf(sim::Fn::GetSystemTimeAsFileTime), Rule::frameClock,
                                        "the clock, read once first in every frame");
    // Subtracted as unsigned and then taken as signed, so a recorded time before 1970 becomes a
    // negative number of ticks.
    const std::int64_t now = static_cast<std::int64_t>(clock.fileTime - ticksFrom1601To1970);
    if (state.clockRead && now < state.lastClock) state.coverage.mark(Reach::clockBack);
    state.clockRead = true;
    state.lastClock = now;

    sim::Call keyExpected = expectedOf(sim::Fn::GetAsyncKeyState);
    keyExpected.vk = state.tuning.toggleKey;
    const char* const keyRule = "the one watched key, after the clock";
    const sim::Call& key = frame.take(keyExpected, Rule::frameKey, keyRule);
    if (key.vk != state.tuning.toggleKey) frame.fail(keyExpected, Rule::frameKey, keyRule, 1);
    const bool down = key.keyResult != 0;
    // Any answer other than 0 counts as down, so an answer of 1, with the top bit clear, starts a
    // press too; the mark records that the trace contained such a case.
    if (down && (static_cast<std::uint16_t>(key.keyResult) & 0x8000u) == 0) state.coverage.mark(Reach::keyOddDown);
    Decision toggle{true, Rule::effectState};
    // Only a change of the key does anything. A press stores the time, a release is measured
    // against it, and a key that stays down or up leaves both the time and the switch alone.
    if (!state.keyDown && down) {
        state.pressTime = now;
        state.keyDown = true;
    } else if (state.keyDown && !down) {
        // Signed, in ticks, the boundary included: a clock set back is a tap.
        const std::int64_t hold =
            static_cast<std::int64_t>(static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(state.pressTime));
        holdReached(state.coverage, hold, tapWindowTicks(state.tuning));
        // A hold of exactly the window still toggles and one tick more does not. The switch is
        // turned before the effect is considered, so the frame of the release already runs the
        // pass, or already leaves it out.
        const bool tap = hold <= tapWindowTicks(state.tuning);
        if (tap) state.enabled = !state.enabled;
        state.keyDown = false;
        // Holds the switch as it stands after the release, because the reason tells what the
        // effect became or stayed. A release that was no tap is kept under the same rule with its
        // flag false.
        toggle = {true, Rule::tapWindow, 0, hold, state.enabled, 0.0f, 0.0f, tap};
    }
    toggle.yes = toggle.rule == Rule::tapWindow ? toggle.yes : state.enabled;
    // This one decision covers the frame's main fork: when the effect is on, a wait coming at once
    // breaks it, and when it is off, a first localCharacter does.
    frame.decide(state.enabled ? toggle.elseWait() : toggle.elseCall(native::localCharacter));

    if (state.enabled) {
        stats.active = true;
        Pass pass{state, frame, stats};
        pass.effects();
    }
    // Asks whether the pass ran and not whether the effect is on, since a launch switches the
    // effect off during the pass.
    const char* const waitRule = stats.active ? "the effect pass is over" : "the effect is off";
    sim::Call waitExpected = expectedOf(sim::Fn::scriptWait);
    const sim::Call& wait = frame.take(waitExpected, Rule::frameWait, waitRule);
    waysReached(state.coverage, wait, frame);
    if (wait.ms != 0) frame.fail(waitExpected, Rule::frameWait, waitRule, 1);
    // judgeRun cuts right behind the wait and so leaves nothing here; a caller that passes its own
    // slices may include more, and that is a fault.
    if (!frame.done()) {
        const sim::Call& after = frame.peek();
        Fault f{
            frame.position(), Rule::frameWait, "", std::nullopt, after, "a call after the frame's scriptWait", {}, 0};
        f.message = "a frame ends with its one scriptWait(0); got " + describe(after) + " after it";
        addEntity(f.entities, handleOf(after));
        throw f;
    }
}

// A fault as the record of a failure, worded with the values judged by.
Failure recordOf(const Fault& f, const Tuning& t) {
    // The one place where names in braces become values, in the requirement, the reason and the
    // message alike, so the texts of the rules can stay constants.
    Failure r;
    const RuleInfo& info = ruleInfo(f.rule);
    r.rule = std::string(info.id);
    r.requirement = withValues(std::string(info.requirement), t);
    if (f.expected) r.expected = decode(*f.expected, false);
    if (f.got) r.got = decode(*f.got, true);
    r.entities = f.entities;
    r.why = withValues(f.why, t);
    r.message = withValues(f.message, t);
    return r;
}

}  // namespace

CallRecord callRecord(const sim::Call& call) { return decode(call, true); }

std::string describe(const sim::Call& call) { return decode(call, true).text; }

FrameVerdict judgeFrame(State& state, std::span<const sim::Call> calls, bool complete) {
    FrameVerdict verdict;
    Frame frame(calls, complete, state.coverage);
    try {
        // The state is changed as the calls are taken and is not rolled back when a fault is
        // thrown, so after a fault it describes a frame half done.
        judgeInto(state, frame, verdict.stats);
    } catch (const NotRecorded& n) {
        Failure record = recordOf(n, state.tuning);
        // The message is copied out before the record is moved: the parts of a braced list are
        // evaluated from left to right, and the order here depends on that. The handler itself
        // must stand before the one for Fault, which would also catch the derived type.
        verdict.unjudgeable = Unjudgeable{n.at, record.message, std::move(record)};
    } catch (const Fault& f) {
        Failure record = recordOf(f, state.tuning);
        verdict.violation = Violation{f.at, record.message, std::move(record)};
    } catch (const Ended&) {
    }
    return verdict;
}

// Checks the handle first and the script second, and reports the first that is wrong. A call
// without exactly two arguments is not judged here and counts as no failure.
std::optional<Failure> judgeRegister(const sim::Call& call) {
    if (call.args.size() != 2) return std::nullopt;
    const sim::Library& library = call.library;
    const std::uint64_t module = call.args[0], script = call.args[1];
    Fault f{0, Rule::registerModule, "", call, call, "", {}, 0};
    if (module != library.handle) {
        f.expected->args[0] = library.handle;
        f.why = "the module handle given is " + hex(module) + "; the loader gave the library " + hex(library.handle);
        f.message = "scriptRegister's module handle must be the one its loader gave the library, " +
                    hex(library.handle) + "; got " + describe(call);
    } else if (script < library.start || script >= library.end) {
        f.rule = Rule::registerScript;
        // Many addresses would have been right, so there is no single expected call to show and
        // the message gives the range instead.
        f.expected.reset();
        f.why = "the script given is " + hex(script) + ", outside the library's image, from " + hex(library.start) +
                " to " + hex(library.end);
        f.message = "scriptRegister's script must be a function inside the library, from " + hex(library.start) +
                    " to " + hex(library.end) + "; got " + describe(call);
    } else {
        return std::nullopt;
    }
    return recordOf(f, builtTuning);
}

void RunJudge::judge(std::span<const sim::Call> frameCalls, bool complete) {
    if (stopped()) return;
    // Is 1 when the very first call of the run is the registration, which belongs to no frame, and
    // 0 otherwise. A registration met later is left in its frame, where judgeInto reports it.
    const std::size_t skip = calls == 0 && !frameCalls.empty() && frameCalls[0].fn == sim::Fn::scriptRegister;
    if (skip)
        if (std::optional<Failure> wrong = judgeRegister(frameCalls[0])) {
            frameStart = 0;
            frame = frameCalls[0].frame;
            // Places are kept in two ways: counted from 0 in the whole trace for the violation,
            // and from 1 within the frame for its record. The registration is call 1 of the frame
            // it came with.
            verdict.violation = Violation{0, wrong->message, *wrong};
            verdict.violation->record.frame = frame;
            verdict.violation->record.call = 1;
            calls += frameCalls.size();
            return;
        }
    // Read before the count is advanced. With 10 calls already seen, a fault at place 2 of this
    // frame is call 12 of the trace and call 3 in the record.
    const std::size_t start = calls + skip;
    calls += frameCalls.size();
    const std::span<const sim::Call> own = frameCalls.subspan(skip);
    if (own.empty()) return;
    const FrameVerdict f = judgeFrame(state, own, complete);
    // Added even when the frame failed, so these totals include what was listed and removed up to
    // the fault, whereas the counts at the end cover frames without one.
    verdict.nodesAdded += f.stats.nodesAdded;
    verdict.nodesRemoved += f.stats.nodesRemoved;
    if (f.violation || f.unjudgeable) {
        frameStart = start;
        frame = own[0].frame;
        if (f.violation) {
            verdict.violation = Violation{start + f.violation->call, f.violation->message, f.violation->record};
            verdict.violation->record.frame = frame;
            verdict.violation->record.call = f.violation->call + 1;
        } else {
            verdict.unjudgeable =
                Unjudgeable{start + f.unjudgeable->call, f.unjudgeable->message, f.unjudgeable->record};
            verdict.unjudgeable->record.frame = frame;
            verdict.unjudgeable->record.call = f.unjudgeable->call + 1;
        }
        return;
    }
    // A frame that was cut short without breaking a rule also arrives here and counts as a frame,
    // with the calls it has.
    judgedCalls += own.size();
    ++verdict.frames;
    if (f.stats.active) ++verdict.activeFrames;
    if (f.stats.launched) ++verdict.launches;
}

// Cuts the trace behind each scriptWait and feeds the pieces to one judge, whose state links them.
// Clock, key, wait, clock, key gives a complete frame of three calls and a last one of two that is
// marked incomplete. Each round takes at least one call, so the loop ends.
RunVerdict judgeRun(std::span<const sim::Call> calls, const Tuning& tuning) {
    RunJudge judge;
    judge.state.tuning = tuning;
    std::size_t at = 0;
    while (at < calls.size() && !judge.stopped()) {
        std::size_t end = at;
        // A leading scriptRegister belongs to no frame: it goes with the first.
        if (at == 0 && calls[0].fn == sim::Fn::scriptRegister) ++end;
        while (end < calls.size() && calls[end].fn != sim::Fn::scriptWait) ++end;
        // No wait was found before the trace ended, so missing calls in this last piece are not
        // held against the plugin.
        const bool complete = end < calls.size();
        if (complete) ++end;
        judge.judge(calls.subspan(at, end - at), complete);
        at = end;
    }
    // Copied once at the end, because the marks gather in the state while frames are judged; this
    // happens after a fault too, so coverage up to that point is reported.
    judge.verdict.coverage = judge.state.coverage;
    judge.verdict.judgedCalls = judge.judgedCalls;
    return judge.verdict;
}

// Goes through the classes twice so that those reached, with their counts, come before those
// missed, both in the table's order. When nothing was missed the second line says none instead of
// ending after its colon.
std::string reachedText(const Coverage& coverage) {
    std::string names;
    std::size_t reached = 0;
    for (const ReachClass& c : reachClasses) {
        const std::uint64_t times = coverage[c.id];
        if (times == 0) continue;
        ++reached;
        names += ' ';
        names += c.name;
        names += '=';
        names += std::to_string(times);
    }
    std::string missed;
    for (const ReachClass& c : reachClasses) {
        if (coverage[c.id] != 0) continue;
        missed += ' ';
        missed += c.name;
    }
    return "reached " + std::to_string(reached) + " of " + std::to_string(reachCount) + " classes:" + names +
           "\nnot reached:" + (missed.empty() ? std::string(" none") : missed);
}

// The call is counted from 0 by the caller and shown from 1, so 0 prints as call 1; the frame
// number is printed as given.
std::string placeOf(int frame, std::size_t callInFrame) {
    return "(frame " + std::to_string(frame) + ", call " + std::to_string(callInFrame + 1) + ")";
}

}  // namespace rules
