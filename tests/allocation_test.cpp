// Heap use of an active frame: nothing in a steady state, one allocation per
// new list node, one release per pruned node. Global operator new and delete
// are replaced for the whole test binary, so they stay plain malloc/free and
// count only while a test asks, leaving the host's own bookkeeping out.
#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "effects/effects.h"
#include "fixture.h"
#include "plugin/tuning.h"

namespace {

std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
std::atomic<long> releases{0};

bool counted() { return counting.load(std::memory_order_relaxed) && !sim::insideHost; }

void* allocate(std::size_t size) {
    if (counted()) allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

void* allocateAligned(std::size_t size, std::align_val_t align) {
    if (counted()) allocations.fetch_add(1, std::memory_order_relaxed);
    std::size_t alignment = static_cast<std::size_t>(align);
    if (alignment < sizeof(void*)) alignment = sizeof(void*);
    void* p = nullptr;
    if (posix_memalign(&p, alignment, size ? size : 1) != 0) throw std::bad_alloc();
    return p;
}

void release(void* p) noexcept {
    if (!p) return;
    if (counted()) releases.fetch_add(1, std::memory_order_relaxed);
    std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t size, std::align_val_t align) { return allocateAligned(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return allocateAligned(size, align); }
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    try {
        return allocateAligned(size, align);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    try {
        return allocateAligned(size, align);
    } catch (...) {
        return nullptr;
    }
}

void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }

namespace {

using Handles = std::vector<EntityHandle>;

constexpr EntityHandle player = 1;
constexpr EntityHandle ownCar = 2;
constexpr std::uint32_t carModel = 0x300;
constexpr std::uint32_t heliModel = 0x100;
constexpr std::uint32_t planeModel = 0x200;

struct Heap {
    long allocations;
    long releases;
};

// The heap calls made by the product (not the host) while f runs.
template <typename F>
Heap heapUse(F f) {
    allocations = 0;
    releases = 0;
    counting = true;
    f();
    counting = false;
    return {allocations.load(), releases.load()};
}

// A busy world: every kind of vehicle and every branch of the pass, with one
// seat-0 occupant whose query reports only listed vehicles.
class AllocationTest : public PluginTest {
protected:
    AllocationTest() {
        world.localCharacter = player;
        sim::Entity& p = world.entity(player);
        p.inAnyVehicle = 1;
        p.vehicle = ownCar;
        world.entity(ownCar).model = carModel;
        world.helicopterModels = {{heliModel, 1}};
        world.planeModels = {{planeModel, 1}};

        vehicle(10, carModel).velocity[0] = 3.0f;      // slow: sped up
        vehicle(11, carModel).health = 5;              // damaged: thrown
        vehicle(12, carModel).velocity[0] = 80.0f;     // fast, untouched
        vehicle(13, heliModel);                        // in range: cut
        vehicle(14, planeModel).position[0] = 1.0e6f;  // out of range
        vehicle(15, carModel).seatCheck = 1;
        world.entity(15).seatOccupant = 5;
        world.setNearby(player, {10, 11, 12, 13, 14, 15, ownCar});
        world.setNearby(5, {12, 10, 15});
    }

    sim::Entity& vehicle(EntityHandle h, std::uint32_t model) {
        sim::Entity& e = world.entity(h);
        e.model = model;
        return e;
    }

    // Runs one pass so that the list holds every vehicle of the world.
    void populate() {
        effectEnabled = true;
        applyVehicleEffects();
        ASSERT_EQ(listedVehicles().size(), 7u);
    }
};

TEST_F(AllocationTest, CountingSeesAnAllocationAndItsRelease) {
    // Without this the zero results below would prove nothing.
    // The volatile keeps the compiler from eliding the pair.
    const Heap heap = heapUse([] {
        VehicleNode* volatile node = new VehicleNode{};
        delete node;
    });
    EXPECT_EQ(heap.allocations, 1);
    EXPECT_EQ(heap.releases, 1);
}

TEST_F(AllocationTest, SteadyStateActivePassAllocatesNothing) {
    populate();
    for (int pass = 0; pass < 3; ++pass) {
        SCOPED_TRACE(pass);
        const Heap heap = heapUse([] { applyVehicleEffects(); });
        EXPECT_EQ(heap.allocations, 0);
        EXPECT_EQ(heap.releases, 0);
        EXPECT_TRUE(effectEnabled);
    }
    // The passes did their work, host bookkeeping included, uncounted.
    EXPECT_EQ(world.entity(10).velocity[0], builtTuning.speedFloor);
    EXPECT_EQ(world.entity(13).engineHealth, 0.0f);
    EXPECT_GT(host.calls.size(), 100u);
}

TEST_F(AllocationTest, SteadyStateScriptFrameAllocatesNothing) {
    // Whole frames through the script loop: poll, pass, wait.
    effectEnabled = true;
    startScript();
    runFrames(2);  // the first frame builds the poller and fills the list
    ASSERT_EQ(listedVehicles().size(), 7u);

    const int before = host.frame;
    const Heap heap = heapUse([this] { runFrames(3); });
    EXPECT_EQ(host.frame, before + 3);
    EXPECT_EQ(heap.allocations, 0);
    EXPECT_EQ(heap.releases, 0);
}

TEST_F(AllocationTest, OneAllocationPerNewNodeAndOneReleasePerPrunedNode) {
    struct Case {
        const char* name;
        Handles localExtra;     // added to the local answer
        Handles occupantExtra;  // added to the occupant's answer
        Handles gone;           // reported gone this pass
        long allocations, releases;
    };
    const Case cases[] = {
        {"one new nearby", {20}, {}, {}, 1, 0},
        {"two new, one twice, one already listed", {20, 21, 20, 10}, {}, {}, 2, 0},
        {"new through the occupant", {}, {30, 31, 30}, {}, 2, 0},
        {"both queries report the same new one", {20}, {20}, {}, 1, 0},
        {"two gone", {}, {}, {11, 12}, 0, 2},
        {"one gone, one new", {20}, {}, {14}, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetPluginState();
        populate();
        const std::size_t before = listedVehicles().size();
        sim::NearbyAnswer& local = world.nearby[player];
        sim::NearbyAnswer& occupant = world.nearby[5];
        const sim::NearbyAnswer savedLocal = local, savedOccupant = occupant;
        // A gone vehicle is reported by no query either.
        for (EntityHandle h : c.gone) {
            std::erase(local.handles, h);
            std::erase(occupant.handles, h);
        }
        for (EntityHandle h : c.localExtra) local.handles.push_back(h);
        for (EntityHandle h : c.occupantExtra) occupant.handles.push_back(h);
        local.count = static_cast<std::int32_t>(local.handles.size());
        occupant.count = static_cast<std::int32_t>(occupant.handles.size());
        for (EntityHandle h : c.gone) world.entity(h).exists = 0;

        const Heap heap = heapUse([] { applyVehicleEffects(); });

        EXPECT_EQ(heap.allocations, c.allocations);
        EXPECT_EQ(heap.releases, c.releases);
        EXPECT_EQ(listedVehicles().size(), before + c.allocations - c.releases);

        // Back to the steady state for the next row.
        local = savedLocal;
        occupant = savedOccupant;
        for (EntityHandle h : c.gone) world.entity(h).exists = 1;
    }
}

}  // namespace
