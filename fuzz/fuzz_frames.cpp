// libFuzzer target: the plugin's native build runs frame after frame while
// every answer of its host comes from the fuzzer's bytes: native results of
// any value, nearby counts of any sign and size, key states and clock
// readings. At each scriptWait the frame's calls are judged by the rules'
// model (rules/, the one trafficsurge-check judges traces by), and the
// plugin's own state is held against the model's: the toggle, the key, the
// tracked list, and the heap (nothing allocated in a frame but the nodes it
// adds, nothing released but those it removes). The first difference traps.
//
// The real scriptMain runs, on a ucontext of its own, so the loop's order and
// its one scriptWait(0) per frame are checked as shipped. A context switch on
// the fuzzer's own thread is deterministic and costs next to nothing, where a
// thread per input would cost more than the frames themselves. The frames run
// on inside scriptWait; only the last one switches back to the fuzzer, and
// the script is then abandoned where it waits. The entry point is given a
// module handle above 4 GiB, which scriptRegister must receive unchanged.
//
// How the bytes are spent: every host call takes what it needs, in call
// order; an exhausted input answers zeros and ends at the end of its frame.
//   clock      1 byte: below 0xD0 a step of byte x 25 ms forward; below 0xE0
//              a step of the tap window + (next byte - 128) ticks, either side of
//              the tap window's edge; below 0xF0 a step of the next 2 bytes
//              in ticks; below 0xF8 a step back of (next byte + 1) s; else 8
//              raw bytes (FILETIME)
//   key        1 byte: below 0x80 up (0); below 0xF0 0x8000; else 2 raw bytes
//   handle     1 byte: below 0xF0 a small handle (byte % 40 - 4); else 4 raw
//   test       1 byte: below 0x40 0; below 0xF0 1; else 4 raw bytes
//   health     1 byte: below 0xF0 one of eight telling values; else 4 raw
//   model      1 byte: below 0xF0 byte % 4; else 4 raw bytes
//   count      1 byte: below 0xC0 byte % 8; below 0xD0 -(byte % 4); below
//              0xE0 the capacity - 4 + byte % 8; else 4 raw bytes; then
//              one handle for each entry the host writes (min(count,
//              capacity) of them)
//   float      1 byte: below 0xD0 one of 26 telling values; else 4 raw bytes
// Every result block is filled with 0xA5 first, so the upper half of each
// scalar slot is garbage.
#include <sanitizer/allocator_interface.h>
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <ucontext.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "effects/vehicles.h"
#include "input/input.h"
#include "plugin/globals.h"
#include "plugin/natives.h"
#include "plugin/platform.h"
#include "plugin/scripthook.h"
#include "rules/rules.h"
#include "simhost/trace/trace.h"
#include "simhost/world/world.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID);

namespace {

#ifdef FUZZ_FRAMES_TRACE
void traceCalls();
#endif

[[noreturn]] void violation(const char* what) {
    std::fprintf(stderr, "fuzz_frames: %s\n", what);
#ifdef FUZZ_FRAMES_TRACE
    traceCalls();
#endif
    __builtin_trap();
}
void check(bool ok, const char* what) {
    if (!ok) violation(what);
}

// ---- the fuzzer's bytes ---------------------------------------------------

struct Bytes {
    const std::uint8_t* data = nullptr;
    std::size_t left = 0;

    std::uint8_t u8() {
        if (left == 0) return 0;
        --left;
        return *data++;
    }
    std::uint32_t u32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= std::uint32_t{u8()} << (8 * i);
        return v;
    }
    std::uint64_t u64() {
        std::uint64_t low = u32();
        return low | std::uint64_t{u32()} << 32;
    }
};
Bytes bytes;

// Entries the host leaves unwritten, and the elements nobody writes, hold
// handles of this form; no other answer ever carries one.
constexpr std::uint32_t canaryTag = 0x7CA50000u;
bool isCanary(std::uint32_t handle) { return (handle & 0xFFFF0000u) == canaryTag; }

