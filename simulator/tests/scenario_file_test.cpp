// Scenario files: every feature of the world reaches the world, events apply
// before their frame, and a bad file is refused whole with a message that
// names the file, the field and what was expected.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "plugin/natives.h"
#include "simhost/sources/scenario_file.h"

namespace {

// Builds a float from its bit pattern, for expected values that are clearer as bits, such as
// bits(1), the smallest denormal.
float bits(std::uint32_t b) {
    float f;
    std::memcpy(&f, &b, sizeof f);
    return f;
}

// The world as the plugin would meet it in the given frame: the initial
// world with every change up to and including that frame's.
sim::World worldAt(const sim::Scenario& s, int frame) {
    // A copy, so the parsed scenario stays as it was. The loop includes the frame asked for, and
    // frame 0 matters too, as events may be set on it.
    sim::World w = s.world;
    for (int f = 0; f <= frame; ++f) s.beforeFrame(f, w);
    return w;
}

struct Feature {
    const char* name;
    const char* text;
    // The frame whose world is checked, with that frame's own events already applied. Cases that
    // test waiting choose the frame just before an event, and those that test its effect choose
    // the event's frame.
    int frame;
    // Makes its own assertions. An ASSERT in it returns from this function alone, which is enough
    // here because the test body does nothing after calling it.
    std::function<void(const sim::World&)> check;
};

// Found by GoogleTest through argument-dependent lookup, so a failing case is reported by its
// name.
void PrintTo(const Feature& v, std::ostream* os) { *os << v.name; }

class ScenarioFeature : public ::testing::TestWithParam<Feature> {};

// A parse error is not caught here. A feature text that the reader refuses makes the test fail
// with the exception, before the check runs.
TEST_P(ScenarioFeature, ReachesTheWorld) {
    const Feature& f = GetParam();
    const sim::Scenario s = sim::parseScenario(f.text, "feature.json");
    f.check(worldAt(s, f.frame));
}

// The texts are raw strings, so JSON quotes need no escapes. The comment case is the exception: it
// is an ordinary literal because it needs a \n to end its // comment.
const Feature features[] = {
    {"entity_fields",
     R"({"frames": 1, "world": {"entities": [{"handle": 7, "exists": 3, "health": 150, "maxHealth": 300,
         "position": [1.5, -2, 3], "velocity": [4, 5, -6.25], "model": "0x2F4FC3A5", "onAllWheels": 0,
         "seatCheck": 9, "seatOccupant": 30, "inAnyVehicle": 1, "vehicle": 12, "engineHealth": 500}]}})",
     0,
     [](const sim::World& w) {
         // at() throws when the handle is absent, so an entity that did not arrive fails the case
         // instead of being compared as a default one.
         const sim::Entity& e = w.entities.at(7);
         // 3 and not merely true: the answer is kept as the number given, so a world can hold
         // answers other than 0 and 1.
         EXPECT_EQ(e.exists, 3u);
         EXPECT_EQ(e.health, 150u);
         EXPECT_EQ(e.maxHealth, 300u);
         // The floats can be compared exactly because 1.5, -2, 3, -6.25 and 500 have exact binary
         // forms.
         EXPECT_EQ(e.position[0], 1.5f);
         EXPECT_EQ(e.position[1], -2.0f);
         EXPECT_EQ(e.position[2], 3.0f);
         EXPECT_EQ(e.velocity[2], -6.25f);
         EXPECT_EQ(e.model, 0x2F4FC3A5u);
         EXPECT_EQ(e.onAllWheels, 0u);
         EXPECT_EQ(e.seatCheck, 9u);
         EXPECT_EQ(e.seatOccupant, 30);
         EXPECT_EQ(e.inAnyVehicle, 1u);
         EXPECT_EQ(e.vehicle, 12);
         EXPECT_EQ(e.engineHealth, 500.0f);
     }},
    {"defaults_for_fields_left_out", R"({"frames": 1, "world": {"entities": [{"handle": 8}]}})", 0,
     [](const sim::World& w) {
         const sim::Entity& e = w.entities.at(8);
         // The expected values come from a default-constructed Entity rather than from literals,
         // so this case follows the type's defaults when they change.
         const sim::Entity fresh;
         EXPECT_EQ(e.exists, fresh.exists);
         EXPECT_EQ(e.health, fresh.health);
         EXPECT_EQ(e.onAllWheels, fresh.onAllWheels);
     }},
    {"raw_32_bit_answers", R"({"frames": 1, "world": {"entities": [{"handle": -5, "health": -1, "maxHealth": 4294967295,
         "model": 2147483648, "seatOccupant": "0xFFFFFFFF"}]}})",
     0,
     [](const sim::World& w) {
         const sim::Entity& e = w.entities.at(-5);
         // -1 and 4294967295 are two spellings of the same 32 bits. The reader accepts the signed
         // and the unsigned range and keeps the pattern, so both fields end as 0xFFFFFFFF.
         EXPECT_EQ(e.health, 0xFFFFFFFFu);
         EXPECT_EQ(e.maxHealth, 0xFFFFFFFFu);
         EXPECT_EQ(e.model, 0x80000000u);
         // The same bits in a signed field: "0xFFFFFFFF" reads as -1, not as a value out of range.
         EXPECT_EQ(e.seatOccupant, -1);
     }},
    {"odd_floats", R"({"frames": 1, "world": {"entities": [{"handle": 1, "velocity": ["nan", "inf", "-inf"],
         "position": [1e-40, "0x00000001", "0x7F800000"]}]}})",
     0,
     [](const sim::World& w) {
         const sim::Entity& e = w.entities.at(1);
         // A NaN is unequal even to itself, so an equality check could not pass here.
         EXPECT_TRUE(std::isnan(e.velocity[0]));
         EXPECT_EQ(e.velocity[1], INFINITY);
         EXPECT_EQ(e.velocity[2], -INFINITY);
         // 1e-40 lies below the smallest normal float, about 1.18e-38. The check shows that it
         // arrives as a denormal and is not flushed to zero.
         EXPECT_EQ(std::fpclassify(e.position[0]), FP_SUBNORMAL);
         // A hex string in a float field gives the float's bits, not a number to convert:
         // "0x00000001" is the smallest denormal, not 1.0. In the same way "0x7F800000" on the
         // next axis is infinity.
         EXPECT_EQ(e.position[1], bits(1));
         EXPECT_EQ(e.position[2], INFINITY);
     }},
    {"models_local_character_clock",
     R"({"frames": 1, "world": {"localCharacter": 42, "helicopterModels": [512, "0x201"],
         "planeModels": [768], "fileTime": "0x01DC000000000001"}})",
     0,
     [](const sim::World& w) {
         EXPECT_EQ(w.localCharacter, 42);
         // Models map to the answer given for them. A bare identifier gets the answer 1, and
         // "0x201" is 513.
         EXPECT_EQ(w.helicopterModels, (std::map<std::uint32_t, std::uint32_t>{{512, 1}, {513, 1}}));
         EXPECT_EQ(w.planeModels, (std::map<std::uint32_t, std::uint32_t>{{768, 1}}));
         EXPECT_EQ(w.fileTime, 0x01DC000000000001ull);
     }},
    {"nearby_count_defaults_to_handles",
     R"({"frames": 1, "world": {"nearby": [{"character": 1, "handles": [4, 0, 4]}]}})", 0,
     [](const sim::World& w) {
         // The list is kept as written, with its zero and its repeated handle. The count that
         // defaults from it is therefore 3, the length, and not the number of distinct vehicles.
         EXPECT_EQ(w.nearby.at(1).handles, (std::vector<std::int32_t>{4, 0, 4}));
         EXPECT_EQ(w.nearby.at(1).count, 3);
     }},
    {"nearby_count_of_its_own", R"({"frames": 1, "world": {"nearby": [{"character": 2, "handles": [5], "count": -7},
         {"character": 3, "handles": [], "count": 250}]}})",
     0,
     [](const sim::World& w) {
         // A given count is an answer of its own and is not checked against the list: -7 stands
         // beside one handle, and 250 beside none.
         EXPECT_EQ(w.nearby.at(2).count, -7);
         EXPECT_EQ(w.nearby.at(3).count, 250);
         EXPECT_TRUE(w.nearby.at(3).handles.empty());
     }},
    {"keys_down_up_and_raw",
     R"({"frames": 1, "world": {"keyDown": [107, 65], "keyUp": 65, "keys": [{"vk": 66, "state": 1},
         {"vk": 67, "state": "0x8001"}]}})",
     0,
     [](const sim::World& w) {
         // Down is the top bit of the 16-bit state, 0x8000, which is -32768 when read as signed.
         EXPECT_EQ(w.keys.at(107), -32768);
         // Key 65 is named by both "keyDown" and "keyUp" in the same object and ends up released.
         EXPECT_EQ(w.keys.at(65), 0);
         EXPECT_EQ(w.keys.at(66), 1);
         // A raw state is stored bit for bit, so the expected value needs the cast: 0x8001 as a
         // signed 16-bit number is -32767.
         EXPECT_EQ(w.keys.at(67), static_cast<std::int16_t>(0x8001));
     }},
    {"clock_steps_each_frame", R"({"frames": 5, "clockStep": 1000, "world": {"fileTime": 5000}})", 3,
     [](const sim::World& w) { EXPECT_EQ(w.fileTime, 8000u); }},
    {"clock_steps_by_default_at_60_frames_a_second", R"({"frames": 3, "world": {"fileTime": 0}})", 2,
     [](const sim::World& w) { EXPECT_EQ(w.fileTime, 2 * sim::defaultClockStep); }},
    {"clock_set_and_jumps", R"({"frames": 5, "clockStep": 10, "world": {"fileTime": 1000000},
         "events": [{"frame": 1, "clockJump": -500000}, {"frame": 2, "fileTime": 7}, {"frame": 3, "clockJump": 30000000}]})",
     3, [](const sim::World& w) { EXPECT_EQ(w.fileTime, 7u + 10u + 30000000u); }},
    {"events_wait_for_their_frame", R"({"frames": 5, "world": {"entities": [{"handle": 1, "health": 100}]},
         "events": [{"frame": 3, "entities": [{"handle": 1, "health": 0}]}]})",
     2, [](const sim::World& w) { EXPECT_EQ(w.entities.at(1).health, 100u); }},
    {"events_change_only_their_fields",
     R"({"frames": 5, "world": {"entities": [{"handle": 1, "health": 100, "model": 9}]},
         "events": [{"frame": 3, "entities": [{"handle": 1, "health": 0}]}]})",
     3,
     [](const sim::World& w) {
         // The event names only the health. A health of 0 is a value like any other and replaces
         // the 100, while the model set at the start survives.
         EXPECT_EQ(w.entities.at(1).health, 0u);
         EXPECT_EQ(w.entities.at(1).model, 9u);
     }},
    {"events_of_a_frame_in_file_order", R"({"frames": 2, "events": [{"frame": 1, "localCharacter": 5},
         {"frame": 0, "localCharacter": 3}, {"frame": 1, "localCharacter": 6}]})",
     1, [](const sim::World& w) { EXPECT_EQ(w.localCharacter, 6); }},
    {"removal_and_new_answers", R"({"frames": 3, "world": {"entities": [{"handle": 4}, {"handle": 5}],
         "nearby": [{"character": 1, "handles": [4, 5]}]},
         "events": [{"frame": 2, "remove": [4], "nearby": [{"character": 1, "handles": [5]}]}]})",
     2,
     [](const sim::World& w) {
         EXPECT_EQ(w.entities.count(4), 0u);
         EXPECT_EQ(w.entities.count(5), 1u);
         // The event gives the character's list anew and the new one replaces the old. Removing
         // entity 4 and relisting are separate fields, given here in one event.
         EXPECT_EQ(w.nearby.at(1).handles, (std::vector<std::int32_t>{5}));
     }},
    {"comments_and_notes",
     "// a comment\n{\"frames\": 1, /* more */ \"description\": \"d\", \"world\": {\"note\": \"n\", "
     "\"localCharacter\": 2}}",
     0, [](const sim::World& w) { EXPECT_EQ(w.localCharacter, 2); }},
    {"a_note_at_the_top", R"({"note": "why this file exists", "frames": 1, "world": {"localCharacter": 3}})", 0,
     [](const sim::World& w) { EXPECT_EQ(w.localCharacter, 3); }},
    {"model_answers_of_any_32_bits",
     R"({"frames": 1, "world": {"helicopterModels": [512, {"model": 513, "answer": "0x80000000"},
         {"model": 514, "answer": 0}], "planeModels": [{"model": 768, "answer": -1}, {"model": 769}]}})",
     0,
     [](const sim::World& w) {
         // Three ways to give an answer: a bare 512 means 1, an object may carry any 32 bits, and
         // an explicit 0 keeps model 514 in the map with that answer rather than leaving it out.
         EXPECT_EQ(w.helicopterModels,
                   (std::map<std::uint32_t, std::uint32_t>{{512, 1}, {513, 0x80000000u}, {514, 0}}));
         // -1 is stored as 0xFFFFFFFF, and an object without "answer" gets the same 1 as a bare
         // identifier.
         EXPECT_EQ(w.planeModels, (std::map<std::uint32_t, std::uint32_t>{{768, 0xFFFFFFFFu}, {769, 1}}));
     }},
    {"ignored_writes", R"({"frames": 1, "world": {"entities": [{"handle": 1, "ignoresSetVelocity": true},
         {"handle": 2, "ignoresSetEngineHealth": true}, {"handle": 3}]}})",
     0,
     [](const sim::World& w) {
         EXPECT_TRUE(w.entities.at(1).ignoresSetVelocity);
         // The two flags are independent: setting one leaves the other at its default of false, as
         // entity 2 shows the other way round and entity 3 shows for both.
         EXPECT_FALSE(w.entities.at(1).ignoresSetEngineHealth);
         EXPECT_FALSE(w.entities.at(2).ignoresSetVelocity);
         EXPECT_TRUE(w.entities.at(2).ignoresSetEngineHealth);
         EXPECT_FALSE(w.entities.at(3).ignoresSetVelocity);
         EXPECT_FALSE(w.entities.at(3).ignoresSetEngineHealth);
     }},
    {"answer_lists",
     R"({"frames": 1, "world": {"entities": [{"handle": -3, "answers": {"entityExists": [1, 0, "0x80000000"],
         "entityVelocity": [[1, -2, "nan"], [0, 0, 0]], "seatOccupant": [-1]}}]}})",
     0,
     [](const sim::World& w) {
         const auto& lists = w.answerLists;
         // Lists are keyed by the native and the handle together, so one entity with lists for
         // three natives makes three entries.
         ASSERT_EQ(lists.size(), 3u);
         const auto& exists = lists.at({natives::entityExists, -3});
         ASSERT_EQ(exists.size(), 3u);
         // An answer holds 32-bit values by slot. A single value sits in slot 0, and a vector
         // fills slots 0 to 2.
         EXPECT_EQ(exists[0].low[0], 1u);
         EXPECT_EQ(exists[1].low[0], 0u);
         EXPECT_EQ(exists[2].low[0], 0x80000000u);
         const auto& velocity = lists.at({natives::entityVelocity, -3});
         ASSERT_EQ(velocity.size(), 2u);
         // Vector answers are stored as float bits: 1.0 is 0x3F800000, -2.0 is 0xC0000000, and
         // "nan" becomes the quiet NaN 0x7FC00000.
         EXPECT_EQ(velocity[0].low[0], 0x3F800000u);
         EXPECT_EQ(velocity[0].low[1], 0xC0000000u);
         EXPECT_EQ(velocity[0].low[2], 0x7FC00000u);
         // The signed answer -1 is kept as the unsigned pattern with all 32 bits set.
         EXPECT_EQ(lists.at({natives::seatOccupant, -3})[0].low[0], 0xFFFFFFFFu);
     }},
    {"answer_lists_replaced_and_cleared_by_events", R"({"frames": 3, "world": {"entities": [{"handle": 1,
         "answers": {"entityExists": [1, 0], "entityHealth": [5]}}]},
         "events": [{"frame": 1, "entities": [{"handle": 1, "answers": {"entityExists": [0]}}]},
                    {"frame": 2, "entities": [{"handle": 1, "answers": {"entityHealth": []}}]}]})",
     2,
     [](const sim::World& w) {
         // Frame 1 replaces the entityExists list and does not mention entityHealth, which
         // therefore stays. Frame 2 gives entityHealth an empty list, which erases its entry
         // instead of storing an empty one. One entry is left.
         ASSERT_EQ(w.answerLists.size(), 1u);
         // One element, not three: the event's [0] takes the place of [1, 0] and is not appended
         // to it.
         EXPECT_EQ(w.answerLists.at({natives::entityExists, 1}).size(), 1u);
         // 1000 is the default health of an entity, since the text gives none. This literal has to
         // follow if that default changes.
         EXPECT_EQ(w.entities.at(1).health, 1000u) << "a list leaves the entity's own answer alone";
     }},
    {"removal_drops_the_answer_lists",
     R"({"frames": 2, "world": {"entities": [{"handle": 1, "answers": {"entityExists": [1]}},
         {"handle": 2, "answers": {"entityExists": [1]}}]}, "events": [{"frame": 1, "remove": 1}]})",
     1,
     [](const sim::World& w) {
         // Removal is by handle: the lists of entity 1 go with it, and entity 2 keeps its own. The
         // event also shows that "remove" takes a single handle as well as an array.
         EXPECT_EQ(w.answerLists.count({natives::entityExists, 1}), 0u);
         EXPECT_EQ(w.answerLists.count({natives::entityExists, 2}), 1u);
     }},
    {"upper_halves_by_native_and_slot", R"({"frames": 2, "world": {"resultUpperHalf": 7,
         "upperHalves": {"entityVelocity": [1, "0xFFFFFFFF", -2], "entityExists": "0xABCD", "seatCheck": 3}},
         "events": [{"frame": 1, "upperHalves": {"seatCheck": null}}]})",
     1,
     [](const sim::World& w) {
         EXPECT_EQ(w.resultUpperHalf, 7u);
         // Three natives were given and the event's null takes seatCheck out, so two remain. The
         // general resultUpperHalf is a separate field and keeps its 7.
         ASSERT_EQ(w.upperHalves.size(), 2u);
         // An array gives one value per result slot, and -2 is stored as 0xFFFFFFFE. A single
         // value, as for entityExists below, is copied to all three slots.
         EXPECT_EQ(w.upperHalves.at(natives::entityVelocity),
                   (std::array<std::uint32_t, 3>{1, 0xFFFFFFFFu, 0xFFFFFFFEu}));
         EXPECT_EQ(w.upperHalves.at(natives::entityExists), (std::array<std::uint32_t, 3>{0xABCD, 0xABCD, 0xABCD}));
     }},
    {"host_behaviours_set",
     R"({"frames": 3, "world": {"upperHalfSeed": "0xFFFFFFFFFFFFFFFF", "sharedResult": true,
         "stackPattern": -1}, "events": [{"frame": 1, "sharedResult": false, "stackPattern": 99, "upperHalfSeed": 0}]})",
     0,
     [](const sim::World& w) {
         // Checked at frame 0, before the event at frame 1. The largest 64-bit value would lose
         // its low bits on a way through a double, so it must be read as an integer.
         EXPECT_EQ(w.upperHalfSeed, 0xFFFFFFFFFFFFFFFFull);
         EXPECT_TRUE(w.sharedResult);
         EXPECT_EQ(w.stackPattern, 0xFFFFFFFFu);
     }},
    {"host_behaviours_changed_by_an_event",
     R"({"frames": 3, "world": {"upperHalfSeed": 5, "sharedResult": true, "stackPattern": "0xCCCCCCCC"},
         "events": [{"frame": 1, "sharedResult": false, "stackPattern": 99, "upperHalfSeed": 0}]})",
     1,
     [](const sim::World& w) {
         // The event sets 0 and false on purpose: a reader that took such values for fields left
         // out would keep the 5 and the true.
         EXPECT_EQ(w.upperHalfSeed, 0u);
         EXPECT_FALSE(w.sharedResult);
         EXPECT_EQ(w.stackPattern, 99u);
     }},
    {"local_character_answered_call_by_call",
     R"({"frames": 2, "world": {"localCharacter": 1, "answers": {"localCharacter": [1, 77, -1]}},
         "events": [{"frame": 1, "remove": 5}]})",
     1,
     [](const sim::World& w) {
         ASSERT_EQ(w.answerLists.size(), 1u);
         // The local character belongs to no entity handle, so its list is filed under handle 0.
         // The event's removal of handle 5 leaves it alone.
         const auto& list = w.answerLists.at({natives::localCharacter, 0});
         ASSERT_EQ(list.size(), 3u);
         EXPECT_EQ(list[1].low[0], 77u);
         EXPECT_EQ(list[2].low[0], 0xFFFFFFFFu);
         // The list stands beside the plain field and does not overwrite it.
         EXPECT_EQ(w.localCharacter, 1);
     }},
    {"nearby_counts_call_by_call", R"({"frames": 3, "world": {"nearby": [{"character": 1, "handles": [5, 6],
         "counts": [3, -1]}, {"character": 2, "handles": [7], "counts": [150]}]},
         "events": [{"frame": 2, "nearby": [{"character": 2, "handles": [8], "counts": []}]}]})",
     2,
     [](const sim::World& w) {
         ASSERT_EQ(w.answerLists.size(), 1u) << "an empty list removes the one there was";
         // Counts given call by call are kept in answerLists under nearbyVehicles and the
         // character's handle, not in the nearby entry itself.
         const auto& counts = w.answerLists.at({natives::nearbyVehicles, 1});
         ASSERT_EQ(counts.size(), 2u);
         EXPECT_EQ(counts[0].low[0], 3u);
         EXPECT_EQ(counts[1].low[0], 0xFFFFFFFFu);
         // 2 is the number of handles listed for character 1. The [3, -1] in "counts" does not
         // change it.
         EXPECT_EQ(w.nearby.at(1).count, 2) << "the answer's own count stays";
         EXPECT_EQ(w.nearby.at(2).handles, std::vector<std::int32_t>{8});
     }},
    // Motion before every frame after the first, and before its events.
    {"motion_between_frames", R"({"frames": 3,
         "motion": {"frameSeconds": 0.5, "ground": {"first": 10, "last": 11, "drag": [0.5, 0.5, 0.25], "wheelsBelow": 1}},
         "world": {"entities": [{"handle": 10, "velocity": [2, 4, 8]}, {"handle": 11, "velocity": [2, 0, 4]},
           {"handle": 12, "velocity": [2, 0, 0]}, {"handle": 13, "exists": 0, "velocity": [2, 0, 0]},
           {"handle": 14, "velocity": ["nan", 1, 0]}]},
         "events": [{"frame": 1, "entities": [{"handle": 12, "velocity": [0, 0, 0]}]}]})",
     1,
     [](const sim::World& w) {
         const sim::Entity &ground = w.entities.at(10), &landing = w.entities.at(11), &other = w.entities.at(12);
         // The move uses the velocity from before the drag: 2 * 0.5 s = 1, then 2 * 0.5 drag = 1
         // for the next frame. Had the drag come first, the position would be 0.5.
         EXPECT_EQ(ground.position[0], 1.0f);
         EXPECT_EQ(ground.position[1], 2.0f);
         EXPECT_EQ(ground.position[2], 4.0f);
         EXPECT_EQ(ground.velocity[1], 2.0f);
         // 8 * 0.25 = 2. The wheel check looks at this dragged speed, which is still above the
         // limit of 1.
         EXPECT_EQ(ground.velocity[2], 2.0f);
         EXPECT_EQ(ground.onAllWheels, 0u) << "a vertical speed of 2 is above 1";
         EXPECT_EQ(landing.velocity[2], 1.0f);
         // Entity 11 starts at 4 and is dragged to exactly 1, so the case pins two things: the
         // limit itself still counts as on the wheels, and the speed is judged after the drag, not
         // before it.
         EXPECT_EQ(landing.onAllWheels, 1u) << "a vertical speed of 1 is not above 1";
         // Handle 12 is outside the ground range 10 to 11, so it moves without drag: 2 * 0.5 = 1.
         // The event of the same frame then sets its velocity to 0, which comes too late to
         // prevent the move.
         EXPECT_EQ(other.position[0], 1.0f) << "moved before the event stopped it";
         EXPECT_EQ(other.velocity[0], 0.0f);
         EXPECT_EQ(w.entities.at(13).position[0], 0.0f) << "an entity that does not exist stays";
         // The NaN is on the x axis but the y axis is checked: with a speed of 1 it would have
         // moved to 0.5, so one bad component holds the whole entity still.
         EXPECT_EQ(w.entities.at(14).position[1], 0.0f) << "a NaN velocity moves nothing";
     }},
    {"no_motion_unless_given", R"({"frames": 3, "world": {"entities": [{"handle": 10, "velocity": [2, 4, 8]}]}})", 2,
     [](const sim::World& w) { EXPECT_EQ(w.entities.at(10).position[0], 0.0f); }},
    {"duplicate_keys_in_different_objects_are_fine", R"({"frames": 1, "world": {"entities": [{"handle": 1, "note": "a"},
         {"handle": 2, "note": "b"}], "note": "c"}, "note": "d"})",
     0, [](const sim::World& w) { EXPECT_EQ(w.entities.size(), 2u); }},
};

