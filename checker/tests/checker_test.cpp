// The trace checker against a trace written by hand from the rules (a tap,
// then two passes: a query and a seat pass, a speed-up, a throw, an engine
// cut, a prune, a launch on foot) and against that trace with one record
// changed: each change is a fault the checker must name, at its line.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "check.h"
#include "plugin/tuning.h"
#include "rules/rule_table.h"

namespace {

// The fixture and the changes below write what the tuning decides as
// {Token}s, expanded from the built table, so that they follow a retune:
// the clock after the press as {Released+N} (N ticks past the press plus
// the tap window), the key, the capacity, the speed-up of (3, 4), a fast
// vehicle (a fifth over the floor), the throw of a fresh (10, -4, 2), the
// launch, the helicopter at the cut's bound from (100, 200) and the engine
// cut's range as the messages print it.
std::string slotText(float f) {
    // The bits are copied with memcpy, since reading a float through an integer pointer is
    // undefined behaviour. Widened to 64 bits, they print with eight zeros as the slot's upper
    // half: 10.0f gives 0x0000000041200000. The throw's {ThrownXDirty} token is made from this
    // text by changing those eight digits, so it stands for the same float in a different slot.
    std::uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    // Room for 0x, 16 digits and the terminator, 19 characters in all.
    char text[24];
    std::snprintf(text, sizeof text, "0x%016llX", static_cast<unsigned long long>(b));
    return text;
}
std::string valueText(float f) {
    char text[32];
    // to_chars writes the shortest digits that read back as the same float and adds no terminator,
    // so the string is built from the buffer's start and the end that to_chars returns. A whole
    // number gets no decimal point: 50.0f is written 50.
    return std::string(text, std::to_chars(text, text + sizeof text, f).ptr);
}
// A float's bits as 8 hex digits, and as the rules' messages write a float.
std::string bitsText(float f) {
    // Digits alone, without 0x, because the callers put their own text in front: floatMessage adds
    // "(0x", and the Coverage cases add "0x00000000" to make a whole slot. 100.0f gives 42C80000.
    std::uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    char text[16];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(b));
    return text;
}
// The shortest text of a float (plain digits below 1e9), as the rules' messages write one.
std::string floatMessage(float f) {
    char text[64];
    // The fixed format rules out an exponent: for 25000000.0f the shortest form would be 2.5e+07,
    // while the messages say 25000000 (0x4BBEBC20). Expected messages are compared as text, so the
    // digits and the bits both have to agree.
    const std::string digits(text, std::to_chars(text, text + sizeof text, f, std::chars_format::fixed).ptr);
    return digits + " (0x" + bitsText(f) + ")";
}
std::string hex8(std::uint32_t v) {
    // The zero padding keeps a slot built around these digits at 16 of them: a count of 150 gives
    // 00000096, and a negative count cast to unsigned by the caller gives its two's complement.
    char text[16];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(v));
    return text;
}

// Expands the tokens in a text and returns the rest as it came, so a JSON record's own braces pass
// through. It is applied to the fixture's lines when they are read and to a case's from, to and
// says when they are used. Both sides of a search must go through it: a from that still held
// {Released} would not be found in a line that already holds the number.
std::string tuned(std::string text) {
    const Tuning& t = builtTuning;
    // The press is read at 133500000000000000 on the fixture's second line. The key's release, as
    // the fixture has it, is read exactly the tap window later, the longest hold that still counts
    // as a tap. One tick is 100 ns, so 10000 ticks make a millisecond.
    const std::uint64_t released = 133500000000000000ULL + static_cast<std::uint64_t>(tapWindowTicks(t));
    // The arithmetic is written step by step in float, because the slots are compared to the bit:
    // multiplying by 1.0f / 7.0f and dividing by 7.0f can round differently, and the case
    // speed_up_divided_by_the_sum needs the two results to differ. The cut's position lies 3/5 and
    // 4/5 of the range away, a 3-4-5 triangle whose long side is the range.
    // {ToggleKeyBeyond32Bits} has the right key in its low 32 bits, so a reader that dropped the
    // upper bits would take it for a good one.
    const std::pair<const char*, std::string> tokens[] = {
        {"{ToggleKey}", std::to_string(t.toggleKey)},
        {"{ToggleKeyBeyond32Bits}", std::to_string((std::uint64_t{1} << 32) + static_cast<std::uint64_t>(t.toggleKey))},
        {"{QueryCapacity}", std::to_string(t.queryCapacity)},
        {"{ThrownX}", slotText(10.0f * t.throwScale)},
        {"{ThrownY}", slotText(-4.0f * t.throwScale)},
        {"{ThrownZ}", slotText(2.0f + t.throwLift)},
        {"{LaunchLift}", slotText(t.launchLift)},
        {"{LaunchLiftAndOne}", slotText(t.launchLift + 1.0f)},
        {"{ThrownXAndOne}", slotText(10.0f * t.throwScale + 1.0f)},
        {"{ThrownXDirty}", "0xFFFFFFFF" + slotText(10.0f * t.throwScale).substr(10)},
        {"{OtherKey}", std::to_string(t.toggleKey == 254 ? 1 : t.toggleKey + 1)},
        {"{SpedX}", slotText((3.0f * t.speedFloor) * (1.0f / 7.0f))},
        {"{SpedY}", slotText((4.0f * t.speedFloor) * (1.0f / 7.0f))},
        {"{SpedYDividedBySum}", slotText((4.0f * t.speedFloor) / 7.0f)},
        {"{Fast}", slotText(t.speedFloor + t.speedFloor / 5.0f)},
        {"{FloorText}", floatMessage(t.speedFloor)},
        {"{SpeedFloor}", valueText(t.speedFloor)},
        {"{SpedXText}", floatMessage((3.0f * t.speedFloor) * (1.0f / 7.0f))},
        {"{SpedYText}", floatMessage((4.0f * t.speedFloor) * (1.0f / 7.0f))},
        {"{SpedYDividedBySumText}", floatMessage((4.0f * t.speedFloor) / 7.0f)},
        {"{LaunchLiftText}", floatMessage(t.launchLift)},
        {"{BoundText}", floatMessage(engineCutRangeSquared(t))},
        {"{QueryCapacityLess1}", std::to_string(t.queryCapacity - 1)},
        {"{CutX}", slotText(100.0f + t.engineCutRange * 3.0f / 5.0f)},
        {"{CutY}", slotText(200.0f + t.engineCutRange * 4.0f / 5.0f)},
        {"{EngineCutRange}", valueText(t.engineCutRange)},
    };
    // The braces belong to the token, so {SpedX} does not match inside {SpedXText} and the order
    // of the table is free. The search starts again from the front after each replacement and ends
    // because none of the values contains a token.
    for (const auto& [token, value] : tokens)
        for (std::size_t at; (at = text.find(token)) != std::string::npos;) text.replace(at, std::strlen(token), value);
    // Handled apart from the table because the number after the sign is free. For
    // "{Released+5000}" the text between the name and the closing brace is "+5000", and the result
    // is the release plus 5000 ticks, half a millisecond.
    for (std::size_t at; (at = text.find("{Released")) != std::string::npos;) {
        const std::size_t end = text.find('}', at);
        // 9 is the length of "{Released", so the offset starts right behind the name, with its
        // sign, and stops before the brace. For "{Released}" it is empty.
        const std::string offset = text.substr(at + 9, end - at - 9);
        // The sign is cut off before stoull, which would accept a minus and return the wrapped
        // unsigned value instead of failing. A sign other than + is taken as a subtraction, so
        // {Released-1} is one tick short of the window.
        const std::uint64_t value = offset.empty()     ? released
                                    : offset[0] == '+' ? released + std::stoull(offset.substr(1))
                                                       : released - std::stoull(offset.substr(1));
        // One more than the distance to the brace, so that the brace goes with the token.
        text.replace(at, end + 1 - at, std::to_string(value));
    }
    return text;
}

std::vector<std::string> fixture() {
    std::ifstream in(CHECKER_FIXTURE);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(tuned(line));
    return lines;
}

// The newline after the last line is kept too, so the text has the shape of a written file and the
// n-th element becomes line n in the checker's messages.
std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    return text;
}

// One row of the two tables below: how to change the fixture, and what the report must then say.
// The texts are stored unexpanded and go through tuned() when the test runs, so tokens may stand
// in from, to and says. When from is given, to must be given as well, an empty string if the text
// is just to be dropped.
struct Change {
    // Also the gtest parameter name, so it may hold letters, digits and underscores and must be
    // unique within its table. Program and ProgramJson find rows of changes by this name.
    const char* name;
    int line;          // 1-based, in the fixture; 0: the fixture as it is
    const char* from;  // replaced by to within that line; null: the line is removed
    const char* to;    // with from null and to given: inserted before the line
    check::Status status;
    int reportedLine;  // the line the message names (0: none)
    const char* says;  // a part of the message
};

// gtest finds this by the argument's type and prints the row's name in its messages. Without it, a
// row would be printed as its raw bytes, pointers included. The PrintTo functions further down
// serve their own row types in the same way.
void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }

bool has(const std::string& line, const char* text) { return line.find(text) != std::string::npos; }

// The end record made to say what the lines before it hold, after a record
// was put in or taken out: the change is then judged for the calls alone.
void recount(std::vector<std::string>& lines) {
    // Does nothing unless the last line is an end record, so a trace without one stays as it is.
    if (lines.empty() || !has(lines.back(), R"("fn":"end")")) return;
    int waits = 0, calls = 0;
    // The last line, the end record itself, is left out. A scriptWait counts both as a frame and
    // as a call, the load's registration as neither. For the fixture's 64 lines this gives 4
    // frames and 62 calls: 64 less the registration and the end record.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        waits += has(lines[i], R"("fn":"scriptWait")");
        calls += !has(lines[i], R"("fn":"scriptRegister")");
    }
    // The reason is written as complete whatever the old record said, so this suits traces of runs
    // that ended normally.
    lines.back() = R"({"frame":)" + std::to_string(waits) + R"(,"fn":"end","calls":)" + std::to_string(calls) +
                   R"(,"reason":"complete"})";
}

std::vector<std::string> applied(const Change& c) {
    std::vector<std::string> lines = fixture();
    if (c.line == 0) return lines;
    if (c.from) {
        // at() throws on a line past the end of the fixture, where operator[] would be undefined
        // behaviour.
        std::string& line = lines.at(static_cast<std::size_t>(c.line - 1));
        const std::string from = tuned(c.from);
        const std::size_t at = line.find(from);
        // A row whose text no longer stands in its line stops here. Otherwise the row would judge
        // the unchanged fixture, and one that expects a pass would go on passing without testing
        // its change.
        if (at == std::string::npos) throw std::runtime_error("fixture line without " + from);
        // The first match in the line is replaced and later ones are left, so from must hold
        // enough text to point at the right slot.
        line.replace(at, from.size(), tuned(c.to));
    } else if (c.to) {
        // The new line takes the row's number and the old one moves down by one, which is why rows
        // that insert a faulty call report the same line they insert at.
        lines.insert(lines.begin() + (c.line - 1), tuned(c.to));
    } else {
        lines.erase(lines.begin() + (c.line - 1));
    }
    // A replacement keeps the number of records, so the end record still fits. An inserted or
    // removed line shifts the totals, and the checker would refuse the end record over them.
    if (!c.from) recount(lines);
    return lines;
}

// This record and the two after it are well formed, but the rules do not allow them where the
// tables insert them. The frame in each must be that of the place it goes to, as a wrong frame
// would make the record unreadable before it was judged. The first argument is the vehicle's
// handle in hex: 0x14 is 20 and 0x0A is 10.
const char* const engineCut20 =
    R"({"frame":2,"fn":"native","name":"setEngineHealth","hash":"0x45F6D8EEF34ABEF1","args":["0x0000000000000014","0x0000000000000000"],"result":["0x0000000000000000"]})";
const char* const model10 =
    R"({"frame":1,"fn":"native","name":"entityModel","hash":"0x9F47B058362C84B5","args":["0x000000000000000A"],"result":["0x0000000000000007"]})";
const char* const wheels10 =
    R"({"frame":2,"fn":"native","name":"isOnAllWheels","hash":"0xB104CD1BABF302E2","args":["0x000000000000000A"],"result":["0x0000000000000001"]})";

// Half as many again as the capacity reported, the capacity written: all but
// the last a listed vehicle, then a new one.
const std::string longAnswer = [] {
    // The capacity is read from the tuning here because the number of entries depends on it, while
    // the "capacity" field keeps its token and is expanded later with the rest of the row. With a
    // capacity of 100 the answer reports 150 (00000096) and writes 100 entries: 99 times 20, then
    // 50.
    const std::int32_t capacity = builtTuning.queryCapacity;
    std::string text = R"("result":["0x00000000)" + hex8(static_cast<std::uint32_t>(capacity + capacity / 2)) +
                       R"("],"capacity":{QueryCapacity},"entries":[)";
    // Each 20 brings its own comma, so 50 can follow directly and close the list. As 50 is new and
    // the seat pass goes from the newest vehicle down, a judge that takes the whole buffer expects
    // seatCheck(50, 0) next, and one that drops the last entry does not.
    for (int i = 0; i < capacity - 1; ++i) text += "20,";
    return text + "50]";
}();
// Built at run time, as a plain string and not a token. Like longAnswer it must be defined above
// the tables that keep its c_str(): objects at namespace scope in one source file are initialized
// from top to bottom.
const std::string capacityOneShort = R"("capacity":)" + std::to_string(builtTuning.queryCapacity - 1);

