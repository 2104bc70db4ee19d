// The cohere batch run: the serial fallback on CPU-class back ends (and for
// one utterance, or without flash attention), the batched decode on a
// GPU-class back end against single runs, and per-utterance refusals.
#include "cohere_fixture.h"
#include "decoder_batch.h"

namespace cohere_test {
namespace {

namespace co = transcribe::cohere;

using Batch = engine_test::DecoderBatch;

// An empty utterance goes in as a null pointer.
Batch run_batch(transcribe_session * s, const std::vector<std::vector<float>> & items, LogCapture & log,
                const transcribe_run_params * params = nullptr) {
    return engine_test::run_decoder_batch("cohere", s, items, log, params);
}

// Each utterance's result set equals a single run of it on a fresh session.
void expect_equals_single_runs(transcribe_model * model, const std::vector<std::vector<float>> & items,
                               const Batch & b, int32_t n_ctx) {
    engine_test::expect_decoder_batch_equals_single_runs(model, items, b, n_ctx);
}

// Three different lengths, 0.375 s, 1 s and about 0.56 s at 16 kHz, with the longest in the
// middle, so a batch cannot treat its members as equally long. Built once and shared, so tests
// that add an utterance work on a copy.
const std::vector<std::vector<float>> & items() {
    static const std::vector<std::vector<float>> v = {signal(6000), signal(16000, 150.0f), signal(9000, 310.0f)};
    return v;
}

TEST(CohereBatch, CpuPlansRunEachUtteranceAlone) {
    TempDir dir;
    ModelPtr m = load(write_model(dir, "m.gguf", mw::tiny_plan()), nullptr, TRANSCRIBE_BACKEND_CPU);
    SessionPtr s = session(m.get());
    std::vector<std::vector<float>> with_null = items();
    // The empty utterance goes between two real ones, so a result stored under the wrong index
    // would show up in the comparison.
    with_null.insert(with_null.begin() + 1, std::vector<float>{});
    LogCapture log;
    const Batch b = run_batch(s.get(), with_null, log);
    EXPECT_FALSE(b.batched);
    expect_equals_single_runs(m.get(), with_null, b, 0);
}

TEST(CohereBatch, BatchedDecodeEqualsSingleRuns) {
    TempDir dir;
    // The cases cover different ways for a decode to end. With n_ctx at 30 the ten prompt tokens
    // leave 20 positions, so the forced repetition has to stop on the budget; forcing the end
    // token covers a transcript that stops at once.
    const struct {
        const char * what;
        modelwriter::aed::Plan plan;
        int32_t n_ctx;
    } cases[] = {
        {"random weights", mw::tiny_plan(), 0},
        {"forced repetition", forcing(mw::kHello), 0},
        {"forced budget stop", forcing(mw::kHello), 30},
        {"end first", forcing(mw::kEnd), 0},
    };
    // Created before any model, so it is there when the models load and is destroyed after them.
    FakeGpu gpu;
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        // Each case writes to the same path. The model and session of the previous case are
        // already gone by then, since they live inside the loop body.
        ModelPtr m = load(write_model(dir, "m.gguf", c.plan));
        ASSERT_NE(m, nullptr);
        SessionPtr s = session(m.get(), 1, 0, c.n_ctx);
        std::vector<std::vector<float>> with_null = items();
        with_null.push_back(std::vector<float>{});
        LogCapture log;
        const Batch b = run_batch(s.get(), with_null, log);
        // Without this check the comparison below could pass on the serial path and prove nothing
        // about the batched one.
        EXPECT_TRUE(b.batched);
        expect_equals_single_runs(m.get(), with_null, b, c.n_ctx);
    }
}

TEST(CohereBatch, SerialWhenOneUtteranceOrNoFlash) {
    TempDir dir;
    FakeGpu gpu;
    const std::string path = write_model(dir, "m.gguf", mw::tiny_plan());
    {
        // The GPU-class back end is present here, so the single utterance is the only reason left
        // to run serially.
        ModelPtr m = load(path);
        SessionPtr s = session(m.get());
        LogCapture log;
        const Batch b = run_batch(s.get(), {items()[0]}, log);
        EXPECT_FALSE(b.batched);
        EXPECT_EQ(b.results.size(), 1u);
    }
    // Set before the second load and session, so both are made with flash attention off. Three
    // utterances on the same back end would otherwise be batched.
    ScopedEnv no_flash("TRANSCRIBE_NO_FLASH", "1");
    ModelPtr m = load(path);
    SessionPtr s = session(m.get());
    LogCapture log;
    const Batch b = run_batch(s.get(), items(), log);
    EXPECT_FALSE(b.batched);
    expect_equals_single_runs(m.get(), items(), b, 0);
}

TEST(CohereBatch, TooLongUtterancesAndMissingLanguages) {
    TempDir dir;
    FakeGpu gpu;
    modelwriter::aed::Plan plan = mw::tiny_plan();
    plan.pos_emb_max_len = 8;  // 64 mel frames: 0.64 s
    ModelPtr m = load(write_model(dir, "m.gguf", plan));
    SessionPtr s = session(m.get());
    {
        LogCapture log;
        // At 10 ms per mel frame, 6000 samples are about 38 frames, or 5 after subsampling by 8,
        // which fits the 8 positions. 16000 samples are about 100 frames, or 13, which does not.
        const Batch b = run_batch(s.get(), {signal(6000), signal(16000)}, log);
        // A refused utterance does not fail the batch: the call returns OK and the refusal is
        // found in that utterance's own status.
        ASSERT_EQ(b.status, TRANSCRIBE_STATUS_OK);
        ASSERT_EQ(b.results.size(), 2u);
        EXPECT_TRUE(b.results[0].has_result);
        EXPECT_EQ(b.results[1].status, TRANSCRIBE_STATUS_INPUT_TOO_LONG);
        EXPECT_FALSE(b.results[1].has_result);
        // Exactly one error line, with the index counted from zero. The limit of 0.64 s appears
        // rounded as ~1 s.
        EXPECT_EQ(log.errors(), std::vector<std::string>{"cohere run_batch: utterance 1 too long — 13 encoder frames "
                                                         "exceed the 8 the model supports (~1 s max). See "
                                                         "transcribe_capabilities.max_audio_ms."});
    }
    {
        LogCapture log;
        // Nothing is left to decode here, and the call still returns OK with one status per
        // utterance.
        const Batch b = run_batch(s.get(), {signal(16000), signal(20000)}, log);
        ASSERT_EQ(b.status, TRANSCRIBE_STATUS_OK);
        ASSERT_EQ(b.results.size(), 2u);
        for (const auto & r : b.results) EXPECT_EQ(r.status, TRANSCRIBE_STATUS_INPUT_TOO_LONG);
    }
    {
        transcribe_run_params p;
        transcribe_run_params_init(&p);
        // Becomes the text "<|auto|>", which this vocabulary does not hold, so no prompt can be
        // built.
        p.language = "auto";
        LogCapture log;
        const Batch b = run_batch(s.get(), items(), log, &p);
        // The prompt is shared by all utterances, so its failure refuses the whole batch and
        // leaves no results, unlike a single utterance that is too long.
        EXPECT_EQ(b.status, TRANSCRIBE_STATUS_INVALID_ARGUMENT);
        EXPECT_TRUE(b.results.empty());
        // The batch prompt callback reports through the status alone; an added log line there
        // would break this expectation.
        EXPECT_TRUE(log.errors().empty()) << log.all();
    }
}

}  // namespace
}  // namespace cohere_test
