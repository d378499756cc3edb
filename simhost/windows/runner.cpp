// Runs a plugin the way a script loader and ScriptHookV run it, inside a
// scripted world: LoadLibrary, the registered script on a fiber of its own
// resumed once per frame, then FreeLibrary. Every call that the plugin makes
// into its host is recorded.
//
//   runner PLUGIN.asi -- SIMULATOR-ARGUMENTS...
//   runner PLUGIN.asi --case NAME [--frames N] [--trace FILE] [--thread]
//
// The first form is ./surge sim under Wine: everything after "--" is the
// simulator's own command line (simhost/sim_cli.h), read, refused, run and
// reported exactly as the native simulator does. The plugin path is the
// runner's alone and comes first.
//
// The second form is the end-to-end tests' load harness. --thread starts
// and ends one thread after the load, so that the loader calls the plugin's
// entry point for thread attach and detach. It prints a report, one line
// each:
//   load module=0x...                                 LoadLibrary's handle
//   register module=0x... script=0x... inside=0|1     one per scriptRegister
//   entry reason=R result=N calls=N thread=loader|other
//                                                     one per entry point call
//                                                     that the loader made
//   frames N                                          frames run
//
// Exit status of the harness: 0 fine; 2 bad command line; 3 the plugin did
// not load (or imports what nobody exports, or lacks the imports the world
// answers); 4 no script registered; 5 a native outside the table was
// called; 6 the script returned; 9 an unhandled exception.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <optional>
#include <string>
#include <vector>

#include "../cases.h"
#include "../scenario_file.h"
#include "../sim_cli.h"
#include "../world.h"
#include "hooks.h"
#include "imports.h"

namespace {

// The harness's command line.
struct Options {
    std::string plugin;
    std::string caseName;
    int frames = -1;    // -1: as many as the case has
    std::string trace;  // empty: no trace written
    bool thread = false;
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

// One run's state: the hooks below are plain functions, so it is global.
sim::Host* host = nullptr;
std::wstring pluginBaseName;
DWORD mainThread = 0;
LPVOID runnerFiber = nullptr;
LPVOID scriptFiber = nullptr;
std::vector<Registration> registrations;
std::vector<EntryCall> entryCalls;
EntryPoint pluginEntry = nullptr;
bool scriptRunning = false;  // the script fiber has control
bool scriptReturned = false;
const char* messagePrefix = "runner";

SHORT WINAPI keyState(int vk) { return host->getAsyncKeyState(vk); }

void WINAPI systemTime(LPFILETIME time) {
    const std::uint64_t ticks = host->getSystemTimeAsFileTime();
    time->dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
    time->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
}

void onScriptRegister(HMODULE module, void (*script)()) {
    host->scriptRegister();
    registrations.push_back({module, script});
}

void onScriptWait(DWORD ms) {
    host->scriptWait(static_cast<std::uint32_t>(ms));
    // Outside the script (at load, on another thread) there is nothing to
    // give control back to: the call is recorded and returns.
    if (scriptRunning && GetCurrentThreadId() == mainThread) SwitchToFiber(runnerFiber);
}

void onNativeInit(std::uint64_t hash) { host->nativeInit(hash); }
void onNativePush64(std::uint64_t value) { host->nativePush64(value); }
std::uint64_t* onNativeCall() { return host->nativeCall(); }

// Stands in for the plugin's entry point in the loader's record, so that
// every call the loader makes is seen with its result.
BOOL WINAPI watchedEntry(HINSTANCE module, DWORD reason, LPVOID reserved) {
    const std::size_t before = host->callCount;
    const BOOL result = pluginEntry(module, reason, reserved);
    entryCalls.push_back({reason, result, host->callCount - before, GetCurrentThreadId() == mainThread});
    return result;
}

// Points the plugin's keyboard and clock imports at the world; false when it
// lacks one of them.
bool redirectKeyboardAndClock(HMODULE plugin) {
    const int keySlots =
        sim::redirectImport(plugin, "USER32.dll", "GetAsyncKeyState", reinterpret_cast<const void*>(keyState));
    const int clockSlots = sim::redirectImport(plugin, "KERNEL32.dll", "GetSystemTimeAsFileTime",
                                               reinterpret_cast<const void*>(systemTime));
    return keySlots > 0 && clockSlots > 0;
}

// Called by the loader once the plugin is mapped and its imports bound,
// before its entry point runs: the entry point is wrapped and the keyboard
// and clock redirected already, so that a poll made at load is seen too.
VOID CALLBACK onDllNotification(ULONG reason, const DllNotificationData* data, PVOID) {
    if (reason != dllLoaded || pluginEntry) return;
    const UnicodeString& name = *data->baseDllName;
    const std::size_t length = name.length / sizeof(wchar_t);
    if (length != pluginBaseName.size() || _wcsnicmp(name.buffer, pluginBaseName.c_str(), length) != 0) return;
    auto find = reinterpret_cast<FindEntryForAddress>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "LdrFindEntryForAddress")));
    LoaderEntry* entry = nullptr;
    if (!find || find(data->dllBase, &entry) != 0 || !entry || !entry->entryPoint) return;
    redirectKeyboardAndClock(static_cast<HMODULE>(data->dllBase));
    pluginEntry = reinterpret_cast<EntryPoint>(entry->entryPoint);
    entry->entryPoint = reinterpret_cast<PVOID>(watchedEntry);
}

void CALLBACK scriptFiberMain(LPVOID) {
    registrations.back().script();
    scriptReturned = true;
    for (;;) SwitchToFiber(runnerFiber);
}

DWORD WINAPI emptyThread(LPVOID) { return 0; }

