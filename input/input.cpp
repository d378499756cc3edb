/*
 * Compares each polled key with the state kept from the pass before, and reports a release that
 * came soon enough through the virtual onKeyTap, which Input answers by flipping effectEnabled.
 * The tap window is copied when a poller is built, so settings have to be loaded before that.
 */
#include "input.h"

#include "../plugin/globals.h"
#include "../plugin/platform.h"
#include "../plugin/tuning.h"

namespace {
// Ticks from 1601-01-01 (the FILETIME epoch) to 1970-01-01.
constexpr std::uint64_t unixEpochTicks = 116444736000000000ULL;
}  // namespace

std::int64_t clockNow() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    std::uint64_t ticks = (std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;
    // Unsigned arithmetic wraps; the conversion to signed is modular.
    return static_cast<std::int64_t>(ticks - unixEpochTicks);
}

GeneralInput::GeneralInput(const std::int32_t* codes, std::int32_t count)
    : keyCount(count > 0 ? count : 0), tapWindow(tuning.tapWindow) {
    // Left unset by new; the loop below clears it.
    keyDown = new bool[keyCount];
    pressTime = new std::int64_t[keyCount]();
    keyCodes = new std::int32_t[keyCount];
    for (std::int32_t i = 0; i < keyCount; ++i) {
        keyCodes[i] = codes[i];
        keyDown[i] = false;
    }
}

void GeneralInput::update() {
    const std::int64_t now = clockNow();
    if (keyCount <= 0) return;
    for (std::int32_t i = 0; i < keyCount; ++i) {
        // Windows may set the low bit alone for a press since the last call, and that counts as
        // down too.
        const bool downNow = GetAsyncKeyState(keyCodes[i]) != 0;
        if (!keyDown[i] && downNow) {
            pressTime[i] = now;
            keyDown[i] = true;
        } else if (keyDown[i] && !downNow) {
            // A clock set back gives a negative hold, which still counts.
            const std::int64_t hold =
                static_cast<std::int64_t>(static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(pressTime[i]));
            // Inclusive: a hold of exactly the window is a tap.
            if (hold <= tapWindow * ticksPerMillisecond) onKeyTap(keyCodes[i]);
            keyDown[i] = false;
        }
    }
}

void Input::onKeyTap(std::int32_t key) {
    if (key == tuning.toggleKey) effectEnabled = !effectEnabled;
}
