/*
 * Maps the plugin's shared object, finds its entry point, and later detaches and unmaps it,
 * keeping handle and entry point in the caller's PluginModule. Loading does not call the entry
 * point, so process attach is the caller's to make, while unloading makes the detach call itself.
 * Failures come back as text, "" meaning success.
 */
#include "simhost/native/plugin_module.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

namespace sim {

std::string loadPluginModule(const std::string& path, PluginModule& module) {
    // Overwrites handle and dllMain, so module must not still hold a loaded object.
    module = PluginModule{path};
    // RTLD_LOCAL: nothing else binds to its symbols; RTLD_NOW: a missing
    // host function is a refusal here, not a crash in a frame.
    module.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module.handle) {
        const char* why = dlerror();
        return "the plugin did not load: " + std::string(why ? why : path);
    }
    module.dllMain = reinterpret_cast<BOOL (*)(HINSTANCE, DWORD, LPVOID)>(dlsym(module.handle, "DllMain"));
    if (!module.dllMain) {
        dlclose(module.handle);
        module.handle = nullptr;
        return "the plugin did not load: " + path + " has no DllMain";
    }
    return "";
}

std::string unloadPluginModule(PluginModule& module) {
    if (!module.handle) return "";
    module.dllMain(reinterpret_cast<HINSTANCE>(std::uintptr_t{0x180000000}), DLL_PROCESS_DETACH, nullptr);
    const int closed = dlclose(module.handle);
    module.handle = nullptr;
    module.dllMain = nullptr;
    if (closed != 0) return "the plugin did not unload: " + std::string(dlerror());
    // A dlclose that returns 0 has only dropped a reference, so whether the object is really gone
    // is asked separately.
    if (pluginModuleMapped(module.path))
        return "the plugin did not unload: " + module.path + " stayed mapped after dlclose";
    return "";
}

bool pluginModuleMapped(const std::string& path) {
    // RTLD_NOLOAD finds an object already mapped without loading it, but still takes a reference,
    // which the dlclose below gives back.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return false;
    dlclose(handle);
    return true;
}

std::string besideProgram(const std::string& name) {
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    // readlink writes no terminator, so n is the length.
    if (n <= 0) return name;
    const std::string program(self, static_cast<std::size_t>(n));
    const std::size_t slash = program.find_last_of('/');
    return slash == std::string::npos ? name : program.substr(0, slash + 1) + name;
}

}  // namespace sim
