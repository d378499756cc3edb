// Runs the plugin's native build inside the simulated host: ScriptHookV's
// five functions and the two Windows ones are defined here and answered by
// the active Host. The script runs on a stack of its own, on this thread,
// switched to and back with a few instructions as the Windows runner's fiber
// is (no system call, unlike swapcontext); scriptWait hands control back, so
// a test runs exactly the frames it asks for. Under AddressSanitizer, which
// does not follow a stack switch without annotations, and off x86-64 the
// script gets a thread of its own instead.
//
// A run may catch the plugin's faults (runScenario's fault): a signal of a
// fault (SIGSEGV, SIGBUS, SIGILL, SIGFPE) raised by the plugin's code while
// it has control, or its stack guard failing, then ends the run instead of
// the process, as the Windows runner ends it: control goes back to the host,
// and the plugin is never called again. A fault of the host's own code, or
// of anything outside a session, ends the process as it always did. With a
// script thread (the sanitizers, which have handlers of their own) nothing
// is caught by the host's handler: the sanitizers report the fault, and
// their report's callback ends the run from the script's thread
// (failScriptHere), as a caught fault does.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || !defined(__x86_64__)
#define SIM_SCRIPT_THREAD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIM_SCRIPT_THREAD 1
#endif
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "plugin/platform.h"
#include "simhost/native/plugin_module.h"
#include "simhost/run/run_driver.h"
#include "simhost/run/run_failure.h"
#include "simhost/world/scenario.h"
#include "simhost/world/world.h"

namespace sim {

struct PluginFault;

// True on a thread while it is inside one of the host's functions, so that
// an allocation counter can leave the host's own bookkeeping out.
extern thread_local bool insideHost;

class NativeSession {
public:
    // Makes host the one that the plugin's calls reach.
    explicit NativeSession(Host& host);
    // Stops the script (its scriptWait unwinds it) and detaches the host.
    ~NativeSession();
    NativeSession(const NativeSession&) = delete;
    NativeSession& operator=(const NativeSession&) = delete;

    // What scriptRegister last received.
    HINSTANCE registeredModule = nullptr;
    void (*registeredScript)() = nullptr;

    // Starts script (by default the registered one) on its own context; it
    // does not run until the first frame.
    void start(void (*script)() = nullptr);
    // Resumes the script n times; each time it runs until its next scriptWait.
    void runFrames(int n = 1);
    // Whether the script has left its function (it should never do so).
    bool scriptReturned() const { return returned; }
    // Whether it has ended: returned, or abandoned (abandonScript).
    bool scriptEnded() const { return finished; }
#ifdef SIM_SCRIPT_THREAD
    // Whether the script's thread ended the run (failScriptHere), and why.
    bool scriptFailed() const { return faulted; }
    const PluginFault& scriptFailure() const { return *faultWhat; }
#endif

    Host& host;

private:
    void stop();
    friend void scriptWaitOnSession(NativeSession&, DWORD);
    friend bool runScript(NativeSession&);
    friend void scriptEntry();
    friend void fillScriptStack(NativeSession&);

    NativeSession* outer;  // the session active before this one, restored after
    void (*script)() = nullptr;
    bool stopping = false;
    bool finished = false;
    bool returned = false;
#ifdef SIM_SCRIPT_THREAD
    friend bool failScriptHere(const PluginFault& what);
    std::thread thread;
    std::mutex mutex;
    std::condition_variable turnChanged;
    bool scriptTurn = false;
    // The script's thread ended the run (failScriptHere) and never runs again.
    bool faulted = false;
    std::unique_ptr<PluginFault> faultWhat;
#else
    friend void leavePlugin(NativeSession&);
    bool started = false;
    bool inScript = false;      // the script's context has control
    void* hostStack = nullptr;  // where each side's switch left its stack
    void* scriptStack = nullptr;
    std::unique_ptr<char[]> stack;
#endif
};

// Called from inside a call that the script made to its host (a hook of
// the Host's, such as onTooManyCalls): the call never returns, the script
// unwinds to its start, and its session ends it, as after a return, but
// without scriptReturned. Nothing of the plugin runs again in the session.
[[noreturn]] void abandonScript();

#ifdef SIM_SCRIPT_THREAD
// Called on the script's thread while the plugin has control there (in its
// code, or in a call it made to the host): the run ends as after a caught
// fault, with what as its failure, in the frame the plugin was handed; the
// host's thread takes over, and this thread is parked for good and never
// returns. False, and nothing done, on any other thread or while the
// plugin does not have control (the entry point runs on the host's thread).
// what's step is set to the frame's.
bool failScriptHere(const PluginFault& what);
#endif

// Bounds how long the plugin keeps control: when it has not given control
// back within the given seconds of being handed it (its entry point, step
// -1, or a frame, step F), report is called with the step from a thread of
// the watchdog's own, once. The plugin's code runs on the host's own thread
// and cannot be taken back from, so report is to end the process. Every
// look (100 a second) also calls look, when given, with the step last
// handed over: the run's other bounds (its memory) are checked there, and
// it too ends the process when one is passed.
class Watchdog {
public:
    Watchdog(int seconds, std::function<void(int step)> report, std::function<void(int step)> look = nullptr);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    void given(int step);  // the plugin has control from now
    void back();           // the host has it again
    // The bound from the next handover on: one watchdog serves every run of
    // a process, each with its own --timeout.
    void setLimit(int seconds);
    int limitSeconds() const;
    // The run's memory bound in MB, for look to check (0: none set).
    void setMemory(int mb) { memoryMb.store(mb); }
    int memory() const { return memoryMb.load(); }

private:
    void watch();

