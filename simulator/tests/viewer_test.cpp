// The page's data and the chart's marks, read back from what a run of the
// demo (and of small scenarios) leaves: who is marked, named and where.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <span>

#include <nlohmann/json.hpp>

#include "plugin/tuning.h"
#include "simhost/outputs/report.h"
#include "simhost/outputs/viewer.h"
#include "simhost/sources/scenario_file.h"
#include "tests/fixture.h"

namespace {

struct PageRun {
    sim::Scenario scenario;
    sim::Host host;
    sim::ViewerLog viewer;
};

// Runs a scenario with the page fed as the simulator feeds it: through the
// host's frame hook, with no record of the whole run kept.
void run(PageRun& r) {
    resetPluginState();
    r.host.keepCalls = false;
    r.host.onFrame = [&](int, const sim::World& world, std::span<const sim::Call> calls) {
        sim::FrameActs acts;
        sim::frameActs(calls, acts);
        sim::addViewerFrame(r.viewer, world, acts);
    };
    sim::runScenario(r.host, r.scenario, DllMain);
    resetPluginState();
}

std::string page(const PageRun& r) { return sim::viewerPage(r.viewer, r.scenario, "test"); }

// The chart's data of a run, fed as the simulator feeds it.
sim::ChartData chartOf(const sim::Scenario& scenario) {
    sim::ChartData chart;
    resetPluginState();
    sim::Host host;
    host.keepCalls = false;
    host.onFrame = [&](int frame, const sim::World& world, std::span<const sim::Call> calls) {
        sim::FrameActs acts;
        sim::frameActs(calls, acts);
        sim::addChartFrame(chart, frame, world, acts);
    };
    sim::runScenario(host, scenario, DllMain);
    resetPluginState();
    chart.frames = std::max(chart.frames, scenario.frames);
    return chart;
}

nlohmann::json dataOf(const std::string& html) {
    const std::string open = "<script type=\"application/json\" id=\"run-data\">";
    const std::size_t from = html.find(open) + open.size();
    return nlohmann::json::parse(html.substr(from, html.find("</script>", from) - from));
}

const char* const demoText = R"({
  "frames": 4,
  "world": {
    "localCharacter": 1, "helicopterModels": [512], "planeModels": [768],
    "entities": [
      {"handle": 1, "note": "the player", "inAnyVehicle": 1, "vehicle": 10},
      {"handle": 10, "model": 256, "position": [100, 200, 0]},
      {"handle": 11, "note": "</script><script>alert(1)</script>", "model": 256, "velocity": [3, 4, 0], "health": 10},
      {"handle": 20, "model": 512, "position": [400, 600, 150]},
      {"handle": 21, "model": 768, "position": [5100, 200, 900]}
    ],
    "nearby": [{"character": 1, "handles": [10, 11, 20, 21]}],
    "keyDown": 107
  },
  "events": [
    {"frame": 1, "note": "a tap", "keyUp": 107},
    {"frame": 2, "remove": [21], "clockJump": 100000000}
  ]
})";

