// Runs a plugin the way a script loader and ScriptHookV run it, inside a
// scripted world: LoadLibrary, the registered script on a fiber of its own
// resumed once per frame, then FreeLibrary. Every call that the plugin makes
// into its host is recorded.
//
// Every piece of the plugin's code runs on a fiber of its own: the load and
// the unload (its DllMain) as well as the script. When the plugin fails in
// one (a fault, an exception it does not catch, ExitProcess, or no return to
// the host within the timeout), control comes back to the runner's fiber,
// which ends the run with what happened and where; the plugin's fiber is
// never resumed.
//
//   runner PLUGIN.asi -- SIMULATOR-ARGUMENTS...
//   runner PLUGIN.asi --case NAME [--frames N] [--trace FILE] [--thread] [--loads N] [--timeout SECONDS]
//          [--memory MB]
//   runner PLUGIN.asi --check-plugin
//
// The first form is ./surge sim under Wine: everything after "--" is the
// simulator's own command line (simhost/sim_cli.h), read, refused, run and
// reported exactly as the native simulator does, once the plugin's file is
// found loadable (simhost/sources/plugin_file.h). The plugin path is the
// runner's alone and comes first. "-- --serve FOLDER" runs many such command
// lines, read from standard input, one after another (./surge hunt): the
// plugin is unloaded after each and loaded afresh for the next, its DllMain
// run again, the script's fiber of the last run discarded and the world, the
// clock and the keyboard made anew; a run in which the plugin failed is the
// process's last.
//
// Under the first form one thread is started and ended after the load,
// before the first frame, so that the loader calls the plugin's entry point
// for thread attach and detach as a real host's threads make it.
//
// The second form is the end-to-end tests' load harness. --thread starts
// and ends that thread there too; --loads N loads, runs and unloads the
// plugin N times in the one process, as --serve does. It prints a report, a
// block a load, one line each:
//   load module=0x...                                 LoadLibrary's handle
//   register module=0x... script=0x... inside=0|1     one per scriptRegister
//   entry reason=R result=N calls=N thread=loader|other
//                                                     one per entry point call
//                                                     that the loader made
//   frames N                                          frames run
//
// Exit status of the harness: 0 fine; 1 the plugin failed (a fault, an
// uncaught exception, it ended the process, it did not return within the
// timeout, it passed the memory bound or the calls' bound of a frame); 2 bad command line; 3 the plugin did not load
// (or imports what nobody exports, or lacks the imports the world answers); 4 no script registered; 5 a native outside
// the table was called; 6 the script returned.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "hooks.h"
#include "imports.h"
#include "simhost/run/run_driver.h"
#include "simhost/run/sim_cli.h"
#include "simhost/sources/cases.h"
#include "simhost/sources/scenario_file.h"
#include "simhost/trace/trace.h"
#include "simhost/world/host.h"

namespace {

// The harness's command line.
struct Options {
    std::string plugin;
    std::string caseName;
    int frames = -1;    // -1: as many as the case has
    std::string trace;  // empty: no trace written
    bool thread = false;
    int loads = 1;                      // loaded, run and unloaded this many times in the process
    int timeout = sim::defaultTimeout;  // seconds
    int memory = sim::defaultMemory;    // MB
};

// Fills options from the command line; returns what is wrong, or "".
std::string parseArguments(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string text;
        if (arg == "--case") {
            if (!value(options.caseName)) return "--case needs a name";
        } else if (arg == "--trace") {
            if (!value(options.trace)) return "--trace needs a file";
        } else if (arg == "--frames") {
            char* end = nullptr;
            if (!value(text)) return "--frames needs a count";
            const long n = std::strtol(text.c_str(), &end, 10);
            if (*end || text.empty() || n < 0 || n > 1000000) return "--frames needs a count from 0 to 1000000";
            options.frames = static_cast<int>(n);
        } else if (arg == "--thread") {
            options.thread = true;
        } else if (arg == "--loads") {
            char* end = nullptr;
            if (!value(text)) return "--loads needs a count";
            const long n = std::strtol(text.c_str(), &end, 10);
            if (*end || text.empty() || n < 1 || n > 100) return "--loads needs a count from 1 to 100";
            options.loads = static_cast<int>(n);
        } else if (arg == "--timeout") {
            char* end = nullptr;
            if (!value(text)) return "--timeout needs a number of seconds";
            const long n = std::strtol(text.c_str(), &end, 10);
            if (*end || text.empty() || n < 1 || n > sim::maxTimeout) return "--timeout needs seconds from 1 to 86400";
            options.timeout = static_cast<int>(n);
        } else if (arg == "--memory") {
            char* end = nullptr;
            if (!value(text)) return "--memory needs a number of megabytes";
            const long n = std::strtol(text.c_str(), &end, 10);
            if (*end || text.empty() || n < sim::minMemory || n > sim::maxMemory)
                return "--memory needs megabytes from 16 to 1048576";
            options.memory = static_cast<int>(n);
        } else if (arg.rfind("--", 0) == 0) {
            return "unknown option " + arg;
        } else if (options.plugin.empty()) {
            options.plugin = arg;
        } else {
            return "more than one plugin given";
        }
    }
    if (options.plugin.empty()) return "no plugin given";
    if (options.caseName.empty()) return "no case given";
    return "";
}

// The loader's structures, as far as this program reads them.
struct UnicodeString {
    USHORT length;  // in bytes
    USHORT maximumLength;
    PWSTR buffer;
};
struct DllNotificationData {
    ULONG flags;
    const UnicodeString* fullDllName;
    const UnicodeString* baseDllName;
    PVOID dllBase;
    ULONG sizeOfImage;
};
struct LoaderEntry {  // the head of the loader's record of one module
    LIST_ENTRY links[3];
    PVOID dllBase;
    PVOID entryPoint;
};
constexpr ULONG dllLoaded = 1;
using DllNotification = VOID(CALLBACK*)(ULONG reason, const DllNotificationData* data, PVOID context);
using RegisterDllNotification = LONG(NTAPI*)(ULONG flags, DllNotification callback, PVOID context, PVOID* cookie);
using UnregisterDllNotification = LONG(NTAPI*)(PVOID cookie);
using FindEntryForAddress = LONG(NTAPI*)(PVOID address, LoaderEntry** entry);
using EntryPoint = BOOL(WINAPI*)(HINSTANCE, DWORD, LPVOID);

