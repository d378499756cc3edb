// The benchmarks' host stand-in: it answers every native from a tape of
// precomputed answers, in call order, so that the host costs next to nothing.
// It lives in a file of its own so that the replay reaches it through real
// calls, as the plugin does, and not inlined into the replay's loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

// One answer: the native it is for, its result block, and for a nearby
// query the image of the entries it writes (handle, unused, handle, ...).
struct Answer {
    std::uint64_t hash;
    alignas(8) std::uint64_t result[3];
    std::vector<std::int32_t> entries;
};

// One call as the plugin made it, for the replay.
struct Recorded {
    std::uint64_t hash;
    std::uint64_t args[4];
    int argCount;
};

// A recorded frame: its answers and calls in order, and the form the
// stand-in plays: the hashes, and per call a pointer into a pool of the
// distinct answers, small enough to stay in the cache.
struct Tape {
    std::vector<Answer> answers;
    std::vector<Recorded> calls;
    std::vector<std::uint64_t> hashes;
    std::vector<const Answer*> played;
    std::vector<Answer> pool;
};

// The tape recorded into (while recorder is set), and the next answer.
extern Tape* tape;
extern std::size_t position;
// Builds the played form of a recorded tape and plays it from now on.
void play(Tape& recorded);
// While set, each call is answered by it and recorded on the tape.
extern void (*recorder)(const Recorded& call, Answer& answer);

[[noreturn]] void fail(const char* what);

}  // namespace bench
