// Cutting a window's tokens into timed segments and the seek advance.
#include <gtest/gtest.h>

#include "whisper_fixture.h"

namespace {

using namespace whisper_test;

// One expected or produced segment, with its times in milliseconds. Equality over text and both
// times lets EXPECT_EQ compare whole vectors, so a missing, extra or misplaced segment fails as
// well as a wrong one.
struct Seg {
    std::string text;
    int64_t t0, t1;
    bool operator==(const Seg & o) const { return text == o.text && t0 == o.t0 && t1 == o.t1; }
};

// gtest finds this through the argument's namespace and prints readable segments when a comparison
// fails.
std::ostream & operator<<(std::ostream & os, const Seg & s) {
    return os << "{" << s.t0 << "-" << s.t1 << " \"" << s.text << "\"}";
}

TEST(WhisperSegments, CutsAtTimestampPairsAndAdvancesToTheLastCompleteSegment) {
    ModelPtr model = load(files().random_ml().gguf);
    ASSERT_NE(model, nullptr);
    const auto & tok = family_model(model.get()).tok;
    const WhisperTokenIds t = ids();
    // Seconds to timestamp token id. The ids step by 20 ms, so T(1) lies 50 above T(0).
    auto T = [&](double s) { return t.ts(s); };
    const int32_t a = piece(" hello"), b = piece(" world"), c = piece(" cat"), blank = piece(" ");
    struct Case {
        const char * name;
        std::vector<int32_t> tokens;
        bool timestamps;
        std::vector<Seg> segments;
        // The token slices, timestamps included. They can outnumber the segments, because a blank
        // slice keeps its tokens. When a tail is dropped, the last slice also takes the second
        // timestamp of the pair before it.
        std::vector<std::vector<int32_t>> lists;
        // In frames of 10 ms. With text left after the last pair, it is the time of that pair's
        // first timestamp: T(2.5) gives 250, and T(1), T(1.5) gives 100. Otherwise the whole
        // window of 3000 frames is consumed.
        int32_t advance;
    } cases[] = {
        {"single ending without a pair", {T(0), a, T(2)}, true, {{"hello", 0, 2000}}, {{T(0), a, T(2)}}, 3000},
        {"two pairs, the unfinished tail dropped",
         {T(0), a, T(1), T(1), b, T(2.5), T(2.5), c},
         true,
         {{"hello", 0, 1000}, {"world", 1000, 2500}},
         {{T(0), a, T(1)}, {T(1), b, T(2.5), T(2.5)}},
         250},
        {"a pair then a single ending",
         {T(0), a, T(1), T(1), b, T(2.5)},
         true,
         {{"hello", 0, 1000}, {"world", 1000, 2500}},
         {{T(0), a, T(1)}, {T(1), b, T(2.5)}},
         3000},
        {"no timestamps at all (timestamps off)", {a, b}, false, {}, {{a, b}}, 3000},
        {"an open start runs to the window's end", {T(0), a}, true, {{"hello", 0, 30000}}, {{T(0), a}}, 3000},
        {"a closing time earlier than the opening one", {T(2), a, T(1), T(1), b, T(3)}, true,
         {{"hello", 2000, 2000}, {"world", 1000, 3000}}, {{T(2), a, T(1)}, {T(1), b, T(3)}}, 3000},
        {"a blank slice gives no segment but keeps its tokens", {T(0), blank, T(1), T(1), b, T(2)}, true,
         {{"world", 1000, 2000}}, {{T(0), blank, T(1)}, {T(1), b, T(2)}}, 3000},
        {"a slice that does not open with a timestamp is dropped", {a, T(1), T(1), b, T(2)}, true,
         {{"world", 1000, 2000}}, {{T(1), b, T(2)}}, 3000},
        {"nothing decoded", {}, true, {}, {}, 3000},
        {"a pair without an opening timestamp moves the seek all the same", {a, T(1), T(1.5), b}, false, {}, {}, 100},
    };
    for (const Case & k : cases) {
        // The window starts at 0 ms here, so the expected times are the token times themselves.
        const auto r = wh::whisper_retrieve_segment(k.tokens, tok, 0, 3000, k.timestamps, t.ts_begin, t.vocab);
        std::vector<Seg> got;
        for (const auto & s : r.segments) got.push_back({s.text, s.t0_ms, s.t1_ms});
        EXPECT_EQ(got, k.segments) << k.name;
        EXPECT_EQ(r.segment_tokens, k.lists) << k.name;
        EXPECT_EQ(r.seek_advance, k.advance) << k.name;
    }
}

TEST(WhisperSegments, TimesCountFromTheWindowStart) {
    ModelPtr model = load(files().random_ml().gguf);
    ASSERT_NE(model, nullptr);
    const WhisperTokenIds t = ids();
    const int32_t a = piece(" hello");
    // A window starting at frame 4500 (45 s) with 1200 frames copied; without
    // a timestamp pair the one segment starts at the window start.
    const auto r = wh::whisper_retrieve_segment({t.ts(0.5), a, t.ts(3)}, family_model(model.get()).tok, 45000, 1200,
                                                true, t.ts_begin, t.vocab);
    ASSERT_EQ(r.segments.size(), 1u);
    EXPECT_EQ(r.segments[0].t0_ms, 45000);
    EXPECT_EQ(r.segments[0].t1_ms, 48000);
    // Without a pair the advance is all 1200 copied frames, not the 300 that the closing 3 s would
    // give.
    EXPECT_EQ(r.seek_advance, 1200);
    // Only the start timestamp itself: the end is half the copied frames in steps.
    const auto open = wh::whisper_retrieve_segment({t.ts(0), a}, family_model(model.get()).tok, 45000, 1200, true,
                                                   t.ts_begin, t.vocab);
    ASSERT_EQ(open.segments.size(), 1u);
    // 600 steps of 20 ms are 12000 ms, so the segment ends at 57000, exactly where 1200 frames of
    // 10 ms end.
    EXPECT_EQ(open.segments[0].t1_ms, 45000 + 600 * 20);
}

}  // namespace
