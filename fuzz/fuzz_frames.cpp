// libFuzzer target: the plugin's native build runs frame after frame while
// every answer of its host comes from the fuzzer's bytes: native results of
// any value, nearby counts of any sign and size, key states and clock
// readings. After each frame the stand-in checks what the plugin did against
// a model of the frame and traps on the first difference.
//
// The real scriptMain runs, on a ucontext of its own, so the loop's order and
// its one scriptWait(0) per frame are checked as shipped. A context switch on
// the fuzzer's own thread is deterministic and costs next to nothing, where a
// thread per input would cost more than the frames themselves. The frames run
// on inside scriptWait; only the last one switches back to the fuzzer, and
// the script is then abandoned where it waits.
//
// How the bytes are spent: every host call takes what it needs, in call
// order; an exhausted input answers zeros and ends at the end of its frame.
//   clock      1 byte: below 0xF0 a step of byte x 25 ms forward; below 0xF8
//              a step back of (next byte + 1) s; else 8 raw bytes (FILETIME)
//   key        1 byte: below 0x80 up (0); below 0xF0 0x8000; else 2 raw bytes
//   handle     1 byte: below 0xF0 a small handle (byte % 40 - 4); else 4 raw
//   test       1 byte: below 0x40 0; below 0xF0 1; else 4 raw bytes
//   health     1 byte: below 0xF0 one of eight telling values; else 4 raw
//   model      1 byte: below 0xF0 byte % 4; else 4 raw bytes
//   count      1 byte: below 0xC0 byte % 8; below 0xD0 -(byte % 4); below
//              0xE0 96 + byte % 8; else 4 raw bytes; then one handle for
//              each entry the host writes (min(count, 100) of them)
//   float      1 byte: below 0xD0 one of 26 telling values; else 4 raw bytes
#include <sanitizer/allocator_interface.h>
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <ucontext.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "effects/vehicles.h"
#include "input/input.h"
#include "plugin/globals.h"
#include "plugin/natives.h"
#include "plugin/platform.h"
#include "plugin/scripthook.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID);

namespace {

[[noreturn]] void violation(const char* what) {
    std::fprintf(stderr, "fuzz_frames: %s\n", what);
    __builtin_trap();
}
void check(bool ok, const char* what) {
    if (!ok) violation(what);
}

// ---- the fuzzer's bytes ---------------------------------------------------

struct Bytes {
    const std::uint8_t* data = nullptr;
    std::size_t left = 0;

    std::uint8_t u8() {
        if (left == 0) return 0;
        --left;
        return *data++;
    }
    std::uint32_t u32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= std::uint32_t{u8()} << (8 * i);
        return v;
    }
    std::uint64_t u64() {
        std::uint64_t low = u32();
        return low | std::uint64_t{u32()} << 32;
    }
};
Bytes bytes;

// Entries the host leaves unwritten, and the elements nobody writes, hold
// handles of this form; no other answer ever carries one.
constexpr std::uint32_t canaryTag = 0x7CA50000u;
bool isCanary(std::uint32_t handle) { return (handle & 0xFFFF0000u) == canaryTag; }

