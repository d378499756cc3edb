// The per-frame effect pass: speed-up, throw, engine cut, launch, the
// reference point and the exact natives per pass, with float results checked
// bit for bit in the slots the host receives.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "effects/effects.h"
#include "fixture.h"
#include "plugin/tuning.h"

namespace {

using Handles = std::vector<EntityHandle>;
using Slots = std::vector<std::uint64_t>;
using Names = std::vector<std::string>;

// The handles and models below differ from one another, so a call's first argument tells which
// entity or model it concerns; callsFor relies on that to separate the vehicles.
constexpr EntityHandle player = 1;
constexpr EntityHandle ownCar = 2;
constexpr EntityHandle target = 10;
constexpr std::uint32_t carModel = 0x300;
constexpr std::uint32_t heliModel = 0x100;
constexpr std::uint32_t planeModel = 0x200;
// Widening this value as a signed number would give 0xFFFFFFFFDEADBEEF instead of
// 0x00000000DEADBEEF, so a sign-extended model shows up as a different slot.
constexpr std::uint32_t oddModel = 0xDEADBEEFu;  // top bit set

constexpr float inf = std::numeric_limits<float>::infinity();
const float qnan = std::numeric_limits<float>::quiet_NaN();

// Comparing patterns instead of values lets the tests tell -0 from +0, which compare equal as
// floats, and match a NaN, which never equals itself. The memcpy reads the bytes without breaking
// the aliasing rules.
std::uint32_t bits(float f) {
    std::uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}
// The inverse of bits(). It builds a NaN with a chosen payload, and turns the low half of a
// recorded slot back into a number.
float fromBits(std::uint32_t b) {
    float f;
    std::memcpy(&f, &b, sizeof f);
    return f;
}
// The slot the host must receive: the 32-bit pattern, upper half zero.
std::uint64_t slot(std::int32_t v) { return static_cast<std::uint32_t>(v); }
// The pattern is unsigned, so widening fills the upper half with zeros: 1.0f gives
// 0x000000003F800000 and -0.0f gives 0x0000000080000000.
std::uint64_t slot(float f) { return bits(f); }
// The argument list of setEntityVelocity is the handle, then x, y and z. Held as integers, the
// lists can be compared with == even when a component is NaN.
Slots velocitySlots(EntityHandle e, float x, float y, float z) { return {slot(e), slot(x), slot(y), slot(z)}; }

// Taking the array by reference keeps its length in the type, so only a three-component vector is
// accepted.
void place(float (&vec)[3], float x, float y, float z) {
    vec[0] = x;
    vec[1] = y;
    vec[2] = z;
}

// The rules' arithmetic, in their order, by the built tuning: the expected
// values follow a retune (the shipped ones are pinned in
// shipped_tuning_test.cpp).
const float speedFloor = builtTuning.speedFloor;
const float cutRange = builtTuning.engineCutRange;
// A speed-up's component: times the floor, then times 1 / (abs(x) + abs(y)).
float spedUp(float c, float vx, float vy) { return (c * speedFloor) * (1.0f / (std::fabs(vx) + std::fabs(vy))); }
// The throw multiplies only x and y; z gets an addition instead. A standing vehicle therefore
// keeps zero x and y and is thrown straight along z.
float thrownXy(float c) { return c * builtTuning.throwScale; }
// Added, not scaled, so a z of exactly -throwLift comes out as +0, which the throw's table checks
// by sign bit.
float thrownZ(float z) { return z + builtTuning.throwLift; }

// Drops the arguments and keeps the order, for tables that list which natives run and check the
// arguments separately.
Names namesOf(const std::vector<const sim::Call*>& calls) {
    Names names;
    for (const sim::Call* call : calls) names.emplace_back(call->name);
    return names;
}

// The player sits in ownCar at (100, 200); the player itself stands far off,
// and entity 0 is absent (it would read (0, 0)), so an engine cut at
// distance 1000 from (100, 200) shows which point was taken.
class EffectsTest : public PluginTest {
protected:
    // Gives a test that has no table the same starting world that resetRow gives each row.
    EffectsTest() { setUpWorld(); }

    // Replacing the whole world drops the entities a previous row made, so a reference obtained
    // from world.entity before this call must not be used after it.
    void setUpWorld() {
        world = sim::World{};
        // A pass that reads health 0 switches the effect off, so it has to be turned on again here
        // or the following rows would record no calls.
        effectEnabled = true;
        world.localCharacter = player;
        sim::Entity& p = world.entity(player);
        p.inAnyVehicle = 1;
        // Together with inAnyVehicle this makes ownCar both the source of the reference point and
        // the handle the walk skips.
        p.vehicle = ownCar;
        place(p.position, -9000.0f, -9000.0f, 0.0f);
        sim::Entity& car = world.entity(ownCar);
        car.model = carModel;
        place(car.position, 100.0f, 200.0f, 0.0f);
        // The map's value is what the model test answers for that model. carModel is in neither
        // map, which makes it a ground vehicle.
        world.helicopterModels = {{heliModel, 1}};
        world.planeModels = {{planeModel, 1}};
    }

    // For the next row of a table: fresh world, empty list, no calls.
    void resetRow() {
        // The plugin's own state is cleared first and setUpWorld runs last, so the effectEnabled
        // it sets is what the row starts with.
        resetPluginState();
        host.calls.clear();
        setUpWorld();
    }

