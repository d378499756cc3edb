// The tuning the plugin ships with, written out once: the pinned test of the
// shipped behaviour judges its worked examples by it, and a release names
// each entry of plugin/tuning.h that differs from it (release/tuning_note.cpp).
// Change it only to ship other values, after that test's review.
#pragma once

#include "plugin/tuning.h"

inline constexpr Tuning shippedTuning{
    .toggleKey = 0x6B,
    .tapWindow = 1500,
    .speedFloor = 50.0f,
    .throwScale = 0.5f,
    .throwLift = 33.0f,
    .launchLift = 120.0f,
    .engineCutRange = 1000.0f,
    .queryCapacity = 100,
};