struct Registration {
    HMODULE module;
    void (*script)();
};
struct EntryCall {
    DWORD reason;
    BOOL result;
    std::size_t calls;  // host calls made during it
    bool loaderThread;
};

// What ended the plugin's part of a run early.
enum class Fault { none, exception, exitProcess, abort, noReturn, memory, tooManyCalls };

// One run's state: the hooks below are plain functions, so it is global.
sim::Host* host = nullptr;
std::wstring pluginBaseName;
std::string pluginPath;
DWORD mainThread = 0;
HANDLE mainThreadHandle = nullptr;
LPVOID runnerFiber = nullptr;
LPVOID scriptFiber = nullptr;
std::vector<Registration> registrations;
std::vector<EntryCall> entryCalls;
EntryPoint pluginEntry = nullptr;
HMODULE loadedPlugin = nullptr;
DWORD loadError = 0;
EXCEPTION_RECORD loadException{};  // the last one raised in the load
std::string loadExceptionPlace;    // and where: the failed load unmaps the plugin
bool scriptRunning = false;        // the script fiber has control
bool scriptReturned = false;
const char* messagePrefix = "runner";
int timeoutSeconds = sim::defaultTimeout;
int memoryMb = sim::defaultMemory;
bool runnerEnding = false;  // the runner itself ends the process
bool simulating = false;    // ./surge sim's runs: their record is written as the process ends

// Shared with the watchdog thread. step: what the plugin was last handed
// (sim::stepLoad, sim::stepUnload or a frame's number), since when and how
// many handovers there have been.
volatile LONG pluginHasControl = 0;  // its code runs on the main thread
volatile LONG insideHost = 0;        // a host function that it called runs
volatile LONG step = sim::stepLoad;
volatile ULONGLONG stepSince = 0;
volatile LONG stepSerial = 0;
HANDLE controlBack = nullptr;  // set once a failed step has given control back

// How the plugin failed, and in which step.
Fault fault = Fault::none;
EXCEPTION_RECORD faultRecord{};
UINT exitStatus = 0;
LONG faultStep = sim::stepLoad;

std::string hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// An address as module+offset, or bare when no module holds it.
std::string placeOf(const void* address) {
    HMODULE module = nullptr;
    char path[MAX_PATH];
    if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCSTR>(address), &module) &&
        GetModuleFileNameA(module, path, sizeof path) > 0) {
        const std::string name = path;
        const std::size_t slash = name.find_last_of("/\\");
        return name.substr(slash == std::string::npos ? 0 : slash + 1) + "+" +
               hex(reinterpret_cast<std::uintptr_t>(address) - reinterpret_cast<std::uintptr_t>(module));
    }
    return hex(reinterpret_cast<std::uintptr_t>(address));
}

// The exception codes of C++ throws: GCC's and Visual C++'s.
constexpr DWORD gccThrow = 0x20474343, msvcThrow = 0xE06D7363;

// A place as a failure's site: in a module, or none.
std::string siteOf(const std::string& place) { return place.rfind("0x", 0) == 0 ? "" : place; }

// An exception as the run's failure in step: what, where and which. place:
// where it was raised, when that is no longer to be found from the address.
sim::RunFailure exceptionFailure(const EXCEPTION_RECORD& r, int step, const std::string& place = "") {
    const std::string raised = place.empty() ? placeOf(r.ExceptionAddress) : place;
    sim::RunFailure failure = sim::runFailure(sim::RunFailureId::crash, "", step, siteOf(raised));
    const auto described = [&r, &raised, &failure]() -> std::string {
        switch (r.ExceptionCode) {
            case EXCEPTION_ACCESS_VIOLATION: {
                if (r.NumberParameters < 2) return sim::faultText(sim::CpuFault::accessViolation, raised);
                const ULONG_PTR how = r.ExceptionInformation[0];
                return sim::faultText(sim::CpuFault::accessViolation, raised,
                                      how == 0   ? "reading"
                                      : how == 8 ? "executing"
                                                 : "writing",
                                      r.ExceptionInformation[1]);
            }
            case EXCEPTION_STACK_OVERFLOW: return sim::faultText(sim::CpuFault::stackOverflow, raised);
            case EXCEPTION_ILLEGAL_INSTRUCTION: return sim::faultText(sim::CpuFault::illegalInstruction, raised);
            case EXCEPTION_PRIV_INSTRUCTION: return sim::faultText(sim::CpuFault::privilegedInstruction, raised);
            case EXCEPTION_INT_DIVIDE_BY_ZERO: return sim::faultText(sim::CpuFault::integerDivision, raised);
            case gccThrow:
            case msvcThrow:
                failure.id = sim::RunFailureId::exception;
                failure.site.clear();  // raised by the C++ runtime, not where the plugin threw
                return sim::exceptionThrownOut();
            case STATUS_STACK_BUFFER_OVERRUN: {
                // The plugin's stack guard gives where it failed: the return
                // address into the function whose guard was overwritten.
                const bool located = r.NumberParameters >= 2 && r.ExceptionInformation[1] != 0;
                const std::string guard =
                    located ? placeOf(reinterpret_cast<const void*>(r.ExceptionInformation[1])) : raised;
                failure.id = sim::RunFailureId::stackGuard;
                failure.site = siteOf(guard);
                return sim::stackGuardOverrun(guard);
            }
            default: return "exception " + hex(r.ExceptionCode) + " at " + raised;
        }
    };
    failure.message = sim::inStep(described(), step);
    return failure;
}

