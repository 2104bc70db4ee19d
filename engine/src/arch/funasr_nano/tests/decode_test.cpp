// funasr_nano runs and batch runs on tiny models: how a decode ends (end
// token first, text, repetition, budget) with a decoder chain, too little
// audio, the context check, and batches against single runs (random weights
// and chains, with hotwords and a language).
#include "batch_results.h"
#include "funasr_fixture.h"
#include "qwen_chain.h"

namespace funasr_test {
namespace {

FunAsrNanoTiny chained(const std::vector<int32_t> & path) { return chained_tiny<FunAsrNanoTiny>(path); }

using Item = engine_test::Result;

// The prompt length of an utterance with n audio tokens and no hotwords.
int32_t prompt_length(const transcribe_model * m, int32_t n_audio) {
    const auto & model = static_cast<const fn::FunAsrNanoModel &>(*m);
    std::vector<int32_t> ids;
    int32_t prefix = 0;
    EXPECT_EQ(fn::build_funasr_nano_prompt(model.tok, model.chat, "", nullptr, false, n_audio, ids, prefix),
              TRANSCRIBE_STATUS_OK);
    return static_cast<int32_t>(ids.size());
}

TEST(FunAsrNanoDecode, HowEachDecodeEnds) {
    TempDir dir;
    expect_decode_ends(
        qwen_decode_ends(NL), test_audio(1.0), chain_model(dir, write_model),
        expect_stop_marks<transcribe_session, DecodeEnd>,
        "funasr_nano run: output truncated at 256 tokens — decode reached the generation budget before "
        "end-of-stream; the transcript may be incomplete.",
        0);
}

// A stop asked before the run or between decode steps ends the run with 13
// and no result; the same session then runs to its text again.
TEST(FunAsrNanoDecode, AStopAskedBeforeOrDuringTheDecodeEndsTheRun) {
    TempDir dir;
    ModelPtr m = load_model(write_model(dir, "stop.gguf", chained(with({NL}, "Hi now", {qv::kImEnd}))));
    ASSERT_NE(m, nullptr);
    expect_a_stop_ends_the_decode(m.get(), [](transcribe_session * s, const std::vector<float> & pcm, const StopAt & r) {
        EXPECT_EQ(run_one(s, pcm), (Item{TRANSCRIBE_STATUS_OK, "Hi now"})) << r.name;
    });
}

TEST(FunAsrNanoDecode, TooLittleAudioAndContextChecks) {
    TempDir dir;
    ModelPtr m = load_model(write_model(dir, "m.gguf", chained(with({NL}, "ok", {qv::kImEnd}))));
    ASSERT_NE(m, nullptr);
    SessionPtr s = make_session(m.get());
    {
        LogCapture log;
        EXPECT_EQ(run(s.get(), test_audio(0.02)), TRANSCRIBE_STATUS_INVALID_ARGUMENT);  // 320 samples, no window
        EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR, "funasr_nano run: input too short (n_samples=320 -> T_lfr=0)"));
    }
    // One second: 98 frames, 17 stacked, 3 audio tokens; the prompt must
    // leave 256 tokens of the context.
    const int32_t T = prompt_length(m.get(), 3);
    SessionPtr tight = make_session(m.get(), T + 255);
    LogCapture log;
    EXPECT_EQ(run(tight.get(), test_audio(1.0)), TRANSCRIBE_STATUS_INPUT_TOO_LONG);
    char want[512];
    std::snprintf(want, sizeof want,
                  "funasr_nano run: input too long — 3 audio + %d prompt tokens leave no room for output within the "
                  "%d-token context (need %d). Shorten the audio (see transcribe_capabilities.max_audio_ms) or split "
                  "it into segments.",
                  T - 3, T + 255, T + 256);
    EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR, want)) << log.all();
    SessionPtr fits = make_session(m.get(), T + 256);
    EXPECT_EQ(run_one(fits.get(), test_audio(1.0)), (Item{TRANSCRIBE_STATUS_OK, "ok"}));
    // Hotwords that do not fit beside the audio are dropped, not refused.
    Ask ask;
    ask.terms = {"alpha", "beta"};
    EXPECT_EQ(run_one(fits.get(), test_audio(1.0), ask), (Item{TRANSCRIBE_STATUS_OK, "ok"}));
}

struct BatchCase {
    const char * name;
    ggml_type matrix;
    Ask ask;
};

class FunAsrNanoBatchTypes : public ::testing::TestWithParam<BatchCase> {};

// Random weights: the batch says what single runs say, with its own prompt.
TEST_P(FunAsrNanoBatchTypes, BatchOfThreeEqualsThreeRuns) {
    const BatchCase bc = GetParam();
    TempDir dir;
    FunAsrNanoTiny spec;
    spec.matrix = bc.matrix;
    if (bc.matrix != GGML_TYPE_F32) {
        // Rows of quantised matrices hold whole blocks of 32.
        spec.fsmn = GGML_TYPE_F16;
        spec.num_mels = 32;
        spec.ad_pre_ffn = 64;
    }
    ModelPtr m = load_model(write_model(dir, "m.gguf", spec));
    ASSERT_NE(m, nullptr);
    const std::vector<std::vector<float>> clips = {test_audio(0.45, 1), test_audio(1.6, 2), test_audio(0.2, 3)};
    SessionPtr s = make_session(m.get());
    engine_test::expect_batch_as_single_runs(s.get(), clips, params_of(bc.ask));
}

