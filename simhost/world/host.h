// The simulated host: answers every native the plugin calls from a World
// (model.h), applies what the plugin sends, and records every call it
// receives (call.h), by a fast path of its own: a common call answered
// inline, entities remembered by the stamp of the world's map, the frame's
// records in one reused array. Portable C++ so that the native test build and
// the Windows ScriptHookV stand-in share it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "simhost/world/call.h"
#include "simhost/world/model.h"
#include "simhost/world/native_index.h"
#include "simhost/world/plugin_files.h"

namespace sim {

// Fills the stack below the caller's frame with pattern, stackFillDepth
// bytes of it but never below lowest (null: no bound known): what the
// plugin finds in the locals it does not set once it has control again.
// Called on the script's own stack by the session that runs it.
void fillStackBelow(std::uint32_t pattern, const void* lowest);

// The most calls a frame's record holds. The plugin makes a few hundred a
// frame; one that makes more than this is flooding its host, and the record,
// some hundred bytes a call, would otherwise grow until the machine's memory
// ran out.
inline constexpr std::size_t maxFrameCalls = 1000000;

// The host's side of every function the plugin imports, over one world.
//
// How calls are kept: with keepCalls (the default, for tests that read the
// whole record) every call stays in calls. A long run turns keepCalls off and
// sets onFrame instead, so that its memory does not grow with its length:
// each call is then held only until the frame it belongs to ends, in one
// array of records reused from frame to frame. A native's record is filled
// in place as the plugin pushes its arguments.
struct Host {
    Host();
    ~Host();
    // The frame's array is addressed directly: a copy would point into the original's.
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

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
    int unknownFrame = -1;       // the frame of the first such call, and its hash
    std::uint64_t unknownHash = 0;
    // The frame of the first native call given more than maxArgs slots; the
    // record keeps the first maxArgs.
    int tooManyArgsFrame = -1;
    // Called with the frame's number when a frame's record is full
    // (maxFrameCalls) and one more call comes, from inside that call; it is
    // to end the plugin's part of the run and not return. Without it (a
    // test that keeps the whole record) the record goes on growing.
    void (*onTooManyCalls)(int frame) = nullptr;

    // The plugin's library, which the session that loads it sets before
    // its entry point runs; every scriptRegister record carries it.
    Library library;
    // The files beside the plugin: the INI the run gives it, the log it writes.
    PluginFiles files;

    // The plugin's return address of the call it is making now, set by the
    // path before the call reaches the host: a store, no more.
    void callFrom(const void* returnAddress) { open->site = reinterpret_cast<std::uintptr_t>(returnAddress); }

    void scriptRegister(std::uint64_t module, std::uint64_t script);
    void scriptWait(std::uint32_t ms);
    // A push or a call without a nativeInit since the last call goes to the
    // last native called, with the slots pushed since.
    void nativeInit(std::uint64_t hash) {
        open->hash = hash;
        open->args.count = 0;
        open->args.items[0] = 0;  // what a native reads as its first slot when none is pushed
    }
    void nativePush64(std::uint64_t value) {
        InlineSlots<std::uint64_t, maxArgs>& args = open->args;
        if (args.count < maxArgs) [[likely]]
            args.items[args.count++] = value;
        else tooManyArgs();
    }
    std::uint64_t* nativeCall();
    // nativeCall in its two ways: the short one answers a common call
    // without allocating, or gives null and leaves everything as it was;
    // the general one answers any call. A forwarder may mark only the
    // general way as the host's.
    std::uint64_t* quickCall();
    std::uint64_t* generalCall();
    std::int16_t getAsyncKeyState(std::int32_t vk);
    std::uint64_t getSystemTimeAsFileTime();

    // The calls of one kind, or of one native by role name.
    std::vector<const Call*> natives(const std::string& name = "") const;

    // While a frame of the script runs nothing but the host touches the
    // world: the sessions hold it while they resume the script and release
    // it once the script has given control back. While held, the host takes
    // the world's upper halves and answer lists, keepCalls and onFrame as
    // fixed, and answers a common call the short way (see nativeCall).
    void holdWorld();
    void releaseWorld();

    // Ends the run: the calls of a frame that the script left without a
    // scriptWait (it returned, or the run was cut short) reach onFrame as
    // one more frame. Nothing happens when the last frame ended normally.
    void endRun();

private:
    // A record for a call other than a native's, in the slot of the native
    // being built, which moves one on.
    Call& newCall(Fn fn);
    // The native's record is done: the next slot is the one being built.
    void advance();
    // Into calls while keepCalls is set; without onFrame the frame's array
    // is free again at once.
    void keep(const Call& call);
    void endFrame();
    // The frame's records are free again: the fields only some kinds set are
    // cleared where they were set, the native being built moves to the first.
    void recycle();
    // The entity for a handle, null when absent.
    Entity* entityAt(std::int32_t handle);
    struct Found {
        std::int32_t handle = 0;
        std::uint64_t stamp = 0;  // the entities' stamp when found; 0, never one: nothing found
        Entity* entity = nullptr;
    };
    [[gnu::noinline]] Entity* findEntity(std::int32_t handle);
    [[gnu::noinline]] Entity* rememberEntity(Found& found, std::int32_t handle);
    [[gnu::noinline]] void growFrame();
    [[gnu::noinline]] std::uint64_t* answerCall(NativeId id);
    void record(Call& call, NativeId id, std::uint32_t low, const float* vector);
    void setQuickEnd();
    [[gnu::noinline]] void tooManyArgs();
    [[gnu::noinline]] void noteUnknown(std::uint64_t hash);
    [[gnu::noinline]] std::uint32_t answerNearby(Call& call);
    [[gnu::noinline]] void adjustResult(std::uint64_t hash, std::int32_t handle, int resultCount);