std::int32_t handleAnswer() {
    const std::uint8_t b = bytes.u8();
    if (b < 0xF0) return b % 40 - 4;
    std::uint32_t raw = bytes.u32();
    if (isCanary(raw)) raw ^= 0x00010000u;
    return static_cast<std::int32_t>(raw);
}
std::uint32_t testAnswer() {
    const std::uint8_t b = bytes.u8();
    if (b < 0x40) return 0;
    if (b < 0xF0) return 1;
    return bytes.u32();
}
std::uint32_t healthAnswer() {
    static constexpr std::uint32_t values[] = {0, 1, 100, 999, 1000, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu};
    const std::uint8_t b = bytes.u8();
    if (b < 0xF0) return values[b % 8];
    return bytes.u32();
}
std::uint32_t modelAnswer() {
    const std::uint8_t b = bytes.u8();
    if (b < 0xF0) return b % 4;
    return bytes.u32();
}
std::int32_t countAnswer() {
    const std::uint8_t b = bytes.u8();
    if (b < 0xC0) return b % 8;
    if (b < 0xD0) return -(b % 4);
    if (b < 0xE0) return 96 + b % 8;
    return static_cast<std::int32_t>(bytes.u32());
}
float floatAnswer() {
    static const float values[] = {0.0f, -0.0f, 1.0f, -1.0f, 3.0f, 4.0f, 7.0f, 10.0f, -5.0f,
                                   30.0f, 49.9f, 50.0f, 35.36f, 100.0f, 700.0f, 1000.0f, 1001.0f,
                                   1e-40f, std::numeric_limits<float>::min(),
                                   std::numeric_limits<float>::max(),
                                   std::numeric_limits<float>::infinity(),
                                   -std::numeric_limits<float>::infinity(),
                                   std::numeric_limits<float>::quiet_NaN(),
                                   std::numeric_limits<float>::signaling_NaN(), 1e30f, 1e-30f};
    const std::uint8_t b = bytes.u8();
    if (b < 0xD0) return values[b % 26];
    const std::uint32_t bits = bytes.u32();
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

std::uint32_t bitsOf(float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}
float floatOf(std::uint64_t slot) {
    const std::uint32_t bits = static_cast<std::uint32_t>(slot);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}
// A 32-bit value in its argument slot: low half, upper half zero.
std::uint64_t slot(std::int32_t v) { return static_cast<std::uint32_t>(v); }
std::uint64_t slot(std::uint32_t v) { return v; }
std::uint64_t slot(float f) { return bitsOf(f); }
// The same value, or both not a number (arithmetic may change a NaN's payload).
bool sameFloat(float sent, float expected) {
    return bitsOf(sent) == bitsOf(expected) || (std::isnan(sent) && std::isnan(expected));
}

// ---- what the plugin called in the frame ----------------------------------

struct NativeCall {
    std::uint64_t hash = 0;
    std::uint64_t args[4] = {};
    int argCount = 0;
    std::uint32_t answer = 0;  // scalar results
    float vec[3] = {};         // vector results
    std::vector<std::int32_t> entries;  // nearbyVehicles: the entries written
};

enum class Stage { frameStart, clockRead, keyRead, natives };

struct Frame {
    Stage stage = Stage::frameStart;
    std::vector<NativeCall> calls;
    bool inCall = false;  // between nativeInit and nativeCall
};
Frame frame;

// The host's result block: scalars in the low half of the first slot,
// vectors at offsets 0, 8 and 16; the rest is garbage the plugin must ignore.
alignas(8) std::uint64_t resultSlots[3];

// ---- the model the frames are checked against -----------------------------

struct Model {
    std::vector<std::int32_t> oldestFirst;  // the tracked list, reversed
    bool enabled = false;                   // effectEnabled
    bool keyDown = false;                   // the poller's VK_ADD
    std::int64_t pressTime = 0;
    std::int64_t now = 0;
    std::uint64_t fileTime = 0;

    bool listed(std::int32_t h) const {
        return std::find(oldestFirst.begin(), oldestFirst.end(), h) != oldestFirst.end();
    }
};
Model model;

constexpr std::uint64_t startFileTime = 0x01DC000000000000ULL;
constexpr std::uint64_t unixEpochTicks = 116444736000000000ULL;
constexpr std::int64_t tapWindowTicks = 1500 * 10000;
constexpr int maxFrames = 256;
int framesRun = 0;

// Walks the frame's natives in the order the plugin must make them.
class Replay {
public:
    explicit Replay(const std::vector<NativeCall>& calls) : calls(calls) {}

    // The next call: that native, its first arguments as given, argCount in all.
    const NativeCall& next(std::uint64_t hash, std::initializer_list<std::uint64_t> args, const char* what,
                           int argCount = -1) {
        check(at < calls.size(), what);
        const NativeCall& call = calls[at++];
        check(call.hash == hash, what);
        check(call.argCount == (argCount < 0 ? static_cast<int>(args.size()) : argCount), what);
        int i = 0;
        for (std::uint64_t a : args) check(call.args[i++] == a, what);
        return call;
    }
    bool nextIs(std::uint64_t hash) const { return at < calls.size() && calls[at].hash == hash; }
    bool done() const { return at == calls.size(); }

    // A setEntityVelocity for entity with these floats (NaN matching NaN).
    const NativeCall& velocity(std::int32_t entity, float x, float y, float z, const char* what) {
        const NativeCall& call = next(natives::setEntityVelocity, {slot(entity)}, what, 4);
        for (int i = 1; i < 4; ++i) check(call.args[i] >> 32 == 0, "a float argument with its upper half set");
        check(sameFloat(floatOf(call.args[1]), x) && sameFloat(floatOf(call.args[2]), y) &&
                  sameFloat(floatOf(call.args[3]), z),
              what);
        return call;
    }

private:
    const std::vector<NativeCall>& calls;
    std::size_t at = 0;
};

// One nearby query: each entry the host wrote, in order, goes to the front
// unless it is listed already.
void modelQuery(Replay& r, std::int32_t character) {
    const NativeCall& call = r.next(natives::nearbyVehicles, {slot(character)}, "nearbyVehicles out of place", 2);
    for (std::int32_t h : call.entries)
        if (!model.listed(h)) model.oldestFirst.push_back(h);
}

void modelRefresh(Replay& r) {
    std::vector<std::int32_t>& list = model.oldestFirst;
    const std::int32_t c = static_cast<std::int32_t>(r.next(natives::localCharacter, {}, "refresh: localCharacter first").answer);
    if (r.next(natives::entityExists, {slot(c)}, "refresh: entityExists for the character").answer == 0) {
        list.clear();
        return;
    }
    // The prune: every listed vehicle, newest first, once.
    std::vector<std::int32_t> kept;
    for (auto it = list.rbegin(); it != list.rend(); ++it)
        if (r.next(natives::entityExists, {slot(*it)}, "prune: entityExists per listed vehicle, in list order").answer != 0)
            kept.push_back(*it);
    list.assign(kept.rbegin(), kept.rend());

    modelQuery(r, c);
    // The seat pass visits what was listed after the first query.
    const std::vector<std::int32_t> visited(list.rbegin(), list.rend());
    for (std::int32_t v : visited) {
        if (r.next(natives::seatCheck, {slot(v), slot(0)}, "seat pass: seatCheck per listed vehicle").answer == 0) continue;
        const std::int32_t occupant = static_cast<std::int32_t>(r.next(natives::seatOccupant, {slot(v), slot(0)}, "seat pass: seatOccupant after a nonzero seatCheck").answer);
        modelQuery(r, occupant);
    }
}

void modelGround(Replay& r, std::int32_t v) {
    // The speed-up: the write, if any, comes right after the first reading.
    const NativeCall& reading = r.next(natives::entityVelocity, {slot(v)}, "ground vehicle: entityVelocity after the model tests");
    const float vx = reading.vec[0], vy = reading.vec[1], vz = reading.vec[2];
    const float s = std::sqrt(vy * vy + vx * vx);
    bool write = false;
    float nx = 0.0f, ny = 0.0f;
    if (!(s >= 50.0f)) {
        const float sum = std::fabs(vx) + std::fabs(vy);
        if (sum != 0.0f) {
            const float k = 1.0f / sum;
            nx = (vx * 50.0f) * k;
            ny = (vy * 50.0f) * k;
            write = std::isfinite(nx) && std::isfinite(ny);
        }
    }
    if (r.nextIs(natives::setEntityVelocity)) {
        const NativeCall& call = r.next(natives::setEntityVelocity, {slot(v)}, "speed-up: setEntityVelocity for the vehicle", 4);
        check(std::isfinite(floatOf(call.args[1])) && std::isfinite(floatOf(call.args[2])), "speed-up sent a non-finite x or y");
        check(call.args[3] == slot(vz), "speed-up changed the reported z");
        check(write, "speed-up wrote where it must not");
        check(call.args[1] == slot(nx) && call.args[2] == slot(ny), "speed-up: x or y differs from its formula");
    } else {
        check(!write, "speed-up missing");
    }

    // The throw, from a fresh reading.
    const std::uint32_t health = r.next(natives::entityHealth, {slot(v)}, "throw: entityHealth").answer;
    const std::uint32_t maxHealth = r.next(natives::entityMaxHealth, {slot(v)}, "throw: entityMaxHealth").answer;
    if (!(health < maxHealth)) return;
    if (r.next(natives::isOnAllWheels, {slot(v)}, "throw: isOnAllWheels for a damaged vehicle").answer == 0) return;
    const NativeCall& fresh = r.next(natives::entityVelocity, {slot(v)}, "throw: a fresh entityVelocity");
    r.velocity(v, fresh.vec[0] * 0.5f, fresh.vec[1] * 0.5f, fresh.vec[2] + 33.0f, "throw: setEntityVelocity from the fresh reading");
}

// The natives of a frame with the effect on; returns whether it launched.
bool modelActiveFrame(Replay& r) {
    modelRefresh(r);

    const std::int32_t reported = static_cast<std::int32_t>(r.next(natives::localCharacter, {}, "pass: localCharacter").answer);
    const std::int32_t character = r.next(natives::entityExists, {slot(reported)}, "pass: entityExists").answer != 0 ? reported : 0;
    std::int32_t own = 0;
    if (r.next(natives::isCharacterInAnyVehicle, {slot(character), slot(1)}, "pass: isCharacterInAnyVehicle").answer != 0)
        own = static_cast<std::int32_t>(r.next(natives::vehicleOfCharacter, {slot(character), slot(1)}, "pass: vehicleOfCharacter").answer);
    bool launched = false;
    if (r.next(natives::entityHealth, {slot(character)}, "pass: entityHealth of the character").answer == 0) {
        r.velocity(character, 0.0f, 0.0f, 120.0f, "launch: setEntityVelocity (0, 0, 120)");
        launched = true;
    }
    const NativeCall& ref = r.next(natives::entityPosition, {slot(own), slot(1)}, "pass: entityPosition of the own vehicle");
    const float rx = ref.vec[0], ry = ref.vec[1];

    for (auto it = model.oldestFirst.rbegin(); it != model.oldestFirst.rend(); ++it) {
        const std::int32_t v = *it;
        if (v == own) continue;
        const std::uint32_t m = r.next(natives::entityModel, {slot(v)}, "walk: entityModel per listed vehicle, in list order").answer;
        bool aircraft = r.next(natives::isHelicopterModel, {slot(m)}, "walk: isHelicopterModel").answer != 0;
        if (!aircraft) aircraft = r.next(natives::isPlaneModel, {slot(m)}, "walk: isPlaneModel").answer != 0;
        if (aircraft) {
            const NativeCall& p = r.next(natives::entityPosition, {slot(v), slot(1)}, "engine cut: entityPosition");
            const float dy = ry - p.vec[1];
            const float dx = rx - p.vec[0];
            const float d2 = dy * dy + dx * dx;
            if (!(d2 > 1000000.0f)) r.next(natives::setEngineHealth, {slot(v), 0}, "engine cut: setEngineHealth(v, 0)");
        } else {
            modelGround(r, v);
        }
    }
    check(r.done(), "natives beyond the frame's sequence");
    return launched;
}

// ---- the frame's end -------------------------------------------------------

Input* poller = nullptr;  // the one scriptMain built for this input

void checkFrame() {
    for (const NativeCall& call : frame.calls) {
        // Every native but the model tests and localCharacter takes a handle first.
        if (call.hash == natives::isHelicopterModel || call.hash == natives::isPlaneModel || call.argCount == 0) continue;
        check(!isCanary(static_cast<std::uint32_t>(call.args[0])), "a handle the host never reported (beyond the count or the 100th entry, or a slot nobody writes)");
    }

    if (frame.stage == Stage::keyRead) {
        check(!model.enabled && !effectEnabled, "a frame with the effect on made no native call");
    } else {
        check(model.enabled, "a frame with the effect off made a native call");
        Replay r(frame.calls);
        if (modelActiveFrame(r)) model.enabled = false;
    }
    check(effectEnabled == model.enabled, "effectEnabled differs from taps and launches");
    check(poller && poller->keyDown[0] == model.keyDown, "the poller's key state differs");

    // The tracked list: the model's, newest first; no handle twice.
    std::vector<std::int32_t> seen;
    for (const VehicleNode* node = trackedVehicles->next; node; node = node->next) {
        check(seen.size() < model.oldestFirst.size(), "the tracked list is longer than its model");
        check(!isCanary(static_cast<std::uint32_t>(node->vehicle)), "the tracked list holds a handle the host never reported");
        seen.push_back(node->vehicle);
    }
    std::vector<std::int32_t> sorted = seen;
    std::sort(sorted.begin(), sorted.end());
    check(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end(), "the tracked list holds a handle twice");
    check(std::equal(seen.begin(), seen.end(), model.oldestFirst.rbegin(), model.oldestFirst.rend()),
          "the tracked list differs from its model (newest first)");
}

// ---- running the script ----------------------------------------------------

void (*registeredScript)() = nullptr;
ucontext_t fuzzerContext, scriptContext;
alignas(64) char scriptStack[1 << 20];
const void* fuzzerStackBottom = nullptr;
std::size_t fuzzerStackSize = 0;

// The first allocation after the script starts and before it first calls
// its host is the poller; it is freed when the input is done. Per thread, so
// that nothing libFuzzer's own threads allocate is taken for it.
thread_local bool capturingPoller = false;
const volatile void* pollerBlock = nullptr;
std::size_t pollerBlockSize = 0;
void mallocHook(const volatile void* block, std::size_t size) {
    if (!capturingPoller) return;
    capturingPoller = false;
    pollerBlock = block;
    pollerBlockSize = size;
}
void freeHook(const volatile void*) {}

void hostEntered() {
    if (!capturingPoller && pollerBlock && !poller) {
        check(pollerBlockSize == sizeof(Input), "scriptMain's first allocation is not the poller");
        poller = static_cast<Input*>(const_cast<void*>(pollerBlock));
        check(poller->keyCount == 1 && poller->keyCodes[0] == VK_ADD, "the poller does not watch VK_ADD alone");
    }
    capturingPoller = false;
    check(poller != nullptr, "scriptMain called its host before it built the poller");
}

void scriptEntry() {
    __sanitizer_finish_switch_fiber(nullptr, &fuzzerStackBottom, &fuzzerStackSize);
    registeredScript();
    violation("scriptMain returned");
}

void freeTrackedVehicles() {
    while (VehicleNode* first = trackedVehicles->next) {
        trackedVehicles->next = first->next;
        delete first;
    }
}

}  // namespace