sim::RunFailure faultFailure() {
    switch (fault) {
        case Fault::exception: return exceptionFailure(faultRecord, faultStep);
        case Fault::exitProcess:
            return sim::runFailure(
                sim::RunFailureId::exit,
                sim::processEnded(exitStatus == STILL_ACTIVE ? std::nullopt : std::optional<std::uint32_t>(exitStatus),
                                  faultStep),
                faultStep);
        case Fault::abort: return sim::runFailure(sim::RunFailureId::abort, sim::calledAbort(faultStep), faultStep);
        case Fault::noReturn:
            return sim::runFailure(sim::RunFailureId::time, sim::notReturned(timeoutSeconds, faultStep), faultStep);
        case Fault::memory:
            return sim::runFailure(sim::RunFailureId::memory, sim::memoryPassed(memoryMb, faultStep), faultStep);
        case Fault::tooManyCalls:
            return sim::runFailure(sim::RunFailureId::callsPerFrame, sim::tooManyCalls(faultStep), faultStep);
        case Fault::none: break;
    }
    return {};
}

// Says what failed and ends the process, from wherever that is: through the
// system alone, as another thread may hold the C library's locks.
[[noreturn]] void endProcessWithFault() {
    const sim::RunFailure failure = faultFailure();
    if (simulating) sim::abandonRun(failure);
    const std::string line = std::string(messagePrefix) + ": " + failure.message + "\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    TerminateProcess(GetCurrentProcess(), 1);
    for (;;) Sleep(INFINITE);
}

// The plugin failed where the main thread runs now. On one of the plugin's
// fibers, control goes back to the runner's, which ends the run; anywhere
// else (a thread of the plugin's own, the runner's own code) there is
// nothing to go back to, and the process ends here.
[[noreturn]] void failHere(Fault kind) {
    fault = kind;
    faultStep = step;
    if (GetCurrentThreadId() == mainThread && runnerFiber && GetCurrentFiber() != runnerFiber)
        SwitchToFiber(runnerFiber);
    endProcessWithFault();
}

// Where the watchdog sends a main thread that the plugin does not give back.
void abandonStep() { failHere(Fault::noReturn); }

// The host's record of the frame is full: called from inside the plugin's
// call, on its fiber, which is abandoned as after a fault.
void tooManyCalls(int) { failHere(Fault::tooManyCalls); }

// Stack overflows are reported from the overflowing stack: keep room for it.
void guardStack() {
    ULONG guarantee = 64 * 1024;
    SetThreadStackGuarantee(&guarantee);
}

// Marks a host function called by the plugin, during which the watchdog
// leaves the main thread alone. Plain stores: the watchdog reads the flag
// with the thread suspended.
struct InHost {
    InHost() { insideHost = 1; }
    ~InHost() { insideHost = 0; }
};

SHORT WINAPI keyState(int vk) {
    InHost inside;
    host->callFrom(__builtin_return_address(0));
    return host->getAsyncKeyState(vk);
}

void WINAPI systemTime(LPFILETIME time) {
    InHost inside;
    host->callFrom(__builtin_return_address(0));
    const std::uint64_t ticks = host->getSystemTimeAsFileTime();
    time->dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
    time->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
}

