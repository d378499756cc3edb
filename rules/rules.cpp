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

struct Named {
    std::uint64_t hash;
    const char* name;
};
constexpr Named names[] = {
    {native::localCharacter, "localCharacter"},
    {native::entityExists, "entityExists"},
    {native::entityHealth, "entityHealth"},
    {native::entityMaxHealth, "entityMaxHealth"},
    {native::isCharacterInAnyVehicle, "isCharacterInAnyVehicle"},
    {native::vehicleOfCharacter, "vehicleOfCharacter"},
    {native::entityPosition, "entityPosition"},
    {native::entityModel, "entityModel"},
    {native::isHelicopterModel, "isHelicopterModel"},
    {native::isPlaneModel, "isPlaneModel"},
    {native::entityVelocity, "entityVelocity"},
    {native::setEntityVelocity, "setEntityVelocity"},
    {native::setEngineHealth, "setEngineHealth"},
    {native::isOnAllWheels, "isOnAllWheels"},
    {native::nearbyVehicles, "nearbyVehicles"},
    {native::seatCheck, "seatCheck"},
    {native::seatOccupant, "seatOccupant"},
};

constexpr std::uint64_t ticksFrom1601To1970 = 116444736000000000ULL;
// The floats on either side of a float threshold.
float below(float bound) { return std::nextafter(bound, -INFINITY); }
float above(float bound) { return std::nextafter(bound, INFINITY); }

// A test's answer other than 0 and 1.
bool odd(std::uint32_t answer) { return answer > 1; }

std::string nameOf(std::uint64_t hash) {
    for (const Named& n : names)
        if (n.hash == hash) return n.name;
    char text[40];
    std::snprintf(text, sizeof text, "native 0x%016" PRIX64, hash);
    return text;
}

std::string hex(std::uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%016" PRIX64, v);
    return text;
}

std::uint32_t low32(std::uint64_t slot) { return static_cast<std::uint32_t>(slot); }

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

std::string floatText(float f) {
    char text[48];
    std::snprintf(text, sizeof text, "%.9g (0x%08" PRIX32 ")", static_cast<double>(f), bitsOf(f));
    return text;
}

// A tuned value as the messages write it: a float in the shortest text that
// reads back as the same float.
std::string valueText(float f) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, f).ptr;
    return std::string(text, end);
}
std::string valueText(std::int32_t v) { return std::to_string(v); }

// A message's {Name}s, each written as the value in force of that entry of
// the tuning table: messages are made only for a fault, so the texts of the
// rules stay constant and the values they print are the ones judged by.
std::string withValues(const std::string& message, const Tuning& t) {
    std::string out;
    std::size_t at = 0;
    while (at < message.size()) {
        const std::size_t open = message.find('{', at);
        const std::size_t close = open == std::string::npos ? open : message.find('}', open);
        if (close == std::string::npos) break;
        const std::string key = message.substr(open + 1, close - open - 1);
        std::string value;
#define TRAFFICSURGE_TUNING_TEXT(name, field, type, built, lowest, highest, unit, doc) \
    if (key == #name) value = valueText(t.field);
        TRAFFICSURGE_TUNING(TRAFFICSURGE_TUNING_TEXT)
#undef TRAFFICSURGE_TUNING_TEXT
        if (value.empty()) value = message.substr(open, close - open + 1);
        else if (key == "TapWindow") value += " ms";
        out.append(message, at, open - at);
        out += value;
        at = close + 1;
    }
    out.append(message, at, std::string::npos);
    return out;
}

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
    std::string text() const {
        switch (kind) {
            case exact: return hex(slot);
            case floatValue: return floatText(value);
            case buffer: return "buffer";
        }
        return "?";
    }
};

struct Fault {
    std::size_t at;
    std::string message;
};
struct NotRecorded {
    std::size_t at;
    std::string message;
};
// The calls of a frame that the trace cut short ran out.
struct Ended {};

