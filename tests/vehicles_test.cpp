// The tracked vehicle list: the nearby query, the refresh (emptying, prune,
// local query, seat pass) and the exact natives each makes.
#include <climits>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "fixture.h"
#include "plugin/tuning.h"

namespace {

using Handles = std::vector<EntityHandle>;
using Slots = std::vector<std::uint64_t>;
using Trace = std::vector<std::string>;

constexpr EntityHandle player = 1;
// The query buffer's capacity by the table.
constexpr std::int32_t capacity = builtTuning.queryCapacity;

// A 32-bit value as the host must receive it: low half, upper half zero.
std::uint64_t slot(std::int32_t value) { return static_cast<std::uint32_t>(value); }

// Every test starts with character 1 as the local character and present, so a refresh gets past
// its existence check unless the test changes that.
class VehiclesTest : public PluginTest {
protected:
    VehiclesTest() {
        world.localCharacter = player;
        // Asking for the entity is enough to create it. A character that is only named in
        // localCharacter reads as not existing, which the "no such entity" row further down relies
        // on.
        world.entity(player);
    }

    // Vehicles the host reports present (entityExists 1).
    void present(const Handles& handles) {
        for (EntityHandle h : handles) world.entity(h);
    }

    // Back to an empty list and no recorded calls, for the next table row.
    void clearRow() {
        // Only the plugin's state and the recorded calls are dealt with here. A table whose rows
        // need different entities clears world.entities itself.
        resetPluginState();
        // The call checks are per row: with the previous row's query still recorded, the count of
        // one query would fail from the second row on.
        host.calls.clear();
    }
};

// --- addNearbyVehicles -------------------------------------------------------

TEST_F(VehiclesTest, QueryAddsUnlistedHandlesAtTheFrontInReverseOrder) {
    struct Case {
        const char* name;
        Handles listed;
        Handles handles;     // what the host writes
        std::int32_t count;  // what it reports
        Handles expected;
    };
    const Case cases[] = {
        {"a, b, c", {}, {10, 20, 30}, 3, {30, 20, 10}},
        {"ahead of older nodes", {5, 6}, {10, 20}, 2, {20, 10, 5, 6}},
        {"duplicates in one answer", {}, {10, 20, 10, 20, 10}, 5, {20, 10}},
        {"already listed", {20}, {10, 20, 30}, 3, {30, 10, 20}},
        {"all listed", {10, 20}, {20, 10}, 2, {10, 20}},
        {"count 0", {7}, {10, 20}, 0, {7}},
        {"count -1", {7}, {10, 20}, -1, {7}},
        {"count INT32_MIN", {7}, {10, 20}, INT32_MIN, {7}},
        {"count below the handles written", {}, {10, 20, 30}, 2, {20, 10}},
        {"handle 0", {}, {0}, 1, {0}},
        {"handle 0 twice", {}, {0, 10, 0}, 3, {10, 0}},
        {"handle 0 behind listed", {5}, {0}, 1, {0, 5}},
        {"negative and extreme handles", {}, {-1, INT32_MIN, INT32_MAX}, 3, {INT32_MAX, INT32_MIN, -1}},
    };
    constexpr EntityHandle character = 42;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearRow();
        listVehicles(c.listed);
        world.nearby[character] = {c.handles, c.count};

        addNearbyVehicles(character);

        EXPECT_EQ(listedVehicles(), c.expected);
        const auto queries = natives("nearbyVehicles");
        ASSERT_EQ(natives().size(), 1u);
        ASSERT_EQ(queries.size(), 1u);
        // The handles listed are the ones the host wrote through the second
        // argument, so that is the buffer the plugin reads back.
        ASSERT_EQ(queries[0]->args.size(), 2u);
        EXPECT_EQ(queries[0]->args[0], slot(character));
        EXPECT_EQ(queries[0]->capacity, capacity);
    }
}

