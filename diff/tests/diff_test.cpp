// The differ on traces made here, frame by frame: where it finds the first
// difference, what it says of it, the runs of frames whose summaries differ
// and the totals; and the splitter that cuts a stream into frames.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "diff.h"
#include "plugin/natives.h"
#include "simhost/trace/trace.h"

namespace {

// The float's bit pattern widened to a 64-bit slot with the upper half zero: 50.0f becomes
// 0x0000000042480000, the form the record test expects under "bits".
std::uint64_t bits(float f) {
    std::uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

// Builds a native call as a trace would hold it. The name is looked up from the hash so that the
// report's text and the expected lines agree; a call given no result answers with a single zero
// slot, as setVelocity's does.
sim::Call native(std::uint64_t hash, std::vector<std::uint64_t> args, std::vector<std::uint64_t> result = {0}) {
    sim::Call c;
    c.fn = sim::Fn::native;
    c.hash = hash;
    c.name = sim::nativeName(hash);
    c.args.assign(args.begin(), args.end());
    c.result.assign(result.begin(), result.end());
    return c;
}
// The answer carries three slots, x, y and z, with z fixed at 0. The handle goes through uint32_t
// so that a negative one would be zero-extended into its slot, not sign-extended.
sim::Call velocity(std::int32_t h, float x, float y) {
    return native(natives::entityVelocity, {static_cast<std::uint32_t>(h)}, {bits(x), bits(y), bits(0.0f)});
}
sim::Call setVelocity(std::int32_t h, float x, float y) {
    return native(natives::setEntityVelocity, {static_cast<std::uint32_t>(h), bits(x), bits(y), bits(0.0f)});
}
// Every handle gets the same answer, 256, so two model calls differ only by their argument.
sim::Call model(std::int32_t h) { return native(natives::entityModel, {static_cast<std::uint32_t>(h)}, {256}); }

// A frame as trace text: the clock, the key, the natives given, the wait.
std::string frameText(int frame, const std::vector<sim::Call>& natives, std::int16_t key = 0) {
    // Two calls come before the natives, so native number n (from 0) is call n + 2 of its frame,
    // and a frame holds its natives plus three records. The call numbers expected below rest on
    // this order.
    std::vector<sim::Call> calls;
    sim::Call clock;
    clock.fn = sim::Fn::GetSystemTimeAsFileTime;
    // The clock depends on the frame number alone, so both sides read the same time in the same
    // frame: frame 2 answers 1002.
    clock.fileTime = 1000 + static_cast<std::uint64_t>(frame);
    calls.push_back(clock);
    sim::Call poll;
    poll.fn = sim::Fn::GetAsyncKeyState;
    poll.vk = 107;
    poll.keyResult = key;
    calls.push_back(poll);
    calls.insert(calls.end(), natives.begin(), natives.end());
    // The wait has to come last: the splitter ends a frame at its scriptWait, and a native placed
    // after it would fall into the next frame.
    sim::Call wait;
    wait.fn = sim::Fn::scriptWait;
    calls.push_back(wait);
    std::string text;
    for (sim::Call& c : calls) {
        // The frame number is stamped here on all the calls together, just before each is written
        // out, so the helpers that build natives need not know it.
        c.frame = frame;
        text += sim::traceLine(c) + "\n";
    }
    return text;
}

// A frame with the effect on: two vehicles walked, the first sped up.
std::string speedUpFrame(int frame, float written) {
    // Seven records: clock 0, key 1, entityModel(11) 2, its velocity 3, the write 4,
    // entityModel(12) 5 and the wait 6. Two such frames with different written values therefore
    // part at call 4.
    return frameText(frame, {model(11), velocity(11, 3.0f, 4.0f), setVelocity(11, written, 0.0f), model(12)});
}
std::string idleFrame(int frame) { return frameText(frame, {}); }

// Splits a report into lines without their newlines. The text must end in a newline, because the
// position moves on from the newline just found; an empty text gives no lines.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// Feeds both runs frame by frame and returns the whole report in the order it would be printed.
// The differ is the caller's, so its accessors can be asked afterwards.
std::string compare(const std::vector<std::string>& a, const std::vector<std::string>& b, diffing::Differ& differ) {
    std::string out;
    // Goes on to the end of the longer run; the shorter side gives an empty text from there on,
    // which is how the differ is told that a run has ended.
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i)
        out += differ.add(i < a.size() ? a[i] : "", i < b.size() ? b[i] : "");
    return out + differ.finish();
}

struct FirstCase {
    const char* name;
    std::vector<std::string> a, b;
    int frame, call;
    std::string lineA, lineB;  // the report's second and third lines
};

TEST(Differ, FindsTheFirstCallWhereTheRunsPart) {
    // The calls are counted from 0. With one model call in A and two in B, calls 0 to 2 match and
    // call 3 sets A's scriptWait against B's entityModel(12). A run cut after its first record has
    // only call 0, so it parts at call 1. The key case makes the same call on both sides: a
    // different answer alone is a difference.
    const std::vector<FirstCase> cases = {
        {"a written velocity, read in the same frame",
         {idleFrame(0), speedUpFrame(1, 50.0f)},
         {idleFrame(0), speedUpFrame(1, 51.0f)},
         1,
         4,
         "A: setEntityVelocity(11, 50 (0x42480000), 0 (0x00000000), 0 (0x00000000)); velocity (3, 4, 0) -> (50, 0, 0)",
         "B: setEntityVelocity(11, 51 (0x424C0000), 0 (0x00000000), 0 (0x00000000)); velocity (3, 4, 0) -> (51, 0, 0)"},
        {"a written velocity, read frames before",
         {frameText(0, {velocity(11, 7.0f, 1.0f)}), idleFrame(1), frameText(2, {setVelocity(11, 2.5f, 0.0f)})},
         {frameText(0, {velocity(11, 7.0f, 1.0f)}), idleFrame(1), frameText(2, {setVelocity(11, -2.5f, 0.0f)})},
         2,
         2,
         "A: setEntityVelocity(11, 2.5 (0x40200000), 0 (0x00000000), 0 (0x00000000)); velocity (7, 1, 0) -> (2.5, 0, "
         "0)",
         "B: setEntityVelocity(11, -2.5 (0xC0200000), 0 (0x00000000), 0 (0x00000000)); velocity (7, 1, 0) -> (-2.5, 0, "
         "0)"},
        {"a written velocity never read",
         {frameText(0, {setVelocity(9, 1.0f, 0.0f)})},
         {frameText(0, {setVelocity(9, 2.0f, 0.0f)})},
         0,
         2,
         "A: setEntityVelocity(9, 1 (0x3F800000), 0 (0x00000000), 0 (0x00000000)); velocity (not read before) -> (1, "
         "0, 0)",
         "B: setEntityVelocity(9, 2 (0x40000000), 0 (0x00000000), 0 (0x00000000)); velocity (not read before) -> (2, "
         "0, 0)"},
        {"another answer to the first call",
         {idleFrame(0), frameText(1, {}, 0)},
         {idleFrame(0), frameText(1, {}, -32768)},
         1,
         1,
         "A: GetAsyncKeyState(107) -> 0",
         "B: GetAsyncKeyState(107) -> -32768"},
        {"a native more in B",
         {frameText(0, {model(11)})},
         {frameText(0, {model(11), model(12)})},
         0,
         3,
         "A: scriptWait(0)",
         "B: entityModel(12) -> 256"},
        {"B's run ended a frame early",
         {idleFrame(0), idleFrame(1), idleFrame(2)},
         {idleFrame(0), idleFrame(1)},
         2,
         0,
         "A: GetSystemTimeAsFileTime() -> 1002",
         "B: no call: its run had ended before this frame"},
        {"A's run stopped within a frame",
         {idleFrame(0), frameText(1, {}).substr(0, frameText(1, {}).find("\n") + 1)},
         {idleFrame(0), idleFrame(1)},
         1,
         1,
         "A: no call: its run ended here, before the frame's scriptWait",
         "B: GetAsyncKeyState(107) -> 0"},
    };
    for (const FirstCase& c : cases) {
        // A new differ for each case, since it keeps the first difference, the frame count and the
        // velocities read so far.
        diffing::Differ differ("A", "B");
        const std::vector<std::string> lines = linesOf(compare(c.a, c.b, differ));
        ASSERT_GE(lines.size(), 3u) << c.name;
        EXPECT_EQ(lines[0], "first difference: frame " + std::to_string(c.frame) + ", call " + std::to_string(c.call))
            << c.name;
        EXPECT_EQ(lines[1], c.lineA) << c.name;
        EXPECT_EQ(lines[2], c.lineB) << c.name;
        // The accessors must say the same as the printed text, because the page is built from
        // them.
        EXPECT_TRUE(differ.differs()) << c.name;
        EXPECT_EQ(differ.firstDifference().frame, c.frame) << c.name;
        EXPECT_EQ(differ.firstDifference().call, c.call) << c.name;
    }
}

// The comparison as the diff's record: the calls where the runs part
// decoded as the rules decode a call, each argument with its raw slot.
TEST(Differ, WritesItsRecord) {
    diffing::Differ differ("A", "B");
    compare({idleFrame(0), speedUpFrame(1, 50.0f)}, {idleFrame(0), speedUpFrame(1, 51.0f)}, differ);
    const std::string json = differ.json();
    // Searching backwards from position 0 can only match at the very start, so this checks how the
    // record begins. Its call is 5 where the text says 4: the record counts from 1, the text from
    // 0.
    EXPECT_EQ(
        json.rfind(R"j({"record":"diff","same":false,"tunings":[],"first":{"frame":1,"call":5,"a":)j"
                   R"j({"fn":"setEntityVelocity","args":[{"kind":"handle","text":"11","bits":"0x000000000000000B"},)j"
                   R"j({"kind":"float","text":"50 (0x42480000)","bits":"0x0000000042480000"},)j",
                   0),
        0u)
        << json;
    EXPECT_NE(
        json.find(R"j("b":{"fn":"setEntityVelocity","args":[{"kind":"handle","text":"11","bits":)j"
                  R"j("0x000000000000000B"},{"kind":"float","text":"51 (0x424C0000)","bits":"0x00000000424C0000"},)j"),
        std::string::npos)
        << json;
    // Calls 0 to 3 matched, hence 4 alike. In the raw string the \n is a backslash and an n, the
    // newline as JSON escapes it.
    EXPECT_NE(json.find(R"j("alike":4,"text":"first difference: frame 1, call 4\n)j"), std::string::npos) << json;

    // A side whose run ended has no call; runs alike have no first difference.
    diffing::Differ ended("A", "B");
    // B has no frame 1, so the runs part at that frame's first call and nothing in it was alike
    // before.
    compare({idleFrame(0), idleFrame(1)}, {idleFrame(0)}, ended);
    EXPECT_NE(ended.json().find(R"j("b":null,"alike":0,)j"), std::string::npos) << ended.json();
    diffing::Differ alike("A", "B");
    compare({idleFrame(0)}, {idleFrame(0)}, alike);
    EXPECT_EQ(alike.json(), R"j({"record":"diff","same":true,"tunings":[],"first":null})j");
}

TEST(Differ, SaysAlikeWithTheCallsAndFramesCounted) {
    const std::vector<std::string> run = {idleFrame(0), speedUpFrame(1, 50.0f), idleFrame(2)};
    diffing::Differ differ("HEAD", "v1.0.0");
    // The 13 calls are 3 + 7 + 3, counted once for the two runs, not added up over both sides.
    EXPECT_EQ(compare(run, run, differ), "HEAD and v1.0.0 made the same 13 calls in all 3 frames\n");
    EXPECT_FALSE(differ.differs());
}

TEST(Differ, ListsTheCallsBeforeTheDifferenceTheLastOnesShown) {
    std::vector<sim::Call> many;
    // Thirty shared calls, 2 to 31, after the clock and the key; the models that differ are then
    // call 32.
    for (int i = 0; i < 30; ++i) many.push_back(model(100 + i));
    std::vector<sim::Call> a = many, b = many;
    a.push_back(model(1));
    b.push_back(model(2));
    diffing::Differ differ("A", "B");
    const std::vector<std::string> lines = linesOf(compare({frameText(0, a)}, {frameText(0, b)}, differ));
    EXPECT_EQ(lines[0], "first difference: frame 0, call 32");
    EXPECT_EQ(lines[3],
              "before it, both made 32 calls in this frame and were given the same answers (the last 24 shown):");
    EXPECT_EQ(lines[4], "  8  entityModel(106) -> 256");
    EXPECT_EQ(lines[27], "  31  entityModel(129) -> 256");
    EXPECT_EQ(lines[28].rfind("from there on", 0), 0u);
}

TEST(Differ, GivesTheRunsOfFramesWhoseSummariesDifferAndTheTotals) {
    // Frames 1 and 2 differ the same way (B writes no speed-up), 3 agrees, 4
    // differs again: two runs.
    const std::vector<std::string> a = {idleFrame(0), speedUpFrame(1, 50.0f), speedUpFrame(2, 50.0f),
                                        speedUpFrame(3, 50.0f), speedUpFrame(4, 50.0f)};
    // Frame 3 writes 51 where A writes 50: the calls differ, but both count as one speed-up, so
    // the summaries agree and the run 1-2 closes there.
    const std::vector<std::string> b = {idleFrame(0), frameText(1, {model(11), velocity(11, 3.0f, 4.0f), model(12)}),
                                        frameText(2, {model(11), velocity(11, 3.0f, 4.0f), model(12)}),
                                        speedUpFrame(3, 51.0f), idleFrame(4)};
    diffing::Differ differ("A", "B");
    const std::vector<std::string> lines = linesOf(compare(a, b, differ));
    ASSERT_GE(lines.size(), 12u);
    // The table's heading, two runs, "totals:", the names and seven totals make 12 lines; the
    // first difference's block before them is covered by other tests.
    const std::vector<std::string> tail(lines.end() - 12, lines.end());
    // A value both sides share is printed once, others as A | B, and a star marks totals that
    // differ. A's calls are 3 + 4 * 7 = 31, B's 3 + 6 + 6 + 7 + 3 = 25.
    const std::vector<std::string> expected = {
        "frames        effect      tracked speed-ups    throws engine cuts  launches",
        "1-2           on                2     1 | 0         0           0         0",
        "4             on | off          2     1 | 0         0           0         0",
        "totals:",
        "               A              B",
        "  frames       5              5",
        "  calls        31             25  *",
        "  effect on    4              3  *",
        "  speed-ups    4              1  *",
        "  throws       0              0",
        "  engine cuts  0              0",
        "  launches     0              0",
    };
    EXPECT_EQ(tail, expected);
    // Both ends of a run are inclusive, so a single frame is {4, 4}.
    const std::vector<std::pair<int, int>> runs = {{1, 2}, {4, 4}};
    EXPECT_EQ(differ.differingFrames(), runs);
}

TEST(FrameSplitter, CutsFramesWhateverTheChunks) {
    const std::vector<std::string> frames = {idleFrame(0), speedUpFrame(1, 50.0f), idleFrame(2)};
    std::string stream;
    for (const std::string& f : frames) stream += f;
    const std::string cut =
        "{\"frame\":3,\"fn\":\"GetSystemTimeAsFileTime\",\"filetime\":1003}\n{\"frame\":3,\"fn\":\"Get";
    // The stream ends with one whole record of frame 3 and half of another, with no scriptWait:
    // next must never hand these out.
    stream += cut;
    // Single bytes and sevens split records and frames at awkward places; the whole stream at once
    // puts several frames into one append.
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{64}, stream.size()}) {
        diffing::FrameSplitter splitter;
        std::vector<std::string> got;
        std::vector<std::pair<std::size_t, bool>> counts;
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            splitter.append(stream.data() + at, std::min(chunk, stream.size() - at));
            diffing::Frame frame;
            // One append can complete several frames, so they are drained before the next. Each
            // text is copied, as its view does not outlast the following call.
            while (splitter.next(frame)) {
                got.emplace_back(frame.text);
                counts.push_back({frame.records, frame.natives});
            }
        }
        EXPECT_EQ(got, frames) << "chunks of " << chunk;
        const std::vector<std::pair<std::size_t, bool>> expected = {{3, false}, {7, true}, {3, false}};
        EXPECT_EQ(counts, expected) << "chunks of " << chunk;
        const diffing::Frame rest = splitter.rest();
        // Only the whole record is left over; the unfinished line after it is dropped and not
        // counted.
        EXPECT_EQ(rest.text, cut.substr(0, cut.find('\n') + 1)) << "chunks of " << chunk;
        EXPECT_EQ(rest.records, 1u);
    }
}

