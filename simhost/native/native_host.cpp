#include "simhost/native/native_host.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef SIM_SCRIPT_THREAD
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <ucontext.h>
#endif

#include "plugin/scripthook.h"

// The C library's failure of the stack guard.
extern "C" [[noreturn]] void __stack_chk_fail();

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

namespace {
// The session whose script runs on this thread.
thread_local NativeSession* scriptThreadSession = nullptr;
}  // namespace

bool failScriptHere(const PluginFault& what) {
    NativeSession* session = scriptThreadSession;
    if (!session) return false;
    {
        std::lock_guard<std::mutex> lock(session->mutex);
        if (!session->scriptTurn) return false;
        session->faultWhat = std::make_unique<PluginFault>(what);
        session->faulted = session->finished = true;
        session->scriptTurn = false;
    }
    session->turnChanged.notify_all();
    // Parked: the plugin's state is not to be trusted, and the process ends
    // after the run.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void NativeSession::start(void (*s)()) {
    stop();
    script = s ? s : registeredScript;
    stopping = finished = returned = scriptTurn = faulted = false;
    thread = std::thread([this] {
        scriptThreadSession = this;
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
    if (faulted) {
        thread.detach();  // parked for good
        return;
    }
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

// The session whose script runs on this thread now, from the switch into it
// to the switch back (its calls to the host included). Unwinding a script
// at the session's end is left out: a fault there ends the process.
thread_local NativeSession* scriptHasControl = nullptr;

// What the fault handler saw, kept raw: it is named on the host's side.
struct FaultSeen {
    int signal = 0;  // 0: the stack guard
    int code = 0;
    std::uintptr_t address = 0;      // the address a SIGSEGV or SIGBUS was for
    std::uintptr_t instruction = 0;  // where it happened; for the guard, the return address into its function
    long trap = 0, error = 0;        // the processor's trap number and page-fault error code
};

// A run whose plugin's faults are caught on this thread (runScenario's
// fault): its session, the way back from the entry point while that runs,
// and what was caught.
struct FaultCatch {
    NativeSession* session = nullptr;
    sigjmp_buf* entry = nullptr;
    bool faulted = false;
    FaultSeen seen;
};
thread_local FaultCatch faultCatch;

// The program's own image: a fault in its code is the host's, not the
// plugin's, even in a call the plugin made.
std::uintptr_t hostImageStart = 0, hostImageEnd = 0;
struct sigaction previousAction[NSIG];
constexpr int caughtSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
constexpr std::size_t faultStackSize = 64 * 1024;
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
        scriptHasControl = this;
        simSwitchStack(&hostStack, scriptStack);
        scriptHasControl = nullptr;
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

// Back to the host's side, never to return: from the script's stack, to
// where the host's switch into it left off; from the entry point, to
// runScenario. (Our own switch, not a longjmp, from the script's stack:
// nothing of the C library's checks where the stack pointer goes.)
void leavePlugin(NativeSession& session) {
    session.finished = true;
    scriptHasControl = nullptr;
    insideHost = false;
    faultCatch.faulted = true;
    if (faultCatch.entry) siglongjmp(*faultCatch.entry, 1);
    void* abandoned = nullptr;
    simSwitchStack(&abandoned, session.hostStack);
    std::abort();  // the plugin's stack is never resumed
}

namespace {
// The session whose plugin's code has control on this thread and whose
// faults are caught; null when there is none.
NativeSession* caughtSession() {
    NativeSession* session = faultCatch.session;
    if (!session || (scriptHasControl != session && !faultCatch.entry)) return nullptr;
    return session;
}

void onFault(int signal, siginfo_t* info, void* context) {
    const auto* machine = &static_cast<ucontext_t*>(context)->uc_mcontext;
    const auto instruction = static_cast<std::uintptr_t>(machine->gregs[REG_RIP]);
    NativeSession* session = caughtSession();
    // A signal sent by a process (si_code 0 or below) is no fault.
    if (!session || info->si_code <= 0 || (instruction >= hostImageStart && instruction < hostImageEnd)) {
        // Not the plugin's: as if this handler were not there. The faulting
        // instruction runs again under the action before it; a signal that
        // was sent comes again once the handler returns.
        sigaction(signal, &previousAction[signal], nullptr);
        if (info->si_code <= 0) raise(signal);
        return;
    }
    faultCatch.seen = {signal,
                       info->si_code,
                       reinterpret_cast<std::uintptr_t>(info->si_addr),
                       instruction,
                       static_cast<long>(machine->gregs[REG_TRAPNO]),
                       static_cast<long>(machine->gregs[REG_ERR])};
    pthread_sigmask(SIG_SETMASK, &static_cast<ucontext_t*>(context)->uc_sigmask, nullptr);
    leavePlugin(*session);
}

[[noreturn]] void cannotCatch(const char* what) {
    std::fprintf(stderr, "simhost: cannot catch the plugin's faults: %s: %s\n", what, std::strerror(errno));
    std::abort();
}

// The handler, once for the process, and a stack of its own for it on this
// thread (the plugin's may be what failed), unless the thread has one.
void catchPluginFaults() {
    static const bool installed = [] {
        const Library self = nativeLibrary(reinterpret_cast<const void*>(&catchPluginFaults));
        hostImageStart = self.start;
        hostImageEnd = self.end;
        struct sigaction action {};
        action.sa_sigaction = onFault;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        for (const int signal : caughtSignals)
            if (sigaction(signal, &action, &previousAction[signal]) != 0) cannotCatch("sigaction");
        return true;
    }();
    (void)installed;
    thread_local std::unique_ptr<char[]> faultStack;
    stack_t current{};
    if (faultStack || (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE))) return;
    faultStack = std::make_unique<char[]>(faultStackSize);
    stack_t own{};
    own.ss_sp = faultStack.get();
    own.ss_size = faultStackSize;
    if (sigaltstack(&own, nullptr) != 0) cannotCatch("sigaltstack");
}

std::string hex(std::uintptr_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%" PRIxPTR, value);
    return text;
}

// An address as module+offset, or bare when no object holds it.
std::string placeOf(std::uintptr_t address) {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<const void*>(address), &info) || !info.dli_fname || !*info.dli_fname)
        return hex(address);
    const char* slash = std::strrchr(info.dli_fname, '/');
    return std::string(slash ? slash + 1 : info.dli_fname) + "+" +
           hex(address - reinterpret_cast<std::uintptr_t>(info.dli_fbase));
}

// In the Windows runner's words where Windows has them.
std::string describe(const FaultSeen& f) {
    const std::string place = placeOf(f.instruction);
    switch (f.signal) {
        case 0: return stackGuardOverrun(place);
        case SIGSEGV: {
            constexpr long pageFault = 14;
            // A general protection fault: no address.
            if (f.trap != pageFault) return faultText(CpuFault::accessViolation, place);
            const char* how = (f.error & 16) ? "executing" : (f.error & 2) ? "writing" : "reading";
            return faultText(CpuFault::accessViolation, place, how, f.address);
        }
        case SIGBUS: return faultText(CpuFault::busError, place, nullptr, f.address);
        case SIGILL:
            return faultText(f.code == ILL_PRVOPC ? CpuFault::privilegedInstruction : CpuFault::illegalInstruction,
                             place);
        case SIGFPE:
            if (f.code == FPE_INTDIV) return faultText(CpuFault::integerDivision, place);
            if (f.code == FPE_INTOVF) return faultText(CpuFault::integerOverflow, place);
            return faultText(CpuFault::floatingPoint, place);
    }
    return "signal " + std::to_string(f.signal) + " at " + place;
}

// The fault as the run's failure, in step.
PluginFault faultOf(const FaultSeen& f, int step) {
    const std::string site = placeOf(f.instruction);
    return {describe(f), step, f.signal == 0 ? RunFailureId::stackGuard : RunFailureId::crash,
            site.rfind("0x", 0) == 0 ? "" : site, std::nullopt};
}
}  // namespace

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

