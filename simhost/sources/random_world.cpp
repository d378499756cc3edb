#include "simhost/sources/random_world.h"

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <vector>

namespace sim {

namespace {
using Edit = std::function<void(World&)>;

// Handles by range: the generator and the physics below both go by them.
constexpr std::int32_t player = 1;
constexpr std::int32_t playerCar = 100;
constexpr std::int32_t firstStreetCar = 101, lastStreetCar = 140;
constexpr std::int32_t firstOtherCar = 141, lastOtherCar = 150;  // near occupants only
constexpr std::int32_t firstOccupant = 11, lastOccupant = 14;
constexpr std::int32_t helicopters[] = {201, 202, 203};
constexpr std::int32_t planes[] = {211, 212};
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

// What the game does between frames: things move, cars roll to a stop and
// land again after being thrown.
// The ground vehicles are the handles from playerCar below 200.
constexpr Motion seededMotion = {true, frameSeconds, playerCar, 199, {0.97f, 0.97f, 0.8f}, 1.0f};
void physics(World& w) { applyMotion(seededMotion, w); }

float anchor(const World& w, int axis) {
    auto it = w.entities.find(playerCar);
    if (it == w.entities.end()) return 0.0f;
    const float v = it->second.position[axis];
    return std::isfinite(v) ? v : 0.0f;
}

float bitsFloat(std::uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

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

struct Car {
    bool present = false;
    bool damaged = false;
};

struct Generator {
    Rng rng;
    std::vector<Edit> edits;  // the edits of frame f
    std::vector<Edit> setup;  // the world before frame 0
    int f = -1;               // -1 while building the initial world

    std::array<Car, lastOtherCar + 1> cars{};         // by handle; only cars use it
    std::map<std::int32_t, std::int32_t> occupantOf;  // car -> character in seat 0
    std::array<int, anomalyCount> due{};
    std::map<int, std::vector<std::int32_t>> velocityResets;  // frame -> cars
    std::map<int, std::vector<std::int32_t>> aircraftResets;  // frame -> aircraft
    bool streetDirty = true;
    bool streetOverridden = false;

    // The keyboard and the clock as the generator set them, and the plugin's
    // toggle as its poll and launch will see it, so that anomalies can wait
    // for frames in which the effect is on.
    std::uint64_t clock = 0;
    std::int16_t key = 0;
    int releaseFrame = -1;
    bool holdingLong = false;
    bool keyDown = false;
    std::int64_t pressTime = 0;
    bool on = false;
    int deadUntil = -1, missingUntil = -1, onFootUntil = -1;

    explicit Generator(std::uint64_t seed) : rng{seed} {
        for (int& d : due) d = rng.range(3, 60);
    }

    void add(Edit e) { (f < 0 ? setup : edits).push_back(std::move(e)); }

    bool fire(Anomaly a, bool when = true) {
        if (f < due[a] || !when) return false;
        // Those that switch the effect off come less often, or it would
        // hardly ever be on.
        const bool stopsEffect = a == playerDeath || a == localMissing;
        due[a] = f + (stopsEffect ? rng.range(60, 150) : rng.range(25, 80));
        return true;
    }

    std::vector<std::int32_t> present(std::int32_t first, std::int32_t last) const {
        std::vector<std::int32_t> found;
        found.reserve(static_cast<std::size_t>(last - first + 1));
        for (std::int32_t h = first; h <= last; ++h)
            if (cars[static_cast<std::size_t>(h)].present) found.push_back(h);
        return found;
    }
    std::vector<std::int32_t> absent(std::int32_t first, std::int32_t last) const {
        std::vector<std::int32_t> found;
        found.reserve(static_cast<std::size_t>(last - first + 1));
        for (std::int32_t h = first; h <= last; ++h)
            if (!cars[static_cast<std::size_t>(h)].present) found.push_back(h);
        return found;
    }
    Car& carAt(std::int32_t h) { return cars[static_cast<std::size_t>(h)]; }
    template <typename T>
    T pick(const std::vector<T>& from) {
        return from[rng.below(static_cast<std::uint32_t>(from.size()))];
    }
    template <typename T>
    void shuffle(std::vector<T>& v) {
        for (std::size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[rng.below(static_cast<std::uint32_t>(i))]);
    }

    // A driver's new velocity: mostly below the speed floor, sometimes above.
    void driverVelocity(std::int32_t car) {
        const float limit = rng.chance(200) ? 90.0f : 40.0f;
        const float vx = rng.between(-limit, limit), vy = rng.between(-limit, limit);
        add([car, vx, vy](World& w) {
            Entity& e = w.entity(car);
            e.velocity[0] = vx;
            e.velocity[1] = vy;
            e.velocity[2] = 0.0f;
        });
    }

    void appearCar(std::int32_t car) {
        carAt(car).present = true;
        carAt(car).damaged = rng.chance(300);
        const std::uint32_t model = carModels[rng.below(static_cast<std::uint32_t>(std::size(carModels)))];
        const float dx = rng.between(-250.0f, 250.0f), dy = rng.between(-250.0f, 250.0f);
        const std::uint32_t health = carAt(car).damaged ? static_cast<std::uint32_t>(rng.range(300, 999)) : 1000;
        add([car, model, dx, dy, health](World& w) {
            const float x = anchor(w, 0) + dx, y = anchor(w, 1) + dy;
            Entity e;
            e.model = model;
            e.position[0] = x;
            e.position[1] = y;
            e.health = health;
            e.maxHealth = 1000;
            w.entities[car] = e;
        });
        driverVelocity(car);
    }

    void disappearCar(std::int32_t car) {
        carAt(car).present = false;
        occupantOf.erase(car);
        if (rng.chance(500)) add([car](World& w) { w.entities.erase(car); });
        else add([car](World& w) { w.entity(car).exists = 0; });
    }

    void placeAircraft(std::int32_t aircraft, bool inRange) {
        float dx, dy;
        if (inRange) {
            dx = rng.between(-650.0f, 650.0f);
            dy = rng.between(-650.0f, 650.0f);
        } else {
            dx = rng.between(1100.0f, 4000.0f) * (rng.chance(500) ? 1.0f : -1.0f);
            dy = rng.between(-4000.0f, 4000.0f);
        }
        const bool plane = aircraft >= planes[0];
        const float z = plane ? rng.between(300.0f, 1500.0f) : rng.between(40.0f, 300.0f);
        const float speed = plane ? 60.0f : 8.0f;
        const float vx = rng.between(-speed, speed), vy = rng.between(-speed, speed);
        add([=](World& w) {
            Entity& e = w.entity(aircraft);
            e.exists = 1;
            e.model = plane ? planeModel : helicopterModel;
            e.position[0] = anchor(w, 0) + dx;
            e.position[1] = anchor(w, 1) + dy;
            e.position[2] = z;
            e.velocity[0] = vx;
            e.velocity[1] = vy;
            e.velocity[2] = 0.0f;
        });
    }

    std::vector<std::int32_t> streetAnswer() {
        std::vector<std::int32_t> handles;
        handles.reserve(lastStreetCar - firstStreetCar + 1 + 1 + std::size(helicopters) + std::size(planes));
        for (std::int32_t h = firstStreetCar; h <= lastStreetCar; ++h)
            if (carAt(h).present) handles.push_back(h);
        handles.push_back(playerCar);
        for (std::int32_t h : helicopters) handles.push_back(h);
        for (std::int32_t h : planes) handles.push_back(h);
        shuffle(handles);
        return handles;
    }

    void answer(std::int32_t character, std::vector<std::int32_t> handles, std::int32_t count) {
        add([character, handles = std::move(handles), count](World& w) {
            w.nearby[character] = NearbyAnswer{handles, count};
        });
    }

    void occupy(std::int32_t car) {
        const std::int32_t character = rng.range(firstOccupant, lastOccupant);
        occupantOf[car] = character;
        add([car, character](World& w) {
            w.entity(car).seatCheck = 1;
            w.entity(car).seatOccupant = character;
        });
        std::vector<std::int32_t> around = present(firstStreetCar, lastOtherCar);
        shuffle(around);
        around.resize(std::min<std::size_t>(around.size(), static_cast<std::size_t>(rng.range(1, 4))));
        const std::int32_t count = static_cast<std::int32_t>(around.size());
        answer(character, std::move(around), count);
    }

    void setKey(std::int16_t state) {
        key = state;
        add([state](World& w) { w.keys[vkAdd] = state; });
    }

    void jumpClock(std::int64_t ticks) {
        clock += static_cast<std::uint64_t>(ticks);
        add([ticks](World& w) { w.fileTime += static_cast<std::uint64_t>(ticks); });
    }

    void initialWorld() {
        clock = 0x01DC000000000000ull + (rng.next() & 0xFFFFFFFFFFull);
        const std::uint64_t start = clock;
        add([start](World& w) {
            w.fileTime = start;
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
        });
        for (int i = rng.range(6, 10); i > 0; --i) appearCar(pick(absent(firstStreetCar, lastStreetCar)));
        for (int i = rng.range(2, 4); i > 0; --i) appearCar(pick(absent(firstOtherCar, lastOtherCar)));
        for (std::int32_t h : helicopters) placeAircraft(h, h == helicopters[0] || rng.chance(400));
        for (std::int32_t h : planes) placeAircraft(h, h == planes[1] || rng.chance(300));
        std::vector<std::int32_t> street = present(firstStreetCar, lastStreetCar);
        occupy(street[0]);
        occupy(street[1]);
    }

    // The one poll of the frame, as the plugin makes it.
    void poll() {
        const std::int64_t now = static_cast<std::int64_t>(clock);
        const bool down = key != 0;
        if (!keyDown && down) {
            pressTime = now;
            keyDown = true;
        } else if (keyDown && !down) {
            if (now - pressTime <= tapWindowTicks) on = !on;
            keyDown = false;
        }
    }

    void keyboard() {
        if (releaseFrame == f) {
            setKey(0);
            releaseFrame = -1;
            holdingLong = false;
            return;
        }
        if (releaseFrame >= 0) return;
        if (key != 0) {  // the one frame of a nonzero answer while up
            setKey(0);
            return;
        }
        if (fire(keyNonzeroWhileUp)) {
            setKey(1);
        } else if (fire(longHold, on)) {
            // Over 1500 ms at the slowest frame rate the clock steps give;
            // rare, since nothing can be switched while it lasts.
            setKey(keyDownState);
            holdingLong = true;
            releaseFrame = f + rng.range(105, 130);
            due[longHold] = releaseFrame + rng.range(60, 200);
        } else if (rng.chance(on ? 8 : 250)) {
            setKey(rng.chance(800) ? keyDownState : static_cast<std::int16_t>(-32767));
            releaseFrame = f + rng.range(1, 8);
        }
    }

    void streetAnomalies() {
        if (streetOverridden) {
            streetOverridden = false;
            streetDirty = true;
        }
        std::vector<std::int32_t> handles = streetAnswer();
        std::int32_t count = static_cast<std::int32_t>(handles.size());
        if (fire(handleZero, on)) {
            handles.insert(handles.begin() + rng.below(static_cast<std::uint32_t>(handles.size() + 1)), 0);
            count = static_cast<std::int32_t>(handles.size());
        } else if (fire(duplicateHandle, on)) {
            const std::int32_t again = pick(handles);
            handles.insert(handles.begin() + rng.below(static_cast<std::uint32_t>(handles.size() + 1)), again);
            count = static_cast<std::int32_t>(handles.size());
        } else if (fire(countNotPositive, on)) {
            const int kind = rng.range(0, 2);
            count = kind == 0 ? 0 : kind == 1 ? -rng.range(1, 9) : std::numeric_limits<std::int32_t>::min();
        } else if (fire(countAbove100, on)) {
            // Enough handles for every entry read: the plugin never reads past 100.
            const int total = rng.range(100, 140);
            for (std::int32_t h = firstFiller; static_cast<int>(handles.size()) < total; ++h) handles.push_back(h);
            count = rng.range(101, 500);
        } else if (fire(countBelowHandles, on)) {
            count = rng.range(1, static_cast<int>(handles.size()) - 1);
        } else {
            if (streetDirty) answer(player, std::move(handles), count);
            streetDirty = false;
            return;
        }
        answer(player, std::move(handles), count);
        streetOverridden = true;
        streetDirty = false;
    }

    void valueAnomalies() {
        std::vector<std::int32_t> street = present(firstStreetCar, lastStreetCar);
        if (!street.empty() && fire(negativeHealth, on)) {
            const std::int32_t car = pick(street);
            const std::uint32_t health = 0x80000000u | static_cast<std::uint32_t>(rng.range(0, 5000));
            add([car, health](World& w) { w.entity(car).health = health; });
        }
        const Anomaly velocityKinds[] = {velocityNaN, velocityInfinite, velocityDenormal};
        for (Anomaly kind : velocityKinds) {
            if (street.empty() || !fire(kind, on)) continue;
            const std::int32_t car = pick(street);
            float v[3] = {0.0f, 0.0f, 0.0f};
            const float denormal = bitsFloat(static_cast<std::uint32_t>(rng.range(1, 0x7FFFFF)));
            if (kind == velocityNaN) v[rng.below(2)] = std::numeric_limits<float>::quiet_NaN();
            if (kind == velocityInfinite)
                v[rng.below(2)] = (rng.chance(500) ? 1.0f : -1.0f) * std::numeric_limits<float>::infinity();
            if (kind == velocityDenormal) v[0] = v[1] = denormal;
            add([car, v0 = v[0], v1 = v[1]](World& w) {
                w.entity(car).velocity[0] = v0;
                w.entity(car).velocity[1] = v1;
            });
            velocityResets[f + rng.range(2, 10)].push_back(car);
        }
        const Anomaly positionKinds[] = {positionNaN, positionInfinite, positionDenormal};
        for (Anomaly kind : positionKinds) {
            if (!fire(kind, on)) continue;
            std::vector<std::int32_t> aircraft(std::begin(helicopters), std::end(helicopters));
            aircraft.insert(aircraft.end(), std::begin(planes), std::end(planes));
            const std::int32_t target = pick(aircraft);
            const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
            const float denormal = bitsFloat(static_cast<std::uint32_t>(rng.range(1, 0x7FFFFF)));
            const int axis = static_cast<int>(rng.below(2));
            add([=](World& w) {
                Entity& e = w.entity(target);
                if (kind == positionDenormal) {
                    e.position[0] = e.position[1] = denormal;
                } else {
                    e.position[axis] = kind == positionNaN ? nan : -inf;
                }
            });
            aircraftResets[f + rng.range(1, 5)].push_back(target);
        }
    }

    // Deaths and a missing local character wait for the key to be up, so
    // that a long hold never starts in a frame that ends with the effect off.
    void playerEvents() {
        if (onFootUntil == f) {
            add([](World& w) {
                w.entity(player).inAnyVehicle = 1;
                w.entity(player).vehicle = playerCar;
            });
        } else if (onFootUntil < f && fire(playerOnFoot, on)) {
            onFootUntil = f + rng.range(5, 30);
            add([](World& w) {
                w.entity(player).inAnyVehicle = 0;
                w.entity(player).vehicle = 0;
            });
        }
        if (missingUntil == f) {
            add([](World& w) {
                w.localCharacter = player;
                w.entity(player).exists = 1;
            });
        } else if (missingUntil < f && fire(localMissing, on && releaseFrame < 0)) {
            missingUntil = f + rng.range(1, 3);
            if (rng.chance(500)) add([](World& w) { w.localCharacter = missingCharacter; });
            else add([](World& w) { w.entity(player).exists = 0; });
        }
        if (deadUntil == f) {
            add([](World& w) { w.entity(player).health = playerHealth; });
        } else if (deadUntil < f && missingUntil < f && fire(playerDeath, on && releaseFrame < 0)) {
            deadUntil = f + rng.range(1, 8);
            add([](World& w) { w.entity(player).health = 0; });
        }
    }

    void traffic() {
        std::vector<std::int32_t> gone = absent(firstStreetCar, lastStreetCar);
        if (!gone.empty() && rng.chance(70)) {
            appearCar(pick(gone));
            streetDirty = true;
        }
        std::vector<std::int32_t> street = present(firstStreetCar, lastStreetCar);
        if (street.size() > 3 && rng.chance(55)) {
            disappearCar(pick(street));
            streetDirty = true;
        }
        if (rng.chance(30)) {
            std::vector<std::int32_t> other = present(firstOtherCar, lastOtherCar);
            if (!other.empty() && rng.chance(500)) disappearCar(pick(other));
            else if (!absent(firstOtherCar, lastOtherCar).empty()) appearCar(pick(absent(firstOtherCar, lastOtherCar)));
        }
        street = present(firstStreetCar, lastStreetCar);
        if (!street.empty() && rng.chance(30)) occupy(pick(street));
        if (!occupantOf.empty() && rng.chance(20)) {
            std::vector<std::int32_t> occupied;
            for (const auto& [car, character] : occupantOf) occupied.push_back(car);
            const std::int32_t car = pick(occupied);
            occupantOf.erase(car);
            add([car](World& w) { w.entity(car).seatCheck = 0; });
        }
        if (rng.chance(50)) driverVelocity(playerCar);
        std::vector<std::int32_t> all = present(firstStreetCar, lastOtherCar);
        if (!all.empty() && rng.chance(50)) driverVelocity(pick(all));
        if (!all.empty() && rng.chance(30)) {
            const std::int32_t car = pick(all);
            const std::uint32_t health = rng.chance(600) ? static_cast<std::uint32_t>(rng.range(300, 999)) : 1000;
            add([car, health](World& w) { w.entity(car).health = health; });
        }
        if (rng.chance(40)) {
            std::vector<std::int32_t> aircraft(std::begin(helicopters), std::end(helicopters));
            aircraft.insert(aircraft.end(), std::begin(planes), std::end(planes));
            placeAircraft(pick(aircraft), rng.chance(500));
        }
        // Taken off as they are used, so that the plans stay as short as the
        // next few frames.
        if (auto it = velocityResets.find(f); it != velocityResets.end()) {
            const std::vector<std::int32_t> due = std::move(it->second);
            velocityResets.erase(it);
            for (std::int32_t car : due)
                if (carAt(car).present) driverVelocity(car);
        }
        if (auto it = aircraftResets.find(f); it != aircraftResets.end()) {
            const std::vector<std::int32_t> due = std::move(it->second);
            aircraftResets.erase(it);
            for (std::int32_t aircraft : due) placeAircraft(aircraft, rng.chance(500));
        }
    }

    void frame() {
        if (f > 0) {
            add(physics);
            const std::uint64_t step =
                frameTicks + static_cast<std::uint64_t>(static_cast<std::int64_t>(rng.range(-20000, 20000)));
            clock += step;
            add([step](World& w) { w.fileTime += step; });
        }
        // A jump back may fall inside a short press (a negative hold is a
        // tap) but not inside a long one, which is to stay longer than the
        // tap window.
        if (fire(clockBack, !holdingLong)) jumpClock(-static_cast<std::int64_t>(rng.range(1, 3600)) * ticksPerSecond);
        if (fire(clockForward)) jumpClock(static_cast<std::int64_t>(rng.range(16, 36000)) * (ticksPerSecond / 10));
        keyboard();
        poll();
        playerEvents();
        traffic();
        streetAnomalies();
        valueAnomalies();
        // The launch: the health the pass reads is that of handle 0, which
        // names no entity here, whenever the local character is missing.
        const bool healthZero = missingUntil > f || deadUntil > f;
        if (on && healthZero) on = false;
    }
};
}  // namespace

Scenario randomScenario(std::uint64_t seed, int frames) {
    Generator start(seed);
    start.initialWorld();
    Scenario scenario;
    scenario.frames = frames;
    scenario.motion = seededMotion;
    for (const Edit& edit : start.setup) edit(scenario.world);
    start.setup.clear();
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
            gen->frame();
        }
        for (const Edit& edit : gen->edits) edit(world);
    };
    return scenario;
}

}  // namespace sim
