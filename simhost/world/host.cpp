#include "simhost/world/host.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "plugin/natives.h"

namespace sim {

using namespace detail;

namespace {

// The frame's array that the last Host left, kept for the next: its pages
// are the process's already, where a new array's would each cost a page
// fault (a serving process makes a Host a run, and under Wine that is a
// tenth of a short seed's time). An array that a greedy plugin grew is let
// go. Held by a plain pointer, so that no order of destruction at the
// process's end matters (a static Host's array stays held, not leaked).
std::atomic<std::vector<Call>*> spareFrameCalls{nullptr};
constexpr std::size_t maxSpareFrameCalls = 4096;

}  // namespace

// The array's records are made anew as it grows, as in a new array: every
// slot beyond the frame's starts zero.
Host::Host() {
    if (std::vector<Call>* spare = spareFrameCalls.exchange(nullptr)) {
        frameCalls.swap(*spare);  // left empty by ~Host
        delete spare;
    }
    growFrame();
}

Host::~Host() {
    if (frameCalls.capacity() > maxSpareFrameCalls) return;
    frameCalls.clear();
    delete spareFrameCalls.exchange(new std::vector<Call>(std::move(frameCalls)));
}

void Host::growFrame() {
    const std::size_t used = frameUsed();
    // The slot being built is the next call's: the record is full.
    if (used >= maxFrameCalls && onTooManyCalls) onTooManyCalls(frame);
    frameCalls.emplace_back();
    frameSlots = frameCalls.data();
    frameEnd = frameSlots + frameCalls.size();
    open = frameSlots + used;
    setQuickEnd();
}

void Host::setQuickEnd() { quickEnd = quickFrame ? frameEnd - 1 : frameSlots; }

Entity* Host::findEntity(std::int32_t handle) {
    auto it = world.entities.find(handle);
    return it == world.entities.end() ? nullptr : &it->second;
}

Entity* Host::rememberEntity(Found& slot, std::int32_t handle) {
    slot = {handle, world.entities.stamp(), findEntity(handle)};
    return slot.entity;
}

inline Entity* Host::entityAt(std::int32_t handle) {
    Found& slot = found[static_cast<std::uint32_t>(handle) % std::size(found)];
    if (slot.stamp == world.entities.stamp() && slot.handle == handle) [[likely]]
        return slot.entity;
    return rememberEntity(slot, handle);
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
    if (open + 1 == frameEnd) growFrame();
    Call& call = *open;
    Call& next = open[1];
    next.hash = call.hash;
    next.args = call.args;
    call.frame = frame;
    call.fn = fn;
    call.name = {};
    call.hash = 0;
    call.args.count = 0;
    call.result.count = 0;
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
    open->args.items[0] = 0;
    if (!onFrame) [[unlikely]]
        recycle();
}

void Host::recycle() {
    for (std::size_t i : dirty) {
        Call& call = frameSlots[i];
        call.capacity = 0;
        call.entries.items = nullptr;
        call.entries.count = 0;
        call.vk = 0;
        call.keyResult = 0;
        call.ms = 0;
        call.sharedResult = false;
        call.stackPattern = 0;
        call.fileTime = 0;
        call.library = {};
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
    if (keepCalls) calls.push_back(call);
    if (!onFrame) recycle();
}

void Host::endFrame() {
    if (onFrame) onFrame(frame, world, std::span<const Call>(frameSlots, frameUsed()));
    recycle();
}

void Host::endRun() {
    if (open != frameSlots) endFrame();
}

void Host::scriptRegister(std::uint64_t module, std::uint64_t script) {
    Call& call = newCall(Fn::scriptRegister);
    call.args.push_back(module);
    call.args.push_back(script);
    call.library = library;
    keep(call);
}

// Neither inlined nor instrumented: its own frame must stay above what it
// fills, and the bytes below a stack pointer are nobody's to check.
#if defined(__clang__)
[[gnu::noinline]] __attribute__((no_sanitize("address"))) void fillStackBelow(std::uint32_t pattern, const void* lowest)
#else
[[gnu::noinline]] __attribute__((no_sanitize_address)) void fillStackBelow(std::uint32_t pattern, const void* lowest)
#endif
{
    // Room for this function's own frame below where it starts; whole
    // 8-byte words, which the compiler may store several at a time (the
    // stores stay: nothing here tells it what the memory is).
    constexpr std::uintptr_t ownFrame = 256;
    const auto top = (reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) - ownFrame) & ~std::uintptr_t{7};
    std::uintptr_t bottom = top - stackFillDepth;
    const auto floor = reinterpret_cast<std::uintptr_t>(lowest);
    if (floor > bottom) bottom = (floor + 7) & ~std::uintptr_t{7};
    const std::uint64_t words = std::uint64_t{pattern} << 32 | pattern;
    auto* word = reinterpret_cast<std::uint64_t*>(bottom);
    for (std::size_t n = (top - bottom) / 8, i = 0; i < n; ++i) word[i] = words;
}

void Host::scriptWait(std::uint32_t ms) {
    Call& call = newCall(Fn::scriptWait);
    call.ms = ms;
    // The stack was filled, if at all, as the frame began, from the world
    // as it still is: nothing changes it within a frame.
    call.sharedResult = world.sharedResult;
    call.stackPattern = world.stackPattern;
    keep(call);
    endFrame();
    ++frame;
    if (!listed.empty()) listed.clear();
}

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
    auto halves = world.upperHalves.find(hash);
    if (halves != world.upperHalves.end())
        for (int i = 0; i < 3; ++i)
            resultSlots[i] = std::uint64_t{halves->second[i]} << 32 | (resultSlots[i] & 0xFFFFFFFFULL);
    if (world.answerLists.empty()) return;
    const std::pair<std::uint64_t, std::int32_t> key{hash, handle};
    auto list = world.answerLists.find(key);
    if (list == world.answerLists.end()) return;
    const std::size_t k = listed[key]++;
    if (k < list->second.size())
        for (int i = 0; i < resultCount; ++i)
            resultSlots[i] = (resultSlots[i] & 0xFFFFFFFF00000000ULL) | list->second[k].low[i];
}

