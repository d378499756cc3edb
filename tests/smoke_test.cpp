#include <gtest/gtest.h>

#include "plugin/globals.h"
#include "simhost/native_host.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID);

TEST(Smoke, FramesRunAndEndWithOneWait) {
    sim::Host host;
    sim::NativeSession session(host);
    EXPECT_EQ(DllMain(reinterpret_cast<HINSTANCE>(0x1234), DLL_PROCESS_ATTACH, nullptr), TRUE);
    ASSERT_EQ(session.registeredScript, &scriptMain);
    session.start();
    session.runFrames(3);
    EXPECT_EQ(host.frame, 3);
    ASSERT_FALSE(host.calls.empty());
    EXPECT_EQ(host.calls.back().fn, sim::Fn::scriptWait);
}
