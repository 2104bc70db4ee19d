// medasr runs end to end: one utterance against the reference, a padded and
// masked batch against single runs, the serial fallback, the RoPE-range
// warning, too-short input, bad arguments and the abort callback.
#include "batch_results.h"
#include "medasr_fixture.h"

namespace medasr_test {
namespace {

// A copy of what a session reports, kept because the next run on the same session replaces its
// result.
struct Result {
    std::string text, raw;
    std::vector<int32_t> ids;
    std::vector<int64_t> t0;
};

// Reads the result through the public accessors, so a batch needs transcribe_select_result first.
// The token struct is initialised before each read. The status check is an EXPECT because gtest's
// ASSERT macros can't be used in a function that returns a value.
Result result_of(transcribe_session * s) {
    Result r;
    r.text = transcribe_full_text(s);
    r.raw = transcribe_raw_text(s);
    for (int32_t i = 0; i < transcribe_n_tokens(s); ++i) {
        transcribe_token t;
        transcribe_token_init(&t);
        EXPECT_EQ(transcribe_get_token(s, i, &t), TRANSCRIBE_STATUS_OK);
        r.ids.push_back(t.id);
        r.t0.push_back(t.t0_ms);
    }
    return r;
}

class MedAsrRuns : public ::testing::Test {
protected:
    void SetUp() override {
        model_ = load(write_model(dir_, mw::Plan{}));
        // A fatal failure here makes gtest skip the test body, so the tests can use model_ without
        // checking it again.
        ASSERT_TRUE(model_);
    }
    const ma::MedAsrModel & m() const { return model_of(model_.get()); }
    // Declared before model_ and therefore destroyed after it: the directory with the model file
    // outlives the model.
    TempDir dir_;
    ModelPtr model_;
};

TEST_F(MedAsrRuns, OneUtteranceMatchesTheReference) {
    SessionPtr s = session(model_.get(), 2);
    const std::vector<float> pcm = audio(samples_for_frames(m().hp, 120), 1);
    ASSERT_EQ(transcribe_run(s.get(), pcm.data(), static_cast<int32_t>(pcm.size()), nullptr), TRANSCRIBE_STATUS_OK);
    const auto & ms = session_of(s.get());
    ASSERT_EQ(ms.mel.size(), 120u * 8);
    // The reference starts from the mel frames the session computed itself, so this comparison
    // covers the network alone and not the front end.
    const Frames logits = reference(m(), ms.mel);
    // 120 mel frames become 59 after the first convolution and 29 after the second.
    ASSERT_EQ(logits.size(), 29u);
    expect_close(ms.logits, flat(logits), 2e-4, 1e-3, "logits");
    std::vector<float> lf(ms.logits.begin(), ms.logits.end());
    std::vector<int32_t> ids, frames;
    ma::decode_ctc_greedy(lf.data(), 29, 12, 0, ids, frames);
    // Without at least one token the comparisons of ids and times below would hold trivially.
    ASSERT_FALSE(ids.empty());
    const Result r = result_of(s.get());
    EXPECT_EQ(r.ids, ids);
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(r.t0[i], 40 * frames[i]);
    // The two texts differ by exactly the one leading character that is dropped from the full
    // text.
    EXPECT_EQ(r.raw.substr(1), r.text);
    EXPECT_EQ(transcribe_returned_timestamp_kind(s.get()), TRANSCRIBE_TIMESTAMPS_TOKEN);
}

TEST_F(MedAsrRuns, BatchEqualsSingleRuns) {
    struct Case {
        const char * name;
        std::vector<int32_t> frames;
    };
    // The ragged row gives 74, 49 and 13 encoder frames, so the shorter utterances are padded and
    // must be masked; equal lengths need no mask, and a batch of one must behave like a plain run.
    const Case cases[] = {{"ragged_masked", {300, 200, 57}}, {"equal_unmasked", {90, 90}}, {"one", {75}}};
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<float>> pcm;
        // The seed changes with the index, so even utterances of equal length differ and results
        // returned in the wrong order would show.
        for (size_t i = 0; i < c.frames.size(); ++i) pcm.push_back(audio(samples_for_frames(m().hp, c.frames[i]), 3 + i));
        std::vector<Result> single;
        SessionPtr s = session(model_.get(), 2);
        for (const auto & p : pcm) {
            // Single runs and the batch share one session, so this also checks that nothing left
            // by an earlier run leaks into the next one.
            ASSERT_EQ(transcribe_run(s.get(), p.data(), static_cast<int32_t>(p.size()), nullptr), TRANSCRIBE_STATUS_OK);
            single.push_back(result_of(s.get()));
        }
        const engine_test::Utterances u = engine_test::utterances(pcm);
        ASSERT_EQ(transcribe_run_batch(s.get(), u.pcm.data(), u.counts.data(), static_cast<int32_t>(u.counts.size()),
                                       nullptr),
                  TRANSCRIBE_STATUS_OK);
        ASSERT_EQ(transcribe_n_results(s.get()), static_cast<int32_t>(pcm.size()));
        // Used only to label a failure. Looking at the first two lengths is enough for the rows
        // above.
        const bool masked = c.frames.size() > 1 && c.frames[0] != c.frames[1];
        const size_t B = c.frames.size();
        // The logits of the whole batch lie in one block with an equal share for each utterance,
        // padded frames included.
        EXPECT_EQ(session_of(s.get()).logits.size() % B, 0u);
        for (int32_t i = 0; i < static_cast<int32_t>(pcm.size()); ++i) {
            // Starts as an error so that the OK expected below has to come from the call.
            transcribe_status item = TRANSCRIBE_STATUS_BACKEND_ERROR;
            ASSERT_EQ(transcribe_select_result(s.get(), i, &item), TRANSCRIBE_STATUS_OK);
            EXPECT_EQ(item, TRANSCRIBE_STATUS_OK);
            const Result r = result_of(s.get());
            EXPECT_EQ(r.ids, single[static_cast<size_t>(i)].ids) << "utterance " << i << (masked ? " (masked)" : "");
            EXPECT_EQ(r.t0, single[static_cast<size_t>(i)].t0);
            EXPECT_EQ(r.text, single[static_cast<size_t>(i)].text);
        }
        // After a batch the session must hold no pointer to the graph's output tensor.
        EXPECT_EQ(session_of(s.get()).output, nullptr);
    }
}

TEST_F(MedAsrRuns, BatchWithAnAbsentUtteranceFallsBackToSingleRuns) {
    SessionPtr s = session(model_.get());
    const std::vector<float> a = audio(samples_for_frames(m().hp, 80), 5), b = audio(samples_for_frames(m().hp, 60), 6);
    // The reference result is that of the last utterance alone, the one that follows the absent
    // one in the batch.
    ASSERT_EQ(transcribe_run(s.get(), b.data(), static_cast<int32_t>(b.size()), nullptr), TRANSCRIBE_STATUS_OK);
    const Result alone = result_of(s.get());
    // The middle utterance has a null pointer but a positive sample count, so it has to be
    // recognised by the pointer.
    const float * ptr[3] = {a.data(), nullptr, b.data()};
    const int32_t n[3] = {static_cast<int32_t>(a.size()), 100, static_cast<int32_t>(b.size())};
    // The batch as a whole succeeds: an unusable utterance is reported through its own status, and
    // the ones after it are still transcribed.
    ASSERT_EQ(transcribe_run_batch(s.get(), ptr, n, 3, nullptr), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(transcribe_n_results(s.get()), 3);
    transcribe_status item = TRANSCRIBE_STATUS_OK;
    ASSERT_EQ(transcribe_select_result(s.get(), 1, &item), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(item, TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    ASSERT_EQ(transcribe_select_result(s.get(), 2, &item), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(item, TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(result_of(s.get()).ids, alone.ids);
}

TEST(MedAsrRun, AudioBeyondTheRopeRangeIsTranscribedWithAWarning) {
    TempDir dir;
    mw::Plan plan;
    // Only 10 trained positions, while 100 mel frames give 24 encoder frames. Going past the range
    // is not an error: the run succeeds and logs a warning.
    plan.max_pos_emb = 10;
    ModelPtr model = load(write_model(dir, plan));
    ASSERT_TRUE(model);
    SessionPtr s = session(model.get());
    const std::vector<float> pcm = audio(samples_for_frames(model_of(model.get()).hp, 100), 2);  // 24 frames
    LogCapture log;
    ASSERT_EQ(transcribe_run(s.get(), pcm.data(), static_cast<int32_t>(pcm.size()), nullptr), TRANSCRIBE_STATUS_OK);
    EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_WARN,
                             "medasr run: audio is 1.0 s (24 encoder frames), beyond the 10-frame RoPE range this model "
                             "was trained on; transcription may be degraded past this point. See "
                             "transcribe_capabilities.max_audio_ms."))
        << log.all();
    // Drops the warning of the single run, so the count below covers the batch alone.
    log.clear();
    const float * ptr[2] = {pcm.data(), pcm.data()};
    // The second utterance reads just the start of the same samples. Its 30 mel frames become 14,
    // then 6 encoder frames, which is within the 10 positions, so exactly one warning is expected,
    // and it names utterance 0.
    const int32_t n[2] = {static_cast<int32_t>(pcm.size()), static_cast<int32_t>(samples_for_frames(model_of(model.get()).hp, 30))};
    ASSERT_EQ(transcribe_run_batch(s.get(), ptr, n, 2, nullptr), TRANSCRIBE_STATUS_OK);
    const auto lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const auto & l) { return l.first == TRANSCRIBE_LOG_WARN; }), 1);
    EXPECT_TRUE(log.contains("medasr run: utterance 0: audio is 1.0 s (24 encoder frames), beyond the 10-frame"));
}

// Audio whose mel frames the subsampling leaves without an encoder frame is
// too short, not a damaged model: alone, and in a batch, where that
// utterance alone is refused and the others are transcribed as alone.
TEST_F(MedAsrRuns, AudioWithoutAnEncoderFrameIsTooShortAloneAndInABatch) {
    SessionPtr s = session(model_.get());
    // Six mel frames pass the front end but leave no encoder frame, unlike the audio shorter than
    // one window in the next test, which the front end itself refuses.
    const std::vector<float> short_pcm = audio(samples_for_frames(m().hp, 6), 1);
    const std::vector<float> long_pcm = audio(samples_for_frames(m().hp, 300), 2);
    expect_run_logs(s.get(), short_pcm.data(), static_cast<int32_t>(short_pcm.size()),
                    TRANSCRIBE_STATUS_INPUT_TOO_SHORT, "medasr run: audio too short — 6 mel frames give no encoder frame");
    // The refused run leaves no tokens behind, and the successful run after it shows that the
    // session is still usable.
    EXPECT_EQ(transcribe_n_tokens(s.get()), 0);
    ASSERT_EQ(transcribe_run(s.get(), long_pcm.data(), static_cast<int32_t>(long_pcm.size()), nullptr),
              TRANSCRIBE_STATUS_OK);
    const Result alone = result_of(s.get());
    // An empty token list would make the batch comparison below meaningless.
    ASSERT_FALSE(alone.ids.empty());

    // In the mixed batch the short utterance comes second, so index 0 must keep its tokens and
    // index 1 its refusal.
    const std::vector<std::vector<float>> mixed = {long_pcm, short_pcm}, shorts = {short_pcm, short_pcm};
    const engine_test::Utterances u = engine_test::utterances(mixed);
    ASSERT_EQ(transcribe_run_batch(s.get(), u.pcm.data(), u.counts.data(), 2, nullptr), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(transcribe_n_results(s.get()), 2);
    // Preset to an error, so the OK for the first utterance is known to be written by the call.
    transcribe_status item = TRANSCRIBE_STATUS_BACKEND_ERROR;
    ASSERT_EQ(transcribe_select_result(s.get(), 0, &item), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(item, TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(result_of(s.get()).ids, alone.ids);
    ASSERT_EQ(transcribe_select_result(s.get(), 1, &item), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(item, TRANSCRIBE_STATUS_INPUT_TOO_SHORT);

    // Every utterance too short: each is refused, the batch itself runs.
    const engine_test::Utterances both = engine_test::utterances(shorts);
    ASSERT_EQ(transcribe_run_batch(s.get(), both.pcm.data(), both.counts.data(), 2, nullptr), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(transcribe_n_results(s.get()), 2);
    for (int32_t i = 0; i < 2; ++i) {
        ASSERT_EQ(transcribe_select_result(s.get(), i, &item), TRANSCRIBE_STATUS_OK);
        EXPECT_EQ(item, TRANSCRIBE_STATUS_INPUT_TOO_SHORT) << i;
    }
}

TEST_F(MedAsrRuns, ShortInputBadArgumentsAndAbort) {
    SessionPtr s = session(model_.get());
    // Fewer samples than one window: the front end refuses.
    const std::vector<float> tiny = audio(100, 1);
    EXPECT_EQ(transcribe_run(s.get(), tiny.data(), 100, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    // These calls go straight to the medasr entry points, so their own argument checks are tested
    // and not those of the public functions.
    EXPECT_EQ(ma::run(s.get(), nullptr, 100, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ma::run(s.get(), tiny.data(), 0, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ma::run_batch(s.get(), nullptr, nullptr, 1, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    transcribe_session * other = nullptr;
    // A bare base model that the medasr loader did not create: a session must not be opened on it.
    transcribe_model plain;
    EXPECT_EQ(ma::init_context(&plain, nullptr, &other), TRANSCRIBE_STATUS_INVALID_ARGUMENT);

    // The callback asks to stop every time and stays set on the session, so it is installed after
    // the argument checks, which expect a different status.
    transcribe_session_set_abort_callback(s.get(), [](void *) { return true; }, nullptr);
    const std::vector<float> pcm = audio(samples_for_frames(m().hp, 40), 1);
    EXPECT_EQ(transcribe_run(s.get(), pcm.data(), static_cast<int32_t>(pcm.size()), nullptr), TRANSCRIBE_STATUS_ABORTED);
    const float * ptr[2] = {pcm.data(), pcm.data()};
    const int32_t n[2] = {static_cast<int32_t>(pcm.size()), static_cast<int32_t>(pcm.size())};
    // An abort is the status of the whole call, unlike a short or absent utterance, which fails
    // only its own item.
    EXPECT_EQ(transcribe_run_batch(s.get(), ptr, n, 2, nullptr), TRANSCRIBE_STATUS_ABORTED);
}

}  // namespace
}  // namespace medasr_test