// A repeating event applies on its first frame and every so many frames
// after, up to and including its last; others keep their file order.
TEST(ScenarioFile, RepeatingEventsApplyEveryNFramesFromOneFrameToAnother) {
    // The second event has no "until" and so repeats to the last frame, 19. The third falls on
    // frame 11, where both repeats are due as well.
    const sim::Scenario s = sim::parseScenario(
        R"({"frames": 20, "world": {"localCharacter": 0}, "events": [
            {"frame": 3, "every": 4, "until": 15, "clockJump": 1},
            {"frame": 5, "every": 3, "localCharacter": 100},
            {"frame": 11, "localCharacter": 7}]})",
        "repeat.json");
    sim::World w = s.world;
    w.fileTime = 0;
    std::vector<int> jumps, characters;
    std::uint64_t before = 0;
    for (int frame = 0; frame < s.frames; ++frame) {
        w.fileTime = before;  // leave the clock step out: only the jumps count
        s.beforeFrame(frame, w);
        // Frame 0 does not step the clock and later frames add the default step, so any other
        // difference comes from the clockJump. Since "before" stays 0, each frame is judged by
        // itself.
        if (w.fileTime != before + (frame > 0 ? sim::defaultClockStep : 0)) jumps.push_back(frame);
        characters.push_back(w.localCharacter);
        // Cleared after recording, so that the next entry shows what its own frame set and not a
        // value left over from an earlier one.
        w.localCharacter = 0;
    }
    EXPECT_EQ(jumps, (std::vector<int>{3, 7, 11, 15}));
    // Frame 11 has both the repeat (5, 8, 11, ...) and the one-off; the
    // one-off comes later in the file and wins.
    const std::vector<int> expected = {0, 0, 0, 0, 0, 100, 0, 0, 100, 0, 0, 7, 0, 0, 100, 0, 0, 100, 0, 0};
    EXPECT_EQ(characters, expected);
    // The page marks each event once, a repeating one where it starts.
    std::vector<std::pair<int, std::string>> marks;
    // Marks are flattened into pairs so that one comparison covers their number, order and text.
    // The note of the open-ended repeat says "until 19", the last frame filled in by the reader.
    for (const sim::Scenario::Mark& m : s.marks) marks.push_back({m.frame, m.note});
    const std::vector<std::pair<int, std::string>> expectedMarks = {{3, "clockJump (every 4 frames until 15)"},
                                                                    {5, "localCharacter (every 3 frames until 19)"},
                                                                    {11, "localCharacter"}};
    EXPECT_EQ(marks, expectedMarks);
}

