// The simulated host: a scripted world that answers every native the plugin
// calls, applies what the plugin sends, and records every call it receives.
// Portable C++ so that the native test build and the Windows ScriptHookV
// stand-in share it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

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

struct World {
    std::int32_t localCharacter = 0;
    // An absent handle answers all zero. Hashed: every native the plugin
    // calls looks an entity up, and nothing depends on their order.
    std::unordered_map<std::int32_t, Entity> entities;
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

    // The entity for a handle, created with defaults when absent.
    Entity& entity(std::int32_t handle) { return entities[handle]; }
    // Sets the nearby answer with a count equal to the number of handles.
    void setNearby(std::int32_t character, std::vector<std::int32_t> handles);
    // Removes an entity and its answer lists: the handle answers all zero.
    void remove(std::int32_t handle);
};

enum class Fn { scriptRegister, GetSystemTimeAsFileTime, GetAsyncKeyState, native, scriptWait };

const char* fnName(Fn fn);

// One call the plugin made into its host.
struct Call {
    int frame = 0;  // scriptWait calls made before this one
    Fn fn = Fn::native;
    // native
    // The role name, "unknown" for a hash not in the table: a view of a
    // name that outlives every record (the natives table's), not a copy.
    std::string_view name;
    std::uint64_t hash = 0;
    std::vector<std::uint64_t> args;    // every pushed slot, in push order
    std::vector<std::uint64_t> result;  // the slots the plugin could read: 3 for vectors, else 1
    std::int32_t capacity = 0;          // nearbyVehicles: element 0 before the call
    std::vector<std::int32_t> entries;  // nearbyVehicles: handles the host wrote
    // GetAsyncKeyState
    std::int32_t vk = 0;
    std::int16_t keyResult = 0;
    // GetSystemTimeAsFileTime
    std::uint64_t fileTime = 0;
    // scriptWait
    std::uint32_t ms = 0;
};

// The host's side of every function the plugin imports, over one world.
//
// How calls are kept: with keepCalls (the default, for tests that read the
// whole record) every call stays in calls. A long run turns keepCalls off and
// sets onFrame instead, so that its memory does not grow with its length:
// each call is then held only until the frame it belongs to ends.
struct Host {
    World world;
    bool keepCalls = true;
    std::vector<Call> calls;  // every call, while keepCalls is set
    // Called at the end of each frame (in its scriptWait, once that is
    // recorded) with the frame's number, the world after it and the frame's
    // calls, scriptWait last; see endRun for a frame left without one.
    std::function<void(int frame, const World& world, std::span<const Call> calls)> onFrame;
    int frame = 0;
    std::size_t callCount = 0;   // calls made so far, kept or not
    bool unknownNative = false;  // set when a hash outside the table was called

    void scriptRegister();
    void scriptWait(std::uint32_t ms);
    void nativeInit(std::uint64_t hash);
    void nativePush64(std::uint64_t value);
    std::uint64_t* nativeCall();
    std::int16_t getAsyncKeyState(std::int32_t vk);
    std::uint64_t getSystemTimeAsFileTime();

    // The calls of one kind, or of one native by role name.
    std::vector<const Call*> natives(const std::string& name = "") const;

    // Ends the run: the calls of a frame that the script left without a
    // scriptWait (it returned, or the run was cut short) reach onFrame as
    // one more frame. Nothing happens when the last frame ended normally.
    void endRun();

private:
    // A cleared record for the next call: a slot of the frame's while
    // onFrame is set, else a spare one.
    Call& newCall(Fn fn);
    void keep(const Call& call);  // into calls, while keepCalls is set
    void endFrame();

    std::vector<Call> frameCalls;  // slots; the first frameUsed are this frame's
    std::size_t frameUsed = 0;
    Call spare;
    std::uint64_t pendingHash = 0;
    std::vector<std::uint64_t> pendingArgs;
    // How many answers of each list this frame has taken.
    std::map<std::pair<std::uint64_t, std::int32_t>, std::size_t> listed;
    alignas(8) std::uint64_t resultSlots[3] = {};
};

// The role name of a hash in the natives table, or "unknown".
const char* nativeName(std::uint64_t hash);

}  // namespace sim
