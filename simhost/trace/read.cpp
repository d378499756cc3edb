#include "simhost/trace/trace.h"

#include <cstdlib>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace sim {

namespace {
using nlohmann::json;

const json& field(const json& record, const char* name, const std::string& line) {
    if (!record.contains(name)) throw std::runtime_error(std::string("trace line without \"") + name + "\": " + line);
    return record[name];
}

// A record's name views a string that lives as long as the program: each
// name read is kept once.
std::string_view keptName(const std::string& name) {
    static std::set<std::string, std::less<>> names;
    return *names.insert(name).first;
}

// Slots are "0x" and 16 hex digits; the query buffer's address is "buffer".
std::uint64_t slot(const json& v) {
    const std::string text = v.get<std::string>();
    return text == "buffer" ? 0 : std::strtoull(text.c_str(), nullptr, 16);
}
}  // namespace

sim::Call parseTraceLine(const std::string& line) {
    try {
        const json f = json::parse(line);
        if (!f.is_object()) throw std::runtime_error("trace line that is not an object: " + line);
        sim::Call call;
        call.frame = field(f, "frame", line).get<int>();
        const std::string fn = field(f, "fn", line).get<std::string>();
        bool known = false;
        for (sim::Fn candidate : {sim::Fn::scriptRegister, sim::Fn::GetSystemTimeAsFileTime, sim::Fn::GetAsyncKeyState,
                                  sim::Fn::native, sim::Fn::scriptWait})
            if (fn == sim::fnName(candidate)) call.fn = candidate, known = true;
        if (!known) throw std::runtime_error("trace line with unknown fn: " + line);

        switch (call.fn) {
            case sim::Fn::scriptRegister: break;
            case sim::Fn::GetSystemTimeAsFileTime:
                call.fileTime = field(f, "filetime", line).get<std::uint64_t>();
                break;
            case sim::Fn::GetAsyncKeyState:
                call.vk = field(f, "vk", line).get<std::int32_t>();
                call.keyResult = field(f, "result", line).get<std::int16_t>();
                break;
            case sim::Fn::scriptWait: call.ms = field(f, "ms", line).get<std::uint32_t>(); break;
            case sim::Fn::native:
                call.name = keptName(field(f, "name", line).get<std::string>());
                call.hash = slot(field(f, "hash", line));
                for (const json& v : field(f, "args", line)) {
                    if (call.args.size() == call.args.max_size())
                        throw std::runtime_error("trace line with more argument slots than a record keeps: " + line);
                    call.args.push_back(slot(v));
                }
                for (const json& v : field(f, "result", line)) {
                    if (call.result.size() == call.result.max_size())
                        throw std::runtime_error("trace line with more than three result slots: " + line);
                    call.result.push_back(slot(v));
                }
                if (f.contains("capacity")) call.capacity = f["capacity"].get<std::int32_t>();
                if (f.contains("entries"))
                    for (const json& v : f["entries"]) call.entries.push_back(v.get<std::int32_t>());
                break;
        }
        return call;
    } catch (const json::exception& e) {
        throw std::runtime_error(std::string("trace line: ") + e.what() + ": " + line);
    }
}

std::vector<sim::Call> parseTrace(const std::vector<std::string>& lines) {
    std::vector<sim::Call> calls;
    for (const std::string& line : lines) calls.push_back(parseTraceLine(line));
    return calls;
}

}  // namespace sim
