// The key poller: construction, the clock, and the tap rule, driven pass by
// pass from the test thread against the simulated host's keyboard and clock.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "fixture.h"
#include "input/input.h"
#include "plugin/tuning.h"

namespace {

constexpr std::uint64_t unixEpochTicks = 116444736000000000ULL;
constexpr std::int64_t ms = 10000;  // ticks
// The window by the table (the shipped one is pinned in shipped_tuning_test.cpp).
constexpr std::int64_t window = tapWindowTicks(builtTuning);
constexpr std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int32_t vkToggle = builtTuning.toggleKey;
constexpr std::int32_t vkA = 0x41;
constexpr std::int32_t vkSpace = 0x20;
constexpr std::int32_t vkEscape = 0x1B;
constexpr std::int16_t downState = static_cast<std::int16_t>(0x8000);

// t + d as the clock would wrap, for cases at the ends of the range.
std::int64_t shifted(std::int64_t t, std::int64_t d) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(t) + static_cast<std::uint64_t>(d));
}

// A GeneralInput that only records what the poll raises, and the key states
// at that moment, so the base class's semantics can be seen on their own.
class TapRecorder : public GeneralInput {
public:
    using GeneralInput::GeneralInput;
    void onKeyTap(std::int32_t key) override {
        taps.push_back(key);
        keyDownAtTap.emplace_back(keyDown, keyDown + keyCount);
    }
    std::vector<std::int32_t> taps;
    std::vector<std::vector<bool>> keyDownAtTap;
};

class InputTest : public PluginTest {
protected:
    // Sets the clock so that clockNow() reads the given value.
    void setClock(std::int64_t now) { world.fileTime = static_cast<std::uint64_t>(now) + unixEpochTicks; }

    // One pass with the clock at now and one key reporting state.
    void pass(GeneralInput& poller, std::int64_t now, std::int32_t vk, std::int16_t state) {
        setClock(now);
        world.keys[vk] = state;
        poller.update();
    }

    std::vector<const sim::Call*> callsOf(sim::Fn fn) const {
        std::vector<const sim::Call*> found;
        for (const sim::Call& call : host.calls)
            if (call.fn == fn) found.push_back(&call);
        return found;
    }
};

// Leaves freed blocks of the given sizes full of nonzero bytes, so that an
// array the constructor forgot to zero would likely show it.
void dirtyHeap(const std::vector<std::size_t>& sizes) {
    std::vector<void*> blocks;
    for (std::size_t size : sizes) {
        void* block = ::operator new[](size);
        std::memset(block, 0xA5, size);
        blocks.push_back(block);
    }
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) ::operator delete[](*it);
}

// ---------------------------------------------------------------- clock

TEST_F(InputTest, ClockNowAssemblesFileTimeAndShiftsToUnixEpoch) {
    struct Case {
        std::uint64_t fileTime;
        std::int64_t expected;
    };
    const Case cases[] = {
        {unixEpochTicks, 0},
        {unixEpochTicks + 1, 1},
        {unixEpochTicks - 1, -1},
        {0, -116444736000000000LL},
        // Low half all ones: must not be sign-extended into the high half.
        {0x00000000FFFFFFFFULL, -116444731705032705LL},
        // Lowest bit of the high half: the high half is shifted by 32.
        {0x0000000100000000ULL, -116444731705032704LL},
        {0x01DA3C2B80000000ULL, 17040560489594880LL},
        {0x01DA3C2BFFFFFFFFULL, 17040562637078527LL},
        // 2024-01-01 00:00 UTC.
        {133485408000000000ULL, 17040672000000000LL},
        // The ends of the range wrap as two's complement.
        {0xFFFFFFFFFFFFFFFFULL, -116444736000000001LL},
        {0x819DB1DED53E8000ULL, int64Min},
        {0x819DB1DED53E7FFFULL, int64Max},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "fileTime 0x" << std::hex << c.fileTime);
        host.calls.clear();
        world.fileTime = c.fileTime;
        EXPECT_EQ(clockNow(), c.expected);
        ASSERT_EQ(host.calls.size(), 1u);
        EXPECT_EQ(host.calls[0].fn, sim::Fn::GetSystemTimeAsFileTime);
    }
}