// The load's registration, as the runner writes it: the module handle and
// script given, the library's handle and image as the loader mapped it.
#define REGISTER(module, script, end)                                                \
    R"({"frame":0,"fn":"scriptRegister","module":")" module R"(","script":")" script \
    R"(","library":"0x0000000244540000","image":["0x0000000244540000",")" end R"("]})"

// The fixture's first line: a registration as traces once recorded it,
// without its arguments (read, and not judged).
#define OLD_REGISTER R"({"frame":0,"fn":"scriptRegister"})"

// Rows that must pass sit next to rows that must fail, so that the checker is held to both sides
// of a rule: the upper half of an answer may be garbage (0xDEADBEEF000000C8 still reads as 200),
// but the upper half of a handle passed as an argument may not. Rows expecting a pass name no line
// and look for a part of the summary, whose 63 records are the fixture's 64 lines less the end
// record.
const Change changes[] = {
    {"as_written", 0, nullptr, nullptr, check::passed, 0, "63 records, 4 frames (2 with the effect on)"},
    {"upper_half_garbage_ignored", 18, "0x00000000000000C8", "0xDEADBEEF000000C8", check::passed, 0, "every call"},
    {"held_one_tick_longer", 5, "{Released}", "{Released+1}", check::violated, 7,
     "the key was held 1,500.0001 ms (15,000,001 ticks); a tap is at most 1,500 ms, so the effect stays off: "
     "expected scriptWait(0) (the effect is off), got localCharacter() -> 1"},
    {"prune_skips_a_vehicle", 39, nullptr, nullptr, check::violated, 39,
     "expected entityExists(40) (prune: every listed vehicle, newest first; argument 1 differs), got "
     "entityExists(20) -> 1"},
    {"query_before_the_seat_check", 10,
     R"("name":"seatCheck","hash":"0x22AC59A870E6A669","args":["0x0000000000000014","0x0000000000000000"],"result":["0x0000000000000000"])",
     R"("name":"nearbyVehicles","hash":"0xCFF869CBFA210D82","args":["0x0000000000000014","buffer"],"result":["0x0000000000000000"],"capacity":{QueryCapacity},"entries":[])",
     check::violated, 10,
     "expected seatCheck(20, 0) (seat pass: every listed vehicle, newest first), got "
     "nearbyVehicles(20, buffer of {QueryCapacity}) -> 0 []"},
    {"speed_up_divided_by_the_sum", 24, "{SpedY}", "{SpedYDividedBySum}", check::violated, 24,
     "{SpedYText}, 7 (0x40E00000)) (the speed-up: x and y scaled to abs(x) + abs(y) = {SpeedFloor}, z as read; "
     "argument 3 differs), got "
     "setEntityVelocity(40, {SpedXText}, {SpedYDividedBySumText}, 7 (0x40E00000))"},
    {"handle_with_upper_half_set", 20, R"(["0x0000000000000028"])", R"(["0xFFFFFFFF00000028"])", check::violated, 20,
     "expected entityModel(40) (the walk: every listed vehicle but the own one, newest first; argument 1 differs), got "
     "entityModel(40 (upper half 0xFFFFFFFF)) -> 7"},
    {"engine_cut_missing", 33, nullptr, nullptr, check::violated, 33,
     "the aircraft 20 is {EngineCutRange} from the reference point horizontally (squared {BoundText}); the cut's range "
     "is {EngineCutRange} (squared {BoundText}): within it, the engine is cut: expected setEngineHealth(20, 0 "
     "(0x00000000)) (the engine cut: within {EngineCutRange} horizontally), got scriptWait(0)"},
    {"engine_cut_out_of_range", 54, nullptr, engineCut20, check::violated, 54,
     "the aircraft 20 is 5000 from the reference point horizontally (squared 25000000 (0x4BBEBC20)); the cut's range "
     "is "
     "{EngineCutRange} (squared {BoundText}): beyond it, nothing is cut: expected entityModel(10)"},
    {"own_vehicle_not_skipped", 34, nullptr, model10, check::violated, 34,
     "10 is the character's own vehicle: the walk skips it: expected scriptWait(0) (the effect pass is over), got "
     "entityModel(10) -> 7"},
    {"launch_missing", 49, nullptr, nullptr, check::violated, 49,
     "the character 1's health reads 0: exactly 0 launches it: expected setEntityVelocity(1, 0 (0x00000000), 0 "
     "(0x00000000), {LaunchLiftText}) (the launch: health reads 0), got entityPosition(0, 1) -> (0, 0, 0)"},
    {"health_0_under_upper_half_garbage", 18, "0x00000000000000C8", "0xDEADBEEF00000000", check::violated, 19,
     "(the launch: health reads 0), got entityPosition(10, 1) -> (100, 200, 0)"},
    {"negative_health_taken_as_damage", 60, nullptr, wheels10, check::violated, 60,
     "the health of 10 is -1 (4294967295) against its maximum 1000, taken unsigned: not damaged, no throw: expected "
     "scriptWait(0) (the effect pass is over), got isOnAllWheels(10) -> 1"},
    {"two_waits_in_a_frame", 64, nullptr, R"({"frame":4,"fn":"scriptWait","ms":0})", check::violated, 64,
     "expected GetSystemTimeAsFileTime() (the clock, read once first in every frame), got scriptWait(0)"},
    {"wait_of_one", 63, R"("ms":0)", R"("ms":1)", check::violated, 63,
     "expected scriptWait(0) (the effect is off; argument 1 differs), got scriptWait(1)"},
    {"capacity_one_short", 9, R"("capacity":{QueryCapacity})", capacityOneShort.c_str(), check::violated, 9,
     "expected nearbyVehicles(1, buffer of {QueryCapacity}) (the query for the local character, after the prune; the "
     "buffer's capacity, element 0, differs), got nearbyVehicles(1, buffer of {QueryCapacityLess1}) -> 2 [10, 20]"},
    // The speed-up's choice: nothing written where x or y would not be finite.
    {"standing_vehicle_left_alone", 57, R"("{Fast}","0x0000000000000000")",
     R"("0x0000000000000000","0x0000000000000000")", check::passed, 0, "every call"},
    {"denormal_velocity_left_alone", 57, R"("{Fast}","0x0000000000000000")",
     R"("0x0000000000000001","0x0000000000000000")", check::passed, 0, "every call"},
    {"nan_velocity_left_alone", 57, R"("{Fast}")", R"("0x000000007FC00000")", check::passed, 0, "every call"},
    {"slow_vehicle_not_sped_up", 57, R"("{Fast}")", R"("0x0000000040400000")", check::violated, 58,
     "the horizontal speed of 10 is 3 (0x40400000); the floor is {FloorText}: below it, the speed-up is written: "
     "expected setEntityVelocity(10, {FloorText}, 0 (0x00000000), 0 (0x00000000)) (the speed-up: x and y scaled to "
     "abs(x) + abs(y) = {SpeedFloor}, z as read), got entityHealth(10) -> -1"},
    // The query's choice: a longer answer is taken as its first 100 entries.
    {"hundredth_entry_of_a_longer_answer_listed", 42,
     R"("result":["0x00000000FFFFFFFF"],"capacity":{QueryCapacity},"entries":[])", longAnswer.c_str(), check::violated,
     43,
     "expected seatCheck(50, 0) (seat pass: every listed vehicle, newest first; argument 1 differs), got "
     "seatCheck(20, 0) -> 0"},
    // The registration: the library's own handle, and a script inside its image.
    {"registered_as_loaded", 1, OLD_REGISTER,
     REGISTER("0x0000000244540000", "0x0000000244541370", "0x0000000244563000"), check::passed, 0,
     "63 records, 4 frames"},
    {"registered_with_the_handle_cut_to_32_bits", 1, OLD_REGISTER,
     REGISTER("0x0000000044540000", "0x0000000244541370", "0x0000000244563000"), check::violated, 1,
     "(frame 0, call 1) scriptRegister's module handle must be the one its loader gave the library, "
     "0x0000000244540000; got scriptRegister(0x0000000044540000, 0x0000000244541370)"},
    {"registered_a_script_past_the_image", 1, OLD_REGISTER,
     REGISTER("0x0000000244540000", "0x0000000244563000", "0x0000000244563000"), check::violated, 1,
     "scriptRegister's script must be a function inside the library, from 0x0000000244540000 to "
     "0x0000000244563000; got scriptRegister(0x0000000244540000, 0x0000000244563000)"},
    {"registered_a_script_below_the_image", 1, OLD_REGISTER,
     REGISTER("0x0000000244540000", "0x000000024453FFFF", "0x0000000244563000"), check::violated, 1,
     "scriptRegister's script must be a function inside the library"},
    {"registered_again_after_the_load", 2, nullptr,
     REGISTER("0x0000000244540000", "0x0000000244541370", "0x0000000244563000"), check::violated, 2,
     "(frame 0, call 1) scriptRegister is made once, at process attach, and the entry point calls nothing at any "
     "other reason; got a second scriptRegister(0x0000000244540000, 0x0000000244541370)"},
    {"registered_its_last_byte", 1, OLD_REGISTER,
     REGISTER("0x0000000244540000", "0x0000000244562FFF", "0x0000000244563000"), check::passed, 0, "every call"},
    {"host_ways_named", 34, R"("ms":0})", R"("ms":0,"sharedResult":true,"stackPattern":"0xA5A5A5A5"})", check::passed,
     0, "every call"},
    {"not_json", 10, nullptr, "{\"frame\":1,", check::unreadable, 10, "not a trace record"},
    {"unknown_function", 2, "GetSystemTimeAsFileTime", "GetTickCount", check::unreadable, 2, "not a trace record"},
    {"count_above_the_entries_written", 13, R"("result":["0x0000000000000001"])", R"("result":["0x0000000000000003"])",
     check::unreadable, 13, "cannot be judged past here: nearbyVehicles answered 3 but wrote only 1 entries"},
};

// Records that the simulator never writes: no trace, whatever the rules
// would make of the calls. Each names its line and what is wrong there.
const Change notRecords[] = {
    {"frame_minus_one", 14, R"("frame":1)", R"("frame":-1)", check::unreadable, 14,
     R"(not a trace record: "frame": expected 1 (the scriptWait records before this one), got -1)"},
    {"frame_2_to_the_63", 14, R"("frame":1)", R"("frame":9223372036854775808)", check::unreadable, 14,
     R"("frame": expected 1 (the scriptWait records before this one), got 9223372036854775808)"},
    {"frame_jump_within_a_frame", 14, R"("frame":1)", R"("frame":14)", check::unreadable, 14,
     R"("frame": expected 1 (the scriptWait records before this one), got 14)"},
    {"frame_not_moved_on_by_the_wait", 5, R"("frame":1)", R"("frame":0)", check::unreadable, 5,
     R"("frame": expected 1 (the scriptWait records before this one), got 0)"},
    {"frame_as_a_fraction", 14, R"("frame":1)", R"("frame":1.0)", check::unreadable, 14,
     R"("frame": expected 1 (the scriptWait records before this one), got 1.0)"},
    {"frame_as_text", 14, R"("frame":1)", R"("frame":"1")", check::unreadable, 14,
     R"("frame": expected 1 (the scriptWait records before this one), got "1")"},
    {"frame_missing", 5, R"("frame":1,)", "", check::unreadable, 5,
     R"(not a trace record: no "frame"; every record has one)"},
    {"name_of_another_hash", 14, R"("name":"localCharacter")", R"("name":"entityExists")", check::unreadable, 14,
     R"(not a trace record: "name": expected "localCharacter" (the name of its hash), got "entityExists")"},
    {"table_name_on_a_hash_outside_it", 14, "0xD80958FC74E988A6", "0x0123456789ABCDEF", check::unreadable, 14,
     R"("name": expected "unknown" (a hash outside the natives table), got "localCharacter")"},
    {"key_given_twice_alike", 5, R"("filetime":{Released})", R"("filetime":{Released},"filetime":{Released})",
     check::unreadable, 5, R"(not a trace record: "filetime": given twice; each field appears once)"},
    {"frame_given_twice", 14, R"("frame":1,)", R"("frame":1,"frame":1,)", check::unreadable, 14,
     R"("frame": given twice; each field appears once)"},
    {"more_fields_than_a_record_has", 9, R"("entries":[10,20])", R"("entries":[10,20],"a":0,"b":0)", check::unreadable,
     9, R"(not a trace record: "a": a field past the 8 that a call's record has at most)"},
    {"field_of_no_record", 4, R"("ms":0)", R"("ms":0,"note":"x")", check::unreadable, 4,
     R"(not a trace record: "note": not a field of a scriptWait record)"},
    {"capacity_of_another_native", 10, R"(["0x0000000000000000"]})",
     R"(["0x0000000000000000"],"capacity":{QueryCapacity}})", check::unreadable, 10,
     R"("capacity": not a field of a native record)"},
    {"query_without_entries", 9, R"(,"entries":[10,20])", "", check::unreadable, 9,
     R"(no "entries"; a native record has one)"},
    {"native_without_result", 10, R"(,"result":["0x0000000000000000"])", "", check::unreadable, 10,
     R"(no "result"; a native record has one)"},
    {"scalar_with_two_result_slots", 10, R"("result":["0x0000000000000000"])",
     R"("result":["0x0000000000000000","0x0000000000000000"])", check::unreadable, 10,
     R"("result": expected 1 slot, got ["0x0000000000000000","0x0000000000000000"])"},
    {"vector_with_one_result_slot", 19, R"(["0x0000000042C80000","0x0000000043480000","0x0000000000000000"])",
     R"(["0x0000000042C80000"])", check::unreadable, 19, R"("result": expected 3 slots, got ["0x0000000042C80000"])"},
    {"slot_of_few_digits", 10, R"(["0x0000000000000014",)", R"(["0x14",)", check::unreadable, 10,
     R"("args"[0]: expected "0x" and 16 hex digits (0-9, A-F), got "0x14")"},
    {"slot_as_a_number", 10, R"(["0x0000000000000014",)", "[20,", check::unreadable, 10,
     R"("args"[0]: expected "0x" and 16 hex digits (0-9, A-F), got 20)"},
    {"slot_in_small_letters", 7, R"("0xD80958FC74E988A6")", R"("0xd80958fc74e988a6")", check::unreadable, 7,
     R"("hash": expected "0x" and 16 hex digits (0-9, A-F), got "0xd80958fc74e988a6")"},
    {"slot_of_no_hex", 7, R"("0xD80958FC74E988A6")", R"("0xD80958FC74E988AG")", check::unreadable, 7,
     R"("hash": expected "0x" and 16 hex digits (0-9, A-F), got "0xD80958FC74E988AG")"},
    {"buffer_of_another_native", 10, R"("0x0000000000000014","0x0000000000000000")", R"("0x0000000000000014","buffer")",
     check::unreadable, 10, R"("args"[1]: expected "0x" and 16 hex digits (0-9, A-F), got "buffer")"},
    {"query_buffer_as_an_address", 9, R"("buffer")", R"("0x0000000000000000")", check::unreadable, 9,
     R"("args"[1]: expected "buffer" (the query buffer), got "0x0000000000000000")"},
    {"entries_beyond_the_capacity", 9, R"("capacity":{QueryCapacity})", R"("capacity":1)", check::unreadable, 9,
     R"("entries": expected at most the capacity of 1 entries, got [10,20])"},
    {"entry_beyond_32_bits", 9, "[10,20]", "[10,4294967296]", check::unreadable, 9,
     R"("entries"[1]: expected a whole number from -2147483648 to 2147483647, got 4294967296)"},
    {"clock_reading_negative", 5, R"("filetime":{Released})", R"("filetime":-1)", check::unreadable, 5,
     R"("filetime": expected a whole number from 0 to 18446744073709551615, got -1)"},
    {"key_state_beyond_16_bits", 3, R"("result":-32768)", R"("result":-32769)", check::unreadable, 3,
     R"("result": expected a whole number from -32768 to 32767, got -32769)"},
    {"key_code_beyond_32_bits", 3, R"("vk":{ToggleKey})", R"("vk":{ToggleKeyBeyond32Bits})", check::unreadable, 3,
     R"("vk": expected a whole number from -2147483648 to 2147483647, got {ToggleKeyBeyond32Bits})"},
    {"wait_as_a_boolean", 4, R"("ms":0)", R"("ms":false)", check::unreadable, 4,
     R"("ms": expected a whole number from 0 to 4294967295, got false)"},
    // The host's ways, written only when on.
    {"shared_result_off", 4, R"("ms":0)", R"("ms":0,"sharedResult":false)", check::unreadable, 4,
     R"(not a trace record: "sharedResult": expected true (left out when off), got false)"},
    {"shared_result_as_a_number", 4, R"("ms":0)", R"("ms":0,"sharedResult":1)", check::unreadable, 4,
     R"("sharedResult": expected true (left out when off), got 1)"},
    {"stack_pattern_of_0", 4, R"("ms":0)", R"("ms":0,"stackPattern":"0x00000000")", check::unreadable, 4,
     R"("stackPattern": expected a pattern other than 0 (left out when off), got "0x00000000")"},
    {"stack_pattern_as_a_slot", 4, R"("ms":0)", R"("ms":0,"stackPattern":"0x00000000CCCCCCCC")", check::unreadable, 4,
     R"("stackPattern": expected "0x" and 8 hex digits (0-9, A-F), got "0x00000000CCCCCCCC")"},
    {"stack_pattern_in_small_letters", 4, R"("ms":0)", R"("ms":0,"stackPattern":"0xcccccccc")", check::unreadable, 4,
     R"("stackPattern": expected "0x" and 8 hex digits (0-9, A-F), got "0xcccccccc")"},
    {"stack_pattern_as_a_number", 4, R"("ms":0)", R"("ms":0,"stackPattern":3435973836)", check::unreadable, 4,
     R"("stackPattern": expected "0x" and 8 hex digits (0-9, A-F), got 3435973836)"},
    {"stack_pattern_given_twice", 4, R"("ms":0)", R"("ms":0,"stackPattern":"0x00000063","stackPattern":"0x00000063")",
     check::unreadable, 4, R"("stackPattern": given twice; each field appears once)"},
    {"shared_result_on_the_clock", 2, R"("filetime":133500000000000000)",
     R"("filetime":133500000000000000,"sharedResult":true)", check::unreadable, 2,
     R"("sharedResult": not a field of a GetSystemTimeAsFileTime record)"},
    {"stack_pattern_on_a_native", 10, R"(["0x0000000000000000"]})",
     R"(["0x0000000000000000"],"stackPattern":"0x00000063"})", check::unreadable, 10,
     R"("stackPattern": not a field of a native record)"},
    {"number_beyond_a_double", 2, "133500000000000000", "1e400", check::unreadable, 2,
     "not a trace record: a number beyond the range of a double: number overflow parsing '1e400'"},
    {"object_within_a_record", 10, R"(["0x0000000000000014",)", R"([{"slot":1},)", check::unreadable, 10,
     "not a trace record: an object within a record; no field of a record is one"},
    {"function_as_a_number", 4, R"("fn":"scriptWait")", R"("fn":4)", check::unreadable, 4,
     R"("fn": expected one of scriptRegister, GetSystemTimeAsFileTime, GetAsyncKeyState, native, scriptWait, got 4)"},
    {"register_image_of_one_slot", 1, OLD_REGISTER,
     R"({"frame":0,"fn":"scriptRegister","module":"0x0000000000000001","script":"0x0000000000000002",)"
     R"("library":"0x0000000000000001","image":["0x0000000000000001"]})",
     check::unreadable, 1, R"("image": expected 2 slots, where the image starts and ends, got ["0x0000000000000001"])"},
    {"register_without_its_library", 1, OLD_REGISTER,
     R"({"frame":0,"fn":"scriptRegister","module":"0x0000000000000001","script":"0x0000000000000002"})",
     check::unreadable, 1, R"(no "library"; a scriptRegister record has one)"},
    {"array_for_a_record", 4, nullptr, "[0]", check::unreadable, 4,
     "not a trace record: the record: expected a JSON object, got [0]"},
};

// Carries no state of its own. The two tables are instantiated as Trace/Checker and
// NotATrace/Checker, so a name may occur in both, and the plain TEST(Checker, ...) further down
// forms a suite of its own.
class Checker : public ::testing::TestWithParam<Change> {};

TEST_P(Checker, NamesTheFaultAtItsLine) {
    const Change& c = GetParam();
    // checkTrace reads from a stream, so the changed trace needs no file. The name passed beside
    // it appears in front of the messages, which is where the expected "t.jsonl" comes from.
    std::istringstream in(joined(applied(c)));
    const check::Report report = check::checkTrace(in, "t.jsonl");
    EXPECT_EQ(report.status, c.status) << report.message;
    // A passing report names no line, so rows with 0 skip this test and rely on the status and the
    // text.
    if (c.reportedLine) {
        EXPECT_EQ(report.message.rfind("t.jsonl:" + std::to_string(c.reportedLine) + ":", 0), 0u) << report.message;
    }
    // The expected part goes through tuned() here, which lets a message quote the capacity or the
    // floor whatever the built table holds.
    EXPECT_NE(report.message.find(tuned(c.says)), std::string::npos) << report.message;
}

INSTANTIATE_TEST_SUITE_P(Trace, Checker, ::testing::ValuesIn(changes),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(NotATrace, Checker, ::testing::ValuesIn(notRecords),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Checker, NotesTheEdgesAndOddAnswersItJudged) {
    std::istringstream in(joined(fixture()));
    const check::Report report = check::checkTrace(in, "t.jsonl");
    std::set<std::string> reached;
    // Gathers the names of the classes with a count above zero, to be compared with the exact set
    // below. A class the fixture reaches unexpectedly therefore fails the test just as one it no
    // longer reaches does.
    for (const rules::ReachClass& c : rules::reachClasses)
        if (report.verdict.coverage[c.id]) reached.insert(std::string(c.name));
    EXPECT_EQ(reached, (std::set<std::string>{"cut.atBound", "hold.atWindow", "health.negative", "launch.healthZero",
                                              "count.negative", "list.vehicleGone", "character.onFoot",
                                              "role.ownVehicleListed", "role.characterInListedVehicle"}));
    // The three vehicles that enter the list are 10 and 20, from frame 1's first query, and 40,
    // from the query made for the occupant 30. Frame 2's prune finds 40 gone, which is the one
    // removal. The one launch is the upward velocity written to the character when its health
    // reads 0.
    EXPECT_EQ(report.verdict.nodesAdded, 3);
    EXPECT_EQ(report.verdict.nodesRemoved, 1);
    EXPECT_EQ(report.verdict.launches, 1);
}

// The classes of edges and odd answers the judge counts as it meets them:
// the fixture with one answer changed reaches the class named, and the
// values beside an edge reach none of the classes of that edge. Where the
// change makes the plugin's next call wrong, the class still counts: the
// judge met it before the call it judged wrong.
struct Reaching {
    const char* name;
    // 1-based as in Change, and 0 for the fixture as it stands, with from and to null. Rows with a
    // line replace text and neither insert nor remove records, so the end record's totals stay
    // right.
    int line;
    const char* from;
    // A bare pointer, so a text computed at run time must be stored somewhere that outlives the
    // row. reachings() keeps those in a static vector.
    const char* to;
    // The classes here must be counted at least once and those in notReached not at all. A class
    // in neither list is not tested, which leaves room for others that the same change happens to
    // reach.
    std::vector<rules::Reach> reached;
    std::vector<rules::Reach> notReached;
};

void PrintTo(const Reaching& r, std::ostream* os) { *os << r.name; }

class Coverage : public ::testing::TestWithParam<Reaching> {};

using R = rules::Reach;
// The classes around one edge, gathered for values that lie just past it. A speed two floats above
// the floor must reach none of these three, which holds speedJustAboveFloor to the single next
// float. The three lists below serve the cut, the hold and the capacity in the same way.
const std::vector<R> floorEdges = {R::speedAtFloor, R::speedJustBelowFloor, R::speedJustAboveFloor};
const std::vector<R> cutEdges = {R::cutAtBound, R::cutJustInside, R::cutJustOutside, R::cutNotANumber};
const std::vector<R> holdEdges = {
    R::holdAtWindow, R::holdTickBelow, R::holdTickAbove, R::holdSubMillisecondBelow, R::holdSubMillisecondAbove,
    R::holdNegative};
const std::vector<R> capacityEdges = {R::countBelowCapacity, R::countAtCapacity, R::countJustAboveCapacity,
                                      R::countFarAboveCapacity};
// This text and the next stop after the second slot, before the closing bracket, so the third slot
// of the vector stays as the fixture has it. A replacement must be cut off at the same place, as
// those from velocity() and aircraftWithD2() are.
const char* const velocityFast = R"("result":["{Fast}","0x0000000000000000")";
const char* const aircraftAt = R"("result":["{CutX}","{CutY}")";

// A position answer whose squared distance from the reference point (100,
// 200), as the rules compute it, is exactly d2: x at the range or a float
// inside it, y searched float by float away from 200.
std::string aircraftWithD2(float d2) {
    // Two distances in x are tried. With x at the full range, dx * dx may already be above d2
    // while y is still 200, so a target just below the bound needs the next float inside the
    // range, which leaves dy something to make up.
    for (const float wanted : {builtTuning.engineCutRange, std::nextafter(builtTuning.engineCutRange, 0.0f)}) {
        // dx is computed back from px instead of taking wanted, because 100 - wanted may round
        // when px is stored. What counts is the difference a judge gets from the position in the
        // trace.
        const float px = 100.0f - wanted, dx = 100.0f - px;
        // Moving y down one float at a time makes dy, and with it the sum, grow or stay equal. The
        // first value equal to d2 is taken, and the first one above it ends the search for this x,
        // since the later ones cannot come back down. The limit of 100 ends the loop in any case.
        for (float py = 200.0f; py > 100.0f; py = std::nextafter(py, 0.0f)) {
            const float dy = 200.0f - py;
            // The float operations and their order decide the last bit, and the target is exactly
            // one float away from the bound, so a sum done in double or in another order could
            // land on a different value.
            const float got = dy * dy + dx * dx;
            if (got == d2) return R"("result":["0x00000000)" + bitsText(px) + R"(","0x00000000)" + bitsText(py) + '"';
            if (got > d2) break;
        }
    }
    // No exception is thrown here: the text goes into the aircraft's record, which is then no
    // longer JSON, and it shows in that line if the trace is printed.
    return "no position found";
}
// The answers of two queries as the fixture has them, used as the text to replace. This one is
// frame 1's first query, and the next is frame 2's, where FFFFFFFF in the low half is -1 as a
// signed 32-bit count.
const char* const count2 = R"("result":["0x0000000000000002"],"capacity":{QueryCapacity},"entries":[10,20])";
const char* const countMinus1 = R"("result":["0x00000000FFFFFFFF"],"capacity":{QueryCapacity},"entries":[])";

// A function and not a table, because the rows depend on the tuning and on floats found by search.
// Each edge is tried from both sides with the nearest values there are, so a judge that sorts an
// edge value into the neighbouring class fails by name.
std::vector<Reaching> reachings() {
    // Takes the bits of x and y as 8 hex digits each, which lets a row write values that have no
    // decimal text, such as a NaN (7FC00000) or the smallest denormal (00000001).
    auto velocity = [](const std::string& x, const std::string& y) {
        return std::string(R"("result":["0x00000000)") + x + R"(","0x00000000)" + y + '"';
    };
    const float floor = builtTuning.speedFloor, inf = std::numeric_limits<float>::infinity();
    // nextafter gives the very next float on either side, so no value lies between these texts and
    // the floor. The step is taken towards 0 and towards infinity, which is down and up for a
    // positive floor.
    const std::string atFloor = bitsText(floor), belowFloor = bitsText(std::nextafter(floor, 0.0f)),
                      aboveFloor = bitsText(std::nextafter(floor, inf)),
                      twoAboveFloor = bitsText(std::nextafter(std::nextafter(floor, inf), inf));
    const std::int32_t capacity = builtTuning.queryCapacity;
    const float range = builtTuning.engineCutRange, bound = engineCutRangeSquared(builtTuning);
    // Static, since the rows hold pointers into these strings and the tests run long after this
    // function has returned.
    static std::vector<std::string> texts;  // the changes' text lives as long as the cases
    // Moves the text into the vector and returns a pointer to the characters there. The pointer
    // lasts as long as the element is not moved or changed.
    auto keep = [](std::string t) { return texts.emplace_back(std::move(t)).c_str(); };
    // Without this the vector would move its strings as it grows, and a short string holds its
    // characters inside itself, so a pointer returned earlier would dangle. The reservation must
    // stay at or above the number of texts kept, so a table that outgrows 64 needs a larger one.
    texts.reserve(64);
    // The count is changed and the entries stay empty. For a count above 0 the checker cannot
    // judge past this record, as it reports more entries than were written, but the class has been
    // counted by then, and that is what these rows look at.
    auto count = [&](std::int32_t n) {
        return keep(std::string(R"("result":["0x00000000)") + hex8(static_cast<std::uint32_t>(n)) +
                    R"("],"capacity":{QueryCapacity},"entries":[])");
    };
    // Numbers behind some rows: 5000 ticks are half a millisecond and reach the sub-millisecond
    // classes, 10000 are a whole one and reach no hold class. Health 0x3E8 is the maximum of 1000,
    // so 0x3E7 is one below and 0x3E6 two below. The release at 133499999999999999 lies one tick
    // before the press, which makes the hold negative and the clock run back. Two smallest
    // denormals add up to about 2.8e-45, whose reciprocal is beyond a float, so the scale is
    // infinite although the velocity is finite.
    return {
        // The speed floor: the ground vehicle 10's velocity in frame 2, fast as written.
        {"speed_at_floor", 57, velocityFast, keep(velocity(atFloor, "00000000")), {R::speedAtFloor}, {}},
        {"speed_just_below_floor",
         57,
         velocityFast,
         keep(velocity(belowFloor, "00000000")),
         {R::speedJustBelowFloor},
         {}},
        {"speed_just_above_floor_on_y",
         57,
         velocityFast,
         keep(velocity("00000000", aboveFloor)),
         {R::speedJustAboveFloor},
         {}},
        {"speed_two_floats_above_floor", 57, velocityFast, keep(velocity(twoAboveFloor, "00000000")), {}, floorEdges},
        {"speed_at_floor_on_a_diagonal",
         57,
         velocityFast,
         keep(velocity(bitsText(floor * 3.0f / 5.0f), bitsText(floor * 4.0f / 5.0f))),
         {R::speedAtFloor},
         {}},
        {"standing", 57, velocityFast, keep(velocity("00000000", "00000000")), {R::speedStanding}, floorEdges},
        {"velocity_not_a_number",
         57,
         velocityFast,
         keep(velocity("7FC00000", "00000000")),
         {R::speedNotFinite},
         {R::speedScaleNotFinite}},
        {"velocity_denormal",
         57,
         velocityFast,
         keep(velocity("00000001", "00000001")),
         {R::speedScaleNotFinite},
         {R::speedNotFinite, R::speedStanding}},
        // The cut: the reference point (100, 200) in frame 1, the helicopter
        // 20 at 3/5 and 4/5 of the range from it: d2 is the bound itself as written.
        {"cut_at_bound", 0, nullptr, nullptr, {R::cutAtBound}, {R::cutJustInside, R::cutJustOutside}},
        {"cut_just_outside",
         32,
         aircraftAt,
         keep(aircraftWithD2(std::nextafter(bound, inf))),
         {R::cutJustOutside},
         {R::cutAtBound, R::cutJustInside}},
        {"cut_just_inside",
         32,
         aircraftAt,
         keep(aircraftWithD2(std::nextafter(bound, 0.0f))),
         {R::cutJustInside},
         {R::cutAtBound, R::cutJustOutside}},
        {"cut_a_unit_outside",
         32,
         aircraftAt,
         keep(velocity(bitsText(100.0f + range * 3.0f / 5.0f), bitsText(201.0f + range * 4.0f / 5.0f))),
         {},
         cutEdges},
        {"cut_not_a_number",
         32,
         aircraftAt,
         keep(velocity("7FC00000", bitsText(200.0f + range * 4.0f / 5.0f))),
         {R::cutNotANumber},
         {R::cutAtBound}},
        // The hold: pressed at ...000000000000, released in frame 1 exactly the window later.
        {"hold_at_window", 0, nullptr, nullptr, {R::holdAtWindow}, {R::holdTickBelow, R::holdTickAbove}},
        {"hold_a_tick_below",
         5,
         "{Released}",
         "{Released-1}",
         {R::holdTickBelow},
         {R::holdAtWindow, R::holdSubMillisecondBelow}},
        {"hold_a_tick_above",
         5,
         "{Released}",
         "{Released+1}",
         {R::holdTickAbove},
         {R::holdAtWindow, R::holdSubMillisecondAbove}},
        {"hold_half_a_millisecond_below",
         5,
         "{Released}",
         "{Released-5000}",
         {R::holdSubMillisecondBelow},
         {R::holdAtWindow}},
        {"hold_half_a_millisecond_above",
         5,
         "{Released}",
         "{Released+5000}",
         {R::holdSubMillisecondAbove},
         {R::holdAtWindow}},
        {"hold_a_millisecond_above", 5, "{Released}", "{Released+10000}", {}, holdEdges},
        {"hold_negative", 5, "{Released}", "133499999999999999", {R::holdNegative, R::clockBack}, {R::holdAtWindow}},
        {"clock_back", 61, "{Released+333334}", "{Released+166666}", {R::clockBack}, {}},
        {"key_odd_down", 3, R"("result":-32768)", R"("result":1)", {R::keyOddDown}, {}},
        // The damage test: the ground vehicle 10 in frame 2, health -1 as written against 1000.
        {"health_negative", 0, nullptr, nullptr, {R::healthNegative}, {R::healthInt32Min, R::healthAtMax}},
        {"health_at_max",
         58,
         "0x00000000FFFFFFFF",
         "0x00000000000003E8",
         {R::healthAtMax},
         {R::healthOneBelowMax, R::healthNegative}},
        {"health_one_below_max",
         58,
         "0x00000000FFFFFFFF",
         "0x00000000000003E7",
         {R::healthOneBelowMax},
         {R::healthAtMax}},
        {"health_two_below_max",
         58,
         "0x00000000FFFFFFFF",
         "0x00000000000003E6",
         {},
         {R::healthOneBelowMax, R::healthAtMax}},
        {"health_zero", 58, "0x00000000FFFFFFFF", "0x0000000000000000", {R::healthZero}, {R::healthNegative}},
        {"health_int32_min", 58, "0x00000000FFFFFFFF", "0x0000000080000000", {R::healthInt32Min}, {R::healthNegative}},
        {"max_health_zero", 59, "0x00000000000003E8", "0x0000000000000000", {R::maxHealthZeroOrNegative}, {}},
        // The launch: the character's health in frame 2 reads 0 as written.
        {"launch_health_zero", 0, nullptr, nullptr, {R::launchHealthZero}, {R::launchHealthNegative}},
        {"launch_health_negative",
         48,
         R"("result":["0x0000000000000000"])",
         R"("result":["0x0000000080000005"])",
         {R::launchHealthNegative},
         {R::launchHealthZero}},
        // The counts: frame 2's query answers -1 as written.
        {"count_negative", 0, nullptr, nullptr, {R::countNegative}, {R::countZero}},
        {"count_zero", 42, countMinus1, count(0), {R::countZero}, {R::countNegative}},
        {"count_below_capacity", 42, countMinus1, count(capacity - 1), {R::countBelowCapacity}, {}},
        {"count_at_capacity", 42, countMinus1, count(capacity), {R::countAtCapacity}, {}},
        {"count_just_above_capacity", 42, countMinus1, count(capacity + 1), {R::countJustAboveCapacity}, {}},
        {"count_far_above_capacity", 42, countMinus1, count(0x7FFFFFFF), {R::countFarAboveCapacity}, {}},
        {"count_two_below_capacity", 42, countMinus1, count(capacity - 2), {}, capacityEdges},
        {"count_below_written",
         9,
         count2,
         R"("result":["0x0000000000000001"],"capacity":{QueryCapacity},"entries":[10,20])",
         {R::countBelowWritten},
         {}},
        // The handles: frame 1's first query reports 10 and 20.
        {"handle_zero",
         9,
         count2,
         R"("result":["0x0000000000000002"],"capacity":{QueryCapacity},"entries":[0,20])",
         {R::handleZero},
         {R::handleNegative}},
        {"handle_negative",
         9,
         count2,
         R"("result":["0x0000000000000002"],"capacity":{QueryCapacity},"entries":[-5,20])",
         {R::handleNegative},
         {R::handleInt32Min}},
        {"handle_int32_min",
         9,
         count2,
         R"("result":["0x0000000000000002"],"capacity":{QueryCapacity},"entries":[-2147483648,20])",
         {R::handleInt32Min},
         {R::handleNegative}},
        {"handle_twice",
         9,
         count2,
         R"("result":["0x0000000000000002"],"capacity":{QueryCapacity},"entries":[10,10])",
         {R::handleTwiceInAnswer},
         {}},
        // Handles answered otherwise: the local character (frame 1), an occupant (30).
        {"local_character_negative",
         14,
         R"("result":["0x0000000000000001"])",
         R"("result":["0x00000000FFFFFFFB"])",
         {R::handleNegative},
         {R::handleInt32Min}},
        {"local_character_zero",
         14,
         R"("result":["0x0000000000000001"])",
         R"("result":["0x0000000000000000"])",
         {},
         {R::handleZero, R::handleNegative}},
        {"occupant_int32_min",
         12,
         R"("result":["0x000000000000001E"])",
         R"("result":["0x0000000080000000"])",
         {R::handleInt32Min},
         {R::handleNegative}},
        // 40 is pruned in frame 2 as written; reported present, nothing leaves the list.
        {"vehicle_gone", 0, nullptr, nullptr, {R::vehicleGone}, {}},
        {"no_vehicle_gone",
         39,
         R"("result":["0x0000000000000000"])",
         R"("result":["0x0000000000000001"])",
         {},
         {R::vehicleGone}},
        // 40, pruned in frame 2, is reported again in the same frame.
        {"handle_reused_after_gone",
         42,
         countMinus1,
         R"("result":["0x0000000000000001"],"capacity":{QueryCapacity},"entries":[40])",
         {R::handleReusedAfterGone},
         {}},
        {"handle_new",
         42,
         countMinus1,
         R"("result":["0x0000000000000001"],"capacity":{QueryCapacity},"entries":[41])",
         {},
         {R::handleReusedAfterGone}},
        // Tests answered with 2 or more.
        {"exists_odd",
         41,
         R"("result":["0x0000000000000001"])",
         R"("result":["0x0000000000000002"])",
         {R::existsOdd},
         {}},
        {"seat_check_odd",
         11,
         R"("result":["0x0000000000000001"])",
         R"("result":["0x0000000080000000"])",
         {R::seatCheckOdd},
         {}},
        {"wheels_odd",
         27,
         R"("result":["0x0000000000000001"])",
         R"("result":["0x0000000000000100"])",
         {R::onAllWheelsOdd},
         {}},
        {"in_vehicle_odd",
         16,
         R"("result":["0x0000000000000001"])",
         R"("result":["0x00000000FFFFFFFF"])",
         {R::inVehicleOdd},
         {}},
        {"model_test_odd",
         31,
         R"("result":["0x0000000000000001"])",
         R"("result":["0x0000000000000002"])",
         {R::modelTestOdd},
         {}},
        {"character_missing",
         38,
         R"("result":["0x0000000000000001"])",
         R"("result":["0x0000000000000000"])",
         {R::characterMissing},
         {}},
        {"character_on_foot", 0, nullptr, nullptr, {R::characterOnFoot}, {R::characterMissing, R::existsOdd}},
        {"upper_half", 18, "0x00000000000000C8", "0xDEADBEEF000000C8", {R::resultUpperHalf}, {}},
        {"upper_half_of_a_vector", 23, "0x0000000040E00000", "0x0000000140E00000", {R::resultUpperHalf}, {}},
        {"no_upper_half", 0, nullptr, nullptr, {}, {R::resultUpperHalf, R::modelTestOdd, R::seatCheckOdd}},
        // The host's ways, as the wait that closes a frame names them: frame
        // 1 made its natives through one buffer, frame 0 made none.
        {"result_shared", 34, R"("ms":0})", R"("ms":0,"sharedResult":true})", {R::resultShared}, {R::stackFilled}},
        {"result_shared_without_a_native", 4, R"("ms":0})", R"("ms":0,"sharedResult":true})", {}, {R::resultShared}},
        {"stack_filled",
         4,
         R"("ms":0})",
         R"("ms":0,"stackPattern":"0xCCCCCCCC"})",
         {R::stackFilled},
         {R::resultShared}},
        {"plain_host", 0, nullptr, nullptr, {}, {R::resultShared, R::stackFilled}},
        // One entity in two roles. Frame 1's own vehicle, 10, is listed and
        // its seat 0 is taken by 30: the character rides beside its driver.
        {"own_vehicle_listed_beside_its_driver",
         0,
         nullptr,
         nullptr,
         {R::ownVehicleListed, R::characterInListedVehicle},
         {R::characterIsOccupant, R::handleTwiceInFrame, R::goneThenBack}},
        {"character_is_occupant",
         12,
         R"("result":["0x000000000000001E"])",
         R"("result":["0x0000000000000001"])",
         {R::characterIsOccupant},
         {R::handleTwiceInFrame}},
        {"occupant_a_listed_vehicle",
         12,
         R"("result":["0x000000000000001E"])",
         R"("result":["0x0000000000000014"])",
         {R::handleTwiceInFrame},
         {R::characterIsOccupant}},
        {"occupant_its_own_vehicle",
         12,
         R"("result":["0x000000000000001E"])",
         R"("result":["0x000000000000000A"])",
         {R::handleTwiceInFrame},
         {R::characterIsOccupant}},
        {"occupant_zero_names_nothing",
         12,
         R"("result":["0x000000000000001E"])",
         R"("result":["0x0000000000000000"])",
         {},
         {R::handleTwiceInFrame, R::characterIsOccupant}},
    };
}

