#include "fixture.h"

using SmokeTest = PluginTest;

TEST_F(SmokeTest, FramesRunAndEndWithOneWait) {
    startScript();
    ASSERT_EQ(session.registeredScript, &scriptMain);
    runFrames(3);
    EXPECT_EQ(host.frame, 3);
    ASSERT_FALSE(host.calls.empty());
    EXPECT_EQ(host.calls.back().fn, sim::Fn::scriptWait);
}
