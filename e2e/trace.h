// Reading back the JSON Lines call record that sim::traceLine writes.
#pragma once

#include <string>
#include <vector>

#include "simhost/world.h"

namespace e2e {

// One record back into a call; the nearbyVehicles buffer address, which the
// record does not keep, comes back as 0. Throws std::runtime_error on a line
// that is not such a record.
sim::Call parseTraceLine(const std::string& line);

std::vector<sim::Call> parseTrace(const std::vector<std::string>& lines);

}  // namespace e2e