std::int32_t handleAnswer() {
    const std::uint8_t b = bytes.u8();
    if (b < 0xF0) return b % 40 - 4;
    std::uint32_t raw = bytes.u32();
    if (isCanary(raw)) raw ^= 0x00010000u;
    return static_cast<std::int32_t>(raw);
}
std::uint32_t testAnswer() {
    const std::uint8_t b = bytes.u8();
    if (b < 0x40) return 0;
    if (b < 0xF0) return 1;
    return bytes.u32();
}
std::uint32_t healthAnswer() {
    static constexpr std::uint32_t values[] = {0, 1, 100, 999, 1000, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu};
    const std::uint8_t b = bytes.u8();
    if (b < 0xF0) return values[b % 8];
    return bytes.u32();
}
std::uint32_t modelAnswer() {
    const std::uint8_t b = bytes.u8();
    if (b < 0xF0) return b % 4;
    return bytes.u32();
}
std::int32_t countAnswer() {
    const std::uint8_t b = bytes.u8();
    if (b < 0xC0) return b % 8;
    if (b < 0xD0) return -(b % 4);
    if (b < 0xE0) return builtTuning.queryCapacity - 4 + b % 8;
    return static_cast<std::int32_t>(bytes.u32());
}
float floatAnswer() {
    static const float values[] = {0.0f,
                                   -0.0f,
                                   1.0f,
                                   -1.0f,
                                   3.0f,
                                   4.0f,
                                   7.0f,
                                   10.0f,
                                   -5.0f,
                                   30.0f,
                                   builtTuning.speedFloor - 0.1f,
                                   builtTuning.speedFloor,
                                   0.7072f * builtTuning.speedFloor,
                                   100.0f,
                                   700.0f,
                                   builtTuning.engineCutRange,
                                   builtTuning.engineCutRange + 1.0f,
                                   1e-40f,
                                   std::numeric_limits<float>::min(),
                                   std::numeric_limits<float>::max(),
                                   std::numeric_limits<float>::infinity(),
                                   -std::numeric_limits<float>::infinity(),
                                   std::numeric_limits<float>::quiet_NaN(),
                                   std::numeric_limits<float>::signaling_NaN(),
                                   1e30f,
                                   1e-30f};
    const std::uint8_t b = bytes.u8();
    if (b < 0xD0) return values[b % 26];
    const std::uint32_t bits = bytes.u32();
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// ---- the frame's calls, judged by the rules at its scriptWait -------------

struct Frame {
    std::vector<sim::Call> calls;
    bool inCall = false;  // between nativeInit and nativeCall
};
Frame frame;
rules::State model;

// The host's result block: scalars in the low half of the first slot,
// vectors at offsets 0, 8 and 16; the rest is garbage the plugin must ignore.
alignas(8) std::uint64_t resultSlots[3];

constexpr std::uint64_t startFileTime = 0x01DC000000000000ULL;
constexpr int maxFrames = 256;
std::uint64_t fileTime = startFileTime;
int framesRun = 0;
Input* poller = nullptr;  // the one scriptMain built for this input

// Heap traffic of the script itself, the host's own left out: nothing is
// allocated per frame but new list nodes, and nothing released but removed
// ones. insideScript is true only while the plugin's code runs.
thread_local bool insideScript = false;
thread_local bool capturingPoller = false;
struct HeapCount {
    int allocations = 0;
    int releases = 0;
    int otherSizes = 0;  // allocations of other than one VehicleNode
};
HeapCount heap;
HeapCount pollerHeap;  // before the script's first host call: the poller
const volatile void* pollerBlock = nullptr;
std::size_t pollerBlockSize = 0;

void mallocHook(const volatile void* block, std::size_t size) {
    if (!insideScript) return;
    if (capturingPoller) {
        if (pollerHeap.allocations++ == 0) {
            pollerBlock = block;
            pollerBlockSize = size;
        }
        return;
    }
    ++heap.allocations;
    if (size != sizeof(VehicleNode)) ++heap.otherSizes;
}
void freeHook(const volatile void* block) {
    if (!insideScript || !block) return;
    ++(capturingPoller ? pollerHeap : heap).releases;
}

// Entered at the top of every host function: the plugin's code pauses.
struct HostCall {
    bool wasInScript = insideScript;
    HostCall() {
        insideScript = false;
        if (capturingPoller) {
            capturingPoller = false;
            check(pollerHeap.allocations == 4 && pollerHeap.releases == 0,
                  "scriptMain's start allocates other than the poller and its three arrays");
            check(pollerBlockSize == sizeof(Input), "scriptMain's first allocation is not the poller");
            poller = static_cast<Input*>(const_cast<void*>(pollerBlock));
            check(poller->keyCount == 1 && poller->keyCodes[0] == VK_ADD, "the poller does not watch VK_ADD alone");
        }
        check(poller != nullptr, "scriptMain called its host before it built the poller");
    }
    ~HostCall() { insideScript = wasInScript; }
};

sim::Call& record(sim::Fn fn) {
    frame.calls.emplace_back();
    frame.calls.back().fn = fn;
    frame.calls.back().frame = framesRun;
    return frame.calls.back();
}

#ifdef FUZZ_FRAMES_TRACE
// fuzz_frames_replay, this target built once more: the calls an input makes written
// as a simulator trace (to the file FUZZ_FRAMES_TRACE names) as they are
// made, up to a violation or a sanitizer's report, so that a scenario file
// can give the same answers back (trafficsurge-sim --edit ... --from-trace).
std::FILE* traceFile = nullptr;
std::size_t traced = 0;  // calls of the frame written so far

// Writes the frame's calls not written yet; one still being made is left out.
void traceCalls() {
    if (!traceFile) return;
    std::string text;
    const std::size_t done = frame.inCall ? frame.calls.size() - 1 : frame.calls.size();
    for (; traced < done; ++traced) {
        sim::Call& call = frame.calls[traced];
        if (call.fn == sim::Fn::native) call.name = sim::nativeName(call.hash);
        // A native that answers nothing still has its result slot in a
        // trace, as the host writes it: one of 0, so that the trace library
        // reads the trace back.
        if (call.fn == sim::Fn::native && call.result.size() == 0) call.result.push_back(0);
        sim::appendTraceLine(text, call);
        text += '\n';
    }
    std::fwrite(text.data(), 1, text.size(), traceFile);
    std::fflush(traceFile);
}
#endif

void checkFrame() {
    for (const sim::Call& call : frame.calls) {
        // Every native but the model tests and localCharacter takes a handle first.
        if (call.fn != sim::Fn::native || call.hash == natives::isHelicopterModel ||
            call.hash == natives::isPlaneModel || call.args.empty())
            continue;
        check(!isCanary(static_cast<std::uint32_t>(call.args[0])),
              "a handle the host never reported (beyond the count or the 100th entry, or a slot nobody writes)");
    }

    const rules::FrameVerdict verdict = rules::judgeFrame(model, frame.calls);
    if (verdict.violation || verdict.unjudgeable) {
        const std::size_t at = verdict.violation ? verdict.violation->call : verdict.unjudgeable->call;
        std::fprintf(stderr, "fuzz_frames: frame %d, call %zu:\n", framesRun, at);
        for (std::size_t i = 0; i < frame.calls.size() && i <= at; ++i)
            std::fprintf(stderr, "  %zu %s\n", i, rules::describe(frame.calls[i]).c_str());
        violation((verdict.violation ? verdict.violation->message : verdict.unjudgeable->message).c_str());
    }
    check(effectEnabled == model.enabled, "effectEnabled differs from taps and launches");
    check(poller && poller->keyDown[0] == model.keyDown, "the poller's key state differs");

    // The tracked list: the model's, newest first.
    std::vector<std::int32_t> seen;
    for (const VehicleNode* node = trackedVehicles->next; node; node = node->next) {
        check(seen.size() < model.list.size(), "the tracked list is longer than its model");
        check(!isCanary(static_cast<std::uint32_t>(node->vehicle)),
              "the tracked list holds a handle the host never reported");
        seen.push_back(node->vehicle);
    }
    check(seen == model.list, "the tracked list differs from its model (newest first)");

    check(heap.otherSizes == 0, "the frame allocated something other than a list node");
    check(heap.allocations == verdict.stats.nodesAdded, "the frame's allocations differ from the nodes it added");
    check(heap.releases == verdict.stats.nodesRemoved, "the frame's releases differ from the nodes it removed");
    heap = HeapCount{};
}

// ---- running the script ----------------------------------------------------

// The module handle the entry point is given: above 4 GiB, as a 64-bit
// loader may place it, so that one passed through 32 bits shows.
const HINSTANCE pluginModule = reinterpret_cast<HINSTANCE>(0x00007FF6A1230000ULL);
void (*registeredScript)() = nullptr;
ucontext_t fuzzerContext, scriptContext;
alignas(64) char scriptStack[1 << 20];
const void* fuzzerStackBottom = nullptr;
std::size_t fuzzerStackSize = 0;

void scriptEntry() {
    __sanitizer_finish_switch_fiber(nullptr, &fuzzerStackBottom, &fuzzerStackSize);
    insideScript = true;
    registeredScript();
    violation("scriptMain returned");
}

void freeTrackedVehicles() {
    while (VehicleNode* first = trackedVehicles->next) {
        trackedVehicles->next = first->next;
        delete first;
    }
}

}  // namespace