// ---------------------------------------------------------------- construction

TEST_F(InputTest, ConstructorCopiesCodesAndZeroesState) {
    // The base and the system's poller build the same state; Input's own
    // constructor adds nothing, and in particular leaves the toggle alone.
    const auto check = [this](const char* name, auto make) {
        SCOPED_TRACE(name);
        host.calls.clear();
        std::vector<std::int32_t> codes{vkToggle, vkA, vkSpace, vkEscape, 0, -1, 0x7FFFFFFF};
        const std::vector<std::int32_t> original = codes;
        const std::size_t n = codes.size();
        dirtyHeap({n * sizeof(bool), n * sizeof(std::int64_t), n * sizeof(std::int32_t)});

        auto poller = make(codes.data(), static_cast<std::int32_t>(n));
        EXPECT_EQ(poller.keyCount, static_cast<std::int32_t>(n));
        EXPECT_EQ(poller.tapWindow, builtTuning.tapWindow);
        ASSERT_NE(poller.keyCodes, codes.data());
        for (std::size_t i = 0; i < n; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(poller.keyCodes[i], original[i]);
            EXPECT_FALSE(poller.keyDown[i]);
            EXPECT_EQ(poller.pressTime[i], 0);
        }
        // Building a poller asks the host nothing.
        EXPECT_TRUE(host.calls.empty());
        EXPECT_FALSE(effectEnabled);

        // Later changes to the caller's list are not seen, by the arrays or the poll.
        for (std::int32_t& code : codes) code = vkA + 1;
        poller.update();
        std::vector<std::int32_t> polled;
        for (const sim::Call* call : callsOf(sim::Fn::GetAsyncKeyState)) polled.push_back(call->vk);
        EXPECT_EQ(polled, original);
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(poller.keyCodes[i], original[i]);
    };
    check("GeneralInput", [](const std::int32_t* codes, std::int32_t n) { return TapRecorder(codes, n); });
    check("Input", [](const std::int32_t* codes, std::int32_t n) { return Input(codes, n); });
}

TEST_F(InputTest, EmptyKeyListReadsTheClockAndPollsNothing) {
    struct Case {
        const char* name;
        std::int32_t count;
    };
    // A negative count is no list at all: it must not start a poll either.
    const Case cases[] = {{"zero", 0}, {"negative", -3}};
    const std::int32_t unused[] = {vkToggle, vkA, vkSpace};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.calls.clear();
        TapRecorder poller(c.count == 0 ? nullptr : unused, c.count);
        EXPECT_EQ(poller.keyCount, 0);
        EXPECT_EQ(poller.tapWindow, builtTuning.tapWindow);
        world.keys[vkToggle] = downState;
        for (int i = 0; i < 3; ++i) poller.update();
        ASSERT_EQ(host.calls.size(), 3u);
        for (const sim::Call& call : host.calls) EXPECT_EQ(call.fn, sim::Fn::GetSystemTimeAsFileTime);
        EXPECT_TRUE(poller.taps.empty());
    }
}

// ---------------------------------------------------------------- the tap rule

// Press seen at pressAt, still down at each of heldAt, up at releaseAt.
struct HoldCase {
    const char* name;
    std::int64_t pressAt;
    std::vector<std::int64_t> heldAt;
    std::int64_t releaseAt;
    bool tap;
};

const std::int64_t t0 = 17040672000000000LL;  // 2024-01-01 00:00 UTC