TEST(Viewer, PageCarriesEveryFrameWithKindsNotesAndWhatWasDone) {
    PageRun r;
    r.scenario = sim::parseScenario(demoText, "test.json");
    run(r);
    const std::string html = page(r);
    // A note cannot end the data block early or smuggle in a script.
    EXPECT_EQ(html.find("<script>alert"), std::string::npos);
    const nlohmann::json data = dataOf(html);
    ASSERT_EQ(data["frames"], 4);
    ASSERT_EQ(data["F"].size(), 4u);

    std::map<int, std::string> kinds, notes;
    for (const auto& e : data["entities"]) {
        kinds[e[0].get<int>()] = e[1].get<std::string>();
        if (e.size() > 2) notes[e[0].get<int>()] = e[2].get<std::string>();
    }
    EXPECT_EQ(kinds, (std::map<int, std::string>{{1, "c"}, {10, "g"}, {11, "g"}, {20, "h"}, {21, "p"}}));
    EXPECT_EQ(notes[11], "</script><script>alert(1)</script>");
    EXPECT_EQ(data["marks"], nlohmann::json::parse(R"([[1,"a tap"],[2,"clockJump, remove"]])"));
    EXPECT_EQ(data["clockJumps"], nlohmann::json::parse("[[2,100000000]]"));

    auto indexOf = [&](int handle) {
        for (std::size_t i = 0; i < data["entities"].size(); ++i)
            if (data["entities"][i][0] == handle) return static_cast<int>(i);
        return -1;
    };
    const nlohmann::json& f0 = data["F"][0];
    EXPECT_FALSE(f0.contains("e"));
    EXPECT_EQ(f0["o"][0], indexOf(10));                        // the own vehicle
    EXPECT_EQ(f0["r"], nlohmann::json::parse("[1000,2000]"));  // its position, in tenths

    // Frame 1, the tap: 11 sped up from (3, 4) to the floor times (3, 4) / 7
    // and thrown from there, by the built tuning; the helicopter cut; the
    // plane, 5000 away, left alone. Velocities in hundredths, as the page
    // writes them.
    const nlohmann::json& f1 = data["F"][1];
    EXPECT_EQ(f1["e"], 1);
    const Tuning& t = builtTuning;
    const float nx = (3.0f * t.speedFloor) * (1.0f / 7.0f), ny = (4.0f * t.speedFloor) * (1.0f / 7.0f);
    const auto h = [](float v) { return std::llround(static_cast<double>(v) * 100.0); };
    const nlohmann::json expectedActs =
        nlohmann::json::array({2, indexOf(20), 0, indexOf(11), 300, 400, 0, h(nx), h(ny), 0, 1, indexOf(11), h(nx),
                               h(ny), 0, h(nx * t.throwScale), h(ny * t.throwScale), h(0.0f + t.throwLift)});
    EXPECT_EQ(f1["a"], expectedActs);
    std::set<int> tracked(f1["t"].begin(), f1["t"].end());
    EXPECT_EQ(tracked, (std::set<int>{indexOf(10), indexOf(11), indexOf(20), indexOf(21)}));

    // Frame 2: the plane is gone from the world.
    EXPECT_EQ(data["F"][2]["g"], nlohmann::json::array({indexOf(21)}));
}