// The plugin's files beside it, as the run gives them (sim::PluginFiles):
// every file it opens is the host's to answer. A handle the host did not give
// (the C runtime's own, closed through the same import) goes to Windows.
HANDLE WINAPI pluginCreateFile(LPCWSTR path, DWORD access, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
    InHost inside;
    std::uint32_t error = 0;
    const std::uint64_t handle = host->files.open(sim::narrowPath(path), (access & GENERIC_WRITE) != 0, error);
    if (handle) return reinterpret_cast<HANDLE>(handle);
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

BOOL WINAPI pluginReadFile(HANDLE file, LPVOID into, DWORD bytes, LPDWORD got, LPOVERLAPPED overlapped) {
    InHost inside;
    const auto handle = reinterpret_cast<std::uintptr_t>(file);
    if (!host->files.owns(handle)) return ReadFile(file, into, bytes, got, overlapped);
    std::uint32_t n = 0;
    const bool read = host->files.read(handle, into, bytes, n);
    if (got) *got = n;
    return read;
}

BOOL WINAPI pluginWriteFile(HANDLE file, LPCVOID from, DWORD bytes, LPDWORD put, LPOVERLAPPED overlapped) {
    InHost inside;
    const auto handle = reinterpret_cast<std::uintptr_t>(file);
    if (!host->files.owns(handle)) return WriteFile(file, from, bytes, put, overlapped);
    std::uint32_t n = 0, error = 0;
    const bool written = host->files.write(handle, from, bytes, n, error);
    if (put) *put = n;
    if (!written) SetLastError(error);
    return written;
}

BOOL WINAPI pluginCloseHandle(HANDLE file) {
    InHost inside;
    const auto handle = reinterpret_cast<std::uintptr_t>(file);
    return host->files.owns(handle) ? host->files.close(handle) : CloseHandle(file);
}

// The plugin's ExitProcess: the run ends as a failure with its status.
void WINAPI pluginExitProcess(UINT status) {
    exitStatus = status;
    failHere(Fault::exitProcess);
}

// And the C library's exit and _exit, which would end it just the same.
void pluginExit(int status) { pluginExitProcess(static_cast<UINT>(status)); }

// And abort, which std::terminate calls too.
void pluginAbort() { failHere(Fault::abort); }

void onScriptRegister(HMODULE module, void (*script)(), const void* site) {
    InHost inside;
    host->callFrom(site);
    host->scriptRegister(reinterpret_cast<std::uintptr_t>(module), reinterpret_cast<std::uintptr_t>(script));
    registrations.push_back({module, script});
}

// The world's stackPattern below the script's frame, on its own stack as
// it is handed control; the stack's committed part bounds it.
void fillScriptStack() {
    if (const std::uint32_t pattern = host->world.stackPattern)
        sim::fillStackBelow(pattern, reinterpret_cast<const NT_TIB*>(NtCurrentTeb())->StackLimit);
}

void onScriptWait(DWORD ms, const void* site) {
    // Outside the script (at load, on another thread) there is nothing to
    // give control back to: the call is recorded and returns.
    const bool givesBack = scriptRunning && GetCurrentThreadId() == mainThread;
    if (givesBack) InterlockedExchange(&pluginHasControl, 0);
    {
        InHost inside;
        host->callFrom(site);
        host->scriptWait(static_cast<std::uint32_t>(ms));
    }
    if (!givesBack) return;
    SwitchToFiber(runnerFiber);
    fillScriptStack();
}

void onNativeInit(std::uint64_t hash) {
    InHost inside;
    host->nativeInit(hash);
}
void onNativePush64(std::uint64_t value) {
    InHost inside;
    host->nativePush64(value);
}
std::uint64_t* onNativeCall(const void* site) {
    InHost inside;
    host->callFrom(site);
    return host->nativeCall();
}

// ExitProcess reached by any other way (a thread of the plugin's, a function
// found by GetProcAddress): ScriptHookV.dll is told as the process
// detaches it. The status is not to be had by then.
void onProcessEnding() {
    if (runnerEnding) return;
    DWORD status = STILL_ACTIVE;
    GetExitCodeProcess(GetCurrentProcess(), &status);
    exitStatus = status;
    fault = Fault::exitProcess;
    faultStep = step;
    endProcessWithFault();
}

// Stands in for the plugin's entry point in the loader's record, so that
// every call the loader makes is seen with its result.
BOOL WINAPI watchedEntry(HINSTANCE module, DWORD reason, LPVOID reserved) {
    const std::size_t before = host->callCount;
    const BOOL result = pluginEntry(module, reason, reserved);
    entryCalls.push_back({reason, result, host->callCount - before, GetCurrentThreadId() == mainThread});
    return result;
}

// Points the plugin's keyboard, clock, files, exit and abort imports at the
// world and the runner; false when it lacks the keyboard or the clock.
bool redirectImports(HMODULE plugin) {
    const int keySlots =
        sim::redirectImport(plugin, "USER32.dll", "GetAsyncKeyState", reinterpret_cast<const void*>(keyState));
    const int clockSlots = sim::redirectImport(plugin, "KERNEL32.dll", "GetSystemTimeAsFileTime",
                                               reinterpret_cast<const void*>(systemTime));
    sim::redirectImport(plugin, "KERNEL32.dll", "ExitProcess", reinterpret_cast<const void*>(pluginExitProcess));
    // Its files, where it has them (a plugin of an earlier revision has none).
    sim::redirectImport(plugin, "KERNEL32.dll", "CreateFileW", reinterpret_cast<const void*>(pluginCreateFile));
    sim::redirectImport(plugin, "KERNEL32.dll", "ReadFile", reinterpret_cast<const void*>(pluginReadFile));
    sim::redirectImport(plugin, "KERNEL32.dll", "WriteFile", reinterpret_cast<const void*>(pluginWriteFile));
    sim::redirectImport(plugin, "KERNEL32.dll", "CloseHandle", reinterpret_cast<const void*>(pluginCloseHandle));
    for (const char* exit : {"exit", "_exit"})
        sim::redirectImport(plugin, "msvcrt.dll", exit, reinterpret_cast<const void*>(pluginExit));
    sim::redirectImport(plugin, "msvcrt.dll", "abort", reinterpret_cast<const void*>(pluginAbort));
    return keySlots > 0 && clockSlots > 0;
}

// Called by the loader once the plugin is mapped and its imports bound,
// before its entry point runs: the entry point is wrapped and the imports
// redirected already, so that a poll made at load is seen too.
VOID CALLBACK onDllNotification(ULONG reason, const DllNotificationData* data, PVOID) {
    if (reason != dllLoaded || pluginEntry) return;
    const UnicodeString& name = *data->baseDllName;
    const std::size_t length = name.length / sizeof(wchar_t);
    if (length != pluginBaseName.size() || _wcsnicmp(name.buffer, pluginBaseName.c_str(), length) != 0) return;
    auto find = reinterpret_cast<FindEntryForAddress>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "LdrFindEntryForAddress")));
    LoaderEntry* entry = nullptr;
    if (!find || find(data->dllBase, &entry) != 0 || !entry || !entry->entryPoint) return;
    const auto base = reinterpret_cast<std::uintptr_t>(data->dllBase);
    host->library = {base, base, base + data->sizeOfImage};
    sim::namePluginImage(std::string(pluginBaseName.begin(), pluginBaseName.end()));
    redirectImports(static_cast<HMODULE>(data->dllBase));
    pluginEntry = reinterpret_cast<EntryPoint>(entry->entryPoint);
    entry->entryPoint = reinterpret_cast<PVOID>(watchedEntry);
}

// Commits the first stackFillDepth bytes of the script's stack (the probe
// of a frame this large touches each page in turn), so that the first
// frame's fill reaches as deep as the later ones'.
[[gnu::noinline]] void commitScriptStack() {
    volatile char area[sim::stackFillDepth + 4096];
    area[0] = 0;
}

void CALLBACK scriptFiberMain(LPVOID) {
    guardStack();
    commitScriptStack();
    fillScriptStack();
    registrations.back().script();
    scriptReturned = true;
    for (;;) SwitchToFiber(runnerFiber);
}

// The load and the unload, each on a fiber of its own.
void (*stepAction)() = nullptr;

void CALLBACK stepFiberMain(LPVOID) {
    guardStack();
    stepAction();
    for (;;) SwitchToFiber(runnerFiber);
}

