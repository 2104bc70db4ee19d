// Graph builders' refusals and limits, checked on a loaded tiny model with
// description-only contexts (nothing is computed).
#include <gtest/gtest.h>

#include "moonshine_fixture.h"

namespace {

using namespace moonshine_test;
namespace ms = transcribe::moonshine;

// Each test builds its graphs from one loaded model, one context and one cache of 40 positions,
// and checks only the returned pointers, shapes and log lines.
class MoonshineGraphs : public ::testing::Test {
protected:
    void SetUp() override {
        model_ = load(write_tiny(dir_, "m.gguf"), nullptr, TRANSCRIBE_BACKEND_CPU);
        ASSERT_NE(model_, nullptr);
        // Borrowed from model_, which must outlive it.
        m_ = &static_cast<ms::MoonshineModel &>(*model_);
        // The last argument is no_alloc: tensors get descriptions but no data. The 16 MiB must
        // hold all the graphs one test builds, as nothing is released before TearDown.
        ggml_init_params ip = {16 * 1024 * 1024, nullptr, true};
        ctx_ = ggml_init(ip);
        ASSERT_TRUE(ms::kv_cache_init(cache_, m_->plan.primary, 40, 6, 64, 2, GGML_TYPE_F32));
    }
    // Google Test calls this even when an assertion in SetUp failed, hence the check on ctx_. The
    // cache is freed here, while model_, whose primary back end it was made on, still exists.
    void TearDown() override {
        cache_.free();
        if (ctx_) ggml_free(ctx_);
    }
    TempDir dir_;
    ModelPtr model_;
    ms::MoonshineModel * m_ = nullptr;
    ggml_context * ctx_ = nullptr;
    ms::MoonshineKvCache cache_;
};

TEST_F(MoonshineGraphs, DecoderGraphFitsTheCacheExactly) {
    LogCapture log;
    // 4 new tokens after 36 cached ones end exactly at the limit of 40; with 37 cached the graph
    // would need 41 and is refused.
    const auto fits = ms::build_decoder_graph_kv(ctx_, m_->w, m_->hp, cache_, 4, 36, 6, true, true);
    EXPECT_NE(fits.graph, nullptr);
    EXPECT_NE(fits.mask, nullptr);  // several tokens get a causal mask
    EXPECT_NE(fits.argmax, nullptr);
    const auto over = ms::build_decoder_graph_kv(ctx_, m_->w, m_->hp, cache_, 4, 37, 6, true, true);
    EXPECT_EQ(over.graph, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "moonshine decoder_kv: n_kv=41 exceeds n_ctx=40")) << log.all();
    // A single token has no later token to hide, so no mask is made. With both flags false the
    // graph ends in logprobs, not argmax.
    const auto one = ms::build_decoder_graph_kv(ctx_, m_->w, m_->hp, cache_, 1, 0, 6, false, false);
    EXPECT_EQ(one.mask, nullptr);
    EXPECT_EQ(one.argmax, nullptr);
    EXPECT_NE(one.logprobs, nullptr);
}

TEST_F(MoonshineGraphs, StepGraphsRefuseWhatTheCacheCannotHold) {
    LogCapture log;
    EXPECT_NE(ms::build_step_graph(ctx_, m_->w, m_->hp, cache_, 40, 6, true, m_->plan.paths).graph, nullptr);
    EXPECT_EQ(ms::build_step_graph(ctx_, m_->w, m_->hp, cache_, 41, 6, true, m_->plan.paths).graph, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "moonshine step: max_n_kv=41 exceeds kv_cache.n_ctx=40")) << log.all();
    // Zero positions is refused as an invalid argument, with a message of its own.
    EXPECT_EQ(ms::build_step_graph(ctx_, m_->w, m_->hp, cache_, 0, 6, true, m_->plan.paths).graph, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "moonshine step: invalid arg (max_n_kv=0, T_enc=6)"));

    ms::MoonshineKvCache batched;
    ASSERT_TRUE(ms::kv_cache_init_batched(batched, m_->plan.primary, 64, 6, 64, 2, 3, GGML_TYPE_F16));
    EXPECT_EQ(batched.batch, 3);
    EXPECT_NE(ms::build_step_graph_batched(ctx_, m_->w, m_->hp, batched, 64, 6, 3, true).graph, nullptr);
    EXPECT_EQ(ms::build_step_graph_batched(ctx_, m_->w, m_->hp, batched, 64, 6, 3, false).graph, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "moonshine step(batched): requires flash path"));
    EXPECT_NE(ms::build_cross_kv_graph_batched(ctx_, m_->w, m_->hp, batched, 6, 3).graph, nullptr);
    // The batch must equal the cache's: 2 is refused on a cache made for 3, although it would fit.
    EXPECT_EQ(ms::build_cross_kv_graph_batched(ctx_, m_->w, m_->hp, batched, 6, 2).graph, nullptr);
    batched.free();
    // free also puts batch back to 1, not just the buffer to null.
    EXPECT_EQ(batched.buffer, nullptr);
    EXPECT_EQ(batched.batch, 1);
}

TEST_F(MoonshineGraphs, EncoderNeedsOneFrame) {
    LogCapture log;
    // The boundary is a single sample: 16 give no frame and set too_short, 17 give exactly one
    // frame of 64 channels.
    const auto none = ms::build_encoder_graph(ctx_, m_->w, m_->hp, 16, true);
    EXPECT_TRUE(none.too_short);
    EXPECT_EQ(none.graph, nullptr);
    const auto one = ms::build_encoder_graph(ctx_, m_->w, m_->hp, 17, true);
    EXPECT_EQ(one.T, 1);
    EXPECT_NE(one.graph, nullptr);
    EXPECT_EQ(one.out->ne[0], 64);
    EXPECT_EQ(one.out->ne[1], 1);
    // A null context yields an empty result with no graph.
    EXPECT_EQ(ms::build_encoder_graph(nullptr, m_->w, m_->hp, 100, true).graph, nullptr);
}

TEST_F(MoonshineGraphs, CacheTypesAreF32OrF16) {
    LogCapture log;
    ms::MoonshineKvCache c;
    EXPECT_FALSE(ms::kv_cache_init(c, m_->plan.primary, 8, 2, 64, 1, GGML_TYPE_Q8_0));
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "moonshine kv_cache: unsupported kv_type=8 (only F16/F32)"));
    // The refused type leaves no buffer behind, so the same struct is initialised again without a
    // free.
    EXPECT_EQ(c.buffer, nullptr);
    ASSERT_TRUE(ms::kv_cache_init(c, m_->plan.primary, 8, 2, 64, 1, GGML_TYPE_F16));
    // With one layer, the self-attention keys take 8 positions of 64 values (512) and the
    // cross-attention values 2 frames of 64 (128).
    EXPECT_EQ(ggml_nelements(c.self_k), 8 * 64);
    EXPECT_EQ(ggml_nelements(c.cross_v), 2 * 64);
    c.free();
}

}  // namespace