// ---- the host's functions --------------------------------------------------

// The program's image, from the linker: the native build's library.
extern "C" char __executable_start[], _end[];

extern "C" void scriptRegister(HINSTANCE module, void (*script)()) {
    sim::Call call;
    call.fn = sim::Fn::scriptRegister;
    call.args.push_back(reinterpret_cast<std::uintptr_t>(module));
    call.args.push_back(reinterpret_cast<std::uintptr_t>(script));
    call.library = {reinterpret_cast<std::uintptr_t>(pluginModule),
                    reinterpret_cast<std::uintptr_t>(__executable_start), reinterpret_cast<std::uintptr_t>(_end)};
    const std::optional<std::string> wrong = rules::judgeRegister(call);
    if (wrong) std::fprintf(stderr, "%s\n", wrong->c_str());
    check(!wrong, "scriptRegister with other than the module handle the entry point was given, or a script outside");
    registeredScript = script;
}

extern "C" void GetSystemTimeAsFileTime(LPFILETIME out) {
    HostCall host;
    const std::uint8_t b = bytes.u8();
    if (b < 0xD0) fileTime += std::uint64_t{b} * 250000;
    else if (b < 0xE0)
        fileTime += static_cast<std::uint64_t>(tapWindowTicks(builtTuning)) + std::uint64_t{bytes.u8()} - 128;
    else if (b < 0xF0) fileTime += bytes.u8() | std::uint64_t{bytes.u8()} << 8;
    else if (b < 0xF8) fileTime -= (std::uint64_t{bytes.u8()} + 1) * 10000000;
    else fileTime = bytes.u64();
    record(sim::Fn::GetSystemTimeAsFileTime).fileTime = fileTime;
    out->dwLowDateTime = static_cast<DWORD>(fileTime & 0xFFFFFFFFu);
    out->dwHighDateTime = static_cast<DWORD>(fileTime >> 32);
}