const HoldCase holdCases[] = {
    {"press and release seen at one clock reading", t0, {}, t0, true},
    {"one tick", t0, {}, t0 + 1, true},
    {"one frame", t0, {}, t0 + 16 * ms, true},
    {"a millisecond under the window over several frames",
     t0,
     {t0 + window / 3, t0 + 2 * window / 3},
     t0 + window - ms,
     true},
    {"exactly the window", t0, {t0 + window / 2}, t0 + window, true},
    {"the window and one tick", t0, {t0 + window / 2}, t0 + window + 1, false},
    {"a millisecond over the window", t0, {}, t0 + window + ms, false},
    {"held twice the window", t0, {t0 + window / 2, t0 + window, t0 + 2 * window - 1}, t0 + 2 * window, false},
    {"clock set back one tick", t0, {}, t0 - 1, true},
    {"clock set back an hour while held", t0, {t0 + 100 * ms}, t0 - 3600 * 1000 * ms, true},
    {"clock jumped forward past the window", t0, {t0 + 16 * ms}, t0 + 32 * ms + window, false},
    {"clock jumped forward a day", t0, {}, t0 + 86400LL * 1000 * ms, false},
    // Only the two ends count: a forward jump undone before the release is a tap.
    {"clock forward then back while held", t0, {t0 + 40 * window}, t0 + 100 * ms, true},
    // The hold wraps as two's complement at the ends of the range.
    {"clock wraps from max to min", int64Max, {}, int64Min, true},
    {"press at min, release at max: the hold wraps to -1", int64Min, {}, int64Max, true},
    {"press at min, release the window later", int64Min, {}, int64Min + window, true},
    {"press at min, release one tick past the window", int64Min, {}, int64Min + window + 1, false},
    {"press before the 1970 epoch", -5 * ms, {}, 5 * ms, true},
};

TEST_F(InputTest, TapRuleOnTheBaseRaisesOnKeyTapAtTheRelease) {
    for (const HoldCase& c : holdCases) {
        SCOPED_TRACE(c.name);
        TapRecorder poller(&vkA, 1);
        pass(poller, shifted(c.pressAt, -16 * ms), vkA, 0);
        EXPECT_FALSE(poller.keyDown[0]);

        pass(poller, c.pressAt, vkA, downState);
        EXPECT_TRUE(poller.keyDown[0]);
        EXPECT_EQ(poller.pressTime[0], c.pressAt);
        for (std::int64_t at : c.heldAt) {
            pass(poller, at, vkA, downState);
            EXPECT_EQ(poller.pressTime[0], c.pressAt) << "a held key keeps its press time";
        }
        EXPECT_TRUE(poller.taps.empty()) << "nothing is raised while the key is down";

        pass(poller, c.releaseAt, vkA, 0);
        EXPECT_FALSE(poller.keyDown[0]);
        EXPECT_EQ(poller.taps, c.tap ? std::vector<std::int32_t>{vkA} : std::vector<std::int32_t>{});

        // Nothing repeats once the key is up.
        pass(poller, shifted(c.releaseAt, 16 * ms), vkA, 0);
        EXPECT_EQ(poller.taps.size(), c.tap ? 1u : 0u);
    }
}

TEST_F(InputTest, TapRuleOnInputFlipsTheToggleExactlyForTaps) {
    for (const HoldCase& c : holdCases) {
        SCOPED_TRACE(c.name);
        for (bool before : {false, true}) {
            effectEnabled = before;
            Input poller(&vkToggle, 1);
            pass(poller, c.pressAt, vkToggle, downState);
            for (std::int64_t at : c.heldAt) pass(poller, at, vkToggle, downState);
            EXPECT_EQ(effectEnabled, before) << "a press changes nothing";
            pass(poller, c.releaseAt, vkToggle, 0);
            EXPECT_EQ(effectEnabled, c.tap ? !before : before);
        }
    }
}

// Press and release sequences over several taps, pass by pass: the key
// state and clock of each pass, and whether the toggle has flipped after it.
struct TogglePass {
    std::int64_t at;
    std::int16_t state;
    bool flipped;
};

struct ToggleCase {
    const char* name;
    std::vector<TogglePass> passes;
};

const std::int16_t D = downState;

const ToggleCase toggleCases[] = {
    {"flips at the release, not at the press",
     {{t0, 0, false},
      {t0 + 16 * ms, D, false},
      {t0 + 32 * ms, D, false},
      {t0 + 48 * ms, 0, true},
      {t0 + 64 * ms, 0, true}}},
    // The second hold is short, but ten windows after the first press: its
    // own press time must be the one measured.
    {"two taps flip back, each press timed from its own reading",
     {{t0, D, false},
      {t0 + 2 * window / 3, 0, true},
      {t0 + 10 * window, D, true},
      {t0 + 10 * window + 2 * window / 3, 0, false}}},
    {"a long hold, then a quick tap",
     {{t0, D, false},
      {t0 + window / 2, D, false},
      {t0 + 2 * window, D, false},
      {t0 + 3 * window, D, false},
      {t0 + 4 * window, 0, false},
      {t0 + 5 * window, D, false},
      {t0 + 5 * window + 100 * ms, 0, true}}},
    // Down before the poller was built: the first pass that sees it is the press.
    {"down at the very first pass, up the window later", {{t0, D, false}, {t0 + window, 0, true}}},
};

