// A seeded world is made one frame at a time: each frame's steps (makeFrame,
// at the end) draw from the seed's generator and write down what changes in
// the world, and the run applies those changes just before the frame. The
// generator keeps its own account of the world (which cars are there, what
// the plugin's toggle reads) so that it never has to look at the world it
// changes.
//
// The draw order, and how to add to a world without changing old seeds.
//
// A seed's world is the sequence of its draws. The seed's own generator
// (Generator::rng, Rng{seed}) draws in one fixed order: drawMix, then the
// first frame each anomaly is due, then initialWorld, then makeFrame's steps
// frame after frame, each step in its order and each draw within a step in
// its statement's order. A draw added, dropped or moved anywhere in that
// stream shifts every draw after it, and every seed's world changes from
// there on (the hunt's seeds, the findings named by seed, the counts the
// tests expect of seeds). So the stream is never touched, and what came
// later was made in one of three ways:
// - Skip: where a step leaves out draws it used to make, it steps the
//   generator past exactly those (Rng::skip(n), which equals n calls of
//   next()). streetAnomalies does so when it gives no street answer: the
//   shuffle's draws, one for each handle but the first, are skipped, not
//   made, and later frames come out as if they had been.
// - A generator of its own, XOR-mixed: a feature added after the stream was
//   fixed draws from Rng{seed ^ tag}, a tag of eight ASCII letters naming it,
//   never from the seed's generator: drawHostBehaviours ("HostBehv",
//   0x486F737442656876), drawTuningIni ("TuningIn", 0x54756E696E67496E),
//   drawOddHandles ("NegChars", 0x4E65674368617273), drawTwoRoles
//   ("TwoRoles", 0x54776F526F6C6573). seed ^ tag starts another stream, one
//   of a seed far from those a hunt runs and different for each tag.
//   Each first draws whether the seed has the feature at all, so the seeds
//   without it stay as they were byte for byte.
// - Per frame, a key and the frame: a feature that draws each frame keys a
//   fresh generator from a number drawn once and the frame's (or episode's)
//   number times an odd constant (oddHandlesFor, layRoles), never from a
//   generator that runs on, so that a frame's draws do not depend on the
//   frames before and a run started again (beforeFrame asked for an earlier
//   frame, --export-from) draws the same.
//
// To add a feature:
// 1. Give it a generator of its own, Rng{seed ^ TAG} with a tag of its own
//    (eight letters as above), and draw there whether the seed has it (a
//    chance: most seeds stay untouched) and its settings, once per seed.
// 2. If it draws each frame, key that frame's generator as oddHandlesFor
//    does; never draw from Generator::rng, never add an entry to Feature or
//    Anomaly (drawMix and the due draws draw once per entry).
// 3. If it changes the world, lay the change over the world after the
//    frame's edits and take it off before the next frame's (layRoles and
//    takeOffRoles, oddHandlesFor and restoreHandles), so that the
//    generator's account of the world stays true; never change Generator.
// 4. Draw into named locals, one statement each, in a stated order: the
//    order of a call's arguments is left open by C++ and differs between
//    compilers.
// 5. Check that every seed without it is unchanged: the traces of seeds
//    1-20 before and after, compared byte for byte, differ only for the
//    seeds that draw it.
// A change that must change the stream itself (a world that was wrong) says
// so in its commit: every seed then changes, and findings kept as scenario
// files (tests/scenarios/) do not, being files.
#include "simhost/sources/random_world.h"

#include "rules/limits.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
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
constexpr std::uint32_t carMaxHealth = 1000;
constexpr std::int16_t keyDownState = -32768;
// The rules' thresholds, whose edges the worlds draw.
using rules::limits::cutDistance;
using rules::limits::cutDistanceSquared;
using rules::limits::queryCapacity;
using rules::limits::speedFloor;
using rules::limits::tapWindowTicks;
using rules::limits::ticksPerMillisecond;
using rules::limits::vkAdd;
constexpr std::int64_t ticksPerSecond = 10000000;
constexpr std::uint64_t frameTicks = 166667;
constexpr float frameSeconds = 1.0f / 60.0f;

// The point the plugin's engine cut measures from: the position of the
// vehicle the local character sits in, (0, 0) when there is none. Null when
// that is no entity (an absent handle answers zero).
Entity* referenceVehicle(World& w) {
    auto character = w.entities.find(w.localCharacter);
    if (character == w.entities.end() || character->second.exists == 0) character = w.entities.find(0);
    if (character == w.entities.end() || character->second.inAnyVehicle == 0) return nullptr;
    auto own = w.entities.find(character->second.vehicle);
    return own == w.entities.end() ? nullptr : &own->second;
}

// Positions on a grid of 1/64 below 2^16 are exact, and so are their
// differences; a distance drawn to the last bit needs both ends on it.
constexpr float grid = 64.0f;
float onGrid(float v) { return std::fabs(v) < 65536.0f ? std::round(v * grid) / grid : v; }