// A refused nesting depth stops the reader before any deep structure is
// built; one level less is read (and then refused for what it holds).
TEST(ScenarioFile, NestingDeeperThan256LevelsIsRefusedWithoutACrash) {
    // Puts levels - 1 arrays inside the top object. They stand where a string is expected, so a
    // file that passes the depth check is still refused, with a different message.
    auto nested = [](std::size_t levels) {  // the top object is level 1
        return R"({"frames": 1, "description": )" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    };
    try {
        sim::parseScenario(nested(256), "deep.json");
        // FAIL records the failure and returns from the test. It does not throw, so the catch
        // below cannot mistake it for the expected error.
        FAIL() << "accepted";
    } catch (const sim::ScenarioError& e) {
        // Only the first 41 characters, the length of the expected text, are compared. What
        // follows may quote the refused value, here a long run of brackets.
        EXPECT_EQ(std::string(e.what()).substr(0, 41), "deep.json: description: expected a string") << e.what();
    }
    // 257 is the first depth past the limit. 100000 is deep enough to exhaust the stack of a
    // reader that recursed without one. Both must give the same message, so the path in it is cut
    // short instead of growing with the depth.
    for (std::size_t levels : {257u, 100000u}) {
        try {
            sim::parseScenario(nested(levels), "deep.json");
            FAIL() << "accepted";
        } catch (const sim::ScenarioError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "deep.json: description[0][0][0][0][0][0][0][0][0][0][0][0][0][0][0]...: nested deeper "
                      "than 256 levels of arrays and objects")
                << levels;
        }
    }
}

