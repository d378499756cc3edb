// ScriptHookV's functions, as the plugin imports them. ScriptHookV.dll exports
// them under their MSVC-decorated C++ names; the import library built from
// ScriptHookV.def maps these C-linkage names onto the decorated ones.
#pragma once

#include <cstdint>

#include "platform.h"

extern "C" {
void scriptRegister(HINSTANCE module, void (*script)());
void scriptWait(DWORD ms);
void nativeInit(std::uint64_t hash);
void nativePush64(std::uint64_t value);
std::uint64_t* nativeCall();
}
