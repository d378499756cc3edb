#include "simhost/native/sanitizer_report.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>

#include "simhost/native/native_host.h"

#if defined(__SANITIZE_ADDRESS__)
#define SIM_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIM_SANITIZED 1
#endif
#endif

#ifdef SIM_SANITIZED
#include <sanitizer/common_interface_defs.h>
#endif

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
    const auto open = text.rfind(" <");
    if (open == std::string::npos || text.back() != '>') return false;
    std::string object = text.substr(open + 2, text.size() - open - 3);
    if (const auto slash = object.rfind('/'); slash != std::string::npos) object = object.substr(slash + 1);
    if (object != module) return false;
    const std::string head = text.substr(0, open);
    const auto in = head.find(" in ");
    const auto space = head.rfind(' ');
    if (in == std::string::npos || space <= in + 3) return false;
    report.function = head.substr(in + 4, space - in - 4);
    std::string location = head.substr(space + 1);
    // FILE:LINE:COLUMN or FILE:LINE
    std::size_t colon = location.rfind(':');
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
        if (report.firstLines.size() < shownLines && (!report.firstLines.empty() || !trimmed(line).empty()))
            report.firstLines.push_back(line);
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

std::string sanitizerFailure(const SanitizerReport& report) {
    std::string text = report.tool + ": " + report.kind;
    if (!report.function.empty())
        text += " in " + report.function + " at " + report.file + ":" + std::to_string(report.line);
    else text += ", in no frame of the plugin's";
    const nlohmann::ordered_json kind = {{"tool", report.tool},
                                         {"kind", report.kind},
                                         {"function", report.function},
                                         {"file", report.file},
                                         {"line", report.line}};
    text += "\nsanitizer: " + kind.dump();
    for (const std::string& line : report.firstLines) text += "\n  " + line;
    return text;
}

#ifdef SIM_SANITIZED

namespace {
int reportFd = -1;
std::string pluginModule, pluginSources;

// What the sanitizer wrote to the report's file.
std::string reportText() {
    struct stat info {};
    if (reportFd < 0 || fstat(reportFd, &info) != 0) return "";
    std::string text(static_cast<std::size_t>(info.st_size), '\0');
    const ssize_t got = pread(reportFd, text.data(), text.size(), 0);
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return text;
}

// The sanitizer is about to end the process. A report of the plugin's run
// ends the run instead (failScriptHere does not return); any other is said
// on the standard error, and the process ends as the sanitizer has it.
void onSanitizerDeath() {
    const std::string text = reportText();
    const std::string failure = sanitizerFailure(readSanitizerReport(text, pluginModule, pluginSources));
    failScriptHere(failure);
    std::fprintf(stderr, "surge sim: %s\n%s", failure.c_str(), text.c_str());
    std::fflush(stderr);
}
}  // namespace

void catchSanitizerReports(const std::string& module, const std::string& sources) {
    pluginModule = module;
    pluginSources = sources;
    std::FILE* file = std::tmpfile();
    if (!file) return;  // the reports stay on the standard error
    reportFd = fileno(file);
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(reportFd)));
    __sanitizer_set_death_callback(onSanitizerDeath);
}

}  // namespace sim

// Frames name their object (readSanitizerReport); UBSan's reports carry the
// stack, for the plugin's frame; an abort (a failed assertion, the C
// library's own checks) is reported as a fault is; the script's stack is a
// thread's own, so the stack's use after return is left to the unit tests.
#define SIM_SANITIZER_OPTIONS                                                                    \
    "stack_trace_format='    #%n %p %F %L <%m>':handle_abort=1:detect_stack_use_after_return=0:" \
    "print_summary=1"
extern "C" const char* __asan_default_options() { return SIM_SANITIZER_OPTIONS; }
extern "C" const char* __ubsan_default_options() { return SIM_SANITIZER_OPTIONS ":print_stacktrace=1"; }

#else

void catchSanitizerReports(const std::string&, const std::string&) {}

}  // namespace sim

#endif