// Two plugin files register different addresses of their own images: the
// registration is counted, but the frames are compared without it.
TEST(FrameSplitter, LeavesTheLoadsRegistrationOutOfTheFirstFrame) {
    const std::string frame0 = idleFrame(0), frame1 = idleFrame(1);
    for (const char* script : {"0x0000000244541370", "0x0000000244541390"}) {
        SCOPED_TRACE(script);
        diffing::FrameSplitter splitter;
        const std::string registration =
            std::string(R"({"frame":0,"fn":"scriptRegister","module":"0x0000000244540000","script":")") + script +
            R"(","library":"0x0000000244540000","image":["0x0000000244540000","0x0000000244563000"]})" + "\n";
        const std::string stream = registration + frame0 + frame1;
        splitter.append(stream.data(), stream.size());
        diffing::Frame first, second;
        ASSERT_TRUE(splitter.next(first));
        // Checked before the second next, which ends the life of this view.
        EXPECT_EQ(first.text, frame0);
        // The registration still counts: one record more than the three in the text.
        EXPECT_EQ(first.records, 4u);
        ASSERT_TRUE(splitter.next(second));
        EXPECT_EQ(second.text, frame1) << "only the trace's first record is the load's";
        EXPECT_EQ(second.records, 3u);
    }
}

}  // namespace
