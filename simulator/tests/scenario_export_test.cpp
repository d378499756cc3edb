// The scenario writer: a run's world, frame by frame, written back as the
// file that makes it, with events only where the scenario changed
// something, repeats folded into "every", floats as short as they read back
// exactly. The plugin plays no part here: the scenario's own changes are
// replayed frame after frame (the command-line tests run it with the plugin).
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "plugin/natives.h"
#include "simhost/sources/random_world.h"
#include "simhost/sources/scenario_export.h"
#include "simhost/sources/scenario_file.h"
#include "simulator/tests/exported.h"

namespace {

float floatOf(std::uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}
std::uint32_t bitsOf(float f) {
    std::uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

using scenario_tests::exported;

struct Written {
    const char* name;
    const char* scenario;
    const char* file;  // the whole export
};

void PrintTo(const Written& w, std::ostream* os) { *os << w.name; }

const Written written[] = {
    // The key goes down at 2, 22 and 42 (a repeat), up at 5 and 30; the
    // entity made at 9 carries its note; the removal takes entity 2's list.
    {"every_field_and_a_repeat",
     R"({"frames": 50, "clockStep": 1000,
         "world": {"localCharacter": 1, "fileTime": 5000, "answers": {"localCharacter": [1, 77]},
           "helicopterModels": [{"model": 9, "answer": "0x80000000"}, 8],
           "upperHalves": {"entityExists": 7, "entityVelocity": [1, 2, 3]},
           "entities": [{"handle": 1, "note": "the player"},
                        {"handle": 2, "velocity": [0.1, -0.0, 1e-40], "answers": {"entityExists": [1, 0]}}],
           "nearby": [{"character": 1, "handles": [2, 3], "count": 5, "counts": [2]}]},
         "events": [
           {"frame": 2, "every": 20, "until": 42, "keyDown": 107},
           {"frame": 5, "keyUp": 107}, {"frame": 30, "keyUp": 107},
           {"frame": 3, "clockJump": -7, "keys": [{"vk": 65, "state": 1}]},
           {"frame": 9, "remove": 2, "entities": [{"handle": 3, "note": "a car made later", "model": 4}]},
           {"frame": 10, "nearby": [{"character": 1, "handles": [], "counts": []}], "answers": {"localCharacter": []}}
         ]})",
     R"({
  "description": "a test",
  "frames": 50,
  "clockStep": 1000,
  "world": {
    "localCharacter": 1,
    "upperHalves": {"entityVelocity": [1, 2, 3], "entityExists": 7},
    "fileTime": 5000,
    "helicopterModels": [8, {"model": 9, "answer": "0x80000000"}],
    "answers": {"localCharacter": [1, 77]},
    "entities": [
      {"handle": 1, "note": "the player"},
      {"handle": 2, "velocity": [0.1, -0.0, 1e-40], "answers": {"entityExists": [1, 0]}}
    ],
    "nearby": [
      {"character": 1, "handles": [2, 3], "count": 5, "counts": [2]}
    ]
  },
  "events": [
    {"frame": 2, "every": 20, "until": 42, "keyDown": 107},
    {"frame": 3, "clockJump": -7, "keys": [{"vk": 65, "state": 1}]},
    {"frame": 5, "keyUp": 107},
    {"frame": 9, "remove": 2, "entities": [{"handle": 3, "model": 4, "note": "a car made later"}]},
    {"frame": 10, "answers": {"localCharacter": []}, "nearby": [{"character": 1, "handles": [], "counts": []}]},
    {"frame": 30, "keyUp": 107}
  ]
}
)"},
    // Motion is a rule, not events: only what it does not explain is written.
    // The velocity reset every 2 frames is one again after each drag; the
    // health set every 2 frames changes only the first time.
    {"motion_and_changes_it_does_not_explain",
     R"({"frames": 6,
         "motion": {"frameSeconds": 0.5, "ground": {"first": 10, "last": 19, "drag": [0.5, 0.5, 0.25], "wheelsBelow": 1}},
         "world": {"entities": [{"handle": 10, "velocity": [2, 4, 8]}, {"handle": 30, "velocity": [1, 0, 0]}]},
         "events": [{"frame": 1, "every": 2, "entities": [{"handle": 10, "velocity": [2, 4, 8]},
                                                          {"handle": 30, "health": 5}]}]})",
     R"({
  "description": "a test",
  "frames": 6,
  "motion": {"frameSeconds": 0.5, "ground": {"first": 10, "last": 19, "drag": [0.5, 0.5, 0.25], "wheelsBelow": 1}},
  "world": {
    "localCharacter": 0,
    "fileTime": 133982088914272256,
    "entities": [
      {"handle": 10, "velocity": [2, 4, 8]},
      {"handle": 30, "velocity": [1, 0, 0]}
    ]
  },
  "events": [
    {"frame": 1, "entities": [{"handle": 30, "health": 5}]},
    {"frame": 1, "every": 2, "until": 5, "entities": [{"handle": 10, "velocity": [2, 4, 8]}]}
  ]
}
)"},
    // The host's ways, on from the start and changed by an event.
    {"host_behaviours",
     R"({"frames": 4, "world": {"upperHalfSeed": "0xFFFFFFFFFFFFFFFF", "sharedResult": true, "stackPattern": -858993460},
         "events": [{"frame": 2, "sharedResult": false, "stackPattern": 99, "upperHalfSeed": 7}]})",
     R"({
  "description": "a test",
  "frames": 4,
  "world": {
    "localCharacter": 0,
    "upperHalfSeed": 18446744073709551615,
    "sharedResult": true,
    "stackPattern": "0xCCCCCCCC",
    "fileTime": 133982088914272256
  },
  "events": [
    {"frame": 2, "upperHalfSeed": 7, "sharedResult": false, "stackPattern": 99}
  ]
}
)"},
    // The player's TrafficSurge.ini, written back as it was given, CRLF and all.
    {"an_ini", R"({"frames": 1, "ini": "[Tuning]\r\nThrowLift=66\r\n; \"quoted\"\tand tabbed\n"})",
     R"({
  "description": "a test",
  "frames": 1,
  "ini": "[Tuning]\r\nThrowLift=66\r\n; \"quoted\"\tand tabbed\n",
  "world": {
    "localCharacter": 0,
    "fileTime": 133982088914272256
  },
  "events": []
}
)"},
    // A clock that wanders keeps the default step; each frame says how far off it is.
    {"a_wandering_clock",
     R"({"frames": 4, "events": [{"frame": 1, "clockJump": 3}, {"frame": 2, "clockJump": -4},
                                 {"frame": 3, "clockJump": 5}]})",
     R"({
  "description": "a test",
  "frames": 4,
  "world": {
    "localCharacter": 0,
    "fileTime": 133982088914272256
  },
  "events": [
    {"frame": 1, "clockJump": 3},
    {"frame": 2, "clockJump": -4},
    {"frame": 3, "clockJump": 5}
  ]
}
)"},
};

