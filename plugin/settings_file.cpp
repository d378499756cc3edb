#include "settings_file.h"

#include <string>

#include "globals.h"
#include "settings.h"
#include "tuning.h"

namespace {
// Room for the plugin's path: longer than a game folder's path is found to be.
// On the script's stack, so that a plugin without a path allocates nothing.
constexpr DWORD pathRoom = 2048;

// Puts name in place of the file name at the end of path (length characters
// long, no terminator counted); false when it does not fit.
bool besidePlugin(WCHAR (&path)[pathRoom], DWORD length, const char* name) {
    DWORD folder = length;
    while (folder > 0 && path[folder - 1] != L'\\' && path[folder - 1] != L'/') --folder;
    DWORD at = folder;
    for (const char* c = name; *c; ++c) {
        if (at + 1 >= pathRoom) return false;
        path[at++] = static_cast<WCHAR>(*c);
    }
    path[at] = 0;
    return true;
}

// The file's bytes, one past the most the reader takes at most; false when
// it cannot be opened (there is none). A failed read ends it where it got.
bool readFile(const WCHAR* path, std::string& text) {
    HANDLE file =
        CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    char block[4096];
    while (text.size() <= maxSettingsBytes) {
        DWORD got = 0;
        if (!ReadFile(file, block, sizeof block, &got, nullptr) || got == 0) break;
        text.append(block, got);
    }
    CloseHandle(file);
    return true;
}

void writeFile(const WCHAR* path, const std::string& text) {
    HANDLE file =
        CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    if (!text.empty()) WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
}
}  // namespace

void loadSettings() {
    // The library that holds this function: the plugin, whatever it was loaded as.
    HMODULE module = nullptr;
    WCHAR path[pathRoom];
    const DWORD length =
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(&loadSettings), &module)
            ? GetModuleFileNameW(module, path, pathRoom)
            : 0;
    // 0: no path; pathRoom: cut short. Either way the built values hold.
    const bool located = length > 0 && length < pathRoom;
    Settings settings;
    std::string text;
    if (located && besidePlugin(path, length, settingsFileName) && readFile(path, text)) settings = readSettings(text);
    tuning = settings.tuning;
    if (located && besidePlugin(path, length, settingsLogName)) writeFile(path, settingsLogText(settings.log));
}
