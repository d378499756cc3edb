#include "simhost/trace/trace.h"

#include <charconv>
#include <ostream>

#include "plugin/natives.h"

namespace sim {

namespace {
// Formatting by hand: a long trace is millions of these.
void appendHex(std::string& out, std::uint64_t v) {
    char text[20] = {'"', '0', 'x'};
    for (int i = 0; i < 16; ++i) text[3 + i] = "0123456789ABCDEF"[(v >> (60 - 4 * i)) & 15];
    text[19] = '"';
    out.append(text, sizeof text);
}

template <class T>
void appendNumber(std::string& out, T v) {
    char text[24];
    const auto end = std::to_chars(text, text + sizeof text, v).ptr;
    out.append(text, end);
}
}  // namespace

void appendTraceLine(std::string& line, const Call& call) {
    line += "{\"frame\":";
    appendNumber(line, call.frame);
    line += ",\"fn\":\"";
    line += fnName(call.fn);
    line += '"';
    switch (call.fn) {
        case Fn::scriptRegister:
        case Fn::native: break;
        case Fn::GetSystemTimeAsFileTime:
            line += ",\"filetime\":";
            appendNumber(line, call.fileTime);
            break;
        case Fn::GetAsyncKeyState:
            line += ",\"vk\":";
            appendNumber(line, call.vk);
            line += ",\"result\":";
            appendNumber(line, static_cast<int>(call.keyResult));
            break;
        case Fn::scriptWait:
            line += ",\"ms\":";
            appendNumber(line, call.ms);
            break;
    }
    if (call.fn == Fn::native) {
        const bool nearby = call.hash == natives::nearbyVehicles;
        line += ",\"name\":\"";
        line += call.name;
        line += "\",\"hash\":";
        appendHex(line, call.hash);
        line += ",\"args\":[";
        for (std::size_t i = 0; i < call.args.size(); ++i) {
            if (i) line += ',';
            if (nearby && i == 1) line += "\"buffer\"";
            else appendHex(line, call.args[i]);
        }
        line += "],\"result\":[";
        for (std::size_t i = 0; i < call.result.size(); ++i) {
            if (i) line += ',';
            appendHex(line, call.result[i]);
        }
        line += ']';
        if (nearby) {
            line += ",\"capacity\":";
            appendNumber(line, call.capacity);
            line += ",\"entries\":[";
            for (std::size_t i = 0; i < call.entries.size(); ++i) {
                if (i) line += ',';
                appendNumber(line, call.entries[i]);
            }
            line += ']';
        }
    }
    line += '}';
}

void writeTrace(std::ostream& out, const std::vector<Call>& calls, bool withRegister) {
    for (const Call& call : calls) {
        if (call.fn == Fn::scriptRegister && !withRegister) continue;
        out << traceLine(call) << '\n';
    }
}

std::string traceLine(const Call& call) {
    std::string line;
    appendTraceLine(line, call);
    return line;
}

}  // namespace sim
