// The granite5_ctc graph against the scalar reference: block attention with
// relative positions across block edges, the convolution module with and
// without subsampling, pairwise averaging, self-conditioning at any depth,
// F32 and F16 weights; and the graph's geometry.
#include "granite5_ctc_fixture.h"

namespace granite_test {
namespace {

struct EncoderCase {
    const char * name;
    std::vector<int32_t> subsample;
    uint32_t self_cond;
    uint32_t context;
    ggml_type matrix_type;
    int32_t samples;
    double atol;  // see the rows
    bool bf16_product = false;  // F16 weights through the packed float product (bf16, or f32 without bfloat16) instead of ggml's
};

class Encoder : public ::testing::TestWithParam<EncoderCase> {};

TEST_P(Encoder, MatchesScalarReference) {
    const EncoderCase c = GetParam();
    ScopedEnv bf16("TRANSCRIBE_NO_BF16", c.bf16_product ? nullptr : "1");
    TempDir dir;
    mw::Plan plan;
    plan.subsample_layers = c.subsample;
    plan.self_cond_layer = c.self_cond;
    plan.context_size = c.context;
    plan.max_pos_emb = std::max<uint32_t>(c.context, 8);
    plan.matrix_type = c.matrix_type;
    ModelPtr model = load(write_model(dir, plan));
    ASSERT_TRUE(model);
    SessionPtr s = session(model.get());
    const std::vector<float> pcm = audio(static_cast<size_t>(c.samples), 4);
    ASSERT_EQ(transcribe_run(s.get(), pcm.data(), c.samples, nullptr), TRANSCRIBE_STATUS_OK);

    const auto & m = model_of(model.get());
    const Stages r = reference(m, session_of(s.get()).enc_input);
    expect_close(read_dump("enc.input_linear.out"), flat(r.input_linear), c.atol, 1e-4, "input linear");
    for (size_t b = 0; b < r.block_out.size(); ++b) {
        expect_close(read_dump("enc.block." + std::to_string(b) + ".out"), flat(r.block_out[b]), c.atol, 1e-4,
                     "block " + std::to_string(b));
    }
    expect_close(read_dump("enc.ctc_logits"), flat(r.logits), c.atol, 1e-4, "logits");
    EXPECT_EQ(session_of(s.get()).logits.size(), r.logits.size() * m.hp.output_dim);
}

// F32: single-precision sums (observed below 1e-6 from the double
// reference). F16 weights: ggml rounds the activations to F16 for those
// products (observed 6e-4 on the logits after three layers). The packed bf16
// product rounds weights and activations to bfloat16 (observed 1.3e-2).
INSTANTIATE_TEST_SUITE_P(
    Layers, Encoder,
    ::testing::Values(EncoderCase{"subsample_1_selfcond_2", {1}, 2, 8, GGML_TYPE_F32, 16000, 2e-5},
                      EncoderCase{"subsample_0_2_selfcond_last", {0, 2}, 3, 8, GGML_TYPE_F32, 16160, 2e-5},
                      EncoderCase{"no_subsampling_no_selfcond", {}, 0, 8, GGML_TYPE_F32, 11000, 2e-5},
                      EncoderCase{"one_block_longer_than_input", {1}, 1, 40, GGML_TYPE_F32, 9000, 2e-5},
                      EncoderCase{"f16", {1}, 2, 8, GGML_TYPE_F16, 16000, 5e-3},
                      EncoderCase{"f16_bf16_product", {1}, 2, 8, GGML_TYPE_F16, 16000, 2e-2, true}),
    [](const auto & info) { return std::string(info.param.name); });

class Graph : public ::testing::Test {
protected:
    void build(const mw::Plan & plan) {
        model_ = load(write_model(dir_, plan));
        ASSERT_TRUE(model_);
        ggml_init_params ip = {gc::k_compute_ctx_bytes, nullptr, true};
        if (ctx_) ggml_free(ctx_);
        ctx_ = ggml_init(ip);
    }
    ~Graph() override {
        if (ctx_) ggml_free(ctx_);
    }
    static bool has(const gc::EncoderBuild & b, const std::string & name) {
        for (const auto & n : b.named) {
            if (n.first == name) return true;
        }
        return false;
    }
    TempDir dir_;
    ModelPtr model_;
    ggml_context * ctx_ = nullptr;
};

TEST_F(Graph, BlocksZeroPadAndFrameMasks) {
    mw::Plan plan;
    plan.context_size = 200;
    plan.max_pos_emb = 512;
    plan.subsample_layers = {1};
    build(plan);
    const auto & m = model_of(model_.get());
    // 250 frames in blocks of 200: two blocks and 150 padded frames; after
    // the subsampling layer 125 frames, one block and 75 padded.
    const gc::EncoderBuild one = gc::build_encoder_graph(ctx_, m.w, m.hp, 250, {});
    ASSERT_TRUE(one.graph);
    ASSERT_EQ(one.geometries.size(), 2u);
    EXPECT_EQ(one.geometries[0].n_blocks, 2);
    ASSERT_TRUE(one.geometries[0].zero_pad);
    EXPECT_EQ(one.geometries[0].zero_pad->ne[1], 150);
    EXPECT_EQ(one.geometries[1].length, 125);
    EXPECT_EQ(one.geometries[1].zero_pad->ne[1], 75);
    EXPECT_EQ(one.block_geometry, (std::vector<int32_t>{0, 0, 1}));
    EXPECT_FALSE(one.geometries[0].frame_mask);
    EXPECT_EQ(one.T_out, 125);

    // Lengths 50 and 30: masks at every depth, the second utterance ends
    // with 15 valid frames of 25.
    const gc::EncoderBuild two = gc::build_encoder_graph(ctx_, m.w, m.hp, 50, {50, 30});
    ASSERT_TRUE(two.graph);
    EXPECT_TRUE(two.geometries[0].frame_mask && two.geometries[1].frame_mask);
    EXPECT_EQ(two.T_out, 25);
    EXPECT_EQ(two.valid_out, (std::vector<int32_t>{25, 15}));
    EXPECT_EQ(two.logits->ne[2], 2);
    // Equal lengths: no masks.
    const gc::EncoderBuild same = gc::build_encoder_graph(ctx_, m.w, m.hp, 50, {50, 50});
    EXPECT_FALSE(same.geometries[0].frame_mask);
}

TEST_F(Graph, SelfConditioningDepth) {
    for (uint32_t depth : {0u, 1u, 3u}) {
        mw::Plan plan;
        plan.self_cond_layer = depth;
        build(plan);
        const auto & m = model_of(model_.get());
        const gc::EncoderBuild b = gc::build_encoder_graph(ctx_, m.w, m.hp, 20, {});
        ASSERT_TRUE(b.graph) << depth;
        EXPECT_EQ(has(b, "enc.ctc.mid_logits"), depth > 0) << depth;
        EXPECT_EQ(has(b, "enc.ctc.mid_injection"), depth > 0) << depth;
        // Sub-step outputs up to one block past the subsampling layer (1).
        EXPECT_TRUE(has(b, "enc.block.2.post_conv")) << depth;
        ggml_free(ctx_);
        ctx_ = nullptr;
        ggml_init_params ip = {gc::k_compute_ctx_bytes, nullptr, true};
        ctx_ = ggml_init(ip);
    }
    mw::Plan plan;
    plan.subsample_layers = {};
    build(plan);
    const auto & m = model_of(model_.get());
    const gc::EncoderBuild b = gc::build_encoder_graph(ctx_, m.w, m.hp, 20, {});
    EXPECT_TRUE(has(b, "enc.block.0.post_ff1"));
    EXPECT_FALSE(has(b, "enc.block.1.post_ff1"));
    EXPECT_TRUE(has(b, "enc.block.1.out"));
}

TEST_F(Graph, SequenceThatSubsamplingEmptiesHasNoGraph) {
    mw::Plan plan;
    plan.subsample_layers = {0, 1};
    build(plan);
    const auto & m = model_of(model_.get());
    LogCapture log;
    const gc::EncoderBuild b = gc::build_encoder_graph(ctx_, m.w, m.hp, 3, {});
    EXPECT_FALSE(b.graph);
    EXPECT_TRUE(b.too_short);
    EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR,
                             "granite5_ctc encoder: audio too short — the sequence collapses to 0 frames at "
                             "subsampling block 1 (T_enc=3)"));
}

}  // namespace
}  // namespace granite_test
