#include "native_host.h"

#include <cstdio>
#include <cstdlib>

#include "../plugin/scripthook.h"

namespace sim {

thread_local bool insideHost = false;

namespace {
NativeSession* active = nullptr;

// Thrown from scriptWait when the session ends, to unwind the script.
struct StopScript {};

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
    stop();
    if (active == this) active = outer;
}

void NativeSession::start(void (*script)()) {
    stop();
    if (!script) script = registeredScript;
    stopping = finished = returned = scriptTurn = false;
    thread = std::thread([this, script] {
        {
            std::unique_lock<std::mutex> lock(mutex);
            turnChanged.wait(lock, [this] { return scriptTurn || stopping; });
            if (stopping) {
                finished = true;
                turnChanged.notify_all();
                return;
            }
        }
        bool left = false;
        try {
            script();
            left = true;
        } catch (const StopScript&) {
        }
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

void runScenario(Host& host, const Scenario& scenario, BOOL (*dllMain)(HINSTANCE, DWORD, LPVOID)) {
    host.world = scenario.world;
    NativeSession session(host);
    // Any non-null value serves as the module handle off Windows.
    dllMain(reinterpret_cast<HINSTANCE>(std::uintptr_t{0x180000000}), DLL_PROCESS_ATTACH, nullptr);
    session.start();
    for (int frame = 0; frame < scenario.frames; ++frame) {
        if (scenario.beforeFrame) scenario.beforeFrame(frame, host.world);
        session.runFrames(1);
        if (session.scriptReturned()) break;
    }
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
    time->dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
    time->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
}
}
