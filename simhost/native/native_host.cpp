#include "simhost/native/native_host.h"

#include <link.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "plugin/scripthook.h"

namespace sim {

thread_local bool insideHost = false;

namespace {
NativeSession* active = nullptr;
// What the natives' forwarders write to while no session is active, so that
// nativeInit and nativePush64, half of all the calls a frame makes, need
// not check for one; every other entry point stops there.
// (Defined before activeHostOf: in one file they start in order.)
Host standby;
Host* activeHostOf = &standby;  // active's host, one load nearer for the forwarders

// Thrown from scriptWait when the session ends, to unwind the script.
struct StopScript {};

struct InsideHost {
    InsideHost() { insideHost = true; }
    ~InsideHost() { insideHost = false; }
};

[[noreturn, gnu::cold, gnu::noinline]] void noSession() {
    std::fprintf(stderr, "simhost: the plugin called its host with no session active\n");
    std::abort();
}

Host& activeHost() {
    if (activeHostOf == &standby) [[unlikely]]
        noSession();
    return *activeHostOf;
}
}  // namespace

NativeSession::NativeSession(Host& h) : host(h), outer(active) {
    active = this;
    activeHostOf = &host;
}

NativeSession::~NativeSession() {
    stop();
    if (active == this) {
        active = outer;
        activeHostOf = outer ? &outer->host : &standby;
    }
}

// On the script's own stack, as it is handed control for a frame: the
// world's stackPattern below it (the stack's own bottom bounds it, where
// the session made it).
void fillScriptStack(NativeSession& session) {
    const std::uint32_t pattern = session.host.world.stackPattern;
    if (!pattern) [[likely]]
        return;
#ifdef SIM_SCRIPT_THREAD
    fillStackBelow(pattern, nullptr);
#else
    fillStackBelow(pattern, session.stack.get());
#endif
}

[[noreturn]] void abandonScript() { throw StopScript{}; }

// The script's side of a session: runs it until it returns (true) or is
// stopped or abandoned (false).
bool runScript(NativeSession& session) {
    try {
        fillScriptStack(session);
        session.script();
        return true;
    } catch (const StopScript&) {
        return false;
    }
}

#ifdef SIM_SCRIPT_THREAD

void NativeSession::start(void (*s)()) {
    stop();
    script = s ? s : registeredScript;
    stopping = finished = returned = scriptTurn = false;
    thread = std::thread([this] {
        {
            std::unique_lock<std::mutex> lock(mutex);
            turnChanged.wait(lock, [this] { return scriptTurn || stopping; });
            if (stopping) {
                finished = true;
                turnChanged.notify_all();
                return;
            }
        }
        const bool left = runScript(*this);
        std::lock_guard<std::mutex> lock(mutex);
        returned = left;
        finished = true;
        scriptTurn = false;
        turnChanged.notify_all();
    });
}

void NativeSession::runFrames(int n) {
    if (!thread.joinable()) return;
    for (int i = 0; i < n; ++i) {
        std::unique_lock<std::mutex> lock(mutex);
        if (finished) return;
        scriptTurn = true;
        host.holdWorld();
        turnChanged.notify_all();
        turnChanged.wait(lock, [this] { return !scriptTurn || finished; });
        host.releaseWorld();
    }
}

void NativeSession::stop() {
    if (!thread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
        turnChanged.notify_all();
    }
    thread.join();
}

void scriptWaitOnSession(NativeSession& session, DWORD ms) {
    {
        InsideHost inside;
        session.host.scriptWait(static_cast<std::uint32_t>(ms));
    }
    std::unique_lock<std::mutex> lock(session.mutex);
    session.scriptTurn = false;
    session.turnChanged.notify_all();
    session.turnChanged.wait(lock, [&] { return session.scriptTurn || session.stopping; });
    if (session.stopping) throw StopScript{};
    lock.unlock();
    fillScriptStack(session);
}

#else

// Saves the callee-saved registers and the float control words on the
// current stack, stores the stack pointer in *save, and resumes the stack
// at load the same way: a switch between two stacks of one thread.
extern "C" void simSwitchStack(void** save, void* load);
asm(R"(
    .text
    .p2align 4
    .globl simSwitchStack
    .type simSwitchStack, @function
simSwitchStack:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $16, %rsp
    stmxcsr 8(%rsp)
    fnstcw 12(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr 8(%rsp)
    fldcw 12(%rsp)
    addq $16, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size simSwitchStack, .-simSwitchStack
)");

namespace {
constexpr std::size_t scriptStackSize = 1 << 20;
NativeSession* starting = nullptr;  // the session whose stack starts next
}  // namespace

// The first code on a script stack, entered by simSwitchStack's ret. It
// never returns: there is nothing below it.
void scriptEntry() {
    NativeSession& session = *starting;
    session.returned = !session.stopping && runScript(session);
    session.finished = true;
    void* unused = nullptr;
    simSwitchStack(&unused, session.hostStack);
    std::abort();  // a finished script is never resumed
}

void NativeSession::start(void (*s)()) {
    stop();
    script = s ? s : registeredScript;
    stopping = finished = returned = false;
    if (!stack) stack = std::make_unique<char[]>(scriptStackSize);
    // What simSwitchStack pops: the control words (the defaults), six
    // registers, and scriptEntry as the return address, placed so that
    // scriptEntry sees the stack as a called function does.
    auto top = reinterpret_cast<std::uintptr_t>(stack.get() + scriptStackSize) & ~std::uintptr_t{15};
    auto* slots = reinterpret_cast<std::uint64_t*>(top) - 10;
    slots[0] = 0;
    slots[1] = std::uint64_t{0x037F} << 32 | 0x1F80;  // mxcsr at +8, the x87 control word at +12
    for (int i = 2; i < 8; ++i) slots[i] = 0;
    slots[8] = reinterpret_cast<std::uint64_t>(&scriptEntry);
    slots[9] = 0;  // no return address below scriptEntry
    scriptStack = slots;
    starting = this;
    started = true;
}

void NativeSession::runFrames(int n) {
    for (int i = 0; i < n && started && !finished; ++i) {
        inScript = true;
        host.holdWorld();
        simSwitchStack(&hostStack, scriptStack);
        host.releaseWorld();
        inScript = false;
    }
}

void NativeSession::stop() {
    if (started && !finished) {
        // The script is parked in scriptWait (or never ran): resumed once, it
        // unwinds from there. One that never ran just finishes.
        stopping = true;
        inScript = true;
        simSwitchStack(&hostStack, scriptStack);
        inScript = false;
    }
    started = false;
}

void scriptWaitOnSession(NativeSession& session, DWORD ms) {
    {
        InsideHost inside;
        session.host.scriptWait(static_cast<std::uint32_t>(ms));
    }
    // Called outside the script (at load, by a test): recorded, and returns.
    if (!session.inScript) return;
    if (!session.stopping) simSwitchStack(&session.scriptStack, session.hostStack);
    if (session.stopping) throw StopScript{};
    fillScriptStack(session);
}

#endif

namespace {
std::int64_t nowNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

Watchdog::Watchdog(int seconds, std::function<void(int step)> r, std::function<void(int step)> l)
    : limit(std::chrono::nanoseconds(std::chrono::seconds(seconds)).count()),
      report(std::move(r)),
      look(std::move(l)),
      thread([this] { watch(); }) {}

void Watchdog::setLimit(int seconds) { limit.store(std::chrono::nanoseconds(std::chrono::seconds(seconds)).count()); }

Watchdog::~Watchdog() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        ending = true;
    }
    ended.notify_one();
    thread.join();
}

void Watchdog::watch() {
    std::unique_lock<std::mutex> lock(mutex);
    // Every 10 ms: a frame that allocates fast gets little past a bound.
    while (!ended.wait_for(lock, std::chrono::milliseconds(10), [this] { return ending; })) {
        if (look) look(step.load());
        const unsigned before = serial.load();
        const bool given = watching.load();
        const std::int64_t start = since.load();
        const int late = step.load();
        if (!given || serial.load() != before || nowNanoseconds() - start < limit.load()) continue;
        lock.unlock();
        report(late);
        return;
    }
}

void Watchdog::given(int s) {
    since.store(nowNanoseconds());
    step.store(s);
    serial.fetch_add(1);
    watching.store(true);
}

void Watchdog::back() { watching.store(false); }

namespace {
struct ImageSearch {
    std::uintptr_t address;
    std::uintptr_t start = 0, end = 0;
};

int findImage(dl_phdr_info* info, std::size_t, void* data) {
    auto& search = *static_cast<ImageSearch*>(data);
    std::uintptr_t start = UINTPTR_MAX, end = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& h = info->dlpi_phdr[i];
        if (h.p_type != PT_LOAD) continue;
        start = std::min<std::uintptr_t>(start, info->dlpi_addr + h.p_vaddr);
        end = std::max<std::uintptr_t>(end, info->dlpi_addr + h.p_vaddr + h.p_memsz);
    }
    if (search.address < start || search.address >= end) return 0;
    search.start = start;
    search.end = end;
    return 1;
}
}  // namespace

