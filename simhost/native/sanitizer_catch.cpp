// The sanitized simulator's side of sanitizer_report.h: the reports sent
// to a file, and the sanitizers' death callback that ends the run with one.
// Linked into the simulator programs only: its default options are theirs.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "simhost/native/native_host.h"
#include "simhost/native/sanitizer_report.h"
#include "simhost/run/sim_cli.h"

#if defined(__SANITIZE_ADDRESS__)
#define SIM_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIM_SANITIZED 1
#endif
#endif

#ifdef SIM_SANITIZED
#include <sanitizer/common_interface_defs.h>

namespace sim {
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
// Either way the run's record (--json) carries the finding.
void onSanitizerDeath() {
    const std::string text = reportText();
    const SanitizerReport report = readSanitizerReport(text, pluginModule, pluginSources);
    const std::string failure = sanitizerFailure(report);
    failScriptHere({failure, 0, RunFailureId::sanitizer, "", findingOf(report)});
    abandonRun({RunFailureId::sanitizer, failure, stepUnknown, "", findingOf(report)});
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
// library's own checks) is reported as a fault is; the stack's use after
// return stays off, as by default: its fake frames would move the plugin's
// buffers off the stack that the world's stackPattern fills.
#define SIM_SANITIZER_OPTIONS                                                                    \
    "stack_trace_format='    #%n %p %F %L <%m>':handle_abort=1:detect_stack_use_after_return=0:" \
    "print_summary=1"
extern "C" const char* __asan_default_options() { return SIM_SANITIZER_OPTIONS; }
extern "C" const char* __ubsan_default_options() { return SIM_SANITIZER_OPTIONS ":print_stacktrace=1"; }

#else

namespace sim {
void catchSanitizerReports(const std::string&, const std::string&) {}
}  // namespace sim

#endif
