// The summary read off the calls, its table, the speed chart, and the demo's
// summary against what its file says happens.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "plugin/tuning.h"
#include "simhost/outputs/report.h"
#include "simhost/sources/random_world.h"
#include "simhost/sources/scenario_file.h"
#include "simhost/trace/trace.h"
#include "tests/fixture.h"

namespace {

// Handles and model numbers are arbitrary; they only have to differ. A model counts as a
// helicopter or a plane because street() lists it in helicopterModels or planeModels, and carModel
// is in neither list.
constexpr std::int32_t player = 1, playerCar = 10;
constexpr std::uint32_t carModel = 0x100, heliModel = 0x200, planeModel = 0x300;

// Held by value, since the host that recorded the calls is gone when runNative returns.
struct Outcome {
    std::vector<sim::Call> calls;
    sim::World after;
};

// The plugin runs inside the test process and its state outlives the host, so it is reset before
// the run and again after it. Without both, a test could start with the list or the switched-on
// effect of the one before.
Outcome runNative(const sim::Scenario& scenario) {
    resetPluginState();
    sim::Host host;
    sim::runScenario(host, scenario, DllMain);
    resetPluginState();
    return {host.calls, host.world};
}

// Sets only the model and the horizontal velocity and leaves the rest at the entity's defaults.
// The returned reference lets a row change one more field in the same expression, as car(w, 11, 3,
// 4).health = 500 does.
sim::Entity& car(sim::World& w, std::int32_t handle, float vx, float vy) {
    sim::Entity& e = w.entity(handle);
    e.model = carModel;
    e.velocity[0] = vx;
    e.velocity[1] = vy;
    return e;
}

// The player in car 10 at (100, 200); the key tapped so that frame 1 is the
// first with the effect on.
sim::Scenario street(const std::function<void(sim::World&)>& setup, int frames = 3) {
    sim::Scenario s;
    s.frames = frames;
    sim::World& w = s.world;
    w.localCharacter = player;
    w.helicopterModels = {{heliModel, 1}};
    w.planeModels = {{planeModel, 1}};
    sim::Entity& p = w.entity(player);
    p.health = p.maxHealth = 200;
    p.inAnyVehicle = 1;
    p.vehicle = playerCar;
    sim::Entity& own = car(w, playerCar, 1.0f, 0.0f);
    own.position[0] = 100.0f;
    own.position[1] = 200.0f;
    w.setNearby(player, {playerCar});
    // Runs after the defaults above, so a row can add to them or overwrite them, as the on-foot
    // row does with the player's vehicle.
    setup(w);
    s.beforeFrame = [](int frame, sim::World& world) {
        // A file time counts units of 100 ns, so 166667 a frame is about 16.67 ms, or 60 frames a
        // second. It is worked out from the frame number, so each run sees the same clock.
        world.fileTime = 0x01DC000000000000ull + static_cast<std::uint64_t>(frame) * 166667;
        // As a 16-bit value -32768 has just its top bit set, which is how Windows reports a key
        // held down. The key is down in frame 0 and up from frame 1 on, and the effect starts with
        // the release.
        world.keys[builtTuning.toggleKey] = frame == 0 ? -32768 : 0;
    };
    return s;
}

// Copies the player's list, appends the handle and hands the whole list back through setNearby, so
// the car that street() put there stays first.
void alsoNear(sim::World& w, std::int32_t handle) {
    std::vector<std::int32_t> h = w.nearby[player].handles;
    h.push_back(handle);
    w.setNearby(player, h);
}

// Fills FrameSummary by position with the effect on. All the counts are plain ints, so the
// compiler would not notice two of them swapped.
sim::FrameSummary expect(int tracked, int speedUps, int throws, int engineCuts, int launches) {
    return {true, tracked, speedUps, throws, engineCuts, launches};
}

// The speed floor and the cut's range by the table.
constexpr float speedFloor = builtTuning.speedFloor;
constexpr float cutRange = builtTuning.engineCutRange;

// One row of the table: what is added to the common street, and the full summary frame 1 must then
// give.
struct Street {
    const char* name;
    std::function<void(sim::World&)> setup;
    sim::FrameSummary firstOn;  // frame 1
};

// Car 10 is in the player's list in every row, so tracked starts at 1 and rises by one for each
// further vehicle found. Speed-ups need a moving car below the floor: (3, 4) qualifies, while a
// standing car and one exactly at the floor do not. Throws are decided separately, by damage and
// by standing on all wheels, so a damaged car at 1.2 times the floor is thrown but not sped up.
const Street streets[] = {
    {"own_car_only", [](sim::World&) {}, expect(1, 0, 0, 0, 0)},
    {"slow_car", [](sim::World& w) { car(w, 11, 3, 4), alsoNear(w, 11); }, expect(2, 1, 0, 0, 0)},
    {"car_at_the_speed_floor", [](sim::World& w) { car(w, 11, speedFloor, 0), alsoNear(w, 11); },
     expect(2, 0, 0, 0, 0)},
    {"standing_car", [](sim::World& w) { car(w, 11, 0, 0), alsoNear(w, 11); }, expect(2, 0, 0, 0, 0)},
    {"damaged_slow_car_on_wheels", [](sim::World& w) { car(w, 11, 3, 4).health = 500, alsoNear(w, 11); },
     expect(2, 1, 1, 0, 0)},
    {"damaged_fast_car_on_wheels",
     [](sim::World& w) { car(w, 11, speedFloor + speedFloor / 5, 0).health = 500, alsoNear(w, 11); },
     expect(2, 0, 1, 0, 0)},
    {"damaged_car_off_its_wheels",
     [](sim::World& w) {
         sim::Entity& e = car(w, 11, 3, 4);
         e.health = 500;
         // Being off its wheels rules out the throw only; the car is still slow and still gets its
         // speed-up.
         e.onAllWheels = 0;
         alsoNear(w, 11);
     },
     expect(2, 1, 0, 0, 0)},
    {"helicopter_in_range",
     [](sim::World& w) {
         sim::Entity& e = w.entity(20);
         e.model = heliModel;
         // Offsets of 3/5 and 4/5 of the range are the sides of a 3-4-5 triangle, so the
         // helicopter is one full cutRange away, up to float rounding. The row checks the edge of
         // the range, not just its inside.
         e.position[0] = 100.0f + cutRange * 3 / 5;  // the range from the player's car
         e.position[1] = 200.0f + cutRange * 4 / 5;
         alsoNear(w, 20);
     },
     expect(2, 0, 0, 1, 0)},
    {"plane_out_of_range",
     [](sim::World& w) {
         sim::Entity& e = w.entity(21);
         e.model = planeModel;
         e.position[0] = 5 * cutRange;
         alsoNear(w, 21);
     },
     expect(2, 0, 0, 0, 0)},
    {"player_dies", [](sim::World& w) { w.entity(player).health = 0; }, expect(1, 0, 0, 0, 1)},
    {"cars_near_a_driver",
     [](sim::World& w) {
         // Car 12 is not in the player's list and is reached only through driver 30, whose own
         // list names it. Car 11 turns up in both lists but is tracked once: 10, 11 and 12 make 3
         // tracked, and the two slow ones other than the player's car make 2 speed-ups.
         sim::Entity& e = car(w, 11, 3, 4);
         e.seatCheck = 1;
         e.seatOccupant = 30;
         alsoNear(w, 11);
         car(w, 12, 0, -5);
         w.setNearby(30, {12, 11});
     },
     expect(3, 2, 0, 0, 0)},
    {"own_car_on_foot_is_no_longer_skipped",
     [](sim::World& w) {
         // Car 10 stays in the nearby list with its velocity of (1, 0). Once the player no longer
         // sits in it, it is treated like any slow car, hence one speed-up with one vehicle
         // tracked.
         w.entity(player).inAnyVehicle = 0;
         w.entity(player).vehicle = 0;
     },
     expect(1, 1, 0, 0, 0)},
};

// GoogleTest finds this by argument lookup, so it has to stay in the namespace of Street. Failures
// then show the row's name instead of a dump of the struct's bytes.
void PrintTo(const Street& v, std::ostream* os) { *os << v.name; }

class StreetSummary : public ::testing::TestWithParam<Street> {};

// Three frames are enough: frame 0 holds the key down, frame 1 is the one the row describes, and
// frame 2 shows what remains of it.
TEST_P(StreetSummary, NamesWhatThePluginDid) {
    const Street& st = GetParam();
    const Outcome run = runNative(street(st.setup));
    const std::vector<sim::FrameSummary> s = sim::summarize(run.calls, 3);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0], sim::FrameSummary{}) << "before the tap";
    EXPECT_EQ(s[1], st.firstOn);
    // A launch switches the effect off: the list is left as it was.
    if (st.firstOn.launches) {
        EXPECT_EQ(s[2], (sim::FrameSummary{false, st.firstOn.tracked, 0, 0, 0, 0}));
    } else {
        // Only the flag is compared here, because the counts of frame 2 depend on what frame 1
        // changed: a car already brought up to the floor needs no second speed-up.
        EXPECT_TRUE(s[2].effect);
    }
}