TEST(ScenarioFile, ADirectoryIsRefusedAsOne) {
    try {
        // The macro is a string literal that the compiler joins with the one after it, here and in
        // the expected message.
        sim::loadScenarioFile(SIM_SOURCE_DIR "/examples");
        FAIL() << "accepted";
    } catch (const sim::ScenarioError& e) {
        // Opening a directory for reading can succeed on some systems and fail only at the first
        // read, so this message needs a check of its own and cannot rest on a failed open.
        EXPECT_EQ(std::string(e.what()), SIM_SOURCE_DIR "/examples: is a directory");
    }
}

// Any name is a scenario file: the reader goes by what the file holds.
TEST(ScenarioFile, AnyFileNameIsRead) {
    const std::string path = SIM_WORK_DIR "/scenario.JSON.txt";
    // The stream is a temporary, closed at the end of this statement. The text is therefore on
    // disk before the next line reads it. The work directory has to exist already.
    std::ofstream(path) << R"({"frames": 4})";
    EXPECT_EQ(sim::loadScenarioFile(path).frames, 4);
}

// The names are used unchanged, so table entries must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Features, ScenarioFeature, ::testing::ValuesIn(features),
                         [](const ::testing::TestParamInfo<Feature>& info) { return std::string(info.param.name); });

TEST(ScenarioFile, FramesComeFromTheFile) { EXPECT_EQ(sim::parseScenario(R"({"frames": 37})", "f.json").frames, 37); }

