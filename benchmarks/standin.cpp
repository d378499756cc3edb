/*
 * Answers the plugin's native calls, and the few Windows functions it uses, from memory. While
 * recorder is set, a call is gathered in pending, logged on the tape and answered by the recorder;
 * otherwise nativeCall hands out the answer at position and steps forward. play selects the
 * answers to hand out but leaves position alone, so the caller sets it to 0 before each pass. A
 * native call must come as nativeInit, its pushes, then nativeCall, because the three share state.
 */
#include "standin.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plugin/platform.h"
#include "plugin/scripthook.h"

namespace bench {

Tape* tape = nullptr;
std::size_t position = 0;
void (*recorder)(const Recorded&, Answer&) = nullptr;

void fail(const char* what) {
    std::fprintf(stderr, "frame_bench: %s\n", what);
    std::abort();
}

namespace {
const std::uint64_t* playedHashes = nullptr;
const Answer* const* playedAnswers = nullptr;
std::size_t playedLength = 0;

std::uint64_t lastArgument = 0;  // a nearby query's buffer is its last argument
Recorded pending;

// Out of line, so that the played path stays a few instructions.
[[gnu::noinline]] void recordInit(std::uint64_t hash) { pending = Recorded{hash, {}, 0}; }
[[gnu::noinline]] void recordPush(std::uint64_t value) {
    if (pending.argCount == 4) fail("more than four arguments");
    pending.args[pending.argCount++] = value;
}
[[gnu::noinline]] void recordCall() {
    tape->calls.push_back(pending);
    tape->answers.push_back(Answer{pending.hash, {}, {}});
    recorder(pending, tape->answers.back());
}
}  // namespace

void play(Tape& t) {
    // The played form is built once per tape; later calls only switch the pointers below, which
    // hold as long as the tape's vectors are left unchanged.
    if (t.played.empty()) {
        auto same = [](const Answer& a, const Answer& b) {
            return a.hash == b.hash && std::memcmp(a.result, b.result, sizeof a.result) == 0 && a.entries == b.entries;
        };
        for (const Answer& a : t.answers) {
            bool known = false;
            for (const Answer& p : t.pool) known = known || same(a, p);
            if (!known) t.pool.push_back(a);
        }
        // A second pass, because the pool must be complete before pointers into it are taken: a
        // push_back could move its elements.
        for (const Answer& a : t.answers) {
            t.hashes.push_back(a.hash);
            for (const Answer& p : t.pool)
                if (same(a, p)) {
                    t.played.push_back(&p);
                    break;
                }
        }
    }
    playedHashes = t.hashes.data();
    playedAnswers = t.played.data();
    playedLength = t.played.size();
}

}  // namespace bench

using namespace bench;

extern "C" void scriptRegister(HINSTANCE, void (*)()) {}
extern "C" void scriptWait(DWORD) {}
extern "C" void GetSystemTimeAsFileTime(LPFILETIME out) {
    out->dwLowDateTime = 0;
    out->dwHighDateTime = 0x01DC0000u;
}
extern "C" SHORT GetAsyncKeyState(int) { return 0; }
// No path of its own: the plugin reads no INI and writes no log.
extern "C" BOOL GetModuleHandleExW(DWORD, LPCWSTR, HMODULE*) { return 0; }
extern "C" DWORD GetModuleFileNameW(HMODULE, LPWSTR, DWORD) { return 0; }
extern "C" HANDLE CreateFileW(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
    return INVALID_HANDLE_VALUE;
}
extern "C" BOOL ReadFile(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED) { return 0; }
extern "C" BOOL WriteFile(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED) { return 0; }
extern "C" BOOL CloseHandle(HANDLE) { return 0; }

extern "C" void nativeInit(std::uint64_t hash) {
    if (recorder) return recordInit(hash);
    // Also the bounds check for nativeCall, which indexes with position unchecked.
    if (position >= playedLength || playedHashes[position] != hash) fail("the frame left its recorded sequence");
}

extern "C" void nativePush64(std::uint64_t value) {
    lastArgument = value;
    if (recorder) recordPush(value);
}

extern "C" std::uint64_t* nativeCall() {
    if (recorder) recordCall();
    // While recording, the result points into tape->answers, so it holds only until the next
    // recorded call grows that vector.
    const Answer& answer = recorder ? tape->answers.back() : *playedAnswers[position++];
    // Entries go in after the buffer's first two 32-bit slots: 16 handles make 32 entries, 128
    // bytes written from byte 8.
    if (!answer.entries.empty())
        std::memcpy(reinterpret_cast<std::int32_t*>(lastArgument) + 2, answer.entries.data(),
                    answer.entries.size() * sizeof(std::int32_t));
    return const_cast<std::uint64_t*>(answer.result);
}
