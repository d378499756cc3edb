// Reading back the JSON Lines call record that sim::traceLine writes. Only
// what the writer writes is read: a record has the fields of its kind, each
// once, of its type and range, and no other; a native's name is the one of
// its hash, its result has the writer's number of slots; and its frame is
// the number of scriptWait records before it. Anything else is refused.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "simhost/world.h"

namespace e2e {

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
    sim::Call read(const std::string& line);
};

// A whole trace; throws TraceError naming the line (from 1) at fault.
std::vector<sim::Call> parseTrace(const std::vector<std::string>& lines);

}  // namespace e2e