int Watchdog::limitSeconds() const {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds(limit.load())).count());
}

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

namespace {
// The run whose plugin is bounded in its calls a frame (PluginRun::boundCalls).
PluginRun* callsBounded = nullptr;

void callsPastTheBound(int frame) {
    if (callsBounded) callsBounded->tooManyCallsFrame = frame;
    abandonScript();
}

// A fault caught as the run's failure.
RunFailure faultFailure(const PluginFault& fault) {
    return {fault.id, inStep(fault.what, fault.step), fault.step, fault.site, fault.sanitizer};
}

void endFaultCatch() {
#ifndef SIM_SCRIPT_THREAD
    faultCatch = FaultCatch{};
#endif
}
}  // namespace

PluginRun::~PluginRun() {
    if (session) endFaultCatch();
    if (callsBounded == this) callsBounded = nullptr;
}

RunFailure loadPlugin(PluginRun& run, Host& host, const RunBounds& bounds) {
    run.fault = PluginFault{};
    run.tooManyCallsFrame = -1;
    if (run.watchdog) {
        run.watchdog->setLimit(bounds.timeout);
        run.watchdog->setMemory(bounds.memory);
    }
    if (run.boundCalls) {
        callsBounded = &run;
        host.onTooManyCalls = callsPastTheBound;
    }
    if (!run.modulePath.empty()) {
        const std::string failure = loadPluginModule(run.modulePath, run.module);
        if (!failure.empty()) return runFailure(RunFailureId::pluginRefused, failure, stepLoad);
        run.dllMain = run.module.dllMain;
    }
    run.session = std::make_unique<NativeSession>(host);
    NativeSession& session = *run.session;
    // Any non-null value serves as the module handle off Windows: one above
    // 4 GiB, so that a handle cut to 32 bits shows. The library's image is
    // that of the object which holds the entry point.
    host.library = nativeLibrary(reinterpret_cast<const void*>(run.dllMain));
#ifndef SIM_SCRIPT_THREAD
    // Made before the entry point runs: a fault in it comes back here.
    sigjmp_buf entryReturn;
    if (run.catchFaults) {
        catchPluginFaults();
        faultCatch = FaultCatch{};
        faultCatch.session = &session;
        if (sigsetjmp(entryReturn, 0) != 0) {
            if (run.watchdog) run.watchdog->back();
            faultCatch.entry = nullptr;
            run.fault = faultOf(faultCatch.seen, stepLoad);
            return faultFailure(run.fault);
        }
        faultCatch.entry = &entryReturn;
    }
#endif
    if (run.watchdog) run.watchdog->given(stepLoad);
    // A real host starts threads once the plugin is in, and the loader tells
    // the entry point of each: one such thread's start and end, before the
    // first frame, as under Wine.
    const auto module = reinterpret_cast<HINSTANCE>(static_cast<std::uintptr_t>(host.library.handle));
    bool abandoned = false;
    try {
        run.dllMain(module, DLL_PROCESS_ATTACH, nullptr);
        run.dllMain(module, DLL_THREAD_ATTACH, nullptr);
        run.dllMain(module, DLL_THREAD_DETACH, nullptr);
    } catch (const StopScript&) {
        abandoned = true;
    }
#ifndef SIM_SCRIPT_THREAD
    faultCatch.entry = nullptr;
#endif
    if (run.watchdog) run.watchdog->back();
    // An entry point abandoned (abandonScript) runs no frame.
    if (abandoned) {
        if (run.tooManyCallsFrame >= 0)
            return runFailure(RunFailureId::callsPerFrame, tooManyCalls(run.tooManyCallsFrame), stepLoad);
        return runFailure(RunFailureId::host, "the plugin's entry point was abandoned", stepLoad);
    }
    session.start();
    return {};
}

