// Scenario files made from others (trafficsurge-sim --edit): each edit's
// file as a table of cases, checked as parsed JSON; and the files' runs
// against the runs they stand for: a fold is the run from its frame on, a
// stretch moves the clock and the motion as that many frames of the
// original do, bit for bit.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "simhost/sources/random_world.h"
#include "simhost/sources/scenario_edit.h"
#include "simhost/sources/scenario_export.h"
#include "simhost/sources/scenario_file.h"
#include "simulator/tests/exported.h"

namespace {

using Json = nlohmann::ordered_json;

// Comparing bit patterns is stricter than comparing floats: 0.0 and -0.0 compare equal as floats
// but differ here, and a NaN matches itself when its bits are the same. The memcpy is the defined
// way to read a float's bytes as an integer.
std::uint32_t bitsOf(float f) {
    std::uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

using scenario_tests::exported;

// The world as the scenario's frame runs in it.
sim::World worldAt(const sim::Scenario& s, int frame) {
    // Works on a copy, so one scenario can be replayed many times. The frames run from 0 in order
    // because beforeFrame changes the world it is given: clock steps, motion and events build on
    // what earlier frames left, so a frame cannot be reached by calling it alone. The frame asked
    // for is included.
    sim::World w = s.world;
    for (int f = 0; f <= frame; ++f) s.beforeFrame(f, w);
    return w;
}

struct Edit {
    const char* name;
    // The scenario text handed to the edit. The edits work on text rather than on a parsed
    // Scenario, and get the file name beside it.
    const char* given;
    // Returns no value when the edit has no scenario to offer for a valid file. A file that is
    // itself invalid throws ScenarioError instead.
    std::function<std::optional<std::string>(const std::string&)> edit;
    const char* made;  // nullptr: no scenario made
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in its reports
// instead of a dump of the struct's bytes.
void PrintTo(const Edit& e, std::ostream* os) { *os << e.name; }

// Worked numbers for the stretches: by 2, nine frames become five (old frames 0, 2, 4, 6, 8), the
// step becomes 2 * 166667 = 333334, and drags 0.5 and 0.75 become 0.25 and 0.5625. Event frames
// divide rounding up, so 1 and 2 both land on 1, and 8 on 4. By 4, old frames 8 and 9 land on 2
// and 3. New frame 3 stands for 12 steps where the release had 9, so a jump of -3 * 166667 =
// -500001 gives the difference back.
const Edit edits[] = {
    {"cut after: later events dropped, a repeat ends there",
     R"({"frames": 100, "events": [{"frame": 3, "keyDown": 107}, {"frame": 10, "every": 5, "until": 50,
         "clockJump": 1}, {"frame": 21, "keyUp": 107}]})",
     [](const std::string& t) { return sim::cutAfter(t, "a.json", 20); },
     R"({"frames": 21, "events": [{"frame": 3, "keyDown": 107}, {"frame": 10, "every": 5, "until": 20,
         "clockJump": 1}]})"},
    {"cut after the last frame: nothing", R"({"frames": 10})",
     [](const std::string& t) { return sim::cutAfter(t, "a.json", 9); }, nullptr},
    {"stretch: clock, seconds a frame, drag and events",
     R"({"frames": 9, "motion": {"frameSeconds": 0.016666668, "ground": {"first": 1, "last": 9,
         "drag": [0.5, 1, 0.75], "wheelsBelow": 0.5}}, "events": [{"frame": 1, "clockJump": 5}, {"frame": 2, "clockJump": 7},
         {"frame": 8, "remove": [3]}]})",
     [](const std::string& t) { return sim::stretched(t, "a.json", 2); },
     R"({"frames": 5, "motion": {"frameSeconds": 0.033333335, "ground": {"first": 1, "last": 9,
         "drag": [0.25, 1, 0.5625], "wheelsBelow": 0.5}}, "events": [{"frame": 1, "clockJump": 5}, {"frame": 1, "clockJump": 7},
         {"frame": 4, "remove": [3]}], "clockStep": 333334})"},
    // The release, at old frame 9, keeps its clock: 3 frames of 4 steps
    // brought it to 12.
    {"stretch: keys a frame apart stay a frame apart, the run grows to hold them, each keeps its clock",
     R"({"frames": 10, "events": [{"frame": 8, "keyDown": 107}, {"frame": 9, "keyUp": 107}]})",
     [](const std::string& t) { return sim::stretched(t, "a.json", 4); },
     R"({"frames": 4, "events": [{"frame": 2, "keyDown": 107}, {"frame": 3, "keyUp": 107},
         {"frame": 3, "clockJump": -500001}], "clockStep": 666668})"},
    {"stretch: a repeat repeats m times as often",
     R"({"frames": 100, "clockStep": "0x10", "events": [{"frame": 5, "every": 10, "until": 95, "keyDown": 65}]})",
     [](const std::string& t) { return sim::stretched(t, "a.json", 4); },
     R"({"frames": 26, "clockStep": 64, "events": [{"frame": 2, "every": 2, "until": 24, "keyDown": 65}]})"},
    {"stretch of two frames: nothing", R"({"frames": 2})",
     [](const std::string& t) { return sim::stretched(t, "a.json", 2); }, nullptr},
    {"stretch by one: nothing", R"({"frames": 50})",
     [](const std::string& t) { return sim::stretched(t, "a.json", 1); }, nullptr},
    {"stretch past the clock: nothing", R"({"frames": 9, "clockStep": 9223372036854775808})",
     [](const std::string& t) { return sim::stretched(t, "a.json", 2); }, nullptr},
    {"entities dropped with their listings and removals",
     R"({"frames": 5, "world": {"entities": [{"handle": 1}, {"handle": "0x2"}, {"handle": 3}],
         "nearby": [{"character": 1, "handles": [2, 3], "count": 5}]},
         "events": [{"frame": 1, "remove": [2, 3]}, {"frame": 2, "remove": 2, "entities": [{"handle": 2}]},
                    {"frame": 3, "nearby": [{"character": 1, "handles": ["0x2"]}]}]})",
     [](const std::string& t) { return sim::withoutEntities(t, "a.json", {2}, true); },
     R"({"frames": 5, "world": {"entities": [{"handle": 1}, {"handle": 3}],
         "nearby": [{"character": 1, "handles": [3], "count": 5}]},
         "events": [{"frame": 1, "remove": [3]}, {"frame": 2, "entities": []},
                    {"frame": 3, "nearby": [{"character": 1, "handles": []}]}]})"},
    {"entities forgotten: still listed",
     R"({"frames": 5, "world": {"entities": [{"handle": 1}, {"handle": 2}],
         "nearby": [{"character": 1, "handles": [1, 2]}]}})",
     [](const std::string& t) {
         // With false the entities go but the nearby list still names handles 1 and 2. The case
         // above passes true, which also takes the handle out of listings and removals: [2, 3]
         // becomes [3], a lone "remove": 2 disappears, and a count given as 5 stays 5 although its
         // list got shorter.
         return sim::withoutEntities(t, "a.json", {1, 2}, false);
     },
     R"({"frames": 5, "world": {"entities": [], "nearby": [{"character": 1, "handles": [1, 2]}]}})"},
    {"a tap first, everything else two frames later",
     R"({"frames": 5, "events": [{"frame": 0, "every": 2, "until": 4, "clockJump": 1}]})",
     [](const std::string& t) { return sim::withTapFirst(t, "a.json", 107); },
     R"({"frames": 7, "events": [{"frame": 0, "keyDown": 107}, {"frame": 1, "keyUp": 107},
         {"frame": 2, "every": 2, "until": 6, "clockJump": 1}]})"},
    {"fold at frame 0: nothing", R"({"frames": 5})",
     [](const std::string& t) { return sim::foldBefore(t, "a.json", 0); }, nullptr},
};