extern "C" SHORT GetAsyncKeyState(int vKey) {
    HostCall host;
    const std::uint8_t b = bytes.u8();
    SHORT state = 0;
    if (b >= 0xF0) {
        const std::uint16_t raw = static_cast<std::uint16_t>(bytes.u8() | bytes.u8() << 8);
        std::memcpy(&state, &raw, sizeof state);
    } else if (b >= 0x80) {
        state = static_cast<SHORT>(0x8000 - 0x10000);
    }
    sim::Call& call = record(sim::Fn::GetAsyncKeyState);
    call.vk = vKey;
    call.keyResult = state;
    return state;
}

// No path of its own: the plugin reads no INI and writes no log, and its start
// allocates nothing more (the INI's reader has a fuzz target of its own).
extern "C" BOOL GetModuleHandleExW(DWORD, LPCWSTR, HMODULE*) { return 0; }
extern "C" DWORD GetModuleFileNameW(HMODULE, LPWSTR, DWORD) { return 0; }
extern "C" HANDLE CreateFileW(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
    check(false, "the plugin opened a file though it has no path");
    return INVALID_HANDLE_VALUE;
}
extern "C" BOOL ReadFile(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED) { return 0; }
extern "C" BOOL WriteFile(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED) { return 0; }
extern "C" BOOL CloseHandle(HANDLE) { return 0; }

