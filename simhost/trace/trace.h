// The one trace library: a run's calls as JSON Lines records, one a line,
// written as the host makes them and read back by every tool that judges or
// compares runs (the checker, the end-to-end tests).
#pragma once

#include <iosfwd>
#include <stdexcept>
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

// Reading a trace back. Only what the writer writes is read: a record has
// the fields of its kind, each once, of its type and range, and no other
// (scriptWait's host's ways only when on); a native's name is the one of its
// hash, its result has the writer's number of slots; and, read in order, its
// frame is the number of scriptWait records before it. Anything else is
// refused.
struct TraceError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads a trace record by record, from its first: a record's frame follows
// from the records read before it.
struct TraceReader {
    int frame = 0;  // the scriptWait records read so far

    // The next record as a call; the nearbyVehicles buffer address, which
    // the record does not keep, comes back as 0. Throws TraceError, saying
    // what is wrong with the record, for a line that is not the next record.
    Call read(const std::string& line);
};

// One record on its own, checked as TraceReader::read checks it but for its
// frame, which is taken as written (0 or more).
Call parseTraceLine(const std::string& line);

// A whole trace; throws TraceError naming the line (from 1) at fault.
std::vector<Call> parseTrace(const std::vector<std::string>& lines);

}  // namespace sim
