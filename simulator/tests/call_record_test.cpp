// The host's record of a run, made directly through its functions: a frame's
// records reused from frame to frame, the entity lookups that it remembers,
// and what it keeps of a call that does not fit.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "plugin/natives.h"
#include "plugin/platform.h"
#include "plugin/scripthook.h"
#include "simhost/native/native_host.h"
#include "simhost/world/host.h"
#include "simhost/world/scenario.h"

namespace {

std::uint32_t low(std::uint64_t slot) { return static_cast<std::uint32_t>(slot); }

std::uint32_t ask(sim::Host& host, std::uint64_t hash, std::int32_t handle) {
    host.nativeInit(hash);
    host.nativePush64(static_cast<std::uint32_t>(handle));
    return low(host.nativeCall()[0]);
}

// How the host is driven: keeping the whole record and answering every call
// the general way, or as a long run does, a frame at a time with the world
// held, where a found entity is answered the short way.
struct Mode {
    const char* name;
    bool longRun;
};
const Mode modes[] = {{"whole record", false}, {"long run", true}};

// Asks for one health in a frame of its own; the world changes between frames.
std::uint32_t healthInFrame(sim::Host& host, const Mode& mode, std::int32_t handle) {
    if (mode.longRun) host.holdWorld();
    const std::uint32_t health = ask(host, natives::entityHealth, handle);
    // Asked twice: the second is answered from what the first found.
    EXPECT_EQ(ask(host, natives::entityHealth, handle), health) << "handle " << handle;
    host.scriptWait(0);
    if (mode.longRun) host.releaseWorld();
    return health;
}

TEST(CallRecord, AnEntityIsLookedUpAfreshOnceTheWorldsEntitiesChange) {
    struct Step {
        const char* what;
        std::function<void(sim::World&)> change;
        std::int32_t handle;
        std::uint32_t health;
    };
    const Step steps[] = {
        {"as the world starts", [](sim::World&) {}, 5, 100},
        {"its health changed", [](sim::World& w) { w.entity(5).health = 200; }, 5, 200},
        {"removed", [](sim::World& w) { w.remove(5); }, 5, 0},
        {"added again", [](sim::World& w) { w.entity(5).health = 300; }, 5, 300},
        // 261 and 5 share the place where the host remembers them.
        {"another in its place", [](sim::World& w) { w.entity(261).health = 7; }, 261, 7},
        {"the first one again", [](sim::World&) {}, 5, 300},
        {"erased through the map", [](sim::World& w) { w.entities.erase(w.entities.find(261)); }, 261, 0},
        {"the whole world replaced",
         [](sim::World& w) {
             sim::World other;
             other.entity(5).health = 42;
             w = other;
         },
         5, 42},
        {"the map cleared", [](sim::World& w) { w.entities.clear(); }, 5, 0},
        {"emplaced",
         [](sim::World& w) {
             w.entities.emplace(5, sim::Entity{1, 55});
         },
         5, 55},
        {"another tried in",
         [](sim::World& w) {
             w.entities.try_emplace(517, sim::Entity{1, 8});
         },
         517, 8},
        {"one assigned in",
         [](sim::World& w) {
             w.entities.insert_or_assign(773, sim::Entity{1, 9});
         },
         773, 9},
        {"the first after both", [](sim::World&) {}, 5, 55},
    };
    for (const Mode& mode : modes) {
        SCOPED_TRACE(mode.name);
        sim::Host host;
        std::vector<std::vector<std::uint32_t>> framesSeen;
        if (mode.longRun) {
            host.keepCalls = false;
            host.onFrame = [&](int, const sim::World&, std::span<const sim::Call> calls) {
                framesSeen.emplace_back();
                for (const sim::Call& c : calls)
                    if (c.fn == sim::Fn::native) framesSeen.back().push_back(low(c.result[0]));
            };
        }
        host.world.entity(5).health = 100;
        for (const Step& step : steps) {
            SCOPED_TRACE(step.what);
            step.change(host.world);
            EXPECT_EQ(healthInFrame(host, mode, step.handle), step.health);
        }
        if (mode.longRun) {
            ASSERT_EQ(framesSeen.size(), std::size(steps));
            for (std::size_t i = 0; i < framesSeen.size(); ++i)
                EXPECT_EQ(framesSeen[i], (std::vector<std::uint32_t>{steps[i].health, steps[i].health})) << i;
        }
    }
}

// Every native that reads its entity, answered both ways: each field holds
// a value no other field holds, so an answer read from the wrong field, or
// a vector of the wrong three, shows. The second ask is answered from what
// the first found (the short way, in a long run), and so is an absent
// handle's.
TEST(CallRecord, EachNativeReadingItsEntityAnswersItsOwnFieldBothWays) {
    auto bits = [](float f) {
        std::uint32_t b;
        std::memcpy(&b, &f, sizeof b);
        return b;
    };
    sim::Entity e;
    e.exists = 11;
    e.health = 12;
    e.maxHealth = 13;
    e.inAnyVehicle = 14;
    e.vehicle = -15;
    e.model = 16;
    e.onAllWheels = 17;
    e.seatCheck = 18;
    e.seatOccupant = -19;
    const float position[3] = {1.5f, 2.5f, 3.5f}, velocity[3] = {-4.5f, 5.25f, 6.75f};
    std::memcpy(e.position, position, sizeof position);
    std::memcpy(e.velocity, velocity, sizeof velocity);
    struct Case {
        std::uint64_t hash;
        std::vector<std::uint32_t> present;  // the low halves of the slots read
        std::uint32_t absent;                // the first slot's for an absent handle
    };
    const Case cases[] = {
        {natives::entityExists, {11}, 0},
        {natives::entityHealth, {12}, 0},
        {natives::entityMaxHealth, {13}, 0},
        {natives::isCharacterInAnyVehicle, {14}, 0},
        {natives::vehicleOfCharacter, {static_cast<std::uint32_t>(-15)}, 0},
        {natives::entityModel, {16}, 0},
        {natives::isOnAllWheels, {17}, 0},
        {natives::seatCheck, {18}, 0},
        {natives::seatOccupant, {static_cast<std::uint32_t>(-19)}, 0},
        {natives::entityPosition, {bits(1.5f), bits(2.5f), bits(3.5f)}, 0},
        {natives::entityVelocity, {bits(-4.5f), bits(5.25f), bits(6.75f)}, 0},
    };
    for (const Mode& mode : modes) {
        SCOPED_TRACE(mode.name);
        sim::Host host;
        if (mode.longRun) {
            host.keepCalls = false;
            host.onFrame = [](int, const sim::World&, std::span<const sim::Call>) {};
            host.holdWorld();
        }
        host.world.entities[7] = e;
        for (const Case& c : cases) {
            SCOPED_TRACE(sim::nativeName(c.hash));
            for (int time = 0; time < 2; ++time) {
                host.nativeInit(c.hash);
                host.nativePush64(7);
                const std::uint64_t* slots = host.nativeCall();
                std::vector<std::uint32_t> read;
                for (std::size_t i = 0; i < c.present.size(); ++i) read.push_back(low(slots[i]));
                EXPECT_EQ(read, c.present) << "ask " << time;
                EXPECT_EQ(ask(host, c.hash, 8), c.absent) << "absent, ask " << time;
            }
        }
        if (mode.longRun) host.releaseWorld();
    }
}

TEST(CallRecord, ASetVelocityReachesTheEntityFoundBeforeIt) {
    for (const Mode& mode : modes) {
        SCOPED_TRACE(mode.name);
        sim::Host host;
        if (mode.longRun) {
            host.keepCalls = false;
            host.onFrame = [](int, const sim::World&, std::span<const sim::Call>) {};
            host.holdWorld();
        }
        host.world.entity(9).velocity[0] = 1.0f;
        ask(host, natives::entityExists, 9);
        host.nativeInit(natives::setEntityVelocity);
        host.nativePush64(9);
        for (const float v : {3.0f, 4.0f, 5.0f}) {
            std::uint32_t bits;
            std::memcpy(&bits, &v, sizeof bits);
            host.nativePush64(bits);
        }
        host.nativeCall();
        if (mode.longRun) host.releaseWorld();
        EXPECT_EQ(host.world.entities.at(9).velocity[0], 3.0f);
        EXPECT_EQ(host.world.entities.at(9).velocity[1], 4.0f);
        EXPECT_EQ(host.world.entities.at(9).velocity[2], 5.0f);
    }
}

TEST(CallRecord, ArgumentSlotsPastTheRecordsCapacityAreDroppedAndTheFrameNamed) {
    struct Case {
        std::size_t pushed;
        std::size_t kept;
        int flaggedFrame;
    };
    const Case cases[] = {{0, 0, -1},
                          {4, 4, -1},
                          {sim::maxArgs, sim::maxArgs, -1},
                          {sim::maxArgs + 1, sim::maxArgs, 2},
                          {40, sim::maxArgs, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pushed);
        sim::Host host;
        host.scriptWait(0);
        host.scriptWait(0);
        host.nativeInit(natives::entityExists);
        for (std::size_t i = 0; i < c.pushed; ++i) host.nativePush64(100 + i);
        host.nativeCall();
        // A later call that fits does not move the frame named.
        host.scriptWait(0);
        ask(host, natives::entityExists, 1);
        const sim::Call& call = host.calls[2];
        ASSERT_EQ(call.fn, sim::Fn::native);
        ASSERT_EQ(call.args.size(), c.kept);
        for (std::size_t i = 0; i < c.kept; ++i) EXPECT_EQ(call.args[i], 100 + i);
        EXPECT_EQ(host.tooManyArgsFrame, c.flaggedFrame);
        EXPECT_EQ(host.calls.back().args, std::vector<std::uint64_t>{1});
    }
}

// A frame's record holds maxFrameCalls calls; the next one, of any kind,
// is handed to onTooManyCalls with its frame, from inside that call, and
// the frames before, however full, are not.
TEST(CallRecord, AFramesRecordHoldsAMillionCallsAndTheNextIsTooMany) {
    struct TooMany {
        int frame;
    };
    struct Case {
        const char* name;
        bool keyPoll;  // the call past the bound is a key poll, not a native
    };
    for (const Case c : {Case{"native", false}, Case{"key poll", true}}) {
        SCOPED_TRACE(c.name);
        sim::Host host;
        host.keepCalls = false;
        std::vector<std::size_t> frameSizes;
        host.onFrame = [&](int, const sim::World&, std::span<const sim::Call> calls) {
            frameSizes.push_back(calls.size());
        };
        host.onTooManyCalls = [](int frame) { throw TooMany{frame}; };
        host.scriptWait(0);
        // Frame 1 full to the bound, its scriptWait the last call.
        host.holdWorld();
        for (std::size_t i = 0; i + 1 < sim::maxFrameCalls; ++i) ask(host, natives::entityExists, 1);
        host.scriptWait(0);
        host.releaseWorld();
        ASSERT_EQ(frameSizes, (std::vector<std::size_t>{1, sim::maxFrameCalls}));
        // Frame 2: the bound, then one more.
        host.holdWorld();
        for (std::size_t i = 0; i < sim::maxFrameCalls; ++i) ask(host, natives::entityExists, 1);
        int frame = -1;
        try {
            if (c.keyPoll) {
                host.getAsyncKeyState(0x6B);
            } else {
                ask(host, natives::entityExists, 1);
            }
        } catch (const TooMany& e) {
            frame = e.frame;
        }
        host.releaseWorld();
        EXPECT_EQ(frame, 2);
    }
}

// A call of another kind made between a native's nativeInit and its
// nativeCall is recorded first; the native keeps its hash and slots, in the
// next frame too when a scriptWait came between.
TEST(CallRecord, ACallBetweenANativesInitAndItsCallIsRecordedBeforeIt) {
    struct Case {
        const char* between;
        sim::Fn fn;
        int nativeFrame;
    };
    const Case cases[] = {
        {"GetAsyncKeyState", sim::Fn::GetAsyncKeyState, 0},
        {"GetSystemTimeAsFileTime", sim::Fn::GetSystemTimeAsFileTime, 0},
        {"scriptWait", sim::Fn::scriptWait, 1},
    };
    for (const Mode& mode : modes) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(mode.name) + ", " + c.between);
            sim::Host host;
            std::vector<sim::Call> seen;  // copies, as the frame's records are reused
            if (mode.longRun) {
                host.keepCalls = false;
                host.onFrame = [&](int, const sim::World&, std::span<const sim::Call> calls) {
                    seen.insert(seen.end(), calls.begin(), calls.end());
                };
            }
            host.world.entity(5).health = 77;
            host.nativeInit(natives::entityHealth);
            host.nativePush64(5);
            if (c.fn == sim::Fn::GetAsyncKeyState) host.getAsyncKeyState(107);
            if (c.fn == sim::Fn::GetSystemTimeAsFileTime) host.getSystemTimeAsFileTime();
            if (c.fn == sim::Fn::scriptWait) host.scriptWait(0);
            host.nativePush64(6);
            EXPECT_EQ(low(host.nativeCall()[0]), 77u);
            host.endRun();
            const std::vector<sim::Call>& calls = mode.longRun ? seen : host.calls;
            ASSERT_EQ(calls.size(), 2u);
            EXPECT_EQ(calls[0].fn, c.fn);
            EXPECT_EQ(calls[0].hash, 0u);
            EXPECT_TRUE(calls[0].args.empty());
            EXPECT_EQ(calls[1].fn, sim::Fn::native);
            EXPECT_EQ(calls[1].name, "entityHealth");
            EXPECT_EQ(calls[1].frame, c.nativeFrame);
            EXPECT_EQ(calls[1].args, (std::vector<std::uint64_t>{5, 6}));
        }
    }
}