// While the plugin loads, every free range of the address space below
// 4 GiB is reserved, so that the loader maps it above (relocated, if its
// image base lies below): a module handle cut to 32 bits then shows.
std::vector<void*> reserveLowMemory() {
    std::vector<void*> reserved;
    constexpr std::uintptr_t limit = std::uintptr_t{1} << 32;
    MEMORY_BASIC_INFORMATION info;
    for (std::uintptr_t at = 0x10000; at < limit && VirtualQuery(reinterpret_cast<void*>(at), &info, sizeof info);) {
        const auto base = reinterpret_cast<std::uintptr_t>(info.BaseAddress);
        const std::uintptr_t end = std::min(base + info.RegionSize, limit);
        if (info.State == MEM_FREE) {
            // Reservations start on the allocation granularity (64 KiB).
            const std::uintptr_t first = (base + 0xFFFF) & ~std::uintptr_t{0xFFFF};
            if (first < end)
                if (void* p = VirtualAlloc(reinterpret_cast<void*>(first), end - first, MEM_RESERVE, PAGE_NOACCESS))
                    reserved.push_back(p);
        }
        if (end <= at) break;
        at = end;
    }
    return reserved;
}

// Where the plugin's file asks to be mapped (0 when unknown: the harness).
std::uint64_t pluginImageBase = 0;
std::uint32_t pluginImageSize = 0;

// Whether the loader maps the plugin at its own base, above 4 GiB: it does
// when that range is free, and then the reservations below change nothing
// (under Wine, making them costs a seed a fifth of a millisecond).
bool mapsItselfAbove() {
    constexpr std::uint64_t limit = std::uint64_t{1} << 32;
    MEMORY_BASIC_INFORMATION info;
    if (pluginImageBase < limit || pluginImageSize == 0 ||
        !VirtualQuery(reinterpret_cast<void*>(pluginImageBase), &info, sizeof info) || info.State != MEM_FREE)
        return false;
    return reinterpret_cast<std::uintptr_t>(info.BaseAddress) + info.RegionSize >= pluginImageBase + pluginImageSize;
}

void loadStep() {
    const std::vector<void*> reserved = mapsItselfAbove() ? std::vector<void*>{} : reserveLowMemory();
    loadedPlugin = LoadLibraryA(pluginPath.c_str());
    loadError = GetLastError();
    for (void* p : reserved) VirtualFree(p, 0, MEM_RELEASE);
}

void unloadStep() {
    FreeLibrary(loadedPlugin);
    loadedPlugin = nullptr;
}

// Gives the main thread to one of the plugin's fibers for one step; false
// when the plugin failed in it (the fiber is then left as it stands).
bool handOver(LPVOID fiber, LONG what) {
    step = what;
    stepSince = GetTickCount64();
    InterlockedIncrement(&stepSerial);
    InterlockedExchange(&pluginHasControl, 1);
    SwitchToFiber(fiber);
    InterlockedExchange(&pluginHasControl, 0);
    if (fault == Fault::none) return true;
    SetEvent(controlBack);
    return false;
}

// Runs action on a fresh fiber as step what; false when no fiber could be
// made. failed: the plugin failed in it.
bool runStep(void (*action)(), LONG what, bool& failed) {
    stepAction = action;
    LPVOID fiber = CreateFiber(0, stepFiberMain, nullptr);
    if (!fiber) return false;
    failed = !handOver(fiber, what);
    if (!failed) DeleteFiber(fiber);
    return true;
}

// Takes the main thread back from a plugin that has kept it for longer than
// the timeout: it is sent, on the plugin's own stack, to abandonStep, which
// switches to the runner's fiber. A thread that waits in the system may not
// take the new place; then the run is ended from here. A process past its
// memory bound is ended from here at once, its outputs unwritten: the
// plugin holds the memory, and may be taking more as the outputs are made.
DWORD WINAPI watchdog(LPVOID started) {
    // By now the thread's start has been through the loader, whose lock a
    // plugin that hangs in DllMain holds for ever.
    SetEvent(static_cast<HANDLE>(started));
    for (;;) {
        // Every 10 ms: a frame that allocates fast gets little past the bound.
        Sleep(10);
        if (sim::pastMemory(memoryMb)) {
            fault = Fault::memory;
            faultStep = step;
            endProcessWithFault();
        }
        // Read each time: the runs of one process may each have their own.
        const ULONGLONG limit = static_cast<ULONGLONG>(timeoutSeconds) * 1000;
        const LONG serial = stepSerial;
        if (!pluginHasControl || GetTickCount64() - stepSince < limit) continue;
        if (SuspendThread(mainThreadHandle) == static_cast<DWORD>(-1)) continue;
        CONTEXT context{};
        context.ContextFlags = CONTEXT_FULL;
        if (!pluginHasControl || insideHost || serial != stepSerial || !GetThreadContext(mainThreadHandle, &context)) {
            ResumeThread(mainThreadHandle);
            continue;
        }
        context.Rsp = ((context.Rsp - 4096) & ~static_cast<DWORD64>(15)) - 8;  // as after a call
        context.Rip = reinterpret_cast<DWORD64>(abandonStep);
        const bool moved = SetThreadContext(mainThreadHandle, &context) != 0;
        ResumeThread(mainThreadHandle);
        if (!moved || WaitForSingleObject(controlBack, 3000) != WAIT_OBJECT_0) {
            fault = Fault::noReturn;
            faultStep = step;
            endProcessWithFault();
        }
        // Never ends: a thread's end would call into the plugin's entry point.
        for (;;) Sleep(INFINITE);
    }
}

