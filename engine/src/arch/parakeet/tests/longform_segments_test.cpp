// Speech regions, pauses and the cutting of long input into segments, with
// scan results given directly.
#include "arch/parakeet/longform.h"
#include "parakeet_fixture.h"

namespace parakeet_test {
namespace {

namespace lf = transcribe::parakeet::longform;
using Spans = std::vector<lf::Span>;

// Start and length in samples, as cut() copies them from lf::Segment; the equality lets whole
// result lists be compared with EXPECT_EQ.
struct Seg {
    int64_t start, length;
    bool operator==(const Seg & o) const { return start == o.start && length == o.length; }
};
// Found by argument-dependent lookup, so it must stay in the namespace of Seg; without it a failed
// comparison would not print readable values.
std::ostream & operator<<(std::ostream & o, const Seg & s) { return o << "{" << s.start << "," << s.length << "}"; }

// A scan that reports the given speech (seconds of the whole input) inside
// each block, relative to the block start.
struct FakeScan {
    Spans speech;
    std::vector<std::pair<int64_t, int64_t>> calls;
    // Kept last so that the two-element initialisers below leave it at OK.
    transcribe_status fail_with = TRANSCRIBE_STATUS_OK;

    transcribe_status operator()(int64_t start, int64_t length, Spans & out) {
        // Logged before the failure check, so a failing scan still records its block.
        calls.emplace_back(start, length);
        out.clear();
        if (fail_with != TRANSCRIBE_STATUS_OK) return fail_with;
        // Speech is clipped to the block and shifted to its start: for block {1920000, 160000}, a
        // = 120 and b = 130, so speech {0, 1000} becomes {0, 10}.
        const double a = start / 16000.0, b = (start + length) / 16000.0;
        for (const auto & s : speech) {
            const double lo = std::max(a, s.first), hi = std::min(b, s.second);
            // The strict comparison drops speech that only touches a block edge, which would
            // otherwise give an empty span.
            if (hi > lo) out.emplace_back(lo - a, hi - a);
        }
        return TRANSCRIBE_STATUS_OK;
    }
};

std::vector<Seg> cut(int64_t n, FakeScan & scan, const lf::Params & p = lf::Params{}) {
    std::vector<lf::Segment> out;
    // std::ref makes the scan log into the caller's object rather than a copy. EXPECT is used
    // because ASSERT cannot return from a function with a result.
    EXPECT_EQ(lf::pause_segments(n, p, std::ref(scan), out), TRANSCRIBE_STATUS_OK);
    std::vector<Seg> segs;
    for (const auto & s : out) segs.push_back({s.start, s.length});
    return segs;
}

TEST(LongformSegments, CutsAtPausesWithinTheSegmentRange) {
    struct Case {
        const char * name;
        int64_t samples;
        Spans speech;
        std::vector<Seg> want;
    };
    // Sizes are samples at 16000 per second, speech is in seconds. The pause from 11.84 to 12.16
    // has its middle at 12.0 s, sample 192000, leaving 304000. With several pauses, the first cut
    // is at 20.2 s (323200); the next 30 s reach to 50.2 s, so the pause around 40.5 s gives
    // 648000, and the last 29.5 s fit whole.
    const Case cases[] = {
        {"fits one segment", 480000, {{0, 30}}, {{0, 480000}}},
        {"the only pause is cut in its middle", 496000, {{0, 11.84}, {12.16, 31}}, {{0, 192000}, {192000, 304000}}},
        {"no pause: exactly the longest segment", 496000, {{0, 31}}, {{0, 480000}, {480000, 16000}}},
        {"a pause too short to count", 496000, {{0, 11.9}, {12.05, 31}}, {{0, 480000}, {480000, 16000}}},
        {"the last of several pauses in range", 1120000,
         {{0, 5}, {5.5, 20}, {20.4, 40}, {41, 70}},
         {{0, 323200}, {323200, 324800}, {648000, 472000}}},
        {"silence makes no segment", 1600000, {{0, 20}}, {{0, 480000}}},
        {"a tail of 319 samples is dropped", 480319, {{0, 31}}, {{0, 480000}}},
        {"a tail of 320 samples with speech is kept", 480320, {{0, 31}}, {{0, 480000}, {480000, 320}}},
        {"a tail without speech is dropped", 490000, {{0, 29.9}}, {{0, 480000}}},
        {"nothing at all", 0, {}, {}},
    };
    for (const Case & c : cases) {
        // A new scan for each case keeps the call log from carrying over.
        FakeScan scan{c.speech, {}};
        EXPECT_EQ(cut(c.samples, scan), c.want) << c.name;
    }
}

TEST(LongformSegments, ScanBlocksKeepTheTailMargin) {
    struct Case {
        const char * name;
        int64_t samples;
        std::vector<std::pair<int64_t, int64_t>> blocks;
    };
    // A whole block is 120 s. For 1924000 samples the rest would be 4000, so the block gives up
    // another 4000 and the last one has 8000, half a second.
    const Case cases[] = {
        {"one block", 1920000, {{0, 1920000}}},
        {"the rest after a whole block", 2080000, {{0, 1920000}, {1920000, 160000}}},
        {"a short rest borrows from the block", 1924000, {{0, 1916000}, {1916000, 8000}}},
    };
    for (const Case & c : cases) {
        FakeScan scan{{{0, 1000}}, {}};
        cut(c.samples, scan);
        EXPECT_EQ(scan.calls, c.blocks) << c.name;
    }
    // A failing scan ends the segmentation with its status.
    FakeScan failing{{}, {}, TRANSCRIBE_STATUS_ABORTED};
    std::vector<lf::Segment> out;
    // Called directly because cut() expects an OK status.
    EXPECT_EQ(lf::pause_segments(600000, lf::Params{}, std::ref(failing), out), TRANSCRIBE_STATUS_ABORTED);
}

TEST(LongformSegments, RegionsMergeAcrossShortGapsAndShortOnesGo) {
    lf::Params p;
    p.frame_seconds = 0.05;
    p.min_gap_seconds = 0.1;
    p.min_speech_seconds = 0.2;
    struct Case {
        const char * name;
        std::vector<float> probs;
        Spans want;
    };
    // Merging comes before the length check: in the first case each run lasts 0.1 s, below the 0.2
    // s minimum, yet the merged 0.25 s is kept. In the third the merged region is only 0.15 s and
    // goes.
    const Case cases[] = {
        {"two runs 0.05 s apart merge", {0.9f, 0.9f, 0.2f, 0.9f, 0.9f}, {{0, 0.25}}},
        {"runs 0.15 s apart stay apart", {0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.2f, 0.2f, 0.2f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f},
         {{0, 0.25}, {0.4, 0.65}}},
        {"a merged region shorter than the minimum goes", {0.9f, 0.1f, 0.9f, 0.1f, 0.1f}, {}},
        {"the threshold itself is speech", {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.49f, 0.49f}, {{0, 0.25}}},
        {"speech up to the end", {0.1f, 0.1f, 0.1f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f}, {{0.15, 0.4}}},
    };
    for (const Case & c : cases) {
        const Spans got = lf::speech_regions(c.probs.data(), static_cast<int64_t>(c.probs.size()), p);
        // Stops here on a size mismatch, since the loop below indexes both lists.
        ASSERT_EQ(got.size(), c.want.size()) << c.name;
        for (size_t i = 0; i < got.size(); ++i) {
            // Frame times are multiples of 0.05, which binary floating point cannot hold exactly,
            // hence the tolerance.
            EXPECT_NEAR(got[i].first, c.want[i].first, 1e-9) << c.name;
            EXPECT_NEAR(got[i].second, c.want[i].second, 1e-9) << c.name;
        }
    }
}

TEST(LongformSegments, PausesBetweenAndAroundSpeech) {
    const lf::Params p;
    EXPECT_EQ(lf::pauses_from_speech({}, p, 3.0), (Spans{{0, 3.0}}));
    // Unsorted and overlapping regions; gaps of exactly the minimum count.
    EXPECT_EQ(lf::pauses_from_speech({{2.0, 2.5}, {0.2, 1.0}, {0.5, 1.2}}, p, 2.7),
              (Spans{{0, 0.2}, {1.2, 2.0}, {2.5, 2.7}}));
    // The 0.1 s before the speech and the 0.15 s gap are both too short, and speech reaches the
    // end, so no pause remains.
    EXPECT_EQ(lf::pauses_from_speech({{0.1, 1.0}, {1.15, 2.0}}, p, 2.0), (Spans{}));
}

TEST(LongformSegments, ParamsFromTheFileValues) {
    transcribe::parakeet::ParakeetHParams hp;
    hp.sample_rate = 16000;
    hp.hop_length = 160;
    hp.subsampling_factor = 8;
    hp.min_speech_seconds = 0.1f;
    hp.max_segment_seconds = 30.0f;
    const lf::Params p = lf::longform_params(hp);
    EXPECT_EQ(p.min_speech_seconds, 0.1);  // the printed value, not the float's
    // 160 samples per hop times 8, divided by 16000, is 0.08 s per encoder frame.
    EXPECT_DOUBLE_EQ(p.frame_seconds, 0.08);
    EXPECT_TRUE(lf::fits_one_segment(480000, p));
    EXPECT_FALSE(lf::fits_one_segment(480001, p));
    // Ties go to the even neighbour; rounding halves up would give 3 here.
    EXPECT_EQ(lf::round_half_even(2.5), 2);
    EXPECT_EQ(lf::round_half_even(3.5), 4);
}

}  // namespace
}  // namespace parakeet_test