// Carries nothing but the parameter type. The plain TESTs below share the suite name without a
// clash, because the instantiated cases are registered under "Cases/Edits".
class Edits : public ::testing::TestWithParam<Edit> {};

TEST_P(Edits, MakeTheFileExpected) {
    const Edit& e = GetParam();
    const std::optional<std::string> made = e.edit(e.given);
    if (!e.made) {
        // The text is streamed only when the assertion fails, which is when the optional holds a
        // value, so the dereference does not touch an empty one.
        EXPECT_FALSE(made.has_value()) << *made;
        return;
    }
    // ASSERT rather than EXPECT: the next statement dereferences the optional and must not run
    // when it is empty.
    ASSERT_TRUE(made.has_value());
    // Parsing first makes spacing irrelevant, but not field order: ordered_json keeps its objects
    // as sequences, so the same fields in another order compare unequal. That is why "clockStep"
    // stands after "events" in expected files where the edit added it.
    EXPECT_EQ(Json::parse(*made), Json::parse(e.made)) << *made;
}

// GoogleTest accepts only letters, digits and underscores in a parameter's name, and the names
// here are sentences. "stretch by one: nothing" becomes "stretch_by_one__nothing". Names that
// differ only in punctuation would collide, and duplicates are rejected.
INSTANTIATE_TEST_SUITE_P(Cases, Edits, ::testing::ValuesIn(edits), [](const auto& info) {
    std::string name;
    // The cast matters because isalnum is undefined for negative values other than EOF, which a
    // plain char can hold.
    for (const char* c = info.param.name; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name;
});

// The one case here that compares raw text, since parsing would hide the layout. Cutting after
// frame 3 leaves four frames and drops the event at 8, so "events" stays as an empty list. The
// input breaks a line inside an entity, and the output joins it again.
TEST(Edits, KeepTheFieldsInTheirOrderAndShortThingsOnALine) {
    const std::optional<std::string> made = sim::cutAfter(
        R"({"description": "d", "frames": 9, "world": {"localCharacter": 1, "entities": [{"handle": 1,
            "velocity": [1.5, 0, 0]}]}, "events": [{"frame": 8, "keyDown": 107}]})",
        "a.json", 3);
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(*made, R"({
  "description": "d",
  "frames": 4,
  "world": {"localCharacter": 1, "entities": [{"handle": 1, "velocity": [1.5, 0, 0]}]},
  "events": []
}
)");
}

