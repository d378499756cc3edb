// Every game native the plugin calls: its role name and its hash. The host
// stand-ins read the same table to name the calls they record.
#pragma once

#include <cstdint>

using NativeHash = std::uint64_t;
using EntityHandle = std::int32_t;

// One row per native, expanded twice below, so a constant and its table entry cannot drift apart.
// Hashes are written without a suffix because both expansions paste ULL onto them.
#define TRAFFICSURGE_NATIVES(X)                    \
    X(localCharacter, 0xD80958FC74E988A6)          \
    X(entityExists, 0x7239B21A38F536BA)            \
    X(entityHealth, 0xEEF059FAD016D209)            \
    X(entityMaxHealth, 0x15D757606D170C3C)         \
    X(isCharacterInAnyVehicle, 0x997ABD671D25CA0B) \
    X(vehicleOfCharacter, 0x9A9112A0FE9A4713)      \
    X(entityPosition, 0x3FEF770D40960D5A)          \
    X(entityModel, 0x9F47B058362C84B5)             \
    X(isHelicopterModel, 0xDCE4334788AF94EA)       \
    X(isPlaneModel, 0xA0948AB42D7BA0DE)            \
    X(entityVelocity, 0x4805D2B1D8CF94A9)          \
    X(setEntityVelocity, 0x1C99BB7B6E96D16F)       \
    X(setEngineHealth, 0x45F6D8EEF34ABEF1)         \
    X(isOnAllWheels, 0xB104CD1BABF302E2)           \
    X(nearbyVehicles, 0xCFF869CBFA210D82)          \
    X(seatCheck, 0x22AC59A870E6A669)               \
    X(seatOccupant, 0xBB40DD2270B65366)

namespace natives {
// The seatCheck row, for instance, becomes a constant seatCheck with the value
// 0x22AC59A870E6A669ULL.
#define TRAFFICSURGE_HASH(name, hash) inline constexpr NativeHash name = hash##ULL;
TRAFFICSURGE_NATIVES(TRAFFICSURGE_HASH)
#undef TRAFFICSURGE_HASH
}  // namespace natives

struct NativeEntry {
    const char* name;
    NativeHash hash;
};

// Entries keep the order of the rows, and #name turns the role into a string literal, so the text
// matches the constant's spelling and lives as long as the program.
inline constexpr NativeEntry nativeTable[] = {
#define TRAFFICSURGE_ENTRY(name, hash) {#name, hash##ULL},
    TRAFFICSURGE_NATIVES(TRAFFICSURGE_ENTRY)
#undef TRAFFICSURGE_ENTRY
};