std::string expectedCall(std::uint64_t hash, std::initializer_list<Arg> args) {
    std::string text = nameOf(hash) + "(";
    bool first = true;
    for (const Arg& a : args) {
        if (!first) text += ", ";
        first = false;
        text += a.text();
    }
    return text + ")";
}

// The calls of one frame, taken in the order the rules prescribe.
class Frame {
public:
    Frame(std::span<const sim::Call> calls, bool complete, Coverage& coverage)
        : calls(calls), complete(complete), coverage(coverage) {}

    // The next call, whatever it is; messages are made only for a fault.
    const sim::Call& take(const char* expected) {
        if (at < calls.size()) return calls[at++];
        ranOut(expected);
    }

    [[noreturn]] void ranOut(const std::string& expected) {
        if (!complete) throw Ended{};
        throw Fault{calls.empty() ? 0 : calls.size() - 1, "expected " + expected + ", but the frame's calls end here"};
    }

    [[noreturn]] void fail(const std::string& expected, const sim::Call& got, const std::string& why) {
        throw Fault{at - 1, "expected " + expected + " (" + why + "), got " + describe(got)};
    }

    // The next call must be this native with these arguments.
    const sim::Call& native(std::uint64_t hash, std::initializer_list<Arg> args, const char* why) {
        if (at == calls.size()) ranOut(expectedCall(hash, args) + " (" + why + ")");
        const sim::Call& call = calls[at++];
        if (call.fn != sim::Fn::native || call.hash != hash || call.args.size() != args.size())
            fail(expectedCall(hash, args), call, why);
        std::size_t i = 0;
        for (const Arg& a : args) {
            if (!a.matches(call.args[i]))
                fail(expectedCall(hash, args), call,
                     std::string(why) + "; argument " + std::to_string(i + 1) + " differs");
            ++i;
        }
        current = at - 1;
        return call;
    }

