// The cost of a frame of the native build, against a host stand-in whose
// answers are precomputed: a first frame is answered from a small world and
// recorded, the answers become a tape, and every measured frame is answered
// from the tape in call order, which costs the host next to nothing.
//
// For each list length, answer size and share of nonzero seat checks:
//   frame    the poller's update and applyVehicleEffects, scriptMain's loop
//            body (scriptWait is the host's and is left out);
//   replay   the frame's recorded nativeInit/nativePush64/nativeCall calls
//            made again through the same stand-in: the calls the plugin must
//            make anyway, the floor of a frame.
// Counters: natives per frame and heap allocations per steady frame, which
// must be 0 (a run with any fails). The last line sums the figures up.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "effects/effects.h"
#include "effects/vehicles.h"
#include "input/input.h"
#include "plugin/globals.h"
#include "plugin/natives.h"
#include "plugin/platform.h"
#include "plugin/scripthook.h"
#include "standin.h"

// ---- heap allocations, counted ---------------------------------------------

namespace {
std::uint64_t allocations = 0;
}

void* operator new(std::size_t size) {
    ++allocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    ++allocations;
    return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace bench;

// ---- the world of the recorded frame -----------------------------------------

enum SeatShare { noSeat = 0, quarterSeat = 1, allSeat = 2 };
const char* seatName(int share) { return share == noSeat ? "none" : share == quarterSeat ? "quarter" : "all"; }

constexpr std::int32_t character = 1;
constexpr std::int32_t ownVehicle = 9999;  // not listed: every listed vehicle is worked on
constexpr std::int32_t firstVehicle = 100;
constexpr std::int32_t firstOccupant = 50000;

// Listed vehicle i (handle firstVehicle + i), by i % 4: a helicopter within
// range of the own vehicle; a slow, damaged car on its wheels (sped up and
// thrown); a fast, undamaged car; a slow, undamaged car (sped up).
struct World {
    int tracked, perAnswer, seats;
    int kind(std::int32_t v) const { return (v - firstVehicle) % 4; }
    bool listed(std::int32_t v) const { return v >= firstVehicle && v < firstVehicle + tracked; }
    bool seatNonzero(std::int32_t v) const {
        return seats == allSeat || (seats == quarterSeat && (v - firstVehicle) % 4 == 1);
    }
};

void setScalar(Answer& a, std::uint32_t v) { std::memcpy(a.result, &v, sizeof v); }
void setVector(Answer& a, float x, float y, float z) {
    unsigned char* out = reinterpret_cast<unsigned char*>(a.result);
    std::memcpy(out + 0, &x, 4);
    std::memcpy(out + 8, &y, 4);
    std::memcpy(out + 16, &z, 4);
}

const World* world = nullptr;

void answerFromWorld(const Recorded& call, Answer& a) {
    const World& w = *world;
    const std::int32_t h = static_cast<std::int32_t>(call.args[0]);
    using namespace natives;
    if (call.hash == localCharacter) setScalar(a, character);
    else if (call.hash == entityExists) setScalar(a, 1);
    else if (call.hash == isCharacterInAnyVehicle) setScalar(a, 1);
    else if (call.hash == vehicleOfCharacter) setScalar(a, ownVehicle);
    else if (call.hash == entityHealth) setScalar(a, w.listed(h) && w.kind(h) == 1 ? 500 : 1000);
    else if (call.hash == entityMaxHealth) setScalar(a, 1000);
    else if (call.hash == entityPosition) setVector(a, w.listed(h) ? 300.0f : 0.0f, w.listed(h) ? 400.0f : 0.0f, 50.0f);
    else if (call.hash == entityModel) setScalar(a, w.kind(h) == 0 ? 7 : 3);
    else if (call.hash == isHelicopterModel) setScalar(a, h == 7);
    else if (call.hash == isPlaneModel) setScalar(a, 0);
    else if (call.hash == entityVelocity) {
        if (w.kind(h) == 2) setVector(a, 60.0f, 0.0f, 0.0f);
        else setVector(a, 3.0f, 4.0f, 7.0f);
    } else if (call.hash == isOnAllWheels) setScalar(a, 1);
    else if (call.hash == seatCheck) setScalar(a, w.seatNonzero(h));
    else if (call.hash == seatOccupant) setScalar(a, static_cast<std::uint32_t>(firstOccupant + h));
    else if (call.hash == nearbyVehicles) {
        // Listed handles spread evenly over the list (cycling when the answer
        // is longer than the list), so each search walks about half of it.
        const int n = w.tracked == 0 ? 0 : w.perAnswer;
        for (int j = 0; j < n; ++j) {
            const int index = w.perAnswer <= w.tracked ? j * w.tracked / w.perAnswer : j % w.tracked;
            a.entries.push_back(firstVehicle + index);
            a.entries.push_back(0);
        }
        setScalar(a, static_cast<std::uint32_t>(n));
    } else if (call.hash == setEntityVelocity || call.hash == setEngineHealth) {
    } else fail("a native outside the table");
}

// ---- one configuration ----------------------------------------------------------

struct Setup {
    Tape tape;
    Input* poller;
    int tracked;
};

void listVehicles(int n) {
    while (VehicleNode* first = trackedVehicles->next) {
        trackedVehicles->next = first->next;
        delete first;
    }
    for (int i = n - 1; i >= 0; --i) trackedVehicles->next = new VehicleNode{trackedVehicles->next, firstVehicle + i};
}

int listLength() {
    int n = 0;
    for (const VehicleNode* node = trackedVehicles->next; node; node = node->next) ++n;
    return n;
}

// Lists the vehicles, records one frame from the world, and checks that the
// next frame follows the tape and leaves the list as it was: a steady state.
Setup& setup(int tracked, int perAnswer, int seats) {
    static std::map<std::vector<int>, Setup> setups;
    Setup& s = setups[{tracked, perAnswer, seats}];
    listVehicles(tracked);
    effectEnabled = true;
    if (s.tape.answers.empty()) {
        s.poller = new Input(watchedKeys.data(), static_cast<std::int32_t>(watchedKeys.size()));
        s.tracked = tracked;
        const World recorded{tracked, perAnswer, seats};
        world = &recorded;
        recorder = answerFromWorld;
        tape = &s.tape;
        s.poller->update();
        applyVehicleEffects();
        recorder = nullptr;
        world = nullptr;
    }
    play(s.tape);
    position = 0;
    s.poller->update();
    applyVehicleEffects();
    if (position != s.tape.answers.size() || listLength() != tracked || !effectEnabled) fail("no steady state");
    return s;
}

void frame(benchmark::State& state) {
    Setup& s =
        setup(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), static_cast<int>(state.range(2)));
    const std::uint64_t before = allocations;
    for (auto _ : state) {
        position = 0;
        s.poller->update();
        applyVehicleEffects();
    }
    const double perFrame = static_cast<double>(allocations - before) / static_cast<double>(state.iterations());
    if (position != s.tape.answers.size()) state.SkipWithError("the frame left its recorded sequence");
    if (allocations != before) state.SkipWithError("a steady frame allocated on the heap");
    state.counters["natives"] = static_cast<double>(s.tape.answers.size());
    state.counters["allocs"] = perFrame;
}

