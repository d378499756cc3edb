// Plugins that crash, for the native simulator's tests of a plugin's fault:
// each runs its frames as it should and crashes in frame 2, in the way one
// CRASH_* definition selects: CRASH_ACCESS_VIOLATION (a write to an address
// nothing is mapped at), CRASH_STACK_OVERRUN (a buffer on its stack filled
// past its end: the stack guard ends it), CRASH_ILLEGAL_INSTRUCTION,
// CRASH_DIVISION (an integer division by zero), CRASH_CALL_TO_NOWHERE (a
// call through a pointer to an address nothing is mapped at), CRASH_BUS_ERROR
// (a read of a file's mapping past the file's end) and CRASH_IN_HOST (a
// buffer at an unmapped address handed to the host, whose own code then
// faults); CRASH_AT_LOAD reads an unmapped address in its entry point. Built
// into a native simulator in place of the product.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "plugin/natives.h"
#include "plugin/scripthook.h"

namespace {

[[maybe_unused]] std::int32_t* volatile unmapped = reinterpret_cast<std::int32_t*>(std::uintptr_t{0x10});
[[maybe_unused]] volatile int divisor = 0;
[[maybe_unused]] volatile int entriesTold = 12;
[[maybe_unused]] volatile int kept = 0;

// A buffer of 8 entries filled to the 12 it was said to hold, 16 bytes past
// its end: the stack guard's copy beyond it is overwritten. Volatile, through
// a pointer the compiler cannot see into, so that the writes stay.
[[maybe_unused, gnu::noinline]] int fillShortBuffer() {
    volatile std::int32_t buffer[8];
    volatile std::int32_t* volatile entries = buffer;
    for (int i = 0; i < entriesTold; ++i) entries[i] = 0x41414141;
    return buffer[1];
}

void crash() {
#ifdef CRASH_ACCESS_VIOLATION
    *unmapped = 1;
#endif
#ifdef CRASH_AT_LOAD
    kept = *unmapped;
#endif
#ifdef CRASH_STACK_OVERRUN
    kept = fillShortBuffer();
#endif
#ifdef CRASH_ILLEGAL_INSTRUCTION
    __builtin_trap();
#endif
#ifdef CRASH_DIVISION
    kept = entriesTold / divisor;
#endif
#ifdef CRASH_CALL_TO_NOWHERE
    reinterpret_cast<void (*)()>(reinterpret_cast<std::uintptr_t>(unmapped))();
#endif
#ifdef CRASH_BUS_ERROR
    // A page of an empty file: mapped, but nothing behind it.
    const int file = memfd_create("empty", 0);
    void* page = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, file, 0);
    if (page != MAP_FAILED) kept = *static_cast<volatile std::int32_t*>(page);
#endif
#ifdef CRASH_IN_HOST
    nativeInit(natives::nearbyVehicles);
    nativePush64(1);
    nativePush64(reinterpret_cast<std::uintptr_t>(unmapped));
    nativeCall();
#endif
}

void script() {
    for (int frame = 0;; ++frame) {
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        // A poll first, which the trace shows in the frame of the crash.
        GetAsyncKeyState(VK_ADD);
#ifndef CRASH_AT_LOAD
        if (frame == 2) crash();
#endif
        scriptWait(0);
    }
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
#ifdef CRASH_AT_LOAD
    if (reason == DLL_PROCESS_ATTACH) crash();
#endif
    if (reason == DLL_PROCESS_ATTACH) scriptRegister(module, script);
    return TRUE;
}
