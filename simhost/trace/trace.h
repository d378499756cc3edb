// The one trace library: a run's calls as JSON Lines records, one a line,
// written as the host makes them and read back by every tool that judges or
// compares runs (the checker, the end-to-end tests).
#pragma once

#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "plugin/tuning.h"
#include "simhost/world/world.h"

namespace sim {

// The tuning a run was made with and is judged by, as the trace's first
// record holds it (docs/scenarios.md):
//   {"frame":0,"fn":"tuning","from":"plugin","ToggleKey":107,"TapWindow":1500,...}
// one field a row of the table (plugin/tuning.h), under the row's name.
struct RunTuning {
    Tuning values = builtTuning;
    // Where they came from: "plugin", the record that the plugin's file
    // carries; "shipped", this tree's table, for a plugin that carries none
    // that could be read.
    std::string from = "plugin";
    // With "shipped": why the plugin's own were not read ("the plugin: no tuning
    // record", ...). Not in the trace.
    std::string why;
};
std::string tuningTraceLine(const RunTuning& tuning);

// The rows whose values differ between two tunings, in the table's order:
// "ThrowLift 66 (shipped 33)", with other's label.
std::vector<std::string> tuningDifferences(const Tuning& values, const Tuning& other,
                                           const std::string& otherLabel = "shipped");
// What a run's summary, its page and the checker's verdict say of the
// tuning judged by, in one line; "" for the plugin's own that is the
// shipped one (this tree's plugin/tuning.h).
std::string tuningNote(const RunTuning& tuning);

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
    std::size_t records = 0;
    // The trace's tuning record, once read: a trace written before there
    // was one has none.
    std::optional<RunTuning> tuning;

    // The next record: true, with call set, for a call's; false for the
    // run's tuning record, kept in tuning, which only a trace's first record
    // may be. Throws TraceError as read does.
    bool next(const std::string& line, Call& call);
    // The next record as a call; the nearbyVehicles buffer address, which
    // the record does not keep, comes back as 0. Throws TraceError, saying
    // what is wrong with the record, for a line that is not the next record.
    Call read(const std::string& line);
};

// One call's record on its own, checked as TraceReader::read checks it but
// for its frame, which is taken as written (0 or more).
Call parseTraceLine(const std::string& line);
// Whether a line is a tuning record (its fn is "tuning"), and the record.
bool isTuningLine(const std::string& line);
RunTuning parseTuningLine(const std::string& line);

// A whole trace's calls, and its tuning record when tuning is given (left
// as it is when the trace has none); throws TraceError naming the line
// (from 1) at fault.
std::vector<Call> parseTrace(const std::vector<std::string>& lines, std::optional<RunTuning>* tuning = nullptr);

}  // namespace sim