// The recorded calls as the replay makes them: per call its argument count,
// and in one run of words its hash and arguments, a nearby query's buffer
// already pointing at the replay's own. Compact, so that the replay's own
// loop costs as little as it can.
struct Program {
    std::vector<std::uint8_t> argCounts;
    std::vector<std::uint64_t> words;
};

std::int32_t replayBuffer[2 + 2 * 100];

Program program(const Tape& tape) {
    Program p;
    for (const Recorded& call : tape.calls) {
        p.argCounts.push_back(static_cast<std::uint8_t>(call.argCount));
        p.words.push_back(call.hash);
        for (int i = 0; i < call.argCount; ++i)
            p.words.push_back(call.hash == natives::nearbyVehicles && i == 1
                                  ? reinterpret_cast<std::uintptr_t>(replayBuffer)
                                  : call.args[i]);
    }
    return p;
}

void replay(benchmark::State& state) {
    Setup& s =
        setup(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), static_cast<int>(state.range(2)));
    const Program p = program(s.tape);
    std::uint32_t sink = 0;
    const std::uint64_t before = allocations;
    for (auto _ : state) {
        position = 0;
        const std::uint64_t* word = p.words.data();
        for (const std::uint8_t argCount : p.argCounts) {
            nativeInit(*word++);
            switch (argCount) {
                case 4: nativePush64(*word++); [[fallthrough]];
                case 3: nativePush64(*word++); [[fallthrough]];
                case 2: nativePush64(*word++); [[fallthrough]];
                case 1: nativePush64(*word++); [[fallthrough]];
                default: break;
            }
            // The plugin reads the result's first 32 bits; so does the replay.
            std::uint32_t first;
            std::memcpy(&first, nativeCall(), sizeof first);
            sink += first;
        }
        benchmark::DoNotOptimize(sink);
    }
    if (position != s.tape.answers.size()) state.SkipWithError("the replay left its recorded sequence");
    if (allocations != before) state.SkipWithError("the replay allocated on the heap");
    state.counters["natives"] = static_cast<double>(s.tape.calls.size());
}

