/*
 * Answers the plugin's file calls from memory: the log opens only for writing, the INI only for
 * reading, and other names are not found. open hands out a handle that read, write and close look
 * up; each INI handle keeps its own position, while log handles all append to one text.
 */
#include "simhost/world/plugin_files.h"

#include <algorithm>
#include <cstring>

#include "plugin/settings.h"

namespace sim {

namespace {
bool named(std::string_view path, std::string_view name) {
    const std::size_t slash = path.find_last_of("/\\");
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // The lengths must match too, so a longer name with the same start fails; only ASCII letters
    // fold.
    return std::equal(last.begin(), last.end(), name.begin(), name.end(), [](char a, char b) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(a) == lower(b);
    });
}
}  // namespace

std::uint64_t PluginFiles::open(std::string_view path, bool write, std::uint32_t& error) {
    if (named(path, settingsLogName)) {
        if (!write) {
            error = accessDenied;
            return 0;
        }
        // Each opening starts the log afresh, even while an earlier handle is open.
        log.clear();
    } else if (!named(path, settingsFileName) || !ini) {
        error = fileNotFound;
        return 0;
    } else if (write) {
        error = accessDenied;
        return 0;
    }
    opened.push_back({next, write, 0});
    // Moves on even after a close, so an old handle does not come to name a newer file.
    next += 2;
    return opened.back().handle;
}

PluginFiles::Open* PluginFiles::find(std::uint64_t handle) {
    for (Open& o : opened)
        if (o.handle == handle) return &o;
    return nullptr;
}

bool PluginFiles::owns(std::uint64_t handle) const {
    return std::any_of(opened.begin(), opened.end(), [&](const Open& o) { return o.handle == handle; });
}

bool PluginFiles::read(std::uint64_t handle, void* into, std::uint32_t bytes, std::uint32_t& got) {
    got = 0;
    Open* o = find(handle);
    if (!o || o->write || !ini) return false;
    // Zero at the end, which still succeeds: ten bytes read eight at a time give 8, 2, then 0.
    const std::size_t left = ini->size() - std::min(o->at, ini->size());
    got = static_cast<std::uint32_t>(std::min<std::size_t>(bytes, left));
    if (got) std::memcpy(into, ini->data() + o->at, got);
    o->at += got;
    return true;
}

bool PluginFiles::write(std::uint64_t handle, const void* from, std::uint32_t bytes, std::uint32_t& put,
                        std::uint32_t& error) {
    put = 0;
    Open* o = find(handle);
    if (!o || !o->write) {
        error = accessDenied;
        return false;
    }
    // A write that would pass the limit is refused whole, with put left at 0.
    if (log.size() + bytes > maxLogKept) {
        error = diskFull;
        return false;
    }
    log.append(static_cast<const char*>(from), bytes);
    put = bytes;
    return true;
}

bool PluginFiles::close(std::uint64_t handle) {
    const auto it = std::find_if(opened.begin(), opened.end(), [&](const Open& o) { return o.handle == handle; });
    if (it == opened.end()) return false;
    opened.erase(it);
    return true;
}

}  // namespace sim
