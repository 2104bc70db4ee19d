// The moonshine_streaming networks against a plain scalar model on small
// random weights, and the small rules the graphs and runs share.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "packed_case.h"
#include "scalar_reference.h"
#include "streaming_fixture.h"

namespace {

using namespace streaming_test;

constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(MoonshineStreamingRules, SlidingWindowMask) {
    struct Case {
        int32_t T, left, right;
        std::vector<float> mask;  // row = query frame
    };
    const float o = 0.0f, x = -kInf;
    const std::vector<Case> cases = {
        {3, 1, 1, {o, x, x, x, o, x, x, x, o}},  // the frame itself only
        {3, 2, 2, {o, o, x, o, o, o, x, o, o}},  // one frame each side
        {3, 0, 1, {x, x, x, x, x, x, x, x, x}},  // left 0 masks the diagonal too
        {3, 3, 1, {o, x, x, o, o, x, o, o, o}},  // causal, two frames back
        {2, 1, 3, {o, o, x, o}},                 // two frames ahead, one exists
    };
    for (const Case & c : cases) {
        std::vector<float> out(c.mask.size(), 1.0f);
        mss::build_sliding_window_mask(c.T, c.left, c.right, out.data());
        EXPECT_EQ(out, c.mask) << c.T << " " << c.left << " " << c.right;
    }
    std::vector<float> untouched(1, 5.0f);
    mss::build_sliding_window_mask(0, 1, 1, untouched.data());
    EXPECT_EQ(untouched[0], 5.0f);
}

TEST(MoonshineStreamingRules, FrameCountsBudgetsAndHeads) {
    mss::MoonshineStreamingHParams hp;
    hp.enc_frame_len = 80;
    hp.max_position_embeddings = 448;
    const std::vector<std::pair<int64_t, int32_t>> frames = {
        {79, 0}, {80, 1}, {240, 1}, {320, 1}, {400, 2}, {720, 3}, {0, 0}, {-5, 0}};
    for (const auto & [n, T] : frames) EXPECT_EQ(mss::encoder_t_enc(hp, n), T) << n;

    EXPECT_EQ(mss::token_budget(hp, 100), 37);  // 100 * 320 * 13 / 32000 + 24
    hp.max_position_embeddings = 30;
    EXPECT_EQ(mss::token_budget(hp, 100), 30);  // capped at the positions

    EXPECT_EQ(mss::rotary_dims(36, 0.8f), 28);
    EXPECT_EQ(mss::rotary_dims(16, 0.8f), 12);
    EXPECT_EQ(mss::rotary_dims(16, 1.0f), 16);

    for (int32_t m : {0, 36}) {
        hp.pad_head_dim_to_multiple_of = m;
        EXPECT_EQ(mss::padded_head_dim(hp, 36), 36);
    }
    hp.pad_head_dim_to_multiple_of = 64;
    EXPECT_EQ(mss::padded_head_dim(hp, 36), 64);

    hp.sliding_windows = {16, 2, 16, 1, 0, 0, 1, 3};
    EXPECT_EQ(mss::attention_left_context(hp), 30);  // 15 + 15 + 0 + 0
    EXPECT_EQ(mss::attention_right_context(hp), 3);  // 1 + 0 + 0 + 2
    hp.sliding_windows.clear();
    EXPECT_EQ(mss::attention_left_context(hp), 0);

    std::vector<int32_t> taps;
    for (int32_t i = 0; i < 24; ++i) {
        if (mss::dump_block_index(i, 24)) taps.push_back(i);
    }
    EXPECT_EQ(taps, (std::vector<int32_t>{0, 6, 12, 17, 23}));  // rint(5.75), rint(11.5) ties to even, rint(17.25)
    EXPECT_TRUE(mss::dump_block_index(5, 8));
}

TEST(MoonshineStreamingRules, EncoderWindowFromTheEnvironment) {
    const std::vector<std::pair<const char *, int32_t>> cases = {
        {nullptr, 1024}, {"", 1024}, {"0", 1024}, {"abc", 1024}, {"2000000", 1024}, {"512x", 512}, {"7", 7}};
    for (const auto & [value, W] : cases) {
        ScopedEnv env("TRANSCRIBE_MOONSHINE_STREAMING_ENC_WINDOW", value);
        EXPECT_EQ(mss::encoder_window_frames(), W) << (value ? value : "(unset)");
    }
}

struct Tiny {
    TempDir dir;
    GgufBuilder builder{11};
    ModelPtr model;
    SessionPtr sess;
    streaming_ref::Geometry geometry;

