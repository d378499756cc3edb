// Two runs of the plugin over the same world, compared call for call as
// their traces arrive: where they first part (the frame, the call, what each
// side called and what both were answered before it), then, frame run by
// frame run, where their summaries differ, and the totals side by side.
// Only the current frame of each side and the running totals are held, so a
// comparison of any length costs the same memory.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "simhost/outputs/report.h"
#include "simhost/world/world.h"

namespace diffing {

// One frame of a trace: its records, each with its newline, how many there
// are and whether any is a native.
struct Frame {
    std::string_view text;
    std::size_t records = 0;
    bool natives = false;
};
Frame frameOf(std::string_view text);

// Cuts a stream of trace text into frames: a frame is its records up to and
// including its scriptWait (scriptRegister, when there is one, belongs to
// frame 0). Holds one frame and what has arrived beyond it.
class FrameSplitter {
public:
    void append(const char* data, std::size_t size);
    // Room for size more bytes, to read into; commit says how many came.
    char* space(std::size_t size);
    void commit(std::size_t size) { used += size; }
    // The next whole frame, each record with its newline; the view lasts
    // until the next space, append or next.
    bool next(Frame& frame);
    // The next frame when it is byte for byte other (of another stream),
    // without looking into it: two runs alike are read at the cost of one.
    bool takeSame(const Frame& other, Frame& frame);
    // At the end of the stream: the records left after the last whole frame
    // (a run cut short), an unfinished last line left out.
    Frame rest();
    std::size_t held() const { return used - start; }
    // The trace's tuning record, once read (its first record), without its
    // newline; empty for a trace without one. It is no call and no frame's.
    std::string tuning;

private:
    std::string_view text() const { return std::string_view(data.get(), used); }
    std::unique_ptr<char[]> data;
    std::size_t capacity = 0, used = 0;
    std::size_t start = 0;    // where the frame not yet handed out begins
    std::size_t scanned = 0;  // where the search for its end resumes
    Frame open;               // the counts of that frame so far
    bool begun = false;       // the stream's first record has been looked at
};

// One differing run of frames: the same pair of summaries in each.
struct DifferingRun {
    int first = 0, last = 0;
    sim::FrameSummary a, b;
};

// The first call where the two runs part.
struct FirstDifference {
    bool found = false;
    int frame = 0;
    int call = 0;      // counted from 0 within the frame, as the frame's records come
    std::string text;  // the report's block: what each called, what both were answered before
    // What each side called there, none for a side whose run had ended.
    std::optional<sim::Call> made[2];
};

class Differ {
public:
    Differ(std::string nameA, std::string nameB);

    // The next frame of each side (its records, each with its newline), an
    // empty view for a side whose run has ended. Returns what can be printed
    // now: the first difference once found, the differing runs as they
    // close. Throws std::runtime_error on a record that is not one.
    std::string add(std::string_view a, std::string_view b);
    std::string add(const Frame& a, const Frame& b);
    // The rest: the line that says both were alike, or the last differing
    // run and the totals side by side.
    std::string finish();
    // What the two tuning records say apart, value by value, to be printed
    // before any call; "" when they agree. Either may be empty: a trace
    // without one. Throws std::runtime_error on a record that is not one.
    std::string tunings(const std::string& a, const std::string& b);
    // The values apart, one a line of tunings' text ("ThrowLift 66 (A 33)").
    const std::vector<std::string>& tuningsApart() const { return apart; }
    // The comparison as one line of JSON, the diff's record: {"record":"diff",
    // "same":bool,"tunings":[...],"first":{"frame":F,"call":K,"a":{...}|null,
    // "b":{...}|null,"alike":N,"text":...}|null}; the call K counts the
    // frame's calls from 1, as every record does, the calls a and b decoded
    // as the rules' records decode them. docs/hunting.md describes it.
    std::string json() const;

    bool differs() const { return first.found; }
    const FirstDifference& firstDifference() const { return first; }
    // Every differing run so far, for the page.
    const std::vector<std::pair<int, int>>& differingFrames() const { return runs; }
    int frames() const { return frame; }

private:
    struct Side {
        std::string name;
        sim::Totals totals;
        int tracked = 0;
        std::uint64_t calls = 0;
        std::vector<sim::Call> natives;  // the frame's, reused
    };
    sim::FrameSummary summarize(Side& side, const Frame& frame);
    void remember(const std::vector<sim::Call>& calls);
    void findFirst(std::string_view a, std::string_view b);
    std::string closeRun();

    Side sides[2];
    int frame = 0;
    FirstDifference first;
    bool runOpen = false;
    DifferingRun open;
    std::vector<std::pair<int, int>> runs;
    std::vector<std::string> apart;
    // The last entityVelocity answer for each handle, in the frames the two
    // runs shared: the "old" of a written velocity.
    std::map<std::int32_t, std::array<std::uint64_t, 3>> velocities;
    sim::FrameActs acts;
    // Records already read, by their text after the frame number: most of a
    // frame's natives repeat those of frames before. Bounded: emptied when full.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
    };
    std::unordered_map<std::string, sim::Call, TextHash, std::equal_to<>> parsed;
    const sim::Call& parse(std::string_view line);
};

}  // namespace diffing
