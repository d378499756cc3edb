// Runs a plugin the way a script loader and ScriptHookV run it, inside a
// scripted world: LoadLibrary, the registered script on a fiber of its own
// resumed once per frame, then FreeLibrary. Every call that the plugin makes
// into its host is recorded.
//
//   runner PLUGIN.asi --case NAME [--frames N] [--trace FILE] [--thread]
//   runner PLUGIN.asi SCENARIO.json | --random SEED [--frames N] [--trace FILE] [--plot FILE.svg]
//                     [--html FILE.html]
//
// With a scenario file or a seed it prints the run's summary instead of the
// report below, and exits 2 on a bad scenario file, 1 on a failed run.
//
// --thread starts and ends one thread after the load, so that the loader
// calls the plugin's entry point for thread attach and detach.
//
// Prints a report, one line each:
//   load module=0x...                                 LoadLibrary's handle
//   register module=0x... script=0x... inside=0|1     one per scriptRegister
//   entry reason=R result=N calls=N thread=loader|other
//                                                     one per entry point call
//                                                     that the loader made
//   frames N                                          frames run
//
// Exit status: 0 fine; 2 bad command line; 3 the plugin did not load (or
// imports what nobody exports, or lacks the imports the world answers); 4 no
// script registered; 5 a native outside the table was called; 6 the script
// returned; 9 an unhandled exception.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "../cases.h"
#include "../scenario_file.h"
#include "../sim_cli.h"
#include "../viewer.h"
#include "../world.h"
#include "hooks.h"
#include "imports.h"