// Sees every exception first. A stack overflow is the plugin's at once:
// there is little stack left to look further with. Any other may be caught
// by whoever raised it (the plugin, or the system's code it called) and is
// judged when nobody did; at load Wine's loader catches what the entry point
// lets out and fails the load with its code, so it is kept to name it then.
LONG CALLBACK onVectoredException(EXCEPTION_POINTERS* info) {
    if (GetCurrentThreadId() != mainThread || GetCurrentFiber() == runnerFiber) return EXCEPTION_CONTINUE_SEARCH;
    if (info->ExceptionRecord->ExceptionCode != EXCEPTION_STACK_OVERFLOW) {
        if (step == sim::stepLoad) {
            loadException = *info->ExceptionRecord;
            loadExceptionPlace = placeOf(loadException.ExceptionAddress);
        }
        return EXCEPTION_CONTINUE_SEARCH;
    }
    faultRecord = *info->ExceptionRecord;
    failHere(Fault::exception);
}

LONG WINAPI onUnhandledException(EXCEPTION_POINTERS* info) {
    faultRecord = *info->ExceptionRecord;
    failHere(Fault::exception);
}

// The thread that a run starts after the load (sim::PluginRun::startThread)
// ends inside its own attach, once every DLL and the plugin have seen it:
// Wine 8 clears the 960 KB below a new thread's stack pointer after the
// attach and before the thread's function runs, about 0.7 ms of fresh pages
// a run, which short seeds pay over and over. The plugin sees the same
// attach and detach on that thread either way. The loader holds its lock
// once around the attach; it is handed back before the thread ends, as the
// loader would have. Should the lock not be held so (another Windows), the
// thread runs its function as any does.
volatile DWORD endingThread = 0;

DWORD WINAPI emptyThread(LPVOID) { return 0; }

CRITICAL_SECTION* loaderLock() {
    // The process environment block (at 0x60 in the thread's block) and its
    // LoaderLock at 0x110, on x64.
    const auto* peb = reinterpret_cast<const char*>(__readgsqword(0x60));
    return *reinterpret_cast<CRITICAL_SECTION* const*>(peb + 0x110);
}

void NTAPI onThreadEvent(PVOID, DWORD reason, PVOID) {
    if (reason != DLL_THREAD_ATTACH || GetCurrentThreadId() != endingThread) return;
    CRITICAL_SECTION* lock = loaderLock();
    if (!lock || lock->OwningThread != ULongToHandle(GetCurrentThreadId()) || lock->RecursionCount != 1) return;
    LeaveCriticalSection(lock);
    ExitThread(0);
}

std::wstring baseNameOf(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\:");
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    return std::wstring(base.begin(), base.end());
}

bool writeTrace(const std::string& path, int frames, int ran, const std::string& failure) {
    if (path.empty()) return true;
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) return false;
    int waits = 0;
    std::uint64_t records = 0;
    for (const sim::Call& call : host->calls) {
        std::fprintf(out, "%s\n", sim::traceLine(call).c_str());
        if (call.fn == sim::Fn::scriptWait) ++waits;
        if (call.fn != sim::Fn::scriptRegister) ++records;
    }
    const sim::TraceEnd end = sim::runEnd(waits, records, frames, ran, failure);
    std::fprintf(out, "%s\n", sim::endLine(end).c_str());
    return std::fclose(out) == 0;
}

std::uintptr_t imageEnd(HMODULE module) {
    const auto base = reinterpret_cast<std::uintptr_t>(module);
    const auto* nt =
        reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + reinterpret_cast<const IMAGE_DOS_HEADER*>(module)->e_lfanew);
    return base + nt->OptionalHeader.SizeOfImage;
}

// end: where the plugin's image ended while it was loaded.
void report(HMODULE module, std::uintptr_t end, int frames) {
    const auto base = reinterpret_cast<std::uintptr_t>(module);
    std::printf("load module=%p\n", static_cast<void*>(module));
    for (const Registration& r : registrations) {
        const auto script = reinterpret_cast<std::uintptr_t>(r.script);
        std::printf("register module=%p script=%p inside=%d\n", static_cast<void*>(r.module),
                    reinterpret_cast<void*>(script), script >= base && script < end ? 1 : 0);
    }
    for (const EntryCall& e : entryCalls)
        std::printf("entry reason=%lu result=%d calls=%zu thread=%s\n", e.reason, e.result, e.calls,
                    e.loaderThread ? "loader" : "other");
    std::printf("frames %d\n", frames);
    std::fflush(stdout);
}

// The system's words for a load error, without the line end.
std::string errorText(DWORD error) {
    char text[512] = "";
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                                   sizeof text, nullptr);
    std::string words(text, n);
    // The text may name the file as an insert that is not filled in.
    for (std::size_t at; (at = words.find("%1")) != std::string::npos;) words.replace(at, 2, "the file");
    while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == ' ')) words.pop_back();
    return words;
}

// Whether the load's error is that of an exception code: Wine gives the
// code itself, or the error it maps to.
bool loadFailedWith(DWORD code) {
    using ToError = ULONG(WINAPI*)(LONG status);
    auto toError = reinterpret_cast<ToError>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "RtlNtStatusToDosError")));
    return loadError == code || (toError && loadError == toError(static_cast<LONG>(code)));
}

// What serves every load of the process: the runner's fiber and the
// watchdog, made once; "" or what could not be made.
std::string setUpProcess() {
    static std::string failure = [] {
        mainThread = GetCurrentThreadId();
        runnerFiber = ConvertThreadToFiber(nullptr);
        if (!runnerFiber) return std::string("cannot make the main thread a fiber");
        // Running before the plugin loads, so that the plugin never sees its
        // thread.
        controlBack = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (!controlBack || !DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(),
                                             &mainThreadHandle, 0, FALSE, DUPLICATE_SAME_ACCESS))
            return std::string("cannot watch the main thread");
        HANDLE started = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        HANDLE watcher = started ? CreateThread(nullptr, 0, watchdog, started, 0, nullptr) : nullptr;
        // Bounded: a thread that cannot start in a minute will not.
        if (!watcher || WaitForSingleObject(started, 60000) != WAIT_OBJECT_0)
            return std::string("cannot start the watchdog");
        CloseHandle(watcher);
        CloseHandle(started);
        return std::string();
    }();
    return failure;
}