Library nativeLibrary(const void* entryPoint) {
    ImageSearch search{reinterpret_cast<std::uintptr_t>(entryPoint)};
    dl_iterate_phdr(findImage, &search);
    return {nativeModuleHandle, search.start, search.end};
}

int runScenario(Host& host, const Scenario& scenario, BOOL (*dllMain)(HINSTANCE, DWORD, LPVOID), Watchdog* watchdog) {
    host.world = scenario.world;
    NativeSession session(host);
    // Any non-null value serves as the module handle off Windows: one above
    // 4 GiB, so that a handle cut to 32 bits shows. The library's image is
    // that of the object which holds the entry point.
    host.library = nativeLibrary(reinterpret_cast<const void*>(dllMain));
    if (watchdog) watchdog->given(-1);
    // An entry point abandoned (abandonScript) runs no frame.
    // A real host starts threads once the plugin is in, and the loader tells
    // the entry point of each: one such thread's start and end, before the
    // first frame, as under Wine.
    const auto module = reinterpret_cast<HINSTANCE>(static_cast<std::uintptr_t>(host.library.handle));
    try {
        dllMain(module, DLL_PROCESS_ATTACH, nullptr);
        dllMain(module, DLL_THREAD_ATTACH, nullptr);
        dllMain(module, DLL_THREAD_DETACH, nullptr);
    } catch (const StopScript&) {
        if (watchdog) watchdog->back();
        return 0;
    }
    if (watchdog) watchdog->back();
    session.start();
    int frame = 0;
    while (frame < scenario.frames) {
        if (scenario.beforeFrame) scenario.beforeFrame(frame, host.world);
        if (watchdog) watchdog->given(frame);
        session.runFrames(1);
        if (watchdog) watchdog->back();
        ++frame;
        if (session.scriptEnded()) break;
    }
    return frame;
}

}  // namespace sim