    // An undamaged ground vehicle, standing on all wheels.
    sim::Entity& ground(EntityHandle h, float vx, float vy, float vz) {
        // Health, maximum health and the wheel state are left at the entity's defaults, which the
        // tests take as undamaged and on all wheels. The returned reference lets a caller change
        // just the one it needs, such as health = 999.
        sim::Entity& e = world.entity(h);
        e.model = carModel;
        place(e.velocity, vx, vy, vz);
        return e;
    }
    // Sets a position but no velocity, the reverse of ground(): an aircraft is judged by where it
    // is, a ground vehicle by how it moves.
    sim::Entity& aircraft(EntityHandle h, std::uint32_t model, float x, float y, float z) {
        sim::Entity& e = world.entity(h);
        e.model = model;
        place(e.position, x, y, z);
        return e;
    }

    // The calls after the reference point was read: the walk. The refresh
    // never asks for a position, so the first entityPosition is the reference.
    std::vector<const sim::Call*> walkCalls() const {
        // Finds the first position query and returns what follows it, leaving the query itself
        // out. With calls A, entityPosition, B, C the result is B, C.
        const auto all = natives();
        for (std::size_t i = 0; i < all.size(); ++i)
            if (all[i]->name == "entityPosition") return {all.begin() + i + 1, all.end()};
        // This failure is not fatal: the test goes on with an empty list, so further mismatches
        // may be reported after this one.
        ADD_FAILURE() << "no reference point read";
        return {};
    }