// The row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Streets, StreetSummary, ::testing::ValuesIn(streets),
                         [](const ::testing::TestParamInfo<Street>& info) { return std::string(info.param.name); });

// The tracked count read off the calls is the length of the plugin's own
// list after each frame, through every odd answer of seeded worlds.
class TrackedCount : public ::testing::TestWithParam<std::uint64_t> {};

// Drives the session by hand instead of through runScenario, because the plugin's list has to be
// read between two frames.
TEST_P(TrackedCount, IsTheLengthOfThePluginsList) {
    const sim::Scenario scenario = sim::randomScenario(GetParam(), 250);
    resetPluginState();
    std::vector<std::size_t> lengths;
    sim::Host host;
    {
        // The host gets its own copy of the world, so the frames change that copy and leave the
        // scenario as it was.
        host.world = scenario.world;
        sim::NativeSession session(host);
        DllMain(reinterpret_cast<HINSTANCE>(0x180000000), DLL_PROCESS_ATTACH, nullptr);
        session.start();
        for (int frame = 0; frame < scenario.frames; ++frame) {
            // The world must be changed before the frame runs, so that the plugin sees this
            // frame's keys and clock and not those of the last one.
            scenario.beforeFrame(frame, host.world);
            session.runFrames(1);  // the script is parked in scriptWait again
            lengths.push_back(listedVehicles().size());
        }
    }
    // The inner block has ended by now and the session with it, so the state is not cleared under
    // a script that is still parked. The host was declared outside that block, which keeps its
    // calls for the summary.
    resetPluginState();
    const std::vector<sim::FrameSummary> s = sim::summarize(host.calls, scenario.frames);
    ASSERT_EQ(s.size(), lengths.size());
    int effectFrames = 0;
    for (std::size_t f = 0; f < s.size(); ++f) {
        EXPECT_EQ(static_cast<std::size_t>(s[f].tracked), lengths[f]) << "frame " << f;
        effectFrames += s[f].effect ? 1 : 0;
    }
    // Guards against an empty success: if a seed never switched the effect on, the lengths
    // compared above would prove very little.
    EXPECT_GT(effectFrames, 0);
}

