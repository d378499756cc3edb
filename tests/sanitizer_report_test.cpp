// The sanitized simulator's reading of a sanitizer's report: its kind (the
// sanitizer, the error type) and the first frame in the plugin's code, and
// the failure the run ends with.
#include "simhost/native/sanitizer_report.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace {

// The name looked for in the angle brackets that close a frame. It has to match the whole last
// part of the path: a frame from planted-x.so.old is passed over.
constexpr const char* module = "planted-x.so";
// The root taken off a frame's source path, so that /src/copy/effects/vehicles.cpp is given as
// effects/vehicles.cpp. A path with ".." is resolved too: effects/../plugin/native_call.h becomes
// plugin/native_call.h.
constexpr const char* sources = "/src/copy";

// One report and what must be read from it; the name goes into the trace, so a failed check says
// which report it was.
struct Case {
    const char* name;
    std::string text;
    // What is expected when something can't be found is part of the contract: function and file
    // are empty without a plugin frame, and a report without a summary gives the tool as "the
    // sanitizer" and the kind as "unknown".
    const char *tool, *kind, *function, *file;
    // The first number after the path, so 40 from native_call.h:40:25; the column is not kept. It
    // is 0 when no plugin frame was found.
    int line;
};

// Frames as the simulator's stack_trace_format writes them.
const std::string hostFrame =
    "    #0 0x55 in sim::Host::answerNearby(sim::Call&) /src/simhost/world/world.cpp:208:59 </src/build/sim>\n";

const Case cases[] = {
    {"the host's write into the plugin's buffer: the first plugin frame, an inlined header's path made plain",
     "=================================================================\n"
     "==9==ERROR: AddressSanitizer: stack-buffer-overflow on address 0x7f at pc 0x55 bp 0x7f sp 0x7f\n"
     "WRITE of size 4 at 0x7f thread T2\n" +
         hostFrame +
         "    #1 0x7f in unsigned int callNative<int, void*>(unsigned long, int, void*) "
         "/src/copy/effects/../plugin/native_call.h:40:25 </src/build/planted-x.so>\n"
         "    #2 0x7f in addNearbyVehicles(int) /src/copy/effects/vehicles.cpp:23:35 </src/build/planted-x.so>\n"
         "SUMMARY: AddressSanitizer: stack-buffer-overflow /src/simhost/world/world.cpp:208:59 in answerNearby\n",
     "AddressSanitizer", "stack-buffer-overflow", "unsigned int callNative<int, void*>(unsigned long, int, void*)",
     "plugin/native_call.h", 40},
    {"the plugin's own read, at frame 0",
     "==9==ERROR: AddressSanitizer: heap-use-after-free on address 0x60\n"
     "    #0 0x7f in refreshTrackedVehicles() /src/copy/effects/vehicles.cpp:50:36 </src/build/planted-x.so>\n"
     "freed by thread T2 here:\n"
     "    #0 0x55 in operator delete(void*, unsigned long) /llvm/asan_new_delete.cpp:172:3 </src/build/sim>\n"
     "    #1 0x7f in refreshTrackedVehicles() /src/copy/effects/vehicles.cpp:49:13 </src/build/planted-x.so>\n"
     "SUMMARY: AddressSanitizer: heap-use-after-free /src/copy/effects/vehicles.cpp:50:36 in "
     "refreshTrackedVehicles()\n",
     "AddressSanitizer", "heap-use-after-free", "refreshTrackedVehicles()", "effects/vehicles.cpp", 50},
    {"UBSan's report, its stack printed",
     "/src/copy/effects/effects.cpp:31:20: runtime error: division by zero\n"
     "    #0 0x7f in speedUp(int) /src/copy/effects/effects.cpp:31:20 </src/build/planted-x.so>\n"
     "SUMMARY: UndefinedBehaviorSanitizer: undefined-behavior /src/copy/effects/effects.cpp:31:20 in \n",
     "UndefinedBehaviorSanitizer", "undefined-behavior", "speedUp(int)", "effects/effects.cpp", 31},
    {"no frame of the plugin's: another object of the same name's folder is not it",
     "==9==ERROR: AddressSanitizer: SEGV on unknown address 0x000000000010\n" + hostFrame +
         "    #1 0x7f in f() /src/copy/effects/vehicles.cpp:5:1 </src/build/planted-x.so.old>\n"
         "SUMMARY: AddressSanitizer: SEGV /src/simhost/world/world.cpp:208:59 in answerNearby\n",
     "AddressSanitizer", "SEGV", "", "", 0},
    {"a report without its summary", "garbage\n", "the sanitizer", "unknown", "", "", 0},
};

TEST(SanitizerReport, KindAndThePluginsFrame) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The reader gets nothing but the text, the module's name and the source root, so the
        // paths in the table need not exist on disk.
        const sim::SanitizerReport r = sim::readSanitizerReport(c.text, module, sources);
        EXPECT_EQ(r.tool, c.tool);
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.function, c.function);
        EXPECT_EQ(r.file, c.file);
        EXPECT_EQ(r.line, c.line);
    }
}

