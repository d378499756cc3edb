// The answers a host may give beyond a plain world, each honoured by the
// simulated host as the plugin meets it: host_answers.json run through the
// native build (the same file runs under Wine, where its trace must match
// this one record for record).
#include <gtest/gtest.h>

#include <cstring>

#include "plugin/tuning.h"
#include "simhost/sources/scenario_file.h"
#include "tests/fixture.h"

namespace {

struct Run {
    std::vector<sim::Call> calls;
    sim::World after;
};

const Run& hostAnswers() {
    static const Run run = [] {
        const sim::Scenario scenario = sim::loadScenarioFile(SIM_SOURCE_DIR "/simulator/tests/host_answers.json");
        resetPluginState();
        sim::Host host;
        sim::runScenario(host, scenario, DllMain);
        resetPluginState();
        return Run{host.calls, host.world};
    }();
    return run;
}

std::vector<const sim::Call*> nativesIn(int frame, const std::string& name, std::int32_t handle) {
    std::vector<const sim::Call*> found;
    for (const sim::Call& c : hostAnswers().calls)
        if (c.fn == sim::Fn::native && c.frame == frame && c.name == name &&
            static_cast<std::int32_t>(static_cast<std::uint32_t>(c.args.at(0))) == handle)
            found.push_back(&c);
    return found;
}

std::uint32_t low(std::uint64_t slot) { return static_cast<std::uint32_t>(slot); }
std::uint32_t high(std::uint64_t slot) { return static_cast<std::uint32_t>(slot >> 32); }
std::uint32_t bitsOf(float f) {
    std::uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}
// The x, y, z slots of a setEntityVelocity call, as float bits.
std::vector<std::uint32_t> written(const sim::Call* c) {
    return {low(c->args.at(1)), low(c->args.at(2)), low(c->args.at(3))};
}

// The frames in which the effect pass ran: the ones that asked for the
// local character.
std::vector<int> activeFrames() {
    std::vector<int> frames;
    for (const sim::Call& c : hostAnswers().calls)
        if (c.name == "localCharacter" && (frames.empty() || frames.back() != c.frame)) frames.push_back(c.frame);
    return frames;
}

TEST(HostAnswers, RepeatingTapsSwitchTheEffectOnEveryTwentyFrames) {
    std::vector<int> expected;
    for (int f = 3; f <= 8; ++f) expected.push_back(f);    // on at the tap of 3, off by the launch of 8
    for (int f = 23; f <= 42; ++f) expected.push_back(f);  // on at 23, off at 43
    EXPECT_EQ(activeFrames(), expected);
}

TEST(HostAnswers, AListAnswersCallByCallWithinAFrameAndStartsAgainEachFrame) {
    // Frame 8: the player exists for the list's refresh, not for the effect
    // pass, which then takes no character: handle 0, whose health reads 0, is
    // launched.
    const auto exists = nativesIn(8, "entityExists", 1);
    ASSERT_EQ(exists.size(), 2u);
    EXPECT_EQ(low(exists[0]->result[0]), 1u);
    EXPECT_EQ(low(exists[1]->result[0]), 0u);
    const auto launch = nativesIn(8, "setEntityVelocity", 0);
    ASSERT_EQ(launch.size(), 1u);
    EXPECT_EQ(written(launch[0]), (std::vector<std::uint32_t>{0, 0, bitsOf(builtTuning.launchLift)}));

    // The expected values by the rules' arithmetic from the built tuning.
    const Tuning& t = builtTuning;
    // Car 11's velocity changes between the speed-up's write and the throw's
    // fresh reading, in every active frame alike.
    for (int frame : {3, 4, 30}) {
        const auto writes = nativesIn(frame, "setEntityVelocity", 11);
        ASSERT_EQ(writes.size(), 2u) << frame;
        EXPECT_EQ(written(writes[0]), (std::vector<std::uint32_t>{bitsOf((3.0f * t.speedFloor) * (1.0f / 7.0f)),
                                                                  bitsOf((4.0f * t.speedFloor) * (1.0f / 7.0f)), 0}))
            << frame;
        EXPECT_EQ(written(writes[1]),
                  (std::vector<std::uint32_t>{bitsOf(60.0f * t.throwScale), bitsOf(0.0f * t.throwScale),
                                              bitsOf(0.0f + t.throwLift)}))
            << frame;
    }
}

TEST(HostAnswers, IgnoredWritesLeaveTheEntityAsItWas) {
    // Car 12 keeps its velocity: the throw reads 10 again, not what the
    // speed-up wrote, and what it writes is ignored in turn.
    const auto writes = nativesIn(4, "setEntityVelocity", 12);
    ASSERT_EQ(writes.size(), 2u);
    const Tuning& t = builtTuning;
    EXPECT_EQ(written(writes[0]), (std::vector<std::uint32_t>{bitsOf((10.0f * t.speedFloor) * (1.0f / 10.0f)), 0, 0}));
    EXPECT_EQ(written(writes[1]), (std::vector<std::uint32_t>{bitsOf(10.0f * t.throwScale), bitsOf(0.0f * t.throwScale),
                                                              bitsOf(0.0f + t.throwLift)}));
    EXPECT_EQ(hostAnswers().after.entities.at(12).velocity[0], 10.0f);
    // Car 11 takes what is written.
    EXPECT_EQ(hostAnswers().after.entities.at(11).velocity[0], 60.0f * t.throwScale);

    // The helicopter's engine is cut, and stays as it was; the plane's is 0.
    EXPECT_EQ(nativesIn(4, "setEngineHealth", 20).size(), 1u);
    EXPECT_EQ(hostAnswers().after.entities.at(20).engineHealth, 1000.0f);
    EXPECT_EQ(hostAnswers().after.entities.at(21).engineHealth, 0.0f);
}

TEST(HostAnswers, ModelTestsAnswerAny32BitValue) {
    const sim::Call *heli = nullptr, *plane = nullptr;
    for (const sim::Call& c : hostAnswers().calls) {
        if (c.frame != 4) continue;
        if (c.name == "isHelicopterModel" && low(c.args[0]) == 512) heli = &c;
        if (c.name == "isPlaneModel" && low(c.args[0]) == 768) plane = &c;
    }
    ASSERT_TRUE(heli && plane);
    EXPECT_EQ(low(heli->result[0]), 0x80000000u);
    EXPECT_EQ(low(plane->result[0]), 2u);
    // Both count as yes: the aircraft's engines are cut, not sped up.
    EXPECT_EQ(nativesIn(4, "setEngineHealth", 21).size(), 1u);
    EXPECT_TRUE(nativesIn(4, "setEntityVelocity", 20).empty());
    EXPECT_TRUE(nativesIn(4, "setEntityVelocity", 21).empty());
}

TEST(HostAnswers, UpperHalvesComeByNativeAndBySlot) {
    std::size_t velocities = 0, wheels = 0, others = 0;
    for (const sim::Call& c : hostAnswers().calls) {
        if (c.fn != sim::Fn::native) continue;
        if (c.name == "entityVelocity") {
            ASSERT_EQ(c.result.size(), 3u);
            EXPECT_EQ(high(c.result[0]), 0x11111111u);
            EXPECT_EQ(high(c.result[1]), 0x22222222u);
            EXPECT_EQ(high(c.result[2]), 0x33333333u);
            ++velocities;
        } else if (c.name == "isOnAllWheels") {
            EXPECT_EQ(high(c.result[0]), 0xFFFFFFFFu);
            ++wheels;
        } else {
            for (std::uint64_t slot : c.result) EXPECT_EQ(high(slot), 0xDEADBEEFu) << c.name;
            ++others;
        }
    }
    EXPECT_GT(velocities, 0u);
    EXPECT_GT(wheels, 0u);
    EXPECT_GT(others, 0u);
}

// The host's side alone: a list given for a handle with no entity answers
// for it too, and a list runs out into the entity's own answer.
TEST(HostAnswers, AListRunsOutIntoTheEntitysOwnAnswer) {
    sim::Host host;
    host.world.entity(5).health = 70;
    host.world.answerLists[{natives::entityHealth, 5}] = {sim::Answer{{9, 0, 0}}};
    host.world.answerLists[{natives::entityExists, 6}] = {sim::Answer{{1, 0, 0}}};
    auto ask = [&](std::uint64_t hash, std::int32_t handle) {
        host.nativeInit(hash);
        host.nativePush64(static_cast<std::uint32_t>(handle));
        return low(host.nativeCall()[0]);
    };
    for (int frame = 0; frame < 2; ++frame) {
        EXPECT_EQ(ask(natives::entityHealth, 5), 9u);
        EXPECT_EQ(ask(natives::entityHealth, 5), 70u);
        EXPECT_EQ(ask(natives::entityExists, 6), 1u);
        EXPECT_EQ(ask(natives::entityExists, 6), 0u);
        host.scriptWait(0);
    }
}

}  // namespace