class Writer : public ::testing::TestWithParam<Written> {};

TEST_P(Writer, WritesWhatTheScenarioChanged) {
    const Written& w = GetParam();
    const std::string text = exported(sim::parseScenario(w.scenario, "in.json"));
    EXPECT_EQ(text, w.file);
    // What it writes is a file, and its export is itself.
    EXPECT_EQ(exported(sim::parseScenario(text, "out.json")), text);
}

INSTANTIATE_TEST_SUITE_P(Files, Writer, ::testing::ValuesIn(written),
                         [](const ::testing::TestParamInfo<Written>& info) { return std::string(info.param.name); });

// A seeded world's every frame, replayed from its export: the same world
// before each frame, to the bit, with the plugin left out; from frame 0, and
// from a later one, which becomes the file's frame 0.
TEST(Writer, ASeededWorldReadsBackFrameForFrame) {
    for (int from : {0, 250}) {
        SCOPED_TRACE("from frame " + std::to_string(from));
        const sim::Scenario seeded = sim::randomScenario(42, 400);
        const sim::Scenario back = sim::parseScenario(exported(seeded, from), "seed-42.json");
        ASSERT_EQ(back.frames, seeded.frames - from);
        sim::World a = seeded.world, b = back.world;
        for (int f = 0; f < from; ++f) seeded.beforeFrame(f, a);
        for (int f = 0; f < back.frames; ++f) {
            seeded.beforeFrame(from + f, a);
            back.beforeFrame(f, b);
            ASSERT_EQ(a.fileTime, b.fileTime) << "frame " << f;
            ASSERT_EQ(a.localCharacter, b.localCharacter) << "frame " << f;
            ASSERT_EQ(a.upperHalfSeed, b.upperHalfSeed);
            ASSERT_EQ(a.sharedResult, b.sharedResult);
            ASSERT_EQ(a.stackPattern, b.stackPattern);
            ASSERT_EQ(a.entities.size(), b.entities.size()) << "frame " << f;
            for (const auto& [h, e] : a.entities) {
                const sim::Entity& o = b.entities.at(h);
                ASSERT_EQ(std::memcmp(e.position, o.position, sizeof e.position), 0)
                    << "frame " << f << " entity " << h;
                ASSERT_EQ(std::memcmp(e.velocity, o.velocity, sizeof e.velocity), 0)
                    << "frame " << f << " entity " << h;
                ASSERT_EQ(e.exists, o.exists);
                ASSERT_EQ(e.health, o.health);
                ASSERT_EQ(e.onAllWheels, o.onAllWheels) << "frame " << f << " entity " << h;
                ASSERT_EQ(e.seatCheck, o.seatCheck);
                ASSERT_EQ(e.seatOccupant, o.seatOccupant);
            }
            for (const auto& [c, n] : a.nearby) {
                ASSERT_EQ(n.handles, b.nearby.at(c).handles) << "frame " << f;
                ASSERT_EQ(n.count, b.nearby.at(c).count) << "frame " << f;
            }
            ASSERT_EQ(a.keys[107], b.keys[107]) << "frame " << f;
        }
    }
}