TEST(SanitizerReport, FailureLinesMessageKindAndReport) {
    const sim::SanitizerReport r = sim::readSanitizerReport(cases[1].text, module, sources);
    // Pins the layout in full: the finding in one line, then the same data as JSON after
    // "sanitizer: ", then the report with two spaces before each line. A stack frame that had four
    // spaces therefore has six here, and the last line has no newline after it.
    EXPECT_EQ(
        sim::sanitizerFailure(r),
        "AddressSanitizer: heap-use-after-free in refreshTrackedVehicles() at effects/vehicles.cpp:50\n"
        "sanitizer: {\"tool\":\"AddressSanitizer\",\"kind\":\"heap-use-after-free\",\"function\":"
        "\"refreshTrackedVehicles()\",\"file\":\"effects/vehicles.cpp\",\"line\":50}\n"
        "  ==9==ERROR: AddressSanitizer: heap-use-after-free on address 0x60\n"
        "      #0 0x7f in refreshTrackedVehicles() /src/copy/effects/vehicles.cpp:50:36 "
        "</src/build/planted-x.so>\n"
        "  freed by thread T2 here:\n"
        "      #0 0x55 in operator delete(void*, unsigned long) /llvm/asan_new_delete.cpp:172:3 </src/build/sim>\n"
        "      #1 0x7f in refreshTrackedVehicles() /src/copy/effects/vehicles.cpp:49:13 "
        "</src/build/planted-x.so>\n"
        "  SUMMARY: AddressSanitizer: heap-use-after-free /src/copy/effects/vehicles.cpp:50:36 in "
        "refreshTrackedVehicles()");
    // ASan's rule of ='s left out.
    EXPECT_EQ(sim::readSanitizerReport(cases[0].text, module, sources).firstLines.front(),
              "==9==ERROR: AddressSanitizer: stack-buffer-overflow on address 0x7f at pc 0x55 bp 0x7f sp 0x7f");
    // Only the first lines of a long report: the page's.
    std::string longText;
    // 40 lines, well over the 16 that are kept, and none of them a summary or a frame: the lines
    // are gathered even when nothing else can be read.
    for (int i = 0; i < 40; ++i) longText += "line " + std::to_string(i) + "\n";
    EXPECT_EQ(sim::readSanitizerReport(longText, module, sources).firstLines.size(), 16u);
}

// The run's record carries the finding as data: the run's own rule, the
// message the run ends with, and the sanitizer's object beside the fields
// of every failure.
TEST(SanitizerReport, InTheRunsRecord) {
    const sim::SanitizerReport r = sim::readSanitizerReport(cases[1].text, module, sources);
    // The step is added to the finished failure text, so "(frame 3)" lands at the end of its first
    // line and the JSON line below stays parseable. The frame is given a second time as a number,
    // and the empty site is what becomes null in the record.
    const sim::RunFailure failure{sim::RunFailureId::sanitizer, sim::inStep(sim::sanitizerFailure(r), 3), 3, "",
                                  sim::findingOf(r)};
    // ordered_json keeps the keys in the order they were written. The plain json type would sort
    // them, and the dump compared below would then start with "file" instead of "tool".
    const nlohmann::ordered_json record = nlohmann::ordered_json::parse(sim::runFailureJson(failure));
    EXPECT_EQ(record["rule"], "run.sanitizer");
    EXPECT_EQ(record["frame"], 3);
    // Only the message's first line, with the step; the JSON and the report's lines are found in
    // message alone.
    EXPECT_EQ(record["why"],
              "AddressSanitizer: heap-use-after-free in refreshTrackedVehicles() at "
              "effects/vehicles.cpp:50 (frame 3)");
    EXPECT_EQ(record["message"], failure.message);
    EXPECT_TRUE(record["site"].is_null());
    EXPECT_EQ(record["sanitizer"].dump(),
              "{\"tool\":\"AddressSanitizer\",\"kind\":\"heap-use-after-free\",\"function\":"
              "\"refreshTrackedVehicles()\",\"file\":\"effects/vehicles.cpp\",\"line\":50}");
    // The same object the side line of the message gives.
    const std::string side = "sanitizer: ";
    // The newline in front ties the search to the start of a line, so the words can't be matched
    // in the middle of one.
    const std::size_t at = failure.message.find("\n" + side);
    // Has to stop the test here: npos plus 1 wraps to 0, and the code below would go on to parse
    // from position 11 of the message.
    ASSERT_NE(at, std::string::npos);
    // Skips the newline and the 11 characters of "sanitizer: ", which leaves the opening brace as
    // the first character to parse.
    const std::size_t from = at + 1 + side.size();
    // The length runs to the next newline. Without that limit the report's own lines would follow
    // the object and the parser would throw.
    EXPECT_EQ(nlohmann::ordered_json::parse(failure.message.substr(from, failure.message.find('\n', from) - from)),
              record["sanitizer"]);
    // Without a finding, no such field.
    EXPECT_FALSE(nlohmann::ordered_json::parse(sim::runFailureJson(sim::runFailure(sim::RunFailureId::crash, "x", 0)))
                     .contains("sanitizer"));
}

}  // namespace