TEST(ScenarioFile, RunningTwiceAppliesTheSameChanges) {
    // The changes keep no state of their own: a second run from the start
    // meets every frame's clock step and the event's jump again.
    const sim::Scenario s = sim::parseScenario(
        R"({"frames": 4, "world": {"fileTime": 100}, "events": [{"frame": 2, "clockJump": 50}]})", "f.json");
    const std::uint64_t step = sim::defaultClockStep;
    // Frame 0 has no clock step, so the first reading is the initial 100. The jump of 50 arrives
    // with frame 2 and stays in the readings after it.
    const std::uint64_t expected[] = {100, 100 + step, 100 + 2 * step + 50, 100 + 3 * step + 50};
    for (int run = 0; run < 2; ++run) {
        // The world is copied afresh for each run while the scenario is shared, so a difference in
        // the second run can only come from state kept in the scenario.
        sim::World w = s.world;
        for (int frame = 0; frame < 4; ++frame) {
            s.beforeFrame(frame, w);
            EXPECT_EQ(w.fileTime, expected[frame]) << "run " << run << " frame " << frame;
        }
    }
}

// A macro and not a constant, because adjacent string literals are joined at compile time and the
// table's entries are built that way.
#define ZEROS_100 "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
// A 1 followed by these 400 zeros is 1e400, far beyond a double's largest value of about 1.8e308,
// written as a whole number without an exponent.
#define ZEROS_400 ZEROS_100 ZEROS_100 ZEROS_100 ZEROS_100

struct BadFile {
    const char* name;
    const char* text;
    // Compared in full, so the wording, the path of the field and the value quoted are all fixed
    // here. A change to any message in the reader needs the same change in this table.
    const char* message;  // the whole message
};

void PrintTo(const BadFile& v, std::ostream* os) { *os << v.name; }

class BadScenario : public ::testing::TestWithParam<BadFile> {};

// The file name passed in comes back as the start of the message. An exception of another type is
// not caught here and fails the test.
TEST_P(BadScenario, IsRefusedWithItsMessage) {
    const BadFile& bad = GetParam();
    try {
        sim::parseScenario(bad.text, "bad.json");
        FAIL() << "accepted";
    } catch (const sim::ScenarioError& e) {
        EXPECT_EQ(std::string(e.what()), bad.message);
    }
}