TEST_F(VehiclesTest, CountAboveCapacityTakesTheFirstCapacityEntries) {
    const std::size_t entries = static_cast<std::size_t>(capacity);
    Handles reported;
    for (EntityHandle h = 1000; h < 1000 + capacity + capacity / 2; ++h) reported.push_back(h);
    Handles firstReversed(reported.rend() - capacity, reported.rend());

    struct Case {
        const char* name;
        std::size_t written;  // handles the host has (it writes at most the capacity)
        std::int32_t count;
    };
    const Case cases[] = {
        {"one above, all written", entries + 1, capacity + 1},
        {"half as many again, all written", reported.size(), static_cast<std::int32_t>(reported.size())},
        {"INT32_MAX", reported.size(), INT32_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearRow();
        world.nearby[player] = {Handles(reported.begin(), reported.begin() + c.written), c.count};

        addNearbyVehicles(player);

        // Any read past the last entry would leave the buffer and list stack bytes.
        EXPECT_EQ(listedVehicles(), firstReversed);
        const auto queries = natives("nearbyVehicles");
        ASSERT_EQ(queries.size(), 1u);
        EXPECT_EQ(queries[0]->capacity, capacity);
        EXPECT_EQ(queries[0]->entries.size(), entries);
    }
}

TEST_F(VehiclesTest, EveryQueryOfARefreshStatesTheCapacity) {
    // Local query plus two occupant queries (one of them for character 0).
    listVehicles({10, 11});
    present({10, 11, 20});
    world.entity(10).seatCheck = 1;
    world.entity(10).seatOccupant = 5;
    world.entity(11).seatCheck = 1;
    world.entity(11).seatOccupant = 0;
    world.setNearby(player, {20});
    world.setNearby(5, {21});
    world.setNearby(0, {22});

    refreshTrackedVehicles();

    const auto queries = natives("nearbyVehicles");
    ASSERT_EQ(queries.size(), 3u);
    for (const sim::Call* query : queries) {
        EXPECT_EQ(query->capacity, capacity);
        EXPECT_EQ(query->entries.size(), 1u);
    }
    EXPECT_EQ(listedVehicles(), (Handles{22, 21, 20, 10, 11}));
}

// --- refreshTrackedVehicles --------------------------------------------------

TEST_F(VehiclesTest, LocalCharacterGoneEmptiesTheListAndCallsNothingElse) {
    struct Case {
        const char* name;
        EntityHandle character;
        bool inWorld;
        std::uint32_t exists;
        bool gone;
    };
    // Only an exact 0 means gone. 0x80000000 has its sign bit set and a zero low byte, so a test
    // for greater than 0, or one narrowed to a byte, would wrongly empty the list in that row.
    const Case cases[] = {
        {"no such entity", 77, false, 0, true},
        {"exists reads 0", 77, true, 0, true},
        {"handle 0 not in the world", 0, false, 0, true},
        {"exists reads 1", 77, true, 1, false},
        {"exists reads 2", 77, true, 2, false},
        {"exists reads 0x80000000", 77, true, 0x80000000u, false},
        {"exists reads 0xFFFFFFFF", 77, true, 0xFFFFFFFFu, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearRow();
        // Entity 77 is left over from one row to the next, and the player from the constructor.
        // Without this a row could not rely on its character being absent.
        world.entities.clear();
        world.localCharacter = c.character;
        if (c.inWorld) world.entity(c.character).exists = c.exists;
        // Everything a wrongly continued refresh would act on.
        listVehicles({10, 20, 30});
        present({10, 20, 30});
        world.entity(10).seatCheck = 1;
        world.entity(10).seatOccupant = 5;
        world.setNearby(c.character, {40});

        refreshTrackedVehicles();

        if (c.gone) {
            EXPECT_EQ(listedVehicles(), Handles{});
            EXPECT_EQ(trackedVehicles->next, nullptr);
            // The exact trace shows that the refresh stops at the existence check: no listed
            // vehicle is tested, no query is made and no seat is read.
            EXPECT_EQ(trace(host.natives()),
                      (Trace{"localCharacter()", "entityExists(" + std::to_string(slot(c.character)) + ")"}));
        } else {
            EXPECT_EQ(listedVehicles(), (Handles{40, 10, 20, 30}));
            // The local query and the one for 10's occupant 5. The second has no answer set, so 40
            // is the only handle added.
            EXPECT_EQ(natives("nearbyVehicles").size(), 2u);
        }
    }
}

TEST_F(VehiclesTest, ListFillsAgainOnceTheCharacterIsBack) {
    listVehicles({10, 20});
    present({10, 20, 30});
    world.entity(player).exists = 0;
    world.setNearby(player, {30});
    // The refresh ends before its query, so 30 is not picked up although the host has it ready.
    refreshTrackedVehicles();
    ASSERT_EQ(listedVehicles(), Handles{});

    world.entity(player).exists = 1;
    refreshTrackedVehicles();
    // 10 and 20 still exist, but their nodes went when the list was emptied. Only what a query
    // reports can bring a vehicle back, and this one reports 30 alone.
    EXPECT_EQ(listedVehicles(), Handles{30});
}

TEST_F(VehiclesTest, PruneTestsEveryNodeOnceAndDropsTheGone) {
    const Handles listed = {10, 20, 30, 40, 50};
    struct Case {
        const char* name;
        std::set<EntityHandle> gone;  // entityExists reads 0
        std::uint32_t present;        // what it reads for the others: any nonzero value keeps
        Handles expected;
    };
    // Neighbouring gone nodes are the delicate rows. When 20 is unlinked from 10, 20, 30, 40, the
    // node after 10 becomes 30, and the walk has to test that one before it moves on, or 30 would
    // stay listed. The first node needs no special case in the result, because the sentinel stands
    // before it. The values 0x100 and 0x80000000 have a zero low byte, so the answer must be
    // tested at its full width.
    const Case cases[] = {
        {"none gone", {}, 1, {10, 20, 30, 40, 50}},
        {"none gone, exists reads 2", {}, 2, {10, 20, 30, 40, 50}},
        {"none gone, exists reads 0x80000000", {}, 0x80000000u, {10, 20, 30, 40, 50}},
        {"none gone, exists reads 0xFFFFFFFF", {}, 0xFFFFFFFFu, {10, 20, 30, 40, 50}},
        {"first", {10}, 1, {20, 30, 40, 50}},
        {"last", {50}, 0x80000000u, {10, 20, 30, 40}},
        {"two adjacent, then a present one", {20, 30}, 1, {10, 40, 50}},
        {"two adjacent at the front", {10, 20}, 0xFFFFFFFFu, {30, 40, 50}},
        {"two adjacent at the end", {40, 50}, 2, {10, 20, 30}},
        {"three adjacent", {20, 30, 40}, 1, {10, 50}},
        {"every other", {10, 30, 50}, 0x100u, {20, 40}},
        {"all", {10, 20, 30, 40, 50}, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearRow();
        world.entities.clear();
        world.entity(player);
        for (EntityHandle h : listed) {
            sim::Entity& e = world.entity(h);
            // Distance plays no part: far away and still listed.
            e.position[0] = 1.0e30f;
            e.position[1] = -1.0e30f;
            e.exists = c.gone.count(h) ? 0 : c.present;
        }
        listVehicles(listed);

        refreshTrackedVehicles();

        EXPECT_EQ(listedVehicles(), c.expected);
        // The whole prune comes before the query, and the seat pass after it covers only the nodes
        // that were kept. In the row "first", five existence tests are followed by the query and
        // by seat checks of 20, 30, 40 and 50. No seat check reads nonzero here, so no occupant is
        // asked for.
        Trace expected = {"localCharacter()", "entityExists(1)"};
        for (EntityHandle h : listed) expected.push_back("entityExists(" + std::to_string(h) + ")");
        expected.push_back("nearbyVehicles(1,buf)");
        for (EntityHandle h : c.expected) expected.push_back("seatCheck(" + std::to_string(h) + ",0)");
        EXPECT_EQ(trace(host.natives()), expected);
    }
}

TEST_F(VehiclesTest, GoneVehicleStillReportedNearbyComesBackAtTheFront) {
    // The prune runs before the query: the node is released, then re-added.
    listVehicles({10, 20});
    present({10, 20});
    world.entity(20).exists = 0;
    world.setNearby(player, {20});
    refreshTrackedVehicles();
    // The order is the evidence: a 20 that had merely been kept would still stand behind 10. Had
    // the query run first, it would have skipped 20 as already listed, and the prune would then
    // have left 10 alone.
    EXPECT_EQ(listedVehicles(), (Handles{20, 10}));
}

TEST_F(VehiclesTest, ListedHandleIsNeverAddedAgainInTheSameOrALaterRefresh) {
    present({10, 20, 30});
    world.setNearby(player, {10, 20});
    world.entity(10).seatCheck = 1;
    world.entity(10).seatOccupant = 5;
    world.setNearby(5, {20, 10, 30, 30});

    refreshTrackedVehicles();
    // The local query gives 20, 10. The query for 10's occupant then reports 20 and 10, both
    // listed by now, and 30 twice, of which only the first is added.
    EXPECT_EQ(listedVehicles(), (Handles{30, 20, 10}));
    // The same answers come back each time, but every handle in them is already listed, so neither
    // the members nor their order may change.
    refreshTrackedVehicles();
    refreshTrackedVehicles();
    EXPECT_EQ(listedVehicles(), (Handles{30, 20, 10}));
}

// The seat pass starts at the front as the local query left it and moves towards the end. Nodes
// from occupant queries go in at the front, behind the pass, so they wait for the next refresh,
// and one refresh follows a chain of occupants by one step only.
TEST_F(VehiclesTest, SeatPassSeesLocalQueryNodesNowAndOccupantQueryNodesNextTime) {
    // 10 was listed; 20 comes from the local query, 30 from 20's occupant,
    // 40 from 30's occupant.
    listVehicles({10});
    present({10, 20, 30, 40});
    world.setNearby(player, {20});
    world.entity(20).seatCheck = 1;
    world.entity(20).seatOccupant = 5;
    world.setNearby(5, {30});
    world.entity(30).seatCheck = 1;
    world.entity(30).seatOccupant = 6;
    world.setNearby(6, {40});

    refreshTrackedVehicles();
    EXPECT_EQ(listedVehicles(), (Handles{30, 20, 10}));
    // 30 is listed by the end, yet there is no seatCheck(30,0): it was put in front while the pass
    // stood at 20.
    EXPECT_EQ(trace(host.natives()), (Trace{
                                         "localCharacter()",
                                         "entityExists(1)",
                                         "entityExists(10)",
                                         "nearbyVehicles(1,buf)",
                                         "seatCheck(20,0)",
                                         "seatOccupant(20,0)",
                                         "nearbyVehicles(5,buf)",
                                         "seatCheck(10,0)",
                                     }));

    // The second trace has to start from nothing, because it is compared as a whole.
    host.calls.clear();
    // 30 is now listed from the start, so its occupant 6 is asked for and brings in 40, which has
    // to wait in its turn. The queries for 1 and 5 are made again and add nothing new.
    refreshTrackedVehicles();
    EXPECT_EQ(listedVehicles(), (Handles{40, 30, 20, 10}));
    EXPECT_EQ(trace(host.natives()), (Trace{
                                         "localCharacter()",
                                         "entityExists(1)",
                                         "entityExists(30)",
                                         "entityExists(20)",
                                         "entityExists(10)",
                                         "nearbyVehicles(1,buf)",
                                         "seatCheck(30,0)",
                                         "seatOccupant(30,0)",
                                         "nearbyVehicles(6,buf)",
                                         "seatCheck(20,0)",
                                         "seatOccupant(20,0)",
                                         "nearbyVehicles(5,buf)",
                                         "seatCheck(10,0)",
                                     }));
}

TEST_F(VehiclesTest, SeatCheckNonzeroQueriesTheOccupantEvenWhenItIsZero) {
    struct Case {
        std::uint32_t seatCheck;
        bool queried;
    };
    // The seat check alone decides whether the occupant is queried, and any nonzero value counts,
    // the ones with the sign bit set included.
    const Case cases[] = {{0, false}, {1, true}, {2, true}, {0x80000000u, true}, {0xFFFFFFFFu, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seatCheck);
        clearRow();
        listVehicles({10});
        sim::Entity& v = world.entity(10);
        v.seatCheck = c.seatCheck;
        v.seatOccupant = 0;
        // Zero appears in two roles: as the occupant, it is passed to the query like any other
        // character, and as a vehicle in the answer, it is listed. 50 goes in first and 0 ahead of
        // it, which gives 0, 50, 10.
        world.setNearby(0, {50, 0});

        refreshTrackedVehicles();

        Trace expected = {"localCharacter()", "entityExists(1)", "entityExists(10)", "nearbyVehicles(1,buf)",
                          "seatCheck(10,0)"};
        if (c.queried) {
            expected.push_back("seatOccupant(10,0)");
            expected.push_back("nearbyVehicles(0,buf)");
        }
        EXPECT_EQ(trace(host.natives()), expected);
        EXPECT_EQ(listedVehicles(), c.queried ? (Handles{0, 50, 10}) : Handles{10});
    }
}

TEST_F(VehiclesTest, NegativeHandlesGoOutZeroExtended) {
    world.entities.clear();
    world.localCharacter = -1;
    world.entity(-1);
    listVehicles({-2});
    world.entity(-2).seatCheck = 1;
    world.entity(-2).seatOccupant = INT32_MIN;
    world.setNearby(-1, {});
    world.setNearby(INT32_MIN, {-3});

    refreshTrackedVehicles();

    const auto calls = natives();
    // Must hold before the loop below, which uses the index of each call to read the seven
    // expected entries.
    ASSERT_EQ(calls.size(), 7u);
    // Handles are signed 32-bit values in 64-bit slots. -1 has to arrive as 0xFFFFFFFF with the
    // upper half zero, where sign extension would give 0xFFFFFFFFFFFFFFFF. INT32_MIN, which comes
    // back from seatOccupant and goes out again to the query, arrives as 0x80000000.
    const std::pair<const char*, Slots> expected[] = {
        {"localCharacter", {}},
        {"entityExists", {0x00000000FFFFFFFFull}},
        {"entityExists", {0x00000000FFFFFFFEull}},
        {"nearbyVehicles", {0x00000000FFFFFFFFull}},
        {"seatCheck", {0x00000000FFFFFFFEull, 0}},
        {"seatOccupant", {0x00000000FFFFFFFEull, 0}},
        {"nearbyVehicles", {0x0000000080000000ull}},
    };
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(calls[i]->name, expected[i].first);
        Slots args = calls[i]->args;
        if (calls[i]->name == "nearbyVehicles") {
            ASSERT_EQ(args.size(), 2u);
            // The address is not known in advance, so only the character is compared.
            args.pop_back();  // the buffer's address
        }
        EXPECT_EQ(args, expected[i].second);
    }
    // -3 came from the occupant query, so it is listed without having had a seat check.
    EXPECT_EQ(listedVehicles(), (Handles{-3, -2}));
}

TEST_F(VehiclesTest, OneRefreshMakesItsNativesInOrder) {
    // 30 is gone; 20's occupant 5 reports 50; the local query reports 40 and
    // the already listed 10.
    listVehicles({10, 20, 30, 60});
    present({10, 20, 30, 40, 50, 60});
    world.entity(30).exists = 0;
    world.entity(20).seatCheck = 1;
    world.entity(20).seatOccupant = 5;
    world.entity(60).seatCheck = 1;
    // Occupant 6 has no answer set: its query is still made and shows in the trace, but adds
    // nothing.
    world.entity(60).seatOccupant = 6;
    world.setNearby(player, {40, 10});
    world.setNearby(5, {50});

    refreshTrackedVehicles();

    // The prune tests all four listed nodes and leaves 10, 20, 60. The local query puts 40 in
    // front and skips 10, so the seat pass runs 40, 10, 20, 60. Each occupant is read and queried
    // before the next seat is checked, and 50, added during 20's turn, gets no seat check.
    EXPECT_EQ(trace(host.natives()), (Trace{
                                         "localCharacter()",
                                         "entityExists(1)",
                                         "entityExists(10)",
                                         "entityExists(20)",
                                         "entityExists(30)",
                                         "entityExists(60)",
                                         "nearbyVehicles(1,buf)",
                                         "seatCheck(40,0)",
                                         "seatCheck(10,0)",
                                         "seatCheck(20,0)",
                                         "seatOccupant(20,0)",
                                         "nearbyVehicles(5,buf)",
                                         "seatCheck(60,0)",
                                         "seatOccupant(60,0)",
                                         "nearbyVehicles(6,buf)",
                                     }));
    // 50 stands ahead of 40 because it was added later. The kept nodes 10, 20 and 60 hold their
    // order, with the gap left by 30 closed.
    EXPECT_EQ(listedVehicles(), (Handles{50, 40, 10, 20, 60}));
    EXPECT_FALSE(host.unknownNative);
}

}  // namespace