FrameEnd runFrame(PluginRun& run, Host&, int frame) {
    NativeSession& session = *run.session;
    if (run.watchdog) run.watchdog->given(frame);
    session.runFrames(1);
    if (run.watchdog) run.watchdog->back();
#ifdef SIM_SCRIPT_THREAD
    if (session.scriptFailed() && run.catchFaults) {
        run.fault = session.scriptFailure();
        run.fault.step = frame;
        return {faultFailure(run.fault), true};
    }
#else
    // The frame never gave control back.
    if (faultCatch.faulted) {
        run.fault = faultOf(faultCatch.seen, frame);
        return {faultFailure(run.fault), true};
    }
#endif
    // The frame abandoned past the bound never gave control back either.
    if (run.tooManyCallsFrame >= 0)
        return {runFailure(RunFailureId::callsPerFrame, tooManyCalls(run.tooManyCallsFrame), frame), true};
    return {{}, session.scriptEnded()};
}

RunFailure unloadPlugin(PluginRun& run, Host&, bool) {
    // The script is stopped (unwound from its scriptWait) before its code
    // goes; one that faulted is never resumed.
    endFaultCatch();
    run.session.reset();
    if (callsBounded == &run) callsBounded = nullptr;
    // A plugin that faulted is not to be trusted: not even its entry point
    // is called again, and it stays in the process.
    if (!run.fault.what.empty() || !run.module.handle) return {};
    const std::string unloaded = unloadPluginModule(run.module);
    if (unloaded.empty()) return {};
    return runFailure(RunFailureId::host, unloaded, stepUnload);
}

