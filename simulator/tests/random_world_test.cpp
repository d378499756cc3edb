// Seeded worlds: the same seed gives the same run, and a few dozen seeds
// together meet every odd answer a real host might give and every edge of
// the rules' thresholds, each with the plugin there to see it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "plugin/settings.h"
#include "rules/rules.h"
#include "simhost/sources/random_world.h"
#include "simhost/trace/trace.h"
#include "tests/fixture.h"

namespace {

// One run through the plugin linked into this program, from a fresh load.
std::vector<sim::Call> runNative(const sim::Scenario& scenario) {
    // The plugin linked into the program keeps its state between calls, so it is reset before the
    // run, to start as a fresh load, and again after it, so that nothing carries over into the
    // next test in the process.
    resetPluginState();
    sim::Host host;
    sim::runScenario(host, scenario, DllMain);
    resetPluginState();
    // These are EXPECT and not ASSERT because gtest's ASSERT macros return without a value, which
    // a function that returns the calls cannot do.
    EXPECT_FALSE(host.unknownNative);
    // The host's frame counter must have reached the length asked for, so a run that stopped early
    // fails here even if its trace looks plausible.
    EXPECT_EQ(host.frame, scenario.frames);
    return host.calls;
}

// Two runs are compared through their trace text, one line per call in call order, so an extra,
// missing or reordered call makes them differ just as a changed value does.
std::vector<std::string> traceOf(const std::vector<sim::Call>& calls) {
    std::vector<std::string> lines;
    for (const sim::Call& call : calls) lines.push_back(sim::traceLine(call));
    return lines;
}

TEST(RandomWorld, ASeedGivesOneRunOfTheFramesAskedForAndOtherSeedsOthers) {
    struct Case {
        const char* name;
        std::uint64_t first, second;  // the seeds of two runs, each from a fresh load
        int frames;                   // 0: the default length
        bool oneScenario;             // both runs from the very same Scenario
        bool same;                    // whether the two traces are equal
    };
    const Case cases[] = {
        {"seed 1 twice", 1, 1, 200, false, true},
        {"seed 99 twice", 99, 99, 123, false, true},
        {"seed 0xDEADBEEF twice", 0xDEADBEEF, 0xDEADBEEF, 200, false, true},
        // A scenario keeps no state of its own between runs.
        {"one scenario of seed 5 run twice", 5, 5, 150, true, true},
        {"seeds 1 and 2", 1, 2, 100, false, false},
        {"seeds 3 and 4 at the default length", 3, 4, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A frame count of 0 picks the call without a length, so randomScenario's own default
        // applies; the expected number of waits below follows the same rule.
        auto make = [&](std::uint64_t seed) {
            return c.frames ? sim::randomScenario(seed, c.frames) : sim::randomScenario(seed);
        };
        const sim::Scenario first = make(c.first);
        const auto firstCalls = runNative(first);
        // With oneScenario set, the second run reuses the object the first run has already been
        // through, so anything the first run left behind in it would show up as a different trace.
        const auto secondCalls = runNative(c.oneScenario ? first : make(c.second));
        // Each run is as long as asked: one wait per frame.
        const long frames = c.frames ? c.frames : sim::defaultRandomFrames;
        auto waits = [](const std::vector<sim::Call>& calls) {
            return std::count_if(calls.begin(), calls.end(),
                                 [](const sim::Call& call) { return call.fn == sim::Fn::scriptWait; });
        };
        EXPECT_EQ(waits(firstCalls), frames);
        EXPECT_EQ(waits(secondCalls), frames);
        // The traces are compared down to one bool, so the same line serves both the cases that
        // must match and the cases that must differ.
        EXPECT_EQ(traceOf(firstCalls) == traceOf(secondCalls), c.same);
    }
}

// Each seed's world takes on the host's ways on its own: each is on in some
// seeds and off in others, and the seed's world holds what the draw gives.
TEST(RandomWorld, EachSeedDrawsTheHostsWaysOfItsOwn) {
    int upper = 0, shared = 0, filled = 0;
    std::set<std::uint32_t> patterns;
    constexpr int seeds = 400;
    for (std::uint64_t seed = 1; seed <= seeds; ++seed) {
        sim::World drawn;
        sim::drawHostBehaviours(seed, drawn);
        const sim::Scenario scenario = sim::randomScenario(seed, 2);
        EXPECT_EQ(scenario.world.upperHalfSeed, drawn.upperHalfSeed) << "seed " << seed;
        EXPECT_EQ(scenario.world.sharedResult, drawn.sharedResult) << "seed " << seed;
        EXPECT_EQ(scenario.world.stackPattern, drawn.stackPattern) << "seed " << seed;
        upper += drawn.upperHalfSeed != 0;
        shared += drawn.sharedResult;
        filled += drawn.stackPattern != 0;
        if (drawn.stackPattern) patterns.insert(drawn.stackPattern);
    }
    // About a quarter of the seeds each.
    for (int on : {upper, shared, filled}) {
        EXPECT_GT(on, seeds / 8);
        EXPECT_LT(on, seeds / 2);
    }
    EXPECT_EQ(patterns, (std::set<std::uint32_t>{0xCCCCCCCCu, 0xA5A5A5A5u, 0x7FFFFFFFu, 99u}));
}

// About a third of the seeds lay entities in two roles on their worlds for
// windows of frames: the player driving a car of the street answer (seat 0
// is the local character), riding in one beside another driver, driving
// their own car; a car's occupant answered with a listed car's handle; an
// existence answered as gone once. Each kind in some seeds; and while the
// player sits in another car than their own, it is one the street answer
// lists, and their own car's seat 0 is theirs only while they sit in it.
TEST(RandomWorld, SomeSeedsLayTwoRolesOnTheirWorlds) {
    constexpr int seeds = 60, frames = 400;
    constexpr std::int32_t player = 1, playerCar = 100;
    enum { drives, rides, drivesOwn, carOccupant, gone, kinds };
    std::array<int, kinds> seedsWith{};
    int seedsWithAny = 0, framesElsewhere = 0;
    for (std::uint64_t seed = 1; seed <= seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const sim::Scenario scenario = sim::randomScenario(seed, frames);
        sim::World w = scenario.world;
        std::array<bool, kinds> met{};
        for (int f = 0; f < frames; ++f) {
            scenario.beforeFrame(f, w);
            const auto listed = [&](std::int32_t h) {
                const auto street = w.nearby.find(player);
                return street != w.nearby.end() &&
                       std::count(street->second.handles.begin(), street->second.handles.end(), h) > 0;
            };
            const auto seatOf = [&](std::int32_t car) {
                const auto it = w.entities.find(car);
                return it == w.entities.end() || it->second.seatCheck != 1 ? 0 : it->second.seatOccupant;
            };
            for (const auto& [key, answers] : w.answerLists) met[gone] |= key.first == natives::entityExists;
            for (std::int32_t car = 101; car <= 140; ++car)
                if (listed(car) && listed(seatOf(car)) && seatOf(car) >= 101 && seatOf(car) <= 140)
                    met[carOccupant] = true;
            const auto me = w.entities.find(player);
            if (w.localCharacter != player || me == w.entities.end()) continue;
            const std::int32_t in = me->second.vehicle;
            if (seatOf(playerCar) == player) {
                EXPECT_EQ(in, playerCar) << "frame " << f;
                met[drivesOwn] = true;
            }
            if (in != 0 && in != playerCar) {
                ++framesElsewhere;
                EXPECT_TRUE(listed(in)) << "frame " << f << ": the player in car " << in;
                met[seatOf(in) == player ? drives : rides] = true;
            }
        }
        bool any = false;
        for (int k = 0; k < kinds; ++k) {
            seedsWith[k] += met[k];
            any |= met[k];
        }
        seedsWithAny += any;
    }
    for (int k = 0; k < kinds; ++k) EXPECT_GT(seedsWith[k], 0) << "kind " << k;
    EXPECT_GT(seedsWithAny, seeds / 6);
    EXPECT_LT(seedsWithAny, seeds / 2);
    EXPECT_LT(framesElsewhere, seeds * frames / 4);
}

TEST(RandomWorld, RngIsSplitmix64) {
    // The published first output of splitmix64 seeded with 0.
    sim::Rng rng{0};
    EXPECT_EQ(rng.next(), 0xE220A8397B1DCDAFull);
    // Both ends of range are allowed results, so range(-3, 4) has eight possible values, while
    // unit may return 0 but must stay below 1. The loop checks the bounds only, not that each
    // value turns up.
    for (int i = 0; i < 1000; ++i) {
        const int v = rng.range(-3, 4);
        EXPECT_GE(v, -3);
        EXPECT_LE(v, 4);
        const float u = rng.unit();
        EXPECT_GE(u, 0.0f);
        EXPECT_LT(u, 1.0f);
    }
}

// Skipping draws leaves the generator where drawing them would: a seeded
// world skips a frame's unused shuffle this way and must still come out as
// if it had drawn it.
TEST(RandomWorld, RngSkipIsThatManyDraws) {
    struct Case {
        std::uint64_t seed;
        std::uint64_t draws;
    };
    // The first case skips nothing and must leave the seed untouched. The all-ones seed makes the
    // 64-bit state wrap on its first step, since splitmix64 adds a constant to the state on each
    // draw, modulo 2 to the 64th.
    const Case cases[] = {{0, 0}, {0, 1}, {1, 45}, {42, 1000}, {0xFFFFFFFFFFFFFFFFull, 3}, {0x9E3779B97F4A7C15ull, 64}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "seed " << c.seed << ", " << c.draws << " draws");
        sim::Rng drawn{c.seed}, skipped{c.seed};
        for (std::uint64_t i = 0; i < c.draws; ++i) drawn.next();
        skipped.skip(c.draws);
        EXPECT_EQ(skipped.state, drawn.state);
        EXPECT_EQ(skipped.next(), drawn.next());
    }
}

// Reading the calls.
using Calls = std::vector<sim::Call>;
// Only the low 32 bits of a slot carry a handle, and the upper half may hold anything. Going
// through uint32_t drops that half first: 0xDEADBEEF00000005 gives 5, and a low half of 0xFFFFFFFF
// gives -1.
std::int32_t asHandle(std::uint64_t slot) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(slot)); }
// A call without a result reads as 0, the same as a real answer of 0, so the predicates below test
// the call's name as well before they give a 0 a meaning.
std::uint32_t result32(const sim::Call& c) { return c.result.empty() ? 0 : static_cast<std::uint32_t>(c.result[0]); }
using sim::slotFloat;
// The pointers lead into the caller's vector, which must outlive them and must not grow meanwhile.
// Order is kept, so neighbours here are natives that followed each other with no other native
// between, even if a key, clock or wait call was.
std::vector<const sim::Call*> nativesOf(const Calls& calls) {
    std::vector<const sim::Call*> n;
    for (const sim::Call& c : calls)
        if (c.fn == sim::Fn::native) n.push_back(&c);
    return n;
}
bool anyNative(const Calls& calls, const std::function<bool(const sim::Call&)>& p) {
    for (const sim::Call* c : nativesOf(calls))
        if (p(*c)) return true;
    return false;
}
// A pair of natives in a row, within one frame.
bool anyPair(const Calls& calls, const std::function<bool(const sim::Call&, const sim::Call&)>& p) {
    const auto n = nativesOf(calls);
    // The frame test keeps the last native of one frame from pairing with the first of the next.
    // Writing i + 1 < size, not i < size - 1, matters for an empty list, where the unsigned
    // subtraction would wrap to a huge bound.
    for (std::size_t i = 0; i + 1 < n.size(); ++i)
        if (n[i]->frame == n[i + 1]->frame && p(*n[i], *n[i + 1])) return true;
    return false;
}
// One component of the wanted kind is enough. The kind is one of the FP_ constants of fpclassify,
// which tells NaN, infinite and subnormal values apart where ordinary comparisons would not.
bool vectorResult(const sim::Call& c, const char* name, int kind) {
    if (c.name != name) return false;
    for (std::uint64_t slot : c.result)
        if (std::fpclassify(slotFloat(slot)) == kind) return true;
    return false;
}
// Gives the handles that both the count and the written entries cover. With five entries, a count
// of 2 gives two handles, a count of 120 gives five, and a count of -5 gives none. The test for
// count > 0 has to come before the cast to size_t, which would turn a negative count into a huge
// one.
std::vector<std::int32_t> readEntries(const sim::Call& c) {
    const std::int32_t count = static_cast<std::int32_t>(result32(c));
    std::vector<std::int32_t> e;
    for (std::size_t i = 0; count > 0 && i < c.entries.size() && i < static_cast<std::size_t>(count); ++i)
        e.push_back(c.entries[i]);
    return e;
}
std::vector<std::pair<int, std::uint64_t>> clockReadings(const Calls& calls) {
    std::vector<std::pair<int, std::uint64_t>> r;
    for (const sim::Call& c : calls)
        if (c.fn == sim::Fn::GetSystemTimeAsFileTime) r.push_back({c.frame, c.fileTime});
    return r;
}
std::vector<std::int16_t> keyResults(const Calls& calls) {
    std::vector<std::int16_t> r;
    for (const sim::Call& c : calls)
        if (c.fn == sim::Fn::GetAsyncKeyState) r.push_back(c.keyResult);
    return r;
}
// A frame counts as active if it made at least one native call. Key, clock and wait calls are of
// other kinds, so a frame that does nothing but poll is left out.
std::set<int> effectFrames(const Calls& calls) {
    std::set<int> f;
    for (const sim::Call* c : nativesOf(calls)) f.insert(c->frame);
    return f;
}

