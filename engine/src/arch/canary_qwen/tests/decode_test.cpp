// canary_qwen runs and batch runs on tiny models: how a decode ends (end
// token first, text, repetition, budget) with a decoder chain, the context
// check, and batches against single runs (random weights and chains).
#include "batch_results.h"
#include "canary_fixture.h"
#include "qwen_chain.h"

namespace canary_test {
namespace {

CanaryQwenTiny chained(const std::vector<int32_t> & path) { return chained_tiny<CanaryQwenTiny>(path); }

using Item = engine_test::Result;

TEST(CanaryQwenDecode, HowEachDecodeEnds) {
    TempDir dir;
    expect_decode_ends(
        qwen_decode_ends(NL), test_audio(1.0), chain_model(dir, write_model),
        expect_stop_marks<transcribe_session, DecodeEnd>,
        "canary_qwen run: output truncated at 256 tokens — decode reached the generation budget before "
        "end-of-stream; the transcript may be incomplete.");
}

// A stop asked before the run or between decode steps ends the run with 13
// and no result; the same session then runs to its text again.
TEST(CanaryQwenDecode, AStopAskedBeforeOrDuringTheDecodeEndsTheRun) {
    TempDir dir;
    ModelPtr m = load_model(write_model(dir, "stop.gguf", chained(with({NL}, "Hi now", {qv::kImEnd}))));
    ASSERT_NE(m, nullptr);
    expect_a_stop_ends_the_decode(m.get(), [](transcribe_session * s, const std::vector<float> & pcm, const StopAt & r) {
        EXPECT_EQ(run_one(s, pcm), (Item{TRANSCRIBE_STATUS_OK, "Hi now"})) << r.name;
    });
}

// The prompt holds 45 fixed tokens here (one byte per token) and 13 audio
// tokens for one second: 58 + 256 exceeds a context of 300.
TEST(CanaryQwenDecode, PromptMustLeaveRoomForTheOutput) {
    TempDir dir;
    ModelPtr m = load_model(write_model(dir, "m.gguf", chained({NL, 'o', 'k', qv::kImEnd})));
    ASSERT_NE(m, nullptr);
    SessionPtr s = make_session(m.get(), 300);
    LogCapture log;
    EXPECT_EQ(run(s.get(), test_audio(1.0)), TRANSCRIBE_STATUS_INPUT_TOO_LONG);
    EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR,
                             "canary_qwen run: input too long — 13 audio + 45 prompt tokens leave no room for output "
                             "within the 300-token context (need 314). Shorten the audio (see "
                             "transcribe_capabilities.max_audio_ms) or split it into segments."))
        << log.all();
    SessionPtr ok = make_session(m.get(), 320);
    EXPECT_EQ(run_one(ok.get(), test_audio(1.0)), (Item{TRANSCRIBE_STATUS_OK, "ok"}));
}

class CanaryQwenBatchTypes : public ::testing::TestWithParam<ggml_type> {};

// Random weights (F32, or the Q8_0 linears and F16 convolutions of the real
// files): the batch says what single runs say.
TEST_P(CanaryQwenBatchTypes, BatchOfThreeEqualsThreeRuns) {
    TempDir dir;
    CanaryQwenTiny spec;
    spec.matrix = GetParam();
    if (spec.matrix != GGML_TYPE_F32) spec.kernel = GGML_TYPE_F16;
    ModelPtr m = load_model(write_model(dir, "m.gguf", spec));
    ASSERT_NE(m, nullptr);
    const std::vector<std::vector<float>> clips = {test_audio(0.45, 1), test_audio(1.1, 2), test_audio(0.2, 3)};
    SessionPtr s = make_session(m.get());
    engine_test::expect_batch_as_single_runs(s.get(), clips, params_of({}));
}

INSTANTIATE_TEST_SUITE_P(Weights, CanaryQwenBatchTypes, ::testing::Values(GGML_TYPE_F32, GGML_TYPE_Q8_0),
                         [](const auto & info) { return std::string(ggml_type_name(info.param)); });

TEST(CanaryQwenBatch, MissingInputAndTooLongMarkOnlyTheirOwnResult) {
    TempDir dir;
    ModelPtr m = load_model(write_model(dir, "m.gguf", chained({NL, 'o', 'k', qv::kImEnd})));
    ASSERT_NE(m, nullptr);
    const std::vector<float> a = test_audio(0.5, 1), longer = test_audio(3.0, 2);
    SessionPtr s = make_session(m.get(), 320);
    LogCapture log;
    transcribe_status call;
    EXPECT_EQ(run_batch(s.get(), {a.data(), nullptr, longer.data(), a.data()},
                        {static_cast<int32_t>(a.size()), 400, static_cast<int32_t>(longer.size()),
                         static_cast<int32_t>(a.size())},
                        {}, &call),
              (std::vector<Item>{{TRANSCRIBE_STATUS_OK, "ok"},
                                 {TRANSCRIBE_STATUS_INVALID_ARGUMENT, ""},
                                 {TRANSCRIBE_STATUS_INPUT_TOO_LONG, ""},
                                 {TRANSCRIBE_STATUS_OK, "ok"}}));
    EXPECT_EQ(call, TRANSCRIBE_STATUS_OK);
    EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR,
                             "canary_qwen run_batch: utterance 2 input too long — 38 audio + 45 prompt tokens leave no "
                             "room for output within the 320-token context (need 339). Shorten the audio (see "
                             "transcribe_capabilities.max_audio_ms) or split it."))
        << log.all();
    // Every utterance too long: one result each carrying 17, the call succeeds.
    EXPECT_EQ(run_batch(s.get(), {longer.data(), longer.data()},
                        {static_cast<int32_t>(longer.size()), static_cast<int32_t>(longer.size())}, {}, &call),
              (std::vector<Item>{{TRANSCRIBE_STATUS_INPUT_TOO_LONG, ""}, {TRANSCRIBE_STATUS_INPUT_TOO_LONG, ""}}));
    EXPECT_EQ(call, TRANSCRIBE_STATUS_OK);
}

// The shortest utterance decodes with the longest one's budget: a budget stop
// of the batch keeps the same 256 tokens as single runs of short audio.
TEST(CanaryQwenBatch, BudgetAndRepetitionInABatch) {
    TempDir dir;
    expect_batch_stops_as_single_runs<transcribe_session>(
        qwen_stopping_paths(NL), chain_model(dir, write_model));
}

}  // namespace
}  // namespace canary_test
