#include "simhost/sources/cases.h"

#include <cstdint>

namespace sim {

namespace {
using namespace cases;

void place(Entity& e, float x, float y, float z) {
    e.position[0] = x;
    e.position[1] = y;
    e.position[2] = z;
}

void move(Entity& e, float x, float y, float z) {
    e.velocity[0] = x;
    e.velocity[1] = y;
    e.velocity[2] = z;
}

// The player standing on an empty street.
World emptyStreet() {
    World w;
    w.localCharacter = player;
    Entity& p = w.entity(player);
    p.health = p.maxHealth = 200;
    place(p, 100.0f, 200.0f, 0.0f);
    return w;
}

std::uint64_t clockAt(int frame) { return startTime + static_cast<std::uint64_t>(frame) * frameTicks; }

// The toggle key down from pressFrame, up again from releaseFrame on; the clock
// steps one frame length per frame, plus extra ticks from the release on.
Scenario keyPress(int pressFrame, int releaseFrame, std::uint64_t extraTicksAtRelease, int frames) {
    Scenario s;
    s.world = emptyStreet();
    s.frames = frames;
    s.beforeFrame = [=](int frame, World& w) {
        w.fileTime = clockAt(frame) + (frame >= releaseFrame ? extraTicksAtRelease : 0);
        w.keys[keyAdd] = frame >= pressFrame && frame < releaseFrame ? keyDown : 0;
    };
    return s;
}

Scenario idle() {
    Scenario s;
    s.world = emptyStreet();
    s.frames = 3;
    s.beforeFrame = [](int frame, World& w) { w.fileTime = clockAt(frame); };
    return s;
}

// Held for exactly the tap window between the pass that sees the press and
// the one that sees the release: the longest hold that is still a tap.
constexpr std::uint64_t windowTicks = static_cast<std::uint64_t>(tapWindowTicks(builtTuning));
constexpr int tapRelease = 1 + static_cast<int>(windowTicks / frameTicks);
Scenario tap() { return keyPress(1, tapRelease, windowTicks % frameTicks, tapRelease + 2); }

// One tick longer: no tap.
Scenario hold() { return keyPress(1, tapRelease, windowTicks % frameTicks + 1, tapRelease + 2); }

// The player drives down a street; a tap switches the effects on, and some
// frames later the player dies.
Scenario street() {
    Scenario s;
    World& w = s.world;
    w = emptyStreet();
    const std::uint32_t carModel = 0x100, heliModel = 0x200, planeModel = 0x300;
    w.helicopterModels = {{heliModel, 1}};
    w.planeModels = {{planeModel, 1}};

    Entity& p = w.entity(player);
    p.inAnyVehicle = 1;
    p.vehicle = playerCar;

    auto car = [&](std::int32_t handle) -> Entity& {
        Entity& e = w.entity(handle);
        e.model = carModel;
        return e;
    };
    Entity& own = car(playerCar);
    place(own, 100.0f, 200.0f, 0.0f);
    move(own, 1.0f, 0.0f, 0.0f);  // slow, but the player's own

    Entity& slow = car(slowCar);
    place(slow, 120.0f, 210.0f, 0.0f);
    move(slow, 3.0f, 4.0f, 7.0f);
    slow.seatCheck = 1;
    slow.seatOccupant = driver;

    Entity& fast = car(fastCar);
    place(fast, 140.0f, 190.0f, 0.0f);
    move(fast, 50.0f, 0.0f, 0.0f);

    Entity& wrecked = car(wreck);
    place(wrecked, 90.0f, 230.0f, 0.0f);
    move(wrecked, 10.0f, 0.0f, 2.0f);
    wrecked.health = 500;

    Entity& tipped = car(tippedWreck);
    place(tipped, 80.0f, 180.0f, 0.0f);
    move(tipped, 60.0f, 0.0f, 0.0f);
    tipped.health = 400;
    tipped.onAllWheels = 0;

    Entity& drivers = car(driversCar);
    place(drivers, 300.0f, 260.0f, 0.0f);
    move(drivers, 0.0f, -5.0f, 1.0f);

    Entity& heli = w.entity(nearHeli);
    heli.model = heliModel;
    place(heli, 700.0f, 1000.0f, 300.0f);  // dx -600, dy -800: d2 exactly 1000000

    Entity& edge = w.entity(edgeHeli);
    edge.model = heliModel;
    place(edge, 700.0f, 1000.0001f, 50.0f);  // d2 rounds to just above 1000000

    Entity& plane = w.entity(farPlane);
    plane.model = planeModel;
    place(plane, 5000.0f, 200.0f, 500.0f);

    w.entity(driver);
    w.setNearby(player, {playerCar, slowCar, fastCar, wreck, tippedWreck, nearHeli, farPlane, edgeHeli});
    w.setNearby(driver, {driversCar, slowCar});

    s.frames = 7;
    s.beforeFrame = [](int frame, World& w) {
        w.fileTime = clockAt(frame);
        w.keys[keyAdd] = frame == streetTapFrame - 1 ? keyDown : 0;
        if (frame == streetDeathFrame) w.entity(player).health = 0;
    };
    return s;
}

struct Named {
    const char* name;
    Scenario (*make)();
};

const Named all[] = {
    {"idle", idle},
    {"tap", tap},
    {"hold", hold},
    {"street", street},
};
}  // namespace

const std::vector<std::string>& builtinCaseNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n;
        for (const Named& c : all) n.push_back(c.name);
        return n;
    }();
    return names;
}

std::optional<Scenario> builtinCase(const std::string& name) {
    for (const Named& c : all)
        if (name == c.name) return c.make();
    return std::nullopt;
}

}  // namespace sim
