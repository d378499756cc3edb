/*
 * Checks a plugin's bytes without loading them and extracts the tuning values built into them. The
 * PE path goes from the headers to the section table and then to the imports, because import
 * addresses can be turned into file offsets only once the sections are known. The ELF path needs
 * only the section headers and their name table. Both end in readTuningRecord, which turns the
 * section's bytes into a Tuning. Malformed input is reported as text in a problem field, and a PE
 * image has one such field for loading and another for tuning.
 */
#include "simhost/sources/plugin_file.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "scripthook_exports.h"

namespace sim {

namespace {

using Bytes = std::span<const unsigned char>;

// Little-endian fields at an offset; false past the end.
bool u16(Bytes b, std::size_t at, std::uint32_t& v) {
    // The subtraction comes after the test of at, so it cannot wrap, whereas at + 2 could for a
    // huge offset. On failure v keeps its old value, which callers that ignore the result rely on.
    if (at > b.size() || b.size() - at < 2) return false;
    v = b[at] | std::uint32_t{b[at + 1]} << 8;
    return true;
}
bool u32(Bytes b, std::size_t at, std::uint32_t& v) {
    if (at > b.size() || b.size() - at < 4) return false;
    // Each byte is widened before its shift, so a high top byte does not overflow a signed int.
    // The bytes 50 45 00 00 give 0x00004550.
    v = b[at] | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 | std::uint32_t{b[at + 3]} << 24;
    return true;
}
bool u64(Bytes b, std::size_t at, std::uint64_t& v) {
    std::uint32_t lo = 0, hi = 0;
    if (!u32(b, at, lo) || !u32(b, at + 4, hi)) return false;
    v = lo | std::uint64_t{hi} << 32;
    return true;
}

// A NUL-ended string at an offset, at most limit long; false when it runs off.
bool cString(Bytes b, std::size_t at, std::string& s, std::size_t limit = 4096) {
    // Callers reuse or discard s by the result alone: after a false return it may hold the part
    // read so far.
    s.clear();
    for (std::size_t i = at; i < b.size() && s.size() < limit; ++i) {
        if (b[i] == 0) return true;
        s += static_cast<char>(b[i]);
    }
    return false;
}

// A name read from the file as a message may show it: its bytes outside
// printable ASCII as \xNN, and not past 64 characters.
std::string shownName(const std::string& name) {
    std::string shown;
    for (const char c : name) {
        // The length is tested before a byte is added, so 64 printable characters come back whole
        // and a 65th becomes the dots.
        if (shown.size() >= 64) return shown + "...";
        // Plain char may be signed; without this cast a byte such as 0xE9 would be negative and
        // print as more than two hex digits.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F) {
            shown += c;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            shown += escaped;
        }
    }
    return shown;
}

// Windows matches DLL names without regard to case. Only ASCII letters are folded, by hand, so the
// result does not depend on the locale.
bool sameNoCase(const std::string& a, const char* b) {
    const std::size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

struct Section {
    std::string name;
    std::uint32_t virtualAddress = 0, virtualSize = 0, rawSize = 0, rawOffset = 0;
};

// Where in the file an address of the image lies; false for none.
bool fileOffset(const std::vector<Section>& sections, std::uint32_t rva, std::size_t& at) {
    for (const Section& s : sections) {
        // Either size may be the larger: raw data is padded to the file's alignment, and memory
        // may extend past the raw data as zeros.
        const std::uint32_t size = std::max(s.virtualSize, s.rawSize);
        if (rva >= s.virtualAddress && rva - s.virtualAddress < size) {
            // The address belongs to this section but lies in its zero-filled tail, so no file
            // byte stands for it.
            if (rva - s.virtualAddress >= s.rawSize) return false;
            // With virtualAddress 0x1000 and rawOffset 0x400, the address 0x1010 lies at 0x410 in
            // the file.
            at = std::size_t{s.rawOffset} + (rva - s.virtualAddress);
            return true;
        }
    }
    return false;
}

// Drops the file padding after a section's real content: virtualSize 0x90 with rawSize 0x200 gives
// 0x90 bytes. A virtualSize of 0 falls back to rawSize. A range outside the file gives an empty
// span, which readTuningRecord then reports as damaged.
Bytes sectionBytes(Bytes b, const Section& s) {
    const std::size_t size = std::min(s.virtualSize ? s.virtualSize : s.rawSize, s.rawSize);
    if (s.rawOffset > b.size() || b.size() - s.rawOffset < size) return {};
    return b.subspan(s.rawOffset, size);
}

constexpr std::uint32_t machineAmd64 = 0x8664, machineI386 = 0x14C;
constexpr std::uint32_t magicPe32 = 0x10B, magicPe32Plus = 0x20B;
constexpr std::uint32_t fileDll = 0x2000;

// What is wrong with the import directory, "" when ScriptHookV.dll's
// imports are all by the names the host exports, and there is one at least.
std::string checkImports(Bytes b, const std::vector<Section>& sections, std::uint32_t importRva) {
    std::size_t at = 0;
    // The caller leaves importRva at 0 when the image has no import directory entry.
    if (importRva == 0 || !fileOffset(sections, importRva, at)) return "imports nothing from ScriptHookV.dll";
    std::vector<std::string> unknown;
    int named = 0;
    // A descriptor is 20 bytes; the table ends with one of zeros. Bounded,
    // so that a damaged table ends.
    for (int d = 0; d < 4096; ++d, at += 20) {
        std::uint32_t lookup = 0, nameRva = 0, thunks = 0;
        if (!u32(b, at, lookup) || !u32(b, at + 12, nameRva) || !u32(b, at + 16, thunks))
            return "its import table is cut short";
        if (lookup == 0 && nameRva == 0 && thunks == 0) break;
        std::size_t nameAt = 0;
        std::string dll;
        if (!fileOffset(sections, nameRva, nameAt) || !cString(b, nameAt, dll)) return "its import table is damaged";
        // The loop header still moves at to the next descriptor. Other DLLs' imports are not
        // examined, and a second descriptor for ScriptHookV.dll would be checked as well.
        if (!sameNoCase(dll, "ScriptHookV.dll")) continue;
        std::size_t entry = 0;
        // The lookup table may be absent; in a file not yet loaded, the address table then holds
        // the same entries.
        if (!fileOffset(sections, lookup ? lookup : thunks, entry)) return "its import table is damaged";
        // Entries are 8 bytes wide only in a PE32+ image, so the caller must have refused other
        // formats first.
        for (int i = 0; i < 65536; ++i, entry += 8) {
            std::uint64_t thunk = 0;
            if (!u64(b, entry, thunk)) return "its import table is cut short";
            if (thunk == 0) break;
            // The top bit marks an import by ordinal, which leaves no name to compare with the
            // host's exports.
            if (thunk >> 63) return "imports from ScriptHookV.dll by number, not by name";
            std::size_t hint = 0;
            std::string name;
            // The entry points to a two-byte hint followed by the name, hence the + 2.
            if (!fileOffset(sections, static_cast<std::uint32_t>(thunk), hint) || !cString(b, hint + 2, name))
                return "its import table is damaged";
            if (std::find(std::begin(scriptHookExports), std::end(scriptHookExports), name) ==
                std::end(scriptHookExports))
                unknown.push_back(shownName(name));
            // Counts unknown names too. It stays 0 when ScriptHookV.dll is listed with an empty
            // table, which counts as importing nothing.
            ++named;
        }
    }
    if (!unknown.empty()) {
        // The first few, the rest counted: a damaged table may name thousands.
        constexpr std::size_t shown = 4;
        std::string names;
        for (std::size_t i = 0; i < unknown.size() && i < shown; ++i) names += (i ? ", " : "") + unknown[i];
        // Six unknown names print as the first four and "and 2 more".
        if (unknown.size() > shown) names += " and " + std::to_string(unknown.size() - shown) + " more";
        return "imports from ScriptHookV.dll what it does not export: " + names;
    }
    return named ? "" : "imports nothing from ScriptHookV.dll";
}

// Returns "" on success, else the problem without the path; readModuleTuning puts the path in
// front itself.
std::string fileText(const std::string& path, std::vector<unsigned char>& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::string("cannot be read: ") + std::strerror(errno);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return "cannot be read";
    return "";
}

// The type decides how the same 32 bits are read: 0x42480000 prints as 50 for a float and as
// 1112014848 for an integer. to_chars ignores the locale, so the decimal mark stays a point, and
// it writes no NUL, so the string is built from the end pointer.
std::string valueJson(std::uint32_t type, std::uint32_t bits) {
    char text[32];
    char* end = type == tuningFloat32 ? std::to_chars(text, text + sizeof text, std::bit_cast<float>(bits)).ptr
                                      : std::to_chars(text, text + sizeof text, std::bit_cast<std::int32_t>(bits)).ptr;
    return std::string(text, end);
}

// A path or a problem as a JSON string; bytes that are not UTF-8 (a path
// may hold any) are replaced, so that the line stays JSON.
std::string jsonString(const std::string& s) {
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

CarriedTuning readTuningRecord(Bytes b) {
    CarriedTuning carried;
    std::uint32_t version = 0, count = 0;
    // The 16-byte minimum covers the magic, the version and the count, so the two reads below
    // cannot fail.
    if (b.size() < 16 || std::memcmp(b.data(), tuningRecordMagic, sizeof tuningRecordMagic) != 0) {
        carried.problem = "its tuning record is damaged: no magic";
        return carried;
    }
    u32(b, 8, version);
    u32(b, 12, count);
    if (version != tuningRecordVersion) {
        carried.problem = "a tuning record of version " + std::to_string(version) + ", which this tree cannot read";
        return carried;
    }
    // Bounds count by the bytes present, which keeps each entry offset computed in take inside the
    // span. Dividing avoids a product that could wrap.
    if (count > (b.size() - 16) / sizeof(TuningRecordEntry)) {
        carried.problem = "its tuning record is damaged: cut short";
        return carried;
    }
    // Each row of this tree's table by its name: one that the record lacks,
    // or holds as another type, leaves the record unread.
    Tuning values = builtTuning;
    std::string missing;
    // Looks a field up by name, so the record's order does not matter and names unknown to this
    // tree are ignored. The first entry with the name decides; if its type differs, the search
    // stops and the name is listed as missing.
    auto take = [&](const char* name, std::uint32_t type, auto& field) {
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::size_t at = 16 + i * sizeof(TuningRecordEntry);
            // The extra zero byte ends a name that fills its whole field.
            char entryName[sizeof TuningRecordEntry::name + 1] = {};
            std::memcpy(entryName, b.data() + at, sizeof TuningRecordEntry::name);
            if (std::strcmp(entryName, name) != 0) continue;
            std::uint32_t entryType = 0, bits = 0;
            u32(b, at + sizeof TuningRecordEntry::name, entryType);
            u32(b, at + sizeof TuningRecordEntry::name + 4, bits);
            if (entryType != type) break;
            field = std::bit_cast<std::remove_reference_t<decltype(field)>>(bits);
            return;
        }
        missing += (missing.empty() ? "" : ", ") + std::string(name);
    };
// Expands to one take call per row of the tuning table, so a row added there is required from the
// record without a change here.
#define TRAFFICSURGE_TUNING_TAKE(name, field, type, built, lowest, highest, unit, doc) \
    take(#name, tuningTypeOf(type{}), values.field);
    TRAFFICSURGE_TUNING(TRAFFICSURGE_TUNING_TAKE)
#undef TRAFFICSURGE_TUNING_TAKE
    if (!missing.empty()) {
        carried.problem = "its tuning record lacks " + missing;
        return carried;
    }
    // Set only after each row was found, so a mix of record values and built-in defaults is never
    // returned.
    carried.values = values;
    return carried;
}

PluginFile readPluginImage(Bytes b) {
    PluginFile file;
    file.tuning.problem = "no tuning record";
    std::uint32_t peAt = 0, signature = 0;
    // The size test makes the offset at 0x3C readable; the offset found there comes from the file,
    // so the signature read checks it again.
    if (b.size() < 64 || b[0] != 'M' || b[1] != 'Z' || !u32(b, 0x3C, peAt) || !u32(b, peAt, signature) ||
        signature != 0x00004550) {
        file.problem = "not a PE image";
        return file;
    }
    const std::size_t header = std::size_t{peAt} + 4;
    std::uint32_t machine = 0, sectionCount = 0, optionalSize = 0, characteristics = 0, magic = 0;
    if (!u16(b, header, machine) || !u16(b, header + 2, sectionCount) || !u16(b, header + 16, optionalSize) ||
        !u16(b, header + 18, characteristics)) {
        file.problem = "not a PE image: its header is cut short";
        return file;
    }
    const std::size_t optional = header + 20;
    // A failed read leaves magic at 0, which the optional header test further down refuses.
    u16(b, optional, magic);
    // Tested before the general machine check so that a 32-bit build gets its own message.
    if (machine == machineI386 || magic == magicPe32) {
        file.problem = "a 32-bit image";
        return file;
    }
    if (machine != machineAmd64) {
        char text[64];
        std::snprintf(text, sizeof text, "not an x86-64 image (machine 0x%04X)", machine);
        file.problem = text;
        return file;
    }
    if (!(characteristics & fileDll)) {
        file.problem = "not a DLL";
        return file;
    }
    std::uint32_t importRva = 0, directories = 0;
    // In PE32+ the fixed part of the optional header is 112 bytes, and its last four hold the
    // number of data directories.
    if (magic != magicPe32Plus || optionalSize < 112 || !u32(b, optional + 108, directories)) {
        file.problem = "not a PE image: its optional header is damaged";
        return file;
    }
    std::uint32_t baseLow = 0, baseHigh = 0;
    // The 64-bit base is read as two halves: high 1 and low 0x80000000 make 0x180000000.
    if (u32(b, optional + 24, baseLow) && u32(b, optional + 28, baseHigh) && u32(b, optional + 56, file.imageSize))
        file.imageBase = std::uint64_t{baseHigh} << 32 | baseLow;
    // The import directory is the second of the data directories.
    if (directories >= 2 && optionalSize >= 128) u32(b, optional + 112 + 8, importRva);

    std::vector<Section> sections;
    for (std::uint32_t i = 0; i < sectionCount; ++i) {
        // The section table follows the optional header at its declared size. With peAt 0x80 and
        // optionalSize 240, optional is 0x98 and the first section header lies at 0x188.
        const std::size_t at = optional + optionalSize + 40 * std::size_t{i};
        Section s;
        if (at > b.size() || b.size() - at < 40) {
            file.problem = "not a PE image: its section table is cut short";
            return file;
        }
        // A section name of the full 8 bytes has no NUL, so the length is capped.
        s.name.assign(reinterpret_cast<const char*>(b.data() + at),
                      strnlen(reinterpret_cast<const char*>(b.data() + at), 8));
        u32(b, at + 8, s.virtualSize);
        u32(b, at + 12, s.virtualAddress);
        u32(b, at + 16, s.rawSize);
        u32(b, at + 20, s.rawOffset);
        sections.push_back(s);
    }
    // An import problem does not end the read: the result may carry both a problem and readable
    // tuning values.
    file.problem = checkImports(b, sections, importRva);
    const auto record =
        std::find_if(sections.begin(), sections.end(), [](const Section& s) { return s.name == tuningRecordSection; });
    if (record == sections.end()) file.tuning.problem = "no tuning record";
    else file.tuning = readTuningRecord(sectionBytes(b, *record));
    return file;
}

PluginFile readPluginFile(const std::string& path) {
    std::vector<unsigned char> bytes;
    const std::string unread = fileText(path, bytes);
    if (!unread.empty()) {
        PluginFile file;
        file.problem = unread;
        file.tuning.problem = "no tuning record";
        return file;
    }
    return readPluginImage(bytes);
}

CarriedTuning readModuleTuning(const std::string& path) {
    std::vector<unsigned char> bytes;
    if (const std::string unread = fileText(path, bytes); !unread.empty()) {
        CarriedTuning carried;
        carried.problem = path + ": " + unread;
        return carried;
    }
    return readModuleImage(bytes);
}

CarriedTuning readModuleImage(Bytes b) {
    CarriedTuning carried;
    // A 64-bit little-endian ELF file: its section headers, and the names'
    // string table among them.
    std::uint64_t sectionsAt = 0;
    std::uint32_t entrySize = 0, count = 0, namesIndex = 0;
    // The six bytes are the ELF mark, class 2 for 64-bit and data 1 for little-endian. The literal
    // is split because the E would otherwise be taken as another digit of the hex escape. The last
    // test also refuses a count of 0.
    if (b.size() < 64 ||
        std::memcmp(b.data(),
                    "\x7F"
                    "ELF\x02\x01",
                    6) != 0 ||
        !u64(b, 0x28, sectionsAt) || !u16(b, 0x3A, entrySize) || !u16(b, 0x3C, count) || !u16(b, 0x3E, namesIndex) ||
        entrySize < 64 || namesIndex >= count) {
        carried.problem = "not a 64-bit ELF file";
        return carried;
    }
    // Succeeds only if the section's whole range lies in the file, which the subspan calls below
    // depend on. Comparing at while it is still 64 bits wide comes before any narrowing to size_t.
    auto header = [&](std::uint32_t i, std::uint32_t& name, std::uint64_t& offset, std::uint64_t& size) {
        const std::uint64_t at = sectionsAt + std::uint64_t{i} * entrySize;
        return at < b.size() && u32(b, at, name) && u64(b, at + 0x18, offset) && u64(b, at + 0x20, size) &&
               offset <= b.size() && size <= b.size() - offset;
    };
    std::uint32_t ignored = 0;
    std::uint64_t namesAt = 0, namesSize = 0;
    if (!header(namesIndex, ignored, namesAt, namesSize)) {
        carried.problem = "its section headers are damaged";
        return carried;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t name = 0;
        std::uint64_t offset = 0, size = 0;
        std::string sectionName;
        // An unusable section is skipped rather than ending the search, since one such as .bss
        // takes no file space and may claim a range past the end. The name is searched only within
        // the string table, so it cannot run on into other data.
        if (!header(i, name, offset, size) || name >= namesSize ||
            !cString(b.subspan(namesAt, namesSize), name, sectionName))
            continue;
        if (sectionName == tuningRecordSection) return readTuningRecord(b.subspan(offset, size));
    }
    carried.problem = "no tuning record";
    return carried;
}

std::string pluginFileJson(const std::string& path, const PluginFile& file) {
    std::string json = "{\"plugin\":" + jsonString(path) + ",\"problem\":";
    json += file.problem.empty() ? "null" : jsonString(file.problem);
    json += ",\"tuning\":";
    // The values decide which side is null: when they are present, tuningProblem is null whatever
    // the problem text holds.
    if (file.tuning.values) {
        const TuningRecord record = tuningRecordOf(*file.tuning.values);
        json += '{';
        for (std::uint32_t i = 0; i < record.count; ++i)
            json += std::string(i ? "," : "") + "\"" + record.entries[i].name +
                    "\":" + valueJson(record.entries[i].type, record.entries[i].bits);
        json += '}';
    } else {
        json += "null";
    }
    json += ",\"tuningProblem\":";
    json += file.tuning.values ? "null" : jsonString(file.tuning.problem);
    return json + "}";
}

}  // namespace sim