// ---- the host's functions --------------------------------------------------

extern "C" void scriptRegister(HINSTANCE, void (*script)()) { registeredScript = script; }

extern "C" void GetSystemTimeAsFileTime(LPFILETIME out) {
    hostEntered();
    check(frame.stage == Stage::frameStart, "the clock read other than once, first in a frame");
    frame.stage = Stage::clockRead;
    const std::uint8_t b = bytes.u8();
    if (b < 0xF0)
        model.fileTime += std::uint64_t{b} * 250000;
    else if (b < 0xF8)
        model.fileTime -= (std::uint64_t{bytes.u8()} + 1) * 10000000;
    else
        model.fileTime = bytes.u64();
    model.now = static_cast<std::int64_t>(model.fileTime - unixEpochTicks);
    out->dwLowDateTime = static_cast<DWORD>(model.fileTime & 0xFFFFFFFFu);
    out->dwHighDateTime = static_cast<DWORD>(model.fileTime >> 32);
}

extern "C" SHORT GetAsyncKeyState(int vKey) {
    hostEntered();
    check(frame.stage == Stage::clockRead, "GetAsyncKeyState other than once, after the clock");
    check(vKey == VK_ADD, "GetAsyncKeyState for a key other than VK_ADD");
    frame.stage = Stage::keyRead;
    const std::uint8_t b = bytes.u8();
    SHORT state = 0;
    if (b >= 0xF0) {
        const std::uint16_t raw = static_cast<std::uint16_t>(bytes.u8() | bytes.u8() << 8);
        std::memcpy(&state, &raw, sizeof state);
    } else if (b >= 0x80) {
        state = static_cast<SHORT>(0x8000 - 0x10000);
    }
    const bool down = state != 0;
    if (!model.keyDown && down) {
        model.pressTime = model.now;
        model.keyDown = true;
    } else if (model.keyDown && !down) {
        const std::int64_t hold = static_cast<std::int64_t>(static_cast<std::uint64_t>(model.now) -
                                                            static_cast<std::uint64_t>(model.pressTime));
        if (hold <= tapWindowTicks) model.enabled = !model.enabled;
        model.keyDown = false;
    }
    return state;
}

