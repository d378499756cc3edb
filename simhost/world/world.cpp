/*
 * Answers the plugin's calls from the scripted world and makes a record of each. A native is built
 * in the slot that open points at: nativeInit and nativePush64 fill it, then nativeCall works out
 * the answer, applies any write to the entity and moves open on. Other kinds of call take that
 * slot through newCall, which shifts the half-built native one further. With onFrame set, records
 * pile up until scriptWait or endRun hands them over and frees them; without it they are freed
 * after each call. keepCalls also copies them into calls.
 */
#include "simhost/world/world.h"

#include <cstring>
#include <string_view>

#include "plugin/natives.h"

namespace sim {

namespace {
std::uint32_t low32(std::uint64_t slot) { return static_cast<std::uint32_t>(slot); }
// The bits are kept and the upper half dropped, so a slot of 0x00000001FFFFFFFF is handle -1.
std::int32_t handleOf(std::uint64_t slot) { return static_cast<std::int32_t>(low32(slot)); }

// The bits are copied, not the value converted: 1.0f becomes 0x3F800000. Widening leaves the upper
// half zero, so another can be ORed in.
std::uint64_t floatSlot(float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

float slotFloat(std::uint64_t slot) {
    const std::uint32_t bits = low32(slot);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// Entity's defaults describe a live, healthy entity, so the fields whose default is not zero are
// cleared here.
const Entity noEntity = [] {
    Entity e{};
    e.exists = 0;
    e.health = 0;
    e.maxHealth = 0;
    e.onAllWheels = 0;
    e.engineHealth = 0.0f;
    return e;
}();
}  // namespace

void World::setNearby(std::int32_t character, std::vector<std::int32_t> handles) {
    NearbyAnswer& answer = nearby[character];
    // The size is read before the next line moves the list away.
    answer.count = static_cast<std::int32_t>(handles.size());
    answer.handles = std::move(handles);
}

void World::remove(std::int32_t handle) {
    entities.erase(handle);
    // The keys sort by hash first, so one handle's lists lie scattered and the whole map is
    // walked.
    for (auto it = answerLists.begin(); it != answerLists.end();)
        it = it->first.second == handle ? answerLists.erase(it) : std::next(it);
}

const char* fnName(Fn fn) {
    switch (fn) {
        case Fn::scriptRegister: return "scriptRegister";
        case Fn::GetSystemTimeAsFileTime: return "GetSystemTimeAsFileTime";
        case Fn::GetAsyncKeyState: return "GetAsyncKeyState";
        case Fn::native: return "native";
        case Fn::scriptWait: return "scriptWait";
    }
    return "?";
}

namespace {
// The role names by place in the table, "unknown" last.
constexpr std::string_view nativeNames[] = {
#define TRAFFICSURGE_NAME(name, hash) #name,
    TRAFFICSURGE_NATIVES(TRAFFICSURGE_NAME)
#undef TRAFFICSURGE_NAME
        "unknown"};
}  // namespace

// data() ends in a null here because each view covers a whole string literal.
const char* nativeName(std::uint64_t hash) { return nativeNames[static_cast<std::size_t>(nativeId(hash))].data(); }

Host::Host() { growFrame(); }

void Host::growFrame() {
    // Adding a record may move the whole array, so the used count is taken first and the three
    // pointers are rebuilt from it. A Call reference held across growFrame may dangle. In the
    // constructor the pointers are null, which gives 0 used slots.
    const std::size_t used = frameUsed();
    frameCalls.emplace_back();
    frameSlots = frameCalls.data();
    frameEnd = frameSlots + frameCalls.size();
    open = frameSlots + used;
}

void Host::tooManyArgs() {
    if (tooManyArgsFrame < 0) tooManyArgsFrame = frame;
}

void Host::noteUnknown(std::uint64_t hash) {
    unknownNative = true;
    if (unknownFrame < 0) {
        unknownFrame = frame;
        unknownHash = hash;
    }
}

Call& Host::newCall(Fn fn) {
    ++callCount;
    // Growing comes before the references below are taken, as it may move both records.
    if (open + 1 == frameEnd) growFrame();
    Call& call = *open;
    Call& next = open[1];
    // This call may arrive between a native's pushes and its nativeCall, so the hash and the slots
    // pushed so far go along to the next record.
    next.hash = call.hash;
    next.args = call.args;
    call.frame = frame;
    call.fn = fn;
    call.name = {};
    call.hash = 0;
    call.args.count = 0;
    call.result.count = 0;
    // An index outlives a move of the array, where a pointer would not. It must be taken before
    // open moves on.
    dirty.push_back(frameUsed());
    open = &next;
    return call;
}

inline void Host::advance() {
    const std::uint64_t hash = open->hash;
    if (open + 1 == frameEnd) [[unlikely]]
        growFrame();
    ++open;
    open->hash = hash;
    open->args.count = 0;
    // nativeCall reads this slot without checking the count; an old value here would pass for the
    // next call's handle.
    open->args.items[0] = 0;
    if (!onFrame) [[unlikely]]
        recycle();
}

void Host::recycle() {
    // Slots are reused without a full reset, so a value left in these fields would show up in a
    // later native's record.
    for (std::size_t i : dirty) {
        Call& call = frameSlots[i];
        call.capacity = 0;
        call.entries.items = nullptr;
        call.entries.count = 0;
        call.vk = 0;
        call.keyResult = 0;
        call.ms = 0;
        call.fileTime = 0;
    }
    dirty.clear();
    if (open != frameSlots) {
        frameSlots[0].hash = open->hash;
        frameSlots[0].args = open->args;
    }
    open = frameSlots;
    entryBuffersUsed = 0;
}

void Host::keep(const Call& call) {
    // The copy must come before recycle clears the record. Copied entries own their handles, so
    // they survive the reuse of the entry buffers.
    if (keepCalls) calls.push_back(call);
    if (!onFrame) recycle();
}

void Host::endFrame() {
    // The span stops before the native being built, and its records are recycled as soon as the
    // callback returns.
    if (onFrame) onFrame(frame, world, std::span<const Call>(frameSlots, frameUsed()));
    recycle();
}

void Host::endRun() {
    if (open != frameSlots) endFrame();
}

void Host::scriptRegister() { keep(newCall(Fn::scriptRegister)); }

void Host::scriptWait(std::uint32_t ms) {
    Call& call = newCall(Fn::scriptWait);
    call.ms = ms;
    keep(call);
    // The frame number rises only after endFrame, so onFrame gets the number its records carry.
    endFrame();
    ++frame;
    if (!listed.empty()) listed.clear();
}

// The plugin's buffer holds its capacity in element 0 and takes handles at elements 2, 4, 6 and so
// on. With capacity 3 and handles 10, 20, 30, 40, the first three are written, yet the answer is
// the scripted count, 4 if setNearby set it. A null or unpushed buffer answers 0.
std::uint32_t Host::answerNearby(Call& call) {
    const InlineSlots<std::uint64_t, maxArgs>& a = call.args;
    std::int32_t* buffer = reinterpret_cast<std::int32_t*>(static_cast<std::uintptr_t>(a.count > 1 ? a.items[1] : 0));
    if (!buffer) return 0;
    call.capacity = buffer[0];
    dirty.push_back(frameUsed());
    auto it = world.nearby.find(handleOf(a.count > 0 ? a.items[0] : 0));
    if (it == world.nearby.end()) return 0;
    const NearbyAnswer& nearby = it->second;
    // Never write past the capacity the plugin gave.
    const std::size_t room = call.capacity > 0 ? static_cast<std::size_t>(call.capacity) : 0;
    const std::size_t n = std::min(nearby.handles.size(), room);
    if (entryBuffersUsed == entryBuffers.size()) entryBuffers.emplace_back();
    // The handles are copied so that the record still shows what was written if the plugin later
    // changes its buffer.
    std::vector<std::int32_t>& entries = entryBuffers[entryBuffersUsed++];
    entries.assign(nearby.handles.begin(), nearby.handles.begin() + static_cast<std::ptrdiff_t>(n));
    for (std::size_t i = 0; i < n; ++i) buffer[2 + 2 * i] = entries[i];
    call.entries.items = entries.data();
    call.entries.count = n;
    return static_cast<std::uint32_t>(nearby.count);
}

// A native's own upper halves, and answer lists, which override the low
// halves of the slots the plugin reads, one answer per call.
void Host::adjustResult(std::uint64_t hash, std::int32_t handle, int resultCount) {
    // With halves 7, 8, 9 and a low half of 5, slot 0 becomes 0x0000000700000005. All three slots
    // change, even for a scalar answer.
    auto halves = world.upperHalves.find(hash);
    if (halves != world.upperHalves.end())
        for (int i = 0; i < 3; ++i)
            resultSlots[i] = std::uint64_t{halves->second[i]} << 32 | (resultSlots[i] & 0xFFFFFFFFULL);
    if (world.answerLists.empty()) return;
    const std::pair<std::uint64_t, std::int32_t> key{hash, handle};
    auto list = world.answerLists.find(key);
    if (list == world.answerLists.end()) return;
    // The count rises even past the end. With two answers listed, the calls see k = 0, 1, 2, and
    // the third keeps the entity's own answer.
    const std::size_t k = listed[key]++;
    if (k < list->second.size())
        for (int i = 0; i < resultCount; ++i)
            resultSlots[i] = (resultSlots[i] & 0xFFFFFFFF00000000ULL) | list->second[k].low[i];
}

std::uint64_t* Host::nativeCall() {
    Call& call = *open;
    ++callCount;
    call.frame = frame;
    call.fn = Fn::native;
    const std::uint64_t h = call.hash;
    const NativeId id = nativeId(h);
    call.name = nativeNames[static_cast<std::size_t>(id)];

    const InlineSlots<std::uint64_t, maxArgs>& a = call.args;
    // A slot that was not pushed reads as zero, so a missing velocity component is written as 0.0.
    auto arg = [&](std::size_t i) -> std::uint64_t { return i < a.count ? a.items[i] : 0; };
    // The first slot is zero until one is pushed: no count to look at.
    const std::uint64_t first = a.items[0];
    const std::int32_t handle = handleOf(first);
    auto look = [&]() -> const Entity& {
        auto it = world.entities.find(handle);
        return it == world.entities.end() ? noEntity : it->second;
    };
    auto modelAnswer = [&](const std::map<std::uint32_t, std::uint32_t>& models) -> std::uint32_t {
        if (models.empty()) return 0;
        auto it = models.find(low32(first));
        return it == models.end() ? 0 : it->second;
    };

    std::uint32_t low = 0;
    const float* vector = nullptr;  // a vector's answer: three slots
    switch (id) {
        case NativeId::localCharacter: low = static_cast<std::uint32_t>(world.localCharacter); break;
        case NativeId::entityExists: low = look().exists; break;
        case NativeId::entityHealth: low = look().health; break;
        case NativeId::entityMaxHealth: low = look().maxHealth; break;
        case NativeId::isCharacterInAnyVehicle: low = look().inAnyVehicle; break;
        case NativeId::vehicleOfCharacter: low = static_cast<std::uint32_t>(look().vehicle); break;
        case NativeId::entityPosition: vector = look().position; break;
        case NativeId::entityModel: low = look().model; break;
        case NativeId::isHelicopterModel: low = modelAnswer(world.helicopterModels); break;
        case NativeId::isPlaneModel: low = modelAnswer(world.planeModels); break;
        case NativeId::entityVelocity: vector = look().velocity; break;
        // An absent or ignoring entity is left alone, but the call is still recorded with its
        // arguments, and a write answers 0.
        case NativeId::setEntityVelocity: {
            auto it = world.entities.find(handle);
            if (it != world.entities.end() && !it->second.ignoresSetVelocity)
                for (int i = 0; i < 3; ++i) it->second.velocity[i] = slotFloat(arg(1 + i));
            break;
        }
        case NativeId::setEngineHealth: {
            auto it = world.entities.find(handle);
            if (it != world.entities.end() && !it->second.ignoresSetEngineHealth)
                it->second.engineHealth = slotFloat(arg(1));
            break;
        }
        case NativeId::isOnAllWheels: low = look().onAllWheels; break;
        case NativeId::nearbyVehicles: low = answerNearby(call); break;
        case NativeId::seatCheck: low = look().seatCheck; break;
        case NativeId::seatOccupant: low = static_cast<std::uint32_t>(look().seatOccupant); break;
        case NativeId::unknown: noteUnknown(h); break;
    }

    // Every slot is its upper half over the answer's low half, zero where
    // there is none.
    const std::uint64_t upper = std::uint64_t{world.resultUpperHalf} << 32;
    int resultCount = 1;
    std::uint64_t slot0 = upper | low, slot1 = upper, slot2 = upper;
    if (vector) {
        resultCount = 3;
        slot0 = upper | floatSlot(vector[0]);
        slot1 = upper | floatSlot(vector[1]);
        slot2 = upper | floatSlot(vector[2]);
    }
    resultSlots[0] = slot0;
    resultSlots[1] = slot1;
    resultSlots[2] = slot2;
    // The locals are read back because the record below is filled from them and must match what
    // the plugin sees.
    if (!world.upperHalves.empty() || !world.answerLists.empty()) [[unlikely]] {
        adjustResult(h, handle, resultCount);
        slot0 = resultSlots[0];
        slot1 = resultSlots[1];
        slot2 = resultSlots[2];
    }

    call.result.count = static_cast<std::uint32_t>(resultCount);
    call.result.items[0] = slot0;
    call.result.items[1] = slot1;
    call.result.items[2] = slot2;
    // The copy is made before advance, which may move or recycle the record.
    if (keepCalls) calls.push_back(call);
    advance();
    return resultSlots;
}

std::int16_t Host::getAsyncKeyState(std::int32_t vk) {
    auto it = world.keys.find(vk);
    // The answer is held in a local because keep may recycle the record and zero its keyResult.
    const std::int16_t result = it == world.keys.end() ? 0 : it->second;
    Call& call = newCall(Fn::GetAsyncKeyState);
    call.vk = vk;
    call.keyResult = result;
    keep(call);
    return result;
}

std::uint64_t Host::getSystemTimeAsFileTime() {
    Call& call = newCall(Fn::GetSystemTimeAsFileTime);
    call.fileTime = world.fileTime;
    keep(call);
    return world.fileTime;
}

// The pointers lead into calls, so a later call that is kept may invalidate them. An empty name
// matches every native; with keepCalls off from the start nothing is found.
std::vector<const Call*> Host::natives(const std::string& name) const {
    std::vector<const Call*> found;
    for (const Call& call : calls)
        if (call.fn == Fn::native && (name.empty() || call.name == name)) found.push_back(&call);
    return found;
}

}  // namespace sim
