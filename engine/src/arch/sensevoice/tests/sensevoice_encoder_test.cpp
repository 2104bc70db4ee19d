// The sensevoice graph against the scalar reference: query frames, position
// table, both SAN-M stacks, the norms and the CTC log-probabilities, with F32
// and F16 weights; the front end's frame counts; the graph's refusals.
#include "sensevoice_fixture.h"

namespace sensevoice_test {
namespace {

struct EncoderCase {
    const char * name;
    ggml_type matrix_type;
    uint32_t tp_blocks;
    const char * language;
    int32_t itn;
    double atol;  // see the rows
    bool bf16_product = false;  // F16 weights through the packed float product (bf16, or f32 without bfloat16) instead of ggml's
};

class Encoder : public ::testing::TestWithParam<EncoderCase> {};

TEST_P(Encoder, MatchesScalarReference) {
    const EncoderCase c = GetParam();
    ScopedEnv bf16("TRANSCRIBE_NO_BF16", c.bf16_product ? nullptr : "1");
    TempDir dir;
    mw::Plan plan;
    plan.matrix_type = c.matrix_type;
    plan.tp_blocks = c.tp_blocks;
    ModelPtr model = load(write_model(dir, plan));
    ASSERT_TRUE(model);
    SessionPtr s = session(model.get());
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    rp.language = c.language;
    rp.itn = c.itn;
    const std::vector<float> pcm = audio(9000, 3);
    ASSERT_EQ(transcribe_run(s.get(), pcm.data(), static_cast<int32_t>(pcm.size()), &rp), TRANSCRIBE_STATUS_OK);

    const auto & m = model_of(model.get());
    const std::vector<float> features = read_dump("frontend.in");
    ASSERT_EQ(features, session_of(s.get()).features);
    const int lid = sv::resolve_lid_idx(m.hp, c.language), tn = sv::resolve_textnorm_idx(m.hp, &rp);
    const Reference r = reference(m, features, lid, tn);
    expect_close(read_dump("enc.embed.out"), flat(r.embed_out), 1e-3, 1e-5, "embed");
    expect_close(read_dump("enc.encoders0.0.out"), flat(r.first_out), c.atol, 1e-4, "first block");
    expect_close(read_dump("enc.after_norm.out"), flat(r.after_norm), c.atol, 1e-4, "after norm");
    expect_close(read_dump("enc.tp_norm.out"), flat(r.tp_norm), c.atol, 1e-4, "tp norm");
    expect_close(read_dump("ctc.log_probs"), flat(r.log_probs), c.atol, 1e-4, "log-probabilities");
}

// F32: single-precision sums over a few blocks (observed below 1e-6 from the
// double reference). F16 weights: ggml rounds the activations to F16 for
// those products (about 3 decimal digits; observed 1e-3 on the
// log-probabilities). The packed bf16 product rounds weights and activations
// to bfloat16 (about 2 decimal digits; observed 1.3e-2).
INSTANTIATE_TEST_SUITE_P(Weights, Encoder,
                         ::testing::Values(EncoderCase{"f32_auto", GGML_TYPE_F32, 2, nullptr, 0, 1e-4},
                                           EncoderCase{"f32_japanese_without_itn", GGML_TYPE_F32, 2, "ja", 1, 1e-4},
                                           EncoderCase{"f32_no_second_stack", GGML_TYPE_F32, 0, "en", 2, 1e-4},
                                           EncoderCase{"f16", GGML_TYPE_F16, 2, "auto", 0, 5e-3},
                                           EncoderCase{"f16_bf16_product", GGML_TYPE_F16, 2, "auto", 0, 2e-2, true}),
                         [](const auto & info) { return std::string(info.param.name); });

// One second at 16 kHz with a 400-sample window and 160-sample hop: 98
// filterbank frames, 17 LFR rows of 7 frames every 6, 21 encoder frames.
TEST(SenseVoiceFrontEnd, OneSecondGivesSeventeenRowsAndTwentyOneFrames) {
    TempDir dir;
    mw::Plan plan;
    plan.mels = 80;
    plan.lfr_m = 7;
    plan.lfr_n = 6;
    plan.d_input = 560;
    ModelPtr model = load(write_model(dir, plan));
    ASSERT_TRUE(model);
    SessionPtr s = session(model.get());
    const std::vector<float> pcm = audio(16000);
    ASSERT_EQ(transcribe_run(s.get(), pcm.data(), 16000, nullptr), TRANSCRIBE_STATUS_OK);
    auto & ss = session_of(s.get());
    EXPECT_EQ(ss.features.size(), size_t(17) * 560);
    EXPECT_EQ(ss.log_probs.size(), size_t(21) * model_of(model.get()).hp.vocab_size);
    ASSERT_EQ(ss.segments.size(), 1u);
    EXPECT_EQ(ss.segments[0].t0_ms, 0);
    EXPECT_EQ(ss.segments[0].t1_ms, 1000);
}

TEST(SenseVoiceGraph, MasksOnlyForARaggedBatch) {
    TempDir dir;
    ModelPtr model = load(write_model(dir, mw::Plan{}));
    ASSERT_TRUE(model);
    const auto & m = model_of(model.get());
    ggml_init_params ip = {sv::k_compute_ctx_bytes, nullptr, true};
    ggml_context * ctx = ggml_init(ip);
    const sv::EncoderGraph one = sv::build_encoder_graph(ctx, m.w, m.hp, 10, 1, true);
    EXPECT_TRUE(one.graph && !one.attn_pad_mask && !one.frame_mask);
    const sv::EncoderGraph equal = sv::build_encoder_graph(ctx, m.w, m.hp, 10, 3, false);
    EXPECT_TRUE(equal.graph && !equal.attn_pad_mask && !equal.frame_mask);
    EXPECT_EQ(equal.out->ne[1], 14);
    EXPECT_EQ(equal.out->ne[2], 3);
    const sv::EncoderGraph ragged = sv::build_encoder_graph(ctx, m.w, m.hp, 10, 3, true);
    ASSERT_TRUE(ragged.attn_pad_mask && ragged.frame_mask);
    EXPECT_EQ(ragged.attn_pad_mask->ne[0], 14);
    EXPECT_EQ(ragged.attn_pad_mask->ne[3], 3);
    EXPECT_EQ(ragged.frame_mask->ne[1], 14);

    LogCapture log;
    const sv::EncoderGraph none = sv::build_encoder_graph(ctx, m.w, m.hp, 0, 1, false);
    EXPECT_FALSE(none.graph || none.out);
    EXPECT_TRUE(log.contains("sensevoice encoder: invalid arg ("));
    EXPECT_TRUE(log.contains("n_lfr_frames=0, n_batch=1)"));
    ggml_free(ctx);
}

}  // namespace
}  // namespace sensevoice_test
