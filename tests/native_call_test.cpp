// How natives are named and called: the table of role names and hashes, the
// 64-bit argument slots, and how results are read back.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "effects/effects.h"
#include "fixture.h"
#include "plugin/native_call.h"
#include "plugin/tuning.h"

namespace {

// Sends native calls to the simulated host and checks what it recorded: the hash, the 64-bit
// argument slots and the result slots. The first tests use the call templates and single product
// functions with chosen bit patterns. Later ones run whole vehicle passes from a copied starting
// world and compare their call traces. The fixture supplies a fresh host and session for these
// tests, and the recorded call list is cleared before a step that counts calls. The last test uses
// no fixture, because it needs the time before a session opens and after one closes.
struct KnownNative {
    const char* name;
    NativeHash hash;
    NativeHash constant;  // the natives:: constant of the same role
};

// Written out by hand, not derived from the product's table.
const KnownNative knownNatives[] = {
    {"localCharacter", 0xD80958FC74E988A6ULL, natives::localCharacter},
    {"entityExists", 0x7239B21A38F536BAULL, natives::entityExists},
    {"entityHealth", 0xEEF059FAD016D209ULL, natives::entityHealth},
    {"entityMaxHealth", 0x15D757606D170C3CULL, natives::entityMaxHealth},
    {"isCharacterInAnyVehicle", 0x997ABD671D25CA0BULL, natives::isCharacterInAnyVehicle},
    {"vehicleOfCharacter", 0x9A9112A0FE9A4713ULL, natives::vehicleOfCharacter},
    {"entityPosition", 0x3FEF770D40960D5AULL, natives::entityPosition},
    {"entityModel", 0x9F47B058362C84B5ULL, natives::entityModel},
    {"isHelicopterModel", 0xDCE4334788AF94EAULL, natives::isHelicopterModel},
    {"isPlaneModel", 0xA0948AB42D7BA0DEULL, natives::isPlaneModel},
    {"entityVelocity", 0x4805D2B1D8CF94A9ULL, natives::entityVelocity},
    {"setEntityVelocity", 0x1C99BB7B6E96D16FULL, natives::setEntityVelocity},
    {"setEngineHealth", 0x45F6D8EEF34ABEF1ULL, natives::setEngineHealth},
    {"isOnAllWheels", 0xB104CD1BABF302E2ULL, natives::isOnAllWheels},
    {"nearbyVehicles", 0xCFF869CBFA210D82ULL, natives::nearbyVehicles},
    {"seatCheck", 0x22AC59A870E6A669ULL, natives::seatCheck},
    {"seatOccupant", 0xBB40DD2270B65366ULL, natives::seatOccupant},
};

// Copies the bytes instead of converting the value, so NaN payloads, signed zero and denormals
// survive. A conversion would turn 0x3F800000 into about 1.07e9 instead of 1.0.
float floatOf(std::uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// The inverse of floatOf. Comparing these patterns tells -0.0 from 0.0 and lets a NaN match
// itself, neither of which a float comparison does.
std::uint32_t bitsOf(float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

using NativeCallTest = PluginTest;
using Handles = std::vector<EntityHandle>;
using Names = std::vector<std::string>;

// ---------------------------------------------------------------- the table

TEST_F(NativeCallTest, TableHoldsExactlyTheSeventeenNativesWithTheirHashes) {
    // Equal sizes, together with each known name being found exactly once below, mean the table
    // can hold nothing beyond the known entries.
    ASSERT_EQ(std::size(nativeTable), std::size(knownNatives));
    // Pins the count by number as well, so that removing the same row from both lists still fails.
    ASSERT_EQ(std::size(knownNatives), 17u);
    for (const KnownNative& known : knownNatives) {
        SCOPED_TRACE(known.name);
        EXPECT_EQ(known.constant, known.hash);
        // Counts matches instead of stopping at the first one, so a name entered twice gives 2 and
        // a missing one gives 0.
        int found = 0;
        for (const NativeEntry& entry : nativeTable) {
            if (std::string(entry.name) != known.name) continue;
            ++found;
            EXPECT_EQ(entry.hash, known.hash);
        }
        EXPECT_EQ(found, 1);
        EXPECT_STREQ(sim::nativeName(known.hash), known.name);
    }
    // A set drops duplicates, so a set as large as the table proves its values distinct. Two roles
    // sharing one hash would leave 16 hashes for 17 entries.
    std::set<NativeHash> hashes;
    std::set<std::string> names;
    for (const NativeEntry& entry : nativeTable) {
        hashes.insert(entry.hash);
        names.insert(entry.name);
    }
    EXPECT_EQ(hashes.size(), std::size(nativeTable));
    EXPECT_EQ(names.size(), std::size(nativeTable));
}

TEST_F(NativeCallTest, EachCallIsRecordedUnderItsRoleNameAndHash) {
    for (const KnownNative& known : knownNatives) {
        SCOPED_TRACE(known.name);
        host.calls.clear();
        // No arguments are passed, so the record must show an empty argument list and nothing
        // carried over from the previous round.
        callNativeNoResult(known.hash);
        ASSERT_EQ(host.calls.size(), 1u);
        EXPECT_EQ(host.calls[0].fn, sim::Fn::native);
        EXPECT_EQ(host.calls[0].name, known.name);
        EXPECT_EQ(host.calls[0].hash, known.hash);
        EXPECT_TRUE(host.calls[0].args.empty());
    }
    // Has to come before the deliberate unknown call below, which raises this flag.
    EXPECT_FALSE(host.unknownNative);
    // The recorder must be able to tell a hash outside the table.
    callNativeNoResult(NativeHash{0xD80958FC74E988A7ULL});
    // The hash just called is that of localCharacter with its lowest bit flipped, ending in A7
    // instead of A6, so a lookup that compared less than the full 64 bits could still give it a
    // name.
    EXPECT_EQ(host.calls.back().name, "unknown");
    EXPECT_TRUE(host.unknownNative);
}

// ---------------------------------------------------------------- argument slots

TEST_F(NativeCallTest, ThirtyTwoBitIntegersGoInTheLowHalfWithTheUpperHalfZero) {
    struct Case {
        std::int32_t value;
        std::uint64_t slot;
    };
    // The negative rows separate zero extension from sign extension: -1 must give
    // 0x00000000FFFFFFFF, where a plain widening of the signed value would give sixteen F digits.
    // The positive rows look the same either way.
    const Case cases[] = {
        {0, 0x0000000000000000ULL},
        {1, 0x0000000000000001ULL},
        {-1, 0x00000000FFFFFFFFULL},
        {-2, 0x00000000FFFFFFFEULL},
        {std::numeric_limits<std::int32_t>::min(), 0x0000000080000000ULL},
        {std::numeric_limits<std::int32_t>::max(), 0x000000007FFFFFFFULL},
        {0x12345678, 0x0000000012345678ULL},
        {-123456789, 0x00000000F8A432EBULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        host.calls.clear();
        // A handle, then the constant 1, as entityPosition takes them.
        callNativeVector(natives::entityPosition, c.value, 1);
        ASSERT_EQ(host.calls.size(), 1u);
        // The literal 1 is a 32-bit int too and gets a slot of its own, after the handle, in
        // parameter order.
        EXPECT_EQ(host.calls[0].args, (std::vector<std::uint64_t>{c.slot, 1}));

        // A model identifier is an unsigned 32-bit value: same slot.
        host.calls.clear();
        // The cast keeps the bits, so -2 becomes 4294967294 and must produce the slot already
        // expected for the signed value.
        callNative(natives::isHelicopterModel, static_cast<std::uint32_t>(c.value));
        ASSERT_EQ(host.calls.size(), 1u);
        EXPECT_EQ(host.calls[0].args, std::vector<std::uint64_t>{c.slot});
    }
}

TEST_F(NativeCallTest, ProductCallsPushHandleMinusOneUnextended) {
    // Without this the character counts as on foot, currentVehicleOf stops after its first native,
    // and the six calls expected below come out one short.
    world.entity(-1).inAnyVehicle = 1;
    // A negative answer also tests the way back: the low half 0xFFFFFFF9 has to be read as the
    // signed handle -7.
    world.entity(-1).vehicle = -7;
    EXPECT_EQ(currentVehicleOf(-1), -7);
    // An entity left at its defaults has equal health and maximum health, so the answer is false,
    // yet both natives have to be asked to find that out.
    EXPECT_FALSE(isDamaged(-1));
    setVelocity(-1, 1.0f, -2.0f, 150.0f);
    addNearbyVehicles(-1);

    const std::uint64_t minusOne = 0x00000000FFFFFFFFULL;
    const auto calls = natives();
    // Two calls come from currentVehicleOf, two from isDamaged, and one each from setVelocity and
    // addNearbyVehicles. Asserting the exact number also keeps the indexing below within bounds.
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[0]->name, "isCharacterInAnyVehicle");
    EXPECT_EQ(calls[0]->args, (std::vector<std::uint64_t>{minusOne, 1}));
    EXPECT_EQ(calls[1]->name, "vehicleOfCharacter");
    EXPECT_EQ(calls[1]->args, (std::vector<std::uint64_t>{minusOne, 1}));
    EXPECT_EQ(calls[2]->name, "entityHealth");
    EXPECT_EQ(calls[2]->args, std::vector<std::uint64_t>{minusOne});
    EXPECT_EQ(calls[3]->name, "entityMaxHealth");
    EXPECT_EQ(calls[3]->args, std::vector<std::uint64_t>{minusOne});
    // Entity, then x, y, z as float bit patterns, in that order.
    EXPECT_EQ(calls[4]->name, "setEntityVelocity");
    // The values 1.0, -2.0 and 150.0 differ in their patterns, so a swapped pair of components
    // would show.
    EXPECT_EQ(calls[4]->args, (std::vector<std::uint64_t>{minusOne, 0x3F800000, 0xC0000000, 0x43160000}));
    // The character, then the buffer as its address.
    EXPECT_EQ(calls[5]->name, "nearbyVehicles");
    ASSERT_EQ(calls[5]->args.size(), 2u);
    EXPECT_EQ(calls[5]->args[0], minusOne);
    // The address changes from run to run, so it is checked for being nonzero and aligned for
    // 32-bit handles, not for a fixed value.
    EXPECT_NE(calls[5]->args[1], 0u);
    EXPECT_EQ(calls[5]->args[1] % alignof(std::int32_t), 0u);
    EXPECT_EQ(calls[5]->capacity, builtTuning.queryCapacity);
}

// Two likely mistakes would show here: converting 1.0 to an integer gives slot 1, and promoting it
// to double gives 0x3FF0000000000000. The right slot is 0x3F800000.
TEST_F(NativeCallTest, FloatsGoAsTheirBitPatternInTheLowHalf) {
    struct Case {
        const char* name;
        std::uint32_t bits;
    };
    const Case cases[] = {
        {"0.0", 0x00000000},
        {"-0.0", 0x80000000},
        {"1.0", 0x3F800000},
        {"-1.0", 0xBF800000},
        {"0.5", 0x3F000000},
        {"35.0", 0x420C0000},
        {"50.0", 0x42480000},
        {"150.0", 0x43160000},
        {"max", 0x7F7FFFFF},
        {"-min normal", 0x80800000},
        {"smallest denormal", 0x00000001},
        {"largest denormal", 0x007FFFFF},
        {"inf", 0x7F800000},
        {"-inf", 0xFF800000},
        {"quiet NaN", 0x7FC00000},
        {"NaN with payload", 0x7FC12345},
        {"negative NaN", 0xFFC00000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.calls.clear();
        const float f = floatOf(c.bits);
        // The same pattern goes into the three float positions, so one call checks them together.
        // Handle 42 takes the slot before them.
        setVelocity(42, f, f, f);
        ASSERT_EQ(host.calls.size(), 1u);
        // Widening an unsigned value fills the upper half with zeros, so comparing whole slots
        // also checks that nothing was left above the float.
        const std::uint64_t slot = c.bits;
        EXPECT_EQ(host.calls[0].args, (std::vector<std::uint64_t>{42, slot, slot, slot}));
    }
}

// ---------------------------------------------------------------- results

TEST_F(NativeCallTest, VectorResultsAreReadAtByteOffsetsZeroEightAndSixteen) {
    struct Case {
        const char* name;
        std::uint32_t x, y, z;
    };
    // Distinct, nonzero components: reading at 0, 4, 8 would give y = 0 (the
    // upper half of the first slot) and z = y.
    const Case cases[] = {
        {"plain", bitsOf(1.5f), bitsOf(-2.25f), bitsOf(3.0f)},
        {"large and small", bitsOf(123456.78f), bitsOf(-0.000123f), bitsOf(7.0e30f)},
        {"signed zero and denormal", 0x80000000, 0x00000001, 0x80400000},
        {"non-finite", 0x7FC00000, 0xFF800000, 0x7F800000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same entity serves each row, and its six components are overwritten before the
        // calls, so nothing from the previous row remains.
        sim::Entity& e = world.entity(9);
        e.velocity[0] = floatOf(c.x);
        e.velocity[1] = floatOf(c.y);
        e.velocity[2] = floatOf(c.z);
        // The position gets the components rotated, so each native is seen
        // to read its own answer.
        e.position[0] = floatOf(c.z);
        e.position[1] = floatOf(c.x);
        e.position[2] = floatOf(c.y);
        host.calls.clear();

        const Vector3 v = callNativeVector(natives::entityVelocity, EntityHandle{9});
        // Compared as bits because the last row holds a NaN, which would fail a float comparison
        // even when read correctly.
        EXPECT_EQ(bitsOf(v.x), c.x);
        EXPECT_EQ(bitsOf(v.y), c.y);
        EXPECT_EQ(bitsOf(v.z), c.z);
        const Vector3 p = callNativeVector(natives::entityPosition, EntityHandle{9}, 1);
        // The position was stored as (z, x, y). If this native returned the velocity instead, p.x
        // would hold c.x and fail.
        EXPECT_EQ(bitsOf(p.x), c.z);
        EXPECT_EQ(bitsOf(p.y), c.x);
        EXPECT_EQ(bitsOf(p.z), c.y);

        // The recorder keeps the three slots: each a float in the low half.
        ASSERT_EQ(host.calls.size(), 2u);
        EXPECT_EQ(host.calls[0].result, (std::vector<std::uint64_t>{c.x, c.y, c.z}));
        EXPECT_EQ(host.calls[1].result, (std::vector<std::uint64_t>{c.z, c.x, c.y}));
        EXPECT_EQ(host.calls[1].args, (std::vector<std::uint64_t>{9, 1}));
    }
}

TEST_F(NativeCallTest, ScalarResultsAreTheFirstThirtyTwoBits) {
    world.localCharacter = -1;
    sim::Entity& e = world.entity(5);
    // Health and the values below have the top bit set or bits beyond the first byte, so a
    // sign-extended or narrowed read changes the answer.
    e.health = 0xFFFFFFFFu;
    e.maxHealth = 0x80000000u;
    // The lowest byte of 0x100 is zero: reading one byte as a bool would say the entity does not
    // exist, while the 32-bit value is nonzero.
    e.exists = 0x100u;
    e.model = 0xB779A091u;
    e.onAllWheels = 0;
    e.seatOccupant = -300;
    // Registers the model as a helicopter, so the chained call at the end has a nonzero answer to
    // return.
    world.helicopterModels[0xB779A091u] = 1;

    struct Case {
        const char* name;
        NativeHash hash;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {"localCharacter", natives::localCharacter, 0xFFFFFFFFu},
        {"entityExists", natives::entityExists, 0x100u},
        {"entityHealth", natives::entityHealth, 0xFFFFFFFFu},
        {"entityMaxHealth", natives::entityMaxHealth, 0x80000000u},
        {"entityModel", natives::entityModel, 0xB779A091u},
        {"isOnAllWheels", natives::isOnAllWheels, 0u},
        {"seatOccupant", natives::seatOccupant, static_cast<std::uint32_t>(-300)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.calls.clear();
        // Each with its own argument list: none, the entity, or vehicle and seat 0.
        const std::uint32_t value = c.hash == natives::localCharacter ? callNative(c.hash)
                                    : c.hash == natives::seatOccupant ? callNative(c.hash, EntityHandle{5}, 0)
                                                                      : callNative(c.hash, EntityHandle{5});
        EXPECT_EQ(value, c.expected);
        ASSERT_EQ(host.calls.size(), 1u);
        EXPECT_EQ(host.calls[0].name, c.name);
        // One slot, the value in its low half.
        EXPECT_EQ(host.calls[0].result, std::vector<std::uint64_t>{c.expected});
    }
    // A model answer passed on unchanged to the model test.
    host.calls.clear();
    // The inner call has to finish before its result can be passed on, so entityModel is recorded
    // first and isHelicopterModel second.
    EXPECT_NE(callNative(natives::isHelicopterModel, callNative(natives::entityModel, EntityHandle{5})), 0u);
    ASSERT_EQ(host.calls.size(), 2u);
    // The model's top bit is set. Passing it through a signed type on the way would widen it to
    // 0xFFFFFFFFB779A091.
    EXPECT_EQ(host.calls[1].args, std::vector<std::uint64_t>{0xB779A091u});
}

TEST_F(NativeCallTest, ANoResultCallStillLeavesOneZeroSlotAndTheHostAppliesIt) {
    // A value that setVelocity must overwrite. If the host ignored the call, z would read back as
    // 9.0.
    world.entity(11).velocity[2] = 9.0f;
    setVelocity(11, -3.5f, 0.25f, 1.0e-40f);
    ASSERT_EQ(host.calls.size(), 1u);
    EXPECT_EQ(host.calls[0].result, std::vector<std::uint64_t>{0});
    // What was sent reads back bit for bit.
    const Vector3 v = callNativeVector(natives::entityVelocity, EntityHandle{11});
    EXPECT_EQ(bitsOf(v.x), bitsOf(-3.5f));
    EXPECT_EQ(bitsOf(v.y), bitsOf(0.25f));
    // 1.0e-40f is a denormal, so flushing small values to zero anywhere on the way would show
    // here.
    EXPECT_EQ(bitsOf(v.z), bitsOf(1.0e-40f));
}

// A host may leave anything in the upper half of a result slot. Each row is
// one result the plugin compares or passes on, set so that reading 64 bits
// would decide otherwise: a low half of 0 reads nonzero with garbage above
// it, a count turns huge or negative, a handle no longer equals itself. The
// row's pass with clean upper halves shows the decision it is about; with
// each dirty upper half the pass must make the very same calls.
//
// One upper half for every slot cannot tell health against maximum health
// read both 64 bits wide, so those two rows also run with the two upper
// halves apart, one native's above the other's.
TEST_F(NativeCallTest, EveryComparedResultIsReadFromItsLowHalfAlone) {
    constexpr EntityHandle player = 1, ownCar = 2, car = 10, other = 20, occupant = 5;
    // carModel is entered in neither model map below, so both model tests answer 0 for it and it
    // counts as a ground vehicle.
    constexpr std::uint32_t carModel = 0x300, heliModel = 0x100, planeModel = 0x200;
    struct Case {
        const char* name;
        std::function<void(sim::World&)> make;
        Handles listed;       // before the pass
        Names made, notMade;  // calls, by prefix, that the clean pass does or does not make
    };
    // Returns the entity so that a row can go on to change one more field, such as its health or
    // seat, in the same statement.
    auto vehicle = [](sim::World& w, EntityHandle h, std::uint32_t model, float vx) -> sim::Entity& {
        sim::Entity& e = w.entity(h);
        e.model = model;
        e.velocity[0] = vx;
        return e;
    };
    // The trace prints slots as unsigned decimals, so the expected lift has to be given as the
    // decimal form of its bit pattern. A lift of 1.0, for example, would read 1065353216.
    const std::string launch = "setEntityVelocity(1,0,0," + std::to_string(bitsOf(builtTuning.launchLift)) + ")";
    const Case cases[] = {
        {"entityExists of the local character reads 0: the list is emptied, character 0 used",
         [](sim::World& w) { w.entity(player).exists = 0; },
         {car},
         {"isCharacterInAnyVehicle(0,1)", "entityHealth(0)"},
         {"nearbyVehicles(", "entityModel(10)"}},
        {"entityExists of a listed vehicle reads 0: pruned",
         [&](sim::World& w) { vehicle(w, car, carModel, 60.0f).exists = 0; },
         {car},
         {"entityExists(10)"},
         {"seatCheck(10,", "entityModel(10)"}},
        {"isCharacterInAnyVehicle reads 0: on foot",
         [](sim::World& w) { w.entity(player).inAnyVehicle = 0; },
         {},
         {"entityPosition(0,1)"},
         {"vehicleOfCharacter("}},
        {"entityHealth of the local character reads 0: the launch",
         [](sim::World& w) { w.entity(player).health = 0; },
         {},
         {launch},
         {}},
        {"health below maximum health: damaged",
         [&](sim::World& w) { vehicle(w, car, carModel, 60.0f).health = 5; },
         {car},
         {"isOnAllWheels(10)", "setEntityVelocity(10,"},
         {}},
        {"health equal to maximum health: undamaged",
         [&](sim::World& w) { vehicle(w, car, carModel, 60.0f); },
         {car},
         {"entityMaxHealth(10)"},
         {"isOnAllWheels(10)"}},
        {"isHelicopterModel reads 0 for a plane: the plane test follows",
         [&](sim::World& w) { vehicle(w, car, planeModel, 0.0f).position[0] = 100.0f; },
         {car},
         {"isPlaneModel(" + std::to_string(planeModel) + ")", "setEngineHealth(10,0)"},
         {}},
        {"isPlaneModel reads 0 for a car: a ground vehicle, sped up",
         [&](sim::World& w) { vehicle(w, car, carModel, 3.0f).velocity[1] = 4.0f; },
         {car},
         {"isPlaneModel(" + std::to_string(carModel) + ")", "setEntityVelocity(10,"},
         {"entityPosition(10,"}},
        {"isOnAllWheels reads 0: not thrown",
         [&](sim::World& w) {
             sim::Entity& e = vehicle(w, car, carModel, 60.0f);
             // The damage is what brings the pass to the wheel question. An undamaged vehicle is
             // not asked it, as the row on equal health shows.
             e.health = 5;
             e.onAllWheels = 0;
         },
         {car},
         {"isOnAllWheels(10)"},
         {"setEntityVelocity(10,"}},
        {"seatCheck reads 0: no occupant asked for",
         [&](sim::World& w) {
             sim::Entity& e = vehicle(w, car, carModel, 60.0f);
             // The occupant and a vehicle near it are set up although the clean pass must not
             // reach them. If garbage made seatCheck look nonzero, the extra seatOccupant call
             // would show in the trace.
             e.seatOccupant = occupant;
             w.setNearby(occupant, {other});
         },
         {car},
         {"seatCheck(10,0)"},
         {"seatOccupant("}},
        {"seatOccupant's handle passed on to the query",
         [&](sim::World& w) {
             sim::Entity& e = vehicle(w, car, carModel, 60.0f);
             e.seatCheck = 1;
             // Handle 5 is a result that becomes an argument. Carried over 64 bits wide with an
             // upper half of 1, it would show in the trace as 4294967301.
             e.seatOccupant = occupant;
             w.setNearby(occupant, {other});
         },
         {car},
         {"nearbyVehicles(5,", "entityModel(20)"},
         {}},
        {"nearbyVehicles count 2: both entries listed",
         [&](sim::World& w) {
             vehicle(w, car, carModel, 60.0f);
             vehicle(w, other, carModel, 60.0f);
             // With an upper half of 0xFFFFFFFF, a 64-bit read of the count 2 is negative when
             // signed and huge when unsigned. Either would change which entries get listed.
             w.setNearby(player, {car, other});
         },
         {},
         {"entityModel(20)", "entityModel(10)"},
         {}},
        {"nearbyVehicles count 0 with an entry written: nothing listed",
         [&](sim::World& w) {
             // Handles and count are given separately: handle 10 is there to be written while the
             // count says 0, so a pass that went by the buffer's contents would list it.
             w.nearby[player] = {{car}, 0};
         },
         {},
         {"nearbyVehicles(1,"},
         {"seatCheck(", "entityModel("}},
        {"the own vehicle listed: the same handle, passed over",
         [&](sim::World& w) {
             // Vehicle 2 is the one the player sits in. With an upper half of 1 its handle would
             // read as 0x100000002 and no longer equal the listed 2, so entityModel(2) would
             // appear.
             vehicle(w, ownCar, carModel, 3.0f);
             vehicle(w, car, carModel, 60.0f);
         },
         {ownCar, car},
         {"vehicleOfCharacter(1,1)", "entityModel(10)"},
         {"entityModel(2)"}},
        {"entityModel's answer passed on to the model tests",
         [&](sim::World& w) { vehicle(w, car, 0xDEADBEEFu, 60.0f); },
         {car},
         {"isHelicopterModel(" + std::to_string(0xDEADBEEFu) + ")"},
         {}},
    };
    // All ones looks like a sign extension, the top bit alone makes a 64-bit value negative, and
    // the lowest bit alone is the least that turns a zero result nonzero. The last is a mixed
    // pattern.
    const std::uint32_t dirtyUpperHalves[] = {0xFFFFFFFFu, 0x80000000u, 0x00000001u, 0xDEADBEEFu};

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each run copies this world instead of using it directly, because a pass changes the
        // world through calls such as setEntityVelocity, and the runs must begin alike to be
        // comparable.
        sim::World start;
        start.localCharacter = player;
        start.entity(player).inAnyVehicle = 1;
        start.entity(player).vehicle = ownCar;
        start.entity(ownCar).model = carModel;
        start.entity(ownCar).position[0] = 100.0f;
        start.helicopterModels = {{heliModel, 1}};
        start.planeModels = {{planeModel, 1}};
        // Applied after the common setup, so a row can override it, as the on-foot row does with
        // inAnyVehicle.
        c.make(start);

        // The list and the switch are kept beside the calls because a pass could change either
        // without a native call to show for it.
        struct Run {
            Names calls;
            Handles listedAfter;
            bool enabledAfter;
        };
        auto run = [&](std::uint32_t upper, std::uint32_t healthUpper = 0, std::uint32_t maxHealthUpper = 0) {
            resetPluginState();
            // The fixture's world is a reference into the host, so this overwrites the host's own
            // state, including upper halves set by the previous run. The new ones therefore have
            // to be set after it.
            world = start;
            world.resultUpperHalf = upper;
            // The runs with one common upper half add no entries for single natives, which leaves
            // resultUpperHalf as their sole setting.
            if (healthUpper || maxHealthUpper) {
                world.upperHalves[natives::entityHealth] = {healthUpper, 0, 0};
                world.upperHalves[natives::entityMaxHealth] = {maxHealthUpper, 0, 0};
            }
            host.calls.clear();
            listVehicles(c.listed);
            // resetPluginState has just switched this off. Setting it for each run gives
            // enabledAfter a known starting value to be judged against.
            effectEnabled = true;
            applyVehicleEffects();
            // The calls are kept as text because the next run clears the host's record.
            return Run{trace(natives()), listedVehicles(), effectEnabled};
        };
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test. The closing bracket matters: "entityModel(2)" does not match
        // "entityModel(20)", while "seatCheck(10," accepts whatever seat follows.
        auto made = [](const Names& calls, const std::string& prefix) {
            return std::any_of(calls.begin(), calls.end(),
                               [&](const std::string& call) { return call.rfind(prefix, 0) == 0; });
        };

        const Run clean = run(0);
        for (const std::string& call : c.made) EXPECT_TRUE(made(clean.calls, call)) << "not made: " << call;
        for (const std::string& call : c.notMade) EXPECT_FALSE(made(clean.calls, call)) << "made: " << call;
        for (std::uint32_t upper : dirtyUpperHalves) {
            SCOPED_TRACE(testing::Message() << "upper half 0x" << std::hex << upper);
            const Run dirty = run(upper);
            // Order and arguments are compared too, so garbage passed on in an argument fails even
            // when the same natives are called.
            EXPECT_EQ(dirty.calls, clean.calls);
            EXPECT_EQ(dirty.listedAfter, clean.listedAfter);
            EXPECT_EQ(dirty.enabledAfter, clean.enabledAfter);
        }
        // With 1 above health, the damaged row's 5 would read as 4294967301, no longer below the
        // maximum. With 1 above maximum health, the undamaged row would look damaged. One common
        // upper half hides both, since it raises the two sides equally.
        for (auto [healthUpper, maxHealthUpper] : {std::pair{1u, 0u}, std::pair{0u, 1u}}) {
            SCOPED_TRACE(testing::Message()
                         << "upper halves: health " << healthUpper << ", max health " << maxHealthUpper);
            EXPECT_EQ(run(0, healthUpper, maxHealthUpper).calls, clean.calls);
        }
    }
}

}  // namespace

// ---------------------------------------------------------------- without a session

// With no session active the forwarders write to a host of their own: an
// init and its pushes do nothing, the call stops the program and says why,
// and a session opened afterwards, or after another has closed, sees none of
// what was pushed without one.
TEST(NativeCallWithoutSession, TheCallStopsAndWhatWasPushedReachesNoSession) {
    // Uses the three forwarders directly, in the order they need: init, pushes, call. The handle
    // is made unsigned first so that it widens with zeros, and the result is cut to its low half.
    const auto health = [](std::int32_t handle) {
        nativeInit(natives::entityHealth);
        nativePush64(static_cast<std::uint32_t>(handle));
        return static_cast<std::uint32_t>(nativeCall()[0]);
    };
    // The session and its host are destroyed at the end of the loop body, so the second round
    // starts after a session has closed.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "before any session" : "after a session closed");
        nativeInit(natives::entityHealth);
        for (int i = 0; i < 12; ++i) nativePush64(99);  // past what a record keeps, too
        // A death test runs its statement in a child process. This process carries on with the
        // init and the twelve pushes still pending, which is the state the new session must not
        // inherit.
        EXPECT_DEATH(nativeCall(), "the plugin called its host with no session active");
        sim::Host host;
        sim::NativeSession session(host);
        host.world.entity(7).health = 321;
        EXPECT_EQ(health(7), 321u);
        ASSERT_EQ(host.calls.size(), 1u);
        // A single 7 shows that none of the 99s reached this host's record.
        EXPECT_EQ(host.calls[0].args, std::vector<std::uint64_t>{7});
        // The twelve pushes exceeded what a record keeps, but they were made before this host
        // existed, so its overflow marker must still be at -1.
        EXPECT_EQ(host.tooManyArgsFrame, -1);
    }
}