TEST(Edits, RefuseAFileNoRunTakes) {
    // Nine frames are numbered 0 to 8, so an event at 12 makes the file invalid before any
    // stretching is considered.
    EXPECT_THROW(sim::stretched(R"({"frames": 9, "events": [{"frame": 12}]})", "bad.json", 2), sim::ScenarioError);
    EXPECT_THROW(sim::withTapFirst("[1]", "bad.json", 107), sim::ScenarioError);
}

// The fold is the run from its frame on: the world at each of its frames
// is the original's at that frame and k later, as the writer, which writes
// every field, tells them apart.
TEST(Fold, IsTheRunFromItsFrameOn) {
    sim::Scenario seeded = sim::randomScenario(7, 300);
    seeded.description = "seed 7";
    // Both sides of the comparison start from this text: the original is parsed from it and the
    // fold is made from it, so a difference can come only from the folding.
    const std::string text = exported(seeded);
    const sim::Scenario original = sim::parseScenario(text, "seed-7.json");
    // The second frame, the middle and the last one. Folding at 299 of 300 leaves a run of a
    // single frame.
    for (int k : {1, 150, 299}) {
        SCOPED_TRACE("k = " + std::to_string(k));
        const std::optional<std::string> folded = sim::foldBefore(text, "seed-7.json", k);
        ASSERT_TRUE(folded.has_value());
        const sim::Scenario back = sim::parseScenario(*folded, "folded.json");
        ASSERT_EQ(back.frames, original.frames - k);
        // Exporting the original from frame k has to give the same text as exporting the fold from
        // its own frame 0.
        EXPECT_EQ(exported(back), exported(original, k));
    }
}