extern "C" void nativeInit(std::uint64_t hash) {
    hostEntered();
    check(frame.stage == Stage::keyRead || frame.stage == Stage::natives, "a native before the key poll");
    check(!frame.inCall, "nativeInit before the previous nativeCall");
    frame.stage = Stage::natives;
    frame.inCall = true;
    frame.calls.emplace_back();
    frame.calls.back().hash = hash;
}

extern "C" void nativePush64(std::uint64_t value) {
    check(frame.inCall, "nativePush64 outside a native call");
    NativeCall& call = frame.calls.back();
    check(call.argCount < 4, "more than four arguments");
    call.args[call.argCount++] = value;
}

extern "C" std::uint64_t* nativeCall() {
    check(frame.inCall, "nativeCall without nativeInit");
    frame.inCall = false;
    NativeCall& call = frame.calls.back();
    std::memset(resultSlots, 0xA5, sizeof resultSlots);
    auto scalar = [&](std::uint32_t v) {
        call.answer = v;
        std::memcpy(resultSlots, &v, sizeof v);
    };
    auto vector = [&] {
        unsigned char* out = reinterpret_cast<unsigned char*>(resultSlots);
        for (int i = 0; i < 3; ++i) {
            call.vec[i] = floatAnswer();
            std::memcpy(out + 8 * i, &call.vec[i], sizeof(float));
        }
    };
    const std::uint64_t h = call.hash;
    if (h == natives::localCharacter || h == natives::vehicleOfCharacter || h == natives::seatOccupant) {
        scalar(static_cast<std::uint32_t>(handleAnswer()));
    } else if (h == natives::entityExists || h == natives::isCharacterInAnyVehicle || h == natives::isHelicopterModel ||
               h == natives::isPlaneModel || h == natives::isOnAllWheels || h == natives::seatCheck) {
        scalar(testAnswer());
    } else if (h == natives::entityHealth || h == natives::entityMaxHealth) {
        scalar(healthAnswer());
    } else if (h == natives::entityModel) {
        scalar(modelAnswer());
    } else if (h == natives::entityPosition || h == natives::entityVelocity) {
        vector();
    } else if (h == natives::setEntityVelocity || h == natives::setEngineHealth) {
        // No result.
    } else if (h == natives::nearbyVehicles) {
        check(call.argCount == 2, "nearbyVehicles without its buffer");
        auto* buffer = reinterpret_cast<std::int32_t*>(call.args[1]);
        constexpr std::size_t bufferBytes = 4 * (2 + 2 * 100);
        check(__asan_region_is_poisoned(buffer, bufferBytes) == nullptr, "the query buffer is smaller than 100 entries");
        // Past entry 99 lies the buffer's redzone: a read there is reported.
        check(__asan_address_is_poisoned(reinterpret_cast<char*>(buffer) + bufferBytes), "no redzone guards the query buffer's end");
        check(buffer[0] == 100, "the query buffer's capacity is not 100");
        const std::int32_t count = countAnswer();
        const std::int32_t written = std::clamp(count, 0, 100);
        for (std::int32_t e = 1; e < 2 + 2 * 100; ++e) buffer[e] = static_cast<std::int32_t>(canaryTag | static_cast<std::uint32_t>(e));
        for (std::int32_t i = 0; i < written; ++i) {
            buffer[2 + 2 * i] = handleAnswer();
            call.entries.push_back(buffer[2 + 2 * i]);
        }
        scalar(static_cast<std::uint32_t>(count));
    } else {
        violation("a native outside the table");
    }
    return resultSlots;
}