TEST_P(Coverage, CountedWhereTheJudgeMeetsIt) {
    const Reaching& r = GetParam();
    std::vector<std::string> lines = fixture();
    if (r.line) {
        std::string& line = lines.at(static_cast<std::size_t>(r.line - 1));
        const std::string from = tuned(r.from);
        const std::size_t at = line.find(from);
        // Ends the test at a row that no longer fits the fixture, before the unchanged trace could
        // be judged and its counts taken for the row's.
        ASSERT_NE(at, std::string::npos) << "fixture line " << r.line << " without " << from;
        line.replace(at, from.size(), tuned(r.to));
    }
    std::istringstream in(joined(lines));
    // The status is left out on purpose: some of these changes make the next call wrong, and the
    // trace is then rejected although the class was counted. The coverage is copied out of the
    // temporary report, which is gone after this statement.
    const rules::Coverage c = check::checkTrace(in, "t.jsonl").verdict.coverage;
    // The class's number is also its index in reachClasses, which supplies the name shown when a
    // test fails. How often the class was met is not fixed, just that it was.
    for (rules::Reach reach : r.reached)
        EXPECT_GT(c[reach], 0u) << rules::reachClasses[static_cast<std::size_t>(reach)].name;
    for (rules::Reach reach : r.notReached)
        EXPECT_EQ(c[reach], 0u) << rules::reachClasses[static_cast<std::size_t>(reach)].name;
}

