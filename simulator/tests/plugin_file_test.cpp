// The one reader of a plugin's file (simhost/sources/plugin_file.h) and the
// trace's tuning record: what a file that cannot be loaded is refused for,
// and the tuning every build carries, read back bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "simhost/sources/plugin_file.h"
#include "simhost/trace/trace.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Binary mode keeps the bytes as they lie on disk. The check on opening is an EXPECT because
// gtest's ASSERT macros can't be used in a function that returns a value, so a file that did not
// open fails the test and gives an empty vector.
Bytes fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Copies instead of casting the pointer, as a field in a file image need not be aligned for a
// 32-bit read. The four bytes are taken in the host's own order, and at + 4 must not pass the end
// of b.
std::uint32_t u32At(const Bytes& b, std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// Replaces the one place text is in b by other (the same length).
void replaceOnce(Bytes& b, const std::string& text, const std::string& other) {
    // Equal lengths keep each later offset in the image where it was. An ASSERT that fails here
    // returns from this helper but not from the test that called it.
    ASSERT_EQ(text.size(), other.size());
    // Searches the whole buffer, so text may hold NUL bytes. It compares char with unsigned char,
    // so where char is signed a byte of 0x80 or above in text would not match; other is merely
    // copied and may hold such bytes.
    const auto at = std::search(b.begin(), b.end(), text.begin(), text.end());
    ASSERT_NE(at, b.end()) << text;
    // Starts one byte past the first match, so an overlapping second match counts too. With two
    // matches the change could land in a place the case did not mean.
    ASSERT_EQ(std::search(at + 1, b.end(), text.begin(), text.end()), b.end()) << text << " more than once";
    std::copy(other.begin(), other.end(), at);
}

// The tuning expected of the retuned module and the retuned plugin. It is compared with theirs bit
// for bit, so the factor is made a float before the product, and the result must round just as
// theirs did.
Tuning retuned() {
    Tuning t = builtTuning;
    t.throwLift = static_cast<float>(RETUNED_THROW_LIFT_TIMES) * builtTuning.throwLift;
    return t;
}

// Compares the records' bytes and not the fields with ==, which would take -0.0f for 0.0f and
// would never find a NaN equal to itself.
bool sameBits(const Tuning& a, const Tuning& b) {
    const TuningRecord x = tuningRecordOf(a), y = tuningRecordOf(b);
    return std::memcmp(&x, &y, sizeof x) == 0;
}

// ---------------------------------------------------------------- the record

TEST(TuningRecord, ReadsBackAsTheValuesItWasMadeOf) {
    // Values that a detour through text or a loose comparison could change: a zero with its sign
    // bit set, a float below the smallest normal one (about 1.18e-38), and 0.1f, which has no
    // exact binary form.
    Tuning odd = builtTuning;
    odd.throwLift = -0.0f;
    odd.throwScale = 1e-38f;
    odd.speedFloor = 0.1f;
    odd.toggleKey = 0x61;
    for (const Tuning& t : {builtTuning, retuned(), odd}) {
        const TuningRecord record = tuningRecordOf(t);
        const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
        const sim::CarriedTuning back = sim::readTuningRecord({bytes, sizeof record});
        ASSERT_TRUE(back.values) << back.problem;
        EXPECT_TRUE(sameBits(*back.values, t));
    }
}

TEST(TuningRecord, OneThatCannotBeReadSaysWhy) {
    struct Case {
        const char* name;
        void (*damage)(TuningRecord&);
        const char* says;
    };
    // Rows are looked up by name and type together. Renaming entry 4 makes ThrowLift missing, and
    // giving entry 0 a float's type makes ToggleKey missing although its name still stands. A
    // count of 1000 asks for more rows than the bytes handed over can hold.
    const Case cases[] = {
        {"magic", [](TuningRecord& r) { r.magic[0] = 'X'; }, "its tuning record is damaged: no magic"},
        {"version", [](TuningRecord& r) { r.version = 2; },
         "a tuning record of version 2, which this tree cannot read"},
        {"count past the end", [](TuningRecord& r) { r.count = 1000; }, "its tuning record is damaged: cut short"},
        {"a row missing", [](TuningRecord& r) { r.entries[4].name[0] = 'x'; }, "its tuning record lacks ThrowLift"},
        {"a row of another type", [](TuningRecord& r) { r.entries[0].type = tuningFloat32; },
         "its tuning record lacks ToggleKey"},
    };
    // The "a row missing" case damages entry 4 by its index and expects ThrowLift in the message.
    // If the table's rows are reordered, this stops the test here with a clear cause.
    ASSERT_STREQ(tuningRecordOf(builtTuning).entries[4].name, "ThrowLift");
    for (const Case& c : cases) {
        // A new record for each case, so that one case's damage does not carry into the next.
        TuningRecord record = tuningRecordOf(builtTuning);
        c.damage(record);
        const sim::CarriedTuning back =
            sim::readTuningRecord({reinterpret_cast<const unsigned char*>(&record), sizeof record});
        EXPECT_FALSE(back.values) << c.name;
        EXPECT_EQ(back.problem, c.says) << c.name;
    }
}

TEST(TuningRecord, TheTraceHoldsItFirstAndReadsItBack) {
    for (const sim::RunTuning& t : {sim::RunTuning{}, sim::RunTuning{retuned(), "plugin", ""},
                                    sim::RunTuning{builtTuning, "shipped", "the plugin: no tuning record"}}) {
        const std::string line = sim::tuningTraceLine(t);
        EXPECT_TRUE(sim::isTuningLine(line)) << line;
        const sim::RunTuning back = sim::parseTuningLine(line);
        EXPECT_TRUE(sameBits(back.values, t.values)) << line;
        EXPECT_EQ(back.from, t.from) << line;
        std::optional<sim::RunTuning> read;
        // The tuning line goes out through the last argument and is not counted as a call, so two
        // lines give one call.
        const std::vector<sim::Call> calls =
            sim::parseTrace({line, R"({"frame":0,"fn":"scriptWait","ms":0})"}, nullptr, &read);
        ASSERT_TRUE(read);
        EXPECT_EQ(calls.size(), 1u);
        EXPECT_TRUE(sameBits(read->values, t.values));
    }
}

TEST(TuningRecord, TheTraceReaderRefusesOneThatIsNotAsWritten) {
    const std::string good = sim::tuningTraceLine(sim::RunTuning{});
    // Cuts from the comma before the field up to the next comma or closing brace: {"a":1,"b":2}
    // without b becomes {"a":1}. The search for the end starts at at + 1, or it would stop at the
    // leading comma itself. The field can't be the line's first, and its value must hold no comma
    // or brace.
    auto without = [&](const std::string& field) {
        std::string line = good;
        const std::size_t at = line.find(",\"" + field + "\":");
        const std::size_t end = line.find_first_of(",}", at + 1);
        return line.erase(at, end - at);
    };
    // The line with one field's value written as text.
    auto with = [&](const std::string& field, const std::string& text) {
        std::string line = good;
        // The 3 steps over the field's two quotes and its colon, so at is where the value starts.
        // The text put there must bring its own quotes if it is to be a JSON string.
        const std::size_t at = line.find("\"" + field + "\":") + field.size() + 3;
        const std::size_t end = line.find_first_of(",}", at);
        return line.replace(at, end - at, text);
    };
    struct Case {
        std::string line;
        const char* says;
    };
    // Putting Extra in where ThrowLift was taken out keeps the number of fields right, so the
    // complaint is about the name. The substr calls drop the closing brace so that fields can be
    // added at the end. 1e39 is a valid double but lies above the largest float, about 3.4e38.
    const Case cases[] = {
        {without("ThrowLift"), "no \"ThrowLift\"; a tuning record has one a row of the table"},
        {without("ThrowLift").insert(1, "\"Extra\":1,"), "\"Extra\": not a field of a tuning record"},
        {good.substr(0, good.size() - 1) + ",\"ini\":true,\"Extra\":1}", "\"Extra\": a field past the"},
        {good.substr(0, good.size() - 1) + ",\"ini\":false}", "\"ini\": expected true (left out when there is none)"},
        {with("from", "\"guess\""), "\"from\": expected \"plugin\" or \"shipped\""},
        {with("frame", "1"), "\"frame\": expected 0"},
        {with("TapWindow", "1.5"), "\"TapWindow\": expected a whole number"},
        {with("ToggleKey", "\"a\""), "\"ToggleKey\": expected a whole number"},
        {with("ThrowLift", "\"33\""), "\"ThrowLift\": expected a number"},
        {with("ThrowLift", "1e39"), "\"ThrowLift\": expected a finite number a float holds"},
    };
    for (const Case& c : cases) {
        // A line that is accepted falls through to ADD_FAILURE. The expected text is searched for
        // within the message, so the message may say more around it.
        try {
            sim::parseTuningLine(c.line);
            ADD_FAILURE() << "taken: " << c.line;
        } catch (const sim::TraceError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what() << "\n" << c.line;
        }
    }
    // Only as a trace's first record.
    sim::TraceReader reader;
    sim::Call call;
    // A call comes first, so the reader is past its first record when it meets the good line. That
    // same line parses when it stands first, so its place is what gets it refused.
    EXPECT_TRUE(reader.next(R"({"frame":0,"fn":"GetSystemTimeAsFileTime","filetime":1})", call));
    EXPECT_THROW(reader.next(good, call), sim::TraceError);
    // And never as a call.
    EXPECT_THROW(sim::parseTraceLine(good), sim::TraceError);
}

TEST(TuningRecord, TheNoteNamesEachValueThatDiffers) {
    EXPECT_EQ(sim::tuningNote(sim::RunTuning{}), "");
    const sim::RunTuning tuned{retuned(), "plugin", ""};
    // to_chars writes the shortest digits that read back as the same float and adds no terminating
    // NUL, so the strings are built from the range it returns. Working the numbers out here keeps
    // the test valid when the table's values change.
    char a[32], b[32];
    const std::string mine(a, std::to_chars(a, a + sizeof a, tuned.values.throwLift).ptr);
    const std::string shipped(b, std::to_chars(b, b + sizeof b, builtTuning.throwLift).ptr);
    EXPECT_EQ(sim::tuningNote(tuned),
              "tuning: judged by the plugin's own: ThrowLift " + mine + " (shipped " + shipped + ")");
    EXPECT_EQ(sim::tuningNote(sim::RunTuning{builtTuning, "shipped", "the plugin: no tuning record"}),
              "tuning: judged by the shipped values (the plugin: no tuning record)");
}

// ---------------------------------------------------------------- native modules

TEST(ModuleTuning, EachSharedObjectCarriesItsOwn) {
    const sim::CarriedTuning shipped = sim::readModuleTuning(SIM_PLUGIN_MODULE_PATH);
    ASSERT_TRUE(shipped.values) << shipped.problem;
    EXPECT_TRUE(sameBits(*shipped.values, builtTuning));
    const sim::CarriedTuning tuned = sim::readModuleTuning(SIM_RETUNED_MODULE_PATH);
    ASSERT_TRUE(tuned.values) << tuned.problem;
    EXPECT_TRUE(sameBits(*tuned.values, retuned()));
    // A module built without the product's main.cpp carries none.
    EXPECT_EQ(sim::readModuleTuning(SIM_FOREIGN_MODULE_PATH).problem, "no tuning record");
    // A file that exists and can be read but is no ELF file, so the refusal is about its content.
    EXPECT_EQ(sim::readModuleTuning(SIM_SOURCE_DIR "/README.md").problem, "not a 64-bit ELF file");
}

// ---------------------------------------------------------------- Windows plugins

#ifdef SIM_PLUGIN
TEST(PluginFile, TheShippedPluginCanBeLoadedAndCarriesTheBuiltTuning) {
    // The result holds two separate verdicts: problem says why the file can't be loaded, empty
    // when it can, and tuning has its own values or its own problem.
    const sim::PluginFile file = sim::readPluginFile(SIM_PLUGIN);
    EXPECT_EQ(file.problem, "");
    ASSERT_TRUE(file.tuning.values) << file.tuning.problem;
    EXPECT_TRUE(sameBits(*file.tuning.values, builtTuning));
}

// The shipped plugin's bytes, each case one change to them.
TEST(PluginFile, AFileThatCannotBeLoadedIsRefusedForWhatIsWrong) {
    const Bytes shipped = fileBytes(SIM_PLUGIN);
    // The 32-bit field at 0x3C of the DOS header gives the offset of the PE signature. The 4-byte
    // signature and a 20-byte file header follow from there, so the optional header starts at pe +
    // 24.
    const std::size_t pe = u32At(shipped, 0x3C);
    struct Case {
        const char* name;
        void (*change)(Bytes&, std::size_t pe);
        const char* problem;
        const char* tuningProblem;  // nullptr: the built tuning read
    };
    // Offsets are from the PE signature: the machine is at 4, the optional header's magic at 24
    // (0x010B marks a 32-bit one), and byte 4 + 19 is the high byte of the characteristics, where
    // 0x20 is the DLL flag 0x2000. Cutting to 64 bytes keeps the field at 0x3C, but the offset in
    // it then points past the end. In the record, the version's low byte directly follows the
    // eight letters of TSTUNING, so \7 there reads as version 7.
    const Case cases[] = {
        {"a text file",
         [](Bytes& b, std::size_t) {
             b.assign({'n', 'o', 't', '\n'});
         },
         "not a PE image", "no tuning record"},
        {"empty", [](Bytes& b, std::size_t) { b.clear(); }, "not a PE image", "no tuning record"},
        {"cut after its DOS header", [](Bytes& b, std::size_t) { b.resize(64); }, "not a PE image", "no tuning record"},
        {"no PE signature", [](Bytes& b, std::size_t pe) { b[pe] = 'X'; }, "not a PE image", "no tuning record"},
        {"a 32-bit machine",
         [](Bytes& b, std::size_t pe) {
             // Low byte first, this is machine 0x014C, 32-bit x86.
             b[pe + 4] = 0x4C;
             b[pe + 5] = 0x01;
         },
         "a 32-bit image", "no tuning record"},
        {"a 32-bit optional header", [](Bytes& b, std::size_t pe) { b[pe + 24] = 0x0B, b[pe + 25] = 0x01; },
         "a 32-bit image", "no tuning record"},
        {"an ARM64 machine",
         [](Bytes& b, std::size_t pe) {
             // x86-64 is 0x8664 and has the same low byte, so the high byte is what tells the two
             // machines apart.
             b[pe + 4] = 0x64;
             b[pe + 5] = 0xAA;
         },
         "not an x86-64 image (machine 0xAA64)", "no tuning record"},
        {"an EXE", [](Bytes& b, std::size_t pe) { b[pe + 4 + 19] &= ~0x20; }, "not a DLL", "no tuning record"},
        {"imports from another DLL",
         [](Bytes& b, std::size_t) { replaceOnce(b, "ScriptHookV.dll", "ScriptHookX.dll"); },
         "imports nothing from ScriptHookV.dll", nullptr},
        {"an import the host lacks",
         [](Bytes& b, std::size_t) { replaceOnce(b, "?scriptWait@@YAXK@Z", "?scriptWait@@YAXK@Y"); },
         "imports from ScriptHookV.dll what it does not export: ?scriptWait@@YAXK@Y", nullptr},
        {"an import whose name is no text",
         [](Bytes& b, std::size_t) {
             // The length is given as 19 to match the name replaced: 16 characters up to YAX, then
             // a newline, 0x80 and Z. The message must show the two unprintable bytes as \x0A and
             // \x80.
             replaceOnce(b, "?scriptWait@@YAXK@Z", std::string("?scriptWait@@YAX\n\x80Z", 19));
         },
         "imports from ScriptHookV.dll what it does not export: ?scriptWait@@YAX\\x0A\\x80Z", nullptr},
        {"no tuning section", [](Bytes& b, std::size_t) { replaceOnce(b, ".tsurge", ".tsurgX"); }, "",
         "no tuning record"},
        {"a record of another version",
         [](Bytes& b, std::size_t) { replaceOnce(b, std::string("TSTUNING\1", 9), std::string("TSTUNING\7", 9)); }, "",
         "a tuning record of version 7, which this tree cannot read"},
        // The record's name field, 32 bytes: the reader of TrafficSurge.ini
        // holds the name too, as a string of its own.
        {"a record without a row",
         [](Bytes& b, std::size_t) {
             // Nine letters and 23 NULs fill the 32-byte field, which keeps the search from
             // matching the name where it stands as an ordinary string.
             replaceOnce(b, std::string("ThrowLift") + std::string(23, '\0'),
                         std::string("ThrowLifX") + std::string(23, '\0'));
         },
         "", "its tuning record lacks ThrowLift"},
    };
    for (const Case& c : cases) {
        // Each case changes its own copy, so pe, taken from the untouched bytes, holds for them
        // all.
        Bytes bytes = shipped;
        c.change(bytes, pe);
        const sim::PluginFile file = sim::readPluginImage(bytes);
        EXPECT_EQ(file.problem, c.problem) << c.name;
        if (c.tuningProblem) {
            EXPECT_FALSE(file.tuning.values) << c.name;
            EXPECT_EQ(file.tuning.problem, c.tuningProblem) << c.name;
        } else {
            // A wrong import stops the file from loading but not its tuning from being read, so
            // these cases have a problem and the built values too.
            ASSERT_TRUE(file.tuning.values) << c.name << ": " << file.tuning.problem;
            EXPECT_TRUE(sameBits(*file.tuning.values, builtTuning)) << c.name;
        }
    }
}

// Where the image asks to be mapped: the optional header's base (8 bytes
// at 24) and size (at 56), as written into the shipped plugin's bytes.
TEST(PluginFile, TheImageBaseAndSizeAreTheOptionalHeaders) {
    const Bytes shipped = fileBytes(SIM_PLUGIN);
    const std::size_t optional = u32At(shipped, 0x3C) + 24;
    struct Case {
        std::uint64_t base;
        std::uint32_t size;
    };
    // The last pair sets the top bit of both numbers, so a reader that took either for a signed
    // value or narrowed the base to 32 bits would give something else.
    const Case cases[] = {{0x0000000244540000u, 0x6E000u}, {0x10000000u, 0x1000u}, {0xFFFFFFFF00010000u, 0xFFFFF000u}};
    for (const Case& c : cases) {
        Bytes bytes = shipped;
        // Writes the lowest byte first, as PE fields are stored: 0x10000000 becomes 00 00 00 10
        // and four more zeros.
        for (int i = 0; i < 8; ++i) bytes[optional + 24 + i] = static_cast<unsigned char>(c.base >> (8 * i));
        for (int i = 0; i < 4; ++i) bytes[optional + 56 + i] = static_cast<unsigned char>(c.size >> (8 * i));
        const sim::PluginFile file = sim::readPluginImage(bytes);
        // Neither number counts towards whether the file can be loaded, so the changed images
        // still have no problem.
        EXPECT_EQ(file.problem, "") << std::hex << c.base;
        EXPECT_EQ(file.imageBase, c.base);
        EXPECT_EQ(file.imageSize, c.size);
    }
    // Cut inside its optional header: nothing said.
    Bytes cut(shipped.begin(), shipped.begin() + static_cast<std::ptrdiff_t>(optional + 30));
    // The base takes bytes 24 to 31 of the optional header and the cut leaves 30 bytes, two too
    // few, so the base stays 0 and is not put together from a part.
    EXPECT_EQ(sim::readPluginImage(cut).imageBase, 0u);
}

TEST(PluginFile, TheWindowsTreesFilesAsTheyAre) {
    struct Case {
        const char* file;
        const char* problem;
        const char* tuningProblem;  // nullptr: the values carried are checked below
    };
    // The host's own DLL passes the DLL check and is then refused for importing nothing from
    // itself. The plain-wait plugin asks for scriptWait by its undecorated name, which the host
    // does not export, yet its tuning can still be read. The no-register plugin is the reverse: it
    // can be loaded but carries no record.
    const Case cases[] = {
        {"runner.exe", "not a DLL", "no tuning record"},
        {"ScriptHookV.dll", "imports nothing from ScriptHookV.dll", "no tuning record"},
        {"TrafficSurge-plain-wait.asi", "imports from ScriptHookV.dll what it does not export: scriptWait", nullptr},
        {"TrafficSurge-no-register.asi", "", "no tuning record"},
        {"TrafficSurge-retuned.asi", "", nullptr},
    };
    for (const Case& c : cases) {
        const sim::PluginFile file = sim::readPluginFile(std::string(SIM_WINDOWS_HOST_DIR) + "/" + c.file);
        EXPECT_EQ(file.problem, c.problem) << c.file;
        if (c.tuningProblem) {
            EXPECT_EQ(file.tuning.problem, c.tuningProblem) << c.file;
            EXPECT_FALSE(file.tuning.values) << c.file;
        } else {
            ASSERT_TRUE(file.tuning.values) << c.file;
        }
    }
    const sim::PluginFile tuned = sim::readPluginFile(SIM_WINDOWS_HOST_DIR "/TrafficSurge-retuned.asi");
    // The loop above has read this same file and ends the test if it has no values, so there is
    // something to dereference here.
    EXPECT_TRUE(sameBits(*tuned.tuning.values, retuned()));
    // A file that can't be opened is reported through problem, with the system's own words for the
    // error, and not by an exception.
    EXPECT_EQ(sim::readPluginFile(SIM_WINDOWS_HOST_DIR "/no such file.asi").problem,
              "cannot be read: No such file or directory");
}
#endif

}  // namespace
