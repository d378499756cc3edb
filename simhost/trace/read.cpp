/*
 * Reads a trace, one JSON record a line, and refuses a record that strays from its form with a
 * TraceError saying what was expected. parseRecord turns the line into a flat object, and its "fn"
 * decides whether readEnd, tuningOf or callOf takes it from there. callOf settles the kind of call
 * and which fields it may and must have before it reads their values. TraceReader carries the
 * frame, the count of calls and the end from one line to the next, so lines must reach it in
 * order; parseTrace does that for a whole trace. parseTraceLine and parseTuningLine judge a line
 * by itself.
 */
#include "simhost/trace/trace.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "plugin/natives.h"

namespace sim {

namespace {
using nlohmann::json;

// Being noreturn, it lets a function such as parseRecord end in a refusal without a return value.
[[noreturn]] void refuse(const std::string& what) { throw TraceError(what); }

// Keeps a quoted value to 60 characters, 57 of its own and the dots, so that a long array does not
// swamp the message.
std::string shown(const json& v) {
    std::string text = v.dump();
    if (text.size() > 60) text = text.substr(0, 57) + "...";
    return text;
}

std::string inQuotes(const std::string& key) { return "\"" + key + "\""; }

[[noreturn]] void expected(const std::string& where, const std::string& what, const json& got) {
    refuse(where + ": expected " + what + ", got " + shown(got));
}

// "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
std::string withoutTag(const std::string& what) {
    // rfind from position 0 can match only at the start, which makes it a test for the prefix.
    // Text without the tag comes back unchanged.
    const std::size_t close = what.find("] ");
    return what.rfind("[json.exception.", 0) == 0 && close != std::string::npos ? what.substr(close + 2) : what;
}

// The most fields a record has: a call's eight (nearbyVehicles); the
// tuning record's frame, fn, from, ini and one a row of the table.
constexpr std::size_t maxCallFields = 8;
// A table of 20 rows gives 24. The larger of the two is used because the kind of a record is not
// known while it is being parsed.
constexpr std::size_t maxFields = std::max<std::size_t>(maxCallFields, 4 + tuningEntries);

// The record as JSON. A record is one object of numbers, strings and arrays
// of them, each key once: the parser would keep the last of a key given
// twice, so that is refused while it reads, and so is any deeper nesting and
// any field past the most a record has.
// keys: the record's own, in the order given (a call's past the most it has
// are refused once it is known to be a call's).
json parseRecord(const std::string& line, std::vector<std::string>* given = nullptr) {
    // Stands in when the caller wants no keys, since finding repeated ones needs the list anyway.
    std::vector<std::string> ownKeys;
    std::vector<std::string>& keys = given ? *given : ownKeys;
    // The parser calls this at each event. The record's own braces come at depth 0, its keys and
    // the arrays that are its values at depth 1, and an array inside one of those at depth 2,
    // which is refused. A line that is an array at the top gets through here and is stopped by
    // mustBeObject.
    auto see = [&](int depth, json::parse_event_t event, json& parsed) {
        using E = json::parse_event_t;
        if (event == E::object_start && depth > 0) refuse("an object within a record; no field of a record is one");
        if (event == E::array_start && depth > 1) refuse("an array within an array; no field of a record is one");
        if (event == E::key && depth == 1) {
            std::string key = parsed.get<std::string>();
            if (std::find(keys.begin(), keys.end(), key) != keys.end())
                refuse(inQuotes(key) + ": given twice; each field appears once");
            // Checked before the key is added, so a record with exactly maxFields keys passes and
            // the next key is refused.
            if (keys.size() == maxFields)
                refuse(inQuotes(key) + ": a field past the " + std::to_string(maxFields) +
                       " that a record has at most");
            keys.push_back(std::move(key));
        }
        // True keeps the value; false would make the parser drop it from the result.
        return true;
    };
    // Refusals made in the callback are TraceErrors and pass both handlers by. parse_error derives
    // from json::exception, so it has to be caught first.
    try {
        return json::parse(line, see);
    } catch (const json::parse_error& e) {
        refuse("not JSON: " + withoutTag(e.what()));
    } catch (const json::exception& e) {
        // A number beyond a double's range (1e400), which the parser cannot hold.
        refuse("a number beyond the range of a double: " + withoutTag(e.what()));
    }
}

// A whole number from lo to hi, not a fraction, a boolean or a string.
template <class T>
T whole(const json& v, const std::string& where) {
    // The range is that of the type asked for: 70000 read as int16_t is refused against 32767
    // instead of wrapping.
    constexpr auto lo = std::numeric_limits<T>::min();
    constexpr auto hi = std::numeric_limits<T>::max();
    bool in = false;
    // The unsigned test must come first, because is_number_integer is true for unsigned values too
    // and a large one would not survive being read as int64_t. The std::cmp functions compare by
    // value, so mixing signed and unsigned is harmless. A value of 1.0 is a floating-point number
    // to the parser and is refused.
    if (v.is_number_unsigned()) in = std::cmp_less_equal(v.get<std::uint64_t>(), hi);
    else if (v.is_number_integer())
        in = std::cmp_greater_equal(v.get<std::int64_t>(), lo) && std::cmp_less_equal(v.get<std::int64_t>(), hi);
    if (!in) expected(where, "a whole number from " + std::to_string(lo) + " to " + std::to_string(hi), v);
    return v.is_number_unsigned() ? static_cast<T>(v.get<std::uint64_t>()) : static_cast<T>(v.get<std::int64_t>());
}

// A value as the writer gives it: "0x" and digits hex digits, in capitals.
std::uint64_t hexValue(const json& v, std::size_t digits, const std::string& where) {
    const std::string* text = v.is_string() ? v.get_ptr<const std::string*>() : nullptr;
    // The length must match exactly, which leaves one spelling for each value. With 8 digits,
    // "0x0000002A" gives 42, while "0x2A" and "0x0000002a" are refused.
    bool ok = text && text->size() == digits + 2 && text->compare(0, 2, "0x") == 0;
    std::uint64_t value = 0;
    for (std::size_t i = 2; ok && i < digits + 2; ++i) {
        const char c = (*text)[i];
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        ok = d >= 0;
        // Each digit adds four bits, so 16 digits just fill the 64. For a bad digit d is -1 and
        // the mask yields 15, but ok is already false and the value is not returned.
        value = value << 4 | static_cast<std::uint64_t>(d & 15);
    }
    if (!ok) expected(where, "\"0x\" and " + std::to_string(digits) + " hex digits (0-9, A-F)", v);
    return value;
}

// A slot: 16 digits.
std::uint64_t slot(const json& v, const std::string& where) { return hexValue(v, 16, where); }

// Hands back the same reference, so the result lives only as long as the record it came from.
const json& array(const json& v, const std::string& where) {
    if (!v.is_array()) expected(where, "an array", v);
    return v;
}

// The fields of each kind of record, beside "frame" and "fn"; a native's
// last two only for nearbyVehicles. Those a record may leave out are
// written only when they say something.
struct Kind {
    // What callOf checks a record's keys against: each of fields must be there, those in optional
    // may be, and anything else but "frame" and "fn" is refused.
    sim::Fn fn;
    std::vector<const char*> fields;
    std::vector<const char*> optional = {};
};
// Order matters in the native row: callOf cuts it to its first four fields for natives other than
// nearbyVehicles, so "capacity" and "entries" must stay last.
const Kind kinds[] = {
    {sim::Fn::scriptRegister, {"module", "script", "library", "image"}},
    {sim::Fn::GetSystemTimeAsFileTime, {"filetime"}},
    {sim::Fn::GetAsyncKeyState, {"vk", "result"}},
    {sim::Fn::native, {"name", "hash", "args", "result", "capacity", "entries"}},
    {sim::Fn::scriptWait, {"ms"}, {"sharedResult", "stackPattern"}},
};
// contains must come before the lookup, since reading an absent key of a const object is
// undefined. An "fn" that is no string just compares unequal.
bool isEnd(const json& record) { return record.is_object() && record.contains("fn") && record["fn"] == "end"; }

// The end record, after frames scriptWait records and calls records in all:
// it must say just that.
sim::TraceEnd readEnd(const json& record, int frames, std::uint64_t calls) {
    // Strange fields are refused first, then missing ones, so the lookups further down find their
    // keys.
    static const char* const fields[] = {"frame", "fn", "calls", "reason", "failure"};
    for (auto it = record.begin(); it != record.end(); ++it)
        if (std::none_of(std::begin(fields), std::end(fields), [&](const char* f) { return it.key() == f; }))
            refuse(inQuotes(it.key()) + ": not a field of the end record");
    for (const char* f : {"frame", "calls", "reason"})
        if (!record.contains(f)) refuse("no " + inQuotes(f) + "; the end record has one");
    sim::TraceEnd end;
    end.frames = whole<int>(record["frame"], "\"frame\"");
    end.calls = whole<std::uint64_t>(record["calls"], "\"calls\"");
    const json& reason = record["reason"];
    std::string names;
    bool known = false;
    for (const sim::EndReason r :
         {sim::EndReason::complete, sim::EndReason::failed, sim::EndReason::stopped, sim::EndReason::signal}) {
        // The loop runs on after a match, so that names is the full list if the message needs it.
        names += std::string(names.empty() ? "" : ", ") + sim::endReasonName(r);
        if (reason.is_string() && reason.get<std::string>() == sim::endReasonName(r)) {
            end.reason = r;
            known = true;
        }
    }
    if (!known) expected("\"reason\"", "one of " + names, reason);
    // "failure" and the reason must agree: a complete run may not have one, and any other must.
    if (end.reason == sim::EndReason::complete) {
        if (record.contains("failure")) refuse("\"failure\": not a field of a complete run's end record");
    } else {
        if (!record.contains("failure"))
            refuse("no \"failure\"; the end record of a run that did not complete has one");
        const json& failure = record["failure"];
        const std::string* text = failure.is_string() ? failure.get_ptr<const std::string*>() : nullptr;
        // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it
        // is unsigned, they fail the second. They are refused either way.
        if (!text || text->empty() ||
            std::any_of(text->begin(), text->end(), [](char c) { return c < 0x20 || c >= 0x7F; }))
            expected("\"failure\"", "what ended the run, in printable ASCII", failure);
        end.failure = *text;
    }
    // Catches a trace that lost records on the way: an end record that says 100 frames after 99
    // scriptWait records is refused.
    if (end.frames != frames || end.calls != calls)
        refuse("the end record says " + std::to_string(end.frames) + " frames and " + std::to_string(end.calls) +
               " calls, but the trace before it holds " + std::to_string(frames) + " frames and " +
               std::to_string(calls) + " calls");
    return end;
}

// One record; its frame must be expected when given, else any frame a
// record can have.
void mustBeObject(const json& record) {
    // Has to run before isTuning and callOf, which look up "fn" without asking whether it is
    // there.
    if (!record.is_object()) expected("the record", "a JSON object", record);
    if (!record.contains("fn")) refuse("no \"fn\"; every record names the function called");
}

// Needs a record that has "fn".
bool isTuning(const json& record) { return record["fn"] == "tuning"; }

// The tuning record: frame 0, where its values came from, and each row of
// the table once, of its type, and nothing else.
RunTuning tuningOf(const json& record) {
    RunTuning tuning;
    for (auto it = record.begin(); it != record.end(); ++it) {
        bool known = it.key() == "frame" || it.key() == "fn" || it.key() == "from" || it.key() == "ini";
// Expands to one comparison for each row of the table, so a row added there is accepted here
// without further change.
#define TRAFFICSURGE_TUNING_KNOWN(name, field, type, built, lowest, highest, unit, doc) \
    known = known || it.key() == #name;
        TRAFFICSURGE_TUNING(TRAFFICSURGE_TUNING_KNOWN)
#undef TRAFFICSURGE_TUNING_KNOWN
        if (!known) refuse(inQuotes(it.key()) + ": not a field of a tuning record");
    }
    if (!record.contains("frame") || record["frame"] != json(0))
        expected("\"frame\"", "0 (the tuning record comes first)", record.value("frame", json()));
    // value() returns a copy, which the const reference keeps alive. A missing field comes back as
    // null and fails the test that follows.
    const json& from = record.value("from", json());
    if (from != "plugin" && from != "shipped") expected("\"from\"", "\"plugin\" or \"shipped\"", from);
    tuning.from = from.get<std::string>();
    if (record.contains("ini")) {
        if (record["ini"] != json(true)) expected("\"ini\"", "true (left out when there is none)", record["ini"]);
        tuning.ini = true;
    }
    // Reads one row into its field. The type is deduced from the field, and a whole number is held
    // to the range of that type, not to the row's lowest and highest.
    auto number = [&](const char* name, auto& field) {
        if (!record.contains(name)) refuse("no " + inQuotes(name) + "; a tuning record has one a row of the table");
        const json& v = record[name];
        using T = std::remove_reference_t<decltype(field)>;
        if constexpr (std::is_same_v<T, float>) {
            if (!v.is_number()) expected(inQuotes(name), "a number", v);
            // The value is read as a double and then narrowed: 1e39 fits a double but becomes
            // infinite as a float, and is refused. A number written without a fraction is accepted
            // too.
            field = static_cast<float>(v.get<double>());
            if (!std::isfinite(field)) expected(inQuotes(name), "a finite number a float holds", v);
        } else {
            field = whole<T>(v, inQuotes(name));
        }
    };
#define TRAFFICSURGE_TUNING_READ(name, field, type, built, lowest, highest, unit, doc) \
    number(#name, tuning.values.field);
    TRAFFICSURGE_TUNING(TRAFFICSURGE_TUNING_READ)
#undef TRAFFICSURGE_TUNING_READ
    return tuning;
}

// Checks in a fixed order: the kind, the names of the fields, the frame, then the values. With
// expectedFrame the record must carry just that frame; without it any frame from 0 up will do.
sim::Call callOf(const json& record, const std::vector<std::string>& keys, std::optional<int> expectedFrame) {
    if (isTuning(record)) refuse("a tuning record, which only a trace's first record may be");
    // The message needs keys because the parsed object sorts its fields, while keys has them as
    // given: keys[8], the ninth, is the first one too many.
    if (keys.size() > maxCallFields)
        refuse(inQuotes(keys[maxCallFields]) + ": a field past the " + std::to_string(maxCallFields) +
               " that a call's record has at most");
    const json& fn = record["fn"];
    const Kind* kind = nullptr;
    std::string names;
    // No break on a match, so that names lists every kind for the message.
    for (const Kind& k : kinds) {
        names += std::string(names.empty() ? "" : ", ") + sim::fnName(k.fn);
        if (fn.is_string() && fn.get<std::string>() == sim::fnName(k.fn)) kind = &k;
    }
    if (!kind) expected("\"fn\"", "one of " + names, fn);
    const std::string what = std::string("a ") + sim::fnName(kind->fn) + " record";

    sim::Call call;
    call.fn = kind->fn;
    // What the record may hold; a native's fields depend on its hash.
    std::vector<const char*> fields = kind->fields;
    if (call.fn == sim::Fn::native) {
        if (!record.contains("hash")) refuse("no \"hash\"; " + what + " has one");
        // Read ahead of the other fields because it decides whether "capacity" and "entries"
        // belong to the record.
        call.hash = slot(record["hash"], "\"hash\"");
        // Leaves name, hash, args and result; the other two then count as unknown fields.
        if (call.hash != natives::nearbyVehicles) fields.resize(4);
    }
    // A scriptRegister record of the traces written before it carried its
    // arguments has none of its fields, and is read as such.
    const bool oldRegister = call.fn == sim::Fn::scriptRegister && record.size() == 2;
    if (oldRegister) fields.clear();
    for (auto it = record.begin(); it != record.end(); ++it) {
        auto among = [&](const std::vector<const char*>& names) {
            return std::any_of(names.begin(), names.end(), [&](const char* f) { return it.key() == f; });
        };
        const bool known = it.key() == "frame" || it.key() == "fn" || among(fields) || among(kind->optional);
        if (!known) refuse(inQuotes(it.key()) + ": not a field of " + what);
    }
    // Only the required fields are looked for; the optional ones are asked about where they are
    // read.
    for (const char* f : fields)
        if (!record.contains(f)) refuse("no " + inQuotes(f) + "; " + what + " has one");
    if (!record.contains("frame")) refuse("no \"frame\"; every record has one");

    const json& frameField = record["frame"];
    if (expectedFrame) {
        // The integer test is needed beside the comparison, since 3.0 would compare equal to 3.
        if (!frameField.is_number_integer() || frameField != json(*expectedFrame))
            expected("\"frame\"", std::to_string(*expectedFrame) + " (the scriptWait records before this one)",
                     frameField);
        call.frame = *expectedFrame;
    } else {
        call.frame = whole<int>(frameField, "\"frame\"");
        if (call.frame < 0) expected("\"frame\"", "a frame number, 0 or more", frameField);
    }

    // The required fields are known to be present by now, so they are looked up directly.
    switch (call.fn) {
        case sim::Fn::scriptRegister: {
            if (oldRegister) break;
            call.args.push_back(slot(record["module"], "\"module\""));
            call.args.push_back(slot(record["script"], "\"script\""));
            call.library.handle = slot(record["library"], "\"library\"");
            const json& image = array(record["image"], "\"image\"");
            if (image.size() != 2) expected("\"image\"", "2 slots, where the image starts and ends", image);
            call.library.start = slot(image[0], "\"image\"[0]");
            call.library.end = slot(image[1], "\"image\"[1]");
            break;
        }
        case sim::Fn::GetSystemTimeAsFileTime:
            call.fileTime = whole<std::uint64_t>(record["filetime"], "\"filetime\"");
            break;
        case sim::Fn::GetAsyncKeyState:
            call.vk = whole<std::int32_t>(record["vk"], "\"vk\"");
            call.keyResult = whole<std::int16_t>(record["result"], "\"result\"");
            break;
        case sim::Fn::scriptWait:
            call.ms = whole<std::uint32_t>(record["ms"], "\"ms\"");
            // Written only when on: false, or a pattern of 0, is no record's.
            if (record.contains("sharedResult")) {
                const json& shared = record["sharedResult"];
                if (!shared.is_boolean() || !shared.get<bool>())
                    expected("\"sharedResult\"", "true (left out when off)", shared);
                call.sharedResult = true;
            }
            if (record.contains("stackPattern")) {
                // Eight digits are at most 32 bits, so the cast loses nothing.
                call.stackPattern = static_cast<std::uint32_t>(hexValue(record["stackPattern"], 8, "\"stackPattern\""));
                if (call.stackPattern == 0)
                    expected("\"stackPattern\"", "a pattern other than 0 (left out when off)", record["stackPattern"]);
            }
            break;
        case sim::Fn::native: {
            const std::string name = sim::nativeName(call.hash);
            const json& nameField = record["name"];
            // The hash decides which native it is, and the name must agree with it, so a record
            // with only one of the two altered is refused.
            if (!nameField.is_string() || nameField.get<std::string>() != name)
                expected("\"name\"",
                         inQuotes(name) + " (" +
                             (name == "unknown" ? "a hash outside the natives table" : "the name of its hash") + ")",
                         nameField);
            call.name = sim::nativeName(call.hash);  // lives as long as the program
            const bool nearby = call.hash == natives::nearbyVehicles;
            const json& args = array(record["args"], "\"args\"");
            // args holds a limited number of slots, so the length is checked before the first is
            // added.
            if (args.size() > call.args.max_size())
                expected("\"args\"",
                         "at most " + std::to_string(call.args.max_size()) + " slots (the most a record keeps)", args);
            for (std::size_t i = 0; i < args.size(); ++i) {
                const std::string where = "\"args\"[" + std::to_string(i) + "]";
                // The query buffer's address, which differs from run to run, is written as "buffer".
                if (nearby && i == 1) {
                    if (args[i] != "buffer") expected(where, "\"buffer\" (the query buffer)", args[i]);
                    // The 0 keeps the place, so that the arguments after it stay at their own
                    // index.
                    call.args.push_back(0);
                } else {
                    call.args.push_back(slot(args[i], where));
                }
            }
            const json& result = array(record["result"], "\"result\"");
            // Two natives answer in three slots and the others in one. The count must match
            // exactly, so later code can rely on it.
            const std::size_t slots =
                call.hash == natives::entityPosition || call.hash == natives::entityVelocity ? 3 : 1;
            if (result.size() != slots)
                expected("\"result\"", std::to_string(slots) + (slots == 1 ? " slot" : " slots"), result);
            for (std::size_t i = 0; i < slots; ++i)
                call.result.push_back(slot(result[i], "\"result\"[" + std::to_string(i) + "]"));
            if (nearby) {
                call.capacity = whole<std::int32_t>(record["capacity"], "\"capacity\"");
                // The host reads the capacity from the buffer and writes no more entries than it.
                if (call.args.size() < 2 && call.capacity != 0)
                    expected("\"capacity\"", "0 (no buffer was given)", record["capacity"]);
                const json& entries = array(record["entries"], "\"entries\"");
                // The max matters for a negative capacity: -1 turned straight into size_t would be
                // huge and let any number through; as 0 it allows no entries.
                if (entries.size() > static_cast<std::size_t>(std::max(call.capacity, 0)))
                    expected("\"entries\"", "at most the capacity of " + std::to_string(call.capacity) + " entries",
                             entries);
                for (std::size_t i = 0; i < entries.size(); ++i)
                    call.entries.push_back(whole<std::int32_t>(entries[i], "\"entries\"[" + std::to_string(i) + "]"));
            }
            break;
        }
    }
    return call;
}

}  // namespace

// True means that call was filled. False means the line was the end or the tuning record, which is
// then in end or tuning, and call is left as it was.
bool TraceReader::next(const std::string& line, sim::Call& call) {
    // Once end is set, any further line is refused, a second end record included.
    if (end) refuse("a record after the end record; the end record is the trace's last");
    std::vector<std::string> keys;
    const json record = parseRecord(line, &keys);
    mustBeObject(record);
    if (isEnd(record)) {
        // Checked against the frames and calls counted so far, so the counters must be right
        // before this line is read.
        end = readEnd(record, frame, calls);
        return false;
    }
    // Only the first record can be taken here. A later tuning record falls through to callOf,
    // which refuses it.
    if (isTuning(record) && records == 0) {
        tuning = tuningOf(record);
        ++records;
        return false;
    }
    call = callOf(record, keys, frame);
    ++records;
    // Moves on after the record is read, so a scriptWait belongs to the frame it closes. The first
    // one says frame 0, and the record after it must say 1.
    if (call.fn == sim::Fn::scriptWait) ++frame;
    // Registrations are left out and scriptWait is counted. One registration, one key read and one
    // scriptWait give 1 frame and 2 calls, which is what the end record must say.
    if (call.fn != sim::Fn::scriptRegister) ++calls;
    return true;
}

// For a caller that expects a call and nothing else. When it refuses, next() has already stored
// the tuning or end record in the reader.
sim::Call TraceReader::read(const std::string& line) {
    sim::Call call;
    if (!next(line, call)) refuse("a tuning or end record, where a call's record was to come");
    return call;
}

// Compares text without parsing, so it depends on the writer's field order and lack of spaces: a
// line starting {"frame":12,"fn":"end" matches, and the same with a space after the colon does
// not. It says nothing about whether the rest of the record is valid.
bool isEndLine(const std::string& line) {
    // As the writer puts it: "frame" first, then "fn".
    constexpr std::string_view head = "{\"frame\":", tail = ",\"fn\":\"end\"";
    if (line.compare(0, head.size(), head) != 0) return false;
    std::size_t at = head.size();
    while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
    // at is never past the line's length, which compare accepts; a line that stops early just
    // compares unequal.
    return line.compare(at, tail.size(), tail) == 0;
}

// Has no lines before it to go by, so the frame is only checked to be 0 or more. A tuning record
// is refused in callOf.
sim::Call parseTraceLine(const std::string& line) {
    std::vector<std::string> keys;
    const json record = parseRecord(line, &keys);
    mustBeObject(record);
    if (isEnd(record)) refuse("the end record, not a call's");
    return callOf(record, keys, std::nullopt);
}

// The text search may also hit a record that holds the word elsewhere, so "fn" decides after
// parsing. A line that cannot be parsed gives false instead of an exception.
bool isTuningLine(const std::string& line) {
    // Cheap for a call's record: only a line that names it is parsed.
    if (line.find("\"tuning\"") == std::string::npos) return false;
    try {
        const json record = parseRecord(line);
        return record.is_object() && record.contains("fn") && isTuning(record);
    } catch (const TraceError&) {
        return false;
    }
}

// mustBeObject comes first because isTuning looks up "fn" directly.
RunTuning parseTuningLine(const std::string& line) {
    const json record = parseRecord(line);
    mustBeObject(record);
    if (!isTuning(record)) expected("\"fn\"", "\"tuning\"", record["fn"]);
    return tuningOf(record);
}

// Reads all lines through one reader, so frames and counts are checked across the whole trace. The
// first bad line ends it and no calls are returned. Either pointer may be null when the caller
// does not want that record.
std::vector<sim::Call> parseTrace(const std::vector<std::string>& lines, std::optional<TraceEnd>* end,
                                  std::optional<RunTuning>* tuning) {
    TraceReader reader;
    std::vector<sim::Call> calls;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        try {
            sim::Call call;
            if (reader.next(lines[i], call)) calls.push_back(std::move(call));
        } catch (const TraceError& e) {
            // The reader does not know where a line stands, so its place is added here, counted
            // from 1 over the lines passed in.
            throw TraceError("trace line " + std::to_string(i + 1) + ": " + e.what());
        }
    }
    // Without an end record *end becomes empty, whereas *tuning is written only when the trace had
    // a tuning record and otherwise keeps what the caller put there.
    if (end) *end = reader.end;
    if (tuning && reader.tuning) *tuning = reader.tuning;
    return calls;
}

}  // namespace sim