float bitsFloat(std::uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// ---- What a frame changes in the world, written down as data and applied
// in order just before the frame runs.

enum class Change : std::uint8_t {
    start,            // the world before frame 0; fileTime = ticks, every result slot's upper half = value
    physics,          // things move between frames (physics below)
    addTime,          // fileTime += ticks
    key,              // the add key's state = value
    drive,            // handle's velocity = (vx, vy, 0)
    newCar,           // handle a fresh car of model and health at (x, y) from the player's car
    erase,            // handle names no entity any more
    vanish,           // handle's entity says it does not exist
    placeAircraft,    // handle exists, of model, at (x, y) from the player's car and height z, moving (vx, vy, 0)
    nearby,           // the nearby answer of character handle: length handles from first, count value
    seat,             // car handle's seat 0 taken by character value
    unseat,           // car handle's seat 0 free
    health,           // handle's health = value
    velocityXY,       // handle's velocity x and y = vx, vy
    positionXY,       // handle's position x and y = x
    positionAxis,     // handle's position on axis value = x
    board,            // the player sits in their car
    leave,            // the player is on foot
    playerBack,       // the player is the local character again, and exists
    localCharacter,   // the local character is handle
    placeAtCut,       // handle, an aircraft, at (x, y) from the point the plugin measures from, both on a fine grid
    maxHealth,        // handle's maximum health = value
    existsAnswer,     // handle's entityExists answers value
    seatAnswer,       // handle's seatCheck answers value
    wheelsAnswer,     // handle's isOnAllWheels answers value
    inVehicleAnswer,  // the player's isCharacterInAnyVehicle answers value
    modelAnswer,      // the helicopter (handle 0) or plane (1) model test answers value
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
            w.resultUpperHalf = e.value;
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
            car.maxHealth = carMaxHealth;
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
        case Change::placeAtCut: {
            float rx = 0.0f, ry = 0.0f;
            if (Entity* own = referenceVehicle(w)) {
                own->position[0] = rx = onGrid(own->position[0]);
                own->position[1] = ry = onGrid(own->position[1]);
            }
            Entity& a = w.entity(e.handle);
            a.exists = 1;
            a.position[0] = rx - e.x;
            a.position[1] = ry - e.y;
            break;
        }
        case Change::maxHealth: w.entity(e.handle).maxHealth = e.value; break;
        case Change::existsAnswer: w.entity(e.handle).exists = e.value; break;
        case Change::seatAnswer: w.entity(e.handle).seatCheck = e.value; break;
        case Change::wheelsAnswer: w.entity(e.handle).onAllWheels = e.value; break;
        case Change::inVehicleAnswer: w.entity(player).inAnyVehicle = e.value; break;
        case Change::modelAnswer:
            (e.handle == 0 ? w.helicopterModels : w.planeModels)[e.handle == 0 ? helicopterModel : planeModel] =
                e.value;
            break;
    }
}

void apply(const Edits& edits, World& w) {
    for (const Edit& e : edits.list) apply(e, edits.handles, w);
}

// ---- The generator's account of the world.

// Odd answers the host must be able to give, and values at the edges of
// the rules' thresholds; each is scheduled again and again (as the seed's
// mix says), and those only the effect pass reads wait for a frame in which
// the effect is on.
enum Anomaly {
    handleZero,
    duplicateHandle,
    countNotPositive,
    countEdge,
    countBelowHandles,
    oddHandle,
    healthEdge,
    speedEdge,
    cutEdge,
    holdEdge,
    oddTestAnswer,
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
    playerHealthOdd,
    anomalyCount
};

// The everyday features of a world: a chance per frame, in thousandths.
enum Feature {
    carArrives,
    carLeaves,
    otherCarComesOrGoes,
    characterSits,
    characterLeaves,
    playerDriverChanges,
    driverChanges,
    carDamaged,
    aircraftMove,
    tapWhileOff,
    tapWhileOn,
    featureCount
};
// The usual rate of each, which a seed's mix scales.
constexpr std::array<int, featureCount> usualRate = {70, 55, 30, 30, 20, 50, 50, 30, 40, 250, 8};

// A seed's own mix (swarm testing): drawn first from the seed, it says
// which features and odd answers its world has and how often each comes,
// so that one world has many parked cars and nothing flying, another every
// health reading oddly, another taps all the time. A world with everything
// on at one rate meets each rare case rarely, and never two densely together.
struct Mix {
    std::array<int, featureCount> rate{};  // per mille a frame
    struct Spacing {
        int least = 0, most = 0;  // frames from one to the next; most 0: never
    };
    std::array<Spacing, anomalyCount> spacing{};
    int parked = 0;                  // per mille of the cars that come and stand still
    std::size_t aircraftFlying = 0;  // the first this many of the aircraft are in the world
    // What a real host may do and the plugin must not rely on: the upper
    // half of every result slot, which a host need not clear. (The host's
    // other behaviours, drawn per seed the same way, go beside it.)
    std::uint32_t upperHalf = 0;
};

