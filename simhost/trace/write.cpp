/*
 * Turns a run's calls, its tuning and its end into the lines of a JSON Lines trace. A call is
 * formatted straight into the tail of a string: room for the longest record is made first, small
 * helpers each write at a pointer and return the place after their text, and the string is cut
 * back at the end. The tuning record and the list of differences are instead expanded row by row
 * from the tuning table, so a new row reaches both. A run's end is first decided as a value and
 * only then put into text.
 */
#include "simhost/trace/trace.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <ostream>
#include <string_view>

#include "plugin/natives.h"

namespace sim {

namespace {
// Formatting by hand, in place: a long trace is millions of these records,
// and a record is mostly 64-bit slots in hex.
constexpr std::array<char, 512> hexPairs = [] {
    // Two characters a byte, at index 2 * byte: 0x4B (75) has '4' at 150 and 'B' at 151.
    std::array<char, 512> pairs{};
    for (int byte = 0; byte < 256; ++byte) {
        pairs[2 * byte] = "0123456789ABCDEF"[byte >> 4];
        pairs[2 * byte + 1] = "0123456789ABCDEF"[byte & 15];
    }
    return pairs;
}();

// "0x" and the value's low Bytes in hex digits, quoted: 4 + 2 * Bytes
// characters (a slot's 20).
template <int Bytes = 8>
char* putHex(char* out, std::uint64_t v) {
    out[0] = '"';
    out[1] = '0';
    out[2] = 'x';
    // Highest byte first, leading zeros kept: putHex<4> of 0x1F shifts by 24, 16, 8 and 0 and
    // gives "0x0000001F". The width therefore depends on Bytes alone, and bits above the low Bytes
    // are dropped.
    for (int i = 0; i < Bytes; ++i)
        std::memcpy(out + 3 + 2 * i, &hexPairs[2 * ((v >> (8 * (Bytes - 1 - i))) & 0xFF)], 2);
    out[3 + 2 * Bytes] = '"';
    return out + 4 + 2 * Bytes;
}

// Returns the place after the last digit; no null is written. The 24 characters offered are enough
// for a 64-bit integer, which takes 20 at most with its sign, but the caller must have that room.
template <class T>
char* putNumber(char* out, T v) {
    return std::to_chars(out, out + 24, v).ptr;
}

char* put(char* out, std::string_view text) {
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
}
}  // namespace

void appendTraceLine(std::string& line, const Call& call) {
    // Written into room made at once, as long as the longest record of its
    // size can be, and cut to what was written.
    const std::size_t start = line.size();
    // A slot takes 20 characters and its comma one, hence 21; an entry gets 12, eleven for a
    // signed number and one for the comma. The 160 covers the fixed text and the remaining
    // numbers, the 128 a registration's longer keys and library addresses. The helpers check no
    // bound against this room, so a field added to a record must be counted here too.
    const std::size_t room = 160 + call.name.size() + 21 * (call.args.size() + call.result.size()) +
                             12 * call.entries.size() + (call.fn == Fn::scriptRegister ? 128 : 0);
    line.resize(start + room);
    // Both pointers lead into the string's own storage, so nothing may resize line before the
    // final cut.
    char* const first = line.data() + start;
    char* out = put(first, "{\"frame\":");
    out = putNumber(out, call.frame);
    out = put(out, ",\"fn\":\"");
    out = put(out, fnName(call.fn));
    *out++ = '"';
    switch (call.fn) {
        case Fn::scriptRegister:
            // Its two arguments and the library as the loader gave it; a
            // record made without them (as traces once were) has none.
            if (call.args.size() != 2) break;
            out = put(out, ",\"module\":");
            out = putHex(out, call.args[0]);
            out = put(out, ",\"script\":");
            out = putHex(out, call.args[1]);
            out = put(out, ",\"library\":");
            out = putHex(out, call.library.handle);
            out = put(out, ",\"image\":[");
            out = putHex(out, call.library.start);
            *out++ = ',';
            out = putHex(out, call.library.end);
            *out++ = ']';
            break;
        case Fn::native: break;
        case Fn::GetSystemTimeAsFileTime:
            out = put(out, ",\"filetime\":");
            out = putNumber(out, call.fileTime);
            break;
        case Fn::GetAsyncKeyState:
            out = put(out, ",\"vk\":");
            out = putNumber(out, call.vk);
            out = put(out, ",\"result\":");
            out = putNumber(out, static_cast<int>(call.keyResult));
            break;
        case Fn::scriptWait:
            out = put(out, ",\"ms\":");
            out = putNumber(out, call.ms);
            // The host's ways in the frame, each only when on: a world
            // without them writes what it always has.
            if (call.sharedResult) out = put(out, ",\"sharedResult\":true");
            if (call.stackPattern) {
                out = put(out, ",\"stackPattern\":");
                out = putHex<4>(out, call.stackPattern);
            }
            break;
    }
    if (call.fn == Fn::native) {
        const bool nearby = call.hash == natives::nearbyVehicles;
        out = put(out, ",\"name\":\"");
        out = put(out, call.name);
        out = put(out, "\",\"hash\":");
        out = putHex(out, call.hash);
        out = put(out, ",\"args\":[");
        for (std::size_t i = 0; i < call.args.size(); ++i) {
            if (i) *out++ = ',';
            // The second argument is the buffer's address. A fixed word stands in for it, so that
            // the record does not depend on where the buffer lay; what was found is given by the
            // entries below.
            if (nearby && i == 1) out = put(out, "\"buffer\"");
            else out = putHex(out, call.args[i]);
        }
        out = put(out, "],\"result\":[");
        for (std::size_t i = 0; i < call.result.size(); ++i) {
            if (i) *out++ = ',';
            out = putHex(out, call.result[i]);
        }
        *out++ = ']';
        if (nearby) {
            out = put(out, ",\"capacity\":");
            out = putNumber(out, call.capacity);
            out = put(out, ",\"entries\":[");
            for (std::size_t i = 0; i < call.entries.size(); ++i) {
                if (i) *out++ = ',';
                out = putNumber(out, call.entries[i]);
            }
            *out++ = ']';
        }
    }
    *out++ = '}';
    // Drops the unused tail; the text that line held before start is untouched.
    line.resize(start + static_cast<std::size_t>(out - first));
}

std::string tuningTraceLine(const RunTuning& tuning) {
    std::string line = "{\"frame\":0,\"fn\":\"tuning\",\"from\":\"" + tuning.from + "\"";
    if (tuning.ini) line += ",\"ini\":true";
    char number[32];
    // Floats in the shortest text that reads back as the same float.
#define TRAFFICSURGE_TUNING_FIELD(name, field, type, built, lowest, highest, unit, doc) \
    line += ",\"" #name "\":";                                                          \
    line.append(number, putNumber(number, tuning.values.field));
    // Expands to one append a row, in the table's order. Each writes its number at the start of
    // the same buffer and copies it out before the next row reuses it.
    TRAFFICSURGE_TUNING(TRAFFICSURGE_TUNING_FIELD)
#undef TRAFFICSURGE_TUNING_FIELD
    return line + "}";
}

std::vector<std::string> tuningDifferences(const Tuning& values, const Tuning& other, const std::string& otherLabel) {
    std::vector<std::string> differences;
    char a[32], b[32];
// Values are compared by their bits, not with ==, so 0 and -0 count as different and a NaN equals
// one of the same bits. The cast also holds each field to four bytes: a row of another size would
// not compile.
#define TRAFFICSURGE_TUNING_DIFFERENCE(name, field, type, built, lowest, highest, unit, doc)                     \
    if (std::bit_cast<std::uint32_t>(values.field) != std::bit_cast<std::uint32_t>(other.field))                 \
        differences.push_back(#name " " + std::string(a, putNumber(a, values.field)) + " (" + otherLabel + " " + \
                              std::string(b, putNumber(b, other.field)) + ")");
    TRAFFICSURGE_TUNING(TRAFFICSURGE_TUNING_DIFFERENCE)
#undef TRAFFICSURGE_TUNING_DIFFERENCE
    return differences;
}

std::string tuningNote(const RunTuning& tuning) {
    const std::string ini = tuning.ini ? " and TrafficSurge.ini" : "";
    const std::vector<std::string> differences = tuningDifferences(tuning.values, builtTuning);
    std::string listed;
    // The first item brings its own leading space and the later ones a comma, so the list can
    // follow a colon directly, as in ": A 1 (shipped 2), B 3 (shipped 4)".
    for (std::size_t i = 0; i < differences.size(); ++i) listed += (i ? ", " : " ") + differences[i];
    if (tuning.from == "shipped")
        return "tuning: judged by the shipped values (" +
               (tuning.why.empty() ? std::string("the plugin carries no tuning that could be read") : tuning.why) +
               ")" + (tuning.ini ? ini + ":" + listed : "");
    // An ini whose values all match the shipped ones leaves nothing to say either.
    if (differences.empty()) return "";
    return "tuning: judged by the plugin's own" + ini + ":" + listed;
}

void writeTrace(std::ostream& out, const std::vector<Call>& calls, bool withRegister) {
    for (const Call& call : calls) {
        if (call.fn == Fn::scriptRegister && !withRegister) continue;
        out << traceLine(call) << '\n';
    }
}

const char* endReasonName(EndReason reason) {
    switch (reason) {
        case EndReason::complete: return "complete";
        case EndReason::failed: return "failed";
        case EndReason::stopped: return "stopped";
        case EndReason::signal: return "signal";
    }
    // Reached only by a value that is none of the enumerators.
    return "complete";
}

// A failure outranks a stop from outside, and both outrank missing frames. A run that meets none
// of the three keeps the defaults, complete with an empty failure; each other branch sets reason
// and failure together, which keeps the rule that only a complete run has no text. The traced
// counts go into the record, while framesRun and frames only decide whether the script stopped
// early: 40 of 100 gives "the script stopped after 40 of 100 frames".
TraceEnd runEnd(int tracedFrames, std::uint64_t tracedCalls, int frames, int framesRun, const std::string& failure,
                const std::string& stoppedBy) {
    TraceEnd end;
    end.frames = tracedFrames;
    end.calls = tracedCalls;
    if (!stoppedBy.empty() && failure.empty()) {
        end.reason = EndReason::signal;
        end.failure = stoppedBy;
    } else if (!failure.empty()) {
        end.reason = EndReason::failed;
        end.failure = failure;
    } else if (framesRun < frames) {
        end.reason = EndReason::stopped;
        end.failure =
            "the script stopped after " + std::to_string(framesRun) + " of " + std::to_string(frames) + " frames";
    }
    return end;
}

std::string endLine(const TraceEnd& end) {
    std::string line = "{\"frame\":" + std::to_string(end.frames) +
                       ",\"fn\":\"end\",\"calls\":" + std::to_string(end.calls) + ",\"reason\":\"" +
                       endReasonName(end.reason) + "\"";
    if (end.reason != EndReason::complete) {
        // Printable ASCII alone, as the reader takes it: the failure's text
        // is the host's own, but a module's name in it may hold anything.
        line += ",\"failure\":\"";
        // Works byte by byte: a line break becomes '?', which keeps the record on one line, and a
        // character of several UTF-8 bytes becomes as many '?'. Quotes and backslashes are kept
        // behind a backslash. The unsigned copy is needed because a plain char may be negative
        // from 0x80 up.
        for (const char c : end.failure) {
            const auto u = static_cast<unsigned char>(c);
            if (c == '"' || c == '\\') line += '\\';
            line += u < 0x20 || u >= 0x7F ? '?' : c;
        }
        line += '"';
    }
    return line + "}";
}

void writeTraceEnd(std::ostream& out, const TraceEnd& end) { out << endLine(end) << '\n'; }

// Makes a new string for each record; a caller with many of them can keep one string and append to
// it instead.
std::string traceLine(const Call& call) {
    std::string line;
    appendTraceLine(line, call);
    return line;
}

}  // namespace sim