struct Shortest {
    std::uint32_t bits;
    const char* text;
};

const Shortest shortest[] = {
    {0x3DCCCCCD, "0.1"},
    {0x80000000, "-0.0"},
    {0x00000000, "0"},
    {0x3EAAAAAB, "0.33333334"},
    {0x4B800000, "16777216"},
    {0x7F7FFFFF, "3.4028234663852886e+38"},
    {0x00000001, "1e-45"},
    {0x7FC00000, "\"nan\""},
    {0x7FC00001, "\"0x7FC00001\""},
    {0xFFC00000, "\"0xFFC00000\""},
    {0x7F800000, "\"inf\""},
    {0xFF800000, "\"-inf\""},
    {0xC2F6E979, "-123.456"},
};

TEST(FloatText, IsTheShortestThatReadsBack) {
    for (const Shortest& s : shortest) EXPECT_EQ(sim::floatText(floatOf(s.bits)), s.text) << std::hex << s.bits;
}

// Whatever the bits, the reader gets them back from the text.
TEST(FloatText, EveryFloatReadsBackToItsBits) {
    sim::Rng rng{7};
    std::string entities;
    std::vector<std::uint32_t> given;
    for (int i = 0; i < 3000; ++i) {
        std::uint32_t b = static_cast<std::uint32_t>(rng.next());
        // A third of them near the denormals, where a double's rounding is most likely to differ.
        if (i % 3 == 0) b &= 0x80FFFFFFu;
        given.push_back(b);
        const std::string f = sim::floatText(floatOf(b));
        entities += (i ? ", " : "") + ("{\"handle\": " + std::to_string(i + 1) + ", \"velocity\": [" + f + ", 0, 0]}");
    }
    const sim::Scenario s =
        sim::parseScenario("{\"frames\": 1, \"world\": {\"entities\": [" + entities + "]}}", "floats.json");
    for (int i = 0; i < 3000; ++i) {
        const float read = s.world.entities.at(i + 1).velocity[0];
        ASSERT_EQ(bitsOf(read), given[static_cast<std::size_t>(i)]) << sim::floatText(floatOf(given[i]));
    }
}

// A world that no file can give is refused with what is wrong, not written wrong.
TEST(Writer, RefusesWhatAFileCannotSay) {
    sim::Scenario s;
    s.frames = 1;
    s.world.answerLists[{natives::setEntityVelocity, 3}] = {sim::Answer{}};
    try {
        exported(s);
        FAIL() << "written";
    } catch (const sim::ScenarioError& e) {
        EXPECT_EQ(std::string(e.what()), "an answer list of setEntityVelocity: a scenario file has no place for it");
    }
    sim::Scenario absent;
    absent.frames = 1;
    absent.world.answerLists[{natives::entityHealth, 5}] = {sim::Answer{}};
    try {
        exported(absent);
        FAIL() << "written";
    } catch (const sim::ScenarioError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "an answer list of entityHealth for handle 5, which names no entity: a scenario file gives lists "
                  "with their entity");
    }
}

}  // namespace