    std::size_t frameUsed() const { return static_cast<std::size_t>(open - frameSlots); }

    std::vector<Call> frameCalls;  // the first frameUsed() are this frame's; the next is being built
    Call* frameSlots = nullptr;    // frameCalls' records and their end, at hand
    Call* frameEnd = nullptr;
    Call* open = nullptr;  // the native being built, after this frame's records
    // This frame's records that set the fields only some kinds have
    // (capacity, entries, vk, keyResult, scriptWait's, fileTime, library):
    // every other slot keeps them zero, so a native's record need not clear
    // them.
    std::vector<std::size_t> dirty;
    // The frame's nearbyVehicles handles, one buffer per call: a buffer
    // keeps its place when the list of them grows.
    std::vector<std::vector<std::int32_t>> entryBuffers;
    std::size_t entryBuffersUsed = 0;
    // How many answers of each list this frame has taken.
    std::map<std::pair<std::uint64_t, std::int32_t>, std::size_t> listed;
    alignas(8) std::uint64_t resultSlots[3] = {};
    // Where the plugin reads an answer of the general way: the one buffer
    // while sharedResult is set, else the next of the answers kept in turn.
    // (The short way gives the call's own record, copied only into the one
    // buffer: a copy of every answer would cost a run 7 % more instructions.)
    std::uint64_t* answerPlace(const std::uint64_t (&slots)[3]) {
        std::uint64_t* place = world.sharedResult ? resultSlots : kept[keptNext++ % resultsKept].data();
        for (int i = 0; i < 3; ++i) place[i] = slots[i];
        return place;
    }
    std::vector<std::array<std::uint64_t, 3>> kept = std::vector<std::array<std::uint64_t, 3>>(resultsKept);
    std::size_t keptNext = 0;
    // Where entities were found, by the low bits of the handle; an entry
    // made under an earlier stamp of the world's entities is stale.
    Found found[256];
    // Set while the world is held for a frame of a long run that sets no
    // upper halves and no answer lists: nativeCall's short way applies.
    bool quickFrame = false;
    // Where the short way stops: the last slot of the frame's array while
    // quickFrame holds (the next record needs room), its first otherwise.
    Call* quickEnd = nullptr;
};

// How a native is answered: what the host's common call (inline, so that a
// forwarder takes it without a call of its own) and its general way
// (host.cpp) share.
namespace detail {
inline std::uint32_t low32(std::uint64_t slot) { return static_cast<std::uint32_t>(slot); }
inline std::int32_t handleOf(std::uint64_t slot) { return static_cast<std::int32_t>(low32(slot)); }

// What an absent handle answers.
inline constexpr Entity noEntity = [] {
    Entity e{};
    e.exists = 0;
    e.health = 0;
    e.maxHealth = 0;
    e.onAllWheels = 0;
    e.engineHealth = 0.0f;
    return e;
}();

// How a native is answered, by its place in the table: most read one field
// of their entity (its low half, or a vector's three floats), at an offset
// kept here so that the common call looks it up rather than branching on
// the native.
enum class How : std::uint8_t { field, vector, write, other };
struct Answering {
    How how = How::other;
    std::uint8_t offset = 0;  // of the field in Entity
};
inline constexpr std::array<Answering, nativeCount + 1> answering = [] {
    std::array<Answering, nativeCount + 1> t{};
    auto at = [&](NativeId id, How how, std::size_t offset = 0) {
        t[static_cast<std::size_t>(id)] = {how, static_cast<std::uint8_t>(offset)};
    };
    at(NativeId::entityExists, How::field, offsetof(Entity, exists));
    at(NativeId::entityHealth, How::field, offsetof(Entity, health));
    at(NativeId::entityMaxHealth, How::field, offsetof(Entity, maxHealth));
    at(NativeId::isCharacterInAnyVehicle, How::field, offsetof(Entity, inAnyVehicle));
    at(NativeId::vehicleOfCharacter, How::field, offsetof(Entity, vehicle));
    at(NativeId::entityPosition, How::vector, offsetof(Entity, position));
    at(NativeId::entityModel, How::field, offsetof(Entity, model));
    at(NativeId::entityVelocity, How::vector, offsetof(Entity, velocity));
    at(NativeId::isOnAllWheels, How::field, offsetof(Entity, onAllWheels));
    at(NativeId::seatCheck, How::field, offsetof(Entity, seatCheck));
    at(NativeId::seatOccupant, How::field, offsetof(Entity, seatOccupant));
    at(NativeId::setEntityVelocity, How::write);
    at(NativeId::setEngineHealth, How::write);
    return t;
}();
static_assert(std::is_standard_layout_v<Entity>, "the answers read Entity's fields by offset");

// What a native that reads its entity answers: the low half of its one
// slot, or a vector's three (a field or vector as Answering says).
inline void fieldAnswer(Answering a, const Entity& e, std::uint32_t& low, const float*& vector) {
    const char* at = reinterpret_cast<const char*>(&e) + a.offset;
    if (a.how == How::vector) vector = reinterpret_cast<const float*>(at);
    else std::memcpy(&low, at, sizeof low);
}

// What a write does to the entity it names, when that is present.
inline void applyWrite(NativeId id, Entity& e, const InlineSlots<std::uint64_t, maxArgs>& a) {
    auto arg = [&](std::size_t i) -> std::uint64_t { return i < a.count ? a.items[i] : 0; };
    if (id == NativeId::setEntityVelocity && !e.ignoresSetVelocity)
        for (int i = 0; i < 3; ++i) e.velocity[i] = slotFloat(arg(1 + i));
    if (id == NativeId::setEngineHealth && !e.ignoresSetEngineHealth) e.engineHealth = slotFloat(arg(1));
}

inline std::uint32_t modelAnswer(const std::map<std::uint32_t, std::uint32_t>& models, std::uint32_t model) {
    if (models.empty()) return 0;
    auto it = models.find(model);
    return it == models.end() ? 0 : it->second;
}
}  // namespace detail

// Every slot is its upper half over the answer's low half, zero where there
// is none.
inline void Host::record(Call& call, NativeId id, std::uint32_t low, const float* vector) {
    using namespace detail;
    ++callCount;
    call.frame = frame;
    call.fn = Fn::native;
    call.name = nativeNames[static_cast<std::size_t>(id)];
    std::uint64_t(&slots)[3] = call.result.items;
    const std::uint64_t upper = std::uint64_t{world.resultUpperHalf} << 32;
    if (vector) {
        for (int i = 0; i < 3; ++i) slots[i] = upper | floatSlot(vector[i]);
        call.result.count = 3;
    } else {
        slots[0] = upper | low;
        slots[1] = slots[2] = upper;
        call.result.count = 1;
    }
    if (world.upperHalfSeed) [[unlikely]] {
        const std::array<std::uint32_t, 3> drawn = upperHalvesDrawn(world.upperHalfSeed, callCount - 1);
        for (int i = 0; i < 3; ++i) slots[i] = std::uint64_t{drawn[i]} << 32 | (slots[i] & 0xFFFFFFFFull);
    }
}

// The common case, with nothing to call: a frame of a long run (no whole
// record kept, no upper halves or answer lists), a native of the table, its
// entity found before and none added or removed since, room for the next
// record. Anything else is left, untouched, to answerCall, which answers it
// in the same way. The answer is read from the record itself, unless the
// world shares one buffer for every call.
inline std::uint64_t* Host::quickCall() {
    using namespace detail;
    Call& call = *open;
    const NativeId id = nativeId(call.hash);
    if (open >= quickEnd) [[unlikely]]
        return nullptr;
    const std::uint64_t first = call.args.items[0];
    std::uint32_t low = 0;
    const float* vector = nullptr;
    const Answering a = answering[static_cast<std::size_t>(id)];
    if (a.how != How::other) [[likely]] {
        const std::int32_t handle = handleOf(first);
        const Found& slot = found[static_cast<std::uint32_t>(handle) % std::size(found)];
        if (slot.stamp != world.entities.stamp() || slot.handle != handle) return nullptr;
        if (a.how != How::write) fieldAnswer(a, slot.entity ? *slot.entity : noEntity, low, vector);
        else if (slot.entity) applyWrite(id, *slot.entity, call.args);
    } else {
        switch (id) {
            case NativeId::localCharacter: low = static_cast<std::uint32_t>(world.localCharacter); break;
            case NativeId::isHelicopterModel: low = modelAnswer(world.helicopterModels, low32(first)); break;
            case NativeId::isPlaneModel: low = modelAnswer(world.planeModels, low32(first)); break;
            default: return nullptr;
        }
    }
    record(call, id, low, vector);
    ++open;
    open->hash = call.hash;
    open->args.count = 0;
    open->args.items[0] = 0;
    if (world.sharedResult) [[unlikely]]
        return answerPlace(call.result.items);
    return call.result.items;
}

inline std::uint64_t* Host::nativeCall() {
    if (std::uint64_t* answer = quickCall()) [[likely]]
        return answer;
    return generalCall();
}

}  // namespace sim
