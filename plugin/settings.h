// TrafficSurge.ini, the player's retune: its reader and the log that says what
// it did. Pure (text in, values and log lines out), so that the plugin, the
// simulator (which judges a run by the values in force) and the fuzz target
// read a file with the same code.
//
// The file: a [Tuning] section, one key a line under the table's own names
// (plugin/tuning.h), "ThrowLift=66", "ToggleKey=0x6B"; whole numbers in
// decimal or 0x hex, the others in decimal ("0.25", "-3", "1e3"). Names of
// sections and keys are compared without regard to case; lines starting with
// ';' or '#' are comments; a UTF-8 byte-order mark and CRLF line ends are
// taken as they come. Anything else (a value that cannot be read or lies
// outside the table's bounds, an unknown key, a key outside [Tuning], a key
// given again) leaves the built value for that key and gets a line of the log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tuning.h"

// The files, beside the plugin.
inline constexpr const char* settingsFileName = "TrafficSurge.ini";
inline constexpr const char* settingsLogName = "TrafficSurge.log";

// The most of the file that is read; the rest is left out, and the log says
// so. (The plugin reads one byte more, to know.)
inline constexpr std::size_t maxSettingsBytes = std::size_t{1} << 20;
// The log's bounds: lines, and bytes a line (its end left out). The last
// line that fits says what was left out.
inline constexpr std::size_t maxLogLines = 16;
inline constexpr std::size_t maxLogLineBytes = 160;

struct Settings {
    Tuning tuning = builtTuning;   // the values in force
    std::vector<std::string> log;  // what the log says, line by line, bounded as above
};

// The values in force with text as TrafficSurge.ini: the built ones, with
// what the file gives in their place. Bounds are the table's, but for a value
// that a file may only lower (the query's capacity), whose highest is the
// built one.
Settings readSettings(std::string_view text, const Tuning& built = builtTuning);

// The log file's bytes: every line ended by CRLF, as a player's editor wants.
std::string settingsLogText(const std::vector<std::string>& log);
