// Plugins that fail slowly, for the tests of a run's bounds: each ends no
// frame wrongly, it only takes more and more. One GREEDY_* definition
// selects how:
//   GREEDY_LEAK      256 MB a frame, every page written, never freed;
//   GREEDY_FLOOD     natives without end in frame 2;
//   GREEDY_DOUBLING  a list of handles that doubles every frame (never
//                    deduplicated), each one asked whether it exists.
// The same file builds as a Windows plugin (.asi) and into a native
// simulator, in place of the product.
#include <cstdint>
#include <cstring>
#include <vector>

#include "plugin/natives.h"
#include "plugin/scripthook.h"

namespace {

// Held for ever, so that nothing is freed nor optimised away.
std::vector<char*> kept;
std::vector<std::int32_t> tracked{1};

[[maybe_unused]] void leak() {
    constexpr std::size_t size = std::size_t{256} << 20;
    char* block = new char[size];
    std::memset(block, static_cast<int>(kept.size() + 1), size);
    kept.push_back(block);
}

[[maybe_unused]] void ask(NativeHash hash, std::int32_t handle) {
    nativeInit(hash);
    nativePush64(static_cast<std::uint32_t>(handle));
    nativeCall();
}

void script() {
    for (int frame = 0;; ++frame) {
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        GetAsyncKeyState(VK_ADD);
#ifdef GREEDY_LEAK
        leak();
#endif
#ifdef GREEDY_FLOOD
        if (frame == 2)
            for (;;) ask(natives::entityExists, 1);
#endif
#ifdef GREEDY_DOUBLING
        for (std::size_t i = 0, n = tracked.size(); i < n; ++i) {
            const std::int32_t handle = tracked[i];
            tracked.push_back(handle);
        }
        for (const std::int32_t handle : tracked) ask(natives::entityExists, handle);
#endif
        scriptWait(0);
    }
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) scriptRegister(module, script);
    return TRUE;
}
