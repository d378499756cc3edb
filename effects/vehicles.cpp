#include "vehicles.h"

#include "../plugin/globals.h"
#include "../plugin/native_call.h"
#include "../plugin/tuning.h"

namespace {
bool isListed(EntityHandle vehicle) {
    for (const VehicleNode* node = trackedVehicles->next; node; node = node->next)
        if (node->vehicle == vehicle) return true;
    return false;
}
}  // namespace

void addNearbyVehicles(EntityHandle character) {
    // Element 0: the capacity; entry i's handle at element 2 + 2i. The buffer
    // is sized by the built capacity; the one in force may only be lower, and
    // a larger count from the host is cut to it.
    std::int32_t buffer[2 + 2 * builtTuning.queryCapacity];
    const std::int32_t queryCapacity = tuning.queryCapacity;
    buffer[0] = queryCapacity;
    std::int32_t count =
        static_cast<std::int32_t>(callNative(natives::nearbyVehicles, character, static_cast<void*>(buffer)));
    if (count <= 0) return;
    if (count > queryCapacity) count = queryCapacity;
    for (std::int32_t i = 0; i < count; ++i) {
        const EntityHandle handle = buffer[2 + 2 * i];
        if (isListed(handle)) continue;
        VehicleNode* node = new VehicleNode{};
        node->vehicle = handle;
        node->next = trackedVehicles->next;
        trackedVehicles->next = node;
    }
}

void refreshTrackedVehicles() {
    const EntityHandle character = static_cast<EntityHandle>(callNative(natives::localCharacter));
    if (callNative(natives::entityExists, character) == 0) {
        while (VehicleNode* first = trackedVehicles->next) {
            trackedVehicles->next = first->next;
            delete first;
        }
        return;
    }

    VehicleNode* previous = trackedVehicles;
    for (VehicleNode* node = previous->next; node; node = previous->next) {
        if (callNative(natives::entityExists, node->vehicle) == 0) {
            previous->next = node->next;
            delete node;
        } else {
            previous = node;
        }
    }

    addNearbyVehicles(character);

    // New nodes go in ahead of the walk, so it sees only what was listed
    // when it began.
    for (const VehicleNode* node = trackedVehicles->next; node; node = node->next) {
        if (callNative(natives::seatCheck, node->vehicle, 0) != 0)
            addNearbyVehicles(static_cast<EntityHandle>(callNative(natives::seatOccupant, node->vehicle, 0)));
    }
}
