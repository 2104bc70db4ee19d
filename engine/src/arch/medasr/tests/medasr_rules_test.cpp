// The host-side rules of medasr as tables: greedy CTC decoding with its
// suppressed classes, the leading-space rule, the token times, the encoder
// frame count and the two timing quantities.
#include "medasr_fixture.h"

namespace medasr_test {
namespace {

using Ids = std::vector<int32_t>;

// One-hot rows of V classes, `best` winning in each.
std::vector<float> rows(const Ids & best, int32_t V) {
    // One flat block, row after row: the winner of frame t sits at t*V + best[t], so with V = 10
    // class 5 at frame 2 is entry 25.
    std::vector<float> l(best.size() * static_cast<size_t>(V), 0.0f);
    for (size_t t = 0; t < best.size(); ++t) l[t * static_cast<size_t>(V) + static_cast<size_t>(best[t])] = 2.0f;
    return l;
}

TEST(MedAsrGreedyCtc, Table) {
    struct Case {
        const char * name;
        Ids best;
        int32_t blank;
        Ids ids, frames;
    };
    // In the first row 5 is emitted at frame 0, its repeat is merged, the blank at frame 2 lets 5
    // appear again at frame 3, 7 follows at frame 4, and class 2 is suppressed. A suppressed class
    // also ends a run, so 6, 3, 6 yields two sixes. Each token keeps the first frame of its run.
    const Case cases[] = {
        {"repeat_blank_repeat", {5, 5, 0, 5, 7, 7, 2}, 0, {5, 5, 7}, {0, 3, 4}},
        {"class_one_suppresses_itself", {1, 1, 4}, 0, {4}, {2}},
        {"suppressed_class_between_repeats", {6, 3, 6}, 0, {6, 6}, {0, 2}},
        {"other_blank_id", {0, 0, 9, 0}, 9, {0, 0}, {0, 3}},
        {"all_blank", {0, 0, 0}, 0, {}, {}},
        {"nothing", {}, 0, {}, {}},
    };
    for (const Case & c : cases) {
        const std::vector<float> l = rows(c.best, 10);
        // Both outputs start with a stale entry: the decoder must clear them, even when no frame
        // yields a token.
        Ids ids = {1}, frames = {1};
        ma::decode_ctc_greedy(l.data(), static_cast<int32_t>(c.best.size()), 10, c.blank, ids, frames);
        EXPECT_EQ(ids, c.ids) << c.name;
        EXPECT_EQ(frames, c.frames) << c.name;
    }
    // Ties keep the lower class; a single class is class 0.
    const std::vector<float> tie = {0, 3, 3, 1};
    Ids ids, frames;
    ma::decode_ctc_greedy(tie.data(), 1, 4, 0, ids, frames);
    EXPECT_EQ(ids, (Ids{}));  // class 1: never emitted
    // Classes 4 and 5 tie at the top. The lower one wins, and 4 is not among the suppressed
    // classes, so it is emitted.
    const std::vector<float> tie2 = {0, 1, 3, 3, 5, 5};
    ma::decode_ctc_greedy(tie2.data(), 1, 6, 0, ids, frames);
    EXPECT_EQ(ids, (Ids{4}));
    // Two frames of a single class, with a blank id outside the range: both frames pick class 0
    // and merge into one token.
    const std::vector<float> one = {7, 8};
    ma::decode_ctc_greedy(one.data(), 2, 1, 5, ids, frames);
    EXPECT_EQ(ids, (Ids{0}));
}

TEST(MedAsrLeadingSpace, OnlyOneIsDropped) {
    const std::pair<std::string, std::string> cases[] = {
        {" word", "word"}, {"  two", " two"}, {"none", "none"}, {"", ""}, {" ", ""}};
    for (const auto & [raw, want] : cases) EXPECT_EQ(ma::strip_leading_space(raw), want) << "'" << raw << "'";
}

TEST(MedAsrTiming, Table) {
    struct Case {
        const char * name;
        int32_t hop, rate, stride, layers, max_pos;
        int64_t ms, max_audio;
    };
    // Frame duration is hop * 1000 * 4 / rate in whole milliseconds, 4 being two strides of 2. At
    // 22050 Hz that is 29.02, cut to 29, and the audio limit is built from the cut value: 29 *
    // 1000 = 29000. A zero hop or rate gives 0 instead of a division by zero, and a frame under 1
    // ms makes both results 0.
    const Case cases[] = {
        {"typical", 160, 16000, 2, 2, 1000, 40, 40000},
        {"truncated", 160, 22050, 2, 2, 1000, 29, 29000},
        {"no_positions", 160, 16000, 2, 2, 0, 40, 0},
        {"no_hop", 0, 16000, 2, 2, 1000, 0, 0},
        {"no_rate", 160, 0, 2, 2, 1000, 0, 0},
        {"no_stride_means_four", 160, 16000, 0, 2, 10, 40, 400},
        {"short_frames", 10, 16000, 2, 2, 1000, 2, 2000},
        {"under_a_millisecond", 1, 16000, 2, 2, 1000, 0, 0},
    };
    for (const Case & c : cases) {
        ma::MedAsrHParams hp;
        hp.hop_length = c.hop;
        hp.sample_rate = c.rate;
        hp.sub_stride = c.stride;
        hp.sub_n_layers = c.layers;
        hp.max_pos_emb = c.max_pos;
        EXPECT_EQ(ma::medasr_ms_per_encoder_frame(hp), c.ms) << c.name;
        EXPECT_EQ(ma::medasr_max_audio_ms(hp), c.max_audio) << c.name;
    }
}

TEST(MedAsrEncoderFrames, TwoValidConvolutions) {
    ma::MedAsrHParams hp;
    hp.sub_kernel = 3;
    hp.sub_stride = 2;
    // Each convolution without padding gives (T-3)/2+1 frames, or none when T is below the kernel:
    // 100 becomes 49, then 24; 11 becomes 5, then 2.
    const std::pair<int32_t, int32_t> cases[] = {{100, 24}, {7, 1}, {6, 0}, {2, 0}, {1, 0}, {0, 0}, {11, 2}};
    for (const auto & [T, want] : cases) EXPECT_EQ(ma::encoder_frames(hp, T), want) << T;
}

TEST(MedAsrResult, TokensCarryTheirFrameTimesAndTheTextLosesOneSpace) {
    TempDir dir;
    ModelPtr model = load(write_model(dir, mw::Plan{}));
    ASSERT_TRUE(model);
    SessionPtr s = session(model.get());
    ma::fill_result(*s, model_of(model.get()), {5, 5, 7}, {0, 3, 4});
    EXPECT_EQ(s->raw_text, " w5 w5 w7");
    EXPECT_EQ(s->full_text, "w5 w5 w7");
    EXPECT_EQ(s->timestamp_kind, TRANSCRIBE_TIMESTAMPS_TOKEN);
    ASSERT_EQ(s->tokens.size(), 3u);
    // A token covers just its own encoder frame: frame f runs from 40*f to 40*(f+1) ms, so there
    // is a gap between the tokens at frames 0 and 3.
    const std::pair<int64_t, int64_t> times[] = {{0, 40}, {120, 160}, {160, 200}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(s->tokens[i].t0_ms, times[i].first);
        EXPECT_EQ(s->tokens[i].t1_ms, times[i].second);
        // Tokens carry no probability and belong to no word: p stays 0 and word is -1.
        EXPECT_EQ(s->tokens[i].p, 0.0f);
        EXPECT_EQ(s->tokens[i].word, -1);
    }
    // The token keeps its piece's word marker as stored; only the joined text turns it into a
    // space.
    EXPECT_EQ(s->tokens[2].text, "\xE2\x96\x81w7");
    EXPECT_TRUE(s->segments.empty());

    // Frames of another length (a 20 ms hop) give times of that length.
    mw::Plan slow;
    // Doubling the hop doubles the frame to 80 ms, so frame 3 covers 240 to 320 ms.
    slow.hop = 320;
    TempDir dir2;
    ModelPtr model2 = load(write_model(dir2, slow));
    ASSERT_TRUE(model2);
    SessionPtr s2 = session(model2.get());
    ma::fill_result(*s2, model_of(model2.get()), {5}, {3});
    ASSERT_EQ(s2->tokens.size(), 1u);
    EXPECT_EQ(s2->tokens[0].t0_ms, 240);
    EXPECT_EQ(s2->tokens[0].t1_ms, 320);
}

}  // namespace
}  // namespace medasr_test
