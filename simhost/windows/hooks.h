// What the simulated ScriptHookV.dll forwards to the program that loaded it.
// Only plain function pointers cross: the DLL and the runner are each linked
// with their own runtime and heap.
#pragma once

#include <windows.h>

#include <cstdint>

// site: the plugin's return address of its call, for a failure's site.
struct SimHooks {
    void (*scriptRegister)(HMODULE module, void (*script)(), const void* site);
    void (*scriptWait)(DWORD ms, const void* site);
    void (*nativeInit)(std::uint64_t hash);
    void (*nativePush64)(std::uint64_t value);
    std::uint64_t* (*nativeCall)(const void* site);
    // The process is ending by ExitProcess, whoever called it: the runner
    // tells its own end from the plugin's.
    void (*processEnding)();
};

// Exported by ScriptHookV.dll beside the five functions a plugin imports.
extern "C" void simInstall(const SimHooks* hooks);
