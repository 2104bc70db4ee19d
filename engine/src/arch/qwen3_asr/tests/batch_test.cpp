// qwen3_asr batch transcription: a batch equals the same utterances run one
// by one (batched path and serial path alike); per-utterance failures (no
// input, too long) only mark their own result; budget stops keep the text.
#include "batch_results.h"
#include "qwen3_fixture.h"

namespace qwen3_test {
namespace {

using modelwriter::chain_path;

// What one utterance produced, as seen through the public calls. Equality covers the status, both
// texts and the language, so comparing two vectors of items compares whole batches.
struct Item {
    transcribe_status status;
    std::string text, raw, language;
    bool operator==(const Item & o) const {
        return status == o.status && text == o.text && raw == o.raw && language == o.language;
    }
};

std::ostream & operator<<(std::ostream & os, const Item & i) {
    return os << "{" << i.status << ", \"" << i.text << "\", \"" << i.language << "\"}";
}

// The result the session holds, read once it is selected or run.
Item read_item(transcribe_session * s, transcribe_status status) {
    Item it{};
    it.status = status;
    it.text = transcribe_full_text(s);
    it.raw = transcribe_raw_text(s);
    // The detected language may be null, and a std::string must not be built from a null pointer.
    it.language = transcribe_detected_language(s) ? transcribe_detected_language(s) : "";
    return it;
}

// pcm and counts run in parallel, one entry for each utterance. The status of the call itself goes
// to call if that is given, apart from the status inside each item.
std::vector<Item> run_batch(transcribe_session * s, const std::vector<const float *> & pcm,
                            const std::vector<int32_t> & counts, transcribe_status * call = nullptr) {
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    rp.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    return engine_test::run_batch(s, pcm, counts, rp, call, read_item);
}

// The run is an argument, so it has finished before read_item reads the session.
Item run_one(transcribe_session * s, const std::vector<float> & pcm) { return read_item(s, run(s, pcm)); }

// Three different lengths, so that the batch has to deal with uneven utterances. The vectors are
// static because the tests pass their data pointers on.
const std::vector<std::vector<float>> & clips() {
    static const std::vector<std::vector<float>> c = {test_audio(0.45, 1), test_audio(1.1, 2), test_audio(0.2, 3)};
    return c;
}

class Qwen3AsrBatchTypes : public ::testing::TestWithParam<ggml_type> {};

// Random weights (F32, or the Q8_0 matrices and F16 kernels of the real
// files): the outputs are whatever the model says, repetition included; the
// batch must say the same for each utterance.
TEST_P(Qwen3AsrBatchTypes, BatchOfThreeEqualsThreeRuns) {
    TempDir dir;
    Qwen3AsrTiny spec;
    spec.matrix = GetParam();
    // Q8_0 stores rows in blocks of 32 values, and a row of conv_out is as long as the channels
    // times the mel rows left. With 16 channels any even number of rows divides evenly.
    if (spec.matrix != GGML_TYPE_F32) spec.kernel = GGML_TYPE_F16, spec.conv_channels = 16;
    ModelPtr m = load_model(write_model(dir, "m.gguf", spec));
    ASSERT_NE(m, nullptr);
    SessionPtr s = make_session(m.get());
    std::vector<Item> single;
    // The single runs and the batch share one session, so state left behind by an earlier run
    // would show up as a difference.
    for (const auto & c : clips()) single.push_back(run_one(s.get(), c));
    const std::vector<const float *> ptrs = {clips()[0].data(), clips()[1].data(), clips()[2].data()};
    const std::vector<int32_t> counts = {static_cast<int32_t>(clips()[0].size()), static_cast<int32_t>(clips()[1].size()),
                                         static_cast<int32_t>(clips()[2].size())};
    transcribe_status call;
    EXPECT_EQ(run_batch(s.get(), ptrs, counts, &call), single);
    EXPECT_EQ(call, TRANSCRIBE_STATUS_OK);
    // The serial path (decoder without flash attention, whose rounding
    // differs) against one-by-one runs of the same session kind.
    engine_test::ScopedEnv no_flash("TRANSCRIBE_NO_FLASH", "1");
    // Made after the variable is set; the check that follows confirms that this session did turn
    // flash attention off.
    SessionPtr serial = make_session(m.get());
    EXPECT_FALSE(static_cast<qa::QwenAsrSession &>(*serial).dec_flash);
    std::vector<Item> plain;
    for (const auto & c : clips()) plain.push_back(run_one(serial.get(), c));
    EXPECT_EQ(run_batch(serial.get(), ptrs, counts), plain);
}

// The type name becomes the suffix of the test name, so a failure shows which weights it came
// from.
INSTANTIATE_TEST_SUITE_P(Weights, Qwen3AsrBatchTypes, ::testing::Values(GGML_TYPE_F32, GGML_TYPE_Q8_0),
                         [](const auto & info) { return std::string(ggml_type_name(info.param)); });

// Two good utterances stand around a null one and an overlong one. Results must stay at their own
// index, and the last utterance must still be transcribed after the two failures.
TEST(Qwen3AsrBatch, MissingInputAndTooLongMarkOnlyTheirOwnResult) {
    TempDir dir;
    ModelPtr m = load_model(write_model(dir, "ok.gguf", [] {
        Qwen3AsrTiny t;
        // Without a language hint the prompt ends in a newline, so the chain starts there and
        // gives "o", "k" and then the end token.
        t.decoder.chain = chain_path({NL, 'o', 'k', qv::kImEnd});
        return t;
    }()));
    ASSERT_NE(m, nullptr);
    const std::vector<float> & a = clips()[0], & b = clips()[2];
    const std::vector<float> longer = test_audio(3.0, 4);  // 38 audio tokens
    // A context of 300 less the 271 tokens for the fixed prompt and the output leaves 29 for
    // audio. The short clips fit, the 38 tokens of the long one do not.
    SessionPtr s = make_session(m.get(), 300);
    LogCapture log;
    transcribe_status call;
    // The null input comes with a count of 160, so it is the missing pointer and not an empty
    // length that has to be caught.
    const std::vector<Item> got =
        run_batch(s.get(), {a.data(), nullptr, longer.data(), b.data()},
                  {static_cast<int32_t>(a.size()), 160, static_cast<int32_t>(longer.size()), static_cast<int32_t>(b.size())},
                  &call);
    EXPECT_EQ(call, TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], (Item{TRANSCRIBE_STATUS_OK, "ok", "ok", ""}));
    EXPECT_EQ(got[1], (Item{TRANSCRIBE_STATUS_INVALID_ARGUMENT, "", "", ""}));
    EXPECT_EQ(got[2], (Item{TRANSCRIBE_STATUS_INPUT_TOO_LONG, "", "", ""}));
    EXPECT_EQ(got[3], (Item{TRANSCRIBE_STATUS_OK, "ok", "ok", ""}));
    // The index in the message counts from zero over the whole batch, the null utterance included.
    EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR,
                             "qwen3_asr run_batch: utterance 2 input too long — 38 audio tokens, at most 29 fit the "
                             "context with the prompt and output. See transcribe_capabilities.max_audio_ms."))
        << log.all();
    EXPECT_FALSE(s->output_truncated);

    // Every utterance too long: one empty result each, the call succeeds.
    const std::vector<Item> none =
        run_batch(s.get(), {longer.data(), longer.data()},
                  {static_cast<int32_t>(longer.size()), static_cast<int32_t>(longer.size())}, &call);
    EXPECT_EQ(call, TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(none.size(), 2u);
    for (const Item & i : none) EXPECT_EQ(i.status, TRANSCRIBE_STATUS_INPUT_TOO_LONG);
}