TEST(Viewer, RunsAlikeMakeTheSamePage) {
    PageRun a, b;
    a.scenario = sim::parseScenario(demoText, "test.json");
    b.scenario = a.scenario;
    run(a);
    run(b);
    EXPECT_EQ(page(a), page(b));
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The demo's chart: its two throws, one run of engine cuts, the launch, the
// named vehicles and the labelled floor.
TEST(Plot, MarksNamesAndTheFloorOfTheDemo) {
    resetPluginState();
    const sim::Scenario scenario = sim::loadScenarioFile(SIM_SOURCE_DIR "/examples/demo.json");
    const std::string svg = sim::plotSvg(chartOf(scenario), scenario.notes);

    EXPECT_EQ(count(svg, "class=\"throw\""), 2u);
    EXPECT_EQ(count(svg, "class=\"cut\""), 1u);  // the helicopter, cut in every frame from the tap to the death
    EXPECT_EQ(count(svg, "class=\"launch\""), 1u);
    EXPECT_NE(svg.find(">ground vehicle 11: a slow car<"), std::string::npos);
    EXPECT_NE(svg.find(">helicopter 20: a helicopter 500 units aw...<"), std::string::npos);
    EXPECT_NE(svg.find("|x| + |y| = 50, so a car on a diagonal settles near 35.4"), std::string::npos);
    EXPECT_EQ(svg.find("too many lines"), std::string::npos);

    // The parked car's line runs above the chart's lower edge.
    const std::size_t line = svg.find("data-vehicle=\"14\" points=\"");
    ASSERT_NE(line, std::string::npos);
    const std::size_t comma = svg.find(',', line);
    const double y = std::stod(svg.substr(comma + 1));
    const std::size_t frame = svg.find("fill=\"none\" stroke=\"#333\"");
    ASSERT_NE(frame, std::string::npos);
    const std::size_t rect = svg.rfind("<rect", frame);
    const auto attr = [&](const char* name) {
        const std::size_t at = svg.find(std::string(name) + "=\"", rect) + std::string(name).size() + 2;
        return std::stod(svg.substr(at));
    };
    EXPECT_LT(y, attr("y") + attr("height") - 5.0);
}

TEST(Plot, ManyVehiclesPointToThePage) {
    sim::ChartData chart;
    chart.frames = 1;
    chart.sampleFrames = {0};
    chart.samples.resize(1);
    for (std::int32_t h = 100; h < 113; ++h) chart.samples[0][h] = 10.0f;
    EXPECT_NE(sim::plotSvg(chart).find("13 vehicles: too many lines to tell apart here"), std::string::npos);
    chart.samples[0].erase(100);
    EXPECT_EQ(sim::plotSvg(chart).find("too many lines"), std::string::npos);
}

// A long run thins the samples, not the marks: a throw between two samples
// keeps its frame and the speed after it, a run of engine cuts is marked
// once at its start, and a crowd of marks is thinned to the bound, the
// first of each close group staying.
TEST(Plot, MarksKeepTheirFramesWhenTheSamplesThin) {
    sim::World w;
    sim::Entity& car = w.entities[10];
    car.exists = 1;
    car.velocity[0] = 30.0f;
    car.velocity[1] = 40.0f;
    w.entities[20].exists = 1;
    sim::ChartData chart;
    const int frames = 20000;
    for (int f = 0; f < frames; ++f) {
        sim::FrameActs acts;
        acts.effect = true;
        if (f == 4321) acts.acts.push_back({sim::ActKind::throwUp, 10, nullptr, nullptr});
        if (f >= 100 && f < 5000) acts.acts.push_back({sim::ActKind::engineCut, 20, nullptr, nullptr});
        if (f == 7000) acts.acts.push_back({sim::ActKind::engineCut, 20, nullptr, nullptr});
        sim::addChartFrame(chart, f, w, acts);
    }
    ASSERT_GT(chart.stride, 1);
    ASSERT_EQ(chart.marks.size(), 3u);
    EXPECT_EQ(chart.marks[0].frame, 100);
    EXPECT_EQ(chart.marks[0].kind, sim::ActKind::engineCut);
    EXPECT_EQ(chart.marks[1].frame, 4321);
    EXPECT_EQ(chart.marks[1].handle, 10);
    EXPECT_EQ(chart.marks[1].speed, 50.0f);
    EXPECT_EQ(chart.marks[2].frame, 7000);
    EXPECT_NE(sim::plotSvg(chart).find("<title>frame 4321: throw, 10</title>"), std::string::npos);

    // A throw every frame: more marks than the bound.
    sim::ChartData crowded;
    for (int f = 0; f < 3000; ++f) {
        sim::FrameActs acts;
        acts.effect = true;
        acts.acts.push_back({sim::ActKind::throwUp, 10, nullptr, nullptr});
        sim::addChartFrame(crowded, f, w, acts);
    }
    ASSERT_LE(crowded.marks.size(), sim::ChartData::maxSamples);
    EXPECT_GT(crowded.marks.size(), sim::ChartData::maxSamples / 4);
    EXPECT_EQ(crowded.marks.front().frame, 0);
    for (std::size_t i = 1; i < crowded.marks.size(); ++i)
        ASSERT_GT(crowded.marks[i].frame, crowded.marks[i - 1].frame);
}

// A record with only a message, as the checker's records are before the
// rules name themselves.
rules::Failure said(const std::string& message) {
    rules::Failure f;
    f.message = message;
    return f;
}

// The checker's message taken apart for the page: the call expected, the
// call made (their handles in decimal, as the map writes them) and the
// entities those two name.
TEST(Viewer, FailureTakenApartForThePage) {
    struct Case {
        std::string message;
        std::string shown, expected, made;
        std::vector<std::int32_t> handles;
    };
    const std::vector<Case> cases = {
        {"expected seatCheck(0x000000000000000B, 0x0000000000000000) (seat pass: every listed vehicle, newest first; "
         "argument 1 differs), got seatCheck(0x000000000000000A, 0x0000000000000000) -> 0x0000000000000000",
         "expected seatCheck(11, 0x0000000000000000) (seat pass: every listed vehicle, newest first; "
         "argument 1 differs), got seatCheck(10, 0x0000000000000000) -> 0x0000000000000000",
         "seatCheck(11, 0x0000000000000000)",
         "seatCheck(10, 0x0000000000000000) -> 0x0000000000000000",
         {11, 10}},
        // A negative handle, and a model's test, whose argument is no entity.
        {"expected entityModel(0x00000000FFFFFFFE) (the walk (newest first)), got isPlaneModel(0x0000000000001001) -> "
         "0x0",
         "expected entityModel(-2) (the walk (newest first)), got isPlaneModel(0x0000000000001001) -> 0x0",
         "entityModel(-2)",
         "isPlaneModel(0x0000000000001001) -> 0x0",
         {-2}},
        {"the effect pass is over: expected scriptWait(0), got entityExists(0x0000000000000005) -> 0x1",
         "the effect pass is over: expected scriptWait(0), got entityExists(5) -> 0x1",
         "scriptWait(0)",
         "entityExists(5) -> 0x1",
         {5}},
        {"expected entityVelocity(0x0000000000000007), but the frame's calls end here",
         "expected entityVelocity(7), but the frame's calls end here",
         "entityVelocity(7)",
         "none: the frame's calls end here",
         {7}},
        {"the query buffer's capacity (element 0) must be 100, it was 98",
         "the query buffer's capacity (element 0) must be 100, it was 98",
         "",
         "",
         {}},
        // Handles already in decimal stay; a module's handle is no entity's.
        {"expected setEngineHealth(13, 0x0), got scriptRegister(0x0000000000400000, 0x0000000000401000)",
         "expected setEngineHealth(13, 0x0), got scriptRegister(0x0000000000400000, 0x0000000000401000)",
         "setEngineHealth(13, 0x0)",
         "scriptRegister(0x0000000000400000, 0x0000000000401000)",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const sim::PageFailure f = sim::pageFailure(4, 16, said(c.message), nullptr);
        EXPECT_EQ(f.frame, 4);
        EXPECT_EQ(f.call, 17u) << "counted from 1, as the message counts";
        EXPECT_EQ(f.message, c.shown);
        EXPECT_EQ(f.expected, c.expected);
        EXPECT_EQ(f.made, c.made);
        EXPECT_EQ(f.handles, c.handles);
        EXPECT_EQ(f.record.message, c.message) << "the record as it came";
    }
    // The call at fault, where the run kept it, names its entity from its
    // own arguments; the same handle twice is named once.
    sim::Call made;
    made.fn = sim::Fn::native;
    made.name = "setEngineHealth";
    made.args.push_back(0xFFFFFFFFFFFFFFFDULL);
    made.args.push_back(0);
    const sim::PageFailure f = sim::pageFailure(
        0, 0, said("expected entityModel(0x0000000000000067) (the walk), got setEngineHealth(0xFFFFFFFFFFFFFFFD, 0x0)"),
        &made);
    EXPECT_EQ(f.handles, (std::vector<std::int32_t>{103, -3}));
    const sim::PageFailure same = sim::pageFailure(
        0, 0, said("expected seatCheck(0x0000000000000009, 0x0) (x), got seatCheck(0x9, 0x1)"), nullptr);
    EXPECT_EQ(same.handles, (std::vector<std::int32_t>{9}));
    EXPECT_EQ(same.made, "seatCheck(9, 0x1)");
}

// Every call in a text written with its entity's handle in decimal, and only
// those: the handle an entity's native takes first, up to its comma.
TEST(Viewer, HandlesInDecimal) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"entityVelocity(0x000000000000000D) -> 0x0, 0x0", "entityVelocity(13) -> 0x0, 0x0"},
        {"a: setEntityVelocity(0x00000000FFFFFFFF, 0x42), b: nearbyVehicles(0x1, buffer)",
         "a: setEntityVelocity(-1, 0x42), b: nearbyVehicles(1, buffer)"},
        {"isHelicopterModel(0x0000000000000200) localCharacter()",
         "isHelicopterModel(0x0000000000000200) localCharacter()"},
        {"xentityExists(0x5) entityExists(0x) entityExists(0x5 ) (0x5)",
         "xentityExists(0x5) entityExists(0x) entityExists(0x5 ) (0x5)"},
        {"entityExists(0x12345678901234567)", "entityExists(0x12345678901234567)"},
        {"entityHealth(0x1", "entityHealth(0x1"},
        {"", ""},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(sim::decimalHandles(text), want) << text;
}

