// Scenario files made from other scenario files: what a shrinker asks of
// the simulator (trafficsurge-sim --edit), so that what a scenario means is
// known here, beside its reader, and nowhere else. Each takes a file's text,
// checks it as a run would, and gives the new file's text, itself checked;
// or nothing when the operation cannot make a scenario of it.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "simhost/world/scenario.h"

namespace sim {

// The run up to frame last and no further: later events dropped, repeats
// ending there. Nothing unless last is before the run's last frame.
std::optional<std::string> cutAfter(const std::string& text, const std::string& name, int last);

// The run from frame k on, its world as the scenario's own changes, clock
// and motion left it there (the plugin's writes are not carried: that is
// the run's export, --export-from). Nothing unless 0 < k < frames.
std::optional<std::string> foldBefore(const std::string& text, const std::string& name, int k);

// The run in about one m-th of its frames, each m times as long: the clock
// step and the motion's seconds a frame m times theirs, the drag of m frames
// of the motion in one (applyMotion's own products), and the events of the
// old frames (j - 1) * m + 1 to j * m before the new frame j, so that frame
// j sees the clock of the old run's frame j * m. Keys pressed and released
// frames apart stay frames apart: a tap folded into one frame is no tap;
// and each key event keeps the clock it had (a jump of the clock in its
// frame puts back what the rounding of its frame moved), so that a hold
// lasts exactly what it did.
// Nothing when m < 2, the run is two frames or less, or the step would not
// fit the clock.
std::optional<std::string> stretched(const std::string& text, const std::string& name, int m);

// The scenario without the entities of handles, in the world and every
// event, their removals included; with listedToo also from the handles of
// every nearby answer (a count given stays as given), else a nearby answer
// still reports them and they answer as absent.
std::string withoutEntities(const std::string& text, const std::string& name, const std::set<std::int32_t>& handles,
                            bool listedToo);

// The run with a tap of key first: down before frame 0, up before frame 1,
// every other event two frames later.
std::string withTapFirst(const std::string& text, const std::string& name, std::int32_t key);

// The drag of m frames of motion in one: what applyMotion makes of a
// velocity of 1 in m frames, axis by axis.
void dragOfFrames(const Motion& motion, int m, float (&out)[3]);

}  // namespace sim
