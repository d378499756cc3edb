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
// The role name with its length, by a switch the compiler turns into a few
// comparisons: a frame slot takes a new native on most calls.
std::string_view nativeNameView(std::uint64_t hash) {
    switch (hash) {
#define TRAFFICSURGE_NAME(name, hash) \
    case hash##ULL: return #name;
        TRAFFICSURGE_NATIVES(TRAFFICSURGE_NAME)
#undef TRAFFICSURGE_NAME
    }
    return "unknown";
}
}  // namespace

const char* nativeName(std::uint64_t hash) { return nativeNameView(hash).data(); }

Call& Host::newCall(Fn fn) {
    ++callCount;
    Call* call = &spare;
    if (onFrame) {
        // The frame's slots are reused from frame to frame, buffers and all.
        if (frameUsed == frameCalls.size()) [[unlikely]]
            frameCalls.emplace_back();
        call = &frameCalls[frameUsed++];
    }
    call->frame = frame;
    call->fn = fn;
    // A native's name is kept with its hash: a slot mostly sees the same
    // native frame after frame (nativeCall renames it when not).
    if (fn != Fn::native) {
        call->name = {};
        call->hash = 0;
    }
    call->args.clear();
    call->result.clear();
    call->capacity = 0;
    call->entries.clear();
    call->vk = 0;
    call->keyResult = 0;
    call->fileTime = 0;
    call->ms = 0;
    return *call;
}

void Host::keep(const Call& call) {
    if (keepCalls) calls.push_back(call);
}

void Host::endFrame() {
    if (onFrame) onFrame(frame, world, std::span<const Call>(frameCalls.data(), frameUsed));
    frameUsed = 0;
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
    listed.clear();
}

void Host::nativeInit(std::uint64_t hash) {
    pendingHash = hash;
    pendingArgs.clear();
}

void Host::nativePush64(std::uint64_t value) { pendingArgs.push_back(value); }

std::uint64_t* Host::nativeCall() {
    Call& call = newCall(Fn::native);
    if (call.hash != pendingHash || call.name.empty()) {
        call.hash = pendingHash;
        call.name = nativeNameView(pendingHash);
    }
    call.args.assign(pendingArgs.begin(), pendingArgs.end());

    const std::vector<std::uint64_t>& a = call.args;
    auto arg = [&](std::size_t i) -> std::uint64_t { return i < a.size() ? a[i] : 0; };
    auto look = [&](std::size_t i) -> const Entity& {
        auto it = world.entities.find(handleOf(arg(i)));
        return it == world.entities.end() ? noEntity : it->second;
    };
    // Every slot starts as its upper half over a zero low half.
    auto halves = world.upperHalves.empty() ? world.upperHalves.end() : world.upperHalves.find(pendingHash);
    for (int i = 0; i < 3; ++i)
        resultSlots[i] = std::uint64_t{halves == world.upperHalves.end() ? world.resultUpperHalf : halves->second[i]}
                         << 32;
    auto answer = [&](std::uint32_t v) { resultSlots[0] |= v; };
    auto answerVector = [&](const float(&v)[3]) {
        for (int i = 0; i < 3; ++i) resultSlots[i] |= floatSlot(v[i]);
    };
    auto modelAnswer = [&](const std::map<std::uint32_t, std::uint32_t>& models) {
        auto it = models.find(low32(arg(0)));
        answer(it == models.end() ? 0 : it->second);
    };

    int resultCount = 1;
    const std::uint64_t h = pendingHash;
    switch (h) {
        case natives::localCharacter: answer(static_cast<std::uint32_t>(world.localCharacter)); break;
        case natives::entityExists: answer(look(0).exists); break;
        case natives::entityHealth: answer(look(0).health); break;
        case natives::entityMaxHealth: answer(look(0).maxHealth); break;
        case natives::isCharacterInAnyVehicle: answer(look(0).inAnyVehicle); break;
        case natives::vehicleOfCharacter: answer(static_cast<std::uint32_t>(look(0).vehicle)); break;
        case natives::entityPosition:
            answerVector(look(0).position);
            resultCount = 3;
            break;
        case natives::entityModel: answer(look(0).model); break;
        case natives::isHelicopterModel: modelAnswer(world.helicopterModels); break;
        case natives::isPlaneModel: modelAnswer(world.planeModels); break;
        case natives::entityVelocity:
            answerVector(look(0).velocity);
            resultCount = 3;
            break;
        case natives::setEntityVelocity: {
            auto it = world.entities.find(handleOf(arg(0)));
            if (it != world.entities.end() && !it->second.ignoresSetVelocity)
                for (int i = 0; i < 3; ++i) it->second.velocity[i] = slotFloat(arg(1 + i));
            break;
        }
        case natives::setEngineHealth: {
            auto it = world.entities.find(handleOf(arg(0)));
            if (it != world.entities.end() && !it->second.ignoresSetEngineHealth)
                it->second.engineHealth = slotFloat(arg(1));
            break;
        }
        case natives::isOnAllWheels: answer(look(0).onAllWheels); break;
        case natives::nearbyVehicles: {
            std::int32_t* buffer = reinterpret_cast<std::int32_t*>(static_cast<std::uintptr_t>(arg(1)));
            std::int32_t reported = 0;
            if (buffer) {
                call.capacity = buffer[0];
                auto it = world.nearby.find(handleOf(arg(0)));
                if (it != world.nearby.end()) {
                    const NearbyAnswer& nearby = it->second;
                    // Never write past the capacity the plugin gave.
                    std::size_t room = call.capacity > 0 ? static_cast<std::size_t>(call.capacity) : 0;
                    for (std::size_t i = 0; i < nearby.handles.size() && i < room; ++i) {
                        buffer[2 + 2 * i] = nearby.handles[i];
                        call.entries.push_back(nearby.handles[i]);
                    }
                    reported = nearby.count;
                }
            }
            answer(static_cast<std::uint32_t>(reported));
            break;
        }
        case natives::seatCheck: answer(look(0).seatCheck); break;
        case natives::seatOccupant: answer(static_cast<std::uint32_t>(look(0).seatOccupant)); break;
        default: unknownNative = true; break;
    }

    // An answer list for this native and handle overrides the low halves of
    // the slots the plugin reads, one answer per call.
    if (!world.answerLists.empty()) {
        const std::pair<std::uint64_t, std::int32_t> key{h, handleOf(arg(0))};
        auto list = world.answerLists.find(key);
        if (list != world.answerLists.end()) {
            const std::size_t k = listed[key]++;
            if (k < list->second.size())
                for (int i = 0; i < resultCount; ++i)
                    resultSlots[i] = (resultSlots[i] & 0xFFFFFFFF00000000ULL) | list->second[k].low[i];
        }
    }

    // Element by element: one to three slots, not worth a call to memmove.
    for (int i = 0; i < resultCount; ++i) call.result.push_back(resultSlots[i]);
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
