/*
 * Runs a four-frame scenario on a host of its own and checks that each frame's change to the world
 * is made before the script reads the clock in that frame.
 */
#include "fixture.h"

using SmokeTest = PluginTest;

TEST_F(SmokeTest, ScenarioRunsItsFramesWithChangesBeforeEach) {
    sim::Scenario scenario;
    scenario.frames = 4;
    scenario.beforeFrame = [](int frame, sim::World& w) { w.fileTime = 1000 + frame; };
    sim::Host run;
    // The fixture's session is replaced by the scenario's own for the run.
    sim::runScenario(run, scenario, DllMain);
    EXPECT_EQ(run.frame, 4);
    ASSERT_EQ(run.calls.front().fn, sim::Fn::scriptRegister);
    std::vector<std::uint64_t> clock;
    for (const sim::Call& call : run.calls)
        if (call.fn == sim::Fn::GetSystemTimeAsFileTime) clock.push_back(call.fileTime);
    // One clock reading per frame, 1000 + frame.
    EXPECT_EQ(clock, (std::vector<std::uint64_t>{1000, 1001, 1002, 1003}));
}
