#include "simhost/world/world.h"

#include <cstring>
#include <string_view>

#include "plugin/natives.h"

namespace sim {

namespace {
std::uint32_t low32(std::uint64_t slot) { return static_cast<std::uint32_t>(slot); }
std::int32_t handleOf(std::uint64_t slot) { return static_cast<std::int32_t>(low32(slot)); }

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
    answer.count = static_cast<std::int32_t>(handles.size());
    answer.handles = std::move(handles);
}

void World::remove(std::int32_t handle) {
    entities.erase(handle);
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

const char* nativeName(std::uint64_t hash) { return nativeNames[static_cast<std::size_t>(nativeId(hash))].data(); }

void Host::growFrame() {
    frameCalls.emplace_back();
    frameSlots = frameCalls.data();
    frameSlotCount = frameCalls.size();
}

inline Call& Host::newCall(Fn fn) {
    ++callCount;
    if (frameUsed == frameSlotCount) [[unlikely]]
        growFrame();
    Call& call = frameSlots[frameUsed++];
    call.frame = frame;
    call.fn = fn;
    call.capacity = 0;
    call.entries.items = nullptr;
    call.entries.count = 0;
    call.vk = 0;
    call.keyResult = 0;
    call.ms = 0;
    call.fileTime = 0;
    if (fn != Fn::native) {
        call.name = {};
        call.hash = 0;
        call.args.count = 0;
        call.result.count = 0;
    }
    return call;
}

inline void Host::keep(const Call& call) {
    if (keepCalls) calls.push_back(call);
    if (!onFrame) {
        frameUsed = 0;
        entryBuffersUsed = 0;
    }
}

void Host::endFrame() {
    if (onFrame) onFrame(frame, world, std::span<const Call>(frameSlots, frameUsed));
    frameUsed = 0;
    entryBuffersUsed = 0;
}

void Host::endRun() {
    if (frameUsed > 0) endFrame();
}

void Host::scriptRegister() { keep(newCall(Fn::scriptRegister)); }

void Host::scriptWait(std::uint32_t ms) {
    Call& call = newCall(Fn::scriptWait);
    call.ms = ms;
    keep(call);
    endFrame();
    ++frame;
    if (!listed.empty()) listed.clear();
}

void Host::answerFromLists(std::uint64_t hash, std::int32_t handle, int resultCount) {
    const std::pair<std::uint64_t, std::int32_t> key{hash, handle};
    auto list = world.answerLists.find(key);
    if (list == world.answerLists.end()) return;
    const std::size_t k = listed[key]++;
    if (k < list->second.size())
        for (int i = 0; i < resultCount; ++i)
            resultSlots[i] = (resultSlots[i] & 0xFFFFFFFF00000000ULL) | list->second[k].low[i];
}

std::uint64_t* Host::nativeCall() {
    Call& call = newCall(Fn::native);
    const std::uint64_t h = pendingHash;
    const NativeId id = nativeId(h);
    call.hash = h;
    call.name = nativeNames[static_cast<std::size_t>(id)];
    call.args = pendingArgs;
    if (pendingOverflow && tooManyArgsFrame < 0) [[unlikely]]
        tooManyArgsFrame = frame;

    const InlineSlots<std::uint64_t, maxArgs>& a = pendingArgs;
    auto arg = [&](std::size_t i) -> std::uint64_t { return i < a.count ? a.items[i] : 0; };
    auto look = [&](std::size_t i) -> const Entity& {
        auto it = world.entities.find(handleOf(arg(i)));
        return it == world.entities.end() ? noEntity : it->second;
    };
    // Every slot starts as its upper half over a zero low half.
    if (world.upperHalves.empty()) [[likely]] {
        const std::uint64_t upper = std::uint64_t{world.resultUpperHalf} << 32;
        resultSlots[0] = resultSlots[1] = resultSlots[2] = upper;
    } else {
        auto halves = world.upperHalves.find(h);
        for (int i = 0; i < 3; ++i)
            resultSlots[i] =
                std::uint64_t{halves == world.upperHalves.end() ? world.resultUpperHalf : halves->second[i]} << 32;
    }
    auto answer = [&](std::uint32_t v) { resultSlots[0] |= v; };
    auto answerVector = [&](const float(&v)[3]) {
        for (int i = 0; i < 3; ++i) resultSlots[i] |= floatSlot(v[i]);
    };
    auto modelAnswer = [&](const std::map<std::uint32_t, std::uint32_t>& models) {
        if (models.empty()) return;
        auto it = models.find(low32(arg(0)));
        answer(it == models.end() ? 0 : it->second);
    };

    int resultCount = 1;
    switch (id) {
        case NativeId::localCharacter: answer(static_cast<std::uint32_t>(world.localCharacter)); break;
        case NativeId::entityExists: answer(look(0).exists); break;
        case NativeId::entityHealth: answer(look(0).health); break;
        case NativeId::entityMaxHealth: answer(look(0).maxHealth); break;
        case NativeId::isCharacterInAnyVehicle: answer(look(0).inAnyVehicle); break;
        case NativeId::vehicleOfCharacter: answer(static_cast<std::uint32_t>(look(0).vehicle)); break;
        case NativeId::entityPosition:
            answerVector(look(0).position);
            resultCount = 3;
            break;
        case NativeId::entityModel: answer(look(0).model); break;
        case NativeId::isHelicopterModel: modelAnswer(world.helicopterModels); break;
        case NativeId::isPlaneModel: modelAnswer(world.planeModels); break;
        case NativeId::entityVelocity:
            answerVector(look(0).velocity);
            resultCount = 3;
            break;
        case NativeId::setEntityVelocity: {
            auto it = world.entities.find(handleOf(arg(0)));
            if (it != world.entities.end() && !it->second.ignoresSetVelocity)
                for (int i = 0; i < 3; ++i) it->second.velocity[i] = slotFloat(arg(1 + i));
            break;
        }
        case NativeId::setEngineHealth: {
            auto it = world.entities.find(handleOf(arg(0)));
            if (it != world.entities.end() && !it->second.ignoresSetEngineHealth)
                it->second.engineHealth = slotFloat(arg(1));
            break;
        }
        case NativeId::isOnAllWheels: answer(look(0).onAllWheels); break;
        case NativeId::nearbyVehicles: {
            std::int32_t* buffer = reinterpret_cast<std::int32_t*>(static_cast<std::uintptr_t>(arg(1)));
            std::int32_t reported = 0;
            if (buffer) {
                call.capacity = buffer[0];
                auto it = world.nearby.find(handleOf(arg(0)));
                if (it != world.nearby.end()) {
                    const NearbyAnswer& nearby = it->second;
                    // Never write past the capacity the plugin gave.
                    const std::size_t room = call.capacity > 0 ? static_cast<std::size_t>(call.capacity) : 0;
                    const std::size_t n = std::min(nearby.handles.size(), room);
                    if (entryBuffersUsed == entryBuffers.size()) entryBuffers.emplace_back();
                    std::vector<std::int32_t>& entries = entryBuffers[entryBuffersUsed++];
                    entries.assign(nearby.handles.begin(), nearby.handles.begin() + static_cast<std::ptrdiff_t>(n));
                    for (std::size_t i = 0; i < n; ++i) buffer[2 + 2 * i] = entries[i];
                    call.entries.items = entries.data();
                    call.entries.count = n;
                    reported = nearby.count;
                }
            }
            answer(static_cast<std::uint32_t>(reported));
            break;
        }
        case NativeId::seatCheck: answer(look(0).seatCheck); break;
        case NativeId::seatOccupant: answer(static_cast<std::uint32_t>(look(0).seatOccupant)); break;
        case NativeId::unknown:
            unknownNative = true;
            if (unknownFrame < 0) {
                unknownFrame = frame;
                unknownHash = h;
            }
            break;
    }

    // An answer list for this native and handle overrides the low halves of
    // the slots the plugin reads, one answer per call.
    if (!world.answerLists.empty()) [[unlikely]]
        answerFromLists(h, handleOf(arg(0)), resultCount);

    call.result.count = static_cast<std::uint32_t>(resultCount);
    call.result.items[0] = resultSlots[0];
    call.result.items[1] = resultSlots[1];
    call.result.items[2] = resultSlots[2];
    keep(call);
    return resultSlots;
}

std::int16_t Host::getAsyncKeyState(std::int32_t vk) {
    auto it = world.keys.find(vk);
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

std::vector<const Call*> Host::natives(const std::string& name) const {
    std::vector<const Call*> found;
    for (const Call& call : calls)
        if (call.fn == Fn::native && (name.empty() || call.name == name)) found.push_back(&call);
    return found;
}

}  // namespace sim