Mix drawMix(Rng& rng) {
    Mix m;
    constexpr int scale[] = {0, 1, 2, 4, 4, 4, 8, 16};  // quarters of the usual rate; 0: off
    for (int f = 0; f < featureCount; ++f) m.rate[f] = std::min(1000, usualRate[f] * scale[rng.below(8)] / 4);
    // Without taps while it is off, the effect would never be on.
    m.rate[tapWhileOff] = std::max(m.rate[tapWhileOff], usualRate[tapWhileOff] / 4);
    constexpr Mix::Spacing densities[] = {{0, 0}, {3, 12}, {25, 80}, {25, 80}, {100, 300}};
    for (Mix::Spacing& a : m.spacing) a = densities[rng.below(5)];
    // Those that switch the effect off never come densely, or it would
    // hardly ever be on.
    for (Anomaly a : {playerDeath, localMissing})
        if (m.spacing[a].most > 0) m.spacing[a] = {std::max(m.spacing[a].least, 60), std::max(m.spacing[a].most, 150)};
    constexpr int parkedShares[] = {0, 0, 200, 800};
    m.parked = parkedShares[rng.below(4)];
    constexpr std::size_t flying[] = {0, 2, 5, 5};
    m.aircraftFlying = flying[rng.below(4)];
    if (rng.chance(333)) m.upperHalf = static_cast<std::uint32_t>(rng.next() >> 32) | 1u;
    return m;
}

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
    // A hold drawn to end at the tap window plus holdOffset ticks: the
    // release's clock step makes it so.
    bool edgeHold = false;
    std::int64_t holdOffset = 0;
    bool keyDown = false;
    std::int64_t pressTime = 0;
    bool on = false;
};

// The last frames of the player's odd states.
struct PlayerState {
    int deadUntil = -1, missingUntil = -1, onFootUntil = -1, oddHealthUntil = -1;
};

struct Generator {
    Rng rng;
    Mix mix;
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
    g.due[a] = g.f + g.rng.range(g.mix.spacing[a].least, g.mix.spacing[a].most);
    return true;
}

// An everyday feature comes this frame, as often as the mix says.
bool comes(Generator& g, Feature f) { return g.rng.chance(g.mix.rate[f]); }

// The aircraft of this world.
std::span<const std::int32_t> flying(const Generator& g) { return {aircraft, g.mix.aircraftFlying}; }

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
    const bool parked = g.rng.chance(g.mix.parked);
    const bool damaged = g.rng.chance(300);
    const std::uint32_t model = carModels[g.rng.below(static_cast<std::uint32_t>(std::size(carModels)))];
    const float dx = g.rng.between(-250.0f, 250.0f), dy = g.rng.between(-250.0f, 250.0f);
    const std::uint32_t health = damaged ? static_cast<std::uint32_t>(g.rng.range(300, 999)) : carMaxHealth;
    Edit& e = add(g, Change::newCar, car);
    e.model = model;
    e.x = dx;
    e.y = dy;
    e.value = health;
    if (!parked) driverVelocity(g, car);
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
std::size_t streetAnswerSize(const Generator& g) { return present(g, streetCars).size() + 1 + flying(g).size(); }

void streetAnswer(Generator& g) {
    g.street.clear();
    for (std::uint64_t b = present(g, streetCars).bits; b != 0; b &= b - 1)
        g.street.push_back(firstStreetCar + std::countr_zero(b));
    g.street.push_back(playerCar);
    for (std::int32_t h : flying(g)) g.street.push_back(h);
    shuffle(g.rng, g.street);
}

// ---- The world before frame 0.

void initialWorld(Generator& g) {
    g.controls.clock = 0x01DC000000000000ull + (g.rng.next() & 0xFFFFFFFFFFull);
    Edit& start = add(g, Change::start);
    start.ticks = g.controls.clock;
    start.value = g.mix.upperHalf;
    for (int i = g.rng.range(6, 10); i > 0; --i) appearCar(g, pick(g.rng, absent(g, streetCars)));
    for (int i = g.rng.range(2, 4); i > 0; --i) appearCar(g, pick(g.rng, absent(g, otherCars)));
    // The first aircraft of each kind starts in range.
    for (std::int32_t h : flying(g)) placeAircraft(g, h, h == helicopters[0] || h == planes[0] || g.rng.chance(350));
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
        if (c.edgeHold) moveClock(g, c.pressTime + tapWindowTicks + c.holdOffset - static_cast<std::int64_t>(c.clock));
        c.releaseFrame = -1;
        c.holdingLong = false;
        c.edgeHold = false;
        return;
    }
    if (c.releaseFrame >= 0) return;
    if (c.key != 0) {  // the one frame of a nonzero answer while up
        setKey(g, 0);
        return;
    }
    if (fire(g, keyNonzeroWhileUp)) {
        setKey(g, 1);
    } else if (fire(g, holdEdge)) {
        // Exactly the tap window, a tick either side, or less than a
        // millisecond either side: released a few frames on, after a
        // frame that took about the window.
        setKey(g, keyDownState);
        c.releaseFrame = g.f + g.rng.range(1, 3);
        c.edgeHold = true;
        const std::int64_t offsets[] = {0, -1, 1, -g.rng.range(2, ticksPerMillisecond - 1),
                                        g.rng.range(2, ticksPerMillisecond - 1)};
        c.holdOffset = pick(g.rng, offsets);
    } else if (fire(g, longHold, c.on)) {
        // Over the tap window at the slowest frame rate the clock steps give; rare,
        // since nothing can be switched while it lasts.
        setKey(g, keyDownState);
        c.holdingLong = true;
        c.releaseFrame = g.f + g.rng.range(105, 130);
        g.due[longHold] = c.releaseFrame + g.rng.range(60, 200);
    } else if (comes(g, c.on ? tapWhileOn : tapWhileOff)) {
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
    if (p.oddHealthUntil == g.f) {
        add(g, Change::health, player).value = playerHealth;
    } else if (p.oddHealthUntil < g.f && p.deadUntil < g.f && fire(g, playerHealthOdd, on)) {
        // Negative as a signed number, 0x80000000 among them: no launch.
        p.oddHealthUntil = g.f + g.rng.range(1, 8);
        add(g, Change::health, player).value =
            g.rng.chance(300) ? 0x80000000u : 0x80000000u | static_cast<std::uint32_t>(g.rng.range(1, 0x7FFFFFFF));
    }
    if (p.deadUntil == g.f) {
        add(g, Change::health, player).value = playerHealth;
    } else if (p.deadUntil < g.f && p.missingUntil < g.f && p.oddHealthUntil < g.f &&
               fire(g, playerDeath, on && keyUp)) {
        p.deadUntil = g.f + g.rng.range(1, 8);
        add(g, Change::health, player).value = 0;
    }
}

