// The tracked vehicle list: a sentinel-headed singly linked list of vehicle
// handles, newest first, refreshed at the start of every active frame.
#pragma once

#include "../plugin/natives.h"

struct VehicleNode {
    VehicleNode* next;
    EntityHandle vehicle;
};

// Adds, at the front, every vehicle the host reports near the character that
// is not listed yet.
void addNearbyVehicles(EntityHandle character);

// Empties the list when the local character is gone; otherwise drops gone
// vehicles, adds those near the local character, then those near the seat-0
// occupant of each listed vehicle whose seat check reads nonzero.
void refreshTrackedVehicles();
