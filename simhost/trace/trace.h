// The one trace library: a run's calls as JSON Lines records, one a line,
// written as the host makes them and read back by every tool that judges or
// compares runs (the checker, the end-to-end tests).
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "simhost/world/world.h"

namespace sim {

// One call as a JSON Lines record, without its newline; or appended to line.
std::string traceLine(const Call& call);
void appendTraceLine(std::string& line, const Call& call);
// Writes one traceLine per call; the scriptRegister record only when the
// plugin was loaded as a real DLL.
void writeTrace(std::ostream& out, const std::vector<Call>& calls, bool withRegister);

// One record back into a call; the nearbyVehicles buffer address, which the
// record does not keep, comes back as 0. Throws std::runtime_error on a line
// that is not such a record.
Call parseTraceLine(const std::string& line);

std::vector<Call> parseTrace(const std::vector<std::string>& lines);

}  // namespace sim