// Both stops give a status other than OK, yet the text must be there, in a batch just as in a
// single run.
TEST(Qwen3AsrBatch, BudgetAndRepetitionStopsKeepTheirText) {
    TempDir dir;
    const std::vector<int32_t> cycle = endless_path(NL);
    // The lengths are in bytes, one for each token here. The endless path runs to the budget of
    // 256, while a, b, a, b and so on is cut back to one copy of the repeated block, "ab".
    struct Row {
        std::vector<int32_t> path;
        transcribe_status status;
        size_t length;
    } rows[] = {{cycle, TRANSCRIBE_STATUS_OUTPUT_TRUNCATED, 256}, {{NL, 'a', 'b', 'a'}, TRANSCRIBE_STATUS_OUTPUT_REPETITION, 2}};
    int k = 0;
    for (const Row & r : rows) {
        Qwen3AsrTiny t;
        t.decoder.chain = chain_path(r.path);
        ModelPtr m = load_model(write_model(dir, "r" + std::to_string(k++) + ".gguf", t));
        ASSERT_NE(m, nullptr);
        SessionPtr s = make_session(m.get());
        // Run alone first, then as the second entry of a batch: the clip in front of it must not
        // change its result.
        const Item single = run_one(s.get(), clips()[1]);
        const std::vector<Item> got = run_batch(s.get(), {clips()[0].data(), clips()[1].data()},
                                                {static_cast<int32_t>(clips()[0].size()),
                                                 static_cast<int32_t>(clips()[1].size())});
        ASSERT_EQ(got.size(), 2u);
        // The chain ignores the audio, so both clips must end in the same way despite their
        // different lengths.
        for (const Item & i : got) {
            EXPECT_EQ(i.status, r.status);
            EXPECT_EQ(i.text.size(), r.length);
        }
        EXPECT_EQ(got[1], single);
        // The flag is set for a repetition stop as well as for a spent budget.
        EXPECT_TRUE(s->output_truncated);
    }
}

}  // namespace
}  // namespace qwen3_test