INSTANTIATE_TEST_SUITE_P(Fixture, Coverage, ::testing::ValuesIn(reachings()),
                         [](const ::testing::TestParamInfo<Reaching>& info) { return info.param.name; });

// The local character read as gone by frame 1's refresh (which then asks
// nothing more) and as existing by the pass: gone, and back in one frame.
TEST(Coverage, CharacterGoneAndBackInOneFrame) {
    std::vector<std::string> lines = fixture();
    std::string& exists = lines.at(7);
    ASSERT_NE(exists.find(R"("name":"entityExists")"), std::string::npos);
    const std::string yes = R"("result":["0x0000000000000001"])", no = R"("result":["0x0000000000000000"])";
    exists.replace(exists.find(yes), yes.size(), no);
    lines.erase(lines.begin() + 8, lines.begin() + 13);
    // Its end record counts the calls taken out: judged as far as it goes.
    ASSERT_NE(lines.back().find(R"("fn":"end")"), std::string::npos);
    // With the end record gone the trace counts as cut short, so it has to be judged with the
    // partial flag, the third argument below.
    lines.pop_back();
    std::istringstream in(joined(lines));
    const rules::Coverage c = check::checkTrace(in, "t.jsonl", true).verdict.coverage;
    EXPECT_GT(c[rules::Reach::goneThenBack], 0u);
    EXPECT_GT(c[rules::Reach::characterMissing], 0u);
    // Read as existing by both, it is no class.
    std::istringstream whole(joined(fixture()));
    // The same classes on the unchanged fixture, as a control: here both questions are answered
    // with 1.
    EXPECT_EQ(check::checkTrace(whole, "t.jsonl").verdict.coverage[rules::Reach::goneThenBack], 0u);
}

