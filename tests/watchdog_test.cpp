// The native simulator's watchdog: a plugin that keeps control, at load or
// in a frame, is reported with the step it kept it in, and only then.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <unistd.h>

#include "plugin/scripthook.h"
#include "simhost/native/native_host.h"

namespace {

constexpr int never = -100;  // no step of the run

// What the stand-in plugin does: keep control for ever in one step, and
// take this long in every step.
int spinStep = never;
int stepMillis = 0;

[[noreturn]] void spin() {
    for (;;) asm volatile("");
}

void takeTime() {
    if (stepMillis) std::this_thread::sleep_for(std::chrono::milliseconds(stepMillis));
}

void standInScript() {
    for (int frame = 0;; ++frame) {
        if (frame == spinStep) spin();
        takeTime();
        scriptWait(0);
    }
}

BOOL WINAPI standInDllMain(HINSTANCE module, DWORD reason, LPVOID) {
    if (reason != DLL_PROCESS_ATTACH) return TRUE;
    if (spinStep == -1) spin();
    takeTime();
    scriptRegister(module, standInScript);
    return TRUE;
}

struct WatchCase {
    const char* name;
    int spinStep;
    int stepMillis;
    const char* report;  // what the watchdog says; "" nothing
};

void PrintTo(const WatchCase& c, std::ostream* os) { *os << c.name; }

class WatchdogTest : public ::testing::TestWithParam<WatchCase> {};

constexpr int frames = 5;

int runWatched(const WatchCase& c) {
    spinStep = c.spinStep;
    stepMillis = c.stepMillis;
    sim::Scenario scenario;
    scenario.frames = frames;
    sim::Host host;
    sim::Watchdog watchdog(1, [](int step) {
        std::fprintf(stderr, "kept control in step %d\n", step);
        std::_Exit(1);
    });
    return sim::runScenario(host, scenario, standInDllMain, &watchdog);
}

TEST_P(WatchdogTest, ReportsTheStepThatKeptControl) {
    const WatchCase& c = GetParam();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (*c.report) {
        EXPECT_EXIT(runWatched(c), ::testing::ExitedWithCode(1), std::string("^") + c.report + "\n$");
    } else {
        EXPECT_EQ(runWatched(c), frames);
    }
}

// Each step of the slow run is well within the second, the whole run not:
// the time counts from each handover.
INSTANTIATE_TEST_SUITE_P(Native, WatchdogTest,
                         ::testing::Values(WatchCase{"spins_at_load", -1, 0, "kept control in step -1"},
                                           WatchCase{"spins_in_frame_2", 2, 0, "kept control in step 2"},
                                           WatchCase{"spins_in_the_first_frame", 0, 0, "kept control in step 0"},
                                           WatchCase{"slow_steps_each_within_the_limit", never, 300, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// One watchdog serves every run of a process (--serve), each run setting
// its own bound: the bound in force is the last one set, before a run and
// after one that took it up.
TEST(Watchdog, EachRunHasTheBoundItSet) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto runs = [](int before, int bound) {
        // Should the bound not be taken up, the spin ends here, a failure.
        alarm(30);
        sim::Watchdog watchdog(before, [](int step) {
            std::fprintf(stderr, "kept control in step %d\n", step);
            std::_Exit(1);
        });
        spinStep = never;
        stepMillis = 0;
        sim::Scenario scenario;
        scenario.frames = frames;
        sim::Host first;
        // A run with a long bound, then the run that spins.
        sim::runScenario(first, scenario, standInDllMain, &watchdog);
        watchdog.setLimit(bound);
        spinStep = 1;
        sim::Host second;
        return sim::runScenario(second, scenario, standInDllMain, &watchdog);
    };
    EXPECT_EXIT(runs(3600, 1), ::testing::ExitedWithCode(1), "^kept control in step 1\n$");
}

}  // namespace
