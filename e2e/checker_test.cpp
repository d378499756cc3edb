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
#include "simhost/sources/random_world.h"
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

// The classes of edges and odd answers (rules/coverage.h) a judged trace reached.
std::set<std::string> reachedBy(const check::Report& report) {
    std::set<std::string> reached;
    for (const rules::ReachClass& c : rules::reachClasses)
        if (report.verdict.coverage[c.id]) reached.insert(std::string(c.name));
    return reached;
}

// What the odd host is there to hold, some of it no seeded world's: negative
// handles for the local character, results' upper halves. The seeded worlds
// together reach every class.
const std::set<std::string> oddHostHolds = {"handle.negative", "result.upperHalf", "clock.back",
                                            "key.oddDown",     "character.onFoot", "character.missing",
                                            "health.negative", "list.vehicleGone"};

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
    EXPECT_EQ(missingFrom(reachedBy(j.report), oddHostHolds), std::set<std::string>{});
}

TEST(Rules, SeededWorldsAreServedAsTheRulesPrescribe) {
    constexpr int seeds = 32;
    constexpr int parallel = 8;
    // Seeds that draw a TrafficSurge.ini of their own among them: the
    // trace's tuning record holds the values in force, which the checker
    // judges by.
    std::vector<std::uint64_t> seed;
    int withIni = 0;
    for (std::uint64_t s = 1; seed.size() < seeds; ++s) {
        seed.push_back(s);
        withIni += sim::drawTuningIni(s).has_value();
    }
    ASSERT_GT(withIni, 0) << "no seed of the first " << seeds << " draws an INI";
    std::vector<Judged> judged(seeds);
    std::atomic<int> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < parallel; ++w)
        workers.emplace_back([&] {
            for (int s; (s = next++) < seeds;)
                judged[s] = runAndJudge({"--random", std::to_string(seed[s]), "--frames", "1000"},
                                        "seed-" + std::to_string(seed[s]));
        });
    for (std::thread& t : workers) t.join();

    std::set<std::string> seen;
    int activeFrames = 0;
    for (int s = 0; s < seeds; ++s) {
        SCOPED_TRACE("seed " + std::to_string(seed[s]));
        EXPECT_EQ(judged[s].status, 0);
        EXPECT_EQ(judged[s].report.status, check::passed) << judged[s].report.message;
        EXPECT_EQ(judged[s].report.verdict.frames, 1000);
        const std::set<std::string> reached = reachedBy(judged[s].report);
        seen.insert(reached.begin(), reached.end());
        activeFrames += judged[s].report.verdict.activeFrames;
    }
    std::set<std::string> all;
    for (const rules::ReachClass& c : rules::reachClasses) all.insert(std::string(c.name));
    EXPECT_EQ(missingFrom(seen, all), std::set<std::string>{});
    EXPECT_GT(activeFrames, seeds * 300) << "the effect is on in too few frames to judge its pass";
}

}  // namespace
