// A minimal plugin for the runner's own tests. Its script reads the clock and
// the key as the real one does, then misbehaves in the way that one FAULT_*
// definition selects: FAULT_UNKNOWN_NATIVE, FAULT_SCRIPT_RETURNS and
// FAULT_NO_REGISTER at once; the others (an endless loop, a sleep for ever, ExitProcess, the C
// library's exit, abort, ExitProcess found by name, a stack overflow, an access violation, an illegal
// instruction, a C++ exception, a buffer on its stack overrun) in frame 2,
// after two frames that end as they should; FAULT_LOAD_HANG,
// FAULT_LOAD_FAILS (it returns FALSE), FAULT_LOAD_ACCESS_VIOLATION and
// FAULT_LOAD_CXX_EXCEPTION in DllMain; FAULT_REGISTER_CUT registers its
// module handle cut to 32 bits. FAULT_LOW_IMAGE_BASE does nothing wrong: its
// build asks for an image base below 4 GiB.
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "plugin/scripthook.h"

// The same faults in DllMain.
#ifdef FAULT_LOAD_ACCESS_VIOLATION
#define FAULT_ACCESS_VIOLATION
#define FAULT_AT_LOAD
#endif
#ifdef FAULT_LOAD_CXX_EXCEPTION
#define FAULT_CXX_EXCEPTION
#define FAULT_AT_LOAD
#endif

namespace {

#ifdef FAULT_STACK_OVERFLOW
volatile bool deeper = true;

// Not a tail call: every level keeps a buffer alive across the next.
[[gnu::noinline]] int recurse(int depth) {
    volatile char buffer[256];
    buffer[depth & 255] = static_cast<char>(depth);
    return (deeper ? recurse(depth + 1) : 0) + buffer[(depth + 1) & 255];
}
#endif

#ifdef FAULT_ACCESS_VIOLATION
int* volatile unmapped = reinterpret_cast<int*>(std::uintptr_t{0x10});
#endif

#ifdef FAULT_STACK_OVERRUN
volatile int entriesTold = 12;

// A buffer of 8 entries filled to the 12 it was said to hold, 16 bytes past
// its end, as a query buffer two entries too short for the capacity written
// into it would be: what lies beyond it, the stack guard's copy among it, is
// overwritten. Volatile,
// through a pointer the compiler cannot see into, so that the writes stay.
[[gnu::noinline]] int fillShortBuffer() {
    volatile std::int32_t buffer[8];
    volatile std::int32_t* volatile entries = buffer;
    for (int i = 0; i < entriesTold; ++i) entries[i] = 0x41414141;
    return buffer[1];
}
#endif

// The fault of frame 2.
[[maybe_unused]] void misbehave() {
#ifdef FAULT_ENDLESS_LOOP
    for (;;) asm volatile("pause");
#endif
#ifdef FAULT_SLEEP
    Sleep(INFINITE);
#endif
#ifdef FAULT_EXIT_PROCESS
    ExitProcess(7);
#endif
#ifdef FAULT_C_EXIT
    std::exit(7);
#endif
#ifdef FAULT_ABORT
    std::abort();
#endif
#ifdef FAULT_EXIT_UNSEEN
    // Past the imports: found by name.
    using Exit = void(WINAPI*)(UINT);
    reinterpret_cast<Exit>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "ExitProcess")))(7);
#endif
#ifdef FAULT_STACK_OVERFLOW
    recurse(0);
#endif
#ifdef FAULT_ACCESS_VIOLATION
    *unmapped = 1;
#endif
#ifdef FAULT_ILLEGAL_INSTRUCTION
    __builtin_trap();
#endif
#ifdef FAULT_CXX_EXCEPTION
    throw std::runtime_error("thrown out of the script");
#endif
#ifdef FAULT_STACK_OVERRUN
    fillShortBuffer();
#endif
}

}  // namespace

// Kept even when nothing registers it, so the imports stay the same.
[[gnu::used]] static void script() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    GetAsyncKeyState(VK_ADD);
#ifdef FAULT_UNKNOWN_NATIVE
    nativeInit(0x0123456789ABCDEFULL);
    nativeCall();
#endif
#ifndef FAULT_SCRIPT_RETURNS
    for (int frame = 0;; ++frame) {
        // A poll first, which the trace shows in the frame of the fault.
#ifndef FAULT_AT_LOAD
        if (frame == 2) {
            GetAsyncKeyState(VK_ADD);
            misbehave();
        }
#endif
        scriptWait(0);
    }
#endif
}

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
#ifdef FAULT_LOAD_HANG
    for (;;) asm volatile("pause");
#endif
#ifdef FAULT_AT_LOAD
    if (reason == DLL_PROCESS_ATTACH) misbehave();
#endif
#ifdef FAULT_LOAD_FAILS
    if (reason == DLL_PROCESS_ATTACH) return FALSE;
#endif
#ifdef FAULT_REGISTER_CUT
    module = reinterpret_cast<HINSTANCE>(
        static_cast<std::uintptr_t>(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(module))));
#endif
#ifndef FAULT_NO_REGISTER
    if (reason == DLL_PROCESS_ATTACH) scriptRegister(module, script);
#else
    (void)module;
    (void)reason;
#endif
    return TRUE;
}