    explicit Tiny(const MoonshineStreamingTiny & spec = {}) {
        modelwriter::build_moonshine_streaming_tiny(builder, spec);
        const std::string path = dir.file("tiny.gguf");
        if (!builder.write(path)) return;
        model = load(path);
        if (model) sess = session(model.get());
        geometry = {int(spec.frame_len), int(spec.enc_d), int(spec.enc_heads), int(spec.enc_head_dim),
                    int(2 * spec.enc_d), int(spec.dec_d), int(spec.dec_heads), int(spec.dec_d),
                    int(modelwriter::k_moonshine_streaming_tiny_vocab), {spec.windows.begin(), spec.windows.end()},
                    int(spec.dec_layers)};
    }
    streaming_ref::Fetch fetch() const {
        return [this](const std::string & name) { return builder.values_of(name); };
    }
};

// Encoder and decoder tolerance: F32 weights; the graphs accumulate in F32 in
// another order than the double-precision reference and evaluate GELU with a
// rational erf (error 5e-7), so values agree to a few 1e-4 after ten
// normalised layers' worth of products.
TEST(MoonshineStreamingNetworks, EncoderMatchesTheScalarModel) {
    for (bool flash : {true, false}) {
        SCOPED_TRACE(flash ? "flash attention" : "plain attention");
        Tiny t;
        ASSERT_NE(t.sess, nullptr);
        auto & s = family(t.sess.get());
        s.enc_flash = flash;
        const std::vector<float> pcm = signal(32 * 11);  // 44 input frames -> 11 encoder frames
        std::vector<float> got;
        int32_t T = 0;
        ASSERT_EQ(mss::encode_window_to_host(s, pcm.data(), static_cast<int64_t>(pcm.size()), false, got, T),
                  TRANSCRIBE_STATUS_OK);
        const streaming_ref::Mat want = streaming_ref::encode(t.geometry, t.fetch(), pcm);
        ASSERT_EQ(T, 11);
        ASSERT_EQ(want.size(), 11u);
        float worst = 0.0f;
        for (int32_t i = 0; i < T; ++i) {
            for (int e = 0; e < 32; ++e) {
                worst = std::max(worst, std::fabs(got[size_t(i) * 32 + size_t(e)] - want[size_t(i)][size_t(e)]));
            }
        }
        EXPECT_LT(worst, 2e-3f);
    }
}

// Matrices stored as Q8_0 go through the product the defaults take for them
// (the int8 one where it takes 8-bit activations, else ggml's, which leaves
// them unpacked) and F16 ones through the float product (bf16, f32 on processors without bfloat16): the six per encoder layer and the frame embedding (kept
// F16 when its rows are too short for Q8_0) are packed at load and their
// copied bytes given back, so a product that still read them would see zeros.
// The encoder's frames stay within the rounding's error of the reference and
// of the plain path over the same file.
TEST(MoonshineStreamingNetworks, PackedEncoderProductsStayWithinTheirRounding) {
    const std::vector<float> pcm = signal(32 * 11);
    for (const engine_test::PackCase & c : engine_test::encoder_pack_cases()) {
        SCOPED_TRACE(c.what);
        MoonshineStreamingTiny spec;
        spec.matrix_type = c.matrix;
        spec.enc_d = 64;  // feed-forward matrices of whole pages, which packing gives back
        spec.enc_head_dim = 32;
        spec.adapter_proj = true;
        GgufBuilder builder{11};
        modelwriter::build_moonshine_streaming_tiny(builder, spec);
        TempDir dir;
        const std::string path = dir.file("tiny.gguf");
        ASSERT_TRUE(builder.write(path));
        const streaming_ref::Geometry geometry = {
            int(spec.frame_len), int(spec.enc_d), int(spec.enc_heads), int(spec.enc_head_dim), int(2 * spec.enc_d),
            int(spec.dec_d), int(spec.dec_heads), int(spec.dec_d), int(modelwriter::k_moonshine_streaming_tiny_vocab),
            {spec.windows.begin(), spec.windows.end()}, int(spec.dec_layers)};
        // Six per layer, the frame embedding (F16 rows: the float product,
        // packed whatever the Q8_0 matrices take) and the adapter's map into
        // the decoder's width.
        engine_test::expect_packed_encoder(
            path, c, 6 * spec.windows.size() / 2 + 2, 1,
            engine_test::packed_count_of<mss::MoonshineStreamingModel>,
            [&](transcribe_model * m, std::vector<float> & got, std::vector<double> & want) {
                SessionPtr sess = session(m);
                int32_t T = 0;
                ASSERT_EQ(mss::encode_window_to_host(family(sess.get()), pcm.data(), static_cast<int64_t>(pcm.size()),
                                                     false, got, T),
                          TRANSCRIBE_STATUS_OK);
                if (!want.empty()) return;
                const auto fetch = [&](const std::string & n) { return builder.values_of(n); };
                for (const auto & row : streaming_ref::encode(geometry, fetch, pcm))
                    want.insert(want.end(), row.begin(), row.end());
            });
    }
}

TEST(MoonshineStreamingNetworks, OneShotTokensMatchTheScalarModel) {
    for (int32_t kv_type : {1, 2}) {
        SCOPED_TRACE(kv_type == 1 ? "F32 cache" : "F16 cache");
        Tiny t;
        ASSERT_NE(t.model, nullptr);
        SessionPtr s = session(t.model.get(), 2, kv_type);
        const std::vector<float> pcm = signal(32 * 12, 300.0f);
        const transcribe_status st = transcribe_run(s.get(), pcm.data(), static_cast<int32_t>(pcm.size()), nullptr);
        ASSERT_TRUE(st == TRANSCRIBE_STATUS_OK || st == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED) << st;
        std::vector<int> got;
        for (const auto & tok : s->tokens) got.push_back(tok.id);

        const auto frames = streaming_ref::adapt(t.geometry, t.fetch(), streaming_ref::encode(t.geometry, t.fetch(), pcm), 0);
        const int budget = mss::token_budget(family(t.model.get()).hp, 12);
        std::vector<int> want = streaming_ref::decode(t.geometry, t.fetch(), frames, budget);
        ASSERT_GE(want.size(), 3u);
        EXPECT_EQ(got, want);
    }
}

TEST(MoonshineStreamingNetworks, PaddedHeadsLeaveResultsUnchanged) {
    MoonshineStreamingTiny padded;
    padded.pad_head_to = 24;  // heads of 16 padded to 24 inside attention
    Tiny a, b(padded);
    ASSERT_NE(a.sess, nullptr);
    ASSERT_NE(b.sess, nullptr);
    const std::vector<float> pcm = signal(32 * 9);
    for (bool flash : {true, false}) {
        std::vector<float> fa, fb;
        int32_t Ta = 0, Tb = 0;
        family(a.sess.get()).enc_flash = family(b.sess.get()).enc_flash = flash;
        ASSERT_EQ(mss::encode_window_to_host(family(a.sess.get()), pcm.data(), 288, false, fa, Ta), 0);
        ASSERT_EQ(mss::encode_window_to_host(family(b.sess.get()), pcm.data(), 288, false, fb, Tb), 0);
        ASSERT_EQ(fa.size(), fb.size());
        for (size_t i = 0; i < fa.size(); ++i) ASSERT_NEAR(fa[i], fb[i], 1e-4f) << i;
    }
    ASSERT_EQ(transcribe_run(a.sess.get(), pcm.data(), 288, nullptr) >= 0, true);
    ASSERT_EQ(transcribe_run(b.sess.get(), pcm.data(), 288, nullptr) >= 0, true);
    EXPECT_EQ(text_of(a.sess.get()), text_of(b.sess.get()));
}

TEST(MoonshineStreamingNetworks, BuildersRefuseBadArguments) {
    Tiny t;
    ASSERT_NE(t.model, nullptr);
    const auto & m = family(t.model.get());
    ggml_init_params ip = {16 * 1024 * 1024, nullptr, true};
    ggml_context * ctx = ggml_init(ip);
    mss::MoonshineStreamingKvCache cache;
    ASSERT_TRUE(mss::kv_cache_init(cache, m.plan.primary, 4, 3, 32, 2, GGML_TYPE_F32));
    struct Case {
        const char * what;
        std::function<bool()> built;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"encoder of no samples", [&] { return mss::build_encoder_graph(ctx, m.w, m.hp, 0, true).graph != nullptr; },
         "moonshine_streaming encoder: invalid arg"},  // the line carries a pointer
        {"encoder below one frame", [&] { return mss::build_encoder_graph(ctx, m.w, m.hp, 7, true).graph != nullptr; },
         "moonshine_streaming encoder: input too short (n_samples=7 → T_enc=0)"},
        {"encoder not padded", [&] { return mss::build_encoder_graph(ctx, m.w, m.hp, 12, true).graph != nullptr; },
         "moonshine_streaming encoder: n_samples=12 not a multiple of frame_len=8 (caller must right-pad before "
         "calling)"},
        {"decoder past the context",
         [&] { return mss::build_decoder_graph_kv(ctx, m.w, m.hp, cache, 1, 4, 3, true, true).graph != nullptr; },
         "moonshine_streaming decoder_kv: n_kv=5 exceeds n_ctx=4"},
        {"batched step without flash",
         [&] {
             mss::MoonshineStreamingKvCache batched;
             const bool ok = mss::kv_cache_init_batched(batched, m.plan.primary, 4, 3, 32, 2, 2, GGML_TYPE_F32);
             const bool built = ok && mss::build_step_graph_batched(ctx, m.w, m.hp, batched, 4, 3, 2, false).graph;
             batched.free();
             return built;
         },
         "moonshine_streaming step(batched): requires flash path"},
        {"cache of another type",
         [&] {
             mss::MoonshineStreamingKvCache c;
             return mss::kv_cache_init(c, m.plan.primary, 4, 3, 32, 2, GGML_TYPE_Q8_0);
         },
         "moonshine_streaming kv_cache: unsupported kv_type=8 (only F16/F32)"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        EXPECT_FALSE(c.built());
        if (c.message.find("invalid arg") != std::string::npos) {
            EXPECT_TRUE(log.contains(c.message)) << log.all();
        } else {
            EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR, c.message)) << log.all();
        }
    }
    cache.free();
    ggml_free(ctx);
}

}  // namespace