    std::atomic<std::int64_t> limit;  // nanoseconds
    std::atomic<int> memoryMb{0};
    std::function<void(int step)> report, look;
    // Set by the host's thread at every handover, without a lock or a
    // wake-up: the watchdog looks 100 times a second. serial tells a
    // handover made while it looked.
    std::atomic<bool> watching{false};
    std::atomic<int> step{0};
    std::atomic<std::int64_t> since{0};  // steady_clock nanoseconds
    std::atomic<unsigned> serial{0};
    std::mutex mutex;
    std::condition_variable ended;
    bool ending = false;
    std::thread thread;  // last: it starts once the rest is made
};

// The module handle that runScenario gives the entry point.
inline constexpr std::uint64_t nativeModuleHandle = 0x180000000;
// The path that GetModuleFileNameW gives for it: a game folder's, so that the
// plugin's files lie beside it (PluginFiles).
inline constexpr const char* nativePluginPath = "C:\\Game\\TrafficSurge.asi";

// The native build's library: nativeModuleHandle, and the image of the
// program (or shared object) that holds entryPoint.
Library nativeLibrary(const void* entryPoint);

// A fault of the plugin's that a run caught: what and where, in the Windows
// runner's words ("access violation reading 0x10 at
// trafficsurge-module.so+0x1234", "the stack guard: a buffer on the plugin's
// stack was overrun, at trafficsurge-module.so+0x1234"), and the step it
// happened in: -1 the entry point, else the frame. what is "" when none was.
// id: which failure of the run's it is (run_failure.h); site: the plugin's
// place, where one is known; sanitizer: a sanitizer's finding.
struct PluginFault {
    std::string what;
    int step = 0;
    RunFailureId id = RunFailureId::none;
    std::string site;
    std::optional<SanitizerFinding> sanitizer;
};

// The native path's side of a run (run_driver.h): the plugin linked into the
// program (dllMain) or a shared object loaded for the run (modulePath) and
// unloaded after it, run on a session of its own.
struct PluginRun {
    BOOL (*dllMain)(HINSTANCE, DWORD, LPVOID) = nullptr;
    std::string modulePath;        // when not empty: loaded (loadPluginModule), and dllMain is its
    Watchdog* watchdog = nullptr;  // when given: told each handover, and the run's bounds set on it
    bool catchFaults = false;      // a fault of the plugin's ends the run (below)
    // The call past a frame's bound (maxFrameCalls) unwinds the script, and
    // the run ends with run.calls-per-frame, as under Wine.
    bool boundCalls = false;

    // What the run left: the fault caught, if any.
    PluginFault fault;

    PluginRun() = default;
    PluginRun(const PluginRun&) = delete;
    PluginRun& operator=(const PluginRun&) = delete;
    ~PluginRun();

    // The path's own.
    PluginModule module;
    std::unique_ptr<NativeSession> session;
    int tooManyCallsFrame = -1;
};

// Runs a scenario through the plugin linked into this program, as a loader
// and ScriptHookV would: the entry point with process attach, then thread
// attach and detach (one thread's start and end), then one frame
// per resumption, the scenario's changes applied before each. The calls are
// left in host.calls (or handed to host.onFrame); host.world starts as the
// scenario's world. Returns the frames run: fewer than the scenario's when
// the script returned. watchdog, if given, is told each time the plugin is
// handed control and gives it back. A script that ends (it returns, or is
// abandoned) ends the run after its frame.
// fault, if given, catches the plugin's faults (see above): one ends the run
// in the step it happened in, which is not counted among the frames run, and
// is described there. The plugin's state is then not to be trusted: the
// caller is to call nothing of it again, not even to unload it.
int runScenario(Host& host, const Scenario& scenario, BOOL (*dllMain)(HINSTANCE, DWORD, LPVOID),
                Watchdog* watchdog = nullptr, PluginFault* fault = nullptr);

}  // namespace sim

// The host's side of the stack guard of the plugin's shared object
// (module_stack_guard.cpp), which the program exports for it: the guard of
// the function that where returns into was found overwritten.
extern "C" [[noreturn]] void simStackGuardFailed(const void* where);
