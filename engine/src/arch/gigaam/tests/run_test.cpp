// Whole gigaam runs: both heads on a model forced to known tokens, the window
// plan and windowed encoding of long input, aborts, a model without blocks
// and the release of large scratch buffers.
#include <gtest/gtest.h>

#include "gigaam_fixture.h"

namespace gigaam_test {
namespace {

// Tones at 1 s (band 0), 2 s (band 1) and 3 s (band 0 again); each tone's
// first encoder frame is the one whose mel frame 4t lies inside it.
const std::vector<Tone> k_tones = {{16000, 24000, 500.0}, {32000, 36160, 4000.0}, {48000, 52160, 500.0}};

TEST(GigaamRun, ForcedHeadsGiveKnownTokensAndTimes) {
    struct Case {
        const char * head;
        std::vector<Tok> want;
    };
    const Case cases[] = {
        {"rnnt", {{kTokA, 1000, 1040}, {kTokB, 2000, 2040}, {kTokA, 3000, 3040}}},
        {"ctc", {{kTokA, 1000, 1040}, {kTokB, 2000, 2040}, {kTokA, 3000, 3040}}},
    };
    TempDir dir;
    const std::vector<float> x = tones(64000, k_tones);
    for (const Case & c : cases) {
        ModelPtr model = load(write_model(dir, forced_plan(c.head), std::string(c.head) + ".gguf"));
        ASSERT_TRUE(model) << c.head;
        SessionPtr s = session(model.get());
        ASSERT_EQ(transcribe_run(s.get(), x.data(), int32_t(x.size()), nullptr), TRANSCRIBE_STATUS_OK) << c.head;
        EXPECT_EQ(tokens_of(s.get()), c.want) << c.head;
        // The pieces are "▁t1", "▁t2": the raw text keeps its leading blank,
        // the full text loses exactly one.
        EXPECT_STREQ(transcribe_raw_text(s.get()), " t1 t2 t1") << c.head;
        EXPECT_STREQ(transcribe_full_text(s.get()), "t1 t2 t1") << c.head;
        EXPECT_EQ(transcribe_returned_timestamp_kind(s.get()), TRANSCRIBE_TIMESTAMPS_TOKEN);
        transcribe_token t;
        transcribe_token_init(&t);
        ASSERT_EQ(transcribe_get_token(s.get(), 1, &t), TRANSCRIBE_STATUS_OK);
        EXPECT_STREQ(t.text, "\xE2\x96\x81t2");

        // Silence: a result without tokens.
        const std::vector<float> quiet(32000, 0.0f);
        ASSERT_EQ(transcribe_run(s.get(), quiet.data(), 32000, nullptr), TRANSCRIBE_STATUS_OK);
        EXPECT_TRUE(tokens_of(s.get()).empty());
        EXPECT_STREQ(transcribe_full_text(s.get()), "");
        EXPECT_TRUE(session_of(s.get()).has_result);
    }
}

// A predictor of two LSTM layers feeds layer 0's output through layer 1. A
// second layer that copies the remembered-token units keeps the forced
// result; one that inverts them lifts the hold-back, so tokens repeat.
TEST(GigaamRun, StackedPredictorLayers) {
    TempDir dir;
    const std::vector<float> x = tones(64000, k_tones);
    auto run_with_second_layer = [&](float gain) {
        mw::Plan plan = forced_plan("rnnt");
        const int64_t H = plan.pred_hidden;
        plan.pred_layers = 2;
        std::vector<float> wx(size_t(H * 4 * H), 0.0f);
        wx[size_t((2 * H + 0) * H + 0)] = gain;
        wx[size_t((2 * H + 1) * H + 1)] = gain;
        plan.values["pred.lstm.1.Wx"] = wx;
        plan.values["pred.lstm.1.Wh"] = std::vector<float>(size_t(H * 4 * H), 0.0f);
        plan.values["pred.lstm.1.bias"] = plan.values["pred.lstm.0.bias"];
        ModelPtr model = load(write_model(dir, plan, "two.gguf"));
        EXPECT_TRUE(model);
        if (!model) return std::vector<Tok>{};
        SessionPtr s = session(model.get());
        EXPECT_EQ(transcribe_run(s.get(), x.data(), int32_t(x.size()), nullptr), TRANSCRIBE_STATUS_OK);
        return tokens_of(s.get());
    };
    EXPECT_EQ(run_with_second_layer(5.0f), (std::vector<Tok>{{kTokA, 1000, 1040}, {kTokB, 2000, 2040}, {kTokA, 3000, 3040}}));
    EXPECT_GT(run_with_second_layer(-5.0f).size(), 30u);
}

TEST(GigaamRun, WindowPlan) {
    struct Case {
        int32_t n;
        std::vector<int32_t> plan;
    };
    const Case cases[] = {
        {1, {}}, {625, {}}, {626, {0, 313, 626}}, {1050, {0, 525, 1050}}, {1051, {0, 350, 700, 1051}},
    };
    for (const Case & c : cases) EXPECT_EQ(gg::plan_windows(c.n), c.plan) << c.n;
}

// 2,501 mel frames: 626 encoder frames in two windows. Each window's core
// equals the encoder run on that window's mel slice alone: window 0 encodes
// mel frames [0, 1452) and keeps 0..312, window 1 mel frames [1052, 2501)
// and keeps 313..625.
TEST(GigaamRun, LongInputIsEncodedInWindows) {
    TempDir dir;
    ModelPtr model = load(write_model(dir, mw::Plan{}));
    ASSERT_TRUE(model);
    const gg::GigaamModel & m = model_of(model.get());
    SessionPtr s = session(model.get());
    const std::vector<float> x = audio(size_t(2500) * 160 + 320, 5);
    ASSERT_EQ(transcribe_run(s.get(), x.data(), int32_t(x.size()), nullptr), TRANSCRIBE_STATUS_OK);
    gg::GigaamSession & gs = session_of(s.get());
    const int32_t frames = 2501, M = m.hp.num_mels, D = m.hp.d_model;
    ASSERT_EQ(gs.mel.size(), size_t(frames) * size_t(M));
    ASSERT_EQ(gs.enc_out.size(), size_t(626) * size_t(D));
    struct Window {
        int32_t mel_from, mel_len, keep_from, keep_to, left;
    };
    for (const Window w : {Window{0, 1452, 0, 313, 0}, Window{1052, 1449, 313, 626, 263}}) {
        std::vector<float> slice(size_t(M) * size_t(w.mel_len));
        for (int32_t b = 0; b < M; ++b) {
            std::copy_n(gs.mel.begin() + b * frames + w.mel_from, w.mel_len, slice.begin() + b * w.mel_len);
        }
        const Mat ref = reference_encoder(m, slice.data(), w.mel_len);
        ASSERT_EQ(ref.size(), 363u);
        const Mat core(ref.begin() + (w.keep_from - w.left), ref.begin() + (w.keep_to - w.left));
        expect_close(gs.enc_out.data() + size_t(w.keep_from) * size_t(D), core, 2e-4, 2e-4, "window core");
    }
}

bool abort_now(void *) { return true; }

TEST(GigaamRun, AbortsAndRefusals) {
    TempDir dir;
    ModelPtr model = load(write_model(dir, mw::Plan{}));
    ASSERT_TRUE(model);
    SessionPtr s = session(model.get());
    const std::vector<float> x = audio(16000);
    transcribe_session_set_abort_callback(s.get(), abort_now, nullptr);
    EXPECT_EQ(transcribe_run(s.get(), x.data(), 16000, nullptr), TRANSCRIBE_STATUS_ABORTED);
    EXPECT_TRUE(session_of(s.get()).aborted);
    transcribe_session_set_abort_callback(s.get(), nullptr, nullptr);
    EXPECT_EQ(transcribe_run(s.get(), x.data(), 16000, nullptr), TRANSCRIBE_STATUS_OK);

    // Fewer samples than one window.
    EXPECT_EQ(transcribe_run(s.get(), x.data(), 319, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(gg::run(nullptr, x.data(), 16000, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(gg::run(s.get(), nullptr, 16000, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
}

TEST(GigaamRun, ModelWithoutBlocksLoadsButCannotRun) {
    TempDir dir;
    mw::Plan plan;
    plan.n_layers = 0;
    ModelPtr model = load(write_model(dir, plan));
    ASSERT_TRUE(model);
    SessionPtr s = session(model.get());
    const std::vector<float> x = audio(16000);
    engine_test::expect_run_logs(s.get(), x.data(), 16000, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
                                 "gigaam: rnnt.encoded missing");
}

TEST(GigaamRun, ScratchReleaseFreesOnlyLargeBuffers) {
    TempDir dir;
    ModelPtr model = load(write_model(dir, mw::Plan{}));
    ASSERT_TRUE(model);
    SessionPtr s = session(model.get());
    gg::GigaamSession & gs = session_of(s.get());
    const std::vector<float> x = audio(16000);
    ASSERT_EQ(transcribe_run(s.get(), x.data(), 16000, nullptr), TRANSCRIBE_STATUS_OK);
    const std::vector<Tok> before = tokens_of(s.get());
    const std::vector<float> enc_before = gs.enc_out;
    gs.mel.reserve(gg::k_scratch_keep_bytes / sizeof(float) + 1);    // just above 4 MiB
    gs.slice.reserve(gg::k_scratch_keep_bytes / sizeof(float));      // exactly 4 MiB
    gs.release_scratch();
    EXPECT_EQ(gs.mel.capacity(), 0u);
    EXPECT_EQ(gs.slice.capacity(), gg::k_scratch_keep_bytes / sizeof(float));
    EXPECT_GT(gs.enc_out.capacity(), 0u);
    EXPECT_EQ(gs.last_out, nullptr);
    ASSERT_EQ(transcribe_run(s.get(), x.data(), 16000, nullptr), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(tokens_of(s.get()), before);
    EXPECT_EQ(gs.enc_out, enc_before);
}

}  // namespace
}  // namespace gigaam_test
