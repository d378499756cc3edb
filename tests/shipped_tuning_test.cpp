// The shipped behaviour, pinned once: the worked examples of every tunable
// value, their expected numbers written out bit for bit for the values the
// plugin ships with, run through the product against the simulated host.
// This is the one test that names those numbers; every other test follows
// plugin/tuning.h. A retune makes it fail on purpose: it is the review point,
// and its first failure says which values changed.
#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "effects/effects.h"
#include "fixture.h"
#include "input/input.h"
#include "plugin/tuning.h"
#include "shipped_tuning.h"

namespace {

// The tuning the plugin ships with, written out once (shipped_tuning.h).
constexpr const Tuning& shipped = shippedTuning;

template <class T>
std::string text(T v) {
    char out[32];
    return std::string(out, std::to_chars(out, out + sizeof out, v).ptr);
}
template <class T>
bool sameBits(T a, T b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// One line an entry whose value differs, bit for bit: "ThrowLift 33 -> 66".
std::vector<std::string> changes(const Tuning& was, const Tuning& now) {
    std::vector<std::string> lines;
#define TRAFFICSURGE_TUNING_CHANGE(name, field, type, built, lowest, highest, unit, doc) \
    if (!sameBits(was.field, now.field)) lines.push_back(#name " " + text(was.field) + " -> " + text(now.field));
    TRAFFICSURGE_TUNING(TRAFFICSURGE_TUNING_CHANGE)
#undef TRAFFICSURGE_TUNING_CHANGE
    return lines;
}

std::string reviewNote() {
    std::string note;
    for (const std::string& line : changes(shipped, builtTuning))
        note += "the shipped tuning changed: " + line + "; if this is intended, update the expected values here\n";
    return note;
}

std::uint64_t slot(std::int32_t v) { return static_cast<std::uint32_t>(v); }
std::uint64_t slot(float f) {
    std::uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

void place(float (&vec)[3], float x, float y, float z) {
    vec[0] = x;
    vec[1] = y;
    vec[2] = z;
}

constexpr EntityHandle player = 1;
constexpr EntityHandle ownCar = 2;
constexpr EntityHandle target = 10;
constexpr std::uint32_t carModel = 0x300;
constexpr std::uint32_t heliModel = 0x100;

// Every failure of this file names the values that changed, if any.
class ShippedTuningTest : public PluginTest {
protected:
    ShippedTuningTest() {
        effectEnabled = true;
        world.localCharacter = player;
        sim::Entity& p = world.entity(player);
        p.inAnyVehicle = 1;
        p.vehicle = ownCar;
        world.entity(ownCar).model = carModel;
        place(world.entity(ownCar).position, 100.0f, 200.0f, 0.0f);
        world.helicopterModels = {{heliModel, 1}};
    }
    testing::ScopedTrace review{__FILE__, __LINE__, reviewNote()};
};

TEST(ShippedTuning, TheTableHoldsTheShippedValues) {
    const std::string note = reviewNote();
    EXPECT_TRUE(note.empty()) << note;
}

TEST(ShippedTuning, AChangeIsNamedValueByValue) {
    Tuning retuned = shipped;
    retuned.throwLift = 66.0f;
    retuned.tapWindow = 1000;
    EXPECT_EQ(changes(shipped, retuned), (std::vector<std::string>{"TapWindow 1500 -> 1000", "ThrowLift 33 -> 66"}));
    retuned = shipped;
    retuned.throwScale = -0.0f;
    retuned.speedFloor = 0.0f;
    EXPECT_EQ(changes(shipped, retuned), (std::vector<std::string>{"SpeedFloor 50 -> 0", "ThrowScale 0.5 -> -0"}));
    EXPECT_TRUE(changes(shipped, shipped).empty());
}

// The speed-up, the throw, the launch and the engine cut, from one pass.
TEST_F(ShippedTuningTest, EffectsWorkedExamplesBitForBit) {
    struct Velocity {
        EntityHandle entity;
        float x, y, z;
    };
    struct Case {
        const char* name;
        std::function<void(sim::World&)> make;
        std::vector<Velocity> velocities;  // every setEntityVelocity of the pass, in order
        bool cut;                          // setEngineHealth(target, 0)
    };
    const auto car = [](float vx, float vy, float vz) {
        return [=](sim::World& w) {
            w.entity(target).model = carModel;
            place(w.entity(target).velocity, vx, vy, vz);
        };
    };
    // Damaged and on all wheels; the game keeps its velocity, so that the
    // throw's fresh reading is the one given.
    const auto wreck = [](float vx, float vy, float vz) {
        return [=](sim::World& w) {
            sim::Entity& e = w.entity(target);
            e.model = carModel;
            e.health = 999;
            e.ignoresSetVelocity = true;
            place(e.velocity, vx, vy, vz);
        };
    };
    const auto heli = [](float x, float y) {
        return [=](sim::World& w) {
            w.entity(target).model = heliModel;
            place(w.entity(target).position, x, y, 0.0f);
        };
    };
    const Case cases[] = {
        // Each component times 50, then times k = 1 / (abs(x) + abs(y)).
        {"speed-up (3, 4, 7)", car(3.0f, 4.0f, 7.0f), {{target, 21.4285717f, 28.5714302f, 7.0f}}, false},
        {"speed-up (10, 0)", car(10.0f, 0.0f, 0.0f), {{target, 50.0f, 0.0f, 0.0f}}, false},
        {"speed-up (0, -5)", car(0.0f, -5.0f, 0.0f), {{target, 0.0f, -50.0f, 0.0f}}, false},
        {"speed-up (30, 30)", car(30.0f, 30.0f, 0.0f), {{target, 25.000002f, 25.000002f, 0.0f}}, false},
        {"speed-up (49.9, 0)", car(49.9f, 0.0f, 0.0f), {{target, 50.0f, 0.0f, 0.0f}}, false},
        {"(50, 0) is at the floor", car(50.0f, 0.0f, 0.0f), {}, false},
        {"(35.36, 35.36) is above it", car(35.36f, 35.36f, 0.0f), {}, false},
        // Halved, 33 added to z.
        {"throw of a fresh (10, -4, 2)",
         wreck(10.0f, -4.0f, 2.0f),
         {{target, 35.7142868f, -14.2857151f, 2.0f}, {target, 5.0f, -2.0f, 35.0f}},
         false},
        {"throw of (100, -40, 2), not sped up", wreck(100.0f, -40.0f, 2.0f), {{target, 50.0f, -20.0f, 35.0f}}, false},
        {"launch at health 0",
         [](sim::World& w) { w.entity(player).health = 0; },
         {{player, 0.0f, 0.0f, 120.0f}},
         false},
        // From the reference point (100, 200): d2 = 1000000 is cut.
        {"aircraft at (700, 1000)", heli(700.0f, 1000.0f), {}, true},
        {"aircraft at (700, 1001)", heli(700.0f, 1001.0f), {}, false},
        {"aircraft at (1100, 200)", heli(1100.0f, 200.0f), {}, true},
        {"aircraft at (1100.0001, 200)", heli(1100.0001f, 200.0f), {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetPluginState();
        effectEnabled = true;
        host.calls.clear();
        world.entity(player).health = 1000;
        world.entity(target) = sim::Entity{};
        c.make(world);
        listVehicles({target});

        applyVehicleEffects();

        std::vector<std::vector<std::uint64_t>> expected, written;
        for (const Velocity& v : c.velocities) expected.push_back({slot(v.entity), slot(v.x), slot(v.y), slot(v.z)});
        for (const sim::Call* call : natives("setEntityVelocity"))
            written.emplace_back(call->args.begin(), call->args.end());
        EXPECT_EQ(written, expected);
        std::vector<std::vector<std::uint64_t>> cuts;
        for (const sim::Call* call : natives("setEngineHealth"))
            cuts.emplace_back(call->args.begin(), call->args.end());
        const std::vector<std::vector<std::uint64_t>> cut = {{slot(target), 0}};
        EXPECT_EQ(cuts, c.cut ? cut : std::vector<std::vector<std::uint64_t>>{});
    }
}

// The tap window and the key: a hold of at most 1500 ms of key 0x6B flips
// the effect, compared in clock ticks.
TEST_F(ShippedTuningTest, TapWindowAndKeyWorkedExamples) {
    EXPECT_EQ(watchedKeys, std::vector<std::int32_t>{0x6B});
    struct Case {
        const char* name;
        std::int32_t key;
        std::int64_t hold;  // ticks
        bool flipped;
    };
    const Case cases[] = {
        {"0x6B held 1500 ms", 0x6B, 15000000, true},
        {"0x6B held 1500 ms and a tick", 0x6B, 15000001, false},
        {"0x6B held a tick under 1500 ms", 0x6B, 14999999, true},
        {"0x6B held 1501 ms", 0x6B, 15010000, false},
        {"0x6A held 1 ms", 0x6A, 10000, false},
    };
    const std::int32_t keys[] = {0x6A, 0x6B};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        effectEnabled = false;
        Input poller(keys, 2);
        EXPECT_EQ(poller.tapWindow, 1500);
        const std::uint64_t pressedAt = 133500000000000000ULL;
        world.fileTime = pressedAt;
        world.keys[c.key] = static_cast<std::int16_t>(0x8000);
        poller.update();
        world.fileTime = pressedAt + static_cast<std::uint64_t>(c.hold);
        world.keys[c.key] = 0;
        poller.update();
        EXPECT_EQ(effectEnabled, c.flipped);
    }
}

// The query's capacity: element 0 reads 100, and no more than 100 entries
// of an answer are taken.
TEST_F(ShippedTuningTest, QueryCapacityWorkedExamples) {
    struct Case {
        std::int32_t count;
        std::size_t listed;
    };
    const Case cases[] = {{99, 99}, {100, 100}, {101, 100}, {150, 100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        resetPluginState();
        host.calls.clear();
        std::vector<std::int32_t> handles;
        for (std::int32_t i = 0; i < c.count; ++i) handles.push_back(1000 + i);
        world.nearby[player] = {handles, c.count};

        addNearbyVehicles(player);

        const auto queries = natives("nearbyVehicles");
        ASSERT_EQ(queries.size(), 1u);
        EXPECT_EQ(queries[0]->capacity, 100);
        EXPECT_EQ(listedVehicles().size(), c.listed);
    }
}

}  // namespace