// What only some kinds of call set (a key, a clock, a wait's time, a nearby
// query's capacity and handles) is gone from a record slot that a native
// takes in a later frame, and a copy of a nearby query keeps its handles
// after the frame's buffers are reused.
TEST(CallRecord, ASlotReusedByANativeCarriesNothingOfTheCallBefore) {
    sim::Host host;
    host.keepCalls = false;
    std::vector<std::vector<sim::Call>> frames;
    host.onFrame = [&](int, const sim::World&, std::span<const sim::Call> calls) {
        frames.emplace_back(calls.begin(), calls.end());
    };
    host.world.keys[107] = -32768;
    host.world.setNearby(1, {11, 12, 13});
    std::int32_t buffer[1 + 2 * 4] = {4};
    auto query = [&] {
        host.nativeInit(natives::nearbyVehicles);
        host.nativePush64(1);
        host.nativePush64(reinterpret_cast<std::uintptr_t>(buffer));
        host.nativeCall();
    };
    // Frame 0: the clock, a key, a query, a wait of 7 ms. Frame 1: a query
    // answered differently. Frame 2: five natives in the same slots.
    host.getSystemTimeAsFileTime();
    host.getAsyncKeyState(107);
    query();
    host.scriptWait(7);
    host.world.setNearby(1, {21});
    query();
    host.scriptWait(0);
    for (int i = 0; i < 4; ++i) ask(host, natives::entityExists, i);
    host.scriptWait(0);

    ASSERT_EQ(frames.size(), 3u);
    ASSERT_EQ(frames[0].size(), 4u);
    EXPECT_EQ(frames[0][0].fileTime, host.world.fileTime);
    EXPECT_EQ(frames[0][1].vk, 107);
    EXPECT_EQ(frames[0][1].keyResult, -32768);
    EXPECT_EQ(frames[0][2].capacity, 4);
    EXPECT_EQ(frames[0][2].entries, (std::vector<std::int32_t>{11, 12, 13}));
    EXPECT_EQ(frames[0][3].ms, 7u);
    ASSERT_EQ(frames[1].size(), 2u);
    EXPECT_EQ(frames[1][0].entries, std::vector<std::int32_t>{21});
    ASSERT_EQ(frames[2].size(), 5u);
    for (const sim::Call& c : frames[2]) {
        SCOPED_TRACE(std::string(sim::fnName(c.fn)) + " " + std::string(c.name));
        EXPECT_EQ(c.fileTime, 0u);
        EXPECT_EQ(c.vk, 0);
        EXPECT_EQ(c.keyResult, 0);
        EXPECT_EQ(c.capacity, 0);
        EXPECT_TRUE(c.entries.empty());
    }
    for (int i = 0; i < 4; ++i) EXPECT_EQ(frames[2][i].args, std::vector<std::uint64_t>{std::uint64_t(i)});
    EXPECT_EQ(frames[2][4].fn, sim::Fn::scriptWait);
    EXPECT_EQ(frames[2][4].ms, 0u);
}

}  // namespace

