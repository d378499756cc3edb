// For the fuzz targets that run the plugin's native build as it ships, a
// session after another in one process (scenario, cli).
#pragma once

#include "effects/vehicles.h"
#include "plugin/globals.h"

// As after a load: the effect off, the tracked list empty.
inline void resetPlugin() {
    while (VehicleNode* first = trackedVehicles->next) {
        trackedVehicles->next = first->next;
        delete first;
    }
    effectEnabled = false;
}

// The key poller is built once per script start and never released, by
// design (tests/lsan.supp says the same for the unit tests): LeakSanitizer
// leaves it out here, so that a run or a replay needs no options.
extern "C" const char* __lsan_default_suppressions() { return "leak:scriptMain\nleak:GeneralInput::GeneralInput\n"; }
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
