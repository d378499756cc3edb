// The DLL entry point, the state built at load, and the script loop, run
// frame by frame on the session's script thread.
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "fixture.h"
#include "plugin/tuning.h"

namespace {

constexpr std::uint64_t unixEpochTicks = 116444736000000000ULL;
constexpr std::int64_t ms = 10000;  // ticks
constexpr std::int64_t t0 = 17040672000000000LL;
constexpr std::int16_t downState = static_cast<std::int16_t>(0x8000);
// The toggle key and the tap window (ms) by the table.
constexpr std::int32_t toggleKey = builtTuning.toggleKey;
constexpr std::int64_t windowMs = builtTuning.tapWindow;
constexpr EntityHandle player = 1;

class PluginLoopTest : public PluginTest {
protected:
    void setClockMs(std::int64_t atMs) { world.fileTime = static_cast<std::uint64_t>(t0 + atMs * ms) + unixEpochTicks; }

    // A character that exists, on foot, healthy: an active pass leaves the
    // effect on, and every active pass calls natives.
    void healthyPlayer() {
        world.localCharacter = player;
        world.entity(player).health = 1000;
    }

    // The calls of one frame, in order.
    std::vector<const sim::Call*> frameCalls(int frame) const {
        std::vector<const sim::Call*> found;
        for (const sim::Call& call : host.calls)
            if (call.fn != sim::Fn::scriptRegister && call.frame == frame) found.push_back(&call);
        return found;
    }
    static bool anyNative(const std::vector<const sim::Call*>& calls) {
        for (const sim::Call* call : calls)
            if (call->fn == sim::Fn::native) return true;
        return false;
    }
};

// Restores watchedKeys however a test that changes it ends.
struct WatchedKeysGuard {
    std::vector<std::int32_t> saved = watchedKeys;
    ~WatchedKeysGuard() { watchedKeys = saved; }
};

// ---------------------------------------------------------------- entry point

TEST_F(PluginLoopTest, EntryPointRegistersOnProcessAttachAloneAndChangesNoGlobal) {
    const DWORD reasons[] = {DLL_PROCESS_ATTACH, DLL_PROCESS_DETACH, DLL_THREAD_ATTACH, DLL_THREAD_DETACH, 4,
                             0xFFFFFFFFu};
    // Module handles above 4 GiB and with the top bit set: the handle must
    // reach scriptRegister unchanged, not through 32 bits.
    const std::uintptr_t modules[] = {0x180000000, 0x10000, 0x7FF6A1B20000, 0xFFFFFFFF00010000};
    ASSERT_NE(trackedVehicles, nullptr);
    for (DWORD reason : reasons) {
        for (std::uintptr_t module : modules) {
            SCOPED_TRACE(testing::Message() << "reason " << reason << " module 0x" << std::hex << module);
            host.calls.clear();
            session.registeredModule = nullptr;
            session.registeredScript = nullptr;
            EXPECT_EQ(DllMain(reinterpret_cast<HINSTANCE>(module), reason, nullptr), 1);
            if (reason == DLL_PROCESS_ATTACH) {
                // One registration and nothing else: no key polled, no native.
                ASSERT_EQ(host.calls.size(), 1u);
                EXPECT_EQ(host.calls[0].fn, sim::Fn::scriptRegister);
                EXPECT_EQ(session.registeredModule, reinterpret_cast<HINSTANCE>(module));
                EXPECT_EQ(session.registeredScript, &scriptMain);
                // The record carries both, for the rules to judge.
                EXPECT_EQ(host.calls[0].args,
                          (std::vector<std::uint64_t>{module, reinterpret_cast<std::uintptr_t>(&scriptMain)}));
            } else {
                EXPECT_TRUE(host.calls.empty());
                EXPECT_EQ(session.registeredScript, nullptr);
                EXPECT_EQ(session.registeredModule, nullptr);
            }
            // The state built at load stays as it was: the toggle key alone, an empty
            // sentinel, the effect off.
            EXPECT_EQ(watchedKeys, std::vector<std::int32_t>{toggleKey});
            EXPECT_EQ(trackedVehicles->next, nullptr);
            EXPECT_EQ(trackedVehicles->vehicle, 0);
            EXPECT_FALSE(effectEnabled);
        }
    }
}

// ---------------------------------------------------------------- the loop

TEST_F(PluginLoopTest, AFrameWithTheEffectOffIsTheClockVkAddAndTheWait) {
    startScript();
    // Starting the script runs nothing: the first frame waits for the host.
    ASSERT_EQ(host.calls.size(), 1u);
    EXPECT_EQ(host.calls[0].fn, sim::Fn::scriptRegister);
    EXPECT_EQ(host.frame, 0);

    // Every other key is pressed and released in turn, the toggle key never: the
    // poller must ask for the toggle key alone, and nothing flips the toggle.
    const std::int32_t others[] = {0x41, 0x20, toggleKey - 1, toggleKey + 2, toggleKey + 1, 0xBB, 0x0D};
    const std::int16_t otherStates[] = {0, downState, 0, downState, 1, 0};
    for (int frame = 0; frame < static_cast<int>(std::size(otherStates)); ++frame) {
        SCOPED_TRACE(frame);
        for (std::int32_t code : others) world.keys[code] = otherStates[frame];
        setClockMs(16 * frame);
        runFrames(1);
        const auto calls = frameCalls(frame);
        ASSERT_EQ(calls.size(), 3u);
        EXPECT_EQ(calls[0]->fn, sim::Fn::GetSystemTimeAsFileTime);
        EXPECT_EQ(calls[1]->fn, sim::Fn::GetAsyncKeyState);
        EXPECT_EQ(calls[1]->vk, toggleKey);
        EXPECT_EQ(calls[2]->fn, sim::Fn::scriptWait);
        EXPECT_EQ(calls[2]->ms, 0u);
        EXPECT_EQ(host.frame, frame + 1);
    }
    EXPECT_FALSE(effectEnabled);
    EXPECT_TRUE(natives().empty());
    EXPECT_FALSE(session.scriptReturned());
}

TEST_F(PluginLoopTest, FirstFramePollsAndRunsTheEffectPassBeforeTheFirstWait) {
    healthyPlayer();
    // Switched on before the script starts, so the first pass is active.
    effectEnabled = true;
    startScript();
    runFrames(1);
    const auto calls = frameCalls(0);
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(calls[0]->fn, sim::Fn::GetSystemTimeAsFileTime);
    EXPECT_EQ(calls[1]->fn, sim::Fn::GetAsyncKeyState);
    for (std::size_t i = 2; i + 1 < calls.size(); ++i) EXPECT_EQ(calls[i]->fn, sim::Fn::native) << i;
    EXPECT_EQ(calls[2]->name, "localCharacter");
    EXPECT_EQ(calls.back()->fn, sim::Fn::scriptWait);
    EXPECT_EQ(host.frame, 1);
    EXPECT_TRUE(effectEnabled);
}

TEST_F(PluginLoopTest, EveryFrameEndsWithExactlyOneWaitOfZero) {
    healthyPlayer();
    // Frames with the effect off, switched on, on, switched off, and a
    // health-0 switch-off, so every kind of frame is covered.
    const struct {
        std::int16_t key;
        std::uint32_t health;
    } frames[] = {{0, 1000}, {downState, 1000}, {0, 1000}, {0, 1000}, {downState, 1000},
                  {0, 1000}, {downState, 1000}, {0, 0},    {0, 0},    {0, 1000}};
    startScript();
    int at = 0;
    for (const auto& f : frames) {
        world.keys[toggleKey] = f.key;
        world.entity(player).health = f.health;
        setClockMs(16 * at++);
        runFrames(1);
    }
    const int n = static_cast<int>(std::size(frames));
    EXPECT_EQ(host.frame, n);
    // Calls are recorded frame after frame, never going back.
    for (std::size_t i = 1; i < host.calls.size(); ++i) EXPECT_LE(host.calls[i - 1].frame, host.calls[i].frame);
    for (int frame = 0; frame < n; ++frame) {
        SCOPED_TRACE(frame);
        const auto calls = frameCalls(frame);
        ASSERT_FALSE(calls.empty());
        // A frame is one pass of the loop: one poll, then the wait. A second
        // wait in a pass would show up as a frame without its poll.
        int waits = 0, clockReads = 0, polls = 0;
        for (const sim::Call* call : calls) {
            waits += call->fn == sim::Fn::scriptWait;
            clockReads += call->fn == sim::Fn::GetSystemTimeAsFileTime;
            polls += call->fn == sim::Fn::GetAsyncKeyState;
        }
        EXPECT_EQ(waits, 1);
        EXPECT_EQ(clockReads, 1);
        EXPECT_EQ(polls, 1);
        EXPECT_EQ(calls.front()->fn, sim::Fn::GetSystemTimeAsFileTime);
        EXPECT_EQ(calls.back()->fn, sim::Fn::scriptWait) << "no call after the wait";
        EXPECT_EQ(calls.back()->ms, 0u);
    }
    EXPECT_EQ(host.calls.back().fn, sim::Fn::scriptWait);
    EXPECT_FALSE(session.scriptReturned());
}

// One frame of a scripted run: what the keyboard, clock and the character's
// health read, and what the frame must show.
struct FrameStep {
    std::int16_t key;
    std::int64_t atMs;
    std::uint32_t health;
    bool active;        // the frame's effect pass called natives
    bool enabledAfter;  // effectEnabled when the frame has ended
};

struct LoopCase {
    const char* name;
    std::vector<FrameStep> frames;
};

const std::int16_t D = downState;

const LoopCase loopCases[] = {
    {"a tap is in force in the frame that sees the release",
     {{D, 0, 1000, false, false}, {0, 16, 1000, true, true}, {0, 32, 1000, true, true}}},
    {"a second tap switches off in its release frame, not at the press",
     {{D, 0, 1000, false, false},
      {0, 16, 1000, true, true},
      {D, 32, 1000, true, true},
      {0, 48, 1000, false, false},
      {0, 64, 1000, false, false}}},
    {"a hold of twice the window switches nothing",
     {{D, 0, 1000, false, false},
      {D, 2 * windowMs / 3, 1000, false, false},
      {D, 4 * windowMs / 3, 1000, false, false},
      {0, 2 * windowMs, 1000, false, false},
      {0, 2 * windowMs + 16, 1000, false, false}}},
    {"a health-0 switch-off holds in the next frame",
     {{D, 0, 1000, false, false}, {0, 16, 0, true, false}, {0, 32, 0, false, false}, {0, 48, 1000, false, false}}},
    {"a tap in the frame after the switch-off is in force at once",
     {{D, 0, 1000, false, false},
      {0, 16, 1000, true, true},
      {D, 32, 0, true, false},
      {0, 48, 1000, true, true},
      {0, 64, 1000, true, true}}},
    {"switching on while health still reads 0 gives one active frame",
     {{D, 0, 0, false, false},
      {0, 16, 0, true, false},
      {D, 32, 0, false, false},
      {0, 48, 0, true, false},
      {0, 64, 0, false, false}}},
};

TEST_F(PluginLoopTest, ATapIsInForceForItsOwnFrameAndASwitchOffForTheNext) {
    for (const LoopCase& c : loopCases) {
        SCOPED_TRACE(c.name);
        // A fresh host and script per case: each builds its own poller.
        sim::Host caseHost;
        sim::NativeSession caseSession(caseHost);
        resetPluginState();
        caseHost.world.localCharacter = player;
        DllMain(reinterpret_cast<HINSTANCE>(0x180000000), DLL_PROCESS_ATTACH, nullptr);
        caseSession.start();
        for (std::size_t frame = 0; frame < c.frames.size(); ++frame) {
            const FrameStep& step = c.frames[frame];
            SCOPED_TRACE(testing::Message() << "frame " << frame);
            caseHost.world.keys[toggleKey] = step.key;
            caseHost.world.entity(player).health = step.health;
            caseHost.world.fileTime = static_cast<std::uint64_t>(t0 + step.atMs * ms) + unixEpochTicks;
            caseSession.runFrames(1);

            std::vector<const sim::Call*> calls;
            for (const sim::Call& call : caseHost.calls)
                if (call.fn != sim::Fn::scriptRegister && call.frame == static_cast<int>(frame)) calls.push_back(&call);
            ASSERT_GE(calls.size(), 3u);
            EXPECT_EQ(calls[1]->fn, sim::Fn::GetAsyncKeyState);
            EXPECT_EQ(anyNative(calls), step.active);
            EXPECT_EQ(effectEnabled, step.enabledAfter);
            // The effect pass runs after the poll and before the wait.
            for (std::size_t i = 0; i < calls.size(); ++i)
                if (calls[i]->fn == sim::Fn::native) {
                    EXPECT_GT(i, 1u);
                    EXPECT_LT(i + 1, calls.size());
                }
            // The launch, exactly in the active frames whose health reads 0.
            int launches = 0;
            for (const sim::Call* call : calls)
                if (call->fn == sim::Fn::native && call->name == "setEntityVelocity") ++launches;
            EXPECT_EQ(launches, step.active && step.health == 0 ? 1 : 0);
        }
        EXPECT_FALSE(caseSession.scriptReturned());
        resetPluginState();
    }
}

// ---------------------------------------------------------------- restarts

TEST_F(PluginLoopTest, ARestartedScriptPollsWithANewPollerThatKnowsNoEarlierPress) {
    // The first run sees the toggle key go down at 0 ms; then the host starts the
    // script again and runs these frames.
    struct Frame {
        std::int16_t key;
        std::int64_t atMs;
    };
    struct Case {
        const char* name;
        std::vector<Frame> afterRestart;
        bool enabledAfter;
    };
    const Case cases[] = {
        // Long after the first run's press, within the window of the new run's.
        {"still down ten windows later, released soon after the new run saw it",
         {{downState, 10 * windowMs}, {0, 10 * windowMs + 2 * windowMs / 3}},
         true},
        // Within the window for the earlier poller; the new one never saw it down.
        {"up again 100 ms after the press", {{0, 100}, {0, 116}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Host caseHost;
        sim::NativeSession caseSession(caseHost);
        resetPluginState();
        caseHost.world.localCharacter = player;
        caseHost.world.entity(player).health = 1000;
        DllMain(reinterpret_cast<HINSTANCE>(0x180000000), DLL_PROCESS_ATTACH, nullptr);
        caseSession.start();
        caseHost.world.keys[toggleKey] = downState;
        caseHost.world.fileTime = static_cast<std::uint64_t>(t0) + unixEpochTicks;
        caseSession.runFrames(1);

        caseSession.start();
        for (const Frame& f : c.afterRestart) {
            caseHost.world.keys[toggleKey] = f.key;
            caseHost.world.fileTime = static_cast<std::uint64_t>(t0 + f.atMs * ms) + unixEpochTicks;
            caseSession.runFrames(1);
        }
        EXPECT_EQ(effectEnabled, c.enabledAfter);
        // Only the new run polls: one clock reading and one key per frame.
        for (int frame = 1; frame <= static_cast<int>(c.afterRestart.size()); ++frame) {
            SCOPED_TRACE(frame);
            std::vector<sim::Fn> polls;
            for (const sim::Call& call : caseHost.calls)
                if (call.frame == frame && call.fn != sim::Fn::native && call.fn != sim::Fn::scriptWait)
                    polls.push_back(call.fn);
            EXPECT_EQ(polls, (std::vector<sim::Fn>{sim::Fn::GetSystemTimeAsFileTime, sim::Fn::GetAsyncKeyState}));
        }
        EXPECT_EQ(caseHost.natives().empty(), !c.enabledAfter);
        EXPECT_FALSE(caseSession.scriptReturned());
        resetPluginState();
    }
}

TEST_F(PluginLoopTest, ThePollerCopiesWatchedKeysWhenTheScriptStarts) {
    WatchedKeysGuard guard;
    startScript();
    runFrames(1);
    // Changed after the start: the running poller does not see it ...
    watchedKeys.push_back(0x41);
    runFrames(1);
    for (int frame = 0; frame <= 1; ++frame) {
        std::vector<std::int32_t> polled;
        for (const sim::Call* call : frameCalls(frame))
            if (call->fn == sim::Fn::GetAsyncKeyState) polled.push_back(call->vk);
        EXPECT_EQ(polled, std::vector<std::int32_t>{toggleKey}) << frame;
    }
    // ... a run started afterwards builds its poller from the list as it is.
    session.start();
    runFrames(1);
    std::vector<std::int32_t> polled;
    for (const sim::Call* call : frameCalls(2))
        if (call->fn == sim::Fn::GetAsyncKeyState) polled.push_back(call->vk);
    EXPECT_EQ(polled, (std::vector<std::int32_t>{toggleKey, 0x41}));
}

}  // namespace
