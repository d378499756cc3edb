// Shared test fixture: a fresh simulated host per test and the plugin's
// globals reset around it. Product functions can be called straight from the
// test (the host answers on any thread); scriptMain runs on the session's
// script thread, one frame per runFrames step.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "effects/vehicles.h"
#include "plugin/globals.h"
#include "plugin/natives.h"
#include "simhost/native/native_host.h"
#include "simhost/world/host.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID);

// Empties the tracked list and switches the effect off, as after a load.
inline void resetPluginState() {
    while (VehicleNode* first = trackedVehicles->next) {
        trackedVehicles->next = first->next;
        delete first;
    }
    effectEnabled = false;
}

// The handles on the tracked list, in chain order.
inline std::vector<EntityHandle> listedVehicles() {
    std::vector<EntityHandle> handles;
    for (const VehicleNode* node = trackedVehicles->next; node; node = node->next) handles.push_back(node->vehicle);
    return handles;
}

// Puts handles on the list so that it reads them in the given order.
inline void listVehicles(const std::vector<EntityHandle>& handles) {
    for (auto it = handles.rbegin(); it != handles.rend(); ++it)
        trackedVehicles->next = new VehicleNode{trackedVehicles->next, *it};
}

// Every native call as "name(arg,arg)", slots in unsigned decimal; the query
// buffer's address shows as "buf" since it differs from run to run.
inline std::vector<std::string> trace(const std::vector<const sim::Call*>& calls) {
    std::vector<std::string> lines;
    for (const sim::Call* call : calls) {
        std::string line = std::string(call->name) + "(";
        for (std::size_t i = 0; i < call->args.size(); ++i) {
            if (i) line += ",";
            const bool buffer = call->name == "nearbyVehicles" && i == 1;
            line += buffer ? std::string("buf") : std::to_string(call->args[i]);
        }
        lines.push_back(line + ")");
    }
    return lines;
}

class PluginTest : public ::testing::Test {
protected:
    PluginTest() { resetPluginState(); }
    // The script, if started, is parked in scriptWait: nothing races the reset.
    ~PluginTest() override { resetPluginState(); }

    // Loads the plugin as the host would and starts its script; no frame runs yet.
    void startScript() {
        DllMain(reinterpret_cast<HINSTANCE>(0x180000000), DLL_PROCESS_ATTACH, nullptr);
        session.start();
    }
    void runFrames(int n = 1) { session.runFrames(n); }

    // The natives recorded so far, by role name (all of them for "").
    std::vector<const sim::Call*> natives(const std::string& name = "") const { return host.natives(name); }
    std::vector<std::string> nativeNames() const {
        std::vector<std::string> names;
        for (const sim::Call* call : host.natives()) names.emplace_back(call->name);
        return names;
    }

    sim::Host host;
    sim::World& world = host.world;
    sim::NativeSession session{host};
};
