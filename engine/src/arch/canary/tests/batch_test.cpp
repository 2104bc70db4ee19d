// The canary batch run: the serial fallback on this CPU-only machine, the
// batched decode on a GPU-class back end against single runs, the prefix that
// only the serial path uses, and the refusals of the whole call.
#include "canary_fixture.h"
#include "decoder_batch.h"

namespace canary_test {
namespace {

using Batch = engine_test::DecoderBatch;

// Fixes the family name for the shared helper and lets tests without special parameters pass null.
Batch run_batch(transcribe_session * s, const std::vector<std::vector<float>> & items, LogCapture & log,
                const transcribe_run_params * params = nullptr) {
    return engine_test::run_decoder_batch("canary", s, items, log, params);
}

// Unequal lengths make the batch handle padding, and the empty second item checks that an
// utterance without audio does not disturb its neighbours. The static is built once, so the
// returned reference stays valid for both the batch and the single runs.
const std::vector<std::vector<float>> & items() {
    static const std::vector<std::vector<float>> v = {signal(6000), {}, signal(16000, 150.0f), signal(9000, 310.0f)};
    return v;
}

// n_ctx has to be the value the batch session was opened with; a different context could cut the
// single runs at another length and make equal decoders look different.
void expect_equals_single_runs(transcribe_model * model, const Batch & b, int32_t n_ctx,
                               const transcribe_run_params * params = nullptr) {
    engine_test::expect_decoder_batch_equals_single_runs(model, items(), b, n_ctx, params);
}

TEST(CanaryBatch, CpuPlansRunEachUtteranceAlone) {
    TempDir dir;
    // The back end is named explicitly, so the test takes the serial path whatever other devices
    // are registered.
    ModelPtr m = load(write_model(dir, "m.gguf", mw::tiny_spec()), nullptr, TRANSCRIBE_BACKEND_CPU);
    SessionPtr s = session(m.get());
    LogCapture log;
    const Batch b = run_batch(s.get(), items(), log);
    EXPECT_FALSE(b.batched);
    expect_equals_single_runs(m.get(), b, 0);
}

TEST(CanaryBatch, BatchedDecodeEqualsSingleRuns) {
    TempDir dir;
    // Declared before the models and sessions, so it is destroyed after them.
    FakeGpu gpu;
    const std::vector<DecodeCase> cases = decode_cases();
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        ModelPtr m = load(write_model(dir, "m.gguf", c.spec));
        ASSERT_NE(m, nullptr);
        SessionPtr s = session(m.get(), 1, 0, c.n_ctx);
        LogCapture log;
        // The flag is checked as well as the results: if the batch fell back to single runs, the
        // comparison below would hold trivially.
        const Batch b = run_batch(s.get(), items(), log);
        EXPECT_TRUE(b.batched);
        expect_equals_single_runs(m.get(), b, c.n_ctx);
    }
}

// A transcript prefix is used by the serial path only.
TEST(CanaryBatch, ThePrefixBelongsToTheSerialPath) {
    TempDir dir;
    const std::string path = write_model(dir, "m.gguf", forcing(mw::kEnHello));
    transcribe_run_params p = params_for("en");
    p.prefix = "a";
    {
        ModelPtr m = load(path, nullptr, TRANSCRIBE_BACKEND_CPU);
        // The small context makes the prefix visible in the output length. With a nine-token
        // prompt, a one-piece prefix leaves 12 - 10 = 2 positions and the batched prompt without
        // it leaves 3, which matches the two and three hellos expected below.
        SessionPtr s = session(m.get(), 1, 0, 12);
        LogCapture log;
        const Batch b = run_batch(s.get(), {signal(6000), signal(9000)}, log, &p);
        ASSERT_EQ(b.results.size(), 2u);
        EXPECT_EQ(b.results[0].raw_text, " a hello hello");
    }
    FakeGpu gpu;
    ModelPtr m = load(path);
    SessionPtr s = session(m.get(), 1, 0, 12);
    LogCapture log;
    const Batch b = run_batch(s.get(), {signal(6000), signal(9000)}, log, &p);
    EXPECT_TRUE(b.batched);
    ASSERT_EQ(b.results.size(), 2u);
    // Three hellos and no " a": the batched prompt was built without the prefix, and decoding ran
    // until the context was full, hence the truncated status.
    EXPECT_EQ(b.results[0].raw_text, " hello hello hello");
    EXPECT_EQ(b.results[0].status, TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
}

// An unsupported language refuses the whole call, because the prompt is common to all items, while
// excess length refuses only the utterance concerned.
TEST(CanaryBatch, RefusalsOfTheWholeCallAndOfOneUtterance) {
    TempDir dir;
    FakeGpu gpu;
    mw::Spec spec = mw::tiny_spec();
    spec.languages = {"en", "de", "fr", "es"};
    spec.plan.pos_emb_max_len = 8;
    ModelPtr m = load(write_model(dir, "m.gguf", spec));
    SessionPtr s = session(m.get());
    {
        transcribe_run_params p = params_for("es");
        LogCapture log;
        const Batch b = run_batch(s.get(), {signal(4000), signal(5000)}, log, &p);
        EXPECT_EQ(b.status, TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE);
        // No result entries at all, unlike a failing utterance, which keeps its entry and carries
        // its own status.
        EXPECT_TRUE(b.results.empty());
        // The batched path checks languages quietly, so the status is the only sign of the
        // refusal.
        EXPECT_TRUE(log.errors().empty()) << log.all();
    }
    LogCapture log;
    const Batch b = run_batch(s.get(), {signal(5000), signal(16000)}, log);
    // The call succeeds although its second utterance fails: that one needs 13 encoder frames
    // against a limit of 8, and the first still gets its result.
    ASSERT_EQ(b.status, TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(b.results.size(), 2u);
    EXPECT_TRUE(b.results[0].has_result);
    EXPECT_EQ(b.results[1].status, TRANSCRIBE_STATUS_INPUT_TOO_LONG);
    EXPECT_EQ(log.errors(), std::vector<std::string>{"canary run_batch: utterance 1 too long — 13 encoder frames exceed "
                                                     "the 8 the model supports (~1 s max). See "
                                                     "transcribe_capabilities.max_audio_ms."});
}

}  // namespace
}  // namespace canary_test
