/*
 * Turns recorded host calls, one JSON object per line, back into sim::Call values. parseTrace
 * hands each line to parseTraceLine, which has Reader split it into a map of named values and then
 * picks the fields that the record's fn calls for. Numbers stay text until then, because a field
 * decides whether its digits are read as signed, unsigned or hexadecimal. Malformed text, an
 * unknown fn or a missing field throws std::runtime_error, and in parseTrace that abandons the
 * whole trace.
 */
#include "trace.h"

#include <cstdlib>
#include <map>
#include <stdexcept>

namespace e2e {

namespace {
// The subset of JSON that the record uses: one flat object whose values are
// numbers, strings, or arrays of those.
struct Value {
    bool isString = false;
    bool isArray = false;
    std::string text;
    std::vector<Value> items;
};

// A recursive-descent parser around one cursor, i, which only moves forward. Whitespace between
// tokens is not skipped, so a space after a colon fails as a missing value.
class Reader {
public:
    explicit Reader(const std::string& s) : s(s) {}

    std::map<std::string, Value> object() {
        std::map<std::string, Value> fields;
        expect('{');
        if (peek() == '}') return ++i, fields;
        for (;;) {
            const std::string key = string();
            expect(':');
            fields[key] = value();
            if (peek() == ',') {
                ++i;
                continue;
            }
            expect('}');
            break;
        }
        if (i != s.size()) fail("text after the object");
        return fields;
    }

private:
    Value value() {
        Value v;
        if (peek() == '"') {
            v.isString = true;
            v.text = string();
        } else if (peek() == '[') {
            v.isArray = true;
            ++i;
            if (peek() == ']') return ++i, v;
            for (;;) {
                v.items.push_back(value());
                if (peek() == ',') {
                    ++i;
                    continue;
                }
                expect(']');
                break;
            }
        } else {
            // Takes the longest run of digits and minus signs. For 1.5 it stops at the dot, and
            // the caller then fails there because it wants a comma or a closing bracket.
            const std::size_t start = i;
            while (i < s.size() && (s[i] == '-' || (s[i] >= '0' && s[i] <= '9'))) ++i;
            if (i == start) fail("a value");
            v.text = s.substr(start, i - start);
        }
        return v;
    }

    std::string string() {
        expect('"');
        // The text runs to the very next quote and is kept literally; a backslash is an ordinary
        // character here.
        const std::size_t end = s.find('"', i);
        if (end == std::string::npos) fail("a closing quote");
        std::string text = s.substr(i, end - i);
        i = end + 1;
        return text;
    }

    // The '\0' past the end equals no character the grammar asks for, so text that is cut short
    // ends in fail() instead of a read out of bounds.
    char peek() const { return i < s.size() ? s[i] : '\0'; }
    void expect(char c) {
        if (peek() != c) fail(std::string("'") + c + "'");
        ++i;
    }
    [[noreturn]] void fail(const std::string& what) const {
        throw std::runtime_error("trace line, column " + std::to_string(i) + ": expected " + what + ": " + s);
    }

    // A reference, so the string must outlive the Reader.
    const std::string& s;
    std::size_t i = 0;
};

std::int64_t number(const Value& v) { return std::strtoll(v.text.c_str(), nullptr, 10); }
std::uint64_t unsignedNumber(const Value& v) { return std::strtoull(v.text.c_str(), nullptr, 10); }
// The word "buffer" is tested first because strtoull in base 16 would take its leading b as a
// digit and return 11.
std::uint64_t hexSlot(const Value& v) { return v.text == "buffer" ? 0 : std::strtoull(v.text.c_str(), nullptr, 16); }

const Value& field(const std::map<std::string, Value>& fields, const std::string& name, const std::string& line) {
    auto it = fields.find(name);
    if (it == fields.end()) throw std::runtime_error("trace line without \"" + name + "\": " + line);
    return it->second;
}
}  // namespace

sim::Call parseTraceLine(const std::string& line) {
    const std::map<std::string, Value> f = Reader(line).object();
    sim::Call call;
    call.frame = static_cast<int>(number(field(f, "frame", line)));
    const std::string fn = field(f, "fn", line).text;
    bool known = false;
    for (sim::Fn candidate : {sim::Fn::scriptRegister, sim::Fn::GetSystemTimeAsFileTime, sim::Fn::GetAsyncKeyState,
                              sim::Fn::native, sim::Fn::scriptWait})
        if (fn == sim::fnName(candidate)) call.fn = candidate, known = true;
    // Without this check an unknown name would leave call.fn as sim::Call initialises it, and the
    // record would be read as that kind.
    if (!known) throw std::runtime_error("trace line with unknown fn: " + line);

    switch (call.fn) {
        case sim::Fn::scriptRegister:
            break;
        case sim::Fn::GetSystemTimeAsFileTime:
            call.fileTime = unsignedNumber(field(f, "filetime", line));
            break;
        case sim::Fn::GetAsyncKeyState:
            call.vk = static_cast<std::int32_t>(number(field(f, "vk", line)));
            call.keyResult = static_cast<std::int16_t>(number(field(f, "result", line)));
            break;
        case sim::Fn::scriptWait:
            call.ms = static_cast<std::uint32_t>(unsignedNumber(field(f, "ms", line)));
            break;
        case sim::Fn::native:
            call.name = field(f, "name", line).text;
            call.hash = hexSlot(field(f, "hash", line));
            for (const Value& v : field(f, "args", line).items) call.args.push_back(hexSlot(v));
            for (const Value& v : field(f, "result", line).items) call.result.push_back(hexSlot(v));
            // Capacity and entries are optional, so they bypass field(), which throws on a missing
            // name.
            if (f.count("capacity")) call.capacity = static_cast<std::int32_t>(number(f.at("capacity")));
            if (f.count("entries"))
                for (const Value& v : f.at("entries").items) call.entries.push_back(static_cast<std::int32_t>(number(v)));
            break;
    }
    return call;
}

std::vector<sim::Call> parseTrace(const std::vector<std::string>& lines) {
    std::vector<sim::Call> calls;
    for (const std::string& line : lines) calls.push_back(parseTraceLine(line));
    return calls;
}

}  // namespace e2e
