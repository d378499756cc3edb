// A run's own failures: one table of ids, each worded once, and the record
// each becomes.
#include "simhost/run/run_failure.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

namespace {

// Every id but none has a rule of its own under "run." and a sentence; the
// table is what the record's rule and requirement come from.
TEST(RunFailure, EveryIdHasItsOwnRuleAndSentence) {
    // Gathers the rules seen so far: insert gives false in its second member for one already
    // there, so two ids sharing a rule fail at the later one.
    std::set<std::string> rules;
    // Starts at 1 because the entry at 0 is not held to these checks; the rule of none is empty,
    // as checked after the loop, and would fail the prefix test.
    for (std::size_t i = 1; i < std::size(sim::runFailureKinds); ++i) {
        const sim::RunFailureKind& kind = sim::runFailureKinds[i];
        SCOPED_TRACE(std::string(kind.rule));
        // With a start position of 0, rfind can match only at the very beginning, so this is a
        // starts-with check.
        EXPECT_EQ(kind.rule.rfind("run.", 0), 0u);
        // The prefix "run." is 4 characters long, so a longer rule has a name after it.
        EXPECT_GT(kind.rule.size(), 4u);
        EXPECT_TRUE(rules.insert(std::string(kind.rule)).second) << "twice";
        EXPECT_FALSE(kind.sentence.empty());
        EXPECT_EQ(kind.sentence.back(), '.');
        // The text has two lines so that why and message can be told apart: why stops at the
        // newline and gives "what", while message keeps both lines. The call number is not passed
        // in and is expected to be 0.
        const rules::Failure record = sim::failureRecord(sim::runFailure(kind.id, "what\nmore", 4, "x.asi+0x10"));
        EXPECT_EQ(record.rule, kind.rule);
        EXPECT_EQ(record.requirement, kind.sentence);
        EXPECT_EQ(record.frame, 4);
        EXPECT_EQ(record.call, 0u);
        EXPECT_EQ(record.why, "what");
        EXPECT_EQ(record.message, "what\nmore");
        EXPECT_EQ(record.site, "x.asi+0x10");
    }
    EXPECT_EQ(sim::kindOf(sim::RunFailureId::none).rule, "");
}

// The words both paths end a run with, pinned where tests and pages read them.
TEST(RunFailure, Words) {
    // Each pair holds the text made and the text expected. stepLoad and stepUnload stand where a
    // frame number would and read "at load" and "at unload". In a fault's text the verb and
    // address are optional: a null verb gives "on 0x7f00", and no address leaves the phrase out.
    // inStep puts the step at the end of the first line, not of the whole text, and unknownNative
    // keeps the leading zero, to 16 hex digits.
    const std::pair<std::string, std::string> cases[] = {
        {sim::notReturned(10, 2), "the plugin did not return to the host within 10 s (frame 2)"},
        {sim::notReturned(3, sim::stepLoad), "the plugin did not return to the host within 3 s (at load)"},
        {sim::memoryPassed(64, sim::stepUnload), "the plugin's process passed 64 MB (at unload)"},
        {sim::tooManyCalls(19), "more than 1000000 calls in frame 19"},
        {sim::stackGuardOverrun("m.so+0x11bb"),
         "the stack guard: a buffer on the plugin's stack was overrun, at m.so+0x11bb"},
        {sim::faultText(sim::CpuFault::accessViolation, "m.so+0x1", "writing", 0x10),
         "access violation writing 0x10 at m.so+0x1"},
        {sim::faultText(sim::CpuFault::accessViolation, "m.so+0x1"), "access violation at m.so+0x1"},
        {sim::faultText(sim::CpuFault::busError, "m.so+0x1", nullptr, 0x7f00), "bus error on 0x7f00 at m.so+0x1"},
        {sim::faultText(sim::CpuFault::illegalInstruction, "0x10"), "illegal instruction at 0x10"},
        {sim::faultText(sim::CpuFault::integerDivision, "a+0x2"), "integer division by zero at a+0x2"},
        {sim::faultText(sim::CpuFault::stackOverflow, "a+0x2"), "stack overflow at a+0x2"},
        {sim::processEnded(7, 2), "the plugin ended the process with status 7 (frame 2)"},
        {sim::processEnded(std::nullopt, 2), "the plugin ended the process (frame 2)"},
        {sim::calledAbort(sim::stepLoad), "the plugin called abort (at load)"},
        {sim::scriptStopped(1, 5), "the script stopped after 1 of 5 frames"},
        {sim::unknownNative(0, 0x0123456789ABCDEFu),
         "frame 0: the plugin called a native that is not in the table: 0x0123456789ABCDEF"},
        {sim::inStep("first\nsecond", 3), "first (frame 3)\nsecond"},
        {sim::inStep("only", sim::stepLoad), "only (at load)"},
    };
    for (const auto& [got, expected] : cases) EXPECT_EQ(got, expected);
}

}  // namespace