// Paths use dots for fields and brackets for positions counted from 0, as in
// world.entities[1].health. Messages about unknown fields list the allowed ones in order, so a new
// world field changes four entries: unknown_world_field, event_field_unknown,
// clock_jump_only_in_events and every_only_in_events. Duplicates are found by value, not spelling:
// 5 and "0x5" are one handle, as are -1 and 4294967295.
const BadFile badFiles[] = {
    {"not_json", "{\"frames\": 3,\n  \"world\": }",
     "bad.json: not valid JSON: parse error at line 2, column 12: syntax error while parsing value - unexpected '}'; "
     "expected '[', '{', or a literal"},
    {"not_an_object", "[1, 2]", "bad.json: expected a JSON object at the top, got [1,2]"},
    {"no_frames", "{}", "bad.json: frames: missing; expected the number of frames to run, from 1 to 1000000"},
    {"zero_frames", R"({"frames": 0})",
     "bad.json: frames: expected the number of frames to run, from 1 to 1000000, got 0"},
    {"frames_as_text", R"({"frames": "10"})",
     "bad.json: frames: expected the number of frames to run, from 1 to 1000000, got \"10\""},
    {"frames_fractional", R"({"frames": 2.5})",
     "bad.json: frames: expected the number of frames to run, from 1 to 1000000, got 2.5"},
    {"unknown_top_field", R"({"frames": 1, "wrld": {}})",
     "bad.json: wrld: unknown field; expected one of description, frames, clockStep, motion, world, events, note, "
     "ini"},
    {"unknown_world_field", R"({"frames": 1, "world": {"entites": []}})",
     "bad.json: world.entites: unknown field; expected one of localCharacter, fileTime, resultUpperHalf, "
     "helicopterModels, planeModels, "
     "entities, nearby, keys, keyDown, keyUp, upperHalves, answers, note, upperHalfSeed, sharedResult, stackPattern"},
    {"entity_without_handle", R"({"frames": 1, "world": {"entities": [{"health": 5}]}})",
     "bad.json: world.entities[0].handle: missing; expected the entity's handle (a 32-bit integer)"},
    {"health_as_word", R"({"frames": 1, "world": {"entities": [{"handle": 1}, {"handle": 2, "health": "lots"}]}})",
     "bad.json: world.entities[1].health: expected a 32-bit integer (-2147483648 to 4294967295) or \"0x\" and 1 to 8 "
     "hex "
     "digits, got \"lots\""},
    {"health_too_large", R"({"frames": 1, "world": {"entities": [{"handle": 1, "health": 4294967296}]}})",
     "bad.json: world.entities[0].health: expected a 32-bit integer (-2147483648 to 4294967295) or \"0x\" and 1 to 8 "
     "hex "
     "digits, got 4294967296"},
    {"model_hex_too_long", R"({"frames": 1, "world": {"entities": [{"handle": 1, "model": "0x123456789"}]}})",
     "bad.json: world.entities[0].model: expected a 32-bit integer (-2147483648 to 4294967295) or \"0x\" and 1 to 8 "
     "hex "
     "digits, got \"0x123456789\""},
    {"unknown_entity_field", R"({"frames": 1, "world": {"entities": [{"handle": 1, "speed": 3}]}})",
     "bad.json: world.entities[0].speed: unknown field; expected one of handle, exists, health, maxHealth, position, "
     "velocity, model, onAllWheels, seatCheck, seatOccupant, inAnyVehicle, vehicle, engineHealth, ignoresSetVelocity, "
     "ignoresSetEngineHealth, answers, note"},
    {"velocity_two_numbers", R"({"frames": 1, "world": {"entities": [{"handle": 1, "velocity": [1, 2]}]}})",
     "bad.json: world.entities[0].velocity: expected an array of three floats [x, y, z], got [1,2]"},
    {"velocity_word", R"({"frames": 1, "world": {"entities": [{"handle": 1, "velocity": [1, "fast", 0]}]}})",
     "bad.json: world.entities[0].velocity[1]: expected a 32-bit float: a number within single precision, \"nan\", "
     "\"inf\", \"-inf\", or \"0x\" and 8 hex digits of its bits, got \"fast\""},
    {"position_beyond_single_precision",
     R"({"frames": 1, "world": {"entities": [{"handle": 1, "position": [0, 0, 1e39]}]}})",
     "bad.json: world.entities[0].position[2]: expected a 32-bit float: a number within single precision, \"nan\", "
     "\"inf\", \"-inf\", or \"0x\" and 8 hex digits of its bits, got 1e+39"},
    {"nearby_without_handles", R"({"frames": 1, "world": {"nearby": [{"character": 1}]}})",
     "bad.json: world.nearby[0].handles: missing; expected an array of vehicle handles"},
    {"nearby_without_character", R"({"frames": 1, "world": {"nearby": [{"handles": [1]}]}})",
     "bad.json: world.nearby[0].character: missing; expected the handle of the character asked about"},
    {"nearby_handle_word", R"({"frames": 1, "world": {"nearby": [{"character": 1, "handles": [3, "car"]}]}})",
     "bad.json: world.nearby[0].handles[1]: expected a 32-bit integer (-2147483648 to 4294967295) or \"0x\" and 1 to 8 "
     "hex "
     "digits, got \"car\""},
    {"models_not_a_list", R"({"frames": 1, "world": {"planeModels": 768}})",
     "bad.json: world.planeModels: expected an array of model identifiers, got 768"},
    {"key_code_out_of_range", R"({"frames": 1, "world": {"keyDown": 300}})",
     "bad.json: world.keyDown: expected a virtual-key code from 1 to 254 (107 is the numeric-keypad plus key), got "
     "300"},
    {"key_state_out_of_range", R"({"frames": 1, "world": {"keys": [{"vk": 107, "state": 70000}]}})",
     "bad.json: world.keys[0].state: expected a 16-bit key state (-32768 to 65535) or \"0x\" and 1 to 4 hex digits, "
     "got "
     "70000"},
    {"negative_file_time", R"({"frames": 1, "world": {"fileTime": -1}})",
     "bad.json: world.fileTime: expected a clock reading in 100 ns ticks since 1601: an integer from 0 to "
     "18446744073709551615 or \"0x\" and 1 to 16 hex digits, got -1"},
    {"event_without_frame", R"({"frames": 3, "events": [{"keyDown": 107}]})",
     "bad.json: events[0].frame: missing; expected the frame before which the event applies"},
    {"event_beyond_the_run", R"({"frames": 10, "events": [{"frame": 2, "keyDown": 107}, {"frame": 10, "keyUp": 107}]})",
     "bad.json: events[1].frame: expected a frame from 0 to 9 (frames is 10), got 10"},
    {"event_frame_negative", R"({"frames": 10, "events": [{"frame": -1, "keyUp": 107}]})",
     "bad.json: events[0].frame: expected a frame from 0 to 9 (frames is 10), got -1"},
    {"event_field_unknown", R"({"frames": 3, "events": [{"frame": 1, "kill": 1}]})",
     "bad.json: events[0].kill: unknown field; expected one of localCharacter, fileTime, resultUpperHalf, "
     "helicopterModels, planeModels, "
     "entities, nearby, keys, keyDown, keyUp, upperHalves, answers, note, upperHalfSeed, sharedResult, stackPattern, "
     "frame, every, until, remove, clockJump"},
    {"clock_jump_fractional", R"({"frames": 3, "events": [{"frame": 1, "clockJump": 1.5}]})",
     "bad.json: events[0].clockJump: expected a signed whole number of 100 ns ticks (negative sets the clock back), "
     "got 1.5"},
    {"remove_word", R"({"frames": 3, "events": [{"frame": 1, "remove": ["car"]}]})",
     "bad.json: events[0].remove[0]: expected a 32-bit integer (-2147483648 to 4294967295) or \"0x\" and 1 to 8 hex "
     "digits, "
     "got \"car\""},
    {"clock_jump_only_in_events", R"({"frames": 3, "world": {"clockJump": 5}})",
     "bad.json: world.clockJump: unknown field; expected one of localCharacter, fileTime, resultUpperHalf, "
     "helicopterModels, planeModels, "
     "entities, nearby, keys, keyDown, keyUp, upperHalves, answers, note, upperHalfSeed, sharedResult, stackPattern"},
    {"bad_late_event_after_good_ones",
     R"({"frames": 10, "events": [{"frame": 2, "keyDown": 107}, {"frame": 4, "keyUp": 107},
        {"frame": 6, "entities": [{"handle": 1, "health": "dead"}]}]})",
     "bad.json: events[2].entities[0].health: expected a 32-bit integer (-2147483648 to 4294967295) or \"0x\" and 1 to "
     "8 "
     "hex digits, got \"dead\""},
    {"duplicate_key_at_the_top", R"({"frames": 1, "frames": 2})",
     "bad.json: frames: given twice; each field may appear once"},
    {"duplicate_key_deep_down",
     R"({"frames": 1, "world": {"entities": [{"handle": 1}, {"handle": 2, "health": 1, "health": 2}]}})",
     "bad.json: world.entities[1].health: given twice; each field may appear once"},
    {"duplicate_key_in_an_event",
     R"({"frames": 3, "events": [{"frame": 1, "keyUp": 107}, {"frame": 2, "note": "a", "frame": 1}]})",
     "bad.json: events[1].frame: given twice; each field may appear once"},
    {"duplicate_key_in_a_list_within_a_list", R"({"frames": 1, "world": {"entities": [{"handle": 1,
         "answers": {"entityVelocity": [[1, 2, 3], [4, 5, 6]], "entityVelocity": []}}]}})",
     "bad.json: world.entities[0].answers.entityVelocity: given twice; each field may appear once"},
    {"duplicate_handle",
     R"({"frames": 1, "world": {"entities": [{"handle": 5}, {"handle": 6}, {"handle": "0x5", "health": 1}]}})",
     "bad.json: world.entities[2]: handle 5 is given twice in this list (first at world.entities[0])"},
    {"duplicate_negative_handle_in_an_event", R"({"frames": 2, "events": [{"frame": 1, "entities": [{"handle": -1},
         {"handle": 4294967295}]}]})",
     "bad.json: events[0].entities[1]: handle -1 is given twice in this list (first at events[0].entities[0])"},
    {"duplicate_nearby_character", R"({"frames": 1, "world": {"nearby": [{"character": 1, "handles": [2]},
         {"character": 1, "handles": [3]}]}})",
     "bad.json: world.nearby[1]: character 1 is given twice in this list (first at world.nearby[0])"},
    {"duplicate_model", R"({"frames": 1, "world": {"helicopterModels": [512, {"model": 512, "answer": 2}]}})",
     "bad.json: world.helicopterModels[1]: model 512 is given twice in this list (first at world.helicopterModels[0])"},
    {"model_answer_without_model", R"({"frames": 1, "world": {"planeModels": [{"answer": 2}]}})",
     "bad.json: world.planeModels[0].model: missing; expected a model identifier"},
    {"ignored_write_not_a_boolean", R"({"frames": 1, "world": {"entities": [{"handle": 1, "ignoresSetVelocity": 1}]}})",
     "bad.json: world.entities[0].ignoresSetVelocity: expected true or false, got 1"},
    {"answer_list_for_a_write",
     R"({"frames": 1, "world": {"entities": [{"handle": 1, "answers": {"setEntityVelocity": [1]}}]}})",
     "bad.json: world.entities[0].answers.setEntityVelocity: not a native that may be given here; expected one of "
     "entityExists, entityHealth, entityMaxHealth, isCharacterInAnyVehicle, vehicleOfCharacter, entityPosition, "
     "entityModel, "
     "entityVelocity, isOnAllWheels, seatCheck, seatOccupant"},
    {"answer_list_not_a_list",
     R"({"frames": 1, "world": {"entities": [{"handle": 1, "answers": {"entityHealth": 5}}]}})",
     "bad.json: world.entities[0].answers.entityHealth: expected an array of 32-bit answers, got 5"},
    {"vector_answer_list_of_numbers",
     R"({"frames": 1, "world": {"entities": [{"handle": 1, "answers": {"entityPosition": [1, 2, 3]}}]}})",
     "bad.json: world.entities[0].answers.entityPosition[0]: expected an array of three floats [x, y, z], got 1"},
    {"upper_halves_of_an_unknown_native", R"({"frames": 1, "world": {"upperHalves": {"velocity": 1}}})",
     "bad.json: world.upperHalves.velocity: not a native that may be given here; expected one of localCharacter, "
     "entityExists, "
     "entityHealth, entityMaxHealth, isCharacterInAnyVehicle, vehicleOfCharacter, entityPosition, entityModel, "
     "isHelicopterModel, "
     "isPlaneModel, entityVelocity, setEntityVelocity, setEngineHealth, isOnAllWheels, nearbyVehicles, seatCheck, "
     "seatOccupant"},
    {"upper_halves_two_slots", R"({"frames": 1, "world": {"upperHalves": {"entityVelocity": [1, 2]}}})",
     "bad.json: world.upperHalves.entityVelocity: expected a 32-bit value, an array of three (one per result slot) or "
     "null, got "
     "[1,2]"},
    {"repeat_every_zero", R"({"frames": 9, "events": [{"frame": 1, "every": 0, "keyUp": 107}]})",
     "bad.json: events[0].every: expected a number of frames from 1 to 1000000, got 0"},
    {"repeat_until_without_every", R"({"frames": 9, "events": [{"frame": 1, "until": 5, "keyUp": 107}]})",
     "bad.json: events[0].until: given without \"every\"; expected both or neither"},
    {"repeat_until_before_its_frame",
     R"({"frames": 9, "events": [{"frame": 4, "every": 2, "until": 3, "keyUp": 107}]})",
     "bad.json: events[0].until: expected a frame from 4 to 8 (frames is 9), got 3"},
    {"repeat_until_beyond_the_run", R"({"frames": 9, "events": [{"frame": 4, "every": 2, "until": 9, "keyUp": 107}]})",
     "bad.json: events[0].until: expected a frame from 4 to 8 (frames is 9), got 9"},
    {"shared_result_not_a_flag", R"({"frames": 1, "world": {"sharedResult": 1}})",
     "bad.json: world.sharedResult: expected true or false, got 1"},
    {"stack_pattern_beyond_32_bits", R"({"frames": 1, "world": {"stackPattern": 4294967296}})",
     "bad.json: world.stackPattern: expected a 32-bit integer (-2147483648 to 4294967295) or \"0x\" and 1 to 8 hex "
     "digits, got 4294967296"},
    {"upper_half_seed_negative", R"({"frames": 1, "world": {"upperHalfSeed": -1}})",
     "bad.json: world.upperHalfSeed: expected a 64-bit value: an integer from 0 to 18446744073709551615 or \"0x\" "
     "and 1 to 16 hex digits, got -1"},
    {"every_only_in_events", R"({"frames": 3, "world": {"every": 2}})",
     "bad.json: world.every: unknown field; expected one of localCharacter, fileTime, resultUpperHalf, "
     "helicopterModels, planeModels, "
     "entities, nearby, keys, keyDown, keyUp, upperHalves, answers, note, upperHalfSeed, sharedResult, stackPattern"},
    {"motion_without_its_step", R"({"frames": 2, "motion": {"ground": {}}})",
     "bad.json: motion.frameSeconds: missing; expected the seconds a frame moves things by"},
    {"motion_ground_without_drag",
     R"({"frames": 2, "motion": {"frameSeconds": 0.5, "ground": {"first": 1, "last": 2, "wheelsBelow": 1}}})",
     "bad.json: motion.ground.drag: missing; expected [x, y, z], the factors their velocity is multiplied by each "
     "frame"},
    {"world_answers_for_an_entity_native", R"({"frames": 1, "world": {"answers": {"entityExists": [1]}}})",
     "bad.json: world.answers.entityExists: not a native that may be given here; expected one of localCharacter"},
    {"nearby_counts_not_a_list",
     R"({"frames": 1, "world": {"nearby": [{"character": 1, "handles": [], "counts": 3}]}})",
     "bad.json: world.nearby[0].counts: expected an array of counts, one per call, got 3"},
    // Numbers that JSON allows and a double cannot hold: refused where they stand.
    {"frames_beyond_a_double", R"({"frames": 1e400})",
     "bad.json: frames: the number 1e400 is beyond the range of a double"},
    {"position_beyond_a_double", R"({"frames": 1, "world": {"entities": [{"handle": 1, "position": [0, -1e400, 0]}]}})",
     "bad.json: world.entities[0].position[1]: the number -1e400 is beyond the range of a double"},
    {"clock_jump_beyond_a_double",
     R"({"frames": 3, "events": [{"frame": 1, "keyUp": 107}, {"frame": 2, "clockJump": 1E+999}]})",
     "bad.json: events[1].clockJump: the number 1E+999 is beyond the range of a double"},
    {"whole_number_of_400_digits", "{\"frames\": 1, \"description\": 1" ZEROS_400 "}",
     "bad.json: description: the number 100000000000000000000000000000000000000000000000000000000... is beyond the "
     "range of a double"},
    {"document_beyond_a_double", "1e400", "bad.json: the number 1e400 is beyond the range of a double"},
    {"top_note_not_text", R"({"frames": 1, "note": 5})", "bad.json: note: expected a string, got 5"},
    {"ini_not_text", R"({"frames": 1, "ini": {"ThrowLift": 66}})",
     "bad.json: ini: expected a string, got {\"ThrowLift\":66}"},
    {"key_note_not_text", R"({"frames": 1, "world": {"keys": [{"vk": 65, "state": 1, "note": 3}]}})",
     "bad.json: world.keys[0].note: expected a string, got 3"},
};