INSTANTIATE_TEST_SUITE_P(Seeds, TrackedCount, ::testing::Values(1, 2, 3, 11, 12, 13));

// Seven frames fall into four runs of equal summaries: 0-2, 3-4, 5 and 6. With the header and the
// total that makes six lines.
TEST(Summary, TableCollapsesRunsAndTotals) {
    const sim::FrameSummary off{}, on{true, 2, 1, 0, 0, 0}, launch{true, 2, 1, 0, 3, 1};
    const std::string text = sim::formatSummary({off, off, off, on, on, launch, off});
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 6u) << text;
    EXPECT_EQ(lines[0].substr(0, 6), "frames");
    // The space after the span is part of the check; without it a longer span such as 0-25 would
    // pass as well.
    EXPECT_EQ(lines[1].substr(0, 4), "0-2 ");
    EXPECT_EQ(lines[2].substr(0, 4), "3-4 ");
    EXPECT_EQ(lines[3].substr(0, 2), "5 ");
    EXPECT_NE(lines[3].find("(launch: effect off)"), std::string::npos);
    EXPECT_EQ(lines[4].substr(0, 2), "6 ");
    // The two ordinary frames and the launch frame each have one speed-up, which makes 3, and the
    // same three frames have the effect on. The 3 engine cuts all come from the launch frame.
    EXPECT_EQ(lines[5], "total: 7 frames, effect on in 3; 3 speed-ups, 0 throws, 3 engine cuts, 1 launch");
    // Reading with >> skips any amount of padding, so the column widths may change without
    // breaking this test.
    std::istringstream row(lines[2]);
    std::string span, effect;
    int tracked, speedUps, throws, cuts, launches;
    row >> span >> effect >> tracked >> speedUps >> throws >> cuts >> launches;
    EXPECT_EQ(effect, "on");
    EXPECT_EQ(tracked, 2);
    EXPECT_EQ(speedUps, 1);
}

