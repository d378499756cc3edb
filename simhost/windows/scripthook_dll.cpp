// The simulated ScriptHookV.dll: the five functions a plugin imports, each
// handed on to the hooks that the runner installed. The world and the call
// record live in the runner.
#include <cstdio>

#include "hooks.h"

namespace {
SimHooks hooks;
bool installed = false;

const SimHooks& installedHooks(const char* function) {
    if (!installed) {
        std::fprintf(stderr, "ScriptHookV.dll: %s called before simInstall\n", function);
        ExitProcess(70);
    }
    return hooks;
}
}  // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    // reserved is set when the whole process ends, not when it is unloaded.
    if (reason == DLL_PROCESS_DETACH && reserved && installed && hooks.processEnding) hooks.processEnding();
    return TRUE;
}

void simInstall(const SimHooks* h) {
    hooks = *h;
    installed = true;
}

// Exported under their decorated names by ScriptHookV.def.
// The calls that a failure can name hand on where the plugin made them.
void shvScriptRegister(HMODULE module, void (*script)()) {
    installedHooks("scriptRegister").scriptRegister(module, script, __builtin_return_address(0));
}
void shvScriptWait(DWORD ms) { installedHooks("scriptWait").scriptWait(ms, __builtin_return_address(0)); }
void shvNativeInit(std::uint64_t hash) { installedHooks("nativeInit").nativeInit(hash); }
void shvNativePush64(std::uint64_t value) { installedHooks("nativePush64").nativePush64(value); }
std::uint64_t* shvNativeCall() { return installedHooks("nativeCall").nativeCall(__builtin_return_address(0)); }
}
