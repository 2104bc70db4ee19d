// sensevoice runs end to end: a steered model whose output is known (language
// tag, event and emotion tags, the normalisation tag, one word), the
// front end's CMVN from the file, too short and long input, abort, and batch
// runs against single runs.
#include "frontend/kaldi_fbank.h"
#include "sensevoice_fixture.h"

namespace sensevoice_test {
namespace {

// Runs models written to temporary files through the public C functions and reads the results
// back, partly through those functions and partly from the session's own fields. The steered model
// has a known transcript, so its tests compare exact strings. The other models have no known
// output, so their tests compare two ways to the same result: the run against a separate front
// end, or a batch against single runs. A session keeps just its latest result, so whatever a later
// comparison needs is copied before the next run. params() starts from the library's defaults and
// then sets the three options the tests vary.
transcribe_run_params params(const char * language = nullptr, int32_t itn = 0, bool keep_special = false) {
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    rp.language = language;
    rp.itn = itn;
    rp.keep_special_tokens = keep_special;
    return rp;
}

// googletest makes a new fixture object for each TEST_F, so each test writes and loads its own
// model and no session state passes between tests.
class Steered : public ::testing::Test {
protected:
    void SetUp() override {
        mw::Plan plan;
        plan.steered = true;
        model_ = load(write_model(dir_, plan));
        // A fatal failure in SetUp makes googletest skip the test body, so the tests can use
        // session_ without a null check.
        ASSERT_TRUE(model_);
        session_ = session(model_.get());
    }
    // The order matters: members are destroyed in reverse, so the session goes before the model it
    // was made from, and the model before the directory.
    TempDir dir_;
    ModelPtr model_;
    SessionPtr session_;
};

TEST_F(Steered, DetectsTheLanguageSwitchesTheNormalisationRowAndGivesTheSegment) {
    // `raw` keeps the tags, `text` is the cleaned transcript, and `language` is the detected one,
    // empty when the caller chose the language.
    struct Row {
        const char * name;
        transcribe_run_params rp;
        std::string raw, text, language;
    };
    // itn 0 behaves as 2 does and gives withitn; 1 gives woitn. A null language and "auto" both
    // detect. With "ja" the tag is still in the raw text, but nothing was detected, so the
    // language is empty.
    const std::vector<Row> rows = {
        {"automatic", params(), "<|en|><|NEUTRAL|><|Speech|><|withitn|> hello", "hello", "en"},
        {"itn on", params("auto", 2), "<|en|><|NEUTRAL|><|Speech|><|withitn|> hello", "hello", "en"},
        {"itn off", params(nullptr, 1), "<|en|><|NEUTRAL|><|Speech|><|woitn|> hello", "hello", "en"},
        {"japanese asked", params("ja"), "<|ja|><|NEUTRAL|><|Speech|><|withitn|> hello", "hello", ""},
        {"chinese asked", params("zh", 1), "<|zh|><|NEUTRAL|><|Speech|><|woitn|> hello", "hello", ""},
        {"special tokens kept", params(nullptr, 0, true), "<|en|><|NEUTRAL|><|Speech|><|withitn|> hello",
         "<|en|><|NEUTRAL|><|Speech|><|withitn|> hello", "en"},
    };
    // 24000 samples at 16 kHz are 1500 ms, the end time expected of the segment below.
    const std::vector<float> pcm = audio(24000);
    for (const Row & r : rows) {
        // All rows share one session, so a language or option left over from the row before would
        // show up as a wrong string.
        ASSERT_EQ(transcribe_run(session_.get(), pcm.data(), 24000, &r.rp), TRANSCRIBE_STATUS_OK) << r.name;
        EXPECT_EQ(std::string(transcribe_raw_text(session_.get())), r.raw) << r.name;
        EXPECT_EQ(std::string(transcribe_full_text(session_.get())), r.text) << r.name;
        EXPECT_EQ(std::string(transcribe_detected_language(session_.get())), r.language) << r.name;
        auto & s = session_of(session_.get());
        ASSERT_EQ(s.segments.size(), 1u) << r.name;
        EXPECT_EQ(s.segments[0].text, r.text) << r.name;
        EXPECT_EQ(s.segments[0].t0_ms, 0) << r.name;
        EXPECT_EQ(s.segments[0].t1_ms, 1500) << r.name;
        // Four tags and one word. The tags are counted even in the rows whose text leaves them
        // out.
        EXPECT_EQ(s.tokens.size(), 5u) << r.name;
    }
}

TEST_F(Steered, CapabilitiesOfTheFamily) {
    const transcribe_capabilities & caps = *transcribe_model_capabilities(model_.get());
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_EQ(caps.max_timestamps, TRANSCRIBE_TIMESTAMPS_NONE);
    EXPECT_EQ(caps.max_audio_ms, 30000);
    EXPECT_FALSE(caps.translate);
    // Both bits of the mask (8 + 32) must be set; masking first leaves the other feature bits
    // free.
    EXPECT_EQ(caps.features & 0x28u, 0x28u);
    EXPECT_EQ(caps.n_languages, 0);
}

TEST(SenseVoiceRun, FeaturesUseTheFilesCmvnVectors) {
    TempDir dir;
    // The builder is kept after writing, because the CMVN vectors that went into the file are read
    // back from it below.
    modelwriter::GgufBuilder b(7);
    mw::build(b, mw::Plan{});
    const std::string path = dir.file("sv.gguf");
    ASSERT_TRUE(b.write(path));
    ModelPtr model = load(path);
    ASSERT_TRUE(model);
    SessionPtr s = session(model.get());
    const std::vector<float> pcm = audio(8000, 2);
    ASSERT_EQ(transcribe_run(s.get(), pcm.data(), 8000, nullptr), TRANSCRIBE_STATUS_OK);

    // The same default plan as the one written, so the sizes here agree with the file's. The
    // settings not assigned below stay at the defaults of KaldiFbankParams.
    const mw::Plan plan;
    transcribe::KaldiFbankParams fp;
    fp.num_mels = static_cast<int32_t>(plan.mels);
    fp.lfr_m = static_cast<int32_t>(plan.lfr_m);
    fp.lfr_n = static_cast<int32_t>(plan.lfr_n);
    fp.out_dim = static_cast<int32_t>(plan.d_input);
    fp.upscale_samples = true;
    fp.apply_cmvn = true;
    fp.cmvn_shift = b.values_of("frontend.cmvn.shift");
    fp.cmvn_scale = b.values_of("frontend.cmvn.scale");
    std::vector<float> want;
    ASSERT_GT(transcribe::KaldiFbankFrontend(fp).compute(pcm.data(), pcm.size(), want), 0);
    // No tolerance: the same samples, settings and vectors must give the same floats. Other CMVN
    // values in the session would change them.
    EXPECT_EQ(session_of(s.get()).features, want);
}

TEST(SenseVoiceRun, ShortLongAndAbortedInput) {
    TempDir dir;
    ModelPtr model = load(write_model(dir, mw::Plan{}));
    ASSERT_TRUE(model);
    SessionPtr s = session(model.get());
    {
        // 399 samples are one short of 25 ms at 16 kHz, the usual kaldi window, so no frame comes
        // out and the run is refused.
        const std::vector<float> pcm = audio(399);
        expect_run_logs(s.get(), pcm.data(), 399, TRANSCRIBE_STATUS_INVALID_ARGUMENT,
                        "sensevoice run: input too short for kaldi fbank (n_samples=399 → T_lfr=0)");
        EXPECT_FALSE(session_of(s.get()).has_result);
    }
    {
        // 31 × 16000 = 496000 samples, one second past the window. That brings a warning and no
        // refusal, so the result must be there.
        const std::vector<float> pcm = audio(31 * 16000);
        expect_run_logs(s.get(), pcm.data(), static_cast<int32_t>(pcm.size()), TRANSCRIBE_STATUS_OK,
                        "sensevoice run: audio is 31.0 s, beyond the ~30 s window this model was trained on; "
                        "accuracy may degrade and memory use grows quadratically. Split long audio into <=30 s "
                        "segments (e.g. with VAD). See transcribe_capabilities.max_audio_ms.",
                        TRANSCRIBE_LOG_WARN);
        EXPECT_TRUE(session_of(s.get()).has_result);
    }
    {
        // The callback asks for an abort each time it is polled and stays set on the session, so
        // this block has to come last.
        transcribe_session_set_abort_callback(s.get(), [](void *) { return true; }, nullptr);
        const std::vector<float> pcm = audio(8000);
        EXPECT_EQ(transcribe_run(s.get(), pcm.data(), 8000, nullptr), TRANSCRIBE_STATUS_ABORTED);
        // The batch call takes an array of pointers; the address of one pointer serves as an array
        // of length 1.
        const float * one = pcm.data();
        const int32_t n = 8000;
        EXPECT_EQ(transcribe_run_batch(s.get(), &one, &n, 1, nullptr), TRANSCRIBE_STATUS_ABORTED);
    }
}

// A batch gives each utterance what a run of it alone gives: the same
// tokens, text and language, and log-probabilities within rounding (the
// ragged batch masks padded frames; single runs may use fused attention).
struct BatchCase {
    std::vector<int32_t> lengths;
    int32_t threads;  // above 1: the front ends run in parallel
};

// The parameter gives the lengths and the thread count; the cases are listed at
// INSTANTIATE_TEST_SUITE_P below.
class Batch : public ::testing::TestWithParam<BatchCase> {};

TEST_P(Batch, EqualsSingleRuns) {
    const std::vector<int32_t> lengths = GetParam().lengths;
    TempDir dir;
    ModelPtr model = load(write_model(dir, mw::Plan{}));
    ASSERT_TRUE(model);
    SessionPtr s = session(model.get(), GetParam().threads);
    const int32_t V = model_of(model.get()).hp.vocab_size;
    const transcribe_run_params rp = params("auto", 1);

    std::vector<std::vector<float>> pcm;
    // The second argument differs per utterance, so that utterances of equal length do not get the
    // same audio and results in swapped places can be noticed.
    for (size_t i = 0; i < lengths.size(); ++i) pcm.push_back(audio(static_cast<size_t>(lengths[i]), 10 + i));
    std::vector<transcribe_session::ResultSet> single;
    std::vector<std::vector<float>> single_lp;
    for (const auto & p : pcm) {
        ASSERT_EQ(transcribe_run(s.get(), p.data(), static_cast<int32_t>(p.size()), &rp), TRANSCRIBE_STATUS_OK);
        // Captured at once, since the next run on this session replaces both the result and the
        // log-probabilities.
        single.push_back(s->capture_result(TRANSCRIBE_STATUS_OK));
        single_lp.push_back(session_of(s.get()).log_probs);
    }
    // pcm is not changed after this, so the pointers stay valid through the batch call.
    std::vector<const float *> ptrs;
    for (const auto & p : pcm) ptrs.push_back(p.data());
    ASSERT_EQ(transcribe_run_batch(s.get(), ptrs.data(), lengths.data(), static_cast<int32_t>(lengths.size()), &rp),
              TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(s->results.size(), lengths.size());
    for (size_t i = 0; i < lengths.size(); ++i) {
        const auto & got = s->results[i];
        EXPECT_EQ(got.status, TRANSCRIBE_STATUS_OK);
        EXPECT_EQ(got.raw_text, single[i].raw_text) << i;
        EXPECT_EQ(got.full_text, single[i].full_text) << i;
        EXPECT_EQ(got.language, single[i].language) << i;
        // Without this, two empty results would count as equal and the test would prove nothing.
        EXPECT_FALSE(single[i].tokens.empty()) << i;
        ASSERT_EQ(got.tokens.size(), single[i].tokens.size()) << i;
        for (size_t k = 0; k < got.tokens.size(); ++k) EXPECT_EQ(got.tokens[k].id, single[i].tokens[k].id);
        ASSERT_EQ(got.segments.size(), 1u);
        EXPECT_EQ(got.segments[0].t1_ms, single[i].segments[0].t1_ms);
        // Log-probabilities of the utterance's own frames (F32 sums in another
        // order: within 1e-4).
        const std::vector<float> batch_lp = read_dump("ctc.log_probs.b" + std::to_string(i));
        // A shorter utterance may have padded frames behind its own, so the batch's array can be
        // longer than the single run's. Its own frames come first, and just that prefix is
        // compared.
        ASSERT_GE(batch_lp.size(), single_lp[i].size());
        expect_close(std::vector<float>(batch_lp.begin(), batch_lp.begin() + static_cast<long>(single_lp[i].size())),
                     std::vector<double>(single_lp[i].begin(), single_lp[i].end()), 1e-4, 1e-4,
                     "utterance " + std::to_string(i));
        // The values come in whole frames of V log-probabilities each.
        EXPECT_EQ(single_lp[i].size() % static_cast<size_t>(V), 0u);
    }
}

// Equal lengths need no padding; the second case has its short utterance in the middle and uses
// two threads; the third pads 4000 samples towards 20000, so most of that row is padding.
INSTANTIATE_TEST_SUITE_P(Lengths, Batch,
                         ::testing::Values(BatchCase{{12000, 12000, 12000}, 1}, BatchCase{{16000, 11000, 16000}, 2},
                                           BatchCase{{4000, 20000}, 1}));

TEST(SenseVoiceBatch, AnUtteranceWithoutFramesTakesTheSerialPath) {
    TempDir dir;
    ModelPtr model = load(write_model(dir, mw::Plan{}));
    ASSERT_TRUE(model);
    SessionPtr s = session(model.get());
    // b has 300 samples, fewer than the 399 that already give no frame.
    const std::vector<float> a = audio(12000, 1), b = audio(300, 2), c = audio(9000, 3);
    ASSERT_EQ(transcribe_run(s.get(), c.data(), 9000, nullptr), TRANSCRIBE_STATUS_OK);
    // Copied into a string, because the batch below runs on the same session and may replace the
    // text behind the pointer.
    const std::string c_alone = transcribe_raw_text(s.get());
    const float * ptrs[3] = {a.data(), b.data(), c.data()};
    const int32_t n[3] = {12000, 300, 9000};
    // The call as a whole succeeds although one utterance is refused; the refusal shows in that
    // utterance's own status.
    ASSERT_EQ(transcribe_run_batch(s.get(), ptrs, n, 3, nullptr), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(s->results.size(), 3u);
    EXPECT_EQ(s->results[0].status, TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(s->results[1].status, TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_FALSE(s->results[1].has_result);
    EXPECT_EQ(s->results[2].status, TRANSCRIBE_STATUS_OK);
    // The utterance after the refused one must be unaffected, so it is held against its run alone.
    EXPECT_EQ(s->results[2].raw_text, c_alone);
}

// In a batch only the utterance past the trained window is warned of, by its
// place in the batch; the others and the batch itself run as usual.
TEST(SenseVoiceBatch, AnUtterancePastTheTrainedWindowIsWarnedByItsPlace) {
    TempDir dir;
    ModelPtr model = load(write_model(dir, mw::Plan{}));
    ASSERT_TRUE(model);
    SessionPtr s = session(model.get());
    const std::vector<float> a = audio(12000, 1), b = audio(31 * 16000, 2);
    const float * ptrs[2] = {a.data(), b.data()};
    const int32_t n[2] = {12000, static_cast<int32_t>(b.size())};
    // Created before the batch call, so that the lines logged during it are captured.
    LogCapture log;
    ASSERT_EQ(transcribe_run_batch(s.get(), ptrs, n, 2, nullptr), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(s->results.size(), 2u);
    EXPECT_EQ(s->results[0].status, TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(s->results[1].status, TRANSCRIBE_STATUS_OK);
    std::vector<std::string> warnings;
    for (const auto & [level, line] : log.lines()) {
        // Filtered by level and wording, so an unrelated warning does not fail the test.
        if (level == TRANSCRIBE_LOG_WARN && line.find("trained on") != std::string::npos) warnings.push_back(line);
    }
    // Comparing whole vectors also checks the count: one warning, for index 1 counted from zero,
    // and none for the first utterance of 0.75 s.
    EXPECT_EQ(warnings, std::vector<std::string>{
                            "sensevoice run: utterance 1: audio is 31.0 s, beyond the ~30 s window this model was "
                            "trained on; accuracy may degrade and memory use grows quadratically. Split long audio "
                            "into <=30 s segments (e.g. with VAD). See transcribe_capabilities.max_audio_ms."})
        << log.all();
}

}  // namespace
}  // namespace sensevoice_test
