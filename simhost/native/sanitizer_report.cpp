#include "simhost/native/sanitizer_report.h"

#include <nlohmann/json.hpp>
#include <sstream>

namespace sim {

namespace {
constexpr std::size_t shownLines = 16;

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

std::string trimmed(const std::string& s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

// A frame of the stack trace format set below, "#N 0xPC in FUNCTION
// FILE:LINE:COLUMN <MODULE>": whether MODULE is the plugin's, and its
// function, file and line.
bool pluginFrame(const std::string& line, const std::string& module, const std::string& sources,
                 SanitizerReport& report) {
    const std::string text = trimmed(line);
    if (!startsWith(text, "#")) return false;
    // Searched from the end, since a template's function name can contain " <" too.
    const auto open = text.rfind(" <");
    if (open == std::string::npos || text.back() != '>') return false;
    std::string object = text.substr(open + 2, text.size() - open - 3);
    if (const auto slash = object.rfind('/'); slash != std::string::npos) object = object.substr(slash + 1);
    // Compared by file name alone, folders cut off above. Each refusal leaves report untouched, so
    // the next line can be tried.
    if (object != module) return false;
    const std::string head = text.substr(0, open);
    const auto in = head.find(" in ");
    const auto space = head.rfind(' ');
    // The last space parts function from location, as a function's name may hold spaces itself. A
    // space no later than the one ending " in " means that no location follows.
    if (in == std::string::npos || space <= in + 3) return false;
    report.function = head.substr(in + 4, space - in - 4);
    std::string location = head.substr(space + 1);
    // FILE:LINE:COLUMN or FILE:LINE
    std::size_t colon = location.rfind(':');
    // Takes numbers off the end, the later one winning: "a.cpp:22:7" sets line to 7, then 22, and
    // leaves "a.cpp"; "a.cpp:22" stops after one pass with 22.
    for (int i = 0; i < 2 && colon != std::string::npos; ++i) {
        const std::string number = location.substr(colon + 1);
        if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) break;
        report.line = std::stoi(number);
        location.resize(colon);
        colon = location.rfind(':');
    }
    const std::string root = sources.empty() || sources.back() == '/' ? sources : sources + "/";
    report.file = startsWith(location, root) ? location.substr(root.size()) : location;
    // An inlined header's path goes through its includer's folder.
    for (std::size_t up; (up = report.file.find("/../")) != std::string::npos;) {
        // Drops a folder together with the ".." after it: in "effects/../world/x.h" up is 7 and no
        // earlier slash exists, so 11 characters go and "world/x.h" is left. Each pass shortens
        // the path, so the loop ends.
        const auto parent = report.file.rfind('/', up == 0 ? 0 : up - 1);
        report.file.erase(parent == std::string::npos ? 0 : parent + 1,
                          up + 4 - (parent == std::string::npos ? 0 : parent + 1));
    }
    return true;
}
}  // namespace

SanitizerReport readSanitizerReport(const std::string& text, const std::string& module, const std::string& sources) {
    SanitizerReport report;
    std::istringstream lines(text);
    bool framed = false;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The rule of ='s above ASan's report says nothing.
        const bool rule = !line.empty() && line.find_first_not_of('=') == std::string::npos;
        // Blank lines are skipped only until the first line is kept.
        if (report.firstLines.size() < shownLines && !rule && (!report.firstLines.empty() || !trimmed(line).empty()))
            report.firstLines.push_back(line);
        // The first match is kept; later frames, and later stacks in the report, cannot replace
        // it.
        if (!framed) framed = pluginFrame(line, module, sources, report);
        // "SUMMARY: AddressSanitizer: heap-use-after-free FILE:LINE in FUNCTION"
        if (startsWith(line, "SUMMARY: ") && report.tool.empty()) {
            std::istringstream words(line.substr(9));
            words >> report.tool >> report.kind;
            if (!report.tool.empty() && report.tool.back() == ':') report.tool.pop_back();
        }
    }
    if (report.tool.empty()) report.tool = "the sanitizer";
    if (report.kind.empty()) report.kind = "unknown";
    return report;
}

SanitizerFinding findingOf(const SanitizerReport& report) {
    return {report.tool, report.kind, report.function, report.file, report.line};
}

std::string sanitizerFailure(const SanitizerReport& report) {
    std::string text = report.tool + ": " + report.kind;
    if (!report.function.empty())
        text += " in " + report.function + " at " + report.file + ":" + std::to_string(report.line);
    else text += ", in no frame of the plugin's";
    // ordered_json keeps the keys in the order written here, and dump() without an indent stays on
    // one line, so the object ends where the report's lines begin.
    const nlohmann::ordered_json kind = {{"tool", report.tool},
                                         {"kind", report.kind},
                                         {"function", report.function},
                                         {"file", report.file},
                                         {"line", report.line}};
    text += "\nsanitizer: " + kind.dump();
    for (const std::string& line : report.firstLines) text += "\n  " + line;
    return text;
}

}  // namespace sim