TEST_F(InputTest, ToggleFollowsEveryTapOfASequence) {
    for (const ToggleCase& c : toggleCases) {
        SCOPED_TRACE(c.name);
        for (bool before : {false, true}) {
            SCOPED_TRACE(testing::Message() << "toggle " << before << " at the start");
            effectEnabled = before;
            Input poller(&vkToggle, 1);
            std::int64_t pressedAt = 0;
            bool down = false;
            for (std::size_t i = 0; i < c.passes.size(); ++i) {
                const TogglePass& p = c.passes[i];
                SCOPED_TRACE(testing::Message() << "pass " << i);
                if (p.state != 0 && !down) pressedAt = p.at;
                down = p.state != 0;
                pass(poller, p.at, vkToggle, p.state);
                EXPECT_EQ(poller.keyDown[0], down);
                EXPECT_EQ(poller.pressTime[0], pressedAt);
                EXPECT_EQ(effectEnabled, p.flipped ? !before : before);
            }
        }
    }
}

TEST_F(InputTest, AnyNonzeroKeyStateReadsAsDown) {
    // GetAsyncKeyState may report a press since the last query with the key
    // up again: only zero is up.
    const std::int16_t states[] = {1, downState, static_cast<std::int16_t>(0x8001), 0x7FFF, -1, 0x0100, 2};
    for (std::int16_t state : states) {
        SCOPED_TRACE(testing::Message() << "state " << state);
        TapRecorder poller(&vkA, 1);
        pass(poller, t0, vkA, state);
        EXPECT_TRUE(poller.keyDown[0]);
        EXPECT_EQ(poller.pressTime[0], t0);
        EXPECT_TRUE(poller.taps.empty());
        pass(poller, t0 + 16 * ms, vkA, 0);
        EXPECT_FALSE(poller.keyDown[0]);
        EXPECT_EQ(poller.taps, std::vector<std::int32_t>{vkA});
    }
}

TEST_F(InputTest, APressThatLeavesZeroAtEveryPassIsNeverSeen) {
    TapRecorder poller(&vkA, 1);
    for (int i = 0; i < 10; ++i) {
        pass(poller, t0 + i * 16 * ms, vkA, 0);
        EXPECT_FALSE(poller.keyDown[0]);
        EXPECT_EQ(poller.pressTime[0], 0);
    }
    EXPECT_TRUE(poller.taps.empty());
}

TEST_F(InputTest, OnKeyTapIsRaisedBeforeTheKeyIsMarkedUp) {
    const std::int32_t codes[] = {vkA, vkSpace};
    TapRecorder poller(codes, 2);
    setClock(t0);
    world.keys[vkA] = downState;
    world.keys[vkSpace] = downState;
    poller.update();
    setClock(t0 + 100 * ms);
    world.keys[vkA] = 0;
    world.keys[vkSpace] = 0;
    poller.update();
    ASSERT_EQ(poller.taps, (std::vector<std::int32_t>{vkA, vkSpace}));
    // At A's tap A is still down; at Space's tap A has been marked up and
    // Space is still down.
    EXPECT_EQ(poller.keyDownAtTap[0], (std::vector<bool>{true, true}));
    EXPECT_EQ(poller.keyDownAtTap[1], (std::vector<bool>{false, true}));
}

