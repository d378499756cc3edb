// The native host catches only the plugin's faults (simulator/tests/cli_test.cpp
// shows those caught, through the plugin's shared object): a signal that was
// sent, not raised by a fault, and a fault of the host's own code outside the
// plugin's control still end the process by their signal.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>

#include "plugin/scripthook.h"
#include "simhost/native/native_host.h"

namespace {

std::int32_t* volatile unmapped = reinterpret_cast<std::int32_t*>(std::uintptr_t{0x10});

void raisingScript() {
    for (int frame = 0;; ++frame) {
        if (frame == 2) std::raise(SIGSEGV);
        scriptWait(0);
    }
}

BOOL WINAPI raisingDllMain(HINSTANCE module, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) scriptRegister(module, raisingScript);
    return TRUE;
}

void waitingScript() {
    for (;;) scriptWait(0);
}

BOOL WINAPI waitingDllMain(HINSTANCE module, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) scriptRegister(module, waitingScript);
    return TRUE;
}

// Runs 5 frames with the plugin's faults caught; what was caught, if the
// process lives.
int runCaught(BOOL (*dllMain)(HINSTANCE, DWORD, LPVOID), void (*beforeFrame)(int, sim::World&)) {
    sim::Scenario scenario;
    scenario.frames = 5;
    if (beforeFrame) scenario.beforeFrame = beforeFrame;
    sim::Host host;
    sim::PluginFault fault;
    sim::runScenario(host, scenario, dllMain, nullptr, &fault);
    return fault.what.empty() ? 0 : 1;
}

TEST(PluginFaults, NotThePluginsEndTheProcessByTheirSignal) {
#ifdef SIM_SCRIPT_THREAD
    GTEST_SKIP() << "a script thread catches nothing: the sanitizers handle faults";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Sent while the script has control, from the C library's code.
    EXPECT_EXIT(runCaught(raisingDllMain, nullptr), ::testing::KilledBySignal(SIGSEGV), "");
    // The host's own code, between frames.
    EXPECT_EXIT(runCaught(waitingDllMain,
                          [](int frame, sim::World&) {
                              if (frame == 2) *unmapped = 1;
                          }),
                ::testing::KilledBySignal(SIGSEGV), "");
}

}  // namespace