// Street cars come and go, and now and then a car near an occupant only.
void carsComeAndGo(Generator& g) {
    const CarSet gone = absent(g, streetCars);
    if (!gone.empty() && comes(g, carArrives)) {
        appearCar(g, pick(g.rng, gone));
        g.streetDirty = true;
    }
    const CarSet street = present(g, streetCars);
    if (street.size() > 3 && comes(g, carLeaves)) {
        disappearCar(g, pick(g.rng, street));
        g.streetDirty = true;
    }
    if (comes(g, otherCarComesOrGoes)) {
        const CarSet other = present(g, otherCars);
        const CarSet otherGone = absent(g, otherCars);
        if (!other.empty() && g.rng.chance(500)) disappearCar(g, pick(g.rng, other));
        else if (!otherGone.empty()) appearCar(g, pick(g.rng, otherGone));
    }
}

// Characters take seat 0 of street cars and leave it again.
void seats(Generator& g) {
    const CarSet street = present(g, streetCars);
    if (!street.empty() && comes(g, characterSits)) occupy(g, pick(g.rng, street));
    if (!g.occupied.empty() && comes(g, characterLeaves)) {
        const std::int32_t car = pick(g.rng, g.occupied);
        g.occupied.remove(car);
        add(g, Change::unseat, car);
    }
}

// Drivers change speed, cars take damage or are mended.
void driving(Generator& g) {
    if (comes(g, playerDriverChanges)) driverVelocity(g, playerCar);
    const CarSet all = present(g, allCars);
    if (!all.empty() && comes(g, driverChanges)) driverVelocity(g, pick(g.rng, all));
    if (!all.empty() && comes(g, carDamaged)) {
        const std::int32_t car = pick(g.rng, all);
        const std::uint32_t health =
            g.rng.chance(600) ? static_cast<std::uint32_t>(g.rng.range(300, 999)) : carMaxHealth;
        add(g, Change::health, car).value = health;
    }
}