INSTANTIATE_TEST_SUITE_P(Weights, FunAsrNanoBatchTypes,
                         ::testing::Values(BatchCase{"f32", GGML_TYPE_F32, {}},
                                           BatchCase{"q8_0", GGML_TYPE_Q8_0, {}},
                                           BatchCase{"hotwords_language", GGML_TYPE_F32,
                                                     {"English", {"alpha", "beta"}, TRANSCRIBE_TOGGLE_ON}}),
                         [](const auto & info) { return std::string(info.param.name); });

// A null input or one without a window gets the status its own run would
// give; one too long for the context gets 17; the others decode together.
TEST(FunAsrNanoBatch, BadAndTooLongMarkOnlyTheirOwnResult) {
    TempDir dir;
    ModelPtr m = load_model(write_model(dir, "m.gguf", chained(with({NL}, "ok", {qv::kImEnd}))));
    ASSERT_NE(m, nullptr);
    const std::vector<float> a = test_audio(0.5, 1), tiny = test_audio(0.02, 2), longer = test_audio(3.0, 3);
    const int32_t cap = prompt_length(m.get(), 4) + 256;  // 3 s need 7 audio tokens
    SessionPtr s = make_session(m.get(), cap);
    LogCapture log;
    transcribe_status call;
    EXPECT_EQ(run_batch(s.get(), {a.data(), nullptr, longer.data(), tiny.data(), a.data()},
                        {size_of(a), 400, size_of(longer), size_of(tiny), size_of(a)}, {}, &call),
              (std::vector<Item>{{TRANSCRIBE_STATUS_OK, "ok"},
                                 {TRANSCRIBE_STATUS_INVALID_ARGUMENT, ""},
                                 {TRANSCRIBE_STATUS_INPUT_TOO_LONG, ""},
                                 {TRANSCRIBE_STATUS_INVALID_ARGUMENT, ""},
                                 {TRANSCRIBE_STATUS_OK, "ok"}}));
    EXPECT_EQ(call, TRANSCRIBE_STATUS_OK);
    const int32_t T = prompt_length(m.get(), 7);
    char want[512];
    std::snprintf(want, sizeof want,
                  "funasr_nano run_batch: utterance 2 input too long — 7 audio + %d prompt tokens leave no room for "
                  "output within the %d-token context (need %d). Shorten the audio (see "
                  "transcribe_capabilities.max_audio_ms) or split it.",
                  T - 7, cap, T + 256);
    EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR, want)) << log.all();
    // Every utterance too long: one result each carrying 17, the call succeeds.
    EXPECT_EQ(run_batch(s.get(), {longer.data(), longer.data()}, {size_of(longer), size_of(longer)}, {}, &call),
              (std::vector<Item>{{TRANSCRIBE_STATUS_INPUT_TOO_LONG, ""}, {TRANSCRIBE_STATUS_INPUT_TOO_LONG, ""}}));
    EXPECT_EQ(call, TRANSCRIBE_STATUS_OK);
}

// Hotwords that fit beside short audio but not beside the long one send the
// whole batch through single runs, each fitting its own hotwords.
TEST(FunAsrNanoBatch, HotwordsThatDoNotFitEveryUtteranceRunSerially) {
    TempDir dir;
    ModelPtr m = load_model(write_model(dir, "m.gguf", chained(with({NL}, "ok", {qv::kImEnd}))));
    ASSERT_NE(m, nullptr);
    const auto & model = static_cast<const fn::FunAsrNanoModel &>(*m);
    Ask ask;
    ask.terms = {"alpha"};
    const transcribe_run_params rp = params_of(ask);
    transcribe::prompting::FittedPrompt hot;
    ASSERT_EQ(fn::fit_hotwords(model.tok, &rp, 4096, "t", hot), TRANSCRIBE_STATUS_OK);
    const int32_t hot_ids = static_cast<int32_t>(hot.term_ids.size());
    // Room for the hotwords beside 1 audio token, not beside 7.
    const int32_t cap = 304 + 1 + hot_ids + 2;
    SessionPtr s = make_session(m.get(), cap);
    const std::vector<float> a = test_audio(0.3, 1), longer = test_audio(3.0, 2);
    const Item first = run_one(s.get(), a, ask), second = run_one(s.get(), longer, ask);
    LogCapture log;
    EXPECT_EQ(run_batch(s.get(), {a.data(), longer.data()}, {size_of(a), size_of(longer)}, ask),
              (std::vector<Item>{first, second}));
    // The single runs dropped the hotwords for the long utterance only.
    EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_WARN,
                             "funasr_nano run: dropped 1 of 1 vocabulary terms (prompt budget: " +
                                 std::to_string(cap - 7 - 304) + " tokens)"))
        << log.all();
}

// Budget and repetition stops inside a batch keep what single runs keep.
TEST(FunAsrNanoBatch, BudgetAndRepetitionInABatch) {
    TempDir dir;
    expect_batch_stops_as_single_runs<transcribe_session>(
        qwen_stopping_paths(NL), chain_model(dir, write_model));
}

}  // namespace
}  // namespace funasr_test
