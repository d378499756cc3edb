// The plugin's shared object, as the simulator loads it for each run: every
// load builds its static state anew, and an unload unmaps it, so that what
// one run leaves in the plugin's globals cannot reach the next.
#include <dlfcn.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/vehicles.h"
#include "plugin/tuning.h"
#include "simhost/native/native_host.h"
#include "simhost/native/plugin_module.h"
#include "simhost/sources/random_world.h"
#include "simhost/world/host.h"

namespace {

const std::string modulePath = SIM_PLUGIN_MODULE_PATH;

struct Globals {
    bool* effectEnabled;
    std::vector<std::int32_t>* watchedKeys;
    VehicleNode* const* trackedVehicles;
};

Globals globalsOf(const sim::PluginModule& plugin) {
    return {static_cast<bool*>(dlsym(plugin.handle, "effectEnabled")),
            static_cast<std::vector<std::int32_t>*>(dlsym(plugin.handle, "watchedKeys")),
            static_cast<VehicleNode* const*>(dlsym(plugin.handle, "trackedVehicles"))};
}

void expectAsLoaded(const Globals& g) {
    ASSERT_TRUE(g.effectEnabled && g.watchedKeys && g.trackedVehicles);
    EXPECT_FALSE(*g.effectEnabled);
    EXPECT_EQ(*g.watchedKeys, std::vector<std::int32_t>{builtTuning.toggleKey});
    ASSERT_NE(*g.trackedVehicles, nullptr);
    EXPECT_EQ((*g.trackedVehicles)->next, nullptr);
    EXPECT_EQ((*g.trackedVehicles)->vehicle, 0);
}

TEST(PluginModule, EveryLoadBuildsTheGlobalsAnew) {
    for (int load = 0; load < 3; ++load) {
        SCOPED_TRACE("load " + std::to_string(load));
        sim::PluginModule plugin;
        ASSERT_EQ(sim::loadPluginModule(modulePath, plugin), "");
        EXPECT_TRUE(sim::pluginModuleMapped(modulePath));
        const Globals g = globalsOf(plugin);
        expectAsLoaded(g);
        // What a run may leave behind: the effect on, the list holding a
        // vehicle; and what none may, a second key.
        *g.effectEnabled = true;
        (*g.trackedVehicles)->next = new VehicleNode{nullptr, 42};
        g.watchedKeys->push_back(109);
        EXPECT_EQ(sim::unloadPluginModule(plugin), "");
        EXPECT_FALSE(sim::pluginModuleMapped(modulePath)) << "dlclose left the object mapped";
    }
}

TEST(PluginModule, ARunOfTheLoadedPluginLeavesTheNextLoadAsNew) {
    // A seeded world that switches the effect on and tracks vehicles: the
    // run leaves the globals far from their state at load.
    const sim::Scenario scenario = sim::randomScenario(7, 400);
    for (int load = 0; load < 2; ++load) {
        SCOPED_TRACE("load " + std::to_string(load));
        sim::PluginModule plugin;
        ASSERT_EQ(sim::loadPluginModule(modulePath, plugin), "");
        const Globals g = globalsOf(plugin);
        expectAsLoaded(g);
        sim::Host host;
        EXPECT_EQ(sim::runScenario(host, scenario, plugin.dllMain), scenario.frames);
        // Seed 7 ends with the effect on and 29 vehicles tracked.
        EXPECT_TRUE(*g.effectEnabled);
        EXPECT_NE((*g.trackedVehicles)->next, nullptr);
        EXPECT_EQ(sim::unloadPluginModule(plugin), "");
    }
}

TEST(PluginModule, AMissingObjectIsRefusedWithItsName) {
    sim::PluginModule plugin;
    const std::string error = sim::loadPluginModule(modulePath + ".missing", plugin);
    EXPECT_NE(error.find("the plugin did not load"), std::string::npos) << error;
    EXPECT_NE(error.find(".missing"), std::string::npos) << error;
    EXPECT_EQ(plugin.handle, nullptr);
    EXPECT_EQ(sim::unloadPluginModule(plugin), "");
}

}  // namespace
