/*
 * Reads a settings file's text into a copy of the built tuning and words a log of what came of it.
 * The tuning table expands into rows of Key, which carry the range of a field and the functions
 * that reach it. readSettings goes through the text line by line, finds the key's row, parses the
 * value by its kind and stores it only once the range test has passed, so a refused value leaves
 * the built one in force. Problems gather in a Log of limited room; the lines on changed values
 * follow them.
 */
#include "settings.h"

#include <charconv>
#include <cstdint>
#include <system_error>
#include <type_traits>

namespace {

// One key of the file: a row of the table.
struct Key {
    std::string_view name;
    bool whole;  // an integer; else a float
    bool hex;    // shown in hex, as the table writes it
    // Both ends are allowed. Doubles serve integer and float keys alike, so one range test does
    // for both.
    double lowest, highest;
    bool onlyLower;  // the built value is the highest a file may give
    // Uses one of the two values, by the field's type, and ignores the other.
    void (*set)(Tuning&, std::int64_t whole, float real);
    double (*get)(const Tuning&);
};

// Whether a file may only lower the value, not raise it past the built one:
// the query's capacity, since the buffer on the plugin's stack is sized by the
// built capacity (effects/vehicles.cpp).
constexpr bool onlyLowered(std::string_view field) { return field == "queryCapacity"; }

// Judges how the table spells the built value, not the value itself: 0x6B is shown in hex, 107 in
// decimal.
constexpr bool hexText(std::string_view built) { return built.size() > 2 && built[0] == '0' && built[1] == 'x'; }

// Makes one row of the table a Key. The lambdas capture nothing, which lets them convert to the
// plain function pointers that Key holds.
#define TRAFFICSURGE_SETTINGS_KEY(name, field, type, built, lowest, highest, unit, doc)             \
    Key{#name,                                                                                      \
        !std::is_floating_point_v<type>,                                                            \
        hexText(#built),                                                                            \
        static_cast<double>(lowest),                                                                \
        static_cast<double>(highest),                                                               \
        onlyLowered(#field),                                                                        \
        [](Tuning& t, std::int64_t w, float f) {                                                    \
            t.field = std::is_floating_point_v<type> ? static_cast<type>(f) : static_cast<type>(w); \
        },                                                                                          \
        [](const Tuning& t) { return static_cast<double>(t.field); }},
const Key keys[] = {TRAFFICSURGE_TUNING(TRAFFICSURGE_SETTINGS_KEY)};
#undef TRAFFICSURGE_SETTINGS_KEY
constexpr std::size_t keyCount = sizeof keys / sizeof keys[0];
// Room in the log for a line a changed value, a problem and the line that
// says what was left out.
static_assert(keyCount + 2 <= maxLogLines, "the log has too few lines for every key of the table");

bool space(char c) { return c == ' ' || c == '\t'; }

// Returns a view into the same text, empty when all of it is blank. A carriage return is not blank
// here; readSettings takes it off first.
std::string_view trim(std::string_view s) {
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// ASCII only, whatever the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// Text of the file as the log shows it: printable ASCII, other bytes as '?',
// and no more than a few dozen characters.
std::string shown(std::string_view text, const char* around = "") {
    constexpr std::size_t most = 32;
    std::string out = around;
    for (std::size_t i = 0; i < text.size() && i < most; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        out += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    }
    // The dots come on top of the 32 characters: a text of 40 bytes shows its first 32, then
    // "...", then the closing mark.
    if (text.size() > most) out += "...";
    out += around;
    return out;
}

// Writes a value the way the table does: 107 for a hex key becomes "6b", then "6B" behind the
// prefix, so "0x6B". The buffer holds the longest of the three forms, which is why r.ec is not
// looked at.
std::string numberText(const Key& key, double value) {
    char text[48];
    std::to_chars_result r{};
    if (key.whole && key.hex) {
        text[0] = '0';
        text[1] = 'x';
        r = std::to_chars(text + 2, text + sizeof text, static_cast<std::int64_t>(value), 16);
        for (char* c = text + 2; c < r.ptr; ++c)
            if (*c >= 'a' && *c <= 'f') *c = static_cast<char>(*c - 'a' + 'A');
    } else if (key.whole) {
        r = std::to_chars(text, text + sizeof text, static_cast<std::int64_t>(value));
    } else {
        // As a float, 0.1 comes out as "0.1"; as a double, the same value would show the float's
        // rounding in many more digits.
        r = std::to_chars(text, text + sizeof text, static_cast<float>(value));
    }
    return std::string(text, r.ptr);
}

// Moves at past a run of digits and says whether there was at least one; at is left on the first
// character that is none.
bool digits(std::string_view s, std::size_t& at, bool hex) {
    const std::size_t from = at;
    while (at < s.size() && ((s[at] >= '0' && s[at] <= '9') ||
                             (hex && ((s[at] >= 'a' && s[at] <= 'f') || (s[at] >= 'A' && s[at] <= 'F')))))
        ++at;
    return at > from;
}

// A whole number: decimal with an optional sign, or 0x hex. False when the
// text is none, or lies beyond 64 bits.
bool readWhole(std::string_view s, std::int64_t& out) {
    // A bare "0x" is too short for this branch and fails below, where the digits stop at the x.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        std::size_t at = 2;
        // Checked before from_chars, which would take a minus sign after the prefix, as in "0x-5".
        if (!digits(s, at, true) || at != s.size()) return false;
        const auto r = std::from_chars(s.data() + 2, s.data() + s.size(), out, 16);
        return r.ec == std::errc() && r.ptr == s.data() + s.size();
    }
    if (s.empty()) return false;
    std::size_t at = s[0] == '+' || s[0] == '-' ? 1 : 0;
    // from_chars takes a leading minus but no plus, so only a plus is stepped over.
    const std::size_t first = s[0] == '+' ? 1 : 0;
    if (!digits(s, at, false) || at != s.size()) return false;
    const auto r = std::from_chars(s.data() + first, s.data() + s.size(), out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

enum class Real { ok, unreadable, beyond };

// A decimal number: an optional sign, digits with an optional point, an
// optional exponent; no "nan", no "inf", no hex.
Real readReal(std::string_view s, float& out) {
    std::size_t at = !s.empty() && (s[0] == '+' || s[0] == '-') ? 1 : 0;
    const std::size_t first = !s.empty() && s[0] == '+' ? 1 : 0;
    bool any = digits(s, at, false);
    if (at < s.size() && s[at] == '.') {
        ++at;
        // digits has to be called first: with any in front, "1.5" would skip the call, leave the 5
        // unread and be refused. Both "5." and ".5" pass; "." alone does not.
        any = digits(s, at, false) || any;
    }
    if (!any) return Real::unreadable;
    if (at < s.size() && (s[at] == 'e' || s[at] == 'E')) {
        ++at;
        if (at < s.size() && (s[at] == '+' || s[at] == '-')) ++at;
        // Without this test from_chars would read "1e" as 1 and stop at the e.
        if (!digits(s, at, false)) return Real::unreadable;
    }
    if (at != s.size()) return Real::unreadable;
    const auto r = std::from_chars(s.data() + first, s.data() + s.size(), out, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) return Real::beyond;
    return r.ec == std::errc() && r.ptr == s.data() + s.size() ? Real::ok : Real::unreadable;
}

// The log's lines as they come, kept within its bounds.
struct Log {
    std::vector<std::string> problems;
    std::size_t leftOut = 0;
    // Zero until readSettings sets it; until then add only counts.
    std::size_t room = 0;

    void add(std::size_t line, const std::string& what) {
        if (problems.size() >= room) {
            ++leftOut;
            return;
        }
        problems.push_back(std::string(settingsFileName) + " line " + std::to_string(line) + ": " + what);
    }
};

// Cuts by bytes, so that no line outgrows the log's limit whatever it was put together from.
std::string bounded(std::string line) {
    if (line.size() > maxLogLineBytes) line.resize(maxLogLineBytes);
    return line;
}

}  // namespace

// Starts from the built values, so a line that is skipped or refused needs nothing undone.
// Problems never stop the reading; they are logged and the next line is taken.
Settings readSettings(std::string_view text, const Tuning& built) {
    Settings settings{built, {}};
    const bool cut = text.size() > maxSettingsBytes;
    text = text.substr(0, maxSettingsBytes);
    Log log;
    // Keeps back a line for each key that may have changed and one for the count of those left
    // out. With 40 lines and 10 keys, 29 problems fit, and 29 + 1 + 10 is 40. The static_assert
    // above keeps this at 1 or more.
    log.room = maxLogLines - keyCount - 1;
    // Where each key was first given, 0 for not yet.
    std::size_t givenOn[keyCount] = {};
    // A UTF-8 byte order mark would otherwise stick to the first line and hide a [Tuning] there.
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    enum class Section { none, tuning, other } section = Section::none;
    bool sawTuning = false;
    std::size_t lineNumber = 0;
    while (!text.empty()) {
        ++lineNumber;
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The last line may have no newline. Then end + 1 would wrap to 0, nothing would be
        // removed and the loop would not end.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = trim(line);
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line[0] == '[') {
            // A lone "[" is refused here too, so the line has at least two characters when the
            // brackets come off below. The section in force stays as it was.
            if (line.back() != ']') {
                log.add(lineNumber, shown(line, "\"") + " is not a section's name in brackets; ignored");
                continue;
            }
            const std::string_view name = trim(line.substr(1, line.size() - 2));
            if (sameName(name, "Tuning")) {
                section = Section::tuning;
                sawTuning = true;
            } else {
                section = Section::other;
                log.add(lineNumber, "section [" + shown(name) + "] is none of this plugin's; its lines are ignored");
            }
            continue;
        }
        // The first equals sign splits the line; a later one belongs to the value.
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            log.add(lineNumber, shown(line, "\"") + " is neither KEY=VALUE, a [section] nor a ;comment; ignored");
            continue;
        }
        // Quiet, since the section's heading has been logged already.
        if (section == Section::other) continue;
        const std::string_view name = trim(line.substr(0, equals));
        const std::string_view value = trim(line.substr(equals + 1));
        if (section == Section::none) {
            log.add(lineNumber, shown(name) + " lies before the [Tuning] section; ignored");
            continue;
        }
        std::size_t k = 0;
        while (k < keyCount && !sameName(name, keys[k].name)) ++k;
        if (k == keyCount) {
            log.add(lineNumber,
                    "no key is named " + shown(name) + " (the shipped TrafficSurge.ini lists them); ignored");
            continue;
        }
        const Key& key = keys[k];
        const std::string keyName(key.name);
        if (givenOn[k]) {
            log.add(lineNumber,
                    keyName + " given again (first on line " + std::to_string(givenOn[k]) + "); the first stays");
            continue;
        }
        givenOn[k] = lineNumber;
        const std::string stays = "; the built " + numberText(key, key.get(built)) + " stays";
        // For a key that may only be lowered, the built value caps the table's: built 256 with a
        // table limit of 1024 gives 256.
        const double highest = key.onlyLower && key.get(built) < key.highest ? key.get(built) : key.highest;
        std::int64_t whole = 0;
        float real = 0.0f;
        double number = 0.0;
        if (key.whole) {
            if (!readWhole(value, whole)) {
                log.add(lineNumber,
                        keyName + ": " + shown(value, "\"") + " is not a whole number (as 12 or 0x6B)" + stays);
                continue;
            }
            number = static_cast<double>(whole);
        } else {
            const Real read = readReal(value, real);
            if (read != Real::ok) {
                log.add(lineNumber, keyName + ": " + shown(value, "\"") +
                                        (read == Real::beyond ? " lies beyond what a float holds"
                                                              : " is not a decimal number (as 66 or 0.25)") +
                                        stays);
                continue;
            }
            number = static_cast<double>(real);
        }
        // Has to come before set, which narrows to the field's type: 4294967303 would turn into 7
        // in a 32-bit field.
        if (!(number >= key.lowest && number <= highest)) {
            log.add(lineNumber, keyName + ": " + shown(value) + " lies outside " + numberText(key, key.lowest) +
                                    " to " + numberText(key, highest) +
                                    (key.onlyLower ? " (a file may only lower it)" : "") + stays);
            continue;
        }
        key.set(settings.tuning, whole, real);
    }
    if (cut)
        log.add(lineNumber,
                "the file goes on past its first " + std::to_string(maxSettingsBytes) + " bytes, which alone are read");
    // Goes past add, which would drop it: the room is used up by now, and this is the line kept
    // back for it.
    if (log.leftOut) log.problems.push_back("... and " + std::to_string(log.leftOut) + " more lines of the kind");
    for (std::string& line : log.problems) settings.log.push_back(bounded(std::move(line)));
    bool changed = false;
    // Compares values, not what the file mentions, so a key given its built value is not listed.
    // The order is the table's, not the file's.
    for (const Key& key : keys) {
        if (key.get(settings.tuning) == key.get(built)) continue;
        changed = true;
        settings.log.push_back(bounded("in force from " + std::string(settingsFileName) + ": " + std::string(key.name) +
                                       "=" + numberText(key, key.get(settings.tuning)) + " (built " +
                                       numberText(key, key.get(built)) + ")"));
    }
    // With nothing changed this line stands in for the list, so the log is never empty.
    if (!changed)
        settings.log.push_back(
            std::string(settingsFileName) +
            (sawTuning ? ": every value as built" : " has no [Tuning] section: every value as built"));
    return settings;
}

// Ends each line with CR LF, the last one included; an empty log gives an empty text.
std::string settingsLogText(const std::vector<std::string>& log) {
    std::string text;
    for (const std::string& line : log) text += line + "\r\n";
    return text;
}
