// The host-side rules of a granite_nar run as tables: the BPE window
// collapse, the insertion slots, the end-of-sequence collapse and its argmax
// form, the encoder's position rows and last-block mask, and the longest
// accepted audio.
#include <limits>

#include "granite_nar_fixture.h"

namespace granite_nar_test {
namespace {

using Ids = std::vector<int32_t>;

// The window collapse merges runs of one id, drops blanks and treats a window whose mass is almost
// zero as a blank. When the blank is id 0 the surviving ids move down by one, so 7 7 0 3 becomes 6
// 2; with blank 9 the ids stay as they are. A blank between equal ids keeps both of them.
TEST(NarWindowCollapse, Table) {
    struct Case {
        const char * name;
        Ids ids;
        std::vector<float> masses;
        int32_t blank;
        Ids want;
    };
    const float m = 0.5f, z = 0.0f;
    const Case cases[] = {
        {"repeat_merged_blank_splits", {4, 4, 9, 4}, {m, m, m, m}, 9, {4, 4}},
        {"blank_zero_shifts_down", {7, 7, 0, 3}, {m, m, m, m}, 0, {6, 2}},
        {"empty_window_acts_as_blank", {5, 5, 5}, {m, 1e-9f, m}, 0, {4, 4}},
        {"all_empty", {5, 6}, {z, z}, 0, {}},
        {"no_windows", {}, {}, 0, {}},
        {"x_x_blank_x", {3, 3, 0, 3}, {m, m, m, m}, 0, {2, 2}},
    };
    for (const Case & c : cases) {
        // The stale 99 must vanish, which shows that the call replaces the output instead of
        // appending to it.
        Ids out = {99};
        EXPECT_TRUE(gn::collapse_bpe_window_ids(c.ids, c.masses, c.blank, out)) << c.name;
        EXPECT_EQ(out, c.want) << c.name;
    }
    Ids out = {1};
    // Two ids with one mass are a length mismatch: the call returns false and still clears the old
    // output.
    EXPECT_FALSE(gn::collapse_bpe_window_ids({1, 2}, {m}, 0, out));
    EXPECT_TRUE(out.empty());
}

// An end-of-sequence id goes before each token and after the last, giving 2n + 1 entries, then
// more of them fill up to a minimum of 8. Two tokens make 5 and are padded to 8; four make 9 and
// need no padding.
TEST(NarInsertionSlots, Table) {
    const int32_t e = 1;
    struct Case {
        Ids hyp;
        Ids want;
    };
    const Case cases[] = {
        {{}, {e, e, e, e, e, e, e, e}},
        {{5, 6}, {e, 5, e, 6, e, e, e, e}},
        {{3, 4, 5, 6, 7}, {e, 3, e, 4, e, 5, e, 6, e, 7, e}},
        {{9, 9, 9, 9}, {e, 9, e, 9, e, 9, e, 9, e}},
    };
    for (const Case & c : cases) {
        Ids out;
        gn::add_insertion_slots(c.hyp, e, out);
        EXPECT_EQ(out, c.want) << c.hyp.size() << " tokens";
    }
}

// The end-of-sequence id plays the blank's part here: equal ids merge unless it stands between
// them. Id 0 is an ordinary token and nothing shifts down, so 0 0 e 0 gives 0 0.
TEST(NarEndOfSequenceCollapse, Table) {
    const int32_t e = 1;
    struct Case {
        Ids ids;
        Ids want;
    };
    const Case cases[] = {
        {{e, 5, 5, e, 5, 6, e, e}, {5, 5, 6}},
        {{e, e, e}, {}},
        {{}, {}},
        {{7, 7, 7, 8, 7}, {7, 8, 7}},
        {{0, 0, e, 0}, {0, 0}},
    };
    for (const Case & c : cases) {
        Ids out = {42};
        gn::collapse_drop_eos(c.ids, e, out);
        EXPECT_EQ(out, c.want);
        // The same classes as one-hot logits give the same result.
        const int32_t V = 10;
        // Every id in the table has to stay below V, or the write in the next loop would leave its
        // row.
        std::vector<float> logits(c.ids.size() * V, -1.0f);
        for (size_t p = 0; p < c.ids.size(); ++p) logits[p * V + static_cast<size_t>(c.ids[p])] = 3.0f;
        gn::argmax_collapse_drop_eos(logits.data(), V, static_cast<int32_t>(c.ids.size()), e, out);
        EXPECT_EQ(out, c.want);
    }
}

TEST(NarArgmaxCollapse, TiesTakeTheFirstClassAndNoPositionsGiveNothing) {
    const std::vector<float> logits = {2, 5, 5, 1,   // tie between 1 and 2: class 1
                                       0, 0, 0, 0,   // all equal: class 0
                                       9, 1, 1, 1};  // class 0 again: merged
    Ids out = {7};
    // The arguments after the logits are 4 classes, 3 positions and end-of-sequence id 3. The
    // positions choose 1, 0, 0, which collapse to 1 0.
    gn::argmax_collapse_drop_eos(logits.data(), 4, 3, 3, out);
    EXPECT_EQ(out, (Ids{1, 0}));
    gn::argmax_collapse_drop_eos(logits.data(), 4, 0, 3, out);
    EXPECT_TRUE(out.empty());
    const std::vector<float> one = {4, 8};
    gn::argmax_collapse_drop_eos(one.data(), 1, 2, 5, out);  // V < 2: class 0
    EXPECT_EQ(out, (Ids{0}));
}

TEST(NarPositionRows, RunFromTheFarthestDistanceDown) {
    // A block of C frames has 2C - 1 relative distances. For C = 3 around the centre row 10 they
    // run from 10 + 2 down to 10 - 2.
    EXPECT_EQ(gn::precompute_pos_rows(3, 10), (Ids{12, 11, 10, 9, 8}));
    EXPECT_EQ(gn::precompute_pos_rows(1, 4), (Ids{4}));
}

TEST(NarLastBlockMask, HidesKeysBeyondTheValidFrames) {
    const float inf = -std::numeric_limits<float>::infinity();
    // Rows are queries and columns are keys. The same columns are hidden in every row, padded
    // queries included, so no row is left without a visible key.
    EXPECT_EQ(gn::precompute_last_block_mask(3, 1), (std::vector<float>{0, inf, inf, 0, inf, inf, 0, inf, inf}));
    EXPECT_EQ(gn::precompute_last_block_mask(3, 2), (std::vector<float>{0, 0, inf, 0, 0, inf, 0, 0, inf}));
    // A count of 0, a full block and a count above the block size all mean that nothing is masked.
    for (int32_t v : {0, 3, 4}) EXPECT_EQ(gn::precompute_last_block_mask(3, v), std::vector<float>(9, 0.0f)) << v;
}

TEST(NarMaxAudio, Table) {
    struct Case {
        const char * name;
        int32_t block, rate, hop, rate_hz, positions;
        int64_t want;
    };
    // 256 positions are set aside for text. In the typical case 4096 - 256 = 3840 positions at 15
    // / 5 = 3 queries per window hold 1280 windows, or 19200 frames of 20 ms, which is 384000 ms.
    // With 259 positions one window fits, 300 ms. The int64_t cast is needed because 15 * 160 *
    // 1280 * 2000 exceeds 32 bits.
    const Case cases[] = {
        {"typical", 15, 5, 160, 16000, 4096, 384000},
        {"only_text_positions", 15, 5, 160, 16000, 256, 0},
        {"one_window", 15, 5, 160, 16000, 259, 15 * 160 * 1 * 2000 / 16000},
        {"block_smaller_than_rate", 4, 5, 160, 16000, 4096, 0},
        {"no_rate_means_three_queries", 15, 0, 160, 16000, 4096, int64_t(15) * 160 * (3840 / 3) * 2000 / 16000},
        {"no_block", 0, 0, 160, 16000, 4096, 0},
        {"no_hop", 15, 5, 0, 16000, 4096, 0},
        {"no_sample_rate", 15, 5, 160, 0, 4096, 0},
    };
    for (const Case & c : cases) {
        gn::GraniteNarHParams hp;
        hp.prj_block_size = c.block;
        hp.prj_downsample_rate = c.rate;
        hp.hop_length = c.hop;
        hp.sample_rate = c.rate_hz;
        hp.dec_max_position_embeddings = c.positions;
        EXPECT_EQ(gn::granite_nar_max_audio_ms(hp), c.want) << c.name;
    }
}

}  // namespace
}  // namespace granite_nar_test