    // The calls of one native whose first argument is the given handle.
    std::vector<const sim::Call*> callsFor(const std::string& name, EntityHandle h) const {
        // The empty check must come before args[0], because some natives, such as localCharacter,
        // take no arguments. The handle is compared as a full 64-bit slot, so one with a dirty
        // upper half would not be found.
        std::vector<const sim::Call*> found;
        for (const sim::Call* call : natives(name))
            if (!call->args.empty() && call->args[0] == slot(h)) found.push_back(call);
        return found;
    }
};

// --- the speed-up ------------------------------------------------------------

TEST_F(EffectsTest, SpeedUpWorkedExamplesBitForBit) {
    struct Case {
        const char* name;
        float vx, vy, vz;
        bool written;  // if so, x and y sped up by the rule; z must come back unchanged
    };
    // The rows with fixed components, such as (3, 4) and (7, -1), count as slow only while the
    // floor is above their length, so a much lower floor would need other rows.
    const float f = speedFloor;
    // The floor is compared with the length of (x, y), not with abs(x) + abs(y). At 0.6 of the
    // floor in both components the sum is 1.2 floors but the length about 0.849, so it is sped up;
    // at 0.7072 the length is about 1.0001 and it is not. The denormal rows turn on the
    // reciprocal: 1 / 5e-39 is about 2e38 and still fits a float, while 1 / 1e-40 exceeds the
    // largest float, about 3.4e38, and becomes infinite.
    const Case cases[] = {
        // Each component times the floor, then times k = 1 / 7: dividing by 7
        // directly gives other low bits.
        {"(3, 4, 7)", 3.0f, 4.0f, 7.0f, true},
        {"(-3, -4, -7)", -3.0f, -4.0f, -7.0f, true},
        {"along x", f / 5.0f, 0.0f, 0.0f, true},
        {"along -y", 0.0f, -f / 10.0f, 1.0f, true},
        {"(-0, -y) keeps the sign of zero", -0.0f, -f / 10.0f, 1.0f, true},
        {"diagonal", 0.6f * f, 0.6f * f, 0.0f, true},
        {"a tenth below the floor along x", f - 0.1f, 0.0f, 2.0f, true},
        {"(1, 2)", 1.0f, 2.0f, 0.0f, true},
        {"(7, -1)", 7.0f, -1.0f, 0.0f, true},
        {"denormal x, finite reciprocal", 5.0e-39f, 0.0f, 0.0f, true},
        {"z NaN passed on", 3.0f, 4.0f, fromBits(0x7FC12345u), true},
        {"z -0 passed on", 3.0f, 4.0f, -0.0f, true},
        {"z huge passed on", 3.0f, 4.0f, 1.0e30f, true},
        // At or above the floor.
        {"at the floor along x", f, 0.0f, 0.0f, false},
        {"at the floor along -y", 0.0f, -f, 0.0f, false},
        {"a float above the floor along x", std::nextafter(f, inf), 0.0f, 0.0f, false},
        {"diagonal just above the floor", 0.7072f * f, 0.7072f * f, 0.0f, false},
        {"(1e30, 0)", 1.0e30f, 0.0f, 0.0f, false},
        {"(inf, 0)", inf, 0.0f, 0.0f, false},
        {"(-inf, 3)", -inf, 3.0f, 0.0f, false},
        {"(0, inf)", 0.0f, inf, 0.0f, false},
        // No usable heading: nothing written.
        {"standing", 0.0f, 0.0f, 5.0f, false},
        {"standing, negative zeros", -0.0f, -0.0f, 5.0f, false},
        {"denormal x, reciprocal infinite", 1.0e-40f, 0.0f, 0.0f, false},
        {"smallest denormals", 1.0e-45f, -1.0e-45f, 0.0f, false},
        {"x NaN", qnan, 0.0f, 0.0f, false},
        {"y NaN", 0.0f, qnan, 0.0f, false},
        {"both NaN", qnan, qnan, 0.0f, false},
        {"inf and NaN", inf, qnan, 0.0f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetRow();
        ground(target, c.vx, c.vy, c.vz);
        listVehicles({target});

        applyVehicleEffects();

        // Looks only at writes to the target; the vehicle's final velocity is checked separately
        // below, so both the call and its result are covered.
        const auto writes = callsFor("setEntityVelocity", target);
        const float* now = world.entity(target).velocity;
        if (c.written) {
            // Both components are scaled by the velocity from before the pass. Using the new x in
            // the sum for y would give a different factor. For (3, 4) both get 1 / 7, so the
            // heading is kept.
            const float nx = spedUp(c.vx, c.vx, c.vy), ny = spedUp(c.vy, c.vx, c.vy);
            // Stops the test on a mismatch, since writes[0] below needs an element to exist.
            ASSERT_EQ(writes.size(), 1u);
            EXPECT_EQ(writes[0]->args, velocitySlots(target, nx, ny, c.vz));
            EXPECT_EQ(bits(now[0]), bits(nx));
            EXPECT_EQ(bits(now[1]), bits(ny));
        } else {
            EXPECT_TRUE(writes.empty());
            // Compared as patterns because some of these rows hold NaN or -0, where a float
            // comparison would fail or miss a changed sign.
            EXPECT_EQ(bits(now[0]), bits(c.vx));
            EXPECT_EQ(bits(now[1]), bits(c.vy));
        }
        EXPECT_EQ(bits(now[2]), bits(c.vz));
        // Undamaged: no throw, whatever the speed.
        EXPECT_TRUE(callsFor("isOnAllWheels", target).empty());
    }
}

// After a speed-up abs(x) + abs(y) equals the floor, not the length. From (3, 4) the result is 3/7
// and 4/7 of the floor, whose length is 5/7 of it, so the next pass finds the vehicle slow again.
// Its factor is then floor * (1 / floor), about 1, and the velocity stays where it was.
TEST_F(EffectsTest, SpeedUpOfItsOwnOutputStaysPut) {
    // Off the axes the new speed is below the floor again; the next pass rewrites it.
    ground(target, 3.0f, 4.0f, 7.0f);
    listVehicles({target});
    applyVehicleEffects();
    // Drops the first pass's write, so the one found below belongs to the second pass.
    host.calls.clear();
    applyVehicleEffects();
    const auto writes = callsFor("setEntityVelocity", target);
    ASSERT_EQ(writes.size(), 1u);
    // The cast keeps the low 32 bits of the slot, which hold the float's pattern.
    const float nx = fromBits(static_cast<std::uint32_t>(writes[0]->args[1]));
    const float ny = fromBits(static_cast<std::uint32_t>(writes[0]->args[2]));
    // A tolerance is needed because scaling a second time can round the low bits differently. z
    // takes no part in the arithmetic, so it is compared exactly.
    EXPECT_NEAR(nx, spedUp(3.0f, 3.0f, 4.0f), 1e-5f);
    EXPECT_NEAR(ny, spedUp(4.0f, 3.0f, 4.0f), 1e-5f);
    EXPECT_EQ(writes[0]->args[3], slot(7.0f));
}

// --- the throw ---------------------------------------------------------------

TEST_F(EffectsTest, ThrowScalesAFreshReadingAndLiftsIt) {
    struct Case {
        const char* name;
        float vx, vy, vz;  // the velocity before the pass
        bool spedUp;       // a speed-up write comes first, and the throw reads it
    };
    // Comfortably above the floor, so the speed-up stays out of the way and the throw is the only
    // write.
    const float fast = 1.2f * speedFloor;
    // The speed-up and the throw are decided separately. A standing vehicle or one with a NaN
    // component gets no speed-up write but is still thrown, and a slow one gets both writes.
    const Case cases[] = {
        {"fast, reading as it was", fast, -0.4f * fast, 2.0f, false},
        {"fast along x", 2.0f * fast, 0.0f, 2.0f, false},
        {"slow: reads what the speed-up wrote", 3.0f, 4.0f, 7.0f, true},
        {"standing: no speed-up, still thrown", 0.0f, 0.0f, 5.0f, false},
        {"negative zeros, z lifted to +0", -0.0f, -0.0f, -builtTuning.throwLift, false},
        {"infinite: above the floor", inf, 0.0f, 0.0f, false},
        {"huge z", fast, 0.0f, 1.0e30f, false},
        // No speed-up write for a NaN component; the throw is unaffected.
        {"NaN x: not sped up, still thrown", qnan, 2.0f, 1.0f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetRow();
        sim::Entity& v = ground(target, c.vx, c.vy, c.vz);
        // Below the default maximum, which makes the vehicle damaged; the wheel state keeps its
        // default, so the throw goes ahead.
        v.health = 500;
        listVehicles({target});

        applyVehicleEffects();

        const auto writes = callsFor("setEntityVelocity", target);
        ASSERT_EQ(writes.size(), c.spedUp ? 2u : 1u);
        // wx and wy stand for what the throw reads: the original velocity, or the sped-up one if
        // that was written first. For (3, 4, 7) the throw must therefore scale 3/7 and 4/7 of the
        // floor, not 3 and 4.
        float wx = c.vx, wy = c.vy;
        if (c.spedUp) {
            wx = spedUp(c.vx, c.vx, c.vy);
            wy = spedUp(c.vy, c.vx, c.vy);
            EXPECT_EQ(writes[0]->args, velocitySlots(target, wx, wy, c.vz));
        }
        EXPECT_EQ(writes.back()->args, velocitySlots(target, thrownXy(wx), thrownXy(wy), thrownZ(c.vz)));
        // One reading decides the speed-up and a second feeds the throw. The second is made even
        // when no speed-up was written in between.
        EXPECT_EQ(callsFor("entityVelocity", target).size(), 2u);
    }
}

// The wheel test is asked only of a damaged vehicle, so its presence among the calls shows how
// health was compared with the maximum. Equal values count as undamaged, including 0 of 0.
TEST_F(EffectsTest, DamagedComparesHealthUnsigned) {
    struct Case {
        std::uint32_t health, maxHealth;
        bool damaged;
    };
    // The rows with the top bit set separate the two readings. 0xFFFFFFFF of 1000 is far above the
    // maximum as unsigned but would be -1, and so damaged, as signed.
    const Case cases[] = {
        {999, 1000, true},
        {0, 1000, true},
        {1000, 1000, false},
        {1001, 1000, false},
        {0xFFFFFFFFu, 1000, false},  // -1 signed: would be below
        {0x80000000u, 1000, false},  // INT32_MIN signed
        {1000, 0xFFFFFFFFu, true},   // -1 signed: would be above
        {0x7FFFFFFFu, 0x80000000u, true},
        {0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.health << " of " << c.maxHealth);
        resetRow();
        sim::Entity& v = ground(target, 1.2f * speedFloor, 0.0f, 0.0f);  // fast: no speed-up
        v.health = c.health;
        v.maxHealth = c.maxHealth;
        listVehicles({target});

        applyVehicleEffects();

        EXPECT_EQ(callsFor("isOnAllWheels", target).size(), c.damaged ? 1u : 0u);
        // The vehicle is fast, so a write here can only be the throw.
        EXPECT_EQ(callsFor("setEntityVelocity", target).size(), c.damaged ? 1u : 0u);
    }
}

TEST_F(EffectsTest, OnlyADamagedVehicleOnAllWheelsIsThrown) {
    struct Case {
        std::uint32_t onAllWheels;
        bool thrown;
    };
    // Any nonzero answer counts as yes. The 2 rules out a comparison with 1, and the values with
    // the top bit set rule out a signed test for above 0.
    const Case cases[] = {{0, false}, {1, true}, {2, true}, {0x80000000u, true}, {0xFFFFFFFFu, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.onAllWheels);
        resetRow();
        sim::Entity& v = ground(target, 1.2f * speedFloor, 0.0f, 0.0f);
        v.health = 10;
        v.onAllWheels = c.onAllWheels;
        listVehicles({target});

        applyVehicleEffects();

        EXPECT_EQ(callsFor("isOnAllWheels", target).size(), 1u);
        // The second velocity reading belongs to the throw and must not happen when the wheel test
        // says no.
        EXPECT_EQ(callsFor("entityVelocity", target).size(), c.thrown ? 2u : 1u);
        EXPECT_EQ(callsFor("setEntityVelocity", target).size(), c.thrown ? 1u : 0u);
    }
}

// --- the engine cut ----------------------------------------------------------

TEST_F(EffectsTest, EngineCutWithinRangeOfTheReferencePoint) {
    // The reference point is (100, 200) either way: the own car's position
    // in a vehicle, the position reported for handle 0 on foot. The player
    // stands far off and, in a vehicle, handle 0 reads (0, 0), so taking
    // the wrong point moves the rows at the range's distance out of it.
    struct Case {
        const char* name;
        float x, y, z;
        bool cut;
    };
    // The boundary itself is cut: offsets of 0.6 and 0.8 of the range give 0.36 + 0.64 = 1 times
    // its square. Height is ignored, so a million units above still counts as in range. A NaN in x
    // or y leaves the aircraft cut, so it is being beyond the range that spares it: a NaN distance
    // is not greater than the range, whereas an infinite one is. Turning the comparison round
    // would change the NaN rows.
    const Case cases[] = {
        {"d2 exactly the range squared", 100.0f + 0.6f * cutRange, 200.0f + 0.8f * cutRange, 0.0f, true},
        {"one further in y", 100.0f + 0.6f * cutRange, 201.0f + 0.8f * cutRange, 0.0f, false},
        {"mirrored, d2 exactly the range squared", 100.0f - 0.6f * cutRange, 200.0f - 0.8f * cutRange, 0.0f, true},
        {"the range along x", 100.0f + cutRange, 200.0f, 0.0f, true},
        {"just beyond the range along x", std::nextafter(100.0f + cutRange, inf), 200.0f, 0.0f, false},
        {"same x, y, far above", 100.0f, 200.0f, 1.0e6f, true},
        {"same x, y, far below", 100.0f, 200.0f, -1.0e30f, true},
        {"far off", 5.0f * cutRange, 5.0f * cutRange, 0.0f, false},
        {"far off, z infinite", 5.0f * cutRange, 5.0f * cutRange, inf, false},
        {"same x, y, z NaN", 100.0f, 200.0f, qnan, true},
        {"x NaN", qnan, 200.0f, 0.0f, true},
        {"y NaN", 100.0f, qnan, 0.0f, true},
        {"x infinite", inf, 200.0f, 0.0f, false},
        {"y minus infinity", 100.0f, -inf, 0.0f, false},
    };
    // Beside the row's aircraft the list holds another one at the reference
    // point, always cut, and the own car, slow: passed over while the player
    // sits in it, an ordinary ground vehicle on foot.
    constexpr EntityHandle other = 11;
    const std::uint32_t models[] = {heliModel, planeModel};
    for (std::uint32_t model : models) {
        for (bool inVehicle : {true, false}) {
            for (const Case& c : cases) {
                SCOPED_TRACE(testing::Message() << (model == heliModel ? "helicopter " : "plane ")
                                                << (inVehicle ? "in a vehicle, " : "on foot, ") << c.name);
                resetRow();
                if (!inVehicle) {
                    // On foot the position is asked for handle 0, so entity 0 is created at the
                    // same point that ownCar gives in a vehicle. The same table then serves both
                    // cases.
                    world.entity(player).inAnyVehicle = 0;
                    place(world.entity(0).position, 100.0f, 200.0f, 0.0f);
                }
                // Slow enough to be sped up whenever the walk reaches it, so a write to ownCar
                // shows that it was not skipped.
                place(world.entity(ownCar).velocity, 10.0f, 0.0f, 0.0f);
                sim::Entity& a = aircraft(target, model, c.x, c.y, c.z);
                // Aircraft are never sped up or thrown, whatever these read.
                place(a.velocity, 1.0f, 1.0f, 1.0f);
                a.health = 1;
                // Takes the opposite kind from the target, so each row runs both the helicopter
                // and the plane branch. It also shows that an aircraft that is not cut does not
                // end the walk.
                aircraft(other, model == heliModel ? planeModel : heliModel, 100.0f, 200.0f, 0.0f);
                listVehicles({target, other, ownCar});

                applyVehicleEffects();

                // The reference point is read once, before the walk, whatever the list holds.
                const auto positions = natives("entityPosition");
                // One query for the reference point and one for each aircraft. The own car adds
                // none even on foot, since a ground vehicle's position is not asked for.
                ASSERT_EQ(positions.size(), 3u);
                EXPECT_EQ(positions[0]->args, (Slots{inVehicle ? slot(ownCar) : 0, 1}));
                EXPECT_EQ(positions[1]->args, (Slots{slot(target), 1}));
                EXPECT_EQ(positions[2]->args, (Slots{slot(other), 1}));
                // The vehicle's handle is requested only when the player is in one; on foot that
                // native must not be called at all.
                EXPECT_EQ(inVehicle, !natives("vehicleOfCharacter").empty());

                // Built in list order, target before other, because the trace is compared in
                // order.
                Names cuts;
                if (c.cut) cuts.push_back("setEngineHealth(10,0)");
                cuts.push_back("setEngineHealth(11,0)");
                EXPECT_EQ(trace(natives("setEngineHealth")), cuts);
                if (c.cut) {
                    EXPECT_EQ(bits(world.entity(target).engineHealth), 0u);
                } else {
                    // The engine health an entity starts with, so an aircraft out of range is left
                    // untouched.
                    EXPECT_EQ(world.entity(target).engineHealth, 1000.0f);
                }
                for (const char* never :
                     {"entityVelocity", "setEntityVelocity", "entityHealth", "entityMaxHealth", "isOnAllWheels"})
                    EXPECT_TRUE(callsFor(never, target).empty()) << never;
                Names visited = {"entityModel(10)", "entityModel(11)"};
                if (!inVehicle) visited.push_back("entityModel(2)");
                EXPECT_EQ(trace(natives("entityModel")), visited);
                EXPECT_EQ(callsFor("setEntityVelocity", ownCar).size(), inVehicle ? 0u : 1u);
            }
        }
    }
}

// --- the own vehicle ---------------------------------------------------------

TEST_F(EffectsTest, OwnVehicleOnTheListIsLeftAlone) {
    struct Case {
        const char* name;
        std::function<void(sim::Entity&)> make;
    };
    // Each row would be acted on if it were any other vehicle: the ground one is slow and damaged,
    // and the aircraft stand at distance 0 from the reference point.
    const Case cases[] = {
        {"slow damaged ground vehicle",
         [](sim::Entity& e) {
             e.model = carModel;
             place(e.velocity, 3.0f, 4.0f, 0.0f);
             e.health = 1;
         }},
        {"helicopter at the reference point", [](sim::Entity& e) { e.model = heliModel; }},
        {"plane at the reference point", [](sim::Entity& e) { e.model = planeModel; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetRow();
        // Only the listed fields change. ownCar keeps its position from setUpWorld, which is also
        // the reference point.
        c.make(world.entity(ownCar));
        ground(10, 3.0f, 4.0f, 0.0f);
        ground(11, 3.0f, 4.0f, 0.0f);
        // The own vehicle stands between two others, so the test also shows that it is passed over
        // without ending the walk.
        listVehicles({10, ownCar, 11});

        applyVehicleEffects();

        // Its only mention: the reference point's position query.
        std::vector<const sim::Call*> mentions;
        // walkCalls starts after the reference query, which names ownCar too and would otherwise
        // be found here.
        for (const sim::Call* call : walkCalls())
            if (!call->args.empty() && call->args[0] == slot(ownCar)) mentions.push_back(call);
        EXPECT_TRUE(mentions.empty());
        EXPECT_EQ(trace(natives("entityModel")), (Names{"entityModel(10)", "entityModel(11)"}));
        EXPECT_EQ(world.entity(ownCar).engineHealth, 1000.0f);
    }
}

TEST_F(EffectsTest, ListedHandleZeroIsSkippedOnlyWhenTheOwnVehicleIsZero) {
    // The skip is plain 32-bit equality with the own vehicle: on foot that is
    // 0, so a listed handle 0 is passed over; in a vehicle it is acted on.
    struct Case {
        const char* name;
        std::uint32_t inAnyVehicle;
        bool actedOn;
    };
    // In a vehicle the own handle is ownCar, 2, so handle 0 does not match and is treated like any
    // other vehicle. On foot the own handle is 0 and the same entry matches.
    const Case cases[] = {{"in a vehicle", 1, true}, {"on foot", 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetRow();
        world.entity(player).inAnyVehicle = c.inAnyVehicle;
        ground(0, 10.0f, 0.0f, 0.0f);
        ground(target, 10.0f, 0.0f, 0.0f);
        listVehicles({0, target});

        applyVehicleEffects();

        EXPECT_EQ(callsFor("entityModel", 0).size(), c.actedOn ? 1u : 0u);
        EXPECT_EQ(callsFor("setEntityVelocity", 0).size(), c.actedOn ? 1u : 0u);
        // Holds in both rows, because skipping handle 0 must not stop the entry after it from
        // being processed.
        EXPECT_EQ(callsFor("setEntityVelocity", target).size(), 1u);
    }
}

// --- before the walk ---------------------------------------------------------

TEST_F(EffectsTest, CallsBeforeTheWalkAndTheLaunch) {
    struct Case {
        const char* name;
        std::function<void(sim::World&)> make;
        Names calls;  // the whole pass: refresh, then the pass's own calls
        bool enabledAfter;
        Handles listed = {};  // before the pass and after it; empty unless given
    };
    // The trace prints a float argument as the decimal value of its 32-bit pattern, so the
    // expected text is built from the bits and not from the number.
    const std::string lift = std::to_string(bits(builtTuning.launchLift));
    // The launch is written to the character, not to the vehicle it sits in, and replaces x and y
    // with zero.
    const std::string launch1 = "setEntityVelocity(1,0,0," + lift + ")";
    const std::string launch0 = "setEntityVelocity(0,0,0," + lift + ")";
    // The character is looked up twice, once by the list refresh and once by the pass itself, so
    // localCharacter and entityExists come in pairs. If the character does not exist,
    // nearbyVehicles is left out and handle 0 is used from there on. Health is read after the
    // vehicle lookup, and only an exact 0 launches; values that would be negative as signed do
    // not. The launch comes before the reference point is read.
    const Case cases[] = {
        {"in a vehicle",
         [](sim::World&) {},
         {"localCharacter()", "entityExists(1)", "nearbyVehicles(1,buf)", "localCharacter()", "entityExists(1)",
          "isCharacterInAnyVehicle(1,1)", "vehicleOfCharacter(1,1)", "entityHealth(1)", "entityPosition(2,1)"},
         true},
        {"in-vehicle test reads 0x80000000",
         [](sim::World& w) { w.entity(player).inAnyVehicle = 0x80000000u; },
         {"localCharacter()", "entityExists(1)", "nearbyVehicles(1,buf)", "localCharacter()", "entityExists(1)",
          "isCharacterInAnyVehicle(1,1)", "vehicleOfCharacter(1,1)", "entityHealth(1)", "entityPosition(2,1)"},
         true},
        {"on foot",
         [](sim::World& w) { w.entity(player).inAnyVehicle = 0; },
         {"localCharacter()", "entityExists(1)", "nearbyVehicles(1,buf)", "localCharacter()", "entityExists(1)",
          "isCharacterInAnyVehicle(1,1)", "entityHealth(1)", "entityPosition(0,1)"},
         true},
        {"health 0",
         [](sim::World& w) { w.entity(player).health = 0; },
         {"localCharacter()", "entityExists(1)", "nearbyVehicles(1,buf)", "localCharacter()", "entityExists(1)",
          "isCharacterInAnyVehicle(1,1)", "vehicleOfCharacter(1,1)", "entityHealth(1)", launch1, "entityPosition(2,1)"},
         false},
        // The launch switches the effect off, but the walk of that pass runs.
        {"health 0, a helicopter in range listed",
         [](sim::World& w) {
             w.entity(player).health = 0;
             w.entity(target).model = heliModel;
             place(w.entity(target).position, 100.0f, 200.0f, 0.0f);
         },
         {"localCharacter()", "entityExists(1)", "entityExists(10)", "nearbyVehicles(1,buf)", "seatCheck(10,0)",
          "localCharacter()", "entityExists(1)", "isCharacterInAnyVehicle(1,1)", "vehicleOfCharacter(1,1)",
          "entityHealth(1)", launch1, "entityPosition(2,1)", "entityModel(10)",
          "isHelicopterModel(" + std::to_string(heliModel) + ")", "entityPosition(10,1)", "setEngineHealth(10,0)"},
         false,
         {target}},
        {"health 0xFFFFFFFF: negative, not 0",
         [](sim::World& w) { w.entity(player).health = 0xFFFFFFFFu; },
         {"localCharacter()", "entityExists(1)", "nearbyVehicles(1,buf)", "localCharacter()", "entityExists(1)",
          "isCharacterInAnyVehicle(1,1)", "vehicleOfCharacter(1,1)", "entityHealth(1)", "entityPosition(2,1)"},
         true},
        {"health 0x80000000",
         [](sim::World& w) { w.entity(player).health = 0x80000000u; },
         {"localCharacter()", "entityExists(1)", "nearbyVehicles(1,buf)", "localCharacter()", "entityExists(1)",
          "isCharacterInAnyVehicle(1,1)", "vehicleOfCharacter(1,1)", "entityHealth(1)", "entityPosition(2,1)"},
         true},
        {"vehicle handle 0 while in a vehicle",
         [](sim::World& w) { w.entity(player).vehicle = 0; },
         {"localCharacter()", "entityExists(1)", "nearbyVehicles(1,buf)", "localCharacter()", "entityExists(1)",
          "isCharacterInAnyVehicle(1,1)", "vehicleOfCharacter(1,1)", "entityHealth(1)", "entityPosition(0,1)"},
         true},
        {"character gone, handle 0 absent: its health reads 0",
         [](sim::World& w) { w.localCharacter = 7; },
         {"localCharacter()", "entityExists(7)", "localCharacter()", "entityExists(7)", "isCharacterInAnyVehicle(0,1)",
          "entityHealth(0)", launch0, "entityPosition(0,1)"},
         false},
        {"character gone: handle 0 is used, not the raw handle",
         [](sim::World& w) {
             w.localCharacter = 7;
             sim::Entity& raw = w.entity(7);
             raw.exists = 0;
             // With health 0 the raw handle would launch, and its vehicle 8 would move the
             // position query. The expected calls show neither, so a pass that used handle 7 by
             // mistake would be caught.
             raw.health = 0;
             raw.inAnyVehicle = 1;
             raw.vehicle = 8;
             sim::Entity& zero = w.entity(0);
             zero.exists = 0;
             zero.inAnyVehicle = 1;
             // Vehicle 3 appears nowhere else in the world, so entityPosition(3,1) proves that the
             // vehicle was looked up through handle 0.
             zero.vehicle = 3;
         },
         {"localCharacter()", "entityExists(7)", "localCharacter()", "entityExists(7)", "isCharacterInAnyVehicle(0,1)",
          "vehicleOfCharacter(0,1)", "entityHealth(0)", "entityPosition(3,1)"},
         true},
        {"character exists reads 0x80000000",
         [](sim::World& w) { w.entity(player).exists = 0x80000000u; },
         {"localCharacter()", "entityExists(1)", "nearbyVehicles(1,buf)", "localCharacter()", "entityExists(1)",
          "isCharacterInAnyVehicle(1,1)", "vehicleOfCharacter(1,1)", "entityHealth(1)", "entityPosition(2,1)"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetRow();
        // The row's changes are made before the list is filled and the pass is run, so both see
        // the finished world.
        c.make(world);
        listVehicles(c.listed);

        applyVehicleEffects();

        // Compares the full trace, refresh included, so an extra, missing or reordered call fails
        // the row.
        EXPECT_EQ(trace(natives()), c.calls);
        EXPECT_EQ(effectEnabled, c.enabledAfter);
        EXPECT_EQ(listedVehicles(), c.listed);

        // A switch-off holds: the next pass calls nothing. Switched on again,
        // the same world gives the same pass: a health that still reads 0
        // launches and switches off once more.
        host.calls.clear();
        applyVehicleEffects();
        // The second pass is silent exactly when the first one switched the effect off.
        EXPECT_EQ(host.calls.empty(), !c.enabledAfter);
        host.calls.clear();
        effectEnabled = true;
        applyVehicleEffects();
        // Cutting an engine that is already at 0 repeats the same calls, so even the helicopter's
        // row gives an identical trace.
        EXPECT_EQ(trace(natives()), c.calls) << "again";
        EXPECT_EQ(effectEnabled, c.enabledAfter) << "again";
    }
}

TEST_F(EffectsTest, EffectOffCallsNothingAndLeavesTheListAlone) {
    world.entity(10).exists = 0;  // gone, but nothing prunes it while off
    ground(20, 3.0f, 4.0f, 0.0f);
    // Offers a vehicle that is not listed yet. It must stay off the list while the effect is off
    // and be added by the first pass after that.
    world.setNearby(player, {30});
    listVehicles({10, 20});
    effectEnabled = false;

    // Several passes in a row, in case anything depends on the number of passes rather than on the
    // switch.
    for (int i = 0; i < 5; ++i) applyVehicleEffects();

    EXPECT_TRUE(host.calls.empty());
    EXPECT_EQ(listedVehicles(), (Handles{10, 20}));

    // The first pass after switching on prunes before it walks.
    effectEnabled = true;
    applyVehicleEffects();
    // Handle 30 takes the place 10 had, and 20 keeps its own. A list that closed the gap and
    // appended would give 20, 30 instead.
    EXPECT_EQ(listedVehicles(), (Handles{30, 20}));
    EXPECT_EQ(callsFor("entityExists", 10).size(), 1u);
    // The pruned handle must be gone before the walk begins, so its model is not asked for.
    EXPECT_TRUE(callsFor("entityModel", 10).empty());
}

// --- natives per vehicle -----------------------------------------------------

TEST_F(EffectsTest, NativesPerVehicleKind) {
    struct Case {
        const char* name;
        std::function<void(sim::World&, sim::Entity&)> make;
        Names calls;
    };
    // The inner function captures by value because it runs only after this helper has returned;
    // references to these parameters would no longer be valid.
    auto asGround = [](float vx, std::uint32_t health, std::uint32_t onAllWheels) {
        return [=](sim::World&, sim::Entity& e) {
            e.model = carModel;
            place(e.velocity, vx, 0.0f, 0.0f);
            e.health = health;
            e.onAllWheels = onAllWheels;
        };
    };
    // y equals the reference point's, so the distance is abs(x - 100). At x = 100 it is 0; at five
    // times the range it is 5 * range - 100, which is out of range for any range above 25.
    auto asAircraft = [](std::uint32_t model, float x) {
        return [=](sim::World&, sim::Entity& e) {
            e.model = model;
            place(e.position, x, 200.0f, 0.0f);
        };
    };
    // A model with the top bit set, reported as a helicopter, a plane or
    // both: it must reach the model tests zero-extended. The tests answer
    // nonzero values other than 1, which must read as true all the same.
    auto asOddAircraft = [](bool heli, bool plane) {
        // Adds the model to the chosen maps of this row's world only, since resetRow builds a new
        // world for the next row.
        return [=](sim::World& w, sim::Entity& e) {
            if (heli) w.helicopterModels[oddModel] = 0x80000000u;
            if (plane) w.planeModels[oddModel] = 2u;
            e.model = oddModel;
            place(e.position, 100.0f, 200.0f, 0.0f);
        };
    };
    // The helicopter test comes first and a yes skips the plane test, so a model that is both
    // shows only the first. A ground vehicle is reached after two noes. Its health is read whether
    // or not it was sped up, the wheel test needs damage, and the last read and write need the
    // wheels. A vehicle at 10 gets a write before the health reading; one at 0 does not, yet is
    // still thrown.
    const Case cases[] = {
        {"helicopter in range",
         asAircraft(heliModel, 100.0f),
         {"entityModel", "isHelicopterModel", "entityPosition", "setEngineHealth"}},
        {"helicopter out of range",
         asAircraft(heliModel, 5.0f * cutRange),
         {"entityModel", "isHelicopterModel", "entityPosition"}},
        {"plane in range",
         asAircraft(planeModel, 100.0f),
         {"entityModel", "isHelicopterModel", "isPlaneModel", "entityPosition", "setEngineHealth"}},
        {"plane out of range",
         asAircraft(planeModel, 5.0f * cutRange),
         {"entityModel", "isHelicopterModel", "isPlaneModel", "entityPosition"}},
        {"helicopter, model 0xDEADBEEF",
         asOddAircraft(true, false),
         {"entityModel", "isHelicopterModel", "entityPosition", "setEngineHealth"}},
        {"plane, model 0xDEADBEEF",
         asOddAircraft(false, true),
         {"entityModel", "isHelicopterModel", "isPlaneModel", "entityPosition", "setEngineHealth"}},
        {"helicopter and plane alike: no plane test",
         asOddAircraft(true, true),
         {"entityModel", "isHelicopterModel", "entityPosition", "setEngineHealth"}},
        {"ground, fast, undamaged",
         asGround(1.2f * speedFloor, 1000, 1),
         {"entityModel", "isHelicopterModel", "isPlaneModel", "entityVelocity", "entityHealth", "entityMaxHealth"}},
        {"ground, slow, undamaged",
         asGround(10.0f, 1000, 1),
         {"entityModel", "isHelicopterModel", "isPlaneModel", "entityVelocity", "setEntityVelocity", "entityHealth",
          "entityMaxHealth"}},
        {"ground, fast, damaged, not on all wheels",
         asGround(1.2f * speedFloor, 5, 0),
         {"entityModel", "isHelicopterModel", "isPlaneModel", "entityVelocity", "entityHealth", "entityMaxHealth",
          "isOnAllWheels"}},
        {"ground, slow, damaged, not on all wheels",
         asGround(10.0f, 5, 0),
         {"entityModel", "isHelicopterModel", "isPlaneModel", "entityVelocity", "setEntityVelocity", "entityHealth",
          "entityMaxHealth", "isOnAllWheels"}},
        {"ground, fast, damaged, on all wheels",
         asGround(1.2f * speedFloor, 5, 1),
         {"entityModel", "isHelicopterModel", "isPlaneModel", "entityVelocity", "entityHealth", "entityMaxHealth",
          "isOnAllWheels", "entityVelocity", "setEntityVelocity"}},
        {"ground, slow, damaged, on all wheels",
         asGround(10.0f, 5, 1),
         {"entityModel", "isHelicopterModel", "isPlaneModel", "entityVelocity", "setEntityVelocity", "entityHealth",
          "entityMaxHealth", "isOnAllWheels", "entityVelocity", "setEntityVelocity"}},
        {"ground, standing, damaged, on all wheels",
         asGround(0.0f, 5, 1),
         {"entityModel", "isHelicopterModel", "isPlaneModel", "entityVelocity", "entityHealth", "entityMaxHealth",
          "isOnAllWheels", "entityVelocity", "setEntityVelocity"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetRow();
        // world.entity(target) creates the vehicle in the fresh world and passes it to the row's
        // function to be filled in.
        c.make(world, world.entity(target));
        listVehicles({target});

        applyVehicleEffects();

        const auto walk = walkCalls();
        EXPECT_EQ(namesOf(walk), c.calls);
        // Every call of the walk concerns the vehicle or its model.
        for (const sim::Call* call : walk) {
            // Stops the test before args[0] is read from a call without arguments.
            ASSERT_FALSE(call->args.empty()) << call->name;
            const bool modelTest = call->name == "isHelicopterModel" || call->name == "isPlaneModel";
            if (modelTest) {
                // The whole argument list is compared, so the model has to arrive alone and with a
                // zero upper half.
                EXPECT_EQ(call->args, Slots{world.entity(target).model}) << call->name;
            } else {
                EXPECT_EQ(call->args[0], slot(target)) << call->name;
            }
        }
    }
}

TEST_F(EffectsTest, OnePassOverAMixedListInChainOrder) {
    aircraft(10, heliModel, 100.0f, 200.0f, 0.0f);
    // One below the default maximum of 1000 is enough to count as damaged, and at length 5 it is
    // also slow, so this vehicle goes through both the speed-up and the throw.
    ground(20, 3.0f, 4.0f, 7.0f).health = 999;
    aircraft(30, planeModel, 5.0f * cutRange, 200.0f, 0.0f);
    // ownCar is listed but appears nowhere in the expected trace, because the player sits in it.
    listVehicles({10, 20, ownCar, 30});

    applyVehicleEffects();

    const float nx = spedUp(3.0f, 3.0f, 4.0f), ny = spedUp(4.0f, 3.0f, 4.0f);
    const std::string sped = "setEntityVelocity(20," + std::to_string(bits(nx)) + "," + std::to_string(bits(ny)) + "," +
                             std::to_string(bits(7.0f)) + ")";
    // Built from nx and ny, the sped-up values, because the throw reads the velocity again after
    // the first write. z was passed through by the speed-up, so the lift is added to the original
    // 7.
    const std::string thrown = "setEntityVelocity(20," + std::to_string(bits(thrownXy(nx))) + "," +
                               std::to_string(bits(thrownXy(ny))) + "," + std::to_string(bits(thrownZ(7.0f))) + ")";
    const std::string h = std::to_string(heliModel), p = std::to_string(planeModel), g = std::to_string(carModel);
    // Each vehicle is finished before the next one starts. The plane's sequence ends at its
    // position query, as it is out of range and its engine is not cut.
    EXPECT_EQ(trace(walkCalls()), (Names{
                                      "entityModel(10)",
                                      "isHelicopterModel(" + h + ")",
                                      "entityPosition(10,1)",
                                      "setEngineHealth(10,0)",
                                      "entityModel(20)",
                                      "isHelicopterModel(" + g + ")",
                                      "isPlaneModel(" + g + ")",
                                      "entityVelocity(20)",
                                      sped,
                                      "entityHealth(20)",
                                      "entityMaxHealth(20)",
                                      "isOnAllWheels(20)",
                                      "entityVelocity(20)",
                                      thrown,
                                      "entityModel(30)",
                                      "isHelicopterModel(" + p + ")",
                                      "isPlaneModel(" + p + ")",
                                      "entityPosition(30,1)",
                                  }));
    EXPECT_FALSE(host.unknownNative);
}

}  // namespace