// Each load starts as the process's first did: nothing is known of the
// plugin, ScriptHookV.dll's hooks are installed anew. (A load after a
// failed one never comes: the process ends with the failure.)
void forgetLastLoad() {
    const SimHooks hooks{onScriptRegister, onScriptWait, onNativeInit, onNativePush64, onNativeCall, onProcessEnding};
    simInstall(&hooks);
    registrations.clear();
    entryCalls.clear();
    pluginEntry = nullptr;
    loadedPlugin = nullptr;
    loadError = 0;
    loadException = EXCEPTION_RECORD{};
    loadExceptionPlace.clear();
    scriptFiber = nullptr;
    scriptRunning = false;
    scriptReturned = false;
    step = sim::stepLoad;
}

// The host's own failures to set up a run, and a plugin it refuses, at load.
sim::RunFailure hostFailure(const std::string& what) {
    return sim::runFailure(sim::RunFailureId::host, what, sim::stepLoad);
}
sim::RunFailure refused(const std::string& what) {
    return sim::runFailure(sim::RunFailureId::pluginRefused, what, sim::stepLoad);
}

}  // namespace

// The runner's side of a run (simhost/run/run_driver.h): LoadLibrary and
// FreeLibrary on fibers of their own, the script on its fiber. The driver's
// steps are the runner's: the plugin's code runs on the main thread, and
// the hooks reach the host through the globals above.
struct sim::PluginRun {
    std::string path;
    bool startThread = false;  // one thread started and ended after the load
    // What the run left, for the harness: its exit status, the plugin's
    // handle and where its image ended while it was loaded.
    int status = 3;
    HMODULE plugin = nullptr;
    std::uintptr_t end = 0;
};

sim::RunFailure sim::loadPlugin(PluginRun& run, Host& h, const RunBounds& bounds) {
    host = &h;
    timeoutSeconds = bounds.timeout;
    memoryMb = bounds.memory;
    run.status = 3;
    host->onTooManyCalls = ::tooManyCalls;
    const std::string unready = setUpProcess();
    if (!unready.empty()) return hostFailure(unready);
    forgetLastLoad();

    pluginPath = run.path;
    pluginBaseName = baseNameOf(run.path);
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    auto registerNotification = reinterpret_cast<RegisterDllNotification>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrRegisterDllNotification")));
    auto unregisterNotification = reinterpret_cast<UnregisterDllNotification>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrUnregisterDllNotification")));
    PVOID cookie = nullptr;
    if (!registerNotification || !unregisterNotification ||
        registerNotification(0, onDllNotification, nullptr, &cookie) != 0)
        return hostFailure("cannot watch the loader");

    bool failed = false;
    if (!runStep(loadStep, stepLoad, failed)) return hostFailure("cannot make a fiber for the load");
    unregisterNotification(cookie);
    if (failed) {
        run.status = 1;
        return faultFailure();
    }
    HMODULE plugin = run.plugin = loadedPlugin;
    if (!plugin && loadException.ExceptionCode && loadFailedWith(loadException.ExceptionCode)) {
        run.status = 1;
        return exceptionFailure(loadException, stepLoad, loadExceptionPlace);
    }
    if (!plugin)
        return refused(run.path + ": the plugin did not load: LoadLibrary failed with error " +
                       std::to_string(loadError) + " (" + errorText(loadError) + ")");
    if (!pluginEntry) return hostFailure("the loader never reported the plugin before its entry point ran");
    // Loaded by the first load, kept for the next ones: they start where a
    // fresh process's first load would, with the system's DLLs in place.
    pinImportedModules(plugin);
    const std::vector<std::string> missing = unresolvedImports(plugin);
    if (!missing.empty()) {
        std::string names;
        for (const std::string& name : missing) names += " " + name;
        return refused("the plugin imports functions that nobody exports:" + names);
    }
    // Redirected at load already; done again as the check that both exist.
    if (!redirectImports(plugin))
        return refused("the plugin does not import GetAsyncKeyState and GetSystemTimeAsFileTime");
    run.status = 4;
    if (registrations.empty()) return refused("the plugin registered no script");
    run.status = 3;

    if (run.startThread) {
        // The thread's start and end call the plugin's entry point.
        // Suspended until it is known as the thread to end (onThreadEvent).
        // The run waits for its end: a thread still ending as the plugin
        // ends the process has Wine kill the process instead.
        DWORD id = 0;
        HANDLE thread = CreateThread(nullptr, 0, emptyThread, nullptr, CREATE_SUSPENDED, &id);
        if (!thread) return hostFailure("cannot start a thread");
        endingThread = id;
        ResumeThread(thread);
        const bool ended = WaitForSingleObject(thread, static_cast<DWORD>(timeoutSeconds) * 1000) == WAIT_OBJECT_0;
        CloseHandle(thread);
        endingThread = 0;
        if (!ended) {
            run.status = 1;
            return runFailure(RunFailureId::time, notReturned(timeoutSeconds, stepLoad), stepLoad);
        }
    }

    run.end = imageEnd(plugin);
    scriptFiber = CreateFiber(0, scriptFiberMain, nullptr);
    if (!scriptFiber) return hostFailure("cannot make the script's fiber");
    return {};
}

sim::FrameEnd sim::runFrame(PluginRun& run, Host&, int) {
    scriptRunning = true;
    host->holdWorld();
    const bool gaveBack = handOver(scriptFiber, host->frame);
    host->releaseWorld();
    scriptRunning = false;
    if (!gaveBack) {
        run.status = 1;
        return FrameEnd::failed;
    }
    return scriptReturned ? FrameEnd::scriptEnded : FrameEnd::gaveBack;
}

sim::RunFailure sim::frameFailure(PluginRun&, int) { return faultFailure(); }

