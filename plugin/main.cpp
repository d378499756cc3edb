// The DLL entry point, the state built at load, and the script loop.
#include "globals.h"

#include "../effects/effects.h"
#include "../effects/vehicles.h"
#include "../input/input.h"
#include "platform.h"
#include "scripthook.h"
#include "settings_file.h"
#include "tuning.h"

// Defined together, in this order, so that the keys exist before the list's
// sentinel: static initialisers run in definition order within one file. The
// tuning is a constant, set before any of them runs; the script's start
// overlays it with TrafficSurge.ini.
Tuning tuning = builtTuning;
std::vector<std::int32_t> watchedKeys{builtTuning.toggleKey};
VehicleNode* const trackedVehicles = new VehicleNode{};
bool effectEnabled;

// The build's tuning, for the tools that read the plugin's file (tuning.h):
// kept although nothing here reads it.
[[gnu::section(".tsurge"), gnu::used]] extern const TuningRecord builtTuningRecord = tuningRecordOf(builtTuning);

void scriptMain() {
    // Once a start, before the poller copies the keys: the toggle key may be
    // the file's.
    loadSettings();
    if (!watchedKeys.empty()) watchedKeys[0] = tuning.toggleKey;
    // Built once per script start and never released: it serves the whole run.
    Input* poller = new Input(watchedKeys.data(), static_cast<std::int32_t>(watchedKeys.size()));
    for (;;) {
        poller->update();
        applyVehicleEffects();
        scriptWait(0);
    }
}

// Runs under the loader lock: register the script and nothing else.
extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) scriptRegister(module, scriptMain);
    return TRUE;
}
