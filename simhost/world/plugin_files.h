// The files the plugin finds beside itself, as the host decides them: the
// run's TrafficSurge.ini, when it gives one, to read, and TrafficSurge.log to
// write, whose bytes the host keeps. Any other file is not there. The native
// host and the runner under Wine answer the plugin's file functions
// (plugin/platform.h) from here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct PluginFiles {
    // TrafficSurge.ini's bytes; none: there is no such file.
    std::optional<std::string> ini;
    // What the plugin wrote to TrafficSurge.log since it last created it, at
    // most maxLogKept bytes of it.
    std::string log;

    static constexpr std::size_t maxLogKept = 64 * 1024;
    // The Windows errors the host's refusals give.
    static constexpr std::uint32_t fileNotFound = 2, accessDenied = 5, diskFull = 112;

    // Opens the file that path names (its last part, after a / or \,
    // compared without regard to case): the INI to read, the log to create
    // anew (emptied) and write. A handle (odd, so that it is never a real
    // one under Wine), or 0 with error set.
    std::uint64_t open(std::string_view path, bool write, std::uint32_t& error);
    // Whether handle is one that open gave and close has not taken back.
    bool owns(std::uint64_t handle) const;
    // As ReadFile and WriteFile: false when the handle is none of the open
    // ones, or not open that way (or the log is full, diskFull).
    bool read(std::uint64_t handle, void* into, std::uint32_t bytes, std::uint32_t& got);
    bool write(std::uint64_t handle, const void* from, std::uint32_t bytes, std::uint32_t& put, std::uint32_t& error);
    bool close(std::uint64_t handle);

private:
    struct Open {
        std::uint64_t handle;
        bool write;
        std::size_t at;  // where the next read starts
    };
    Open* find(std::uint64_t handle);
    std::vector<Open> opened;
    std::uint64_t next = 0x7E57F11E1ull;
};

// A path of the plugin's wide characters as the host reads it: each
// character outside ASCII as '?'.
template <class Char>
std::string narrowPath(const Char* path) {
    std::string out;
    for (; path && *path; ++path) out += *path > 0 && *path < 0x80 ? static_cast<char>(*path) : '?';
    return out;
}

}  // namespace sim