TEST(Viewer, PageCarriesTheFailureOnlyWhenGiven) {
    PageRun r;
    r.scenario = sim::parseScenario(demoText, "demo.json");
    run(r);
    EXPECT_TRUE(dataOf(page(r))["failure"].is_null());
    const sim::PageFailure failure = sim::pageFailure(2, 5,
                                                      said("expected entityVelocity(0x000000000000000B) (the speed-up "
                                                           "</script>), got entityModel(0x000000000000000A)"),
                                                      nullptr);
    const nlohmann::json data = dataOf(sim::viewerPage(r.viewer, r.scenario, "test", &failure));
    const nlohmann::json& f = data["failure"];
    EXPECT_EQ(f["frame"], 2);
    EXPECT_EQ(f["call"], 6);
    EXPECT_EQ(f["message"], "expected entityVelocity(11) (the speed-up </script>), got entityModel(10)");
    EXPECT_EQ(f["expected"], "entityVelocity(11)");
    EXPECT_EQ(f["made"], "entityModel(10)");
    EXPECT_EQ(f["handles"], nlohmann::json::array({11, 10}));
    EXPECT_EQ(f["record"]["rule"], "") << "not named yet";
    EXPECT_EQ(f["record"]["message"], failure.record.message);
    EXPECT_EQ(data["F"].size(), 4u) << "the frames as without it";
}