// Every wait of the fixture naming both ways: the stack counts every frame,
// the one buffer only the two frames that made natives through it.
TEST(Coverage, HostWaysCountedFrameByFrame) {
    std::vector<std::string> lines = fixture();
    for (std::string& line : lines) {
        // Looks for the text with its closing brace, so it matches a wait that has no further
        // fields yet. The replacement below then swaps the line's last character, that brace, for
        // the two fields and a new brace.
        const std::size_t at = line.find(R"("fn":"scriptWait","ms":0})");
        if (at != std::string::npos)
            line.replace(line.size() - 1, 1, R"(,"sharedResult":true,"stackPattern":"0x00000063"})");
    }
    std::istringstream in(joined(lines));
    const check::Report report = check::checkTrace(in, "t.jsonl");
    // The two fields describe how the host ran the script and are no calls of it, so adding them
    // leaves the verdict a pass.
    EXPECT_EQ(report.status, check::passed) << report.message;
    // Four waits close four frames and each names the pattern, so the stack class counts 4. Frames
    // 0 and 3 hold just the clock, the key and the wait, so the shared buffer had natives to serve
    // in frames 1 and 2 alone, which makes 2.
    EXPECT_EQ(report.verdict.coverage[rules::Reach::stackFilled], 4u);
    EXPECT_EQ(report.verdict.coverage[rules::Reach::resultShared], 2u);
}

TEST(Coverage, ReachedTextNamesEachClassInTheTablesOrder) {
    rules::Coverage c;
    const std::string none = "reached 0 of " + std::to_string(rules::reachCount) + " classes:\nnot reached: ";
    // The comparison is limited to the length of the expected start, so the list of class names
    // that follows is free to grow with the table.
    EXPECT_EQ(rules::reachedText(c).substr(0, none.size()), none);
    // Marked against the order of the table, and one class twice, so the text below shows that the
    // order comes from the table and the number behind the name from the marks.
    c.mark(rules::Reach::holdAtWindow);
    c.mark(rules::Reach::speedAtFloor);
    c.mark(rules::Reach::speedAtFloor);
    const std::string text = rules::reachedText(c);
    // The text has two parts divided by the first newline: the reached classes with their counts,
    // then the names of the others. They are taken apart here because a name must appear in one of
    // them and not in the other.
    const std::string first = text.substr(0, text.find('\n'));
    EXPECT_EQ(first, "reached 2 of " + std::to_string(rules::reachCount) + " classes: speed.atFloor=2 hold.atWindow=1");
    const std::string rest = text.substr(text.find('\n') + 1);
    // With speed.atFloor reached, the list of the others begins with the next class of the table.
    // The trailing space shows that more names follow it.
    EXPECT_EQ(rest.find("not reached: speed.justBelowFloor "), 0u);
    EXPECT_EQ(rest.find("speed.atFloor"), std::string::npos);
    EXPECT_EQ(rest.find("hold.atWindow"), std::string::npos);
    // The space in front makes this match a name in the list and not the end of a longer one.
    EXPECT_NE(rest.find(" result.upperHalf"), std::string::npos);
    // Marks each class once more, those already marked included, so nothing is left for the second
    // line and it must say "none" instead of being empty.
    for (rules::ReachClass rc : rules::reachClasses) c.mark(rc.id);
    EXPECT_EQ(rules::reachedText(c).substr(rules::reachedText(c).find('\n')), "\nnot reached: none");
}

// The program: its exit status and where its message goes.
struct Invocation {
    // Names the trace file as well as the test, so it must be fit for both.
    const char* name;
    // The words FIXTURE and FAULTY are replaced in the test by a whole trace made at run time;
    // other text is written to the file as it is. An empty string makes an empty file, which is a
    // different case from null, where the path is passed but nothing is there.
    const char* content;  // the trace file; null: no file
    bool argument;        // whether a path is given at all
    // 0 for a trace judged and passed, 1 for one that breaks a rule, 2 where there is no verdict
    // on the rules: an unreadable or cut trace, a file that cannot be opened, or a wrong command
    // line.
    int status;
    const char* says;
};

void PrintTo(const Invocation& i, std::ostream* os) { *os << i.name; }

class Program : public ::testing::TestWithParam<Invocation> {};

