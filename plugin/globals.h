// State that exists from the moment the library is loaded.
#pragma once

#include <cstdint>
#include <vector>

struct VehicleNode;
struct Tuning;

// The tunable values in force (tuning.h): the built ones, overlaid with
// TrafficSurge.ini when the script starts (settings_file.h).
extern Tuning tuning;
// The keys the poller watches: the toggle key alone (the one in force).
extern std::vector<std::int32_t> watchedKeys;
// The head of the tracked vehicle list; never null, never reseated.
extern VehicleNode* const trackedVehicles;
// Whether the effects run; off at load, flipped by a tap on the toggle key.
extern bool effectEnabled;

void scriptMain();
