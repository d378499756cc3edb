// A minimal plugin for the runner's own tests. Its script reads the clock and
// the key as the real one does, then misbehaves in the way that one of
// FAULT_UNKNOWN_NATIVE, FAULT_SCRIPT_RETURNS or FAULT_NO_REGISTER selects.
#include <windows.h>

#include "plugin/scripthook.h"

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
    for (;;) scriptWait(0);
#endif
}

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
#ifndef FAULT_NO_REGISTER
    if (reason == DLL_PROCESS_ATTACH) scriptRegister(module, script);
#else
    (void)module;
    (void)reason;
#endif
    return TRUE;
}