// ---------------------------------------------------------------- a real host's ways

// Upper halves drawn call by call: every slot its own, from the seed and the
// call's number in the run, over the answer's low half, in the record as
// the plugin read them; a native's own upper halves still win.
TEST(HostWays, UpperHalvesDrawnCallByCallBothWays) {
    constexpr std::uint64_t seed = 0x1234'5678'9ABC'DEF1ull;
    for (const Mode& mode : modes) {
        SCOPED_TRACE(mode.name);
        sim::Host host;
        std::vector<sim::Call> seen;
        if (mode.longRun) {
            host.keepCalls = false;
            host.onFrame = [&](int, const sim::World&, std::span<const sim::Call> calls) {
                seen.assign(calls.begin(), calls.end());
            };
        }
        host.world.entity(5).health = 100;
        host.world.entity(5).position[1] = 2.0f;
        host.world.upperHalfSeed = seed;
        host.scriptRegister(0x180000000, 0x180001000);  // call 0
        // A first frame finds the entity; the second asks again, the short way in a long run.
        for (int frame = 0; frame < 2; ++frame) {
            if (mode.longRun) host.holdWorld();
            const std::uint64_t first = 1 + 4 * static_cast<std::uint64_t>(frame);
            std::vector<std::uint64_t> slots;
            for (std::uint64_t hash : {natives::entityHealth, natives::entityHealth, natives::entityPosition}) {
                host.nativeInit(hash);
                host.nativePush64(5);
                const std::uint64_t* answer = host.nativeCall();
                slots.insert(slots.end(), answer, answer + 3);
            }
            host.scriptWait(0);
            if (mode.longRun) host.releaseWorld();
            const std::uint32_t lows[9] = {100, 0, 0, 100, 0, 0, 0, 0x40000000u, 0};
            for (std::size_t i = 0; i < 9; ++i) {
                const std::uint64_t call = first + i / 3;
                EXPECT_EQ(slots[i] >> 32, sim::upperHalvesDrawn(seed, call)[i % 3])
                    << "frame " << frame << " slot " << i;
                EXPECT_EQ(low(slots[i]), lows[i]) << "frame " << frame << " slot " << i;
            }
            EXPECT_NE(slots[0] >> 32, slots[3] >> 32) << "the same native's two calls";
            EXPECT_NE(slots[0] >> 32, slots[1] >> 32) << "two slots of one call";
            EXPECT_NE(slots[1] >> 32, slots[2] >> 32) << "two slots of one call";
            const std::vector<sim::Call>& record = mode.longRun ? seen : host.calls;
            // A long run's first frame holds the registration first.
            const std::size_t at = mode.longRun ? (frame == 0 ? 1 : 0) : first;
            ASSERT_GT(record.size(), at + 2);
            EXPECT_EQ(record[at].result[0], slots[0]);
            EXPECT_EQ(record[at + 2].result[2], slots[8]);
        }
        host.world.upperHalves[natives::entityHealth] = {7, 7, 7};
        host.nativeInit(natives::entityHealth);
        host.nativePush64(5);
        EXPECT_EQ(host.nativeCall()[0], std::uint64_t{7} << 32 | 100);
    }
}

