/*
 * Applies one frame's effects to the local character and the tracked vehicles. applyVehicleEffects
 * refreshes the list, finds the character's own vehicle, then walks the others: aircraft near the
 * reference point lose their engine, the rest are brought up to speed and, if damaged, thrown. The
 * switch, the list and the tuning are shared state from outside; throwIfDamaged must follow
 * speedUp because it reads the velocity afresh and builds on it.
 */
#include "effects.h"

#include <cmath>

#include "../plugin/globals.h"
#include "../plugin/native_call.h"
#include "../plugin/tuning.h"
#include "vehicles.h"

namespace {

bool isAircraft(EntityHandle vehicle) {
    const std::uint32_t model = callNative(natives::entityModel, vehicle);
    if (callNative(natives::isHelicopterModel, model) != 0) return true;
    return callNative(natives::isPlaneModel, model) != 0;
}

// Height is ignored, so the range is a circle on the ground plan. Offsets of 30 and 40 give 2500,
// compared with the squared range to spare a square root.
void cutEngineInRange(EntityHandle aircraft, float rx, float ry) {
    const Vector3 p = callNativeVector(natives::entityPosition, aircraft, 1);
    const float dy = ry - p.y;
    const float dx = rx - p.x;
    const float d2 = dy * dy + dx * dx;
    // Not a number is not greater: such an aircraft is cut too.
    if (d2 > engineCutRangeSquared(tuning)) return;
    callNativeNoResult(natives::setEngineHealth, aircraft, 0);
}

// Scales the horizontal velocity so that |x| + |y| is the speed floor, keeping heading.
void speedUp(EntityHandle vehicle) {
    const Vector3 v = callNativeVector(natives::entityVelocity, vehicle);
    const float s = std::sqrt(v.y * v.y + v.x * v.x);
    if (s >= tuning.speedFloor) return;
    const float sum = std::fabs(v.x) + std::fabs(v.y);
    // A standing vehicle has no heading to keep; leave it as it is.
    if (sum == 0.0f) return;
    // With a floor of 10, (3, 4) has speed 5 and sum 7, and becomes about (4.29, 5.71).
    const float k = 1.0f / sum;
    const float nx = (v.x * tuning.speedFloor) * k;
    const float ny = (v.y * tuning.speedFloor) * k;
    // Catches a velocity that was not a number, which passes both tests above, and a tiny sum
    // whose reciprocal overflows.
    if (!std::isfinite(nx) || !std::isfinite(ny)) return;
    setVelocity(vehicle, nx, ny, v.z);
}

void throwIfDamaged(EntityHandle vehicle) {
    if (!isDamaged(vehicle)) return;
    // A vehicle already off its wheels is not thrown again until it lands.
    if (callNative(natives::isOnAllWheels, vehicle) == 0) return;
    const Vector3 w = callNativeVector(natives::entityVelocity, vehicle);
    setVelocity(vehicle, w.x * tuning.throwScale, w.y * tuning.throwScale, w.z + tuning.throwLift);
}
}  // namespace

EntityHandle currentVehicleOf(EntityHandle character) {
    if (callNative(natives::isCharacterInAnyVehicle, character, 1) == 0) return 0;
    return static_cast<EntityHandle>(callNative(natives::vehicleOfCharacter, character, 1));
}

bool isDamaged(EntityHandle entity) {
    const std::uint32_t health = callNative(natives::entityHealth, entity);
    const std::uint32_t maxHealth = callNative(natives::entityMaxHealth, entity);
    // A health of -1 reads as 4294967295 and so does not count as damaged.
    return health < maxHealth;
}

void setVelocity(EntityHandle entity, float x, float y, float z) {
    callNativeNoResult(natives::setEntityVelocity, entity, x, y, z);
}

void applyVehicleEffects() {
    if (!effectEnabled) return;
    refreshTrackedVehicles();

    const EntityHandle reported = static_cast<EntityHandle>(callNative(natives::localCharacter));
    // A handle that no longer exists becomes 0, and the calls below are still made with it.
    const EntityHandle character = callNative(natives::entityExists, reported) != 0 ? reported : 0;
    const EntityHandle ownVehicle = currentVehicleOf(character);

    // Turning the effect off does not end this pass: the vehicles below are still handled, and the
    // next pass returns at once unless the effect is switched on again.
    if (callNative(natives::entityHealth, character) == 0) {
        setVelocity(character, 0.0f, 0.0f, tuning.launchLift);
        effectEnabled = false;
    }

    // The reference point is read even on foot (own vehicle 0), as it comes.
    const Vector3 reference = callNativeVector(natives::entityPosition, ownVehicle, 1);
    const float rx = reference.x;
    const float ry = reference.y;

    // The head node is a sentinel without a vehicle, so the walk starts after it.
    for (const VehicleNode* node = trackedVehicles->next; node; node = node->next) {
        const EntityHandle vehicle = node->vehicle;
        if (vehicle == ownVehicle) continue;
        if (isAircraft(vehicle)) {
            cutEngineInRange(vehicle, rx, ry);
        } else {
            speedUp(vehicle);
            throwIfDamaged(vehicle);
        }
    }
}