// The table made frame by frame is the table made at once, and every run's
// line is out as soon as the next frame differs.
TEST(Summary, TableAsFramesPassIsTheWholeTable) {
    const sim::FrameSummary off{}, on{true, 2, 1, 0, 0, 0}, launch{true, 2, 1, 0, 3, 1};
    const std::vector<sim::FrameSummary> frames = {off, off, off, on, on, launch, off};
    sim::SummaryTable table;
    std::string streamed = sim::SummaryTable::header();
    std::vector<int> closedAt;
    for (std::size_t f = 0; f < frames.size(); ++f) {
        // add returns an empty string while a run goes on, and the finished run's line once a
        // different frame arrives.
        const std::string closed = table.add(frames[f]);
        if (!closed.empty()) closedAt.push_back(static_cast<int>(f));
        streamed += closed;
    }
    // The summary changes at frames 3, 5 and 6, and each change closes the run before it. The last
    // run has no frame after it, so its line comes from finish.
    EXPECT_EQ(closedAt, (std::vector<int>{3, 5, 6}));
    EXPECT_EQ(streamed + table.finish(), sim::formatSummary(frames));
    EXPECT_EQ(sim::formatSummary({}),
              sim::SummaryTable::header() +
                  "total: 0 frames, effect on in 0; 0 speed-ups, 0 throws, 0 engine cuts, 0 launches\n");
}

// A run stopped short gives the frames that ran of those planned, and
// where it stopped; its rows are the frames that ran, nothing padded.
TEST(Summary, AStoppedRunSaysHowFarItGot) {
    // The effect is on in a known number of frames in each case, so the total can be checked
    // against frames that ran and not those planned.
    const sim::FrameSummary off{}, on{true, 2, 1, 0, 0, 0};
    struct Case {
        std::vector<sim::FrameSummary> ran;
        int planned;
        // An empty string stands for a run that was not stopped; its total then gives a plain
        // count with no "of".
        const char* stoppedAt;
        const char* last;   // the last row's first word
        const char* total;  // the total's start
    };
    const Case cases[] = {
        {{off}, 50, "frame 0", "0", "total: 1 of 50 frames (stopped in frame 0), effect on in 0; "},
        {{off, on, on}, 5, "frame 2", "1-2", "total: 3 of 5 frames (stopped in frame 2), effect on in 2; "},
        {{}, 1, "at load", "frames", "total: 0 of 1 frame (stopped at load), effect on in 0; "},
        {{off, on}, 2, "", "1", "total: 2 frames, effect on in 1; "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.total);
        sim::SummaryTable table;
        std::string text = sim::SummaryTable::header();
        for (const sim::FrameSummary& f : c.ran) text += table.add(f);
        text += table.finish(c.planned, c.stoppedAt);
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        ASSERT_GE(lines.size(), 2u);
        // rfind with position 0 can only match at the very start, so this is a test for the
        // prefix.
        EXPECT_EQ(lines.back().rfind(c.total, 0), 0u) << lines.back();
        // The total is the last line, so the line before it is the last row. When no frame ran,
        // that line is the header, which is why the case stopped at load expects "frames".
        const std::string& last = lines[lines.size() - 2];
        EXPECT_EQ(last.substr(0, last.find(' ')), c.last) << text;
    }
}