// The record goes in whole, as the rules wrote it: its rule, the sentence,
// the calls decoded and the entities, for the page to show; nothing in it
// can end the page's data block.
TEST(Viewer, PageCarriesTheWholeRecord) {
    PageRun r;
    r.scenario = sim::parseScenario(demoText, "demo.json");
    run(r);
    rules::Failure record =
        said("throw: expected setEntityVelocity(11, ...), got setEntityVelocity(11, ...) </script>");
    record.rule = "throw.velocity";
    record.requirement = "A throw sets the velocity read, lifted by the throw's height </script>.";
    record.frame = 2;
    record.call = 6;
    record.entities = {11, 20};
    record.why = "a & b";
    record.expected = rules::CallRecord{"setEntityVelocity", {{"handle", "11", 11}}, {}, "setEntityVelocity(11, 35.7)"};
    record.site = "TrafficSurge.asi+0x17ac";
    const sim::PageFailure failure = sim::pageFailure(2, 5, record, nullptr);
    // The rules' decoded calls and entities are taken as they are, the
    // message not read for them; no call made is the frame's end.
    EXPECT_EQ(failure.expected, "setEntityVelocity(11, 35.7)");
    EXPECT_EQ(failure.made, "none: the frame's calls end here");
    EXPECT_EQ(failure.handles, (std::vector<std::int32_t>{11, 20}));
    rules::Failure withMade = record;
    withMade.got = rules::CallRecord{"entityModel", {{"handle", "20", 20}}, {}, "entityModel(20) -> 7"};
    EXPECT_EQ(sim::pageFailure(2, 5, withMade, nullptr).made, "entityModel(20) -> 7");
    const std::string html = sim::viewerPage(r.viewer, r.scenario, "test", &failure);
    const std::string block = html.substr(html.find("id=\"run-data\">"));
    EXPECT_EQ(block.substr(0, block.find("</script>")).find_first_of("<&", 1), std::string::npos);
    const nlohmann::json data = dataOf(html);
    EXPECT_EQ(data["failure"]["record"], nlohmann::json::parse(rules::failureJson(record)));
    EXPECT_EQ(data["failure"]["record"]["requires"], record.requirement);
    EXPECT_EQ(data["failure"]["record"]["entities"], nlohmann::json::array({11, 20}));
    EXPECT_TRUE(dataOf(sim::viewerPage(r.viewer, r.scenario, "test", nullptr))["failure"].is_null());
    const sim::PageFailure crash = sim::pluginFailure(3, 0, "the plugin crashed", nullptr);
    EXPECT_TRUE(dataOf(sim::viewerPage(r.viewer, r.scenario, "test", &crash))["failure"]["record"].is_null());
}

}  // namespace
