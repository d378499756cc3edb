// The plugin's native build as a shared object, loaded afresh for each run
// as a loader loads a DLL: dlopen builds its static state anew, its entry
// point is called with process attach; after the run, with process detach,
// and dlclose unmaps it. Nothing of one run's plugin reaches the next.
//
// dlclose unmaps an object only when nothing pins it: the object is linked
// with -fno-gnu-unique (a unique symbol, which inline and template statics
// become, would keep it mapped for good) and a version script that keeps
// every symbol but its entry point and globals its own (plugin_module.map).
// The program exports the host's functions for it (host_exports.list).
#pragma once

#include <string>

#include "plugin/platform.h"

namespace sim {

struct PluginModule {
    std::string path;
    void* handle = nullptr;
    BOOL (*dllMain)(HINSTANCE, DWORD, LPVOID) = nullptr;
};

// Maps path and finds its entry point (not yet called); "" or why not.
std::string loadPluginModule(const std::string& path, PluginModule& module);

// Calls the entry point with process detach and unmaps the object; "" or
// why it could not be (it stayed mapped: its state would reach the next
// run).
std::string unloadPluginModule(PluginModule& module);

// Whether path is mapped in this process now.
bool pluginModuleMapped(const std::string& path);

// The file name beside this program's own file.
std::string besideProgram(const std::string& name);

}  // namespace sim
