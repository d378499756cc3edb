/*
 * Answers the plugin's ScriptHookV and Windows calls from the Host of the active session, and
 * passes control between host and script so that a frame ends at scriptWait. runScenario opens a
 * session, calls the entry point, then starts the registered script and resumes it once per frame.
 * The two builds differ in the handover: a second thread with a turn flag under a mutex, or a
 * second stack entered with swapcontext. To end a parked script, stop sets stopping and resumes
 * it, and scriptWait throws to unwind it.
 */
#include "native_host.h"

#include <cstdio>
#include <cstdlib>

#include "../plugin/scripthook.h"

namespace sim {

thread_local bool insideHost = false;

namespace {
// Shared by all threads, unlike insideHost, so a script on its own thread reaches the session that
// the host's thread made.
NativeSession* active = nullptr;

// Thrown from scriptWait when the session ends, to unwind the script.
struct StopScript {};

// The destructor clears the flag instead of restoring its former value, so one guard must not be
// opened within another's scope.
struct InsideHost {
    InsideHost() { insideHost = true; }
    ~InsideHost() { insideHost = false; }
};

Host& activeHost() {
    if (!active) {
        std::fprintf(stderr, "simhost: the plugin called its host with no session active\n");
        std::abort();
    }
    return active->host;
}
}  // namespace

NativeSession::NativeSession(Host& h) : host(h), outer(active) { active = this; }

NativeSession::~NativeSession() {
    // Must come before active changes: code that runs while the script unwinds may still call the
    // host.
    stop();
    if (active == this) active = outer;
}

// The script's side of a session: runs it until it returns (true) or is
// stopped (false).
bool runScript(NativeSession& session) {
    try {
        session.script();
        return true;
    } catch (const StopScript&) {
        return false;
    }
}

#ifdef SIM_SCRIPT_THREAD

void NativeSession::start(void (*s)()) {
    // Joins an earlier script's thread first; assigning to a std::thread that is still joinable
    // would terminate the process.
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
        // returned and finished change under one lock, so a runFrames that wakes on finished also
        // sees how the script ended.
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
        turnChanged.notify_all();
        // Waiting releases the mutex, which lets the script take its turn; finished covers a
        // script that ends without another scriptWait.
        turnChanged.wait(lock, [this] { return !scriptTurn || finished; });
    }
}

void NativeSession::stop() {
    if (!thread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
        turnChanged.notify_all();
    }
    // The lock is released by now: the script's thread needs the mutex to wake and to set
    // finished.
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
}

#else

namespace {
constexpr std::size_t scriptStackSize = 1 << 20;
NativeSession* starting = nullptr;  // makecontext passes no pointer
}  // namespace

void scriptEntry() {
    // Read at the first resumption, not in start, so a session must be resumed once before another
    // is started.
    NativeSession& session = *starting;
    session.returned = runScript(session);
    session.finished = true;
}

void NativeSession::start(void (*s)()) {
    stop();
    script = s ? s : registeredScript;
    stopping = finished = returned = false;
    if (!stack) stack = std::make_unique<char[]>(scriptStackSize);
    // makecontext only modifies a context that getcontext has already filled in.
    getcontext(&scriptContext);
    scriptContext.uc_stack.ss_sp = stack.get();
    scriptContext.uc_stack.ss_size = scriptStackSize;
    scriptContext.uc_link = &hostContext;  // where a returning script goes
    starting = this;
    makecontext(&scriptContext, scriptEntry, 0);
    started = true;
}

void NativeSession::runFrames(int n) {
    for (int i = 0; i < n && started && !finished; ++i) {
        inScript = true;
        swapcontext(&hostContext, &scriptContext);
        inScript = false;
    }
}

void NativeSession::stop() {
    if (started && !finished) {
        // The script is parked in scriptWait (or never ran): resumed once, it
        // unwinds from there.
        stopping = true;
        inScript = true;
        swapcontext(&hostContext, &scriptContext);
        inScript = false;
    }
    started = false;
}

void scriptWaitOnSession(NativeSession& session, DWORD ms) {
    {
        // This scope closes before the switch: both stacks share one thread's insideHost, which
        // would otherwise stay true on the host's side.
        InsideHost inside;
        session.host.scriptWait(static_cast<std::uint32_t>(ms));
    }
    // Called outside the script (at load, by a test): recorded, and returns.
    if (!session.inScript) return;
    if (!session.stopping) swapcontext(&session.scriptContext, &session.hostContext);
    // Tested again after the switch, since stop may have set stopping while the script was parked.
    if (session.stopping) throw StopScript{};
}

#endif

int runScenario(Host& host, const Scenario& scenario, BOOL (*dllMain)(HINSTANCE, DWORD, LPVOID)) {
    host.world = scenario.world;
    // Must exist before dllMain runs, because a host call without a session aborts.
    NativeSession session(host);
    // Any non-null value serves as the module handle off Windows.
    dllMain(reinterpret_cast<HINSTANCE>(std::uintptr_t{0x180000000}), DLL_PROCESS_ATTACH, nullptr);
    session.start();
    int frame = 0;
    while (frame < scenario.frames) {
        if (scenario.beforeFrame) scenario.beforeFrame(frame, host.world);
        session.runFrames(1);
        // Counted before the check, so a script that returns in its first frame gives 1.
        ++frame;
        if (session.scriptReturned()) break;
    }
    return frame;
}

}  // namespace sim

using sim::InsideHost;
using sim::activeHost;

extern "C" {

void scriptRegister(HINSTANCE module, void (*script)()) {
    InsideHost inside;
    activeHost().scriptRegister();
    sim::active->registeredModule = module;
    sim::active->registeredScript = script;
}

void scriptWait(DWORD ms) {
    // Called only for its abort when no session is active, which makes the dereference below
    // valid.
    activeHost();
    sim::scriptWaitOnSession(*sim::active, ms);
}

void nativeInit(std::uint64_t hash) {
    InsideHost inside;
    activeHost().nativeInit(hash);
}

void nativePush64(std::uint64_t value) {
    InsideHost inside;
    activeHost().nativePush64(value);
}

std::uint64_t* nativeCall() {
    InsideHost inside;
    return activeHost().nativeCall();
}

SHORT GetAsyncKeyState(int vKey) {
    InsideHost inside;
    return activeHost().getAsyncKeyState(vKey);
}

void GetSystemTimeAsFileTime(LPFILETIME time) {
    InsideHost inside;
    const std::uint64_t ticks = activeHost().getSystemTimeAsFileTime();
    // Splits the 64-bit count into halves: 0x100000002 gives a low part of 2 and a high part of 1.
    time->dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
    time->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
}
}
