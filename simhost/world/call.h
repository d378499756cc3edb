// One call the plugin made into its host, as the host records it: the
// record every consumer reads (the trace, the outputs, the rules' model).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "simhost/world/slots.h"

namespace sim {

// The plugin's library as its loader gave it: the handle that its entry
// point received, and where its image lies (from start to one past its
// last byte). What a scriptRegister call is judged by.
struct Library {
    std::uint64_t handle = 0;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    friend bool operator==(const Library&, const Library&) = default;
};

enum class Fn { scriptRegister, GetSystemTimeAsFileTime, GetAsyncKeyState, native, scriptWait };

const char* fnName(Fn fn);

// The role name of a hash in the natives table, or "unknown".
const char* nativeName(std::uint64_t hash);

// More argument slots than any native in the table takes.
inline constexpr std::size_t maxArgs = 8;

// One call the plugin made into its host: a flat record, its slots inline.
struct Call {
    int frame = 0;  // scriptWait calls made before this one
    Fn fn = Fn::native;
    // native
    // The role name, "unknown" for a hash not in the table: a view of a
    // name that outlives every record (the natives table's), not a copy.
    std::string_view name;
    std::uint64_t hash = 0;
    // Every pushed slot, in push order; for scriptRegister its two
    // arguments, the module handle and the script's address.
    InlineSlots<std::uint64_t, maxArgs> args;
    InlineSlots<std::uint64_t, 3> result;  // the slots the plugin could read: 3 for vectors, else 1
    std::int32_t capacity = 0;             // nearbyVehicles: element 0 before the call
    NearbyEntries entries;                 // nearbyVehicles: handles the host wrote
    // GetAsyncKeyState
    std::int32_t vk = 0;
    std::int16_t keyResult = 0;
    // scriptWait: its argument, and the ways of a real host that the frame
    // it closes ran under (the world's, which change only between frames):
    // one result buffer for every call, the stack filled with this pattern.
    bool sharedResult = false;
    std::uint32_t ms = 0;
    std::uint32_t stackPattern = 0;
    // GetSystemTimeAsFileTime
    std::uint64_t fileTime = 0;
    // scriptRegister: the library as the loader gave it (Host::library).
    Library library;
    // Where the plugin made the call: its return address (Host::callFrom),
    // for a failure's site; 0 when the path did not say. Not in the trace.
    std::uint64_t site = 0;
};

// A float as the low half of a slot, the upper half zero, and a slot's low
// half read as a float: how float arguments and results travel.
inline std::uint64_t floatSlot(float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

inline float slotFloat(std::uint64_t slot) {
    const auto bits = static_cast<std::uint32_t>(slot);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

}  // namespace sim
