// The reader of TrafficSurge.ini (plugin/settings.h): a table of files, each
// checked against the values in force and the log's lines, exactly. The
// expected numbers follow the tuning table: a retune changes none of these.
#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "plugin/settings.h"

namespace {

// to_chars without a precision writes the shortest digits that read back as the same float, so
// 33.0f gives "33" and 0.5f gives "0.5". The expected log lines depend on that form, which
// std::to_string would not give ("33.000000").
std::string text(float f) {
    char buffer[48];
    return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, f).ptr);
}
// The field's type picks the overload, so the same call text(b.field) serves the table's whole
// numbers and its floats.
std::string text(std::int32_t i) { return std::to_string(i); }
// The form the log uses for the key's value: 107 becomes "6b", then "0x6B", with the digits in
// capitals and the x left small. The cast to unsigned char is there because toupper is undefined
// for negative values.
std::string hex(std::int32_t i) {
    char buffer[16];
    std::string digits(buffer, std::to_chars(buffer, buffer + sizeof buffer, i, 16).ptr);
    for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return "0x" + digits;
}

// A row's bounds as the table gives them.
struct Bounds {
    // A double holds a 32-bit integer or a float exactly, so one type serves the bounds of either
    // kind of row; callers cast back before they write the number out.
    double lowest, highest;
};
// Expands the tuning table into one comparison for each row and returns at the row whose name
// matches, so the bounds follow the table by themselves.
Bounds boundsOf(const std::string& name) {
// The parameters have to match the table's columns in number and order; a column added there means
// a change here and in the counting macro further down.
#define TRAFFICSURGE_TEST_BOUNDS(row, field, type, built, lowest, highest, unit, doc) \
    if (name == #row) return {static_cast<double>(lowest), static_cast<double>(highest)};
    TRAFFICSURGE_TUNING(TRAFFICSURGE_TEST_BOUNDS)
#undef TRAFFICSURGE_TEST_BOUNDS
    ADD_FAILURE() << "no row " << name;
    // The failure is already recorded, so bounds of zero only let the caller run on to its end.
    return {};
}

const std::string ini = "TrafficSurge.ini";
std::string at(int line) { return ini + " line " + std::to_string(line) + ": "; }
// Expected when a [Tuning] section was found but no value in it was taken.
const std::string asBuilt = ini + ": every value as built";
// Expected when the section was never opened: an empty file, keys without a section, or a header
// lacking its closing bracket.
const std::string noSection = ini + " has no [Tuning] section: every value as built";
// The value is written as the log words it, not as the file does: -2.5e1 in a file is reported as
// -25, and 113 for the key as 0x71.
std::string inForce(const std::string& key, const std::string& value, const std::string& built) {
    return "in force from " + ini + ": " + key + "=" + value + " (built " + built + ")";
}
// Here the value is quoted just as the file has it, since it could not be read as a number. The
// words nan, inf and -INF belong here too, although they are spellings a float parser may take.
std::string notDecimal(const std::string& key, const std::string& value, float built) {
    return key + ": \"" + value + "\" is not a decimal number (as 66 or 0.25); the built " + text(built) + " stays";
}

struct Case {
    const char* name;
    std::string file;
    // Null when the file is expected to change nothing.
    std::function<void(Tuning&)> change;  // from the built values to those expected
    // In the order of the log: first the problems, by line, then what is in force or the one line
    // saying that nothing is.
    std::vector<std::string> log;
};

// Called from within the test, so that a failure added here or in boundsOf counts against it.
std::vector<Case> cases() {
    const Tuning& b = builtTuning;
    const Bounds scale = boundsOf("ThrowScale");
    // The 100 bytes left over make room for the rest of that file, 33 bytes with its header, key
    // names and newlines. The whole file is thus read, and LaunchLift after the huge value still
    // takes effect.
    const std::string megabyteValue(maxSettingsBytes - 100, '7');
    // A file's retune of the throw: twice the built value, as the tests'
    // retuned product has it, so that it differs from the table's own.
    const float lift = 2.0f * b.throwLift;
    // Captures lift by value because the cases are returned and run after this function has ended;
    // a reference would dangle.
    const auto retuneLift = [lift](Tuning& t) { t.throwLift = lift; };
    if (lift == b.throwLift) ADD_FAILURE() << "a built ThrowLift of 0 leaves nothing to retune";
    std::vector<Case> c = {
        {"empty", "", nullptr, {noSection}},
        {"a float",
         "[Tuning]\nThrowLift=" + text(lift) + "\n",
         retuneLift,
         {inForce("ThrowLift", text(lift), text(b.throwLift))}},
        {"every name, any case, spaces around",
         "[ tuning ]\n  throwLIFT =\t-2.5e1 \nLaunchLift=+7.25\n",
         [](Tuning& t) {
             // Name and section match in any case, and the blanks and the tab around the value are
             // dropped. The exponent is read, -2.5e1 being -25, and so is the plus sign of +7.25,
             // which the log leaves out.
             t.throwLift = -25.0f;
             t.launchLift = 7.25f;
         },
         {inForce("ThrowLift", "-25", text(b.throwLift)), inForce("LaunchLift", "7.25", text(b.launchLift))}},
        {"a hex key",
         "[Tuning]\nToggleKey=0x71\n",
         [](Tuning& t) { t.toggleKey = 0x71; },
         {inForce("ToggleKey", "0x71", hex(b.toggleKey))}},
        {"a decimal key",
         "[Tuning]\nToggleKey=113\n",
         [](Tuning& t) { t.toggleKey = 0x71; },
         {inForce("ToggleKey", "0x71", hex(b.toggleKey))}},
        {"a whole number given a fraction",
         "[Tuning]\nTapWindow=1.5\n",
         nullptr,
         {at(2) + "TapWindow: \"1.5\" is not a whole number (as 12 or 0x6B); the built " + text(b.tapWindow) + " stays",
          asBuilt}},
        {"above the bounds",
         "[Tuning]\nThrowScale=" + text(static_cast<float>(scale.highest) * 2.0f) + "\n",
         nullptr,
         {at(2) + "ThrowScale: " + text(static_cast<float>(scale.highest) * 2.0f) + " lies outside " +
              text(static_cast<float>(scale.lowest)) + " to " + text(static_cast<float>(scale.highest)) +
              "; the built " + text(b.throwScale) + " stays",
          asBuilt}},
        {"the capacity raised",
         "[Tuning]\nQueryCapacity=" + text(b.queryCapacity + 1) + "\n",
         nullptr,
         {at(2) + "QueryCapacity: " + text(b.queryCapacity + 1) + " lies outside " +
              text(static_cast<std::int32_t>(boundsOf("QueryCapacity").lowest)) + " to " + text(b.queryCapacity) +
              " (a file may only lower it); the built " + text(b.queryCapacity) + " stays",
          asBuilt}},
        {"the capacity lowered",
         "[Tuning]\nQueryCapacity=" + text(b.queryCapacity - 1) + "\n",
         [](Tuning& t) { t.queryCapacity = builtTuning.queryCapacity - 1; },
         {inForce("QueryCapacity", text(b.queryCapacity - 1), text(b.queryCapacity))}},
        {"not a number, infinities",
         "[Tuning]\nThrowLift=nan\nLaunchLift=inf\nSpeedFloor=-INF\n",
         nullptr,
         {at(2) + notDecimal("ThrowLift", "nan", b.throwLift), at(3) + notDecimal("LaunchLift", "inf", b.launchLift),
          at(4) + notDecimal("SpeedFloor", "-INF", b.speedFloor), asBuilt}},
        {"beyond a float",
         "[Tuning]\nThrowLift=1e39\n",
         nullptr,
         {at(2) + "ThrowLift: \"1e39\" lies beyond what a float holds; the built " + text(b.throwLift) + " stays",
          asBuilt}},
        {"garbage",
         "[Tuning]\n\x01\xff\x7f rubbish\nThrowLift=66 apples\n",
         nullptr,
         {at(2) + "\"??? rubbish\" is neither KEY=VALUE, a [section] nor a ;comment; ignored",
          at(3) + notDecimal("ThrowLift", "66 apples", b.throwLift), asBuilt}},
        {"a value twice",
         "[Tuning]\nThrowLift=" + text(lift) + "\n; a comment\n# another\nThrowLift=" + text(lift + 4.0f) + "\n",
         retuneLift,
         {at(5) + "ThrowLift given again (first on line 2); the first stays",
          inForce("ThrowLift", text(lift), text(b.throwLift))}},
        {"a missing section",
         "ThrowLift=66\n",
         nullptr,
         {at(1) + "ThrowLift lies before the [Tuning] section; ignored", noSection}},
        {"another section",
         "[Other]\nThrowLift=66\n[Tuning\n",
         nullptr,
         {at(1) + "section [Other] is none of this plugin's; its lines are ignored",
          at(3) + "\"[Tuning\" is not a section's name in brackets; ignored", noSection}},
        {"an unknown key",
         "[Tuning]\nThrowHeight=66\n",
         nullptr,
         {at(2) + "no key is named ThrowHeight (the shipped TrafficSurge.ini lists them); ignored", asBuilt}},
        {"CRLF",
         "[Tuning]\r\nThrowLift=" + text(lift) + "\r\n",
         retuneLift,
         {inForce("ThrowLift", text(lift), text(b.throwLift))}},
        {"a byte-order mark and no newline at the end",
         "\xEF\xBB\xBF[Tuning]\nThrowLift=" + text(lift),
         retuneLift,
         {inForce("ThrowLift", text(lift), text(b.throwLift))}},
        {"a megabyte value",
         "[Tuning]\nThrowLift=" + megabyteValue + "\nLaunchLift=1\n",
         [](Tuning& t) { t.launchLift = 1.0f; },
         {at(2) + "ThrowLift: \"" + std::string(32, '7') + "...\" lies beyond what a float holds; the built " +
              text(b.throwLift) + " stays",
          inForce("LaunchLift", "1", text(b.launchLift))}},
        {"a megabyte line, past what is read",
         "[Tuning]\n" + std::string(maxSettingsBytes, 'x') + "\nThrowLift=66\n",
         nullptr,
         {at(2) + "\"" + std::string(32, 'x') + "...\" is neither KEY=VALUE, a [section] nor a ;comment; ignored",
          at(2) + "the file goes on past its first " + std::to_string(maxSettingsBytes) +
              " bytes, which alone are read",
          asBuilt}},
    };
    // More to say than the log holds: the first problems, how many more, and
    // what is in force.
    Case many{"more than the log holds", "[Tuning]\nThrowLift=" + text(lift) + "\n", retuneLift, {}};
    // Each row of the table expands to one ++rows, so the count follows the table.
    std::size_t rows = 0;
#define TRAFFICSURGE_TEST_COUNT(row, field, type, built, lowest, highest, unit, doc) ++rows;
    TRAFFICSURGE_TUNING(TRAFFICSURGE_TEST_COUNT)
#undef TRAFFICSURGE_TEST_COUNT
    const std::size_t room = maxLogLines - rows - 1;  // a line kept for each of the table's keys, one for the rest
    // Five lines more than there is room for. With 8 rows and a limit of 40, say, room is 31: 36
    // lines of junk are written, 31 are logged and 5 only counted. The subtraction is unsigned, so
    // the limit has to be greater than the number of rows.
    for (std::size_t i = 0; i < room + 5; ++i) many.file += "junk\n";
    for (std::size_t i = 0; i < room; ++i)
        many.log.push_back(at(static_cast<int>(3 + i)) +
                           "\"junk\" is neither KEY=VALUE, a [section] nor a ;comment; ignored");
    // The 5 is the surplus in the loop that writes the junk; the two change together.
    many.log.push_back("... and 5 more lines of the kind");
    // Still logged after all that junk, which is what the lines kept for the keys are for.
    many.log.push_back(inForce("ThrowLift", text(lift), text(b.throwLift)));
    c.push_back(many);
    return c;
}

TEST(Settings, EachFileGivesItsValuesAndItsLogExactly) {
    for (const Case& c : cases()) {
        Tuning expected = builtTuning;
        // Calling an empty std::function throws, so the cases that change nothing are left out.
        if (c.change) c.change(expected);
        const Settings got = readSettings(c.file);
        // Compares bits and not values, so 0 and -0 count as different and no field can be
        // forgotten. This relies on Tuning having no padding between its fields.
        EXPECT_TRUE(std::memcmp(&got.tuning, &expected, sizeof expected) == 0) << c.name;
        EXPECT_EQ(got.log, c.log) << c.name;
        // The limits are checked on each case, the megabyte ones included, apart from the exact
        // text above.
        EXPECT_LE(got.log.size(), maxLogLines) << c.name;
        for (const std::string& line : got.log) EXPECT_LE(line.size(), maxLogLineBytes) << c.name;
    }
}

TEST(Settings, TheLogFileEndsEveryLineWithCrlfAndIsEmptyWithoutLines) {
    EXPECT_EQ(settingsLogText({}), "");
    EXPECT_EQ(settingsLogText({"a", "b"}), "a\r\nb\r\n");
}

// Passes a second tuning to the reader in place of builtTuning, to show that both the starting
// values and the capacity's bound come from that argument.
TEST(Settings, AnotherBuildsValuesAreTheBaseAndTheCapacitysBound) {
    Tuning built = builtTuning;
    built.throwLift = 2.0f * builtTuning.throwLift;
    built.queryCapacity = builtTuning.queryCapacity - 10;
    // One above the bound passed in, yet still below the plugin's own: if that is 100, the bound
    // is 90 and the file asks for 91. A reader that looked at builtTuning would accept it.
    const Settings got = readSettings("[Tuning]\nQueryCapacity=" + text(built.queryCapacity + 1) + "\n", built);
    // The doubled throwLift has to survive, although the file doesn't mention it.
    EXPECT_TRUE(std::memcmp(&got.tuning, &built, sizeof built) == 0);
    // The refusal and the line saying that every value is as built. An assertion, because the next
    // check reads the first entry.
    ASSERT_EQ(got.log.size(), 2u);
    // Only the end of the line is compared, so the table's lowest capacity need not be spelled out
    // here.
    EXPECT_NE(got.log[0].find("to " + text(built.queryCapacity) + " (a file may only lower it); the built " +
                              text(built.queryCapacity) + " stays"),
              std::string::npos)
        << got.log[0];
}

}  // namespace