void Host::holdWorld() {
    quickFrame = !keepCalls && onFrame && world.upperHalves.empty() && world.answerLists.empty();
    setQuickEnd();
}

void Host::releaseWorld() {
    quickFrame = false;
    setQuickEnd();
}

std::uint64_t* Host::generalCall() { return answerCall(nativeId(open->hash)); }

// Any native in any state of the host and world.
std::uint64_t* Host::answerCall(NativeId id) {
    Call& call = *open;
    const std::uint64_t h = call.hash;
    // The first slot is zero until one is pushed: no count to look at.
    const std::uint64_t first = call.args.items[0];
    const std::int32_t handle = handleOf(first);
    std::uint32_t low = 0;
    const float* vector = nullptr;
    switch (id) {
        case NativeId::localCharacter: low = static_cast<std::uint32_t>(world.localCharacter); break;
        case NativeId::isHelicopterModel: low = modelAnswer(world.helicopterModels, low32(first)); break;
        case NativeId::isPlaneModel: low = modelAnswer(world.planeModels, low32(first)); break;
        case NativeId::nearbyVehicles: low = answerNearby(call); break;
        case NativeId::unknown: noteUnknown(h); break;
        case NativeId::setEntityVelocity:
        case NativeId::setEngineHealth:
            if (Entity* e = entityAt(handle)) applyWrite(id, *e, call.args);
            break;
        default: {
            const Entity* e = entityAt(handle);
            fieldAnswer(answering[static_cast<std::size_t>(id)], e ? *e : noEntity, low, vector);
        }
    }
    record(call, id, low, vector);
    for (int i = 0; i < 3; ++i) resultSlots[i] = call.result.items[i];
    if (!world.upperHalves.empty() || !world.answerLists.empty()) {
        adjustResult(h, handle, static_cast<int>(call.result.count));
        for (int i = 0; i < 3; ++i) call.result.items[i] = resultSlots[i];
    }
    if (keepCalls) calls.push_back(call);
    advance();
    return answerPlace(resultSlots);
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