void configurations(benchmark::internal::Benchmark* b) {
    // With nothing tracked a steady frame can only have empty answers (any
    // reported handle would be listed): 0 runs once per answer size, with
    // count-0 answers.
    for (int tracked : {0, 16, 64, 256, 1024})
        for (int perAnswer : {16, 100})
            for (int seats : {noSeat, quarterSeat, allSeat})
                if (tracked > 0 || seats == noSeat) b->Args({tracked, perAnswer, seats});
    b->ArgNames({"tracked", "answer", "seats"});
}
BENCHMARK(frame)->Apply(configurations);
BENCHMARK(replay)->Apply(configurations);

// ---- the summary -------------------------------------------------------------------

struct Figures {
    double ns = 0;
    double natives = 0;
    double allocs = 0;
    bool ok = false;
};

class Collector : public benchmark::ConsoleReporter {
public:
    std::map<std::string, Figures> figures;  // by name
    bool failed = false;

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            failed |= run.error_occurred;
            // With repetitions, the median stands for the benchmark.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            Figures& f = figures[run.run_name.str()];
            f.ok = !run.error_occurred;
            // CPU time: the machine may be shared, and a frame never sleeps.
            f.ns = run.GetAdjustedCPUTime() * multiplier(run.time_unit);
            if (auto it = run.counters.find("natives"); it != run.counters.end()) f.natives = it->second;
            if (auto it = run.counters.find("allocs"); it != run.counters.end()) f.allocs = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }

private:
    static double multiplier(benchmark::TimeUnit unit) {
        switch (unit) {
            case benchmark::kSecond: return 1e9;
            case benchmark::kMillisecond: return 1e6;
            case benchmark::kMicrosecond: return 1e3;
            default: return 1.0;
        }
    }
};

std::string name(const char* kind, int tracked, int perAnswer, int seats) {
    return std::string(kind) + "/tracked:" + std::to_string(tracked) + "/answer:" + std::to_string(perAnswer) +
           "/seats:" + std::to_string(seats);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    std::cout << "\n"
              << "tracked answer seats    frame ns   replay ns  frame/replay  natives  allocs\n";
    double maxAllocs = 0;
    auto ratio = [&](int tracked, int perAnswer, int seats) {
        const Figures& f = collector.figures[name("frame", tracked, perAnswer, seats)];
        const Figures& r = collector.figures[name("replay", tracked, perAnswer, seats)];
        return f.ok && r.ok && r.ns > 0 ? f.ns / r.ns : -1.0;
    };
    for (int tracked : {0, 16, 64, 256, 1024})
        for (int perAnswer : {16, 100})
            for (int seats : {noSeat, quarterSeat, allSeat}) {
                if (tracked == 0 && seats != noSeat) continue;
                const std::string key = name("frame", tracked, perAnswer, seats);
                if (!collector.figures.count(key)) continue;
                const Figures& f = collector.figures[key];
                const Figures& r = collector.figures[name("replay", tracked, perAnswer, seats)];
                maxAllocs = std::max(maxAllocs, f.allocs);
                char line[160];
                std::snprintf(line, sizeof line, "%7d %6d %-7s %11.0f %11.0f %13.2f %8.0f %7.0f\n", tracked, perAnswer,
                              seatName(seats), f.ns, r.ns, ratio(tracked, perAnswer, seats), f.natives, f.allocs);
                std::cout << line;
            }
    auto figure = [](double r) {
        char text[32];
        if (r < 0) return std::string("n/a");
        std::snprintf(text, sizeof text, "%.2f", r);
        return std::string(text);
    };
    std::cout << "\nframe/replay at 256 tracked, 16 per answer: " << figure(ratio(256, 16, noSeat))
              << " with no seat-0 check nonzero, " << figure(ratio(256, 16, quarterSeat))
              << " with a quarter; allocations per steady frame: " << maxAllocs << std::endl;
    return collector.failed || maxAllocs != 0 ? 1 : 0;
}
