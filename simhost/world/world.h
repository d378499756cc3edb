// The simulated host: a scripted world that answers every native the plugin
// calls, applies what the plugin sends, and records every call it receives.
// Portable C++ so that the native test build and the Windows ScriptHookV
// stand-in share it.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "plugin/natives.h"
#include "simhost/world/plugin_files.h"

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

// The world's entities by handle: a hashed map (every native the plugin
// calls looks an entity up, and nothing depends on their order) that stamps
// each change to its set of entities (one added or removed, the whole map
// replaced) with a number no map had before, so that the host may remember
// where it found an entity for as long as the stamp stays.
class EntityMap {
public:
    using Map = std::unordered_map<std::int32_t, Entity>;
    using key_type = Map::key_type;
    using mapped_type = Map::mapped_type;
    using value_type = Map::value_type;
    using size_type = Map::size_type;
    using iterator = Map::iterator;
    using const_iterator = Map::const_iterator;

    EntityMap() = default;
    EntityMap(std::initializer_list<value_type> entities) : map(entities) {}
    EntityMap(const EntityMap& other) : map(other.map) {}
    EntityMap(EntityMap&& other) noexcept : map(std::move(other.map)) { other.changed(); }
    EntityMap& operator=(const EntityMap& other) {
        map = other.map;
        changed();
        return *this;
    }
    EntityMap& operator=(EntityMap&& other) noexcept {
        map = std::move(other.map);
        changed();
        other.changed();
        return *this;
    }

    Entity& operator[](std::int32_t handle) {
        const size_type before = map.size();
        Entity& e = map[handle];
        if (map.size() != before) changed();
        return e;
    }
    Entity& at(std::int32_t handle) { return map.at(handle); }
    const Entity& at(std::int32_t handle) const { return map.at(handle); }
    iterator find(std::int32_t handle) { return map.find(handle); }
    const_iterator find(std::int32_t handle) const { return map.find(handle); }
    size_type count(std::int32_t handle) const { return map.count(handle); }
    bool contains(std::int32_t handle) const { return map.contains(handle); }
    size_type size() const { return map.size(); }
    bool empty() const { return map.empty(); }
    iterator begin() { return map.begin(); }
    iterator end() { return map.end(); }
    const_iterator begin() const { return map.begin(); }
    const_iterator end() const { return map.end(); }
    template <class... Args>
    std::pair<iterator, bool> emplace(Args&&... args) {
        auto done = map.emplace(std::forward<Args>(args)...);
        if (done.second) changed();
        return done;
    }
    std::pair<iterator, bool> insert(const value_type& entity) { return emplace(entity); }
    template <class... Args>
    std::pair<iterator, bool> try_emplace(std::int32_t handle, Args&&... args) {
        auto done = map.try_emplace(handle, std::forward<Args>(args)...);
        if (done.second) changed();
        return done;
    }
    std::pair<iterator, bool> insert_or_assign(std::int32_t handle, const Entity& entity) {
        auto done = map.insert_or_assign(handle, entity);
        if (done.second) changed();
        return done;
    }
    size_type erase(std::int32_t handle) {
        const size_type erased = map.erase(handle);
        if (erased) changed();
        return erased;
    }
    iterator erase(const_iterator at) {
        changed();
        return map.erase(at);
    }
    void clear() {
        map.clear();
        changed();
    }

    // Changes whenever an entity is added or removed.
    std::uint64_t stamp() const { return stamped; }

private:
    void changed() { stamped = nextStamp(); }
    static std::uint64_t nextStamp() {
        static std::atomic<std::uint64_t> last{0};
        return last.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    Map map;
    std::uint64_t stamped = nextStamp();
};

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

// Fills the stack below the caller's frame with pattern, stackFillDepth
// bytes of it but never below lowest (null: no bound known): what the
// plugin finds in the locals it does not set once it has control again.
// Called on the script's own stack by the session that runs it.
void fillStackBelow(std::uint32_t pattern, const void* lowest);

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

// More argument slots than any native in the table takes.
inline constexpr std::size_t maxArgs = 8;

// Slots kept inside a record, up to a fixed number: what a call pushed or
// could read. Read like a small vector; adding past the capacity throws
// std::length_error.
template <class T, std::size_t N>
struct InlineSlots {
    using value_type = T;
    using size_type = std::size_t;
    using iterator = const T*;
    using const_iterator = const T*;