// Now and then an aircraft is somewhere else, in range or out of it.
void aircraftMoves(Generator& g) {
    if (flying(g).empty() || !comes(g, aircraftMove)) return;
    const bool inRange = g.rng.chance(500);
    placeAircraft(g, pick(g.rng, flying(g)), inRange);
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
    const Anomaly oddKinds[] = {handleZero, duplicateHandle, countNotPositive, countEdge, countBelowHandles, oddHandle};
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
    } else if (fire(g, countEdge, on)) {
        // One below the capacity, at it, one above it, or far above it;
        // each entry read is written (the host writes no more than the
        // capacity), and below the capacity the count is what was written.
        const std::int32_t counts[] = {queryCapacity - 1, queryCapacity, queryCapacity + 1,
                                       g.rng.range(queryCapacity + 2, 500), std::numeric_limits<std::int32_t>::max()};
        count = pick(g.rng, counts);
        const int total = count < queryCapacity ? count : g.rng.range(queryCapacity, queryCapacity + 40);
        for (std::int32_t h = firstFiller; static_cast<int>(handles.size()) < total; ++h) handles.push_back(h);
    } else if (fire(g, oddHandle, on)) {
        // A negative handle, or INT32_MIN, that names a car or nothing.
        const std::int32_t odd = g.rng.chance(300) ? std::numeric_limits<std::int32_t>::min() : -g.rng.range(1, 9);
        if (g.rng.chance(500)) {
            Edit& e = add(g, Change::newCar, odd);
            e.model = pick(g.rng, carModels);
            e.x = g.rng.between(-250.0f, 250.0f);
            e.y = g.rng.between(-250.0f, 250.0f);
            e.value = carMaxHealth;
        }
        handles.insert(handles.begin() + g.rng.below(static_cast<std::uint32_t>(handles.size() + 1)), odd);
        count = static_cast<std::int32_t>(handles.size());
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

// A health at the damage test's edges: equal to the maximum, one below it,
// 0, negative, 0x80000000; or a maximum of 0 or negative.
void healthAtEdge(Generator& g, std::int32_t car) {
    constexpr std::uint32_t signBit = 0x80000000u;
    const std::uint32_t below = signBit | static_cast<std::uint32_t>(g.rng.range(1, 0x7FFFFFFF));
    switch (g.rng.range(0, 6)) {
        case 0: add(g, Change::health, car).value = carMaxHealth; break;
        case 1: add(g, Change::health, car).value = carMaxHealth - 1; break;
        case 2: add(g, Change::health, car).value = 0; break;
        case 3: add(g, Change::health, car).value = below; break;
        case 4: add(g, Change::health, car).value = signBit; break;
        case 5: add(g, Change::maxHealth, car).value = 0; break;
        default: add(g, Change::maxHealth, car).value = below; break;
    }
}

// A car driven at exactly the speed floor or the float either side of it,
// along an axis, or at exactly the floor on a 3-4-5 diagonal.
void speedAtEdge(Generator& g, std::int32_t car) {
    const float speeds[] = {speedFloor, std::nextafter(speedFloor, 0.0f),
                            std::nextafter(speedFloor, 2.0f * speedFloor)};
    const float speed = pick(g.rng, speeds);
    const float sx = g.rng.chance(500) ? 1.0f : -1.0f, sy = g.rng.chance(500) ? 1.0f : -1.0f;
    Edit& e = add(g, Change::drive, car);
    switch (g.rng.range(0, 2)) {
        case 0: e.vx = sx * speed; break;
        case 1: e.vy = sy * speed; break;
        default: e.vx = sx * (speedFloor * 3.0f / 5.0f); e.vy = sy * (speedFloor * 4.0f / 5.0f);
    }
}

// Offsets on the grid whose squared distance, as the rules compute it
// (dy * dy + dx * dx, each step rounded), is the float just below the cut's
// bound, the bound, and the float just above; found once.
struct Offset {
    float dx = 0.0f, dy = 0.0f;
};
std::array<Offset, 3> findCutOffsets() {
    const float targets[3] = {std::nextafter(cutDistanceSquared, 0.0f), cutDistanceSquared,
                              std::nextafter(cutDistanceSquared, 2.0f * cutDistanceSquared)};
    std::array<Offset, 3> found{};
    bool have[3] = {false, false, false};
    for (int j = 0; j < 64 * 64 && !(have[0] && have[1] && have[2]); ++j) {
        const float dx = cutDistance - static_cast<float>(j) / grid;
        const float dx2 = dx * dx;
        for (int t = 0; t < 3; ++t) {
            if (have[t] || targets[t] < dx2) continue;
            const int near = static_cast<int>(std::sqrt(targets[t] - dx2) * grid);
            for (int k = std::max(0, near - 1); k <= near + 2 && !have[t]; ++k) {
                const float dy = static_cast<float>(k) / grid;
                if (dy * dy + dx2 == targets[t]) {
                    found[t] = {dx, dy};
                    have[t] = true;
                }
            }
        }
    }
    return found;
}
const std::array<Offset, 3>& cutOffsets() {
    static const std::array<Offset, 3> offsets = findCutOffsets();
    return offsets;
}

// An aircraft placed at the engine cut's edge, or a float either side of
// it, from the point the plugin measures from, on either axis and side.
void cutAtEdge(Generator& g, std::int32_t craft) {
    const Offset o = cutOffsets()[g.rng.below(3)];
    const bool swap = g.rng.chance(500);
    const float sx = g.rng.chance(500) ? 1.0f : -1.0f, sy = g.rng.chance(500) ? 1.0f : -1.0f;
    Edit& e = add(g, Change::placeAtCut, craft);
    e.x = sx * (swap ? o.dy : o.dx);
    e.y = sy * (swap ? o.dx : o.dy);
}

// A test answered with something other than 0 and 1: whether a car (or
// the player) exists, its seat 0, its wheels (the car damaged, so that the
// wheels are asked), whether the player sits in a vehicle, a model test.
void oddTest(Generator& g, CarSet street) {
    constexpr std::uint32_t oddValues[] = {2, 0xFFFFFFFFu, 0x80000000u, 0x100u, 0xFFFF0000u};
    const std::uint32_t value = pick(g.rng, oddValues);
    const int kind = g.rng.range(0, 4);
    if (kind <= 2 && street.empty()) return;
    const std::int32_t car = kind <= 2 ? pick(g.rng, street) : 0;
    switch (kind) {
        case 0: add(g, Change::existsAnswer, g.rng.chance(200) ? player : car).value = value; break;
        case 1: add(g, Change::seatAnswer, car).value = value; break;
        case 2:
            add(g, Change::health, car).value = static_cast<std::uint32_t>(g.rng.range(300, 999));
            add(g, Change::wheelsAnswer, car).value = value;
            break;
        case 3: add(g, Change::inVehicleAnswer).value = value; break;
        default: add(g, Change::modelAnswer, g.rng.chance(500) ? 0 : 1).value = value; break;
    }
}

// Odd health, velocities and positions, each on a car or aircraft of its
// own, the velocities and positions set right a few frames later; and the
// edges of the speed floor, the cut and the damage test.
void valueAnomalies(Generator& g) {
    const bool on = g.controls.on;
    const CarSet street = present(g, streetCars);
    if (!street.empty() && fire(g, healthEdge, on)) healthAtEdge(g, pick(g.rng, street));
    if (!street.empty() && fire(g, speedEdge, on)) {
        const std::int32_t car = pick(g.rng, street);
        speedAtEdge(g, car);
        g.velocityResets.push_back({g.f + g.rng.range(2, 10), car});
    }
    if (!flying(g).empty() && fire(g, cutEdge, on)) {
        const std::int32_t craft = pick(g.rng, flying(g));
        cutAtEdge(g, craft);
        g.aircraftResets.push_back({g.f + g.rng.range(1, 5), craft});
    }
    if (fire(g, oddTestAnswer, on)) oddTest(g, street);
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
        if (flying(g).empty() || !fire(g, kind, on)) continue;
        const std::int32_t target = pick(g.rng, flying(g));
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

std::optional<std::string> drawTuningIni(std::uint64_t seed) {
    Rng rng{seed ^ 0x54756E696E67496Eull};
    if (rng.below(8) != 0) return std::nullopt;
    std::string ini = "; a tuning drawn for the seed\n[Tuning]\n";
    auto number = [](auto value) {
        char text[48];
        return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
    };
    // Each key in about half of these seeds: mostly a value a player might
    // choose (the built one scaled, keeping its sign), now and then a bound
    // of its row itself.
    const Tuning& built = builtTuning;
    auto draw = [&](const char* key, auto builtValue, auto lowest, auto highest, float least, float most) {
        using T = decltype(builtValue);
        if (!rng.chance(500)) return;
        T value;
        if (rng.chance(125)) value = rng.chance(500) ? lowest : highest;
        else value = static_cast<T>(static_cast<float>(builtValue) * rng.between(least, most));
        value = std::clamp(value, lowest, highest);
        ini += std::string(key) + "=" + number(value) + "\n";
    };
#define TRAFFICSURGE_DRAW_BOUNDS(name, field, type, builtValue, lowest, highest, unit, doc) \
    [[maybe_unused]] const type name##Lowest = lowest, name##Highest = highest;
    TRAFFICSURGE_TUNING(TRAFFICSURGE_DRAW_BOUNDS)
#undef TRAFFICSURGE_DRAW_BOUNDS
    // The key rarely: the world presses the built one.
    if (rng.chance(125)) ini += "ToggleKey=" + number(rng.range(ToggleKeyLowest, ToggleKeyHighest)) + "\n";
    draw("TapWindow", built.tapWindow, TapWindowLowest, TapWindowHighest, 0.25f, 4.0f);
    draw("SpeedFloor", built.speedFloor, SpeedFloorLowest, SpeedFloorHighest, 0.25f, 4.0f);
    draw("ThrowScale", built.throwScale, ThrowScaleLowest, ThrowScaleHighest, 0.0f, 4.0f);
    draw("ThrowLift", built.throwLift, ThrowLiftLowest, ThrowLiftHighest, -1.0f, 4.0f);
    draw("LaunchLift", built.launchLift, LaunchLiftLowest, LaunchLiftHighest, -1.0f, 4.0f);
    draw("EngineCutRange", built.engineCutRange, EngineCutRangeLowest, EngineCutRangeHighest, 0.0f, 4.0f);
    // Only lowered: the buffer is sized by the built capacity.
    draw("QueryCapacity", built.queryCapacity, QueryCapacityLowest, built.queryCapacity, 0.0f, 1.0f);
    return ini;
}

namespace {

// The player, and the car they sit in, reported under odd handles: in some
// seeds, for some frames, the local character is a negative handle or
// INT32_MIN, and so is the vehicle it sits in. The entities themselves move
// to those handles for the frame (so existence and every other answer stay
// those of the world) and back before the next frame's edits, which name
// them by their own handles. Drawn from a generator of its own, so that the
// other seeds' worlds stay as they were.
struct OddHandles {
    bool on = false;
    std::int32_t character = 0, vehicle = 0;
    int every = 0;  // about one frame in every
    std::uint64_t frameKey = 0;
};

OddHandles drawOddHandles(std::uint64_t seed) {
    Rng rng{seed ^ 0x4E65674368617273ull};
    OddHandles odd;
    if (!rng.chance(200)) return odd;
    odd.on = true;
    constexpr std::int32_t lowest = std::numeric_limits<std::int32_t>::min();
    odd.character = rng.chance(500) ? lowest : -rng.range(1, 1000);
    odd.vehicle = odd.character == lowest || rng.chance(500) ? -rng.range(1001, 2000) : lowest;
    constexpr int rates[] = {2, 8, 40};
    odd.every = rates[rng.below(static_cast<std::uint32_t>(std::size(rates)))];
    odd.frameKey = rng.next();
    return odd;
}

void renameEntity(World& w, std::int32_t from, std::int32_t to) {
    auto it = w.entities.find(from);
    if (it == w.entities.end()) return;
    const Entity e = it->second;
    w.entities.erase(from);
    w.entities.insert_or_assign(to, e);
    for (auto& [character, answer] : w.nearby) std::replace(answer.handles.begin(), answer.handles.end(), from, to);
    for (auto& [handle, other] : w.entities) {
        if (other.vehicle == from) other.vehicle = to;
        if (other.seatOccupant == from) other.seatOccupant = to;
    }
    if (auto answer = w.nearby.find(from); answer != w.nearby.end()) {
        NearbyAnswer moved = std::move(answer->second);
        w.nearby.erase(answer);
        w.nearby[to] = std::move(moved);
    }
    if (w.localCharacter == from) w.localCharacter = to;
}

// Back to the handles the generator knows, before a frame's edits.
void restoreHandles(const OddHandles& odd, World& w) {
    if (w.entities.contains(odd.vehicle)) renameEntity(w, odd.vehicle, playerCar);
    if (w.entities.contains(odd.character)) renameEntity(w, odd.character, player);
}

// Only while the player is the local character, and the car only while
// the player sits in it.
void oddHandlesFor(const OddHandles& odd, int frame, World& w) {
    Rng rng{odd.frameKey ^ (static_cast<std::uint64_t>(frame) * 0xD1B54A32D192ED03ull)};
    if (rng.below(static_cast<std::uint32_t>(odd.every)) != 0 || w.localCharacter != player) return;
    const bool inCar = w.entity(player).vehicle == playerCar;
    renameEntity(w, player, odd.character);
    if (inCar && !rng.chance(300)) renameEntity(w, playerCar, odd.vehicle);
}

// One entity in two roles, as a real host answers: the player seated in a
// car of the street answer (its driver in seat 0, or beside another
// driver), the player driving their own car (seat 0 of a listed car is the
// local character), a car's seat-0 occupant answered with a listed car's
// handle (another's, or its own), and a handle that reads as gone once and
// then exists again (a listed car in the prune, the player between the
// refresh and the pass). In about a third of the seeds, from a generator of
// their own, so that the other seeds' worlds stay as they were: each window
// of frames has an episode of one of the seed's kinds or none. An episode
// is laid over the world after a frame's edits and taken off again before
// the next frame's, so the world underneath, and every draw of the seed's
// own generator, go on as without it (the draw order of makeFrame is not
// touched); it picks its cars from the street answer as the world holds it.
enum class Role : std::uint8_t { driver, ownCarDriver, passenger, occupantIsCar, carFlicker, playerFlicker, count };

struct TwoRoles {
    bool on = false;
    std::array<bool, static_cast<std::size_t>(Role::count)> kinds{};
    int window = 0;  // frames an episode lasts
    int share = 0;   // per mille of the windows with one
    std::uint64_t key = 0;
};

TwoRoles drawTwoRoles(std::uint64_t seed) {
    Rng rng{seed ^ 0x54776F526F6C6573ull};
    TwoRoles roles;
    if (!rng.chance(333)) return roles;
    roles.on = true;
    bool any = false;
    for (bool& kind : roles.kinds) {
        kind = rng.chance(500);
        any = any || kind;
    }
    if (!any) roles.kinds[rng.below(static_cast<std::uint32_t>(roles.kinds.size()))] = true;
    constexpr int windows[] = {8, 30, 90};
    constexpr int shares[] = {300, 600, 1000};
    roles.window = windows[rng.below(3)];
    roles.share = shares[rng.below(3)];
    roles.key = rng.next();
    return roles;
}

// What an episode changed, to be put back: seats, the player's vehicle, the
// answer lists it added.
struct RolesLaid {
    struct Seat {
        std::int32_t car;
        std::uint32_t check;
        std::int32_t occupant;
    };
    std::vector<Seat> seats;
    bool moved = false;
    std::int32_t vehicle = 0;  // the player's, before
    std::vector<std::int32_t> flickered;
};

void takeOffRoles(RolesLaid& laid, World& w) {
    for (auto s = laid.seats.rbegin(); s != laid.seats.rend(); ++s)
        if (auto car = w.entities.find(s->car); car != w.entities.end()) {
            car->second.seatCheck = s->check;
            car->second.seatOccupant = s->occupant;
        }
    if (laid.moved)
        if (auto p = w.entities.find(player); p != w.entities.end()) p->second.vehicle = laid.vehicle;
    for (std::int32_t h : laid.flickered) w.answerLists.erase({natives::entityExists, h});
    laid.seats.clear();
    laid.moved = false;
    laid.flickered.clear();
}

void seatIn(RolesLaid& laid, World& w, std::int32_t car, std::int32_t occupant) {
    Entity& e = w.entities.at(car);
    laid.seats.push_back({car, e.seatCheck, e.seatOccupant});
    e.seatCheck = 1;
    e.seatOccupant = occupant;
}

void flicker(RolesLaid& laid, World& w, std::int32_t h) {
    w.answerLists[{natives::entityExists, h}] = {Answer{}};
    laid.flickered.push_back(h);
}

// Only while the player is the local character, exists and sits in their
// car; the cars are the street cars the street answer lists that exist, in
// ascending order, so that an episode keeps its car while the answer is
// only shuffled.
void layRoles(const TwoRoles& roles, int frame, RolesLaid& laid, World& w) {
    const int episode = frame / roles.window;
    Rng rng{roles.key ^ (static_cast<std::uint64_t>(episode) * 0x9E6C63D0676A9A99ull)};
    if (!rng.chance(roles.share)) return;
    Role kinds[static_cast<std::size_t>(Role::count)];
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < roles.kinds.size(); ++k)
        if (roles.kinds[k]) kinds[n++] = static_cast<Role>(k);
    const Role role = kinds[rng.below(n)];
    const std::uint32_t first = rng.below(64), second = rng.below(64);
    const int flickerFrame =
        episode * roles.window + static_cast<int>(rng.below(static_cast<std::uint32_t>(roles.window)));
    const std::int32_t occupant = rng.range(firstOccupant, lastOccupant);

    auto p = w.entities.find(player);
    if (w.localCharacter != player || p == w.entities.end() || p->second.exists != 1) return;
    Entity& me = p->second;
    const bool inOwnCar = me.inAnyVehicle != 0 && me.vehicle == playerCar && w.entities.contains(playerCar);
    std::array<std::int32_t, lastStreetCar - firstStreetCar + 1> cars;
    std::uint32_t count = 0;
    if (auto street = w.nearby.find(player); street != w.nearby.end())
        for (std::int32_t h : street->second.handles) {
            if (h < firstStreetCar || h > lastStreetCar ||
                std::find(cars.begin(), cars.begin() + count, h) != cars.begin() + count)
                continue;
            auto car = w.entities.find(h);
            if (car != w.entities.end() && car->second.exists == 1) cars[count++] = h;
        }
    std::sort(cars.begin(), cars.begin() + count);
    switch (role) {
        case Role::driver:
        case Role::passenger: {
            if (!inOwnCar || count == 0) return;
            const std::int32_t car = cars[first % count];
            laid.moved = true;
            laid.vehicle = me.vehicle;
            me.vehicle = car;
            if (role == Role::driver) seatIn(laid, w, car, player);
            else if (w.entities.at(car).seatCheck == 0) seatIn(laid, w, car, occupant);
            break;
        }
        case Role::ownCarDriver:
            if (inOwnCar) seatIn(laid, w, playerCar, player);
            break;
        case Role::occupantIsCar: {
            // Another listed car, or now and then the car itself.
            if (count == 0) return;
            const std::uint32_t at = first % count;
            const bool itself = count == 1 || second % 3 == 0;
            seatIn(laid, w, cars[at], cars[itself ? at : (at + 1 + second % (count - 1)) % count]);
            break;
        }
        case Role::carFlicker:
            if (frame == flickerFrame && count > 0) flicker(laid, w, cars[first % count]);
            break;
        case Role::playerFlicker:
            if (frame == flickerFrame) flicker(laid, w, player);
            break;
        case Role::count: break;
    }
}

}  // namespace

Scenario randomScenario(std::uint64_t seed, int frames) {
    Generator start;
    start.rng = Rng{seed};
    start.mix = drawMix(start.rng);
    for (int a = 0; a < anomalyCount; ++a) {
        const Mix::Spacing spacing = start.mix.spacing[a];
        start.due[a] = spacing.most == 0 ? std::numeric_limits<int>::max() : start.rng.range(3, spacing.most);
    }
    initialWorld(start);
    Scenario scenario;
    scenario.frames = frames;
    scenario.motion = seededMotion;
    apply(start.edits, scenario.world);
    drawHostBehaviours(seed, scenario.world);
    scenario.ini = drawTuningIni(seed);
    start.edits.clear();
    // Each frame's edits are made just before it, so a run of any length
    // holds those of one frame. Frames come in order; asked for one already
    // made, the generator starts again from the initial world.
    auto initial = std::make_shared<const Generator>(start);
    auto gen = std::make_shared<Generator>(std::move(start));
    const OddHandles odd = drawOddHandles(seed);
    const TwoRoles roles = drawTwoRoles(seed);
    auto laid = std::make_shared<RolesLaid>();
    scenario.beforeFrame = [initial, gen, odd, roles, laid](int frame, World& world) {
        if (frame < 0) return;
        // Started again, the world is the initial one: nothing is laid on it.
        if (frame <= gen->f) {
            *gen = *initial;
            *laid = RolesLaid{};
        }
        while (gen->f < frame) {
            ++gen->f;
            gen->edits.clear();
            makeFrame(*gen);
        }
        if (odd.on) restoreHandles(odd, world);
        if (roles.on) takeOffRoles(*laid, world);
        apply(gen->edits, world);
        if (roles.on) layRoles(roles, frame, *laid, world);
        if (odd.on) oddHandlesFor(odd, frame, world);
    };
    return scenario;
}

}  // namespace sim
