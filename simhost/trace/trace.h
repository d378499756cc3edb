// The one trace library: a run's calls as JSON Lines records, one a line,
// written as the host makes them and read back by every tool that judges or
// compares runs (the checker, the end-to-end tests).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "plugin/tuning.h"
#include "simhost/world/call.h"

namespace sim {

// The tuning a run was made with and is judged by, as the trace's first
// record holds it (docs/scenarios.md):
//   {"frame":0,"fn":"tuning","from":"plugin","ToggleKey":107,...}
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
    // Whether the player's TrafficSurge.ini gave the run values of its own:
    // values are then those, read over the ones from came with. In the trace
    // as "ini":true, left out when there is none.
    bool ini = false;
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

// How a run ended: a trace's last record, so that a trace cut short reads
// as cut and a failed run's trace says it failed.
//   {"frame":F,"fn":"end","calls":K,"reason":"complete"}
//   {"frame":F,"fn":"end","calls":K,"reason":"failed","failure":"..."}
// frame: the frames run (the scriptWait records before it), so that it
// reads as every record's frame does; calls: the records before it but the
// load's scriptRegister, so that a Wine trace and a native one of the same
// run differ in that record alone.
enum class EndReason {
    complete,  // every frame of the scenario ran
    failed,    // the plugin failed in frame F (or at load or unload): a fault, its stack guard, a bound
    stopped,   // the script gave control back for the last time before the scenario's end
    signal,    // the run was stopped from outside by a signal
};
const char* endReasonName(EndReason reason);

struct TraceEnd {
    int frames = 0;
    std::uint64_t calls = 0;
    EndReason reason = EndReason::complete;
    std::string failure;  // what ended it; empty for a complete run and only then
};
// A run's end, for a trace of tracedFrames scriptWait records and
// tracedCalls records in all (scriptRegister left out): failed when the host gives a failure, stopped
// when the script gave back fewer of the scenario's frames than it has.
// stoppedBy: a message for a run stopped from outside, which it then was.
TraceEnd runEnd(int tracedFrames, std::uint64_t tracedCalls, int frames, int framesRun, const std::string& failure,
                const std::string& stoppedBy = "");
std::string endLine(const TraceEnd& end);
void writeTraceEnd(std::ostream& out, const TraceEnd& end);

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
    int frame = 0;                // the scriptWait records read so far
    std::uint64_t calls = 0;      // the call records read so far, the load's scriptRegister left out
    std::size_t records = 0;      // the records read so far, of any kind but the end record
    std::optional<TraceEnd> end;  // the end record, once read: nothing may follow it
    // The trace's tuning record, once read: a trace written before there
    // was one has none.
    std::optional<RunTuning> tuning;

    // The next record: true, with call set, for a call's; false for the
    // run's tuning record, kept in tuning, which only a trace's first record
    // may be, and for the end record, kept in end once its counts are found
    // to be those of the records before it. Throws TraceError as read does.
    bool next(const std::string& line, Call& call);
    // The next record as a call; the nearbyVehicles buffer address, which
    // the record does not keep, comes back as 0. Throws TraceError, saying
    // what is wrong with the record, for a line that is not the next record
    // (an end record among them).
    Call read(const std::string& line);
};

// Whether a line is written as an end record is ({"frame":F,"fn":"end",...}),
// without reading it: for the tools that pass records through unread.
bool isEndLine(const std::string& line);

// One call's record on its own, checked as TraceReader::read checks it but
// for its frame, which is taken as written (0 or more).
Call parseTraceLine(const std::string& line);
// Whether a line is a tuning record (its fn is "tuning"), and the record.
bool isTuningLine(const std::string& line);
RunTuning parseTuningLine(const std::string& line);

// A whole trace's calls; throws TraceError naming the line (from 1) at
// fault. Its end record, when it has one, is checked and left out of the
// calls (given in end when asked for); a trace without one is read as far as
// it goes. Its tuning record is given in tuning when asked for (left as it
// is when the trace has none).
std::vector<Call> parseTrace(const std::vector<std::string>& lines, std::optional<TraceEnd>* end = nullptr,
                             std::optional<RunTuning>* tuning = nullptr);

}  // namespace sim
