// The gigaam encoder graph against the scalar double-precision reference:
// plain and fused attention, F32, F16 and quantised weights, and which
// inputs a batched graph gets.
#include <gtest/gtest.h>

#include "gigaam_fixture.h"

namespace gigaam_test {
namespace {

struct EncoderCase {
    const char * what;
    ggml_type matrix, conv;
    const char * backend;  // null: the model's own (CPU)
    double atol, rtol;
};

// The reference reads the weights as stored (after rounding), so only the
// graph's arithmetic differs: F32 sums over widths of 16 to 32 stay within
// 1e-4; F16 products (activations rounded too) within a few 1e-3; Q8_0 rounds
// activations to 8 bits inside the products.
TEST(GigaamEncoder, MatchesScalarReference) {
    const EncoderCase cases[] = {
        {"f32 plain attention", GGML_TYPE_F32, GGML_TYPE_F32, nullptr, 2e-4, 2e-4},
        {"f32 fused attention", GGML_TYPE_F32, GGML_TYPE_F32, "GPU-under-test", 2e-4, 2e-4},
        {"f16 weights", GGML_TYPE_F16, GGML_TYPE_F16, nullptr, 2e-2, 2e-2},
        {"q8_0 matrices", GGML_TYPE_Q8_0, GGML_TYPE_F32, nullptr, 5e-2, 5e-2},
    };
    TempDir dir;
    const std::vector<float> x = audio(16000 * 2 + 480, 3);  // 199 mel frames, 50 encoder frames
    for (const EncoderCase & c : cases) {
        mw::Plan plan;
        plan.n_layers = 3;
        plan.d_model = 32;
        plan.heads = 4;
        plan.matrix_type = c.matrix;
        plan.conv_type = c.conv;
        plan.head = "ctc";  // quantised rows need widths that are multiples of 32
        ModelPtr model = load(write_model(dir, plan, std::string("e") + c.what + ".gguf"));
        ASSERT_TRUE(model) << c.what;
        gg::GigaamModel & m = model_of(model.get());
        if (c.backend) m.backend_name = c.backend;
        SessionPtr s = session(model.get());
        ASSERT_EQ(transcribe_run(s.get(), x.data(), int32_t(x.size()), nullptr), TRANSCRIBE_STATUS_OK) << c.what;
        gg::GigaamSession & gs = session_of(s.get());
        const int32_t frames = int32_t(gs.mel.size() / size_t(m.hp.num_mels));
        const Mat want = reference_encoder(m, gs.mel.data(), frames);
        ASSERT_EQ(gs.enc_out.size(), want.size() * want[0].size()) << c.what;
        expect_close(gs.enc_out.data(), want, c.atol, c.rtol, c.what);
    }
}

TEST(GigaamEncoder, FusedAttentionOnlyOffTheCpuAndWithoutMasks) {
    TempDir dir;
    ModelPtr model = load(write_model(dir, mw::Plan{}));
    ASSERT_TRUE(model);
    const gg::GigaamModel & m = model_of(model.get());
    auto count_flash = [&](const char * backend, int32_t batch, bool masked) {
        ggml_init_params ip = {gg::k_compute_ctx_bytes, nullptr, true};
        ggml_context * ctx = ggml_init(ip);
        const gg::EncoderGraph g = gg::build_encoder_graph(ctx, m.w, m.hp, 40, backend, {}, batch, masked);
        int n = 0;
        for (int i = 0; i < ggml_graph_n_nodes(g.graph); ++i) n += ggml_graph_node(g.graph, i)->op == GGML_OP_FLASH_ATTN_EXT;
        EXPECT_EQ(g.encoded->ne[1], 10);  // ((40 - 1) >> 2) + 1
        ggml_free(ctx);
        return n;
    };
    EXPECT_EQ(count_flash("CPU", 1, false), 0);
    EXPECT_EQ(count_flash(nullptr, 1, false), 0);
    EXPECT_EQ(count_flash("GPU", 1, false), m.hp.n_layers);
    EXPECT_EQ(count_flash("GPU", 3, true), 0);
    EXPECT_EQ(count_flash("GPU", 3, false), m.hp.n_layers);

    struct MaskCase {
        int32_t batch;
        bool masked, want;
    };
    for (const MaskCase c : {MaskCase{1, true, false}, MaskCase{3, false, false}, MaskCase{3, true, true}}) {
        ggml_init_params ip = {gg::k_compute_ctx_bytes, nullptr, true};
        ggml_context * ctx = ggml_init(ip);
        const gg::EncoderGraph g = gg::build_encoder_graph(ctx, m.w, m.hp, 40, "CPU", {}, c.batch, c.masked);
        EXPECT_EQ(g.attn_pad_mask != nullptr, c.want) << c.batch << c.masked;
        EXPECT_EQ(g.conv_pad_mask != nullptr, c.want);
        EXPECT_EQ(g.mask_s1 != nullptr, c.want);
        EXPECT_EQ(g.mask_s2 != nullptr, c.want);
        if (c.want) {
            EXPECT_EQ(g.mask_s1->ne[0], 20);
            EXPECT_EQ(g.mask_s2->ne[0], 10);
        }
        ggml_free(ctx);
    }

    LogCapture log;
    ggml_init_params ip = {gg::k_compute_ctx_bytes, nullptr, true};
    ggml_context * ctx = ggml_init(ip);
    EXPECT_FALSE(gg::build_encoder_graph(ctx, m.w, m.hp, 0, "CPU", {}, 1, false).graph);
    EXPECT_TRUE(log.contains("gigaam encoder: invalid arg ("));
    EXPECT_TRUE(log.contains("n_mel_frames=0)"));
    ggml_free(ctx);
}

}  // namespace
}  // namespace gigaam_test