// One result buffer for every call, or each answer kept where it was given
// for a while: what a pointer kept from an earlier call reads.
TEST(HostWays, AKeptResultPointerReadsTheLatestAnswerOnlyWhenTheBufferIsShared) {
    for (const Mode& mode : modes)
        for (const bool shared : {true, false}) {
            SCOPED_TRACE(std::string(mode.name) + (shared ? ", shared" : ", kept in turn"));
            sim::Host host;
            if (mode.longRun) {
                host.keepCalls = false;
                host.onFrame = [](int, const sim::World&, std::span<const sim::Call>) {};
            }
            host.world.sharedResult = shared;
            for (std::int32_t h = 1; h <= 3; ++h) host.world.entity(h).health = 100 * static_cast<std::uint32_t>(h);
            for (int frame = 0; frame < 2; ++frame) {
                if (mode.longRun) host.holdWorld();
                host.nativeInit(natives::entityHealth);
                host.nativePush64(1);
                const std::uint64_t* first = host.nativeCall();
                for (std::int32_t h : {2, 3, 2}) EXPECT_EQ(ask(host, natives::entityHealth, h), 100u * h);
                EXPECT_EQ(low(first[0]), shared ? 200u : 100u) << "frame " << frame;
                host.scriptWait(0);
                if (mode.longRun) host.releaseWorld();
            }
        }
}