    T items[N] = {};
    std::uint32_t count = 0;

    static constexpr std::size_t max_size() { return N; }
    std::size_t size() const { return count; }
    bool empty() const { return count == 0; }
    const T& operator[](std::size_t i) const { return items[i]; }
    T& operator[](std::size_t i) { return items[i]; }
    const T& at(std::size_t i) const {
        if (i >= count) throw std::out_of_range("record slot " + std::to_string(i) + " of " + std::to_string(count));
        return items[i];
    }
    const T& front() const { return items[0]; }
    const T& back() const { return items[count - 1]; }
    const T* data() const { return items; }
    const T* begin() const { return items; }
    const T* end() const { return items + count; }
    void clear() { count = 0; }
    void push_back(T value) {
        if (count == N) throw std::length_error("a record keeps at most " + std::to_string(N) + " slots here");
        items[count++] = value;
    }
    template <class It>
    void assign(It first, It last) {
        clear();
        for (; first != last; ++first) push_back(*first);
    }
    friend bool operator==(const InlineSlots& a, const InlineSlots& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
    friend bool operator==(const InlineSlots& a, const std::vector<T>& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
    operator std::vector<T>() const { return {begin(), end()}; }
};

// The handles a nearbyVehicles call wrote, as many as the capacity the
// plugin gave allows. In a frame's record they are a view of the host's
// buffer for that frame; a copy, and a list made with push_back, own theirs.
class NearbyEntries {
public:
    using value_type = std::int32_t;
    using size_type = std::size_t;
    using iterator = const std::int32_t*;
    using const_iterator = const std::int32_t*;

    NearbyEntries() = default;
    NearbyEntries(const NearbyEntries& other) : owned(other.begin(), other.end()) { own(); }
    NearbyEntries(NearbyEntries&& other) noexcept { take(other); }
    NearbyEntries& operator=(const NearbyEntries& other) {
        if (this != &other) {
            owned.assign(other.begin(), other.end());
            own();
        }
        return *this;
    }
    NearbyEntries& operator=(NearbyEntries&& other) noexcept {
        if (this != &other) take(other);
        return *this;
    }

    std::size_t size() const { return count; }
    bool empty() const { return count == 0; }
    std::int32_t operator[](std::size_t i) const { return items[i]; }
    std::int32_t at(std::size_t i) const {
        if (i >= count) throw std::out_of_range("entry " + std::to_string(i) + " of " + std::to_string(count));
        return items[i];
    }
    std::int32_t front() const { return items[0]; }
    std::int32_t back() const { return items[count - 1]; }
    const std::int32_t* data() const { return items; }
    const std::int32_t* begin() const { return items; }
    const std::int32_t* end() const { return items + count; }
    void clear() {
        owned.clear();
        items = nullptr;
        count = 0;
    }
    void push_back(std::int32_t handle) {
        if (items != owned.data()) owned.assign(begin(), end());
        owned.push_back(handle);
        own();
    }
    friend bool operator==(const NearbyEntries& a, const NearbyEntries& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
    friend bool operator==(const NearbyEntries& a, const std::vector<std::int32_t>& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
    operator std::vector<std::int32_t>() const { return {begin(), end()}; }

private:
    friend struct Host;
    void own() {
        items = owned.data();
        count = owned.size();
    }
    void take(NearbyEntries& other) {
        if (other.items == other.owned.data()) {
            owned = std::move(other.owned);
            own();
        } else {
            owned.clear();
            items = other.items;
            count = other.count;
        }
        other.items = nullptr;
        other.count = 0;
        other.owned.clear();
    }
    const std::int32_t* items = nullptr;
    std::size_t count = 0;
    std::vector<std::int32_t> owned;
};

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

// The role name of a hash in the natives table, or "unknown".
const char* nativeName(std::uint64_t hash);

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

// How a native is answered: what the host's common call (inline, so that a
// forwarder takes it without a call of its own) and its general way
// (world.cpp) share.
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

// The role names by place in the table, "unknown" last.
inline constexpr std::string_view nativeNames[] = {
#define TRAFFICSURGE_NAME(name, hash) #name,
    TRAFFICSURGE_NATIVES(TRAFFICSURGE_NAME)
#undef TRAFFICSURGE_NAME
        "unknown"};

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
