// What a release says of its tuning: one line for each entry of
// plugin/tuning.h whose built value differs, bit for bit, from the value the
// plugin ships with (tests/shipped_tuning.h); nothing for the shipped values.
// The release's configure step builds and runs it on the build machine, so
// that the compiler is the one reader of the table. With --shipped it prints
// every entry's shipped value instead, "Name value" a line, for the tests
// that set a copy of the table back to them.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>

#include "plugin/tuning.h"
#include "tests/shipped_tuning.h"

namespace {

template <class T>
bool sameBits(T a, T b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// A value as a player writes it: a key as its hexadecimal code, a float in
// the shortest text that reads back as the same float.
template <class T>
std::string text(T v, const char* unit) {
    char out[32];
    if constexpr (std::is_integral_v<T>) {
        if (std::strcmp(unit, "virtual-key code") == 0) {
            std::snprintf(out, sizeof out, "0x%X", static_cast<unsigned>(v));
            return out;
        }
    }
    return std::string(out, std::to_chars(out, out + sizeof out, v).ptr);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--shipped") == 0) {
#define TRAFFICSURGE_TUNING_SHIPPED(name, field, type, built, lowest, highest, unit, doc) \
    std::printf(#name " %s\n", text(shippedTuning.field, unit).c_str());
        TRAFFICSURGE_TUNING(TRAFFICSURGE_TUNING_SHIPPED)
#undef TRAFFICSURGE_TUNING_SHIPPED
        return 0;
    }
    if (argc != 1) {
        std::fprintf(stderr, "usage: tuning_note [--shipped]\n");
        return 2;
    }
#define TRAFFICSURGE_TUNING_NOTE(name, field, type, built, lowest, highest, unit, doc)               \
    if (!sameBits(builtTuning.field, shippedTuning.field))                                           \
        std::printf("- " #name " %s (shipped: %s), %s: %s\n", text(builtTuning.field, unit).c_str(), \
                    text(shippedTuning.field, unit).c_str(), unit, doc);
    TRAFFICSURGE_TUNING(TRAFFICSURGE_TUNING_NOTE)
#undef TRAFFICSURGE_TUNING_NOTE
    return 0;
}