// The last argument of writeTrace decides whether scriptRegister calls are written. Both calls
// here are left without arguments: the registration then gets no address fields, and the wait is
// written as 0 ms.
TEST(Summary, TraceLeavesScriptRegisterToTheRealDll) {
    sim::Call reg;
    reg.fn = sim::Fn::scriptRegister;
    sim::Call wait;
    wait.fn = sim::Fn::scriptWait;
    std::ostringstream with, without;
    sim::writeTrace(with, {reg, wait}, true);
    sim::writeTrace(without, {reg, wait}, false);
    EXPECT_EQ(with.str(), "{\"frame\":0,\"fn\":\"scriptRegister\"}\n{\"frame\":0,\"fn\":\"scriptWait\",\"ms\":0}\n");
    EXPECT_EQ(without.str(), "{\"frame\":0,\"fn\":\"scriptWait\",\"ms\":0}\n");
}

// A registration made through the host: its two arguments and the library
// as the loader gave it, written and read back field for field.
TEST(Summary, TraceRecordsTheRegistrationWithTheLibrary) {
    sim::Host host;
    // The first value is written as "library" and the other two as the start and end of "image".
    // The script address registered below, 0x7FF6A1231370, lies between those two.
    host.library = {0x7FF6A1230000ull, 0x7FF6A1230000ull, 0x7FF6A1262000ull};
    host.scriptRegister(0x7FF6A1230000ull, 0x7FF6A1231370ull);
    ASSERT_EQ(host.calls.size(), 1u);
    const std::string line = sim::traceLine(host.calls[0]);
    EXPECT_EQ(line, R"({"frame":0,"fn":"scriptRegister","module":"0x00007FF6A1230000","script":"0x00007FF6A1231370",)"
                    R"("library":"0x00007FF6A1230000","image":["0x00007FF6A1230000","0x00007FF6A1262000"]})");
    const sim::Call back = sim::parseTraceLine(line);
    EXPECT_EQ(back.fn, sim::Fn::scriptRegister);
    EXPECT_EQ(back.args, (std::vector<std::uint64_t>{0x7FF6A1230000ull, 0x7FF6A1231370ull}));
    EXPECT_EQ(back.library, host.library);
    // Writing the parsed call again must give the same text, which also catches a field that the
    // comparisons above do not name.
    EXPECT_EQ(sim::traceLine(back), line);
}

// A frame's scriptWait as the host records it, under each mix of the
// world's ways: each way written only when on, so that a world without
// them writes what traces always held, and read back field for field.
TEST(Summary, TraceRecordsTheHostsWaysInTheFramesWait) {
    // A pattern of 0 means that way is off. Other values are written as eight hex digits, so 99
    // becomes 0x00000063, and a key missing from the line must be read back as false or 0.
    struct Ways {
        bool shared;
        std::uint32_t pattern;
        const char* line;
    };
    const Ways cases[] = {
        {false, 0, R"({"frame":0,"fn":"scriptWait","ms":0})"},
        {true, 0, R"({"frame":0,"fn":"scriptWait","ms":0,"sharedResult":true})"},
        {false, 0xCCCCCCCCu, R"({"frame":0,"fn":"scriptWait","ms":0,"stackPattern":"0xCCCCCCCC"})"},
        {false, 99, R"({"frame":0,"fn":"scriptWait","ms":0,"stackPattern":"0x00000063"})"},
        {true, 0xFFFFFFFFu, R"({"frame":0,"fn":"scriptWait","ms":0,"sharedResult":true,"stackPattern":"0xFFFFFFFF"})"},
    };
    for (const Ways& c : cases) {
        SCOPED_TRACE(c.line);
        sim::Host host;
        host.world.sharedResult = c.shared;
        host.world.stackPattern = c.pattern;
        host.scriptWait(0);
        ASSERT_EQ(host.calls.size(), 1u);
        const std::string line = sim::traceLine(host.calls[0]);
        EXPECT_EQ(line, c.line);
        const sim::Call back = sim::parseTraceLine(line);
        EXPECT_EQ(back.fn, sim::Fn::scriptWait);
        EXPECT_EQ(back.sharedResult, c.shared);
        EXPECT_EQ(back.stackPattern, c.pattern);
        EXPECT_EQ(sim::traceLine(back), line);
    }
}