// Frame j of the stretched run sees the clock of the original's frame j * m,
// and a ground vehicle's velocity of 1 slowed as m frames of the original's
// motion slow it: the drag is the motion's own products, bit for bit.
TEST(Stretch, MovesTheClockAndTheDragAsTheFramesItStandsFor) {
    // The drags are kept as JSON text so that their exact digits reach the parser. The multipliers
    // include 3, which is no power of two, and 64, where many roundings pile up.
    const struct {
        const char* drag;
        int m;
    } cases[] = {{"[0.5, 0.99, 0.75]", 2},
                 {"[0.9, 0.97, 0.1]", 4},
                 {"[0.98999995, 0.33333334, 1]", 8},
                 {"[0.7, 0.999, 0.123456]", 3},
                 {"[0.9999, 0.95, 0.5]", 64}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.drag) + " m = " + std::to_string(c.m));
        // The ground range 5 to 5 holds just the one entity. Its velocity starts at 1 on each
        // axis, so after m frames the velocity is itself the product of m drags.
        const std::string text =
            std::string(R"({"frames": 200, "clockStep": 1000, "motion": {"frameSeconds": 0.016666668,
                "ground": {"first": 5, "last": 5, "drag": )") +
            c.drag + R"(, "wheelsBelow": 1}}, "world": {"entities": [{"handle": 5, "velocity": [1, 1, 1]}]}})";
        const sim::Scenario original = sim::parseScenario(text, "a.json");
        const std::optional<std::string> made = sim::stretched(text, "a.json", c.m);
        ASSERT_TRUE(made.has_value());
        const sim::Scenario stretched = sim::parseScenario(*made, "stretched.json");
        EXPECT_EQ(bitsOf(stretched.motion.frameSeconds),
                  bitsOf(original.motion.frameSeconds * static_cast<float>(c.m)));
        // Stops at whichever run ends first. With m = 64 the original's 200 frames allow j = 0 to
        // 3, the last standing for frame 192.
        for (int j = 0; j * c.m < original.frames && j < stretched.frames; ++j) {
            const sim::World a = worldAt(original, j * c.m), b = worldAt(stretched, j);
            ASSERT_EQ(a.fileTime, b.fileTime) << "frame " << j;
            // The velocity is compared after one stretched frame only. From there on one side
            // multiplies by an already rounded product and the other rounds at each original
            // frame, so their last bits may part.
            if (j != 1) continue;
            for (int i = 0; i < 3; ++i)
                EXPECT_EQ(bitsOf(a.entities.at(5).velocity[i]), bitsOf(b.entities.at(5).velocity[i])) << "axis " << i;
        }
    }
}

// A hold lasts what it did, however its frames round: the clock the
// plugin reads at each key event is the original's, clock jumps, repeats
// and the clock set outright included.
TEST(Stretch, KeepsEveryKeyEventsClock) {
    const std::string text = R"({"frames": 400, "world": {"fileTime": 5000},
        "events": [{"frame": 3, "every": 7, "until": 300, "clockJump": 11},
                   {"frame": 37, "keyDown": 107}, {"frame": 90, "clockJump": -20000}, {"frame": 127, "keyUp": 107},
                   {"frame": 128, "keyDown": 107}, {"frame": 200, "fileTime": 99999999}, {"frame": 311, "keyUp": 107},
                   {"frame": 312, "keys": [{"vk": 65, "state": 1}]}]})";
    const sim::Scenario original = sim::parseScenario(text, "a.json");
    // The original frames of the key events, in file order. 127 and 128, like 311 and 312, are
    // neighbours that a plain division would put on one frame: by 256 both of the latter come to
    // 2.
    const int keyFrames[] = {37, 127, 128, 311, 312};
    for (int m : {2, 3, 4, 16, 64, 256}) {
        SCOPED_TRACE("m = " + std::to_string(m));
        const std::optional<std::string> made = sim::stretched(text, "a.json", m);
        ASSERT_TRUE(made.has_value());
        const sim::Scenario stretched = sim::parseScenario(*made, "stretched.json");
        // The new frames are read from the file made rather than computed here, because keeping
        // key events apart can move them beyond the rounded quotient.
        const Json doc = Json::parse(*made);
        std::vector<int> frames;
        for (const Json& e : doc["events"])
            if (e.contains("keyDown") || e.contains("keyUp") || e.contains("keys")) frames.push_back(e["frame"]);
        // The loop below indexes both lists together, so a lost or doubled key event has to stop
        // the test here.
        ASSERT_EQ(frames.size(), std::size(keyFrames));
        for (std::size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(worldAt(stretched, frames[i]).fileTime, worldAt(original, keyFrames[i]).fileTime)
                << "key event " << i;
            // Strictly later, not merely no earlier: a frame's events all apply before it runs, so
            // a release and a press sharing a frame would leave the key down and the release
            // unseen.
            if (i) EXPECT_LT(frames[i - 1], frames[i]) << "key events frames apart";
        }
    }
}

}  // namespace
