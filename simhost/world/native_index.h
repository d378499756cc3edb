// The natives table by place: a native's id from its hash in a few
// instructions (the host's hash index), and its role name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "plugin/natives.h"

namespace sim {

// A native by its place in the natives table; unknown for a hash outside it.
enum class NativeId : std::uint8_t {
#define TRAFFICSURGE_ID(name, hash) name,
    TRAFFICSURGE_NATIVES(TRAFFICSURGE_ID)
#undef TRAFFICSURGE_ID
        unknown
};
inline constexpr std::size_t nativeCount = static_cast<std::size_t>(NativeId::unknown);

namespace detail {
// The table's hashes by place, and one for unknown that decides nothing
// (see nativeId).
inline constexpr std::uint64_t idHashes[nativeCount + 1] = {
#define TRAFFICSURGE_TABLE_HASH(name, hash) hash##ULL,
    TRAFFICSURGE_NATIVES(TRAFFICSURGE_TABLE_HASH)
#undef TRAFFICSURGE_TABLE_HASH
        0};
// A hash to its place in a few instructions: six bits of the hash, taken at
// the first shift where no two of the table's hashes share them, index a
// small table; the hash found there is compared with the one asked for.
struct HashIndex {
    int shift = -1;
    std::uint8_t id[64] = {};
};
inline constexpr HashIndex hashIndex = [] {
    HashIndex index;
    for (int shift = 0; shift <= 58 && index.shift < 0; ++shift) {
        bool distinct = true;
        for (auto& id : index.id) id = static_cast<std::uint8_t>(nativeCount);
        for (std::size_t i = 0; i < nativeCount && distinct; ++i) {
            std::uint8_t& id = index.id[(idHashes[i] >> shift) & 63];
            distinct = id == nativeCount;
            id = static_cast<std::uint8_t>(i);
        }
        if (distinct) index.shift = shift;
    }
    return index;
}();
static_assert(hashIndex.shift >= 0, "no six bits tell the natives table's hashes apart: widen HashIndex");
}  // namespace detail

// Where a hash falls in that small table: distinct for the table's hashes,
// so that a switch over it has one case per native (each case still
// compares the hash, as another hash may fall there too).
inline constexpr unsigned hashSlot(std::uint64_t hash) { return (hash >> detail::hashIndex.shift) & 63; }

inline NativeId nativeId(std::uint64_t hash) {
    // A slot no hash of the table takes holds unknown, whose entry in
    // idHashes may match or not: unknown either way.
    const std::uint8_t id = detail::hashIndex.id[hashSlot(hash)];
    return detail::idHashes[id] == hash ? static_cast<NativeId>(id) : NativeId::unknown;
}

namespace detail {
// The role names by place in the table, "unknown" last.
inline constexpr std::string_view nativeNames[] = {
#define TRAFFICSURGE_NAME(name, hash) #name,
    TRAFFICSURGE_NATIVES(TRAFFICSURGE_NAME)
#undef TRAFFICSURGE_NAME
        "unknown"};
}  // namespace detail

}  // namespace sim