// The table has to be defined above this line, as ValuesIn copies its entries. The names go in
// unchanged and must be unique.
INSTANTIATE_TEST_SUITE_P(Files, BadScenario, ::testing::ValuesIn(badFiles),
                         [](const ::testing::TestParamInfo<BadFile>& info) { return std::string(info.param.name); });

TEST(ScenarioFile, AMissingFileNamesItself) {
    try {
        // Relies on nothing else in the tests creating a file of this name in the work directory.
        sim::loadScenarioFile(SIM_WORK_DIR "/no-such-scenario.json");
        FAIL() << "accepted";
    } catch (const sim::ScenarioError& e) {
        // The end of the message is the system's own text for a missing file, so this expectation
        // depends on the platform's wording.
        EXPECT_EQ(std::string(e.what()),
                  SIM_WORK_DIR "/no-such-scenario.json: cannot be read: No such file or directory");
    }
}

// The commented example of the format's documentation is a working file.
TEST(ScenarioFile, TheDocumentedExampleLoads) {
    // Reads the document from the source tree, so an edit to the documentation can fail this test
    // without a change in the code.
    std::ifstream doc(SIM_SOURCE_DIR "/docs/scenarios.md");
    ASSERT_TRUE(doc) << "docs/scenarios.md";
    std::stringstream text;
    text << doc.rdbuf();
    const std::string all = text.str();
    // Only the first block opened with this exact fence is tried. The newline belongs to the
    // pattern, so the text taken starts on the line after it.
    const std::string open = "```jsonc\n";
    const std::size_t start = all.find(open);
    ASSERT_NE(start, std::string::npos) << "no ```jsonc block";
    // The search begins behind the opening fence, because the three backticks would otherwise
    // match the opening itself and give an empty block.
    const std::size_t end = all.find("```", start + open.size());
    ASSERT_NE(end, std::string::npos);
    // The length is the closing position less the start and the fence's own 9 characters, which
    // leaves exactly the lines between the two fences. The block goes to the reader with its
    // comments, which the format allows.
    const sim::Scenario s =
        sim::parseScenario(all.substr(start + open.size(), end - start - open.size()), "docs example");
    // These two checks keep the example from shrinking to a file that loads but shows nothing: it
    // needs more than one frame, and at least one entity in its starting world.
    EXPECT_GT(s.frames, 1);
    EXPECT_FALSE(s.world.entities.empty());
}

TEST(ScenarioFile, TheDemoLoads) {
    // Loaded through the file reader rather than parsed from text, so the path, the reading and
    // the parsing are covered together.
    const sim::Scenario s = sim::loadScenarioFile(SIM_SOURCE_DIR "/examples/demo.json");
    EXPECT_GT(s.frames, 0);
    // The nearby list has to be in the starting world. One that only an event brought in would not
    // count here.
    EXPECT_FALSE(s.world.nearby.empty());
}

}  // namespace
