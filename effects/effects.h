// The per-frame effect pass over the tracked vehicles and the local character.
#pragma once

#include "../plugin/natives.h"

// One pass; returns at once while the effect is off.
void applyVehicleEffects();

// The vehicle the character sits in, or 0 when it is in none.
EntityHandle currentVehicleOf(EntityHandle character);
// Health below maximum health, both taken unsigned.
bool isDamaged(EntityHandle entity);
void setVelocity(EntityHandle entity, float x, float y, float z);
