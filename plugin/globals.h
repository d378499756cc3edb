// State that exists from the moment the library is loaded.
#pragma once

#include <cstdint>
#include <vector>

struct VehicleNode;

// The keys the poller watches: VK_ADD alone.
extern std::vector<std::int32_t> watchedKeys;
// The head of the tracked vehicle list; never null, never reseated.
extern VehicleNode* const trackedVehicles;
// Whether the effects run; off at load, flipped by a tap on VK_ADD.
extern bool effectEnabled;

void scriptMain();