extern "C" void nativeInit(std::uint64_t hash) {
    HostCall host;
    check(!frame.inCall, "nativeInit before the previous nativeCall");
    frame.inCall = true;
    record(sim::Fn::native).hash = hash;
}

extern "C" void nativePush64(std::uint64_t value) {
    HostCall host;
    check(frame.inCall, "nativePush64 outside a native call");
    sim::Call& call = frame.calls.back();
    check(call.args.size() < 4, "more than four arguments");
    call.args.push_back(value);
}

extern "C" std::uint64_t* nativeCall() {
    HostCall host;
    check(frame.inCall, "nativeCall without nativeInit");
    frame.inCall = false;
    sim::Call& call = frame.calls.back();
    std::memset(resultSlots, 0xA5, sizeof resultSlots);
    int slots = 1;
    auto scalar = [&](std::uint32_t v) { std::memcpy(resultSlots, &v, sizeof v); };
    auto vector = [&] {
        unsigned char* out = reinterpret_cast<unsigned char*>(resultSlots);
        for (int i = 0; i < 3; ++i) {
            const float f = floatAnswer();
            std::memcpy(out + 8 * i, &f, sizeof f);
        }
        slots = 3;
    };
    const std::uint64_t h = call.hash;
    if (h == natives::localCharacter || h == natives::vehicleOfCharacter || h == natives::seatOccupant) {
        scalar(static_cast<std::uint32_t>(handleAnswer()));
    } else if (h == natives::entityExists || h == natives::isCharacterInAnyVehicle || h == natives::isHelicopterModel ||
               h == natives::isPlaneModel || h == natives::isOnAllWheels || h == natives::seatCheck) {
        scalar(testAnswer());
    } else if (h == natives::entityHealth || h == natives::entityMaxHealth) {
        scalar(healthAnswer());
    } else if (h == natives::entityModel) {
        scalar(modelAnswer());
    } else if (h == natives::entityPosition || h == natives::entityVelocity) {
        vector();
    } else if (h == natives::setEntityVelocity || h == natives::setEngineHealth) {
        slots = 0;  // no result
    } else if (h == natives::nearbyVehicles) {
        check(call.args.size() == 2, "nearbyVehicles without its buffer");
        auto* buffer = reinterpret_cast<std::int32_t*>(call.args[1]);
        constexpr std::size_t bufferBytes = 4 * (2 + 2 * 100);
        check(__asan_region_is_poisoned(buffer, bufferBytes) == nullptr,
              "the query buffer is smaller than 100 entries");
        // Past entry 99 lies the buffer's redzone: a read there is reported.
        check(__asan_address_is_poisoned(reinterpret_cast<char*>(buffer) + bufferBytes),
              "no redzone guards the query buffer's end");
        call.capacity = buffer[0];
        const std::int32_t count = countAnswer();
        const std::int32_t written = std::clamp(count, 0, 100);
        for (std::int32_t e = 1; e < 2 + 2 * 100; ++e)
            buffer[e] = static_cast<std::int32_t>(canaryTag | static_cast<std::uint32_t>(e));
        for (std::int32_t i = 0; i < written; ++i) {
            buffer[2 + 2 * i] = handleAnswer();
            call.entries.push_back(buffer[2 + 2 * i]);
        }
        scalar(static_cast<std::uint32_t>(count));
    } else {
        violation("a native outside the table");
    }
    call.result.assign(resultSlots, resultSlots + slots);
    return resultSlots;
}