constexpr std::int64_t tapWindowTicks = rules::limits::tapWindowTicks;

// One thing a run may meet: the text for the failure message, and a predicate that decides from
// the recorded calls alone, without access to the world or the plugin.
struct Meeting {
    const char* what;
    std::function<bool(const Calls&)> met;
};

const Meeting meetings[] = {
    {"a local character that does not exist",
     [](const Calls& c) {
         return anyPair(c, [](const sim::Call& a, const sim::Call& b) {
             // The handle is matched too, so that the check is known to be about the character
             // just returned. The names are tested first because args[0] and result[0] may be read
             // only on calls that have them.
             return a.name == "localCharacter" && b.name == "entityExists" &&
                    asHandle(b.args[0]) == asHandle(a.result[0]) && result32(b) == 0;
         });
     }},
    {"a negative local character that exists",
     [](const Calls& c) {
         return anyPair(c, [](const sim::Call& a, const sim::Call& b) {
             return a.name == "localCharacter" && b.name == "entityExists" && asHandle(a.result[0]) < 0 &&
                    asHandle(b.args[0]) == asHandle(a.result[0]) && result32(b) != 0;
         });
     }},
    {"the local character or its vehicle INT32_MIN",
     [](const Calls& c) {
         return anyNative(c, [](const sim::Call& n) {
             return (n.name == "localCharacter" || n.name == "vehicleOfCharacter") &&
                    asHandle(n.result[0]) == std::numeric_limits<std::int32_t>::min();
         });
     }},
    {"a negative vehicle the local character sits in",
     [](const Calls& c) {
         return anyNative(c, [](const sim::Call& n) {
             return n.name == "vehicleOfCharacter" && asHandle(n.args[0]) < 0 && asHandle(n.result[0]) < 0;
         });
     }},
    {"handle 0 in a nearby answer",
     [](const Calls& c) {
         return anyNative(c, [](const sim::Call& n) {
             // This runs for every native before its name is tested, which works because a call
             // without a result has a count of 0 and so gives an empty list.
             const auto e = readEntries(n);
             return n.name == "nearbyVehicles" && std::count(e.begin(), e.end(), 0) > 0;
         });
     }},
    {"the same handle twice in one answer",
     [](const Calls& c) {
         return anyNative(c, [](const sim::Call& n) {
             const auto e = readEntries(n);
             // A set drops repeats, so it comes out smaller than the list if a handle occurs
             // twice: 7, 9, 7 leaves two of three.
             return n.name == "nearbyVehicles" && std::set<std::int32_t>(e.begin(), e.end()).size() < e.size();
         });
     }},
    {"a count of 0 or less with handles written",
     [](const Calls& c) {
         return anyNative(c, [](const sim::Call& n) {
             // This looks at the raw entries, since readEntries gives an empty list for such a
             // count.
             return n.name == "nearbyVehicles" && static_cast<std::int32_t>(result32(n)) <= 0 && !n.entries.empty();
         });
     }},
    {"a count above 100",
     [](const Calls& c) {
         return anyNative(c, [](const sim::Call& n) {
             return n.name == "nearbyVehicles" && static_cast<std::int32_t>(result32(n)) > 100;
         });
     }},
    {"a count below the handles written",
     [](const Calls& c) {
         return anyNative(c, [](const sim::Call& n) {
             const std::int32_t count = static_cast<std::int32_t>(result32(n));
             // A count of 0 would also be below the number of entries, but it belongs to the case
             // of 0 or less above, so it is shut out here.
             return n.name == "nearbyVehicles" && count > 0 && static_cast<std::size_t>(count) < n.entries.size();
         });
     }},
    {"health negative as a signed number",
     [](const Calls& c) {
         return anyNative(c, [](const sim::Call& n) {
             return n.name == "entityHealth" && static_cast<std::int32_t>(result32(n)) < 0;
         });
     }},
    {"a NaN velocity",
     [](const Calls& c) {
         return anyNative(c, [](const sim::Call& n) { return vectorResult(n, "entityVelocity", FP_NAN); });
     }},
    {"an infinite velocity",
     [](const Calls& c) {
         return anyNative(c, [](const sim::Call& n) { return vectorResult(n, "entityVelocity", FP_INFINITE); });
     }},
    {"a denormal velocity",
     [](const Calls& c) {
         return anyNative(c, [](const sim::Call& n) { return vectorResult(n, "entityVelocity", FP_SUBNORMAL); });
     }},
    {"a NaN position",
     [](const Calls& c) {
         return anyNative(c, [](const sim::Call& n) { return vectorResult(n, "entityPosition", FP_NAN); });
     }},
    {"an infinite position",
     [](const Calls& c) {
         return anyNative(c, [](const sim::Call& n) { return vectorResult(n, "entityPosition", FP_INFINITE); });
     }},
    {"a denormal position",
     [](const Calls& c) {
         return anyNative(c, [](const sim::Call& n) { return vectorResult(n, "entityPosition", FP_SUBNORMAL); });
     }},
    {"a key state nonzero without the down bit",
     [](const Calls& c) {
         for (std::int16_t r : keyResults(c))
             if (r != 0 && (static_cast<std::uint16_t>(r) & 0x8000) == 0) return true;
         return false;
     }},
    {"the clock set back",
     [](const Calls& c) {
         const auto r = clockReadings(c);
         for (std::size_t i = 1; i < r.size(); ++i)
             if (r[i].second < r[i - 1].second) return true;
         return false;
     }},
    {"the clock jumping forward past the tap window",
     [](const Calls& c) {
         const auto r = clockReadings(c);
         for (std::size_t i = 1; i < r.size(); ++i)
             if (static_cast<std::int64_t>(r[i].second - r[i - 1].second) > tapWindowTicks) return true;
         return false;
     }},
    {"the key held down longer than the tap window",
     [](const Calls& c) {
         // Key readings and clock readings come one each per frame.
         const auto keys = keyResults(c);
         const auto clock = clockReadings(c);
         std::size_t start = 0;
         for (std::size_t i = 0; i < keys.size() && i < clock.size(); ++i) {
             if (keys[i] == 0) {
                 // The next reading is the earliest that can begin a new press. As start never
                 // passes i when a nonzero key is reached, clock[start] below stays within the
                 // list.
                 start = i + 1;
                 continue;
             }
             if (static_cast<std::int64_t>(clock[i].second - clock[start].second) > tapWindowTicks) return true;
         }
         return false;
     }},
    {"the effect switched on, off and on again",
     [](const Calls& c) {
         const std::set<int> on = effectFrames(c);
         int switchesOn = 0;
         // A frame whose predecessor was not active begins a new stretch. Active frames 3, 4, 5, 9
         // and 10 give two beginnings, 3 and 9, which also proves an off period between them.
         for (int f : on) switchesOn += on.count(f - 1) ? 0 : 1;
         return switchesOn >= 2;
     }},
    {"the player's death and launch",
     [](const Calls& c) {
         return anyPair(c, [](const sim::Call& a, const sim::Call& b) {
             return a.name == "entityHealth" && result32(a) == 0 && b.name == "setEntityVelocity" &&
                    slotFloat(b.args[3]) == builtTuning.launchLift;
         });
     }},
    {"a listed vehicle gone",
     [](const Calls& c) {
         const auto n = nativesOf(c);
         // An existence check counts only if the native just before it was one too. The check that
         // directly follows localCharacter is thereby left to the entry for a missing character.
         for (std::size_t i = 1; i < n.size(); ++i)
             if (n[i]->name == "entityExists" && result32(*n[i]) == 0 && n[i - 1]->name == "entityExists") return true;
         return false;
     }},
    {"a vehicle newly reported",
     [](const Calls& c) {
         std::set<std::int32_t> seen;
         int firstFrame = -1;
         for (const sim::Call* n : nativesOf(c)) {
             if (n->name != "nearbyVehicles") continue;
             if (firstFrame < 0) firstFrame = n->frame;
             for (std::int32_t h : readEntries(*n)) {
                 // Answers in the first frame that has one only fill the set, as everything is new
                 // then. From later frames on, a handle not seen before counts as newly reported.
                 if (n->frame > firstFrame && !seen.count(h)) return true;
                 seen.insert(h);
             }
         }
         return false;
     }},
    {"vehicles near a seat-0 occupant",
     [](const Calls& c) {
         return anyPair(c, [](const sim::Call& a, const sim::Call& b) {
             return a.name == "seatOccupant" && asHandle(a.result[0]) != 0 && b.name == "nearbyVehicles" &&
                    asHandle(b.args[0]) == asHandle(a.result[0]) && !b.entries.empty();
         });
     }},
    {"an aircraft in range, its engine cut",
     [](const Calls& c) { return anyNative(c, [](const sim::Call& n) { return n.name == "setEngineHealth"; }); }},
    {"an aircraft out of range",
     [](const Calls& c) {
         const auto n = nativesOf(c);
         // The pattern takes three natives in a row: a model test that said yes, a position
         // reading, and then something other than the engine cut. The loop bounds leave a
         // neighbour on both sides of i.
         for (std::size_t i = 1; i + 1 < n.size(); ++i)
             if (n[i]->name == "entityPosition" &&
                 (n[i - 1]->name == "isHelicopterModel" || n[i - 1]->name == "isPlaneModel") &&
                 result32(*n[i - 1]) != 0 && n[i + 1]->name != "setEngineHealth")
                 return true;
         return false;
     }},
    {"a damaged vehicle thrown",
     [](const Calls& c) {
         return anyPair(c, [](const sim::Call& a, const sim::Call& b) {
             return a.name == "isOnAllWheels" && result32(a) != 0 && b.name == "entityVelocity";
         });
     }},
    {"a damaged vehicle off its wheels",
     [](const Calls& c) {
         return anyNative(c, [](const sim::Call& n) { return n.name == "isOnAllWheels" && result32(n) == 0; });
     }},
    {"the player on foot",
     [](const Calls& c) {
         return anyPair(c, [](const sim::Call& a, const sim::Call& b) {
             return a.name == "entityExists" && result32(a) != 0 && b.name == "isCharacterInAnyVehicle" &&
                    result32(b) == 0;
         });
     }},
    {"a vehicle sped up",
     [](const Calls& c) {
         return anyPair(c, [](const sim::Call& a, const sim::Call& b) {
             return a.name == "entityVelocity" && b.name == "setEntityVelocity";
         });
     }},
};