extern "C" void scriptWait(DWORD ms) {
    hostEntered();
    check(ms == 0, "scriptWait with other than 0");
    check(frame.stage == Stage::keyRead || frame.stage == Stage::natives, "scriptWait before the frame's key poll");
    check(!frame.inCall, "scriptWait inside a native call");
    checkFrame();
    frame.stage = Stage::frameStart;
    frame.calls.clear();
    if (bytes.left == 0 || ++framesRun >= maxFrames) {
        // Leave the script parked here for good: this fiber is not resumed.
        __sanitizer_start_switch_fiber(nullptr, fuzzerStackBottom, fuzzerStackSize);
        swapcontext(&scriptContext, &fuzzerContext);
        violation("an abandoned script resumed");
    }
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    check(__sanitizer_install_malloc_and_free_hooks(mallocHook, freeHook) != 0, "malloc hooks not installed");
    DllMain(reinterpret_cast<HINSTANCE>(0x180000000), DLL_PROCESS_ATTACH, nullptr);
    check(registeredScript == scriptMain, "the entry point did not register scriptMain");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A fresh start, as after a load: effect off, empty list, a new poller.
    effectEnabled = false;
    freeTrackedVehicles();
    bytes = Bytes{data, size};
    model = Model{};
    model.fileTime = startFileTime;
    frame = Frame{};
    framesRun = 0;
    poller = nullptr;
    pollerBlock = nullptr;

    __asan_unpoison_memory_region(scriptStack, sizeof scriptStack);
    getcontext(&scriptContext);
    scriptContext.uc_stack.ss_sp = scriptStack;
    scriptContext.uc_stack.ss_size = sizeof scriptStack;
    scriptContext.uc_link = nullptr;
    makecontext(&scriptContext, scriptEntry, 0);

    capturingPoller = true;
    void* fakeStack = nullptr;
    __sanitizer_start_switch_fiber(&fakeStack, scriptStack, sizeof scriptStack);
    swapcontext(&fuzzerContext, &scriptContext);
    __sanitizer_finish_switch_fiber(fakeStack, nullptr, nullptr);

    // The poller is never released by the plugin; the harness frees it so
    // that each input leaves the heap as it found it.
    check(poller != nullptr, "no poller");
    delete[] poller->keyDown;
    delete[] poller->pressTime;
    delete[] poller->keyCodes;
    poller->Input::~Input();
    ::operator delete(poller);
    poller = nullptr;
    freeTrackedVehicles();
    effectEnabled = false;
    return 0;
}
