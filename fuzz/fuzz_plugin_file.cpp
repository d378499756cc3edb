// The reader of a plugin's file (simhost/sources/plugin_file.h), given any
// bytes: as a DLL, as the native build's shared object, or as the tuning
// record alone, by the input's first byte. It never fails to answer; a file
// it refuses says what is wrong in one line; a record it reads reads back as
// the values it read; and the check's JSON is JSON that says the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "simhost/sources/plugin_file.h"

namespace {

void expect(bool ok, const std::string& what) {
    if (ok) return;
    std::fprintf(stderr, "fuzz_plugin_file: %s\n", what.c_str());
    std::abort();
}

void checkCarried(const sim::CarriedTuning& t) {
    expect(t.values.has_value() == t.problem.empty(), "values and a problem, or neither: " + t.problem);
    expect(t.problem.find('\n') == std::string::npos, "a problem of more than one line: " + t.problem);
    if (!t.values) return;
    // Read back from the record of what was read: the same bits.
    const TuningRecord record = tuningRecordOf(*t.values);
    const sim::CarriedTuning again =
        sim::readTuningRecord({reinterpret_cast<const unsigned char*>(&record), sizeof record});
    expect(again.values.has_value(), "the record of what was read is not read: " + again.problem);
    const TuningRecord back = tuningRecordOf(*again.values);
    expect(std::memcmp(&record, &back, sizeof record) == 0, "values that do not read back as themselves");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const unsigned char> bytes(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0: checkCarried(sim::readTuningRecord(bytes)); break;
        case 1: {
            const sim::PluginFile file = sim::readPluginImage(bytes);
            expect(file.problem.find('\n') == std::string::npos, "a problem of more than one line: " + file.problem);
            checkCarried(file.tuning);
            const nlohmann::json json = nlohmann::json::parse(sim::pluginFileJson("fuzzed.asi", file));
            expect(json["problem"].is_null() == file.problem.empty(), "the JSON's problem is not the check's");
            expect(json["tuning"].is_null() == !file.tuning.values, "the JSON's tuning is not the check's");
            break;
        }
        case 2: checkCarried(sim::readModuleImage(bytes)); break;
    }
    return 0;
}