using sim::activeHost;
using sim::InsideHost;

extern "C" {

void scriptRegister(HINSTANCE module, void (*script)()) {
    InsideHost inside;
    activeHost().scriptRegister(reinterpret_cast<std::uintptr_t>(module), reinterpret_cast<std::uintptr_t>(script));
    sim::active->registeredModule = module;
    sim::active->registeredScript = script;
}

void scriptWait(DWORD ms) {
    activeHost();
    sim::scriptWaitOnSession(*sim::active, ms);
}

// Neither allocates: no InsideHost needed. Without a session they write to
// the standby host, and the nativeCall that follows stops.
void nativeInit(std::uint64_t hash) { sim::activeHostOf->nativeInit(hash); }

void nativePush64(std::uint64_t value) { sim::activeHostOf->nativePush64(value); }

// The short way allocates nothing: only the general way is the host's.
std::uint64_t* nativeCall() {
    sim::Host& host = activeHost();
    if (std::uint64_t* answer = host.quickCall()) [[likely]]
        return answer;
    InsideHost inside;
    return host.generalCall();
}

SHORT GetAsyncKeyState(int vKey) {
    InsideHost inside;
    return activeHost().getAsyncKeyState(vKey);
}

void GetSystemTimeAsFileTime(LPFILETIME time) {
    InsideHost inside;
    const std::uint64_t ticks = activeHost().getSystemTimeAsFileTime();
    time->dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
    time->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
}
}
