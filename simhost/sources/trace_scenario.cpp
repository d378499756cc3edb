/*
 * Turns a trace's text into a scenario file's text. What holds for the whole run is found first:
 * the upper halves of the result slots and the first clock reading. Then the calls are walked
 * once, frame by frame: take() sorts a frame's calls into an Answers, answer() applies it to a
 * World carried on from the frame before, and the writer is handed the world as it was and as it
 * became. The walk relies on calls in frame order, which parseTrace ensures. An answer that fits
 * nowhere ends in Inexpressible.
 */
#include "simhost/sources/trace_scenario.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <sstream>

#include "plugin/natives.h"
#include "simhost/sources/scenario_export.h"
#include "simhost/trace/trace.h"

namespace sim {

namespace {

// The pointer goes into the table itself; null means the hash is not listed.
const ListedNative* listedIn(std::span<const ListedNative> table, std::uint64_t hash) {
    for (const ListedNative& n : table)
        if (n.hash == hash) return &n;
    return nullptr;
}

// Compares the low halves only, since the upper ones are kept once a native for the whole trace.
// Lists of different lengths are unequal.
bool sameAnswers(const std::vector<Answer>& a, const std::vector<Answer>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Answer& x, const Answer& y) {
        return std::equal(std::begin(x.low), std::end(x.low), std::begin(y.low));
    });
}

std::string at(int frame) { return "frame " + std::to_string(frame) + ": "; }

// A native whose calls the host answers with nothing the plugin reads.
bool answersNothing(std::uint64_t hash) {
    // Both upperHalvesOf and take skip these, so their results cannot make a trace inexpressible.
    return hash == natives::setEntityVelocity || hash == natives::setEngineHealth;
}

// The upper half of each result slot, by native: one value a slot for the
// whole trace, which is all a scenario file can give.
std::map<std::uint64_t, std::array<std::uint32_t, 3>> upperHalvesOf(const std::vector<Call>& calls) {
    // The optional tells a slot not yet seen from one whose upper half is 0: a 0 followed by a 1
    // is refused, not overwritten.
    std::map<std::uint64_t, std::array<std::optional<std::uint32_t>, 3>> seen;
    for (const Call& c : calls) {
        if (c.fn != Fn::native || answersNothing(c.hash)) continue;
        for (std::size_t i = 0; i < c.result.size() && i < 3; ++i) {
            // A slot of 0xFFFFFFFF00000005 gives 0xFFFFFFFF here, while take() keeps the 5.
            const auto high = static_cast<std::uint32_t>(c.result[i] >> 32);
            std::optional<std::uint32_t>& kept = seen[c.hash][i];
            if (kept && *kept != high)
                throw Inexpressible(at(c.frame) + std::string(c.name) + ": the upper half of its result changes");
            kept = high;
        }
    }
    std::map<std::uint64_t, std::array<std::uint32_t, 3>> halves;
    for (const auto& [hash, slots] : seen) {
        std::array<std::uint32_t, 3> h{slots[0].value_or(0), slots[1].value_or(0), slots[2].value_or(0)};
        if (h[0] || h[1] || h[2]) halves[hash] = h;
    }
    return halves;
}

// What one frame's calls say the host answered.
struct Answers {
    // Answers stand in the order of the calls, repeats included, under the native's hash and the
    // handle.
    std::map<std::pair<std::uint64_t, std::int32_t>, std::vector<Answer>> lists;  // an entity's, by native
    std::vector<std::int32_t> local;                                              // localCharacter's
    std::map<std::int32_t, NearbyAnswer> nearby;                                  // by character
    std::map<std::int32_t, std::vector<Answer>> counts;                           // by character
    std::map<std::uint32_t, std::uint32_t> helicopters, planes;
    std::map<std::int32_t, std::int16_t> keys;
    std::optional<std::uint64_t> clock;
    // Points into the calls that scenarioOfTrace holds, so it must not outlive them. Null when the
    // trace stops before the frame's scriptWait.
    const Call* wait = nullptr;
};

// Sorts one call by kind. Kinds that may be given as lists append each answer; the others keep the
// frame's first answer and throw when a later one differs.
void take(const Call& c, Answers& a) {
    const int f = c.frame;
    switch (c.fn) {
        case Fn::scriptRegister: return;
        case Fn::scriptWait: a.wait = &c; return;
        case Fn::GetSystemTimeAsFileTime:
            if (a.clock && *a.clock != c.fileTime) throw Inexpressible(at(f) + "the clock read two ways in one frame");
            a.clock = c.fileTime;
            return;
        case Fn::GetAsyncKeyState: {
            // emplace leaves an entry that is already there alone, so when made is false,
            // it->second is the frame's first reading.
            auto [it, made] = a.keys.emplace(c.vk, c.keyResult);
            if (!made && it->second != c.keyResult)
                throw Inexpressible(at(f) + "key " + std::to_string(c.vk) + " read two ways in one frame");
            return;
        }
        case Fn::native: break;
    }
    if (answersNothing(c.hash)) return;
    Answer answer;
    for (std::size_t i = 0; i < c.result.size() && i < 3; ++i) answer.low[i] = static_cast<std::uint32_t>(c.result[i]);
    // The handle is the low 32 bits read as signed: a slot of 0x00000000FFFFFFFF gives -1. A call
    // without arguments counts as handle 0.
    const auto first = static_cast<std::int32_t>(static_cast<std::uint32_t>(c.args.size() ? c.args[0] : 0));
    if (listedIn(entityListedNatives(), c.hash)) {
        a.lists[{c.hash, first}].push_back(answer);
    } else if (c.hash == natives::localCharacter) {
        a.local.push_back(static_cast<std::int32_t>(answer.low[0]));
    } else if (c.hash == natives::isHelicopterModel || c.hash == natives::isPlaneModel) {
        auto& models = c.hash == natives::isHelicopterModel ? a.helicopters : a.planes;
        auto [it, made] = models.emplace(static_cast<std::uint32_t>(first), answer.low[0]);
        if (!made && it->second != answer.low[0])
            throw Inexpressible(at(f) + std::string(c.name) + "(" + std::to_string(static_cast<std::uint32_t>(first)) +
                                ") answered two ways in one frame");
    } else if (c.hash == natives::nearbyVehicles) {
        std::vector<std::int32_t> handles(c.entries.begin(), c.entries.end());
        // The 0 only fills the count's place: answer() takes the handles from here and the counts
        // from a.counts. Order matters in the comparison, so handles 1, 2 and then 2, 1 are
        // refused.
        auto [it, made] = a.nearby.emplace(first, NearbyAnswer{handles, 0});
        if (!made && it->second.handles != handles)
            throw Inexpressible(at(f) + "nearbyVehicles(" + std::to_string(first) +
                                ") wrote other handles in one frame");
        a.counts[first].push_back(answer);
    } else {
        throw Inexpressible(at(f) + std::string(c.name) + " has no place in a scenario file");
    }
}