// Only car 10 may remain, with the length of (3, 4), which is 5. Each of the others is there for
// one reason to be left out: being a character, not existing, or having a speed that is not
// finite.
TEST(Speeds, VehiclesOnlyAndFiniteOnly) {
    sim::World w;
    w.localCharacter = 1;
    w.entity(1).velocity[0] = 5.0f;  // the local character
    w.setNearby(2, {});              // asked about: a character
    car(w, 10, 3, 4).seatCheck = 1;  // its driver, 3, is a character
    w.entity(10).seatOccupant = 3;
    // Gives the driver an entity of its own, so that it is left out for being a character and not
    // for want of an entry.
    w.entity(3);
    car(w, 11, std::numeric_limits<float>::quiet_NaN(), 0);
    // Its speed would be a perfectly good 10, so only the missing existence can keep it out.
    car(w, 12, 6, 8).exists = 0;
    car(w, 13, -INFINITY, 0);
    EXPECT_EQ(sim::vehicleSpeeds(w), (std::map<std::int32_t, float>{{10, 5.0f}}));
}

// The chart's data as a run feeds it: one sample per frame from the world
// after it, through the host's frame hook.
TEST(Speeds, OneSamplePerFrameFromTheWorldAfterIt) {
    const sim::Scenario s = street([](sim::World& w) { car(w, 11, 3, 4), alsoNear(w, 11); }, 4);
    sim::ChartData chart;
    resetPluginState();
    sim::Host host;
    // With keepCalls off, the calls reach the test only through the span given to onFrame, and
    // host.calls must still be empty at the end.
    host.keepCalls = false;
    host.onFrame = [&](int frame, const sim::World& world, std::span<const sim::Call> calls) {
        sim::FrameActs acts;
        // Boils the frame's calls down to what the chart needs, so nothing has to hold on to the
        // span after the hook returns.
        sim::frameActs(calls, acts);
        sim::addChartFrame(chart, frame, world, acts);
    };
    EXPECT_EQ(sim::runScenario(host, s, DllMain), 4);
    resetPluginState();
    EXPECT_TRUE(host.calls.empty()) << "a host that keeps no calls kept some";
    ASSERT_EQ(chart.samples.size(), 4u);
    EXPECT_EQ(chart.sampleFrames, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(chart.samples[0].at(11), 5.0f);  // frame 0: the effect still off
    // Frame 1 sped it up to |x| + |y| = the floor along its heading (3, 4).
    const float f = builtTuning.speedFloor;
    // The velocity (3, 4) has |x| + |y| = 7, so it is scaled by f / 7 to (3f/7, 4f/7), whose
    // length is 5f/7. With a floor of 35, for example, that would be (15, 20) and a speed of 25,
    // less than the floor itself.
    EXPECT_NEAR(chart.samples[1].at(11), std::sqrt(3 * f / 7 * (3 * f / 7) + 4 * f / 7 * (4 * f / 7)), 1e-3);
    EXPECT_EQ(chart.samples[0].at(playerCar), 1.0f);
    EXPECT_EQ(chart.samples[3].at(playerCar), 1.0f);  // the own car is left alone
    // Both ends of a run are included: the effect was on in frames 1, 2 and 3.
    EXPECT_EQ(chart.effectRuns, (std::vector<std::pair<int, int>>{{1, 3}}));
}

// A long run keeps at most maxSamples samples, evenly spaced from frame 0,
// and its runs of effect frames stay within bounds and cover what was on.
TEST(Speeds, ALongRunIsThinnedEvenly) {
    sim::World w;
    car(w, 10, 3, 4);
    sim::ChartData chart;
    const int frames = 100000;
    auto effect = [](bool on) {
        sim::FrameActs acts;
        acts.effect = on;
        return acts;
    };
    // On for one frame and off for two is the hard case for the runs: kept exactly, they would
    // number 33334, so close ones have to be merged to stay within the limit.
    for (int f = 0; f < frames; ++f) sim::addChartFrame(chart, f, w, effect(f % 3 == 0));  // every third frame on
    EXPECT_EQ(chart.frames, frames);
    ASSERT_LE(chart.samples.size(), sim::ChartData::maxSamples);
    // Thinning must not throw away too much either: more than half of the allowed samples have to
    // be left.
    EXPECT_GT(chart.samples.size(), sim::ChartData::maxSamples / 2);
    ASSERT_EQ(chart.samples.size(), chart.sampleFrames.size());
    for (std::size_t i = 0; i < chart.sampleFrames.size(); ++i)
        ASSERT_EQ(chart.sampleFrames[i], static_cast<int>(i) * chart.stride) << i;
    ASSERT_LE(chart.effectRuns.size(), sim::ChartData::maxSamples);
    EXPECT_EQ(chart.effectRuns.front().first, 0);
    // The last frame, 99999, is divisible by 3 and so has the effect on; the last run must reach
    // right up to it.
    EXPECT_EQ(chart.effectRuns.back().second, frames - 1);
    // Two neighbouring runs must have at least one frame between them; runs that touch or overlap
    // should have been joined into one.
    for (std::size_t i = 1; i < chart.effectRuns.size(); ++i)
        EXPECT_GT(chart.effectRuns[i].first, chart.effectRuns[i - 1].second + 1);
    // A short run is drawn as it was, frame by frame.
    sim::ChartData shortRun;
    for (int f = 0; f < 10; ++f) sim::addChartFrame(shortRun, f, w, effect(f == 4 || f == 5 || f == 8));
    EXPECT_EQ(shortRun.stride, 1);
    EXPECT_EQ(shortRun.samples.size(), 10u);
    EXPECT_EQ(shortRun.effectRuns, (std::vector<std::pair<int, int>>{{4, 5}, {8, 8}}));
}

// The search goes on one character after each hit, so overlapping matches are counted too: "aa" is
// found twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Vehicle 10 has a sample in all four frames and gives one line. Vehicle 11 is missing in frame 1,
// which splits it into frame 0 alone and frames 2 to 3, so there are three polylines in all, one
// of them for a single sample.
TEST(Plot, OneLinePerStretchAndOneShadePerRunOfEffectFrames) {
    sim::ChartData chart;
    chart.frames = 4;
    chart.sampleFrames = {0, 1, 2, 3};
    chart.samples = {{{10, 1.0f}, {11, 20.0f}}, {{10, 2.0f}}, {{10, 3.0f}, {11, 30.0f}}, {{10, 4.0f}, {11, 70.0f}}};
    chart.effectRuns = {{0, 1}, {3, 3}};
    const std::string svg = sim::plotSvg(chart);
    EXPECT_EQ(svg.rfind("<svg ", 0), 0u);
    EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
    EXPECT_EQ(occurrences(svg, "class=\"effect\""), 2u);
    EXPECT_EQ(occurrences(svg, "data-vehicle=\"10\""), 1u);
    EXPECT_EQ(occurrences(svg, "data-vehicle=\"11\""), 2u);  // absent in frame 1
    EXPECT_NE(svg.find(">vehicle 11<"), std::string::npos);
    EXPECT_EQ(occurrences(svg, "<polyline"), 3u);
}

// The demo: what its file says happens is what the summary says happened.
TEST(Demo, SummaryNamesWhatHappened) {
    std::ifstream file(SIM_SOURCE_DIR "/examples/demo.json");
    // The last two arguments make errors throw and let the file contain comments, which plain JSON
    // does not allow.
    const nlohmann::json doc = nlohmann::json::parse(file, nullptr, true, true);
    // Stays at -1 if the file has no such event, which the assertions below turn into a failure.
    // If several events match, the last one counts.
    int tap = -1, death = -1;
    for (const auto& e : doc["events"]) {
        if (e.contains("keyUp")) tap = e["frame"].get<int>();
        if (e.contains("entities"))
            for (const auto& ent : e["entities"])
                if (ent["handle"] == doc["world"]["localCharacter"] && ent.contains("health") && ent["health"] == 0)
                    death = e["frame"].get<int>();
    }
    ASSERT_GE(tap, 0);
    ASSERT_GT(death, tap);
    // Aircraft within 1000 of the player's car, from the file's positions.
    std::set<int> aircraftModels;
    for (const auto& m : doc["world"]["helicopterModels"]) aircraftModels.insert(m.get<int>());
    for (const auto& m : doc["world"]["planeModels"]) aircraftModels.insert(m.get<int>());
    const auto& entities = doc["world"]["entities"];
    int ownCar = -1;
    for (const auto& e : entities)
        if (e["handle"] == doc["world"]["localCharacter"]) ownCar = e["vehicle"].get<int>();
    std::vector<double> ref;
    for (const auto& e : entities)
        if (e["handle"] == ownCar) ref = e["position"].get<std::vector<double>>();
    // Also catches a file without the player's car, since ref would then be empty and the
    // distances below would read past its end.
    ASSERT_EQ(ref.size(), 3u);
    int inRange = 0, outOfRange = 0, damaged = 0;
    for (const auto& e : entities) {
        if (e.contains("model") && aircraftModels.count(e["model"].get<int>())) {
            // Compares the squared distance in x and y with 1000 squared and leaves height out. An
            // aircraft 600 and 800 away gives 360000 + 640000 = 1e6 and is just in range. The
            // conditional picks one of the two counters, and ++ raises the one picked.
            const auto p = e["position"].get<std::vector<double>>();
            ((p[0] - ref[0]) * (p[0] - ref[0]) + (p[1] - ref[1]) * (p[1] - ref[1]) <= 1e6 ? inRange : outOfRange)++;
        }
        if (e.contains("maxHealth") && e.contains("health") && e["health"].get<int>() < e["maxHealth"].get<int>())
            ++damaged;
    }
    // The demo must have aircraft on both sides of the range and something damaged, or the
    // comparisons further down would hold without testing anything.
    ASSERT_GT(inRange, 0);
    ASSERT_GT(outOfRange, 0);
    ASSERT_GT(damaged, 0);

    const sim::Scenario demo = sim::loadScenarioFile(SIM_SOURCE_DIR "/examples/demo.json");
    const Outcome run = runNative(demo);
    const std::vector<sim::FrameSummary> s = sim::summarize(run.calls, demo.frames);
    ASSERT_EQ(static_cast<int>(s.size()), demo.frames);
    for (int f = 0; f < demo.frames; ++f) {
        // The frame of the death still counts as on, because the launch happens in it; the effect
        // is off from the next frame.
        const bool on = f >= tap && f <= death;
        EXPECT_EQ(s[static_cast<std::size_t>(f)].effect, on) << "frame " << f;
        if (!on) continue;
        // inRange comes from the starting positions in the file, so a demo event that moved an
        // aircraft across the range would break this check.
        EXPECT_EQ(s[static_cast<std::size_t>(f)].engineCuts, inRange) << "frame " << f;
        EXPECT_GE(s[static_cast<std::size_t>(f)].speedUps, 1) << "frame " << f;
        // Takes the first nearby list in the file as the player's and expects nothing from other
        // lists on top, so a driver whose own list adds vehicles would make this fail.
        EXPECT_EQ(s[static_cast<std::size_t>(f)].tracked,
                  static_cast<int>(doc["world"]["nearby"][0]["handles"].size()));
        EXPECT_EQ(s[static_cast<std::size_t>(f)].launches, f == death ? 1 : 0) << "frame " << f;
    }
    // A lower bound only, checked in the first frame with the effect on.
    EXPECT_GE(s[static_cast<std::size_t>(tap)].throws, damaged);
    const sim::Totals t = sim::totalsOf(s);
    EXPECT_EQ(t.launches, 1);
    // Both ends count: a tap in frame 10 and a death in frame 40 would give 31 frames.
    EXPECT_EQ(t.effectFrames, death - tap + 1);
    const std::string text = sim::formatSummary(s);
    // The line break and the space pin down the whole first column. The launch makes this frame
    // differ from its neighbours, so it has a row to itself and its number is not part of a span.
    const std::string deathRow = std::string("\n").append(std::to_string(death)).append(" ");
    EXPECT_NE(text.find(deathRow), std::string::npos) << text;
    EXPECT_NE(text.find("(launch: effect off)"), std::string::npos);
    EXPECT_NE(text.find(" 1 launch\n"), std::string::npos);
}

}  // namespace