    // The first 32 bits of the answer, where a scalar answer lies.
    std::uint32_t scalar(const sim::Call& call) {
        if (call.result.empty()) throw NotRecorded{current, "no answer recorded for " + describe(call)};
        if (call.result[0] >> 32 != 0) coverage.mark(Reach::resultUpperHalf);
        return low32(call.result[0]);
    }
    // x, y and z of a Vector3Result: the first 32 bits of its three slots.
    void vector(const sim::Call& call, float (&v)[3]) {
        if (call.result.size() < 3) throw NotRecorded{current, "no vector answer recorded for " + describe(call)};
        if ((call.result[0] | call.result[1] | call.result[2]) >> 32 != 0) coverage.mark(Reach::resultUpperHalf);
        for (int i = 0; i < 3; ++i) v[i] = floatOf(low32(call.result[i]));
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
    const sim::Call& peek() const { return calls[at]; }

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

struct Pass {
    State& state;
    Frame& frame;
    FrameStats& stats;

    // The local character as the refresh read it, and whether it read gone.
    std::int32_t refreshed = 0;
    bool refreshedGone = false;

    // The float thresholds in force and the floats on either side of each,
    // worked out once a pass rather than once a vehicle.
    const float floor = state.tuning.speedFloor;
    const float floorBelow = below(floor), floorAbove = above(floor);
    const float bound = engineCutRangeSquared(state.tuning);
    const float boundBelow = below(bound), boundAbove = above(bound);

    void mark(Reach r) { state.coverage.mark(r); }
    const Tuning& tuned() const { return state.tuning; }
    std::int32_t capacity() const { return state.tuning.queryCapacity; }

    // An answer's count against the capacity and the entries written.
    void countReached(std::int32_t count, std::size_t written) {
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
        if (h == 0 && entry) mark(Reach::handleZero);
        else if (h == std::numeric_limits<std::int32_t>::min()) mark(Reach::handleInt32Min);
        else if (h < 0) mark(Reach::handleNegative);
    }

    // A vehicle added: one that was pruned lately is listed again.
    void added(std::int32_t h) {
        if (contains(state.prunedNow, h)) state.backAgain.push_back(h);
        auto it = std::find(state.gone.begin(), state.gone.end(), h);
        if (it == state.gone.end()) return;
        mark(Reach::handleReusedAfterGone);
        state.gone.erase(it);
    }
    void pruned(std::int32_t h) {
        if (state.gone.size() == goneKept) state.gone.erase(state.gone.begin());
        state.gone.push_back(h);
    }

    // nearbyVehicles for a character: its entries, in order, go to the front
    // of the list unless listed already (earlier entries of the same answer
    // included); a count of 0 or less adds nothing.
    void query(std::int32_t character, const char* why) {
        const sim::Call& call = frame.native(native::nearbyVehicles, {Arg::of(character), Arg::anyBuffer()}, why);
        if (call.capacity != capacity())
            throw Fault{frame.index(), "the query buffer's capacity (element 0) must be {QueryCapacity}, it was " +
                                           std::to_string(call.capacity)};
        const std::int32_t count = static_cast<std::int32_t>(frame.scalar(call));
        countReached(count, call.entries.size());
        if (count <= 0) return;
        const std::int32_t taken = choice::entriesTaken(count, capacity());
        if (call.entries.size() < static_cast<std::size_t>(taken))
            throw NotRecorded{frame.index(), "nearbyVehicles answered " + std::to_string(count) + " but wrote only " +
                                                 std::to_string(call.entries.size()) +
                                                 " entries: the plugin read entries nobody recorded"};
        std::size_t addedHere = 0;  // the newest nodes of the list are this answer's
        for (std::int32_t i = 0; i < taken; ++i) {
            const std::int32_t h = call.entries[static_cast<std::size_t>(i)];
            handleReached(h, true);
            const auto at = std::find(state.list.begin(), state.list.end(), h);
            if (at != state.list.end()) {
                if (static_cast<std::size_t>(at - state.list.begin()) < addedHere) mark(Reach::handleTwiceInAnswer);
                continue;
            }
            state.list.insert(state.list.begin(), h);
            ++addedHere;
            ++stats.nodesAdded;
            added(h);
        }
    }

    void refresh() {
        const std::int32_t c = static_cast<std::int32_t>(
            frame.scalar(frame.native(native::localCharacter, {}, "the refresh begins with the local character")));
        handleReached(c);
        const std::uint32_t characterExists = frame.scalar(
            frame.native(native::entityExists, {Arg::of(c)}, "the refresh asks whether the local character exists"));
        if (odd(characterExists)) mark(Reach::existsOdd);
        refreshed = c;
        refreshedGone = characterExists == 0;
        state.seatTaken.clear();
        state.prunedNow.clear();
        if (characterExists == 0) {
            state.backAgain.clear();
            mark(Reach::characterMissing);
            if (!state.list.empty()) mark(Reach::vehicleGone);
            stats.nodesRemoved += static_cast<int>(state.list.size());
            for (std::int32_t v : state.list) pruned(v);
            state.list.clear();
            return;
        }
        std::vector<std::int32_t> kept;
        for (std::int32_t v : state.list) {
            const std::uint32_t exists = frame.scalar(
                frame.native(native::entityExists, {Arg::of(v)}, "prune: every listed vehicle, newest first"));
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
        query(c, "the query for the local character, after the prune");
        // A vehicle gone and back is one the local character's answer lists
        // again; an occupant's answer may be older than the prune.
        state.prunedNow.clear();
        // The seat pass visits what is listed now; what it adds waits for the next refresh.
        const std::vector<std::int32_t> visited = state.list;
        for (std::int32_t v : visited) {
            const std::uint32_t seated = frame.scalar(frame.native(native::seatCheck, {Arg::of(v), Arg::of(0)},
                                                                   "seat pass: every listed vehicle, newest first"));
            if (odd(seated)) mark(Reach::seatCheckOdd);
            if (seated == 0) continue;
            const std::int32_t occupant = static_cast<std::int32_t>(frame.scalar(frame.native(
                native::seatOccupant, {Arg::of(v), Arg::of(0)}, "seat pass: the occupant after a nonzero seat check")));
            handleReached(occupant);
            occupantRoles(v, occupant);
            query(occupant, "seat pass: the query for the occupant, whatever its handle");
        }
        if (c != 0 && contains(state.list, c)) mark(Reach::handleTwiceInFrame);
    }

    // An occupant that is the local character, or a listed vehicle.
    void occupantRoles(std::int32_t v, std::int32_t occupant) {
        state.seatTaken.push_back(v);
        if (occupant == refreshed) mark(Reach::characterIsOccupant);
        else if (occupant != 0 && contains(state.list, occupant)) mark(Reach::handleTwiceInFrame);
    }

    // The walk met the own vehicle (0 is no vehicle): listed, and perhaps
    // with its seat 0 taken by the character or another.
    void ownMet(std::int32_t own) {
        if (own == 0) return;
        mark(Reach::ownVehicleListed);
        if (contains(state.seatTaken, own)) mark(Reach::characterInListedVehicle);
    }

    void velocityWrite(std::int32_t v, float x, float y, float z, const char* why) {
        frame.native(native::setEntityVelocity, {Arg::of(v), Arg::ofFloat(x), Arg::ofFloat(y), Arg::ofFloat(z)}, why);
    }

    void ground(std::int32_t v) {
        float r[3];
        frame.vector(
            frame.native(native::entityVelocity, {Arg::of(v)}, "a ground vehicle's velocity, for the speed-up"), r);
        const float vx = r[0], vy = r[1], vz = r[2];
        const float s = std::sqrt(vy * vy + vx * vx);
        const bool finite = std::isfinite(vx) && std::isfinite(vy);
        if (!finite) mark(Reach::speedNotFinite);
        else if (s == floor) mark(Reach::speedAtFloor);
        else if (s == floorBelow) mark(Reach::speedJustBelowFloor);
        else if (s == floorAbove) mark(Reach::speedJustAboveFloor);
        if (!(s >= floor)) {
            const float sum = std::fabs(vx) + std::fabs(vy);
            bool write = false;
            float nx = 0.0f, ny = 0.0f;
            if (sum != 0.0f) {
                const float k = 1.0f / sum;
                nx = (vx * floor) * k;
                ny = (vy * floor) * k;
                write = choice::speedUpWritten(nx, ny);
                if (!write && finite) mark(Reach::speedScaleNotFinite);
            } else {
                mark(Reach::speedStanding);
            }
            if (write) {
                // z goes back exactly as it came.
                frame.native(
                    native::setEntityVelocity,
                    {Arg::of(v), Arg::ofFloat(nx), Arg::ofFloat(ny), Arg{Arg::exact, slotOf(bitsOf(vz)), 0.0f}},
                    "the speed-up: x and y scaled to abs(x) + abs(y) = {SpeedFloor}, z as read");
            }
        }
        const std::uint32_t health =
            frame.scalar(frame.native(native::entityHealth, {Arg::of(v)}, "the throw's damage test: health"));
        const std::uint32_t maxHealth = frame.scalar(
            frame.native(native::entityMaxHealth, {Arg::of(v)}, "the throw's damage test: maximum health"));
        healthReached(health, maxHealth);
        if (!(health < maxHealth)) return;  // unsigned
        const std::uint32_t wheels =
            frame.scalar(frame.native(native::isOnAllWheels, {Arg::of(v)}, "a damaged ground vehicle: on all wheels?"));
        if (odd(wheels)) mark(Reach::onAllWheelsOdd);
        if (wheels == 0) return;
        float w[3];
        frame.vector(frame.native(native::entityVelocity, {Arg::of(v)}, "the throw: a fresh velocity reading"), w);
        const float scale = tuned().throwScale, lift = tuned().throwLift;
        velocityWrite(v, w[0] * scale, w[1] * scale, w[2] + lift,
                      "the throw: x and y times {ThrowScale}, {ThrowLift} added to z");
    }

    void healthReached(std::uint32_t health, std::uint32_t maxHealth) {
        constexpr std::uint32_t signBit = 0x80000000u;
        if (health == maxHealth) mark(Reach::healthAtMax);
        else if (health + 1 == maxHealth && maxHealth != 0) mark(Reach::healthOneBelowMax);
        if (health == 0) mark(Reach::healthZero);
        else if (health == signBit) mark(Reach::healthInt32Min);
        else if (health & signBit) mark(Reach::healthNegative);
        if (maxHealth == 0 || (maxHealth & signBit)) mark(Reach::maxHealthZeroOrNegative);
    }

    void aircraft(std::int32_t v, float rx, float ry) {
        float p[3];
        frame.vector(frame.native(native::entityPosition, {Arg::of(v), Arg::of(1)},
                                  "an aircraft's position, for the engine cut"),
                     p);
        const float dy = ry - p[1];
        const float dx = rx - p[0];
        const float d2 = dy * dy + dx * dx;
        if (d2 == bound) mark(Reach::cutAtBound);
        else if (d2 == boundBelow) mark(Reach::cutJustInside);
        else if (d2 == boundAbove) mark(Reach::cutJustOutside);
        else if (std::isnan(d2)) mark(Reach::cutNotANumber);
        if (d2 > bound) return;
        frame.native(native::setEngineHealth, {Arg::of(v), Arg::of(0)},
                     "the engine cut: within {EngineCutRange} horizontally");
    }

    void effects() {
        refresh();
        const std::int32_t reported = static_cast<std::int32_t>(
            frame.scalar(frame.native(native::localCharacter, {}, "after the refresh, the local character again")));
        handleReached(reported);
        const std::uint32_t exists =
            frame.scalar(frame.native(native::entityExists, {Arg::of(reported)}, "the pass asks whether it exists"));
        if (odd(exists)) mark(Reach::existsOdd);
        if (refreshedGone && exists != 0 && reported == refreshed) mark(Reach::goneThenBack);
        const std::int32_t character = exists != 0 ? reported : 0;
        std::int32_t own = 0;
        const std::uint32_t inVehicle =
            frame.scalar(frame.native(native::isCharacterInAnyVehicle, {Arg::of(character), Arg::of(1)},
                                      "the character (0 when it does not exist): in a vehicle?"));
        if (odd(inVehicle)) mark(Reach::inVehicleOdd);
        if (inVehicle == 0) mark(Reach::characterOnFoot);
        if (inVehicle != 0)
            own = static_cast<std::int32_t>(frame.scalar(
                frame.native(native::vehicleOfCharacter, {Arg::of(character), Arg::of(1)}, "the character's vehicle")));
        handleReached(own);
        const std::uint32_t health = frame.scalar(
            frame.native(native::entityHealth, {Arg::of(character)}, "the character's health, after its vehicle"));
        if (static_cast<std::int32_t>(health) < 0) mark(Reach::launchHealthNegative);
        if (health == 0) {
            mark(Reach::launchHealthZero);
            velocityWrite(character, 0.0f, 0.0f, tuned().launchLift, "the launch: health reads 0");
            state.enabled = false;
            stats.launched = true;
        }
        float ref[3];
        frame.vector(frame.native(native::entityPosition, {Arg::of(own), Arg::of(1)},
                                  "the reference point: the own vehicle's position (0 on foot), in every pass"),
                     ref);
        const float rx = ref[0], ry = ref[1];
        for (std::int32_t v : state.list) {
            if (v == own) {
                ownMet(own);
                continue;
            }
            const std::uint32_t model = frame.scalar(frame.native(
                native::entityModel, {Arg::of(v)}, "the walk: every listed vehicle but the own one, newest first"));
            std::uint32_t test =
                frame.scalar(frame.native(native::isHelicopterModel, {Arg::ofModel(model)}, "the model as read"));
            if (test == 0)
                test = frame.scalar(
                    frame.native(native::isPlaneModel, {Arg::ofModel(model)}, "not a helicopter: a plane?"));
            if (odd(test)) mark(Reach::modelTestOdd);
            const bool isAircraft = test != 0;
            if (isAircraft) aircraft(v, rx, ry);
            else ground(v);
        }
    }
};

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

void judgeInto(State& state, Frame& frame, FrameStats& stats) {
    const sim::Call& clock = frame.take("GetSystemTimeAsFileTime, first in every frame");
    // A registration past the load's first comes before a frame's clock: the
    // entry point registered at another reason (a thread's attach, say).
    if (clock.fn == sim::Fn::scriptRegister)
        throw Fault{frame.position() - 1,
                    "scriptRegister is made once, at process attach, and the entry point calls nothing at any other "
                    "reason; got a second " +
                        describe(clock)};
    if (clock.fn != sim::Fn::GetSystemTimeAsFileTime)
        throw Fault{
            frame.position() - 1,
            "expected GetSystemTimeAsFileTime (the clock, read once first in every frame), got " + describe(clock)};
    const std::int64_t now = static_cast<std::int64_t>(clock.fileTime - ticksFrom1601To1970);
    if (state.clockRead && now < state.lastClock) state.coverage.mark(Reach::clockBack);
    state.clockRead = true;
    state.lastClock = now;

    const sim::Call& key = frame.take("GetAsyncKeyState({ToggleKey}), after the clock");
    if (key.fn != sim::Fn::GetAsyncKeyState || key.vk != state.tuning.toggleKey)
        throw Fault{
            frame.position() - 1,
            "expected GetAsyncKeyState({ToggleKey}) (the one watched key, after the clock), got " + describe(key)};
    const bool down = key.keyResult != 0;
    if (down && (static_cast<std::uint16_t>(key.keyResult) & 0x8000u) == 0) state.coverage.mark(Reach::keyOddDown);
    if (!state.keyDown && down) {
        state.pressTime = now;
        state.keyDown = true;
    } else if (state.keyDown && !down) {
        // Signed, in ticks, the boundary included: a clock set back is a tap.
        const std::int64_t hold =
            static_cast<std::int64_t>(static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(state.pressTime));
        holdReached(state.coverage, hold, tapWindowTicks(state.tuning));
        if (hold <= tapWindowTicks(state.tuning)) state.enabled = !state.enabled;
        state.keyDown = false;
    }

    if (state.enabled) {
        stats.active = true;
        Pass pass{state, frame, stats};
        pass.effects();
    }
    const sim::Call& wait = frame.take("scriptWait(0), last in every frame");
    if (wait.fn != sim::Fn::scriptWait)
        throw Fault{frame.position() - 1,
                    std::string(stats.active ? "the effect pass is over: " : "the effect is off: ") +
                        "expected scriptWait(0), got " + describe(wait)};
    waysReached(state.coverage, wait, frame);
    if (wait.ms != 0) throw Fault{frame.position() - 1, "expected scriptWait(0), got " + describe(wait)};
    if (!frame.done())
        throw Fault{frame.position(),
                    "a frame ends with its one scriptWait(0); got " + describe(frame.peek()) + " after it"};
}

}  // namespace

std::string describe(const sim::Call& call) {
    switch (call.fn) {
        case sim::Fn::scriptRegister:
            if (call.args.size() != 2) return "scriptRegister";
            return "scriptRegister(" + hex(call.args[0]) + ", " + hex(call.args[1]) + ")";
        case sim::Fn::GetSystemTimeAsFileTime: return "GetSystemTimeAsFileTime -> " + std::to_string(call.fileTime);
        case sim::Fn::GetAsyncKeyState:
            return "GetAsyncKeyState(" + std::to_string(call.vk) + ") -> " + std::to_string(call.keyResult);
        case sim::Fn::scriptWait: return "scriptWait(" + std::to_string(call.ms) + ")";
        case sim::Fn::native: break;
    }
    std::string text = nameOf(call.hash) + "(";
    const bool query = call.hash == native::nearbyVehicles;
    // A call with more arguments than any native takes shows its first few.
    constexpr std::size_t shownArgs = 8;
    for (std::size_t i = 0; i < call.args.size() && i < shownArgs; ++i) {
        if (i) text += ", ";
        text += query && i == 1 ? std::string("buffer") : hex(call.args[i]);
    }
    if (call.args.size() > shownArgs) text += ", and " + std::to_string(call.args.size() - shownArgs) + " more";
    text += ")";
    if (!call.result.empty() && call.hash != native::setEntityVelocity && call.hash != native::setEngineHealth) {
        text += " ->";
        for (std::uint64_t r : call.result) {
            text += ' ';
            text += hex(r);
        }
    }
    return text;
}

FrameVerdict judgeFrame(State& state, std::span<const sim::Call> calls, bool complete) {
    FrameVerdict verdict;
    Frame frame(calls, complete, state.coverage);
    try {
        judgeInto(state, frame, verdict.stats);
    } catch (const Fault& f) {
        verdict.violation = Violation{f.at, withValues(f.message, state.tuning), {}};
        verdict.violation->record.message = verdict.violation->message;
    } catch (const NotRecorded& n) {
        verdict.unjudgeable = Unjudgeable{n.at, withValues(n.message, state.tuning), {}};
        verdict.unjudgeable->record.message = verdict.unjudgeable->message;
    } catch (const Ended&) {
    }
    return verdict;
}

std::optional<std::string> judgeRegister(const sim::Call& call) {
    if (call.args.size() != 2) return std::nullopt;
    const sim::Library& library = call.library;
    const std::uint64_t module = call.args[0], script = call.args[1];
    if (module != library.handle)
        return "scriptRegister's module handle must be the one its loader gave the library, " + hex(library.handle) +
               "; got " + describe(call);
    if (script < library.start || script >= library.end)
        return "scriptRegister's script must be a function inside the library, from " + hex(library.start) + " to " +
               hex(library.end) + "; got " + describe(call);
    return std::nullopt;
}

void RunJudge::judge(std::span<const sim::Call> frameCalls, bool complete) {
    if (stopped()) return;
    const std::size_t skip = calls == 0 && !frameCalls.empty() && frameCalls[0].fn == sim::Fn::scriptRegister;
    if (skip)
        if (std::optional<std::string> wrong = judgeRegister(frameCalls[0])) {
            frameStart = 0;
            frame = frameCalls[0].frame;
            verdict.violation = Violation{0, *wrong, {}};
            verdict.violation->record.message = *wrong;
            verdict.violation->record.frame = frame;
            verdict.violation->record.call = 1;
            calls += frameCalls.size();
            return;
        }
    const std::size_t start = calls + skip;
    calls += frameCalls.size();
    const std::span<const sim::Call> own = frameCalls.subspan(skip);
    if (own.empty()) return;
    const FrameVerdict f = judgeFrame(state, own, complete);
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
    judgedCalls += own.size();
    ++verdict.frames;
    if (f.stats.active) ++verdict.activeFrames;
    if (f.stats.launched) ++verdict.launches;
}

RunVerdict judgeRun(std::span<const sim::Call> calls, const Tuning& tuning) {
    RunJudge judge;
    judge.state.tuning = tuning;
    std::size_t at = 0;
    while (at < calls.size() && !judge.stopped()) {
        std::size_t end = at;
        // A leading scriptRegister belongs to no frame: it goes with the first.
        if (at == 0 && calls[0].fn == sim::Fn::scriptRegister) ++end;
        while (end < calls.size() && calls[end].fn != sim::Fn::scriptWait) ++end;
        const bool complete = end < calls.size();
        if (complete) ++end;
        judge.judge(calls.subspan(at, end - at), complete);
        at = end;
    }
    judge.verdict.coverage = judge.state.coverage;
    return judge.verdict;
}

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

std::string placeOf(int frame, std::size_t callInFrame) {
    return "(frame " + std::to_string(frame) + ", call " + std::to_string(callInFrame + 1) + ")";
}

}  // namespace rules
