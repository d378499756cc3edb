/*
 * Names a call's kind by switch and a native's hash by table lookup.
 */
#include "simhost/world/call.h"

#include <cstddef>

#include "simhost/world/native_index.h"

namespace sim {

const char* fnName(Fn fn) {
    switch (fn) {
        case Fn::scriptRegister: return "scriptRegister";
        case Fn::GetSystemTimeAsFileTime: return "GetSystemTimeAsFileTime";
        case Fn::GetAsyncKeyState: return "GetAsyncKeyState";
        case Fn::native: return "native";
        case Fn::scriptWait: return "scriptWait";
    }
    // Reached only by a value cast from outside the enum.
    return "?";
}

const char* nativeName(std::uint64_t hash) {
    // Only the pointer is returned, so table names must be null-terminated.
    return detail::nativeNames[static_cast<std::size_t>(nativeId(hash))].data();
}

}  // namespace sim