int runScenario(Host& host, const Scenario& scenario, BOOL (*dllMain)(HINSTANCE, DWORD, LPVOID), Watchdog* watchdog,
                PluginFault* fault) {
    host.world = scenario.world;
    PluginRun run;
    run.dllMain = dllMain;
    run.watchdog = watchdog;
    run.catchFaults = fault != nullptr;
    int frames = 0;
    // The run's own bounds stay as the caller set them on its watchdog.
    const RunBounds bounds{watchdog ? watchdog->limitSeconds() : 0, watchdog ? watchdog->memory() : 0};
    drivePlugin(run, host, scenario, bounds, frames);
    if (fault) *fault = run.fault;
    return frames;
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

// The plugin's files beside it (PluginFiles): a path in a game's folder for
// the plugin's own library, and the files the run gives.
BOOL GetModuleHandleExW(DWORD flags, LPCWSTR name, HMODULE* module) {
    InsideHost inside;
    const sim::Host& host = activeHost();
    const auto address = reinterpret_cast<std::uintptr_t>(name);
    if (!module || !(flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) || address < host.library.start ||
        address >= host.library.end)
        return 0;
    *module = reinterpret_cast<HMODULE>(static_cast<std::uintptr_t>(host.library.handle));
    return 1;
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR name, DWORD size) {
    InsideHost inside;
    const sim::Host& host = activeHost();
    if (reinterpret_cast<std::uintptr_t>(module) != host.library.handle || size == 0) return 0;
    const char* path = sim::nativePluginPath;
    DWORD n = 0;
    for (; path[n] && n + 1 < size; ++n) name[n] = static_cast<WCHAR>(path[n]);
    name[n] = 0;
    // Cut short, as Windows does it: the whole size, terminated.
    return path[n] ? size : n;
}

HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
    InsideHost inside;
    std::uint32_t error = 0;
    const std::uint64_t handle = activeHost().files.open(sim::narrowPath(path), (access & GENERIC_WRITE) != 0, error);
    return handle ? reinterpret_cast<HANDLE>(handle) : INVALID_HANDLE_VALUE;
}

BOOL ReadFile(HANDLE file, LPVOID into, DWORD bytes, LPDWORD got, LPOVERLAPPED) {
    InsideHost inside;
    std::uint32_t n = 0;
    const bool read = activeHost().files.read(reinterpret_cast<std::uintptr_t>(file), into, bytes, n);
    if (got) *got = n;
    return read;
}

BOOL WriteFile(HANDLE file, LPCVOID from, DWORD bytes, LPDWORD put, LPOVERLAPPED) {
    InsideHost inside;
    std::uint32_t n = 0, error = 0;
    const bool written = activeHost().files.write(reinterpret_cast<std::uintptr_t>(file), from, bytes, n, error);
    if (put) *put = n;
    return written;
}

BOOL CloseHandle(HANDLE file) {
    InsideHost inside;
    return activeHost().files.close(reinterpret_cast<std::uintptr_t>(file));
}

// The plugin's stack guard failed (its shared object's __stack_chk_fail,
// module_stack_guard.cpp): where is the return address into the function
// whose guard was overwritten. Caught as a fault is; otherwise it ends the
// process as the C library's guard does.
void simStackGuardFailed(const void* where) {
#ifndef SIM_SCRIPT_THREAD
    if (sim::NativeSession* session = sim::caughtSession()) {
        sim::faultCatch.seen = {};
        sim::faultCatch.seen.instruction = reinterpret_cast<std::uintptr_t>(where);
        sim::leavePlugin(*session);
    }
#else
    (void)where;
#endif
    __stack_chk_fail();
}
}
