// The shipped TrafficSurge.asi judged by the rules, not only compared with
// the native build: runs under Wine of the built-in cases, of an odd host
// (scenarios/odd_host.json) and of a few dozen seeded worlds, each trace
// judged record by record by trafficsurge-check's model. A fault in the
// sources that both builds carry fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "check.h"
#include "simhost/sources/cases.h"
#include "wine_run.h"

namespace {

struct Judged {
    int status = -1;  // the runner's
    check::Report report;
};

// Runs the shipped plugin with these scenario arguments and judges its trace.
Judged runAndJudge(const std::vector<std::string>& scenario, const std::string& tag) {
    const std::string trace = std::string(E2E_WORK_DIR) + "/checked-" + tag + ".jsonl";
    std::remove(trace.c_str());
    std::vector<std::string> args = {"Z:" + e2e::shippedPlugin(), "--"};
    args.insert(args.end(), scenario.begin(), scenario.end());
    args.insert(args.end(), {"--trace", "Z:" + trace});
    Judged j;
    j.status = e2e::runnerStatus(args);
    std::ifstream in(trace);
    j.report = check::checkTrace(in, tag + ".jsonl");
    return j;
}

std::set<std::string> missingFrom(const std::set<std::string>& seen, const std::set<std::string>& wanted) {
    std::set<std::string> missing;
    std::set_difference(wanted.begin(), wanted.end(), seen.begin(), seen.end(), std::inserter(missing, missing.end()));
    return missing;
}

// What each kind of run is there to hold. Between them they hold every
// condition the checker notes.
const std::set<std::string> oddHostHolds = {
    "negative handle", "dirty upper half", "clock set back",  "key state neither 0 nor down",
    "player on foot",  "player missing",   "negative health", "vehicle leaving the list"};
const std::set<std::string> seededWorldsHold = {
    "clock set back",  "key state neither 0 nor down", "player on foot",    "player missing",
    "negative health", "count of 100 or more",         "handle 0 reported", "vehicle leaving the list"};

class BuiltInCase : public ::testing::TestWithParam<std::string> {};

TEST_P(BuiltInCase, EveryCallAsTheRulesPrescribe) {
    const Judged j = runAndJudge({"--case", GetParam()}, "case-" + GetParam());
    ASSERT_EQ(j.status, 0);
    EXPECT_EQ(j.report.status, check::passed) << j.report.message;
    EXPECT_GT(j.report.verdict.frames, 0);
}

INSTANTIATE_TEST_SUITE_P(Rules, BuiltInCase, ::testing::ValuesIn(sim::builtinCaseNames()),
                         [](const auto& info) { return info.param; });

TEST(Rules, TheOddHostIsServedAsTheRulesPrescribe) {
    const Judged j = runAndJudge({E2E_SOURCE_DIR "/scenarios/odd_host.json"}, "odd-host");
    ASSERT_EQ(j.status, 0);
    EXPECT_EQ(j.report.status, check::passed) << j.report.message;
    EXPECT_GE(j.report.verdict.activeFrames, 20);
    EXPECT_EQ(j.report.verdict.launches, 2);
    EXPECT_EQ(missingFrom(j.report.seen, oddHostHolds), std::set<std::string>{});
}

TEST(Rules, SeededWorldsAreServedAsTheRulesPrescribe) {
    constexpr int seeds = 32;
    constexpr int parallel = 8;
    std::vector<Judged> judged(seeds);
    std::atomic<int> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < parallel; ++w)
        workers.emplace_back([&] {
            for (int s; (s = next++) < seeds;)
                judged[s] = runAndJudge({"--random", std::to_string(s + 1), "--frames", "300"},
                                        "seed-" + std::to_string(s + 1));
        });
    for (std::thread& t : workers) t.join();

    std::set<std::string> seen;
    int activeFrames = 0;
    for (int s = 0; s < seeds; ++s) {
        SCOPED_TRACE("seed " + std::to_string(s + 1));
        EXPECT_EQ(judged[s].status, 0);
        EXPECT_EQ(judged[s].report.status, check::passed) << judged[s].report.message;
        EXPECT_EQ(judged[s].report.verdict.frames, 300);
        seen.insert(judged[s].report.seen.begin(), judged[s].report.seen.end());
        activeFrames += judged[s].report.verdict.activeFrames;
    }
    EXPECT_EQ(missingFrom(seen, seededWorldsHold), std::set<std::string>{});
    EXPECT_GT(activeFrames, seeds * 100) << "the effect is on in too few frames to judge its pass";

    std::set<std::string> both = oddHostHolds;
    both.insert(seededWorldsHold.begin(), seededWorldsHold.end());
    const std::vector<std::string>& all = check::conditionNames();
    EXPECT_EQ(both, std::set<std::string>(all.begin(), all.end()));
}

}  // namespace