TEST_F(InputTest, OtherKeysRaiseTheirCodeButInputIgnoresThem) {
    // The toggle key's neighbours among them: no near miss flips it.
    const std::int32_t codes[] = {vkA, vkSpace, vkEscape, vkToggle - 1, vkToggle + 1};
    TapRecorder recorder(codes, 5);
    Input input(codes, 5);
    for (GeneralInput* poller : {static_cast<GeneralInput*>(&recorder), static_cast<GeneralInput*>(&input)}) {
        for (std::int32_t code : codes) world.keys[code] = downState;
        setClock(t0);
        poller->update();
        for (std::int32_t code : codes) world.keys[code] = 0;
        setClock(t0 + 100 * ms);
        poller->update();
    }
    EXPECT_EQ(recorder.taps, std::vector<std::int32_t>(std::begin(codes), std::end(codes)));
    EXPECT_FALSE(effectEnabled);
    // The same poll over a list with vkToggle in it flips the toggle once.
    const std::int32_t withAdd[] = {vkA, vkToggle, vkSpace};
    Input both(withAdd, 3);
    for (std::int32_t code : withAdd) world.keys[code] = downState;
    both.update();
    for (std::int32_t code : withAdd) world.keys[code] = 0;
    both.update();
    EXPECT_TRUE(effectEnabled);
}

TEST_F(InputTest, KeysAreTimedIndependently) {
    // A is pressed 1 s before Space; both are released together 2 s after A.
    const std::int32_t codes[] = {vkA, vkSpace};
    TapRecorder poller(codes, 2);
    world.keys[vkA] = downState;
    setClock(t0);
    poller.update();
    world.keys[vkSpace] = downState;
    setClock(t0 + 1000 * ms);
    poller.update();
    EXPECT_EQ(poller.pressTime[0], t0);
    EXPECT_EQ(poller.pressTime[1], t0 + 1000 * ms);
    world.keys[vkA] = 0;
    world.keys[vkSpace] = 0;
    setClock(t0 + 2000 * ms);
    poller.update();
    EXPECT_EQ(poller.taps, std::vector<std::int32_t>{vkSpace});
}

TEST_F(InputTest, ARepeatedCodeIsPolledAndTappedPerIndex) {
    const std::int32_t codes[] = {vkA, vkA};
    TapRecorder poller(codes, 2);
    pass(poller, t0, vkA, downState);
    pass(poller, t0 + 100 * ms, vkA, 0);
    EXPECT_EQ(poller.taps, (std::vector<std::int32_t>{vkA, vkA}));
    // Input over vkToggle twice flips twice in one pass: no net change.
    const std::int32_t adds[] = {vkToggle, vkToggle};
    Input input(adds, 2);
    pass(input, t0, vkToggle, downState);
    pass(input, t0 + 100 * ms, vkToggle, 0);
    EXPECT_FALSE(effectEnabled);
}

TEST_F(InputTest, EachPassReadsTheClockOnceThenEachKeyOnceInIndexOrder) {
    // Deliberately not sorted by code: the order is the list's.
    const std::int32_t codes[] = {vkToggle, vkSpace, vkA, vkEscape};
    TapRecorder poller(codes, 4);
    const std::int16_t statesPerPass[][4] = {
        {0, 0, 0, 0},
        {downState, 0, 1, 0},
        {downState, downState, 0, 0},
        {0, 0, 0, downState},
    };
    std::int64_t now = t0;
    for (const auto& states : statesPerPass) {
        host.calls.clear();
        for (int i = 0; i < 4; ++i) world.keys[codes[i]] = states[i];
        setClock(now);
        poller.update();
        ASSERT_EQ(host.calls.size(), 5u);
        EXPECT_EQ(host.calls[0].fn, sim::Fn::GetSystemTimeAsFileTime);
        EXPECT_EQ(host.calls[0].fileTime, world.fileTime);
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(host.calls[1 + i].fn, sim::Fn::GetAsyncKeyState);
            EXPECT_EQ(host.calls[1 + i].vk, codes[i]);
            EXPECT_EQ(host.calls[1 + i].keyResult, states[i]);
        }
        now += 16 * ms;
    }
    // Pass 2 pressed keys 0 and 2 with its one reading; pass 3 pressed key 1
    // and released key 2; pass 4 released keys 0 and 1 and pressed key 3.
    EXPECT_EQ(poller.pressTime[0], t0 + 16 * ms);
    EXPECT_EQ(poller.pressTime[1], t0 + 32 * ms);
    EXPECT_EQ(poller.pressTime[2], t0 + 16 * ms);
    EXPECT_EQ(poller.pressTime[3], t0 + 48 * ms);
    EXPECT_EQ(poller.taps, (std::vector<std::int32_t>{vkA, vkToggle, vkSpace}));
    EXPECT_TRUE(natives().empty());
}

}  // namespace
