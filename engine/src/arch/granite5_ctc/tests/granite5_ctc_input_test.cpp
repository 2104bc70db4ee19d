// Host-side encoder inputs: frame counts and zero padding of the mel frames,
// the stacked layout with its deltas, the relative-position rows and the two
// masks.
#include "granite5_ctc_fixture.h"

namespace granite_test {
namespace {

class Input : public ::testing::Test {
protected:
    void SetUp() override {
        model_ = load(write_model(dir_, mw::Plan{}));
        ASSERT_TRUE(model_);
    }
    const gc::Granite5CtcModel & m() const { return model_of(model_.get()); }
    TempDir dir_;
    ModelPtr model_;
};

TEST_F(Input, FrameCounts) {
    const struct {
        int32_t samples;
        transcribe_status status;
        int32_t T_enc;
    } rows[] = {
        {16000, TRANSCRIBE_STATUS_OK, 50},  // 100 mel frames
        {16160, TRANSCRIBE_STATUS_OK, 51},  // 101 rounded up to 102, the input padded to 16161 samples
        {16159, TRANSCRIBE_STATUS_OK, 50},
        {300, TRANSCRIBE_STATUS_OK, 1},
        {159, TRANSCRIBE_STATUS_INVALID_ARGUMENT, 0},
        {100, TRANSCRIBE_STATUS_INVALID_ARGUMENT, 0},
    };
    for (const auto & r : rows) {
        const std::vector<float> pcm = audio(static_cast<size_t>(r.samples));
        std::vector<float> out;
        int32_t T = 0;
        EXPECT_EQ(gc::compute_encoder_input(*m().mel, m().hp, pcm.data(), r.samples, 1, out, T), r.status) << r.samples;
        if (r.status != TRANSCRIBE_STATUS_OK) continue;
        EXPECT_EQ(T, r.T_enc) << r.samples;
        EXPECT_EQ(out.size(), static_cast<size_t>(T) * 32u) << r.samples;
    }
    std::vector<float> out;
    int32_t T = 0;
    EXPECT_EQ(gc::compute_encoder_input(*m().mel, m().hp, nullptr, 100, 1, out, T), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
}

// Row i holds mel frame 2i, its delta, mel frame 2i + 1, its delta; the
// delta is half the difference of the neighbours, held at the edges.
TEST_F(Input, StackedMelFramesWithDeltas) {
    const int32_t n = 16160, F = 102, M = 8;
    const std::vector<float> pcm = audio(n, 5);
    std::vector<float> out;
    int32_t T = 0;
    ASSERT_EQ(gc::compute_encoder_input(*m().mel, m().hp, pcm.data(), n, 2, out, T), TRANSCRIBE_STATUS_OK);
    // The mel frames of the zero-padded input, straight from the front end.
    std::vector<float> padded(pcm);
    padded.resize(160 * (F - 1) + 1, 0.0f);
    std::vector<float> bands;
    int32_t mels = 0, frames = 0;
    ASSERT_EQ(m().mel->compute(padded.data(), padded.size(), bands, mels, frames, 1, F), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(frames, F);
    auto mel = [&](int t, int b) { return bands[static_cast<size_t>(b * F + t)]; };
    for (int i = 0; i < T; ++i) {
        for (int k = 0; k < 2; ++k) {
            const int t = 2 * i + k;
            for (int b = 0; b < M; ++b) {
                const float * slot = out.data() + i * 32 + k * 16;
                ASSERT_EQ(slot[b], mel(t, b)) << i << " " << k << " " << b;
                const float delta = (mel(std::min(t + 1, F - 1), b) - mel(std::max(t - 1, 0), b)) * 0.5f;
                ASSERT_EQ(slot[M + b], delta) << i << " " << k << " " << b;
            }
        }
    }
}

TEST(GraniteInput, WithoutDeltas) {
    TempDir dir;
    mw::Plan plan;
    plan.deltas = false;
    plan.input_dim = 16;
    ModelPtr model = load(write_model(dir, plan));
    ASSERT_TRUE(model);
    const auto & m = model_of(model.get());
    const std::vector<float> pcm = audio(8000);
    std::vector<float> out;
    int32_t T = 0;
    ASSERT_EQ(gc::compute_encoder_input(*m.mel, m.hp, pcm.data(), 8000, 1, out, T), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(T, 25);
    EXPECT_EQ(out.size(), 25u * 16u);
    SessionPtr s = session(model.get());
    EXPECT_EQ(transcribe_run(s.get(), pcm.data(), 8000, nullptr), TRANSCRIBE_STATUS_OK);
}

TEST(GraniteInput, PositionRowsAndMasks) {
    // Row k addresses max_pos_emb + (C - 1 - k): distances C - 1 down to 1 - C.
    EXPECT_EQ(gc::precompute_pos_rows(3, 5), (std::vector<int32_t>{7, 6, 5, 4, 3}));
    EXPECT_EQ(gc::precompute_pos_rows(1, 0), (std::vector<int32_t>{0}));

    // 250 frames in blocks of 200: the second block's keys from 50 on hidden.
    const std::vector<float> mask = gc::precompute_pad_mask(200, 250, {});
    ASSERT_EQ(mask.size(), 2u * 200 * 200);
    for (int q : {0, 199}) {
        EXPECT_EQ(mask[static_cast<size_t>(q * 200 + 199)], 0.0f);
        EXPECT_EQ(mask[static_cast<size_t>(40000 + q * 200 + 49)], 0.0f);
        EXPECT_EQ(mask[static_cast<size_t>(40000 + q * 200 + 50)], -1e30f);
        EXPECT_EQ(mask[static_cast<size_t>(40000 + q * 200 + 199)], -1e30f);
    }
    // Two utterances (5 and 2 valid of 6) in blocks of 4, ordered utterance,
    // block, query, key.
    const std::vector<float> two = gc::precompute_pad_mask(4, 6, {5, 2});
    ASSERT_EQ(two.size(), 2u * 2 * 4 * 4);
    auto at = [&](int b, int blk, int q, int k) { return two[static_cast<size_t>(((b * 2 + blk) * 4 + q) * 4 + k)]; };
    EXPECT_EQ(at(0, 0, 3, 3), 0.0f);
    EXPECT_EQ(at(0, 1, 0, 0), 0.0f);
    EXPECT_EQ(at(0, 1, 2, 1), -1e30f);
    EXPECT_EQ(at(1, 0, 0, 1), 0.0f);
    EXPECT_EQ(at(1, 0, 0, 2), -1e30f);
    EXPECT_EQ(at(1, 1, 3, 0), -1e30f);

    EXPECT_EQ(gc::precompute_frame_mask(3, {}), (std::vector<float>{1, 1, 1}));
    EXPECT_EQ(gc::precompute_frame_mask(3, {3, 1, 9}), (std::vector<float>{1, 1, 1, 1, 0, 0, 1, 1, 1}));
}

}  // namespace
}  // namespace granite_test