sim::RunFailure sim::unloadPlugin(PluginRun& run, Host&, bool failed) {
    // A plugin that failed is never called again, not even to unload it; one
    // refused after its load stays loaded too (the process ends after it).
    if (failed) return {};
    // The script is never resumed again; its fiber's stack goes with it.
    bool faulted = false;
    if (!runStep(unloadStep, stepUnload, faulted)) return hostFailure("cannot make a fiber for the unload");
    if (faulted) {
        run.status = 1;
        return faultFailure();
    }
    DeleteFiber(scriptFiber);
    run.status = 0;
    return {};
}

namespace {

// ./surge sim under Wine: the shared command line and report, once the
// plugin's file is found to be one that can be loaded (exit 2 with what is
// wrong, before anything runs).
int simulate(const std::string& path, const std::vector<std::string>& args) {
    messagePrefix = sim::simCommand;
    simulating = true;
    const sim::PluginFile file = sim::readPluginFile(path);
    if (!file.problem.empty()) {
        std::fprintf(stderr, "%s: %s: %s\n", sim::simCommand, path.c_str(), file.problem.c_str());
        return 2;
    }
    pluginImageBase = file.imageBase;
    pluginImageSize = file.imageSize;
    auto run = [&path](sim::Host& h, const sim::Scenario& scenario, const sim::SimOptions& options, int& ran) {
        // A script that returns shows as a run stopped short, as natively.
        // A real host starts threads once the plugin is in: one is started
        // and ended before the first frame, as natively.
        sim::PluginRun plugin{path, true};
        return sim::drivePlugin(plugin, h, scenario, {options.timeout, options.memory}, ran);
    };
    // With --serve the plugin is loaded afresh for each run; one that failed
    // is never called again, and one refused after its load (its imports,
    // no script) was not unloaded: the process ends with that run.
    return sim::simulatorMain(args, run, file.tuning, true, [] { return fault == Fault::none && !loadedPlugin; });
}

// runner PLUGIN --check-plugin: the check of the plugin's file alone, as one
// line of JSON (sim::pluginFileJson) for the tools that read it as data;
// exit 0 for a plugin that can be loaded, 2 for one that cannot.
int checkPlugin(const std::string& path) {
    const sim::PluginFile file = sim::readPluginFile(path);
    std::printf("%s\n", sim::pluginFileJson(path, file).c_str());
    return file.problem.empty() ? 0 : 2;
}

int harness(int argc, char** argv) {
    Options options;
    const std::string error = parseArguments(argc, argv, options);
    if (!error.empty()) {
        std::fprintf(
            stderr,
            "runner: %s\nusage: runner PLUGIN.asi --case NAME [--frames N] [--trace FILE] [--thread] [--loads N] "
            "[--timeout SECONDS] [--memory MB]\n"
            "       runner PLUGIN.asi -- SIMULATOR-ARGUMENTS...\n",
            error.c_str());
        return 2;
    }
    const std::optional<sim::Scenario> scenario = sim::builtinCase(options.caseName);
    if (!scenario) {
        std::string known;
        for (const std::string& name : sim::builtinCaseNames()) known += " " + name;
        std::fprintf(stderr, "runner: no case named %s; known:%s\n", options.caseName.c_str(), known.c_str());
        return 2;
    }
    sim::Scenario run = *scenario;
    if (options.frames >= 0) run.frames = options.frames;
    const int frames = run.frames;
    // The hosts outlive the harness: the hooks may reach the last one as the
    // process ends.
    static std::deque<sim::Host> hosts;

    // Each load after the first starts as the serving simulator's later
    // runs do; the report has a block a load, the trace the last load's.
    int ran = 0;
    sim::PluginRun plugin{options.plugin, options.thread};
    sim::RunFailure failure;
    for (int load = 0; load < options.loads && !failure.failed(); ++load) {
        sim::Host& harnessHost = hosts.emplace_back();
        harnessHost.world = scenario->world;
        plugin = sim::PluginRun{options.plugin, options.thread};
        failure = sim::drivePlugin(plugin, harnessHost, run, {options.timeout, options.memory}, ran);
        if (!failure.failed()) report(plugin.plugin, plugin.end, ran);
    }
    const int status = plugin.status;
    // What was recorded is written whatever happened: it shows how far the
    // plugin got.
    const bool traced = writeTrace(options.trace, frames, ran, failure.message);
    if (failure.failed()) {
        std::fprintf(stderr, "runner: %s\n", failure.message.c_str());
        return status;
    }
    if (!traced) {
        std::fprintf(stderr, "runner: cannot write the trace\n");
        return 3;
    }
    if (host->unknownNative) {
        std::fprintf(stderr, "runner: the plugin called a native outside the table\n");
        return 5;
    }
    if (scriptReturned) {
        std::fprintf(stderr, "runner: the script returned\n");
        return 6;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Tells e2e/wine-run.sh that Wine's start-up is over: it bounds the time
    // until this file appears.
    if (const char* started = std::getenv("TRAFFICSURGE_WINE_STARTED"))
        if (FILE* sign = std::fopen(started, "w")) std::fclose(sign);
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(onUnhandledException);
    AddVectoredExceptionHandler(1, onVectoredException);
    guardStack();
    // The summary, the report and the messages read the same as the native
    // simulator's: no CRs.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    _setmode(_fileno(stdin), _O_BINARY);
    const int status = argc == 3 && std::string(argv[2]) == "--check-plugin" ? checkPlugin(argv[1])
                       : argc >= 3 && std::string(argv[2]) == "--"
                           ? simulate(argv[1], std::vector<std::string>(argv + 3, argv + argc))
                           : harness(argc, argv);
    std::fflush(stdout);
    std::fflush(stderr);
    // A plugin that failed is not called again, not even to detach it.
    if (fault != Fault::none) TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    runnerEnding = true;
    return status;
}

// The runner's own TLS callback: the loader calls the exe's after every
// DLL's in a thread's attach (onThreadEvent).
extern "C" {
__attribute__((section(".CRT$XLY"), used)) const PIMAGE_TLS_CALLBACK runnerThreadEvent = onThreadEvent;
}