// Each frame's scriptWait names the ways the world had in that frame, and
// only those: a way turned off between frames leaves the next frame's
// record (and the recycled slots of a long run) without it.
TEST(HostWays, EachFramesWaitNamesTheWaysOfItsFrame) {
    struct Ways {
        bool shared;
        std::uint32_t pattern;
        int natives;  // so that a later frame's calls take the slots of an earlier wait
    };
    const Ways frames[] = {{true, 0xCCCCCCCCu, 3}, {false, 0, 1}, {true, 0, 2}, {false, 99, 3}, {false, 0, 1}};
    for (const Mode& mode : modes) {
        SCOPED_TRACE(mode.name);
        sim::Host host;
        std::vector<sim::Call> waits;
        if (mode.longRun) {
            host.keepCalls = false;
            host.onFrame = [&](int, const sim::World&, std::span<const sim::Call> calls) {
                waits.push_back(calls.back());
                for (const sim::Call& c : calls.first(calls.size() - 1)) {
                    EXPECT_FALSE(c.sharedResult) << sim::fnName(c.fn);
                    EXPECT_EQ(c.stackPattern, 0u) << sim::fnName(c.fn);
                }
            };
        }
        host.world.entity(5).health = 100;
        for (const Ways& w : frames) {
            host.world.sharedResult = w.shared;
            host.world.stackPattern = w.pattern;
            if (mode.longRun) host.holdWorld();
            host.getSystemTimeAsFileTime();
            for (int i = 0; i < w.natives; ++i) ask(host, natives::entityHealth, 5);
            host.scriptWait(0);
            if (mode.longRun) host.releaseWorld();
        }
        if (!mode.longRun)
            for (const sim::Call& c : host.calls)
                if (c.fn == sim::Fn::scriptWait) waits.push_back(c);
        ASSERT_EQ(waits.size(), std::size(frames));
        for (std::size_t f = 0; f < std::size(frames); ++f) {
            EXPECT_EQ(waits[f].fn, sim::Fn::scriptWait);
            EXPECT_EQ(waits[f].sharedResult, frames[f].shared) << "frame " << f;
            EXPECT_EQ(waits[f].stackPattern, frames[f].pattern) << "frame " << f;
        }
    }
}

