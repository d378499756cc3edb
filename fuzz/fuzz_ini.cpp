// libFuzzer target: TrafficSurge.ini, read by the plugin's own reader
// (plugin/settings.h). What it promises for any bytes: every value in force
// lies within its row's bounds (the query's capacity at most the built one),
// a float in force is finite, and the log stays within its lines and bytes
// (its file under 4 KiB). The first difference traps.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <type_traits>

#include "plugin/settings.h"

namespace {
[[noreturn]] void violation(const char* what) {
    std::fprintf(stderr, "fuzz_ini: %s\n", what);
    __builtin_trap();
}
void expect(bool ok, const char* what) {
    if (!ok) violation(what);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Settings got = readSettings(std::string_view(reinterpret_cast<const char*>(data), size));
#define TRAFFICSURGE_FUZZ_BOUNDS(name, field, type, built, lowest, highest, unit, doc)                  \
    expect(got.tuning.field >= (lowest) && got.tuning.field <= (highest), #name " outside its bounds"); \
    if constexpr (std::is_floating_point_v<type>) expect(std::isfinite(got.tuning.field), #name " not finite");
    TRAFFICSURGE_TUNING(TRAFFICSURGE_FUZZ_BOUNDS)
#undef TRAFFICSURGE_FUZZ_BOUNDS
    expect(got.tuning.queryCapacity <= builtTuning.queryCapacity, "QueryCapacity above the built capacity");
    expect(!got.log.empty() && got.log.size() <= maxLogLines, "the log's lines out of bounds");
    for (const std::string& line : got.log) expect(line.size() <= maxLogLineBytes, "a log line too long");
    expect(settingsLogText(got.log).size() <= 4096, "the log file past 4 KiB");
    return 0;
}
