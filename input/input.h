// The key poller: turns the keyboard's state, polled once per frame, into
// taps (a press and release within the tap window).
#pragma once

#include <cstdint>

// The wall clock in 100-ns ticks since 1970-01-01 UTC.
std::int64_t clockNow();

class GeneralInput {
public:
    GeneralInput(const std::int32_t* codes, std::int32_t count);

    // Two slots ahead of onKeyTap that nothing raises; they keep onKeyTap
    // third in the table of virtual operations.
    virtual void onReservedFirst() {}
    virtual void onReservedSecond() {}
    // Raised once per tap, at the pass that sees the release.
    virtual void onKeyTap(std::int32_t /*key*/) {}

    // One polling pass over every key.
    void update();

    bool* keyDown;
    std::int64_t* pressTime;
    std::int32_t* keyCodes;
    std::int32_t keyCount;
    std::int64_t tapWindow;  // milliseconds
};

// The system's poller: a tap on the toggle key flips effectEnabled.
class Input : public GeneralInput {
public:
    Input(const std::int32_t* codes, std::int32_t count) : GeneralInput(codes, count) {}
    void onKeyTap(std::int32_t key) override;
};