// The script's stack filled with the world's pattern before every frame: a
// local that the script never writes reads it, frame by frame.
std::vector<std::uint32_t> unwrittenReads;

// As deep as a query buffer, and deeper: its first entry lies below the
// frames of the host's scriptWait.
[[gnu::noinline]] std::uint32_t unwrittenHeader() {
    volatile std::uint32_t buffer[512];
    return buffer[0];
}

void readingScript() {
    for (;;) {
        unwrittenReads.push_back(unwrittenHeader());
        scriptWait(0);
    }
}

BOOL WINAPI readingDllMain(HINSTANCE module, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) scriptRegister(module, readingScript);
    return TRUE;
}

TEST(HostWays, TheStackBelowTheScriptHoldsThePatternOfItsFrame) {
    const std::uint32_t patterns[] = {0xCCCCCCCCu, 99u, 0xA5A5A5A5u, 0x7FFFFFFFu};
    sim::Scenario scenario;
    scenario.frames = static_cast<int>(std::size(patterns));
    scenario.beforeFrame = [&](int frame, sim::World& w) { w.stackPattern = patterns[frame]; };
    unwrittenReads.clear();
    sim::Host host;
    ASSERT_EQ(sim::runScenario(host, scenario, readingDllMain), scenario.frames);
    EXPECT_EQ(unwrittenReads, std::vector<std::uint32_t>(std::begin(patterns), std::end(patterns)));
    // And the frame's wait says which pattern the frame ran on.
    std::vector<std::uint32_t> named;
    for (const sim::Call& c : host.calls)
        if (c.fn == sim::Fn::scriptWait) named.push_back(c.stackPattern);
    EXPECT_EQ(named, std::vector<std::uint32_t>(std::begin(patterns), std::end(patterns)));
}
