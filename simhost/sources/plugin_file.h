// The one reader of a plugin's file, for every tool that is given one: read
// before anything is loaded, never run. It says whether the file is a
// plugin that the host can load (a PE image, x86-64, a DLL, importing
// ScriptHookV.dll's functions by the names the host's ScriptHookV.dll
// exports), and reads the tuning record the build carries (plugin/tuning.h),
// from the DLL's section or, for the native build, from the shared object's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "plugin/tuning.h"

namespace sim {

// What a plugin's file holds of the tuning it was built with.
struct CarriedTuning {
    std::optional<Tuning> values;  // the record's, when the file has a readable one
    std::string problem;           // else why not: "no tuning record", "a tuning record of version 7", ...
};

struct PluginFile {
    // "" for a plugin the host can load; else what is wrong, in a few words:
    // "not a PE image", "a 32-bit image", "not a DLL", "imports nothing from
    // ScriptHookV.dll", ...
    std::string problem;
    CarriedTuning tuning;
    // Where the image asks to be mapped, and its size there (0 when its
    // optional header does not say).
    std::uint64_t imageBase = 0;
    std::uint32_t imageSize = 0;
};

// A DLL's bytes, and a file of them; a file that cannot be read is a problem
// of its own ("cannot be read: ...").
PluginFile readPluginImage(std::span<const unsigned char> bytes);
PluginFile readPluginFile(const std::string& path);

// The tuning record of the native build's shared object (an ELF file), and
// of its bytes.
CarriedTuning readModuleTuning(const std::string& path);
CarriedTuning readModuleImage(std::span<const unsigned char> bytes);

// The record's bytes as the section holds them.
CarriedTuning readTuningRecord(std::span<const unsigned char> section);

// What a check of the file prints for the tools that read it as data
// (./surge hunt): one JSON object on one line,
//   {"plugin":PATH,"problem":null|"...","tuning":{"ToggleKey":107,...}|null,"tuningProblem":null|"..."}
std::string pluginFileJson(const std::string& path, const PluginFile& file);

}  // namespace sim
