// How the plugin calls a native: nativeInit, one 64-bit slot per argument,
// nativeCall. 32-bit values sit in the low half of a slot with the upper half
// zero (handle -1 goes out as 0x00000000FFFFFFFF); results are read before
// the next call and never kept.
#pragma once

#include <cstdint>
#include <cstring>

#include "natives.h"
#include "scripthook.h"

struct Vector3 {
    float x, y, z;
};

inline void pushArg(std::uint32_t value) { nativePush64(value); }
inline void pushArg(std::int32_t value) { nativePush64(static_cast<std::uint32_t>(value)); }
inline void pushArg(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    nativePush64(bits);
}
inline void pushArg(void* buffer) { nativePush64(reinterpret_cast<std::uintptr_t>(buffer)); }

// Calls a native whose result is not used.
template <typename... Args>
inline void callNativeNoResult(NativeHash hash, Args... args) {
    nativeInit(hash);
    (pushArg(args), ...);
    nativeCall();
}

// Calls a native and returns the first 32 bits of its result.
template <typename... Args>
inline std::uint32_t callNative(NativeHash hash, Args... args) {
    nativeInit(hash);
    (pushArg(args), ...);
    std::uint32_t value;
    std::memcpy(&value, nativeCall(), sizeof value);
    return value;
}

// Calls a native whose result is a vector: floats at byte offsets 0, 8, 16.
template <typename... Args>
inline Vector3 callNativeVector(NativeHash hash, Args... args) {
    nativeInit(hash);
    (pushArg(args), ...);
    const unsigned char* result = reinterpret_cast<const unsigned char*>(nativeCall());
    Vector3 v;
    std::memcpy(&v.x, result + 0, sizeof v.x);
    std::memcpy(&v.y, result + 8, sizeof v.y);
    std::memcpy(&v.z, result + 16, sizeof v.z);
    return v;
}