// Each seed's world has a mix of its own (which features and odd answers
// it has, and how often): no one seed need meet every anomaly, but a few
// dozen together meet them all, each reaching the edges of the rules'
// thresholds as the rules' model counts them, and the seeds differ in what
// they meet.
TEST(RandomWorldMeets, EveryAnomalyAndEveryEdgeAmongTheSeeds) {
    constexpr int seeds = 32;
    std::vector<int> metBy(std::size(meetings), 0);
    std::set<std::vector<bool>> mixes;
    rules::Coverage reached;
    std::set<std::size_t> aircraftCounts;
    for (std::uint64_t seed = 1; seed <= seeds; ++seed) {
        const Calls calls = runNative(sim::randomScenario(seed, 1000));
        std::vector<bool> met;
        for (std::size_t i = 0; i < std::size(meetings); ++i) {
            met.push_back(meetings[i].met(calls));
            metBy[i] += met.back() ? 1 : 0;
        }
        mixes.insert(met);
        const rules::RunVerdict verdict = rules::judgeRun(calls);
        EXPECT_FALSE(verdict.violation) << "seed " << seed << ": " << verdict.violation->message;
        EXPECT_FALSE(verdict.unjudgeable) << "seed " << seed;
        for (std::size_t i = 0; i < rules::reachCount; ++i) reached.times[i] += verdict.coverage.times[i];
        // The aircraft a world has: those whose model test said yes (the
        // plane test comes after the helicopter test's no).
        std::set<std::int32_t> flying;
        const auto n = nativesOf(calls);
        for (std::size_t i = 2; i < n.size(); ++i) {
            const bool helicopter = n[i]->name == "isHelicopterModel" && n[i - 1]->name == "entityModel";
            const bool plane = n[i]->name == "isPlaneModel" && n[i - 2]->name == "entityModel";
            if ((helicopter || plane) && result32(*n[i]) != 0)
                flying.insert(asHandle((helicopter ? n[i - 1] : n[i - 2])->args[0]));
        }
        aircraftCounts.insert(flying.size());
    }
    for (std::size_t i = 0; i < std::size(meetings); ++i) EXPECT_GT(metBy[i], 0) << "no seed met " << meetings[i].what;
    EXPECT_LT(*std::min_element(metBy.begin(), metBy.end()), seeds) << "every seed met every anomaly: one mix for all";
    EXPECT_GT(mixes.size(), static_cast<std::size_t>(seeds / 2)) << "the seeds met much the same anomalies";
    // Worlds with nothing flying and worlds with every aircraft.
    EXPECT_TRUE(aircraftCounts.count(0)) << "every world had aircraft";
    EXPECT_TRUE(aircraftCounts.count(5)) << "no world had all five aircraft";
    for (const rules::ReachClass& c : rules::reachClasses) EXPECT_GT(reached[c.id], 0u) << "no seed reached " << c.name;
}