LONG WINAPI onUnhandledException(EXCEPTION_POINTERS* info) {
    std::fprintf(stderr, "%s: unhandled exception 0x%08lx at %p\n", messagePrefix, info->ExceptionRecord->ExceptionCode,
                 info->ExceptionRecord->ExceptionAddress);
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 9);
    return EXCEPTION_EXECUTE_HANDLER;
}

std::wstring baseNameOf(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\:");
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    return std::wstring(base.begin(), base.end());
}

bool writeTrace(const std::string& path) {
    if (path.empty()) return true;
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) return false;
    for (const sim::Call& call : host->calls) std::fprintf(out, "%s\n", sim::traceLine(call).c_str());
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

// Loads the plugin, runs up to frames frames of its script on host, unloads
// it. Returns "" or what went wrong; status is the harness's exit status for
// it. ran: the frames the script was resumed for.
std::string runPlugin(const std::string& path, bool startThread, const sim::Scenario& scenario, int frames, int& ran,
                      int& status, std::uintptr_t& end, HMODULE& plugin) {
    ran = 0;
    status = 3;
    mainThread = GetCurrentThreadId();
    runnerFiber = ConvertThreadToFiber(nullptr);
    if (!runnerFiber) return "cannot make the main thread a fiber";
    const SimHooks hooks{onScriptRegister, onScriptWait, onNativeInit, onNativePush64, onNativeCall};
    simInstall(&hooks);

    pluginBaseName = baseNameOf(path);
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    auto registerNotification = reinterpret_cast<RegisterDllNotification>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrRegisterDllNotification")));
    auto unregisterNotification = reinterpret_cast<UnregisterDllNotification>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrUnregisterDllNotification")));
    PVOID cookie = nullptr;
    if (!registerNotification || !unregisterNotification ||
        registerNotification(0, onDllNotification, nullptr, &cookie) != 0)
        return "cannot watch the loader";

    plugin = LoadLibraryA(path.c_str());
    const DWORD loadError = GetLastError();
    unregisterNotification(cookie);
    if (!plugin)
        return path + ": the plugin did not load (LoadLibrary failed with error " + std::to_string(loadError) + ")";
    if (!pluginEntry) return "the loader never reported the plugin before its entry point ran";
    const std::vector<std::string> missing = sim::unresolvedImports(plugin);
    if (!missing.empty()) {
        std::string names;
        for (const std::string& name : missing) names += " " + name;
        return "the plugin imports functions that nobody exports:" + names;
    }
    // Redirected at load already; done again as the check that both exist.
    if (!redirectKeyboardAndClock(plugin))
        return "the plugin does not import GetAsyncKeyState and GetSystemTimeAsFileTime";
    status = 4;
    if (registrations.empty()) return "the plugin registered no script";
    status = 3;

    if (startThread) {
        HANDLE thread = CreateThread(nullptr, 0, emptyThread, nullptr, 0, nullptr);
        if (!thread) return "cannot start a thread";
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }

    end = imageEnd(plugin);
    scriptFiber = CreateFiber(0, scriptFiberMain, nullptr);
    if (!scriptFiber) return "cannot make the script's fiber";
    while (ran < frames && !scriptReturned) {
        if (scenario.beforeFrame) scenario.beforeFrame(ran, host->world);
        scriptRunning = true;
        SwitchToFiber(scriptFiber);
        scriptRunning = false;
        ++ran;
    }
    // The script is never resumed again; its fiber's stack goes with it.
    FreeLibrary(plugin);
    DeleteFiber(scriptFiber);
    status = 0;
    return "";
}

// ./surge sim under Wine: the shared command line and report.
int simulate(const std::string& path, const std::vector<std::string>& args) {
    messagePrefix = sim::simCommand;
    // The summary and the messages read the same as the native simulator's:
    // no CRs.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    auto run = [&path](sim::Host& h, const sim::Scenario& scenario, int& ran) {
        host = &h;
        int status = 0;
        std::uintptr_t end = 0;
        HMODULE plugin = nullptr;
        // A script that returns shows as a run stopped short, as natively.
        return runPlugin(path, false, scenario, scenario.frames, ran, status, end, plugin);
    };
    return sim::runSimulator(args, run, true, stdout, stderr);
}

}  // namespace

int main(int argc, char** argv) {
    // Tells e2e/wine-run.sh that Wine's start-up is over: it bounds the time
    // until this file appears.
    if (const char* started = std::getenv("TRAFFICSURGE_WINE_STARTED"))
        if (FILE* sign = std::fopen(started, "w")) std::fclose(sign);
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(onUnhandledException);
    if (argc >= 3 && std::string(argv[2]) == "--")
        return simulate(argv[1], std::vector<std::string>(argv + 3, argv + argc));

    Options options;
    const std::string error = parseArguments(argc, argv, options);
    if (!error.empty()) {
        std::fprintf(stderr,
                     "runner: %s\nusage: runner PLUGIN.asi --case NAME [--frames N] [--trace FILE] [--thread]\n"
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
    const int frames = options.frames >= 0 ? options.frames : scenario->frames;
    static sim::Host harnessHost;
    host = &harnessHost;
    host->world = scenario->world;

    int ran = 0, status = 0;
    std::uintptr_t end = 0;
    HMODULE plugin = nullptr;
    const std::string failure = runPlugin(options.plugin, options.thread, *scenario, frames, ran, status, end, plugin);
    // What was recorded is written whatever happened: it shows how far the
    // plugin got.
    const bool traced = writeTrace(options.trace);
    if (!failure.empty()) {
        std::fprintf(stderr, "runner: %s\n", failure.c_str());
        return status;
    }
    report(plugin, end, ran);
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
