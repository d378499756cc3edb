// The world model: what is there (entities by handle, the nearby answers,
// keys, the clock) and the odd answers a test or a seed asks of the host.
// What a modder reads to understand a scenario; the motion and the events
// that change it between frames are in scenario.h, the host that answers
// the plugin from it in host.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "plugin/natives.h"
#include "simhost/world/stamped_map.h"

namespace sim {

// What the host answers for one entity. Every answer is a raw 32-bit value,
// so a test can give what a real host might, anomalies included.
struct Entity {
    std::uint32_t exists = 1;        // entityExists
    std::uint32_t health = 1000;     // entityHealth
    std::uint32_t maxHealth = 1000;  // entityMaxHealth
    float position[3] = {0.0f, 0.0f, 0.0f};
    float velocity[3] = {0.0f, 0.0f, 0.0f};
    std::uint32_t model = 0;
    std::uint32_t onAllWheels = 1;   // isOnAllWheels
    std::uint32_t seatCheck = 0;     // seatCheck(v, 0)
    std::int32_t seatOccupant = 0;   // seatOccupant(v, 0)
    std::uint32_t inAnyVehicle = 0;  // isCharacterInAnyVehicle(c, 1)
    std::int32_t vehicle = 0;        // vehicleOfCharacter(c, 1)
    float engineHealth = 1000.0f;    // last value set by setEngineHealth
    // Writes the game ignores: the call is made and recorded, the entity
    // keeps what it had, so a fresh reading need not equal what was written.
    bool ignoresSetVelocity = false;
    bool ignoresSetEngineHealth = false;
};

// One answer of a native as the low halves of its result slots: the first
// for a scalar, all three for a vector (float bits).
struct Answer {
    std::uint32_t low[3] = {0, 0, 0};
};

// The answer to nearbyVehicles for one character: the handles the host
// writes (never more than the capacity the plugin gives) and the count it
// reports, which may differ from the number of handles.
struct NearbyAnswer {
    std::vector<std::int32_t> handles;
    std::int32_t count = 0;
};

// The world's entities by handle (stamped for the host's memory of where it
// found one).
using EntityMap = StampedMap<Entity>;

struct World {
    std::int32_t localCharacter = 0;
    // An absent handle answers all zero.
    EntityMap entities;
    // What isHelicopterModel and isPlaneModel answer for a model, any 32-bit
    // value (1 for a plain yes); an absent model answers 0.
    std::map<std::uint32_t, std::uint32_t> helicopterModels;
    std::map<std::uint32_t, std::uint32_t> planeModels;
    // Answers given call by call, by native hash and handle: within a frame
    // the k-th call of that native for that handle gets the k-th answer, and
    // calls past the end of the list the entity's own. Every frame starts the
    // list again.
    std::map<std::pair<std::uint64_t, std::int32_t>, std::vector<Answer>> answerLists;
    std::map<std::int32_t, NearbyAnswer> nearby;     // by character; absent: count 0
    std::map<std::int32_t, std::int16_t> keys;       // GetAsyncKeyState by key; absent: 0
    std::uint64_t fileTime = 0x01DC000000000000ULL;  // GetSystemTimeAsFileTime
    // The upper half of every result slot; a host need not clear it, and the
    // plugin must read only the low 32 bits of each.
    std::uint32_t resultUpperHalf = 0;
    // The same for one native, slot by slot, in place of resultUpperHalf.
    std::map<std::uint64_t, std::array<std::uint32_t, 3>> upperHalves;

    // What a real host may do and the plugin must not rely on; each is off
    // (0, false) unless asked for.
    // Upper halves that change call by call: when nonzero, every result
    // slot's upper half is drawn from this seed and the call's number in
    // the run (upperHalvesDrawn), in place of resultUpperHalf; a native's
    // upperHalves still win.
    std::uint64_t upperHalfSeed = 0;
    // One result buffer for every call, as a real runtime keeps: a pointer
    // to an earlier answer reads the latest. Off, each answer has a place of
    // its own that later calls leave alone for a while: a common call's own
    // record (until the frame ends, or its records move to make room for
    // more), any other's one of the last resultsKept places kept in turn.
    bool sharedResult = false;
    // When nonzero, before every frame the script's stack below its stack
    // pointer (stackFillDepth bytes of it) is filled with this 32-bit
    // pattern, so that a local the plugin does not set holds it.
    std::uint32_t stackPattern = 0;

    // The entity for a handle, created with defaults when absent.
    Entity& entity(std::int32_t handle) { return entities[handle]; }
    // Sets the nearby answer with a count equal to the number of handles.
    void setNearby(std::int32_t character, std::vector<std::int32_t> handles);
    // Removes an entity and its answer lists: the handle answers all zero.
    void remove(std::int32_t handle);
};

// The upper halves that upperHalfSeed gives the three slots of the run's
// call number call (counted from 0, every kind of call included): garbage,
// but the same for the same seed and call, in a few instructions (two
// multiplications by odd constants, each folded onto itself).
inline std::array<std::uint32_t, 3> upperHalvesDrawn(std::uint64_t seed, std::uint64_t call) {
    std::uint64_t z = (seed + call) * 0x9E3779B97F4A7C15ULL;
    z ^= z >> 29;
    const std::uint64_t third = z * 0xD6E8FEB86659FD93ULL;
    return {static_cast<std::uint32_t>(z >> 32), static_cast<std::uint32_t>(z),
            static_cast<std::uint32_t>(third >> 32)};
}

// How many answers of the general way the host keeps in place, in turn,
// while sharedResult is off.
inline constexpr std::size_t resultsKept = 4096;

// How much of the stack below the script's stack pointer stackPattern fills.
inline constexpr std::size_t stackFillDepth = 4 * 1024;

}  // namespace sim