TEST_P(Program, ExitsWithItsVerdict) {
    const Invocation& inv = GetParam();
    const std::string path = std::string(CHECKER_WORK_DIR) + "/" + inv.name + ".jsonl";
    // The work directory may still hold files from an earlier run. The case without a file depends
    // on its path being absent, so the path is cleared first for whichever case is running.
    std::remove(path.c_str());
    if (inv.content) {
        std::string text = inv.content;
        if (text == "FIXTURE") text = joined(fixture());
        // Looks up the row by its name and applies it. Should the row be renamed, the file would
        // hold the word FAULTY itself and the test would fail on the exit status.
        if (text == "FAULTY")
            for (const Change& c : changes)
                if (std::string(c.name) == "prune_skips_a_vehicle") text = joined(applied(c));
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the program opens the file.
        std::ofstream(path) << text;
    }
    // The path stands in single quotes so that spaces in the work directory do not split it, which
    // works as long as the path has no single quote itself. Standard error is joined to standard
    // output because popen reads just the latter, and a row does not care which of the two carries
    // the message.
    std::string command = std::string(CHECKER_PROGRAM) + (inv.argument ? " '" + path + "'" : "") + " 2>&1";
    std::FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[4096];
    // Reads to the end before pclose. Closing the pipe while the program was still writing could
    // end it by a signal and hide its real exit status.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    const int status = pclose(pipe);
    // The exit status may be read from the wait status only when the process ended by exiting, so
    // a death by signal stops the test here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), inv.status) << out;
    EXPECT_NE(out.find(inv.says), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Checker, Program,
    ::testing::Values(
        Invocation{"passes", "FIXTURE", true, 0, "every call as the rules prescribe"},
        Invocation{"violates", "FAULTY", true, 1, "violates.jsonl:39: (frame 2, call 5) expected entityExists"},
        Invocation{"garbage", "hello\n", true, 2, "garbage.jsonl:1: not a trace record"},
        Invocation{"frame_jump",
                   "{\"frame\":0,\"fn\":\"GetSystemTimeAsFileTime\",\"filetime\":1}\n"
                   "{\"frame\":5,\"fn\":\"GetAsyncKeyState\",\"vk\":107,\"result\":0}\n",
                   true, 2, "frame_jump.jsonl:2: not a trace record: \"frame\": expected 0"},
        Invocation{"empty", "", true, 2, "no records"}, Invocation{"missing", nullptr, true, 2, "cannot be opened"},
        Invocation{"cut_after_one_record", "{\"frame\":0,\"fn\":\"scriptRegister\"}\n", true, 2,
                   "cut_after_one_record.jsonl: the trace stops after frame 0, call 1, with no end "
                   "record: cut short?"},
        Invocation{"no_argument", nullptr, false, 2, "usage: trafficsurge-check [--partial] [--json] TRACE.jsonl"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// ---------------------------------------------------------------- a whole trace

// Where a trace cut after its first n records stops, found from the records
// as the checker numbers calls: from 1 after each scriptWait and after the
// load's registration.
std::string stopsAfter(const std::vector<std::string>& lines, std::size_t n) {
    // n counts records and must be at least 1, so that there is a last record to look at.
    const std::string& last = lines[n - 1];
    // The frame is cut out as text between the opening {"frame": and the first comma, which needs
    // "frame" to be the first field of the record, as it is in the fixture.
    const std::size_t digits = std::strlen(R"({"frame":)");
    const std::string frame = last.substr(digits, last.find(',') - digits);
    // Counts back from the last record until the one before it closes a frame. For n = 63 the last
    // record is the wait of frame 3; the key and the clock before it raise the count to 3, and the
    // wait of frame 2 stops the loop: frame 3, call 3. The last record's own kind is not looked
    // at, so a wait belongs to the frame it closes. For n = 1 the loop does not run and the call
    // is 1.
    std::size_t call = 1;
    for (std::size_t i = n - 1;
         i > 0 && !has(lines[i - 1], R"("fn":"scriptWait")") && !has(lines[i - 1], R"("fn":"scriptRegister")"); --i)
        ++call;
    return "t.jsonl: the trace stops after frame " + frame + ", call " + std::to_string(call) +
           ", with no end record: cut short?";
}

// The fixture cut at every line boundary, from its one first record to all
// of its calls without the end record: each refused, saying where it stops;
// and each judged, as partial, with --partial.
TEST(WholeTrace, CutAtEveryLineIsRefusedSayingWhereItStops) {
    const std::vector<std::string> lines = fixture();
    ASSERT_TRUE(has(lines.back(), R"("fn":"end")"));
    // The row numbers in the tables and the counts of 62 calls and 63 records depend on this size,
    // so a fixture that has grown or shrunk is reported here directly.
    ASSERT_EQ(lines.size(), 64u);
    std::set<std::string> places;
    // Runs from the first record alone up to 63 records, which is the whole trace but for its end
    // record.
    for (std::size_t n = 1; n < lines.size(); ++n) {
        const std::vector<std::string> cut(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(n));
        std::istringstream in(joined(cut));
        const check::Report report = check::checkTrace(in, "t.jsonl");
        EXPECT_EQ(report.status, check::unreadable) << n << " records: " << report.message;
        // The message goes on with a hint about --partial, which is cut off before the comparison.
        // Were the hint absent, find would return npos and the whole message would be compared.
        EXPECT_EQ(report.message.substr(0, report.message.find(" (--partial")), stopsAfter(lines, n)) << n;
        places.insert(report.message);
        // A second stream, since the first call has read the other one to its end.
        std::istringstream again(joined(cut));
        const check::Report partial = check::checkTrace(again, "t.jsonl", true);
        // Cut at n records, the trace either passes as partial, and then the summary must count
        // exactly n, or it gets a verdict that names a place. In both cases the absent end record
        // alone must not be the complaint.
        if (partial.status == check::passed)
            EXPECT_EQ(partial.message.rfind("t.jsonl: partial: " + std::to_string(n) + " records", 0), 0u)
                << partial.message;
        else EXPECT_NE(partial.message.find("(frame "), std::string::npos) << n << ": " << partial.message;
    }
    // Every cut names a place of its own, but the load's registration and
    // the first call after it, which the checker numbers alike.
    EXPECT_EQ(places.size(), lines.size() - 2);
    EXPECT_EQ(stopsAfter(lines, 1), "t.jsonl: the trace stops after frame 0, call 1, with no end record: cut short?");
    EXPECT_EQ(stopsAfter(lines, 63), "t.jsonl: the trace stops after frame 3, call 3, with no end record: cut short?");
}

// One way for a run to end: the fixture with its last line exchanged, judged with or without the
// partial flag. The expected message is not passed through tuned(), so it is written without
// tokens.
struct EndCase {
    const char* name;
    const char* end;  // the fixture's end record replaced by this; null: kept
    bool partial;
    check::Status status;
    const char* says;  // the message from its start, the line of the end record named as 64
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class EndRecord : public ::testing::TestWithParam<EndCase> {};

TEST_P(EndRecord, SaysHowTheRunEnded) {
    const EndCase& c = GetParam();
    std::vector<std::string> lines = fixture();
    // Put in as written and not recounted, because several of the rows are about totals that do
    // not fit the trace.
    if (c.end) lines.back() = c.end;
    std::istringstream in(joined(lines));
    const check::Report report = check::checkTrace(in, "t.jsonl", c.partial);
    EXPECT_EQ(report.status, c.status) << report.message;
    // Compares the beginning of the message, cut to the length of the expected text. A row can
    // thus stop early, but what it does say has to stand at the very start, file name and line
    // included.
    EXPECT_EQ(report.message.substr(0, std::strlen(c.says)), c.says);
}

// Fills in the totals that are true of the fixture, 4 frames and 62 calls, so that a row built
// with this tests its reason and failure and is not refused over the counts. The rows pass their
// fields in raw strings with the delimiter e, because a failure text such as "(frame 4)" holds a
// parenthesis followed by a quote, which would end a plain raw string.
#define END(fields) R"({"frame":4,"fn":"end","calls":62,)" fields "}"
const EndCase endCases[] = {
    {"whole", nullptr, false, check::passed, "t.jsonl: 63 records, 4 frames (2 with the effect on): every call"},
    {"whole_with_partial", nullptr, true, check::passed, "t.jsonl: 63 records, 4 frames"},
    // Counts doctored up or down: refused at the end record.
    {"calls_one_more", R"({"frame":4,"fn":"end","calls":63,"reason":"complete"})", false, check::unreadable,
     "t.jsonl:64: not a trace record: the end record says 4 frames and 63 calls, but the trace before it holds 4 "
     "frames and 62 calls"},
    // The load's registration is no call the end record counts.
    {"calls_one_fewer", R"({"frame":4,"fn":"end","calls":61,"reason":"complete"})", true, check::unreadable,
     "t.jsonl:64: not a trace record: the end record says 4 frames and 61 calls"},
    {"frames_one_more", R"({"frame":5,"fn":"end","calls":62,"reason":"complete"})", false, check::unreadable,
     "t.jsonl:64: not a trace record: the end record says 5 frames and 62 calls"},
    {"frames_one_fewer", R"({"frame":3,"fn":"end","calls":62,"reason":"complete"})", false, check::unreadable,
     "t.jsonl:64: not a trace record: the end record says 3 frames and 62 calls"},
    {"calls_zero", R"({"frame":4,"fn":"end","calls":0,"reason":"complete"})", false, check::unreadable,
     "t.jsonl:64: not a trace record: the end record says 4 frames and 0 calls"},
    // A failed run fails, whatever came before it.
    {"failed",
     END(R"e("reason":"failed","failure":"access violation reading 0x0 at TrafficSurge.asi+0x12 (frame 4)")e"), false,
     check::violated,
     "t.jsonl:64: the run failed in frame 4, after 63 records as the rules prescribe: access violation reading 0x0 "
     "at TrafficSurge.asi+0x12 (frame 4)"},
    {"failed_with_partial", END(R"e("reason":"failed","failure":"more than 1000000 calls in frame 4")e"), true,
     check::violated, "t.jsonl:64: the run failed in frame 4, after 63 records as the rules prescribe: more than"},
    {"stopped", END(R"e("reason":"stopped","failure":"the script stopped after 4 of 10 frames")e"), false,
     check::violated, "t.jsonl:64: the run stopped in frame 4, after 63 records as the rules prescribe: the script"},
    {"signal", END(R"e("reason":"signal","failure":"stopped by SIGTERM (frame 4)")e"), false, check::unreadable,
     "t.jsonl:64: the run was stopped from outside in frame 4 (stopped by SIGTERM (frame 4)): not a whole run"},
    {"signal_with_partial", END(R"e("reason":"signal","failure":"stopped by SIGTERM (frame 4)")e"), true, check::passed,
     "t.jsonl: partial: 63 records, 4 frames (2 with the effect on): every call as the rules prescribe, up to where "
     "the run was stopped (stopped by SIGTERM (frame 4))"},
    // What the writer never writes.
    {"complete_with_a_failure", END(R"e("reason":"complete","failure":"x")e"), false, check::unreadable,
     R"(t.jsonl:64: not a trace record: "failure": not a field of a complete run's end record)"},
    {"failed_without_its_failure", END(R"e("reason":"failed")e"), false, check::unreadable,
     R"(t.jsonl:64: not a trace record: no "failure"; the end record of a run that did not complete has one)"},
    {"failure_empty", END(R"e("reason":"failed","failure":"")e"), false, check::unreadable,
     R"e(t.jsonl:64: not a trace record: "failure": expected what ended the run, in printable ASCII, got "")e"},
    {"failure_with_a_newline", END(R"e("reason":"failed","failure":"a\nb")e"), false, check::unreadable,
     R"(t.jsonl:64: not a trace record: "failure": expected what ended the run, in printable ASCII)"},
    {"reason_unknown", END(R"e("reason":"done")e"), false, check::unreadable,
     R"(t.jsonl:64: not a trace record: "reason": expected one of complete, failed, stopped, signal, got "done")"},
    {"without_reason", R"({"frame":4,"fn":"end","calls":62})", false, check::unreadable,
     R"(t.jsonl:64: not a trace record: no "reason"; the end record has one)"},
    {"without_calls", R"({"frame":4,"fn":"end","reason":"complete"})", false, check::unreadable,
     R"(t.jsonl:64: not a trace record: no "calls"; the end record has one)"},
    {"field_of_no_end_record", END(R"e("reason":"complete","frames":4)e"), false, check::unreadable,
     R"(t.jsonl:64: not a trace record: "frames": not a field of the end record)"},
    {"calls_as_text", R"({"frame":4,"fn":"end","calls":"62","reason":"complete"})", false, check::unreadable,
     R"(t.jsonl:64: not a trace record: "calls": expected a whole number from 0 to 18446744073709551615, got "62")"},
};
#undef END

INSTANTIATE_TEST_SUITE_P(Trace, EndRecord, ::testing::ValuesIn(endCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WholeTrace, NothingFollowsTheEndRecord) {
    std::vector<std::string> lines = fixture();
    // Apart from its place this is a good record: its frame equals the four waits before it. The
    // refusal can therefore come just from its standing after the end record.
    lines.push_back(R"({"frame":4,"fn":"scriptWait","ms":0})");
    std::istringstream in(joined(lines));
    const check::Report report = check::checkTrace(in, "t.jsonl");
    EXPECT_EQ(report.status, check::unreadable);
    EXPECT_EQ(report.message,
              "t.jsonl:65: not a trace record: a record after the end record; the end record is the trace's last");
    // Nor a second end record.
    lines.back() = lines[lines.size() - 2];
    // The last line is now a copy of the end record in front of it, with totals that are right,
    // and is refused for the same reason.
    std::istringstream twice(joined(lines));
    EXPECT_EQ(check::checkTrace(twice, "t.jsonl").message.rfind("t.jsonl:65: not a trace record: a record after", 0),
              0u);
}

// A run that failed at load leaves an end record alone: a failure, named.
TEST(WholeTrace, AFailureBeforeAnyCallIsNamed) {
    // The record is the whole trace: no registration, no calls, totals of 0. It must still come
    // out as violated and not as unreadable, because the run is known to have failed, whereas a
    // trace without an end record leaves that open.
    std::istringstream in(
        R"({"frame":0,"fn":"end","calls":0,"reason":"failed","failure":"the plugin did not load: x.so"})"
        "\n");
    const check::Report report = check::checkTrace(in, "t.jsonl");
    EXPECT_EQ(report.status, check::violated);
    EXPECT_EQ(report.message,
              "t.jsonl:1: the run failed in frame 0, after 0 records as the rules prescribe: the plugin did not load: "
              "x.so");
}

// The program: --partial, and a cut trace refused with exit 2.
TEST(WholeTrace, TheProgramRefusesACutTraceUnlessPartial) {
    const std::vector<std::string> lines = fixture();
    const std::string path = std::string(CHECKER_WORK_DIR) + "/cut.jsonl";
    std::ofstream(path) << joined(std::vector<std::string>(lines.begin(), lines.begin() + 41));
    // Runs the program on the same file with the given options, which bring their own leading
    // space, and leaves its output in out, cleared first so that nothing of the run before can
    // match.
    auto run = [&](const std::string& options, std::string& out) {
        std::FILE* pipe = popen((std::string(CHECKER_PROGRAM) + options + " '" + path + "' 2>&1").c_str(), "r");
        char buffer[4096];
        out.clear();
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
        const int status = pclose(pipe);
        // -1 for a program that did not end by exiting, a value that none of the expected exit
        // statuses equals.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    std::string out;
    EXPECT_EQ(run("", out), 2);
    EXPECT_NE(out.find("cut.jsonl: the trace stops after frame 2, call 7, with no end record: cut short?"),
              std::string::npos)
        << out;
    EXPECT_EQ(run(" --partial", out), 0);
    EXPECT_NE(out.find("cut.jsonl: partial: 41 records, 3 frames"), std::string::npos) << out;
    // The option given twice is a wrong command line, answered with the usage text and the same
    // status as an unreadable trace, and not taken as one --partial.
    EXPECT_EQ(run(" --partial --partial", out), 2);
    EXPECT_NE(out.find("usage: trafficsurge-check [--partial] [--json] TRACE.jsonl"), std::string::npos) << out;
}

// The program with --json: its last line of standard output is the record,
// whatever the verdict, and the exit status is as without.
struct JsonCase {
    const char* name;
    const char* change;  // a Change of the table by name; "FIXTURE" as written; "GARBAGE" not a trace
    int status;
    const char* verdict;
    // An empty string asks for a record whose failure is null; an id asks for a failure that
    // starts with that rule.
    const char* rule;  // the failure's; "" for none
    const char* has;   // a part of the record
};

void PrintTo(const JsonCase& c, std::ostream* os) { *os << c.name; }

class ProgramJson : public ::testing::TestWithParam<JsonCase> {};

TEST_P(ProgramJson, PrintsTheRecordLast) {
    const JsonCase& c = GetParam();
    // The prefix keeps these files apart from those of Program, which has cases of the same names
    // (passes, violates) in the same directory.
    const std::string path = std::string(CHECKER_WORK_DIR) + "/json_" + c.name + ".jsonl";
    // A case starts from the fixture and the loop below replaces it when the name is found in
    // changes. FIXTURE matches no row and so keeps the trace as it is, and a misspelt name would
    // do the same.
    std::string text = std::string(c.change) == "GARBAGE" ? "hello\n" : joined(fixture());
    for (const Change& change : changes)
        if (std::string(change.name) == c.change) text = joined(applied(change));
    std::ofstream(path) << text;
    // Standard error is dropped here and not joined, as the record is promised as the last line of
    // standard output and a message mixed in could come after it.
    std::FILE* pipe = popen((std::string(CHECKER_PROGRAM) + " --json '" + path + "' 2>/dev/null").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    const int status = pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status) << out;
    ASSERT_FALSE(out.empty());
    // Removes the final newline, so that the search below finds the one in front of the last line.
    // With a single line of output rfind returns npos, and npos + 1 wraps to 0, which takes the
    // whole text.
    out.pop_back();
    const std::string last = out.substr(out.rfind('\n') + 1);
    EXPECT_EQ(last.rfind(std::string(R"({"record":"check","verdict":")") + c.verdict + "\"", 0), 0u) << last;
    // The coverage is part of the record for each verdict, also when no call was judged, and
    // begins with the first class of the table.
    EXPECT_NE(last.find(R"(,"coverage":{"speed.atFloor":)"), std::string::npos) << last;
    // For a pass the null is matched together with the closing brace, so the failure must be the
    // last field of the record.
    if (*c.rule) EXPECT_NE(last.find(std::string(R"("failure":{"rule":")") + c.rule + "\""), std::string::npos) << last;
    else EXPECT_NE(last.find(R"("failure":null})"), std::string::npos) << last;
    EXPECT_NE(last.find(tuned(c.has)), std::string::npos) << last;
}

// The three verdict words go with the exit statuses: pass with 0, fail with 1, unjudgeable with 2.
// The row "violates" spells out both calls as data, where the handles appear as text and as slots
// (40 is 0x28, 20 is 0x14). Its raw strings use the delimiter j because the text holds a
// parenthesis followed by a quote, as in "entityExists(40)".
INSTANTIATE_TEST_SUITE_P(
    Checker, ProgramJson,
    ::testing::Values(
        JsonCase{"passes", "FIXTURE", 0, "pass", "", R"("frames":4,"calls":62,)"},
        JsonCase{
            "violates", "prune_skips_a_vehicle", 1, "fail", "prune.exists",
            R"j("frame":2,"call":5,"expected":{"fn":"entityExists","args":[{"kind":"handle","text":"40","bits":)j"
            R"j("0x0000000000000028"}],"result":[],"text":"entityExists(40)"},"got":{"fn":"entityExists","args":)j"
            R"j([{"kind":"handle","text":"20","bits":"0x0000000000000014"}],"result":[{"kind":"int","text":"1",)j"
            R"j("bits":"0x0000000000000001"}],"text":"entityExists(20) -> 1"},"entities":[40,20],"why":"argument 1 )j"
            R"j(differs: expected 40, got 20")j"},
        JsonCase{
            "tap", "held_one_tick_longer", 1, "fail", "tap.window",
            R"("entities":[],"why":"the key was held 1,500.0001 ms (15,000,001 ticks); a tap is at most 1,500 ms, so the )"
            R"(effect stays off","message":)"},
        JsonCase{"unjudgeable", "count_above_the_entries_written", 2, "unjudgeable", "query.recorded",
                 R"("entities":[30])"},
        JsonCase{"not_a_trace", "GARBAGE", 2, "unjudgeable", "trace.unreadable", R"("frames":0,"calls":0,)"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- every rule firing

// Every rule of the model shown firing by its id: a true trace (the fixture,
// a variant of it that is as true, or the built-in street case's trace as
// the simulator writes it from a real run of the plugin) changed in one
// place, which the checker rejects naming exactly that rule. Each true
// trace passes as it is.
namespace firing {

// The street case, run once by the simulator.
const std::vector<std::string>& street() {
    // A local static is initialized once, at the first call, so the tests of one process share a
    // single run of the simulator. Should the lambda throw, the variable stays uninitialized and
    // the next call tries again.
    static const std::vector<std::string> lines = [] {
        const std::string path = std::string(CHECKER_WORK_DIR) + "/street.jsonl";
        const std::string command =
            std::string(CHECKER_SIMULATOR) + " --case street --trace '" + path + "' > /dev/null 2>&1";
        // A non-zero result stops the tests that need this trace, so they do not read a file that
        // an earlier run left behind.
        if (std::system(command.c_str()) != 0) throw std::runtime_error("the street case did not run");
        std::ifstream in(path);
        std::vector<std::string> read;
        // These lines are not passed through tuned(): the simulator has written real values and no
        // tokens. The caller gets a reference to the shared lines and must copy them before
        // changing anything, as trueTrace() does.
        for (std::string line; std::getline(in, line);) read.push_back(line);
        return read;
    }();
    return lines;
}

// One change of a line: the (nth) line holding where, from replaced by to
// within it; with from null, to inserted before it; with both null, the
// line removed.
struct Edit {
    // A part of the wanted line, tokens allowed. Finding lines by content and not by number lets
    // one form serve the street trace too, whose length is not fixed here. Null means no change,
    // which is how the rows that change calls leave it.
    const char* where;
    const char* from;
    const char* to;
    // Needed where two records are alike: frame 1 asks entityExists(1) in the refresh and again in
    // the pass, and the row for pass.character changes the second of them.
    int nth = 1;  // the nth line holding where
};

// A frame's calls as the host hands them to the judge, changed: for what no
// trace file can hold, since a file's records are refused before judging.
using CallsEdit = void (*)(std::vector<sim::Call>&);

enum Base { fixtureTrace, streetTrace };

struct TrueTrace {
    const char* name;
    Base base;
    // Applied in order, each to the result of the one before, so a later edit can build on the
    // text an earlier one put in.
    std::vector<Edit> edits;  // a variant: as true as its base
};

// The NaN variant reads x as 0x7FC00000 and has the throw write 0x7FC00001. Both are NaNs with
// different bits, and the trace must pass, so where a NaN is due the judge may not insist on one
// pattern. The row a_number_where_nan_is_due then puts 0 in that place and must be rejected.
const TrueTrace trueTraces[] = {
    {"fixture", fixtureTrace, {}},
    {"street", streetTrace, {}},
    // The throw of a velocity read as NaN: x NaN, and written NaN.
    {"fixture_nan_thrown",
     fixtureTrace,
     {{R"("frame":1,"fn":"native","name":"entityVelocity","hash":"0x4805D2B1D8CF94A9","args":["0x0000000000000028"],"result":["0x0000000041200000")",
       "0x0000000041200000", "0x000000007FC00000"},
      {"{ThrownX}", "{ThrownX}", "0x000000007FC00001"}}},
};

// The change is given in one of two ways: as an edit of the trace's lines, or, when calls is set,
// as a function run on the calls of one frame. In the second form the edit is left empty and is
// not looked at.
struct Firing {
    const char* rule;
    const char* name;
    // The name of an entry in trueTraces; trueTrace() throws if there is none.
    const char* trace;
    Edit edit;
    int frame = -1;  // with calls: the frame whose calls are changed
    CallsEdit calls = nullptr;
};

void PrintTo(const Firing& f, std::ostream* os) { *os << f.name; }

// Builds a native's record with one result slot, in the same field order and spacing as the
// fixture, because it serves both as a line to insert and as text to search for. The frame is
// given as a plain number and turned into text by the macro, the other parts as string literals,
// with args holding the quotes of its own slots.
#define RECORD(frame, name, hash, args, result)                                                       \
    R"({"frame":)" #frame R"(,"fn":"native","name":")" name R"(","hash":")" hash R"(","args":[)" args \
    R"(],"result":[")" result R"("]})"

// Many rows change an answer and not a call. The calls that follow are then no longer the right
// ones, and the rule that required something else is the one to be named: a seat check answered
// with 2 counts as taken, so the plugin would have had to ask for the occupant next. A rule may
// have several rows, but a rule without one fails EveryRuleOfTheModelHasItsRow.
const Firing firings[] = {
    {"register.module",
     "registered_with_the_handle_cut_to_32_bits",
     "fixture",
     {OLD_REGISTER, OLD_REGISTER, REGISTER("0x0000000044540000", "0x0000000244541370", "0x0000000244563000")}},
    {"register.script",
     "registered_a_script_past_the_image",
     "fixture",
     {OLD_REGISTER, OLD_REGISTER, REGISTER("0x0000000244540000", "0x0000000244563000", "0x0000000244563000")}},
    {"register.once",
     "registered_again_after_the_load",
     "fixture",
     {R"("frame":0,"fn":"GetSystemTimeAsFileTime")", nullptr,
      REGISTER("0x0000000244540000", "0x0000000244541370", "0x0000000244563000")}},
    {"frame.clock",
     "key_read_before_the_clock",
     "fixture",
     {R"("fn":"GetSystemTimeAsFileTime","filetime":{Released})",
      R"("fn":"GetSystemTimeAsFileTime","filetime":{Released})",
      R"("fn":"GetAsyncKeyState","vk":{ToggleKey},"result":0)"}},
    {"frame.key",
     "another_key",
     "street",
     {R"("frame":1,"fn":"GetAsyncKeyState")", R"("vk":107)", R"("vk":{OtherKey})"}},
    {"tap.window", "held_one_tick_longer", "fixture", {R"("filetime":{Released})", "{Released}", "{Released+1}"}},
    {"effect.state",
     "pass_with_the_effect_off",
     "fixture",
     {R"({"frame":3,"fn":"scriptWait")", nullptr,
      RECORD(3, "localCharacter", "0xD80958FC74E988A6", "", "0x0000000000000001")}},
    {"refresh.character",
     "character_gone_but_pruned_and_queried",
     "fixture",
     {RECORD(1, "entityExists", "0x7239B21A38F536BA", R"("0x0000000000000001")", "0x0000000000000001"),
      R"("result":["0x0000000000000001"])", R"("result":["0x0000000000000000"])"}},
    {"prune.exists",
     "prune_skips_a_vehicle",
     "fixture",
     {RECORD(2, "entityExists", "0x7239B21A38F536BA", R"("0x0000000000000028")", "0x0000000000000000"), nullptr,
      nullptr}},
    {"query.character",
     "query_for_another",
     "fixture",
     {R"("frame":1,"fn":"native","name":"nearbyVehicles")", R"(["0x0000000000000001","buffer"])",
      R"(["0x0000000000000002","buffer"])"}},
    {"query.capacity",
     "capacity_one_short",
     "fixture",
     {R"("frame":1,"fn":"native","name":"nearbyVehicles")", R"("capacity":{QueryCapacity})",
      R"("capacity":{QueryCapacityLess1})"}},
    {"query.entries",
     "count_zero_but_entries_listed",
     "fixture",
     {R"("frame":1,"fn":"native","name":"nearbyVehicles")", R"("result":["0x0000000000000002"])",
      R"("result":["0x0000000000000000"])"}},
    {"query.entries",
     "hundredth_entry_of_a_longer_answer_dropped",
     "fixture",
     {R"("frame":2,"fn":"native","name":"nearbyVehicles")",
      R"("result":["0x00000000FFFFFFFF"],"capacity":{QueryCapacity},"entries":[])", longAnswer.c_str()}},
    {"query.recorded",
     "count_above_the_entries_written",
     "fixture",
     {R"("args":["0x000000000000001E","buffer"])", R"("result":["0x0000000000000001"])",
      R"("result":["0x0000000000000003"])"}},
    {"seat.check",
     "seat_answer_of_2_read_as_0",
     "fixture",
     {R"("frame":1,"fn":"native","name":"seatCheck","hash":"0x22AC59A870E6A669","args":["0x0000000000000014")",
      R"("result":["0x0000000000000000"])", R"("result":["0x0000000000000002"])"}},
    {"seat.occupant",
     "occupant_of_seat_1",
     "fixture",
     {R"("name":"seatOccupant")", R"(["0x000000000000000A","0x0000000000000000"])",
      R"(["0x000000000000000A","0x0000000000000001"])"}},
    {"seat.query",
     "query_for_another_than_the_occupant",
     "fixture",
     {R"(["0x000000000000001E","buffer"])", R"(["0x000000000000001E","buffer"])",
      R"(["0x000000000000001F","buffer"])"}},
    {"pass.character",
     "gone_character_reported_as_itself",
     "fixture",
     {RECORD(1, "entityExists", "0x7239B21A38F536BA", R"("0x0000000000000001")", "0x0000000000000001"),
      R"("result":["0x0000000000000001"])", R"("result":["0x0000000000000000"])", 2}},
    {"pass.vehicle",
     "on_foot_but_its_vehicle_read",
     "fixture",
     {R"("frame":1,"fn":"native","name":"isCharacterInAnyVehicle")", R"("result":["0x0000000000000001"])",
      R"("result":["0x0000000000000000"])"}},
    {"launch.health",
     "launched_at_health_1",
     "fixture",
     {RECORD(2, "entityHealth", "0xEEF059FAD016D209", R"("0x0000000000000001")", "0x0000000000000000"),
      R"("result":["0x0000000000000000"])", R"("result":["0x0000000000000001"])"}},
    {"launch.velocity", "launched_too_high", "fixture", {"{LaunchLift}", "{LaunchLift}", "{LaunchLiftAndOne}"}},
    {"pass.reference",
     "reference_of_another",
     "fixture",
     {R"("frame":1,"fn":"native","name":"entityPosition")", R"(["0x000000000000000A","0x0000000000000001"])",
      R"(["0x000000000000000B","0x0000000000000001"])"}},
    {"walk.model",
     "walk_reads_another",
     "fixture",
     {R"("frame":1,"fn":"native","name":"entityModel")", R"(["0x0000000000000028"])", R"(["0x0000000000000029"])"}},
    {"walk.own",
     "own_vehicle_not_skipped",
     "fixture",
     {R"({"frame":1,"fn":"scriptWait")", nullptr,
      RECORD(1, "entityModel", "0x9F47B058362C84B5", R"("0x000000000000000A")", "0x0000000000000007")}},
    {"walk.aircraft",
     "helicopter_taken_for_a_car",
     "fixture",
     {R"("frame":1,"fn":"native","name":"isHelicopterModel")", R"("result":["0x0000000000000000"])",
      R"("result":["0x0000000000000001"])"}},
    {"cut.range", "engine_cut_missing", "fixture", {R"("name":"setEngineHealth")", nullptr, nullptr}},
    {"cut.range",
     "engine_cut_out_of_range",
     "fixture",
     {R"({"frame":2,"fn":"native","name":"entityModel","hash":"0x9F47B058362C84B5","args":["0x000000000000000A"])",
      nullptr,
      RECORD(2, "setEngineHealth", "0x45F6D8EEF34ABEF1", R"("0x0000000000000014","0x0000000000000000")",
             "0x0000000000000000")}},
    {"speed.floor", "slow_vehicle_not_sped_up", "fixture", {"{Fast}", "{Fast}", "0x0000000040400000"}},
    {"speed.velocity", "speed_up_divided_by_the_sum", "fixture", {"{SpedY}", "{SpedY}", "{SpedYDividedBySum}"}},
    {"throw.damage",
     "negative_health_taken_as_damage",
     "fixture",
     {R"({"frame":2,"fn":"scriptWait")", nullptr,
      RECORD(2, "isOnAllWheels", "0xB104CD1BABF302E2", R"("0x000000000000000A")", "0x0000000000000001")}},
    {"throw.wheels",
     "on_all_wheels_of_2_read_as_0",
     "street",
     {R"("frame":1,"fn":"native","name":"isOnAllWheels","hash":"0xB104CD1BABF302E2","args":["0x000000000000000E"],"result":["0x0000000000000000"])",
      R"("result":["0x0000000000000000"])", R"("result":["0x0000000000000002"])"}},
    {"throw.velocity", "thrown_too_fast", "fixture", {"{ThrownX}", "{ThrownX}", "{ThrownXAndOne}"}},
    {"throw.velocity", "float_with_a_dirty_upper_half", "fixture", {"{ThrownX}", "{ThrownX}", "{ThrownXDirty}"}},
    {"throw.velocity",
     "a_number_where_nan_is_due",
     "fixture_nan_thrown",
     {"0x000000007FC00001", "0x000000007FC00001", "0x0000000000000000"}},
    {"frame.wait", "wait_of_one", "fixture", {R"({"frame":3,"fn":"scriptWait","ms":0})", R"("ms":0)", R"("ms":1)"}},
    // The host hands the judge a frame up to its scriptWait, and no trace
    // file can hold a call after it in the same frame: the frame is changed
    // as handed over.
    {"frame.wait",
     "a_call_after_the_wait",
     "street",
     {},
     2,
     [](std::vector<sim::Call>& calls) { calls.push_back(calls.front()); }},
    // Nor can a file hold a native without its answer.
    {"answer.recorded",
     "an_answer_not_recorded",
     "street",
     {},
     1,
     [](std::vector<sim::Call>& calls) {
         for (sim::Call& c : calls)
             if (c.fn == sim::Fn::native) {
                 // Empties the first native's answer and stops there, so that one call in the
                 // frame is at fault and the rest stay as recorded.
                 c.result.clear();
                 return;
             }
     }},
};
#undef RECORD

// The lines come in by value, so the caller's copy, which may be the shared street trace, is left
// alone.
std::vector<std::string> edited(std::vector<std::string> lines, const Edit& e) {
    if (!e.where) return lines;
    const std::string where = tuned(e.where);
    // The counter is held outside the lambda and captured by reference, because find_if may copy
    // its predicate. The && raises it just for lines that match, so it counts matches and not
    // lines.
    int seen = 0;
    auto line = std::find_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return has(l, where.c_str()) && ++seen == e.nth; });
    // Like the search within the line below, this stops on a row that no longer fits its trace,
    // which would otherwise be judged unchanged.
    if (line == lines.end()) throw std::runtime_error("no line with " + where);
    if (e.from) {
        const std::string from = tuned(e.from);
        const std::size_t at = line->find(from);
        if (at == std::string::npos) throw std::runtime_error("the line with " + where + " has no " + from);
        line->replace(at, from.size(), tuned(e.to));
        // Returns before the recount: a replacement leaves the number of records as it was.
        return lines;
    }
    // Insertion and removal both invalidate the iterator, and it is not used again after this.
    if (e.to) lines.insert(line, tuned(e.to));
    else lines.erase(line);
    recount(lines);
    return lines;
}

std::vector<std::string> trueTrace(const char* name) {
    for (const TrueTrace& t : trueTraces) {
        if (std::string(t.name) != name) continue;
        // The fixture is read afresh and the street trace copied from the shared lines, so the
        // edits below work on lines of their own in both cases.
        std::vector<std::string> lines = t.base == fixtureTrace ? fixture() : street();
        for (const Edit& e : t.edits) lines = edited(lines, e);
        return lines;
    }
    throw std::runtime_error(std::string("no true trace ") + name);
}

// The trace's calls handed to the judge frame by frame, as the simulator
// hands them, one frame changed.
rules::RunJudge judgedByFrames(const std::vector<std::string>& lines, int changed, CallsEdit edit) {
    // Reads the lines with the simulator's own reader and sorts the calls by frame. This path
    // skips the checker's handling of the file, so a frame can hold what no record could express,
    // such as a call after its wait.
    sim::TraceReader reader;
    std::vector<std::vector<sim::Call>> frames;
    for (const std::string& line : lines) {
        sim::Call call;
        // Lines that the reader takes without producing a call are passed over, so they are not
        // handed to the judge.
        if (!reader.next(line, call)) continue;
        // Frames are indexed by their number, so the list grows up to the one just read, and a
        // number that was skipped would leave an empty frame in between.
        if (frames.empty() || static_cast<std::size_t>(call.frame) >= frames.size())
            frames.resize(static_cast<std::size_t>(call.frame) + 1);
        frames[static_cast<std::size_t>(call.frame)].push_back(call);
    }
    rules::RunJudge judge;
    // A tuning found in the trace replaces the judge's own values, and this has to happen before
    // the first frame is judged, so that the whole run is held to the values it was made with.
    if (reader.tuning) judge.state.tuning = reader.tuning->values;
    // One judge takes the frames in order, as what it expects in a frame depends on the state it
    // built up in the earlier ones: the key's press, the effect and the listed vehicles.
    for (std::size_t f = 0; f < frames.size(); ++f) {
        // A changed frame of -1 equals no index, so edit is not called and may then be null.
        if (static_cast<int>(f) == changed) edit(frames[f]);
        judge.judge(frames[f]);
    }
    return judge;
}

class TrueTraces : public ::testing::TestWithParam<TrueTrace> {};

TEST_P(TrueTraces, PassAsTheyAre) {
    // Each true trace is judged both as text by the checker and frame by frame by the judge. If
    // one of them failed unchanged, a rejection in Fires would say nothing about the change made
    // there.
    std::istringstream in(joined(trueTrace(GetParam().name)));
    const check::Report report = check::checkTrace(in, "t.jsonl");
    EXPECT_EQ(report.status, check::passed) << report.message;
    EXPECT_FALSE(report.failure);
    const rules::RunJudge judge = judgedByFrames(trueTrace(GetParam().name), -1, nullptr);
    EXPECT_FALSE(judge.stopped()) << (judge.verdict.violation ? judge.verdict.violation->message : "");
}

INSTANTIATE_TEST_SUITE_P(Rules, TrueTraces, ::testing::ValuesIn(trueTraces),
                         [](const auto& info) { return std::string(info.param.name); });

class Fires : public ::testing::TestWithParam<Firing> {};

TEST_P(Fires, ExactlyItsRule) {
    const Firing& f = GetParam();
    std::optional<rules::Failure> failure;
    std::string message;
    if (f.calls) {
        const rules::RunJudge judge = judgedByFrames(trueTrace(f.trace), f.frame, f.calls);
        // The lines below take the failure from the violation or else from the unjudgeable record,
        // so the judge must have stopped before either is dereferenced.
        ASSERT_TRUE(judge.stopped()) << f.name << ": the change was judged as prescribed";
        failure = judge.verdict.violation ? judge.verdict.violation->record : judge.verdict.unjudgeable->record;
        message = failure->message;
    } else {
        std::istringstream in(joined(edited(trueTrace(f.trace), f.edit)));
        const check::Report report = check::checkTrace(in, "t.jsonl");
        message = report.message;
        ASSERT_NE(report.status, check::passed) << message;
        failure = report.failure;
        // Has to hold before failure is dereferenced in the lines after it, and demands that a
        // rejected trace carries a structured failure and not just a message.
        ASSERT_TRUE(failure) << message;
        // A rule broken is a failure, a call that cannot be judged is not.
        const bool unjudgeable = failure->rule == "query.recorded" || failure->rule == "answer.recorded";
        // The two rules named above mean that the trace lacks something the judge needs, so they
        // must come out as unreadable, and the others as violated. Of the two, query.recorded is
        // the one reached here, since the row for answer.recorded goes through the frames.
        EXPECT_EQ(report.status, unjudgeable ? check::unreadable : check::violated) << message;
    }
    EXPECT_EQ(failure->rule, f.rule) << message;
    // The record says what the rule requires, and why the call is wrong.
    bool known = false;
    // The id must also stand in the model's table, so a row and the judge cannot agree on a name
    // that the table does not have.
    for (const rules::RuleInfo& r : rules::ruleTable) known = known || r.id == failure->rule;
    EXPECT_TRUE(known) << failure->rule;
    EXPECT_FALSE(failure->requirement.empty());
    // The requirement in a record is meant to be read as it is, so it may hold no opening brace.
    EXPECT_EQ(failure->requirement.find('{'), std::string::npos) << failure->requirement;
    EXPECT_FALSE(failure->why.empty()) << message;
    // Calls are numbered from 1 within a frame, so 0 would mean that the failure names no call.
    EXPECT_GT(failure->call, 0u);
}

INSTANTIATE_TEST_SUITE_P(Rules, Fires, ::testing::ValuesIn(firings),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Fires, EveryRuleOfTheModelHasItsRow) {
    // The two sets are compared for equality, which catches a rule that has no row as well as a
    // row whose id is not in the table.
    std::set<std::string> ids, shown;
    for (const rules::RuleInfo& r : rules::ruleTable) ids.insert(std::string(r.id));
    for (const Firing& f : firings) shown.insert(f.rule);
    EXPECT_EQ(shown, ids);
    // A set keeps equal ids once, so two rules sharing an id would make it smaller than the number
    // of rules.
    EXPECT_EQ(ids.size(), rules::ruleCount) << "two rules of one id";
}

// The documentation lists the rules as the model's table has them, row for row.
TEST(Fires, TheDocumentationListsEveryRuleAsTheModelWordsIt) {
    std::ifstream in(CHECKER_DOCS);
    // Without this, a path that does not open would show up below as a list of rows that do not
    // match, with no hint of the cause.
    ASSERT_TRUE(in) << CHECKER_DOCS;
    // The rows of the table under its heading.
    std::vector<std::string> rows;
    // Switched at each heading that starts with two hashes and a space, on for the one named and
    // off for the next. A heading of three hashes does not match and leaves it unchanged, so the
    // section may have parts of its own.
    bool under = false;
    for (std::string line; std::getline(in, line);) {
        // A rule's row begins with a bar and a backquoted id, which leaves out the table's header
        // and the dashed row beneath it.
        if (line.rfind("## ", 0) == 0) under = line == "## The rules by id, and the verdicts as data";
        else if (under && line.rfind("| `", 0) == 0) rows.push_back(line);
    }
    // The expected rows are built from the rule table in its order and with its exact wording, so
    // a change to an id, a requirement or the order of the rules has to be made in the
    // documentation too.
    std::vector<std::string> wanted;
    for (const rules::RuleInfo& r : rules::ruleTable)
        wanted.push_back("| `" + std::string(r.id) + "` | " + std::string(r.requirement) + " |");
    EXPECT_EQ(rows, wanted);
}

}  // namespace firing