// The checks above can fail: a quiet world meets none of the anomalies.
TEST(RandomWorldMeets, AQuietWorldMeetsNone) {
    sim::Scenario quiet;
    quiet.frames = 300;
    quiet.world.localCharacter = 1;
    quiet.world.entity(1).inAnyVehicle = 1;
    quiet.world.entity(1).vehicle = 10;
    quiet.world.entity(10);
    quiet.beforeFrame = [](int frame, sim::World& w) {
        // A frame advances the clock by 166667 ticks, about 16.7 ms, far below the 15,000,000 of
        // the tap window, and never sets it back.
        w.fileTime = 0x01DC000000000000ull + static_cast<std::uint64_t>(frame) * 166667;
        // The key is down in frame 1 alone, with -32768 being just the top bit of the 16-bit
        // state. That one tap is too short to count as held and cannot switch the effect on twice.
        w.keys[107] = frame == 1 ? -32768 : 0;
    };
    const Calls calls = runNative(quiet);
    int met = 0;
    for (const Meeting& m : meetings) met += m.met(calls) ? 1 : 0;
    EXPECT_EQ(met, 0);
}

}  // namespace

// About one seed in eight draws a TrafficSurge.ini of its own: every value it
// gives reads without a complaint, lies within its row's bounds, and between
// them the seeds retune every key but the toggle key often, a bound now and
// then. The draw is the seed's alone: the same seed, the same file.
TEST(RandomWorld, SomeSeedsDrawATuningOfTheirOwn) {
    constexpr int seeds = 800;
    int drawn = 0, atBound = 0;
    std::set<std::string> retuned;
    for (std::uint64_t seed = 1; seed <= seeds; ++seed) {
        const std::optional<std::string> ini = sim::drawTuningIni(seed);
        EXPECT_EQ(sim::randomScenario(seed, 1).ini, ini) << "seed " << seed;
        EXPECT_EQ(sim::drawTuningIni(seed), ini) << "seed " << seed;
        if (!ini) continue;
        ++drawn;
        const Settings read = readSettings(*ini);
        for (const std::string& line : read.log) {
            EXPECT_EQ(line.find(" line "), std::string::npos) << "seed " << seed << ": " << line;
            const std::size_t equals = line.find('='), colon = line.find(": ");
            if (equals != std::string::npos && colon != std::string::npos)
                retuned.insert(line.substr(colon + 2, equals - colon - 2));
        }
#define TRAFFICSURGE_TEST_BOUND(name, field, type, built, lowest, highest, unit, doc) \
    atBound += read.tuning.field != builtTuning.field &&                              \
               (read.tuning.field == static_cast<type>(lowest) || read.tuning.field == static_cast<type>(highest));
        TRAFFICSURGE_TUNING(TRAFFICSURGE_TEST_BOUND)
#undef TRAFFICSURGE_TEST_BOUND
    }
    EXPECT_GT(drawn, seeds / 16);
    EXPECT_LT(drawn, seeds / 4);
    EXPECT_GT(atBound, 0);
    EXPECT_EQ(retuned, (std::set<std::string>{"EngineCutRange", "LaunchLift", "QueryCapacity", "SpeedFloor",
                                              "TapWindow", "ThrowLift", "ThrowScale", "ToggleKey"}));
}