extern "C" void scriptWait(DWORD ms) {
    HostCall host;
    check(!frame.inCall, "scriptWait inside a native call");
    sim::Call& wait = record(sim::Fn::scriptWait);
    wait.ms = ms;
    // Every answer here is given in the one resultSlots buffer.
    wait.sharedResult = true;
#ifdef FUZZ_FRAMES_TRACE
    traceCalls();
#endif
    checkFrame();
    frame.calls.clear();
#ifdef FUZZ_FRAMES_TRACE
    traced = 0;
#endif
    if (bytes.left == 0 || ++framesRun >= maxFrames) {
        // Leave the script parked here for good: this fiber is not resumed.
        __sanitizer_start_switch_fiber(nullptr, fuzzerStackBottom, fuzzerStackSize);
        swapcontext(&scriptContext, &fuzzerContext);
        violation("an abandoned script resumed");
    }
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    check(__sanitizer_install_malloc_and_free_hooks(mallocHook, freeHook) != 0, "malloc hooks not installed");
    DllMain(pluginModule, DLL_PROCESS_ATTACH, nullptr);
    check(registeredScript == scriptMain, "the entry point did not register scriptMain");
#ifdef FUZZ_FRAMES_TRACE
    const char* path = std::getenv("FUZZ_FRAMES_TRACE");
    check(path != nullptr, "fuzz_frames_replay: FUZZ_FRAMES_TRACE names no file to write the trace to");
    traceFile = std::fopen(path, "wb");
    check(traceFile != nullptr, "fuzz_frames_replay: the trace file cannot be written");
    __sanitizer_set_death_callback(traceCalls);
#endif
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A fresh start, as after a load: effect off, empty list, a new poller.
    effectEnabled = false;
    freeTrackedVehicles();
    bytes = Bytes{data, size};
    model = rules::State{};
    fileTime = startFileTime;
    frame = Frame{};
#ifdef FUZZ_FRAMES_TRACE
    traced = 0;
#endif
    framesRun = 0;
    poller = nullptr;
    pollerBlock = nullptr;
    heap = pollerHeap = HeapCount{};

    __asan_unpoison_memory_region(scriptStack, sizeof scriptStack);
    getcontext(&scriptContext);
    scriptContext.uc_stack.ss_sp = scriptStack;
    scriptContext.uc_stack.ss_size = sizeof scriptStack;
    scriptContext.uc_link = nullptr;
    makecontext(&scriptContext, scriptEntry, 0);

    capturingPoller = true;
    void* fakeStack = nullptr;
    __sanitizer_start_switch_fiber(&fakeStack, scriptStack, sizeof scriptStack);
    swapcontext(&fuzzerContext, &scriptContext);
    __sanitizer_finish_switch_fiber(fakeStack, nullptr, nullptr);
    insideScript = false;

    // The poller is never released by the plugin; the harness frees it so
    // that each input leaves the heap as it found it.
    check(poller != nullptr, "no poller");
    delete[] poller->keyDown;
    delete[] poller->pressTime;
    delete[] poller->keyCodes;
    poller->Input::~Input();
    ::operator delete(poller);
    poller = nullptr;
    freeTrackedVehicles();
    effectEnabled = false;
#ifdef FUZZ_FRAMES_TRACE
    // One input's calls: libFuzzer may run it again, which is no new run.
    if (traceFile) std::fclose(traceFile);
    traceFile = nullptr;
#endif
    return 0;
}
