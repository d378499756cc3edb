// Runs the plugin's native build inside the simulated host: ScriptHookV's
// five functions and the two Windows ones are defined here and answered by
// the active Host. The script runs on a thread of its own; scriptWait hands
// control back, so a test runs exactly the frames it asks for.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "../plugin/platform.h"
#include "scenario.h"
#include "world.h"

namespace sim {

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

    // Starts script (by default the registered one) on its own thread; it
    // does not run until the first frame.
    void start(void (*script)() = nullptr);
    // Resumes the script n times; each time it runs until its next scriptWait.
    void runFrames(int n = 1);
    // Whether the script has left its function (it should never do so).
    bool scriptReturned() const { return returned; }

    Host& host;

private:
    void stop();
    friend void scriptWaitOnSession(NativeSession&, DWORD);

    NativeSession* outer;  // the session active before this one, restored after
    std::thread thread;
    std::mutex mutex;
    std::condition_variable turnChanged;
    bool scriptTurn = false;
    bool stopping = false;
    bool finished = false;
    bool returned = false;
};

// Runs a scenario through the plugin linked into this program, as a loader
// and ScriptHookV would: the entry point with process attach, then one frame
// per resumption, the scenario's changes applied before each. The calls are
// left in host.calls; host.world starts as the scenario's world.
void runScenario(Host& host, const Scenario& scenario, BOOL (*dllMain)(HINSTANCE, DWORD, LPVOID));

}  // namespace sim