namespace {

struct Options {
    std::string plugin;
    std::string caseName;
    int frames = -1;     // -1: as many as the scenario has
    std::string trace;   // empty: no trace written
    bool thread = false;
    sim::SimOptions tool;  // a scenario file or a seed, and --plot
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
        if (arg == "--random" || arg == "--plot" || arg == "--html" || arg.ends_with(".json")) {
            const std::vector<std::string> args(argv, argv + argc);
            std::size_t at = static_cast<std::size_t>(i);
            try {
                sim::readSimArgument(args, at, options.tool);
            } catch (const sim::UsageError& e) {
                return e.what();
            }
            i = static_cast<int>(at);
        } else if (arg == "--case") {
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
    const bool tool = options.tool.random || !options.tool.scenarioFile.empty();
    if (options.caseName.empty() == !tool) return "give one of --case NAME, SCENARIO.json or --random SEED";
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
sim::Host host;
std::wstring pluginBaseName;
DWORD mainThread = 0;
LPVOID runnerFiber = nullptr;
LPVOID scriptFiber = nullptr;
std::vector<Registration> registrations;
std::vector<EntryCall> entryCalls;
EntryPoint pluginEntry = nullptr;
bool scriptRunning = false;  // the script fiber has control
bool scriptReturned = false;

SHORT WINAPI keyState(int vk) { return host.getAsyncKeyState(vk); }

void WINAPI systemTime(LPFILETIME time) {
    const std::uint64_t ticks = host.getSystemTimeAsFileTime();
    time->dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
    time->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
}

void onScriptRegister(HMODULE module, void (*script)()) {
    host.scriptRegister();
    registrations.push_back({module, script});
}

void onScriptWait(DWORD ms) {
    host.scriptWait(static_cast<std::uint32_t>(ms));
    // Outside the script (at load, on another thread) there is nothing to
    // give control back to: the call is recorded and returns.
    if (scriptRunning && GetCurrentThreadId() == mainThread) SwitchToFiber(runnerFiber);
}

void onNativeInit(std::uint64_t hash) { host.nativeInit(hash); }
void onNativePush64(std::uint64_t value) { host.nativePush64(value); }
std::uint64_t* onNativeCall() { return host.nativeCall(); }

// Stands in for the plugin's entry point in the loader's record, so that
// every call the loader makes is seen with its result.
BOOL WINAPI watchedEntry(HINSTANCE module, DWORD reason, LPVOID reserved) {
    const std::size_t before = host.calls.size();
    const BOOL result = pluginEntry(module, reason, reserved);
    entryCalls.push_back({reason, result, host.calls.size() - before, GetCurrentThreadId() == mainThread});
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
    std::fprintf(stderr, "runner: unhandled exception 0x%08lx at %p\n", info->ExceptionRecord->ExceptionCode,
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
    for (const sim::Call& call : host.calls) std::fprintf(out, "%s\n", sim::traceLine(call).c_str());
    return std::fclose(out) == 0;
}

std::uintptr_t imageEnd(HMODULE module) {
    const auto base = reinterpret_cast<std::uintptr_t>(module);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(
        base + reinterpret_cast<const IMAGE_DOS_HEADER*>(module)->e_lfanew);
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

// Ends a run that could not go on: what was recorded is still written.
int fail(int status, const std::string& trace, const char* what) {
    std::fprintf(stderr, "runner: %s\n", what);
    writeTrace(trace);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(onUnhandledException);

    Options options;
    const std::string error = parseArguments(argc, argv, options);
    if (!error.empty()) {
        std::fprintf(stderr, "runner: %s\nusage: runner PLUGIN.asi --case NAME [--frames N] [--trace FILE] [--thread]\n"
                     "       runner PLUGIN.asi %s\n", error.c_str(), sim::simUsage);
        return 2;
    }
    const bool tool = options.caseName.empty();
    std::optional<sim::Scenario> scenario;
    sim::SpeedLog speeds;
    sim::ViewerLog viewer;  // --html: fed the world and the calls after every frame
    if (tool) {
        // The summary and the messages read the same as the native
        // simulator's: no CRs.
        _setmode(_fileno(stdout), _O_BINARY);
        _setmode(_fileno(stderr), _O_BINARY);
        options.tool.frames = options.frames > 0 ? options.frames : 0;
        try {
            scenario = sim::withSpeedLog(sim::scenarioOf(options.tool), speeds);
            if (!options.tool.htmlPath.empty()) scenario = sim::withViewer(*scenario, viewer, host.calls);
        } catch (const sim::ScenarioError& e) {
            std::fprintf(stderr, "runner: %s\n", e.what());
            return 2;
        }
    } else {
        scenario = sim::builtinCase(options.caseName);
    }
    if (!scenario) {
        std::string known;
        for (const std::string& name : sim::builtinCaseNames()) known += " " + name;
        std::fprintf(stderr, "runner: no case named %s; known:%s\n", options.caseName.c_str(), known.c_str());
        return 2;
    }
    const int frames = options.frames >= 0 ? options.frames : scenario->frames;
    host.world = scenario->world;

    mainThread = GetCurrentThreadId();
    runnerFiber = ConvertThreadToFiber(nullptr);
    if (!runnerFiber) return fail(3, options.trace, "cannot make the main thread a fiber");
    const SimHooks hooks{onScriptRegister, onScriptWait, onNativeInit, onNativePush64, onNativeCall};
    simInstall(&hooks);

    pluginBaseName = baseNameOf(options.plugin);
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    auto registerNotification = reinterpret_cast<RegisterDllNotification>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrRegisterDllNotification")));
    auto unregisterNotification = reinterpret_cast<UnregisterDllNotification>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrUnregisterDllNotification")));
    PVOID cookie = nullptr;
    if (!registerNotification || !unregisterNotification || registerNotification(0, onDllNotification, nullptr, &cookie) != 0)
        return fail(3, options.trace, "cannot watch the loader");

    HMODULE plugin = LoadLibraryA(options.plugin.c_str());
    const DWORD loadError = GetLastError();
    unregisterNotification(cookie);
    if (!plugin) {
        std::fprintf(stderr, "runner: LoadLibrary failed with error %lu\n", loadError);
        return fail(3, options.trace, "the plugin did not load");
    }
    if (!pluginEntry) return fail(3, options.trace, "the loader never reported the plugin before its entry point ran");
    const std::vector<std::string> missing = sim::unresolvedImports(plugin);
    for (const std::string& name : missing) std::fprintf(stderr, "runner: nothing exports %s\n", name.c_str());
    if (!missing.empty()) return fail(3, options.trace, "the plugin imports functions that nobody exports");
    // Redirected at load already; done again as the check that both exist.
    if (!redirectKeyboardAndClock(plugin))
        return fail(3, options.trace, "the plugin does not import GetAsyncKeyState and GetSystemTimeAsFileTime");
    if (registrations.empty()) return fail(4, options.trace, "the plugin registered no script");

    if (options.thread) {
        HANDLE thread = CreateThread(nullptr, 0, emptyThread, nullptr, 0, nullptr);
        if (!thread) return fail(3, options.trace, "cannot start a thread");
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }

    const std::uintptr_t end = imageEnd(plugin);
    scriptFiber = CreateFiber(0, scriptFiberMain, nullptr);
    if (!scriptFiber) return fail(3, options.trace, "cannot make the script's fiber");
    int ran = 0;
    while (ran < frames && !scriptReturned) {
        if (scenario->beforeFrame) scenario->beforeFrame(ran, host.world);
        scriptRunning = true;
        SwitchToFiber(scriptFiber);
        scriptRunning = false;
        ++ran;
    }
    // The script is never resumed again; its fiber's stack goes with it.
    FreeLibrary(plugin);
    DeleteFiber(scriptFiber);

    if (tool) {
        sim::sampleSpeeds(host.world, speeds);
        options.tool.tracePath = options.trace;
        int status = sim::reportRun(options.tool, host.calls, speeds, frames, ran, host.unknownNative, true, stdout, stderr,
                                    sim::vehicleNames(scenario->notes, host.world));
        if (!options.tool.htmlPath.empty()) {
            sim::feedLastViewerFrame(viewer, host.world, host.calls);
            if (!sim::writeViewerFile(options.tool.htmlPath, viewer, *scenario, sim::runTitle(options.tool), stderr)) status = 1;
        }
        return status;
    }
    report(plugin, end, ran);
    if (!writeTrace(options.trace)) return fail(3, "", "cannot write the trace");
    if (host.unknownNative) return fail(5, "", "the plugin called a native outside the table");
    if (scriptReturned) return fail(6, "", "the script returned");
    return 0;
}
