// A seeded world is made one frame at a time: each frame's steps (makeFrame,
// at the end) draw from the seed's generator and write down what changes in
// the world, and the run applies those changes just before the frame. The
// generator keeps its own account of the world (which cars are there, what
// the plugin's toggle reads) so that it never has to look at the world it
// changes.
#include "simhost/sources/random_world.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <vector>

namespace sim {

namespace {

// Handles by range: the generator and the physics below both go by them.
constexpr std::int32_t player = 1;
constexpr std::int32_t playerCar = 100;
constexpr std::int32_t firstStreetCar = 101, lastStreetCar = 140;
constexpr std::int32_t firstOtherCar = 141, lastOtherCar = 150;  // near occupants only
constexpr std::int32_t firstOccupant = 11, lastOccupant = 14;
constexpr std::int32_t aircraft[] = {201, 202, 203, 211, 212};
constexpr std::span<const std::int32_t> helicopters(aircraft, 3), planes(aircraft + 3, 2);
constexpr std::int32_t missingCharacter = 77;  // a handle that names no entity
constexpr std::int32_t firstFiller = 1000;     // handles of overlong answers, no entities

constexpr std::uint32_t carModels[] = {0x1001, 0x1002, 0x1003};
constexpr std::uint32_t helicopterModel = 0x2001;
constexpr std::uint32_t planeModel = 0x3001;

constexpr std::uint32_t playerHealth = 200;
constexpr std::int32_t vkAdd = 107;
constexpr std::int16_t keyDownState = -32768;
constexpr std::int64_t tapWindowTicks = 1500LL * 10000;
constexpr std::int64_t ticksPerSecond = 10000000;
constexpr std::uint64_t frameTicks = 166667;
constexpr float frameSeconds = 1.0f / 60.0f;

float bitsFloat(std::uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// ---- What a frame changes in the world, written down as data and applied
// in order just before the frame runs.

enum class Change : std::uint8_t {
    start,           // the world before frame 0; fileTime = ticks
    physics,         // things move between frames (physics below)
    addTime,         // fileTime += ticks
    key,             // the add key's state = value
    drive,           // handle's velocity = (vx, vy, 0)
    newCar,          // handle a fresh car of model and health at (x, y) from the player's car
    erase,           // handle names no entity any more
    vanish,          // handle's entity says it does not exist
    placeAircraft,   // handle exists, of model, at (x, y) from the player's car and height z, moving (vx, vy, 0)
    nearby,          // the nearby answer of character handle: length handles from first, count value
    seat,            // car handle's seat 0 taken by character value
    unseat,          // car handle's seat 0 free
    health,          // handle's health = value
    velocityXY,      // handle's velocity x and y = vx, vy
    positionXY,      // handle's position x and y = x
    positionAxis,    // handle's position on axis value = x
    board,           // the player sits in their car
    leave,           // the player is on foot
    playerBack,      // the player is the local character again, and exists
    localCharacter,  // the local character is handle
};

struct Edit {
    Change change = Change::physics;
    std::int32_t handle = 0;
    std::uint32_t model = 0;
    std::uint32_t value = 0;
    std::uint64_t ticks = 0;
    float x = 0.0f, y = 0.0f, z = 0.0f;
    float vx = 0.0f, vy = 0.0f;
    std::uint32_t first = 0, length = 0;
};

// One frame's edits; the nearby answers' handles in one array beside them.
// Both are kept from frame to frame, so a frame allocates nothing once the
// first few have grown them.
struct Edits {
    std::vector<Edit> list;
    std::vector<std::int32_t> handles;
    void clear() {
        list.clear();
        handles.clear();
    }
};

// What the game does between frames: things move, cars roll to a stop and
// land again after being thrown.
// The ground vehicles are the handles from playerCar below 200.
constexpr Motion seededMotion = {true, frameSeconds, playerCar, 199, {0.97f, 0.97f, 0.8f}, 1.0f};
void physics(World& w) { applyMotion(seededMotion, w); }

// Cars and aircraft appear around the player's car, wherever it has got to.
float anchor(const World& w, int axis) {
    auto it = w.entities.find(playerCar);
    if (it == w.entities.end()) return 0.0f;
    const float v = it->second.position[axis];
    return std::isfinite(v) ? v : 0.0f;
}

void apply(const Edit& e, const std::vector<std::int32_t>& handles, World& w) {
    switch (e.change) {
        case Change::start: {
            w.fileTime = e.ticks;
            w.localCharacter = player;
            w.helicopterModels = {{helicopterModel, 1}};
            w.planeModels = {{planeModel, 1}};
            Entity& p = w.entity(player);
            p.health = p.maxHealth = playerHealth;
            p.inAnyVehicle = 1;
            p.vehicle = playerCar;
            Entity& car = w.entity(playerCar);
            car.model = carModels[0];
            car.velocity[0] = 14.0f;
            car.velocity[1] = 6.0f;
            break;
        }
        case Change::physics: physics(w); break;
        case Change::addTime: w.fileTime += e.ticks; break;
        case Change::key: w.keys[vkAdd] = static_cast<std::int16_t>(e.value); break;
        case Change::drive: {
            Entity& car = w.entity(e.handle);
            car.velocity[0] = e.vx;
            car.velocity[1] = e.vy;
            car.velocity[2] = 0.0f;
            break;
        }
        case Change::newCar: {
            const float x = anchor(w, 0) + e.x, y = anchor(w, 1) + e.y;
            Entity car;
            car.model = e.model;
            car.position[0] = x;
            car.position[1] = y;
            car.health = e.value;
            car.maxHealth = 1000;
            w.entities[e.handle] = car;
            break;
        }
        case Change::erase: w.entities.erase(e.handle); break;
        case Change::vanish: w.entity(e.handle).exists = 0; break;
        case Change::placeAircraft: {
            Entity& a = w.entity(e.handle);
            a.exists = 1;
            a.model = e.model;
            a.position[0] = anchor(w, 0) + e.x;
            a.position[1] = anchor(w, 1) + e.y;
            a.position[2] = e.z;
            a.velocity[0] = e.vx;
            a.velocity[1] = e.vy;
            a.velocity[2] = 0.0f;
            break;
        }
        case Change::nearby: {
            NearbyAnswer& answer = w.nearby[e.handle];
            answer.handles.assign(handles.begin() + e.first, handles.begin() + e.first + e.length);
            answer.count = static_cast<std::int32_t>(e.value);
            break;
        }
        case Change::seat:
            w.entity(e.handle).seatCheck = 1;
            w.entity(e.handle).seatOccupant = static_cast<std::int32_t>(e.value);
            break;
        case Change::unseat: w.entity(e.handle).seatCheck = 0; break;
        case Change::health: w.entity(e.handle).health = e.value; break;
        case Change::velocityXY:
            w.entity(e.handle).velocity[0] = e.vx;
            w.entity(e.handle).velocity[1] = e.vy;
            break;
        case Change::positionXY: {
            Entity& a = w.entity(e.handle);
            a.position[0] = a.position[1] = e.x;
            break;
        }
        case Change::positionAxis: w.entity(e.handle).position[e.value] = e.x; break;
        case Change::board:
            w.entity(player).inAnyVehicle = 1;
            w.entity(player).vehicle = playerCar;
            break;
        case Change::leave:
            w.entity(player).inAnyVehicle = 0;
            w.entity(player).vehicle = 0;
            break;
        case Change::playerBack:
            w.localCharacter = player;
            w.entity(player).exists = 1;
            break;
        case Change::localCharacter: w.localCharacter = e.handle; break;
    }
}

void apply(const Edits& edits, World& w) {
    for (const Edit& e : edits.list) apply(e, edits.handles, w);
}

// ---- The generator's account of the world.

// Odd answers the host must be able to give; each is scheduled again and
// again, and those only the effect pass reads wait for a frame in which the
// effect is on.
enum Anomaly {
    handleZero,
    duplicateHandle,
    countNotPositive,
    countAbove100,
    countBelowHandles,
    negativeHealth,
    velocityNaN,
    velocityInfinite,
    velocityDenormal,
    positionNaN,
    positionInfinite,
    positionDenormal,
    localMissing,
    playerDeath,
    keyNonzeroWhileUp,
    clockBack,
    clockForward,
    longHold,
    playerOnFoot,
    anomalyCount
};

static_assert(lastOtherCar - firstStreetCar < 64, "every car a bit of one word");

// Cars by handle, one bit each: the steps ask which cars are there many
// times a frame.
struct CarSet {
    std::uint64_t bits = 0;  // bit h - firstStreetCar for car h

    static CarSet between(std::int32_t first, std::int32_t last) {
        return {((std::uint64_t{1} << (last - first + 1)) - 1) << (first - firstStreetCar)};
    }
    static std::uint64_t bit(std::int32_t car) { return std::uint64_t{1} << (car - firstStreetCar); }
    bool has(std::int32_t car) const { return (bits & bit(car)) != 0; }
    void add(std::int32_t car) { bits |= bit(car); }
    void remove(std::int32_t car) { bits &= ~bit(car); }
    std::size_t size() const { return static_cast<std::size_t>(std::popcount(bits)); }
    bool empty() const { return bits == 0; }
    // The k-th car in ascending order.
    std::int32_t operator[](std::size_t k) const {
        std::uint64_t b = bits;
        for (; k > 0; --k) b &= b - 1;
        return firstStreetCar + std::countr_zero(b);
    }
    CarSet operator&(CarSet o) const { return {bits & o.bits}; }
    CarSet operator~() const { return {~bits}; }
};

const CarSet streetCars = CarSet::between(firstStreetCar, lastStreetCar);
const CarSet otherCars = CarSet::between(firstOtherCar, lastOtherCar);
const CarSet allCars = CarSet::between(firstStreetCar, lastOtherCar);

// A few cars' handles, to be shuffled; no heap.
struct Handles {
    std::array<std::int32_t, lastOtherCar - firstStreetCar + 1> at;
    std::size_t count = 0;
    std::size_t size() const { return count; }
    bool empty() const { return count == 0; }
    void push(std::int32_t h) { at[count++] = h; }
    std::int32_t& operator[](std::size_t i) { return at[i]; }
    const std::int32_t& operator[](std::size_t i) const { return at[i]; }
    const std::int32_t* data() const { return at.data(); }
};

// A change planned for a later frame: a car's velocity or an aircraft's
// place set right again after an odd value.
struct Reset {
    int frame;
    std::int32_t handle;
};

// The keyboard and the clock as the generator set them, and the plugin's
// toggle as its poll and launch will see it, so that anomalies can wait for
// frames in which the effect is on.
struct Controls {
    std::uint64_t clock = 0;
    std::int16_t key = 0;
    int releaseFrame = -1;
    bool holdingLong = false;
    bool keyDown = false;
    std::int64_t pressTime = 0;
    bool on = false;
};

// The last frames of the player's odd states.
struct PlayerState {
    int deadUntil = -1, missingUntil = -1, onFootUntil = -1;
};

struct Generator {
    Rng rng;
    int f = -1;                                         // the frame being made; -1 while making the initial world
    Edits edits;                                        // what changes before frame f
    std::array<int, anomalyCount> due{};                // the first frame each anomaly may come again
    CarSet cars;                                        // the cars there
    CarSet occupied;                                    // the cars with a character in seat 0
    std::vector<Reset> velocityResets, aircraftResets;  // in the order planned
    std::vector<std::int32_t> street;                   // the street answer being made
    bool streetDirty = true;                            // the street answer must be given again
    bool streetOverridden = false;                      // the last one given was odd
    Controls controls;
    PlayerState playerState;
};

// ---- Drawing from the generator.

template <typename List>
auto pick(Rng& rng, const List& from) {
    return from[rng.below(static_cast<std::uint32_t>(std::size(from)))];
}

template <typename List>
void shuffle(Rng& rng, List& v) {
    for (std::size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[rng.below(static_cast<std::uint32_t>(i))]);
}

CarSet present(const Generator& g, CarSet among) { return g.cars & among; }
CarSet absent(const Generator& g, CarSet among) { return ~g.cars & among; }

Edit& add(Generator& g, Change change, std::int32_t handle = 0) {
    Edit& e = g.edits.list.emplace_back();
    e.change = change;
    e.handle = handle;
    return e;
}

// Whether anomaly a comes this frame; when it does, when it may come next.
bool isDue(const Generator& g, Anomaly a, bool when) { return when && g.f >= g.due[a]; }

bool fire(Generator& g, Anomaly a, bool when = true) {
    if (!isDue(g, a, when)) return false;
    // Those that switch the effect off come less often, or it would hardly
    // ever be on.
    const bool stopsEffect = a == playerDeath || a == localMissing;
    g.due[a] = g.f + (stopsEffect ? g.rng.range(60, 150) : g.rng.range(25, 80));
    return true;
}

// ---- The changes the steps are made of.

// A driver's new velocity: mostly below the speed floor, sometimes above.
void driverVelocity(Generator& g, std::int32_t car) {
    const float limit = g.rng.chance(200) ? 90.0f : 40.0f;
    const float vx = g.rng.between(-limit, limit), vy = g.rng.between(-limit, limit);
    Edit& e = add(g, Change::drive, car);
    e.vx = vx;
    e.vy = vy;
}

void appearCar(Generator& g, std::int32_t car) {
    g.cars.add(car);
    const bool damaged = g.rng.chance(300);
    const std::uint32_t model = carModels[g.rng.below(static_cast<std::uint32_t>(std::size(carModels)))];
    const float dx = g.rng.between(-250.0f, 250.0f), dy = g.rng.between(-250.0f, 250.0f);
    const std::uint32_t health = damaged ? static_cast<std::uint32_t>(g.rng.range(300, 999)) : 1000;
    Edit& e = add(g, Change::newCar, car);
    e.model = model;
    e.x = dx;
    e.y = dy;
    e.value = health;
    driverVelocity(g, car);
}

void disappearCar(Generator& g, std::int32_t car) {
    g.cars.remove(car);
    g.occupied.remove(car);
    add(g, g.rng.chance(500) ? Change::erase : Change::vanish, car);
}

void placeAircraft(Generator& g, std::int32_t craft, bool inRange) {
    float dx, dy;
    if (inRange) {
        dx = g.rng.between(-650.0f, 650.0f);
        dy = g.rng.between(-650.0f, 650.0f);
    } else {
        // The distance is drawn before the side, as every seed's world has
        // always drawn them.
        const float distance = g.rng.between(1100.0f, 4000.0f);
        dx = distance * (g.rng.chance(500) ? 1.0f : -1.0f);
        dy = g.rng.between(-4000.0f, 4000.0f);
    }
    const bool plane = craft >= planes[0];
    const float z = plane ? g.rng.between(300.0f, 1500.0f) : g.rng.between(40.0f, 300.0f);
    const float speed = plane ? 60.0f : 8.0f;
    const float vx = g.rng.between(-speed, speed), vy = g.rng.between(-speed, speed);
    Edit& e = add(g, Change::placeAircraft, craft);
    e.model = plane ? planeModel : helicopterModel;
    e.x = dx;
    e.y = dy;
    e.z = z;
    e.vx = vx;
    e.vy = vy;
}

template <typename List>
void answer(Generator& g, std::int32_t character, const List& handles, std::int32_t count) {
    Edit& e = add(g, Change::nearby, character);
    e.value = static_cast<std::uint32_t>(count);
    e.first = static_cast<std::uint32_t>(g.edits.handles.size());
    e.length = static_cast<std::uint32_t>(handles.size());
    g.edits.handles.insert(g.edits.handles.end(), std::data(handles), std::data(handles) + handles.size());
}

// A character takes seat 0 of a car and sees a few cars around.
void occupy(Generator& g, std::int32_t car) {
    const std::int32_t character = g.rng.range(firstOccupant, lastOccupant);
    g.occupied.add(car);
    add(g, Change::seat, car).value = static_cast<std::uint32_t>(character);
    Handles around;
    for (std::uint64_t b = present(g, allCars).bits; b != 0; b &= b - 1)
        around.push(firstStreetCar + std::countr_zero(b));
    shuffle(g.rng, around);
    around.count = std::min<std::size_t>(around.size(), static_cast<std::size_t>(g.rng.range(1, 4)));
    answer(g, character, around, static_cast<std::int32_t>(around.size()));
}

void setKey(Generator& g, std::int16_t state) {
    g.controls.key = state;
    add(g, Change::key).value = static_cast<std::uint32_t>(static_cast<std::uint16_t>(state));
}

void moveClock(Generator& g, std::int64_t ticks) {
    g.controls.clock += static_cast<std::uint64_t>(ticks);
    add(g, Change::addTime).ticks = static_cast<std::uint64_t>(ticks);
}

// Every car the player sees on the street, the player's own and the
// aircraft, in an order of their own each frame.
std::size_t streetAnswerSize(const Generator& g) { return present(g, streetCars).size() + 1 + std::size(aircraft); }

void streetAnswer(Generator& g) {
    g.street.clear();
    for (std::uint64_t b = present(g, streetCars).bits; b != 0; b &= b - 1)
        g.street.push_back(firstStreetCar + std::countr_zero(b));
    g.street.push_back(playerCar);
    for (std::int32_t h : aircraft) g.street.push_back(h);
    shuffle(g.rng, g.street);
}

// ---- The world before frame 0.

void initialWorld(Generator& g) {
    g.controls.clock = 0x01DC000000000000ull + (g.rng.next() & 0xFFFFFFFFFFull);
    add(g, Change::start).ticks = g.controls.clock;
    for (int i = g.rng.range(6, 10); i > 0; --i) appearCar(g, pick(g.rng, absent(g, streetCars)));
    for (int i = g.rng.range(2, 4); i > 0; --i) appearCar(g, pick(g.rng, absent(g, otherCars)));
    for (std::int32_t h : helicopters) placeAircraft(g, h, h == helicopters[0] || g.rng.chance(400));
    for (std::int32_t h : planes) placeAircraft(g, h, h == planes[1] || g.rng.chance(300));
    const CarSet street = present(g, streetCars);
    occupy(g, street[0]);
    occupy(g, street[1]);
}

// ---- The steps of a frame, in the order makeFrame takes them.

// From frame 1 on, things move and the clock steps about one frame on.
void passTime(Generator& g) {
    if (g.f <= 0) return;
    add(g, Change::physics);
    moveClock(g, static_cast<std::int64_t>(frameTicks) + g.rng.range(-20000, 20000));
}

// A jump back may fall inside a short press (a negative hold is a tap) but
// not inside a long one, which is to stay longer than the tap window.
void clockJumps(Generator& g) {
    if (fire(g, clockBack, !g.controls.holdingLong))
        moveClock(g, -static_cast<std::int64_t>(g.rng.range(1, 3600)) * ticksPerSecond);
    if (fire(g, clockForward)) moveClock(g, static_cast<std::int64_t>(g.rng.range(16, 36000)) * (ticksPerSecond / 10));
}

// The add key: taps, the odd long hold, and a nonzero state without the
// down bit for one frame.
void keyboard(Generator& g) {
    Controls& c = g.controls;
    if (c.releaseFrame == g.f) {
        setKey(g, 0);
        c.releaseFrame = -1;
        c.holdingLong = false;
        return;
    }
    if (c.releaseFrame >= 0) return;
    if (c.key != 0) {  // the one frame of a nonzero answer while up
        setKey(g, 0);
        return;
    }
    if (fire(g, keyNonzeroWhileUp)) {
        setKey(g, 1);
    } else if (fire(g, longHold, c.on)) {
        // Over 1500 ms at the slowest frame rate the clock steps give; rare,
        // since nothing can be switched while it lasts.
        setKey(g, keyDownState);
        c.holdingLong = true;
        c.releaseFrame = g.f + g.rng.range(105, 130);
        g.due[longHold] = c.releaseFrame + g.rng.range(60, 200);
    } else if (g.rng.chance(c.on ? 8 : 250)) {
        setKey(g, g.rng.chance(800) ? keyDownState : static_cast<std::int16_t>(-32767));
        c.releaseFrame = g.f + g.rng.range(1, 8);
    }
}

// The one poll of the frame, as the plugin makes it.
void poll(Generator& g) {
    Controls& c = g.controls;
    const std::int64_t now = static_cast<std::int64_t>(c.clock);
    const bool down = c.key != 0;
    if (!c.keyDown && down) {
        c.pressTime = now;
        c.keyDown = true;
    } else if (c.keyDown && !down) {
        if (now - c.pressTime <= tapWindowTicks) c.on = !c.on;
        c.keyDown = false;
    }
}

// The player on foot, missing as the local character, or dead, each for a
// few frames. Deaths and a missing local character wait for the key to be
// up, so that a long hold never starts in a frame that ends with the effect
// off.
void playerEvents(Generator& g) {
    PlayerState& p = g.playerState;
    const bool on = g.controls.on, keyUp = g.controls.releaseFrame < 0;
    if (p.onFootUntil == g.f) {
        add(g, Change::board);
    } else if (p.onFootUntil < g.f && fire(g, playerOnFoot, on)) {
        p.onFootUntil = g.f + g.rng.range(5, 30);
        add(g, Change::leave);
    }
    if (p.missingUntil == g.f) {
        add(g, Change::playerBack);
    } else if (p.missingUntil < g.f && fire(g, localMissing, on && keyUp)) {
        p.missingUntil = g.f + g.rng.range(1, 3);
        if (g.rng.chance(500)) add(g, Change::localCharacter, missingCharacter);
        else add(g, Change::vanish, player);
    }
    if (p.deadUntil == g.f) {
        add(g, Change::health, player).value = playerHealth;
    } else if (p.deadUntil < g.f && p.missingUntil < g.f && fire(g, playerDeath, on && keyUp)) {
        p.deadUntil = g.f + g.rng.range(1, 8);
        add(g, Change::health, player).value = 0;
    }
}

// Street cars come and go, and now and then a car near an occupant only.
void carsComeAndGo(Generator& g) {
    const CarSet gone = absent(g, streetCars);
    if (!gone.empty() && g.rng.chance(70)) {
        appearCar(g, pick(g.rng, gone));
        g.streetDirty = true;
    }
    const CarSet street = present(g, streetCars);
    if (street.size() > 3 && g.rng.chance(55)) {
        disappearCar(g, pick(g.rng, street));
        g.streetDirty = true;
    }
    if (g.rng.chance(30)) {
        const CarSet other = present(g, otherCars);
        const CarSet otherGone = absent(g, otherCars);
        if (!other.empty() && g.rng.chance(500)) disappearCar(g, pick(g.rng, other));
        else if (!otherGone.empty()) appearCar(g, pick(g.rng, otherGone));
    }
}

// Characters take seat 0 of street cars and leave it again.
void seats(Generator& g) {
    const CarSet street = present(g, streetCars);
    if (!street.empty() && g.rng.chance(30)) occupy(g, pick(g.rng, street));
    if (!g.occupied.empty() && g.rng.chance(20)) {
        const std::int32_t car = pick(g.rng, g.occupied);
        g.occupied.remove(car);
        add(g, Change::unseat, car);
    }
}

// Drivers change speed, cars take damage or are mended.
void driving(Generator& g) {
    if (g.rng.chance(50)) driverVelocity(g, playerCar);
    const CarSet all = present(g, allCars);
    if (!all.empty() && g.rng.chance(50)) driverVelocity(g, pick(g.rng, all));
    if (!all.empty() && g.rng.chance(30)) {
        const std::int32_t car = pick(g.rng, all);
        const std::uint32_t health = g.rng.chance(600) ? static_cast<std::uint32_t>(g.rng.range(300, 999)) : 1000;
        add(g, Change::health, car).value = health;
    }
}

// Now and then an aircraft is somewhere else, in range or out of it.
void aircraftMoves(Generator& g) {
    if (!g.rng.chance(40)) return;
    // Whether in range is drawn before which aircraft, as every seed's world
    // has always drawn them.
    const bool inRange = g.rng.chance(500);
    placeAircraft(g, pick(g.rng, aircraft), inRange);
}

// Odd velocities and positions set right again, as planned when they were
// given. Taken off as they are used, so that the plans stay as short as the
// next few frames.
void resets(Generator& g) {
    auto takeDue = [&](std::vector<Reset>& planned, auto&& reset) {
        std::size_t kept = 0;
        const std::size_t n = planned.size();
        for (std::size_t i = 0; i < n; ++i) {
            if (planned[i].frame == g.f) reset(planned[i].handle);
            else planned[kept++] = planned[i];
        }
        planned.resize(kept);
    };
    takeDue(g.velocityResets, [&](std::int32_t car) {
        if (g.cars.has(car)) driverVelocity(g, car);
    });
    takeDue(g.aircraftResets, [&](std::int32_t craft) { placeAircraft(g, craft, g.rng.chance(500)); });
}

// The street answer: given again only when it changed, unless an odd one is
// due (handle 0, a handle twice, a count of 0 or less, above 100 or below
// the handles written), which is given once and then put right.
void streetAnomalies(Generator& g) {
    if (g.streetOverridden) {
        g.streetOverridden = false;
        g.streetDirty = true;
    }
    const bool on = g.controls.on;
    // Most frames give no answer: then only the shuffle's draws are made,
    // one for each handle but the first, so that later frames come out as
    // if it had been.
    const Anomaly oddKinds[] = {handleZero, duplicateHandle, countNotPositive, countAbove100, countBelowHandles};
    bool oddDue = false;
    for (Anomaly kind : oddKinds) oddDue = oddDue || isDue(g, kind, on);
    if (!oddDue && !g.streetDirty) {
        g.rng.skip(streetAnswerSize(g) - 1);
        return;
    }
    streetAnswer(g);
    std::vector<std::int32_t>& handles = g.street;
    std::int32_t count = static_cast<std::int32_t>(handles.size());
    if (fire(g, handleZero, on)) {
        handles.insert(handles.begin() + g.rng.below(static_cast<std::uint32_t>(handles.size() + 1)), 0);
        count = static_cast<std::int32_t>(handles.size());
    } else if (fire(g, duplicateHandle, on)) {
        const std::int32_t again = pick(g.rng, handles);
        handles.insert(handles.begin() + g.rng.below(static_cast<std::uint32_t>(handles.size() + 1)), again);
        count = static_cast<std::int32_t>(handles.size());
    } else if (fire(g, countNotPositive, on)) {
        const int kind = g.rng.range(0, 2);
        count = kind == 0 ? 0 : kind == 1 ? -g.rng.range(1, 9) : std::numeric_limits<std::int32_t>::min();
    } else if (fire(g, countAbove100, on)) {
        // Enough handles for every entry read: the plugin never reads past 100.
        const int total = g.rng.range(100, 140);
        for (std::int32_t h = firstFiller; static_cast<int>(handles.size()) < total; ++h) handles.push_back(h);
        count = g.rng.range(101, 500);
    } else if (fire(g, countBelowHandles, on)) {
        count = g.rng.range(1, static_cast<int>(handles.size()) - 1);
    } else {
        if (g.streetDirty) answer(g, player, handles, count);
        g.streetDirty = false;
        return;
    }
    answer(g, player, handles, count);
    g.streetOverridden = true;
    g.streetDirty = false;
}

// Odd health, velocities and positions, each on a car or aircraft of its
// own, the velocities and positions set right a few frames later.
void valueAnomalies(Generator& g) {
    const bool on = g.controls.on;
    const CarSet street = present(g, streetCars);
    if (!street.empty() && fire(g, negativeHealth, on)) {
        const std::int32_t car = pick(g.rng, street);
        const std::uint32_t health = 0x80000000u | static_cast<std::uint32_t>(g.rng.range(0, 5000));
        add(g, Change::health, car).value = health;
    }
    const Anomaly velocityKinds[] = {velocityNaN, velocityInfinite, velocityDenormal};
    for (Anomaly kind : velocityKinds) {
        if (street.empty() || !fire(g, kind, on)) continue;
        const std::int32_t car = pick(g.rng, street);
        float v[3] = {0.0f, 0.0f, 0.0f};
        const float denormal = bitsFloat(static_cast<std::uint32_t>(g.rng.range(1, 0x7FFFFF)));
        if (kind == velocityNaN) v[g.rng.below(2)] = std::numeric_limits<float>::quiet_NaN();
        if (kind == velocityInfinite) {
            // The sign before the axis, likewise.
            const float sign = g.rng.chance(500) ? 1.0f : -1.0f;
            v[g.rng.below(2)] = sign * std::numeric_limits<float>::infinity();
        }
        if (kind == velocityDenormal) v[0] = v[1] = denormal;
        Edit& e = add(g, Change::velocityXY, car);
        e.vx = v[0];
        e.vy = v[1];
        g.velocityResets.push_back({g.f + g.rng.range(2, 10), car});
    }
    const Anomaly positionKinds[] = {positionNaN, positionInfinite, positionDenormal};
    for (Anomaly kind : positionKinds) {
        if (!fire(g, kind, on)) continue;
        const std::int32_t target = pick(g.rng, aircraft);
        const float denormal = bitsFloat(static_cast<std::uint32_t>(g.rng.range(1, 0x7FFFFF)));
        const int axis = static_cast<int>(g.rng.below(2));
        if (kind == positionDenormal) {
            add(g, Change::positionXY, target).x = denormal;
        } else {
            Edit& e = add(g, Change::positionAxis, target);
            e.value = static_cast<std::uint32_t>(axis);
            e.x =
                kind == positionNaN ? std::numeric_limits<float>::quiet_NaN() : -std::numeric_limits<float>::infinity();
        }
        g.aircraftResets.push_back({g.f + g.rng.range(1, 5), target});
    }
}

// The launch: the health the pass reads is that of handle 0, which names no
// entity here, whenever the local character is missing; either way the
// effect ends with it.
void launch(Generator& g) {
    const bool healthZero = g.playerState.missingUntil > g.f || g.playerState.deadUntil > g.f;
    if (g.controls.on && healthZero) g.controls.on = false;
}

void makeFrame(Generator& g) {
    passTime(g);
    clockJumps(g);
    keyboard(g);
    poll(g);
    playerEvents(g);
    carsComeAndGo(g);
    seats(g);
    driving(g);
    aircraftMoves(g);
    resets(g);
    streetAnomalies(g);
    valueAnomalies(g);
    launch(g);
}

}  // namespace

void drawHostBehaviours(std::uint64_t seed, World& world) {
    Rng rng{seed ^ 0x486F737442656876ull};
    // Patterns a stack may hold: a debug fill, a negative count, the
    // largest one, and one just short of the query's capacity.
    constexpr std::uint32_t patterns[] = {0xCCCCCCCCu, 0xA5A5A5A5u, 0x7FFFFFFFu, 99u};
    // Each on in about a quarter of the seeds.
    if (rng.chance(250)) world.upperHalfSeed = rng.next() | 1;
    if (rng.chance(250)) world.sharedResult = true;
    if (rng.chance(250)) world.stackPattern = patterns[rng.below(static_cast<std::uint32_t>(std::size(patterns)))];
}

Scenario randomScenario(std::uint64_t seed, int frames) {
    Generator start;
    start.rng = Rng{seed};
    for (int& d : start.due) d = start.rng.range(3, 60);
    initialWorld(start);
    Scenario scenario;
    scenario.frames = frames;
    scenario.motion = seededMotion;
    apply(start.edits, scenario.world);
    drawHostBehaviours(seed, scenario.world);
    start.edits.clear();
    // Each frame's edits are made just before it, so a run of any length
    // holds those of one frame. Frames come in order; asked for one already
    // made, the generator starts again from the initial world.
    auto initial = std::make_shared<const Generator>(start);
    auto gen = std::make_shared<Generator>(std::move(start));
    scenario.beforeFrame = [initial, gen](int frame, World& world) {
        if (frame < 0) return;
        if (frame <= gen->f) *gen = *initial;
        while (gen->f < frame) {
            ++gen->f;
            gen->edits.clear();
            makeFrame(*gen);
        }
        apply(gen->edits, world);
    };
    return scenario;
}

}  // namespace sim