// The world of the frame before, changed to answer as the frame's calls say.
// local: whether localCharacter answers from its list (once it has, it does).
void answer(const Answers& a, World& w, bool& local) {
    // Whatever the frame did not ask about keeps its value from the frame before.
    if (a.wait) {
        w.sharedResult = a.wait->sharedResult;
        w.stackPattern = a.wait->stackPattern;
    }
    if (a.clock) w.fileTime = *a.clock;
    for (const auto& [vk, state] : a.keys) w.keys[vk] = state;
    for (const auto& [key, list] : a.lists) {
        w.entity(key.second);
        auto was = w.answerLists.find(key);
        // A list is replaced whole, not added to, so it holds the answers of one frame only.
        if (was == w.answerLists.end() || !sameAnswers(was->second, list)) w.answerLists[key] = list;
    }
    if (!a.local.empty()) {
        const bool one = std::all_of(a.local.begin(), a.local.end(), [&](std::int32_t h) { return h == a.local[0]; });
        const std::pair<std::uint64_t, std::int32_t> key{natives::localCharacter, 0};
        // Answers 5, 5 set the field to 5; 5, 7 make a list. After that even a frame with the
        // single answer 9 writes a list, because local stays true for the rest of the trace.
        if (one && !local) {
            w.localCharacter = a.local[0];
        } else {
            local = true;
            std::vector<Answer> list(a.local.size());
            for (std::size_t i = 0; i < list.size(); ++i) list[i].low[0] = static_cast<std::uint32_t>(a.local[i]);
            w.answerLists[key] = list;
        }
    }
    for (const auto& [character, n] : a.nearby) {
        w.setNearby(character, n.handles);
        // at() finds an entry here because take() fills nearby and counts in the same branch.
        const std::vector<Answer>& counts = a.counts.at(character);
        const bool one =
            std::all_of(counts.begin(), counts.end(), [&](const Answer& c) { return c.low[0] == counts[0].low[0]; });
        const std::pair<std::uint64_t, std::int32_t> key{natives::nearbyVehicles, character};
        if (one) {
            w.nearby[character].count = static_cast<std::int32_t>(counts[0].low[0]);
            // Drops the list of an earlier frame whose counts differed, so that it does not linger
            // beside the single count.
            w.answerLists.erase(key);
        } else {
            w.answerLists[key] = counts;
        }
    }
    // The frame's models replace the whole map; a frame that tests none leaves the earlier map in
    // place.
    if (!a.helicopters.empty()) w.helicopterModels = a.helicopters;
    if (!a.planes.empty()) w.planeModels = a.planes;
}

}  // namespace

std::string scenarioOfTrace(const std::string& trace, const std::string& description) {
    std::vector<std::string> lines;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    const std::vector<Call> calls = parseTrace(lines);
    int frames = 0;
    // Frames count from 0, so a last call in frame 9 makes 10. Registrations are passed over: a
    // trace of nothing else has no frames.
    for (const Call& c : calls)
        if (c.fn != Fn::scriptRegister) frames = std::max(frames, c.frame + 1);
    if (frames == 0) throw Inexpressible("no frames");

    World world;
    world.upperHalves = upperHalvesOf(calls);
    // The clock as first read stands for the frames before.
    for (const Call& c : calls)
        if (c.fn == Fn::GetSystemTimeAsFileTime) {
            world.fileTime = c.fileTime;
            break;
        }
    Scenario scenario;
    scenario.frames = frames;
    ScenarioExport writer(scenario, description);
    bool local = false;
    // Moves on across all frames and is not reset. A registration after the last scriptWait may
    // stay unread, which loses nothing, as take() ignores those.
    auto next = calls.begin();
    for (int f = 0; f < frames; ++f) {
        Answers answers;
        for (; next != calls.end() && next->frame == f; ++next) take(*next, answers);
        // A copy, because answer() changes world in place and the writer needs both states.
        const World left = world;
        answer(answers, world, local);
        writer.record(f, left, world);
    }
    return writer.text();
}

}  // namespace sim
