// A granite_nar transcription end to end against the host pipeline built
// from the scalar references; silence and a model without BPE head give the
// empty segment; the context limit, short input and bad arguments give their
// statuses and messages.
#include <regex>

#include "granite_nar_fixture.h"

namespace granite_nar_test {
namespace {

// The transcript the references give for the session's stacked features.
std::string reference_text(const gn::GraniteNarModel & m, const std::vector<float> & features,
                           std::vector<int32_t> * hypothesis_out = nullptr) {
    const gn::GraniteNarHParams & hp = m.hp;
    // The features are a flat array of rows enc_input_dim wide, so this division gives the number
    // of encoder frames.
    const int32_t T = static_cast<int32_t>(features.size()) / hp.enc_input_dim;
    const EncoderRef enc = encoder_reference(m, features);
    std::vector<float> masses(enc.mass.begin(), enc.mass.end());
    std::vector<int32_t> hypothesis;
    EXPECT_TRUE(gn::collapse_bpe_window_ids(enc.bpe_ids, masses, hp.enc_bpe_blank_id, hypothesis));
    // Handed out before the early return, so that a caller can also inspect an empty hypothesis.
    if (hypothesis_out) *hypothesis_out = hypothesis;
    if (hypothesis.empty()) return "";
    Frames audio_rows = projector_reference(m, enc.cat);
    // The projector works on whole windows, so its last rows can stem from padding. Only as many
    // rows as there are whole groups of prj_downsample_rate frames are kept, and the min stops
    // resize from adding empty rows.
    audio_rows.resize(std::min<size_t>(audio_rows.size(), static_cast<size_t>(T / hp.prj_downsample_rate)));
    for (Vec & r : audio_rows) {
        // The embedding multiplier is divided out as a float product with its reciprocal. Plain
        // double arithmetic would round differently and could move the reference's argmax away
        // from the engine's.
        for (double & v : r) v = static_cast<float>(static_cast<float>(v) * (1.0f / hp.dec_embedding_multiplier));
    }
    std::vector<int32_t> slotted, ids, final_ids;
    gn::add_insertion_slots(hypothesis, hp.dec_eos_id, slotted);
    // One decoding pass covers all slots at once: each position takes its own best class, and no
    // chosen token is fed back. The collapse below then removes the slots left at end-of-sequence.
    for (const Vec & l : decoder_reference(m, audio_rows, slotted)) ids.push_back(static_cast<int32_t>(argmax(l)));
    gn::collapse_drop_eos(ids, hp.dec_eos_id, final_ids);
    return m.tok.decode(final_ids.data(), static_cast<int32_t>(final_ids.size()));
}

// Checks the result through both the segment and the full text, and expects no token entries. A
// failed ASSERT leaves only this helper, so the calling test continues after it.
void expect_one_segment(transcribe_session * s, const std::string & text, int64_t end_ms) {
    ASSERT_EQ(transcribe_n_segments(s), 1);
    transcribe_segment seg;
    transcribe_segment_init(&seg);
    ASSERT_EQ(transcribe_get_segment(s, 0, &seg), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(std::string(seg.text), text);
    EXPECT_EQ(seg.t0_ms, 0);
    EXPECT_EQ(seg.t1_ms, end_ms);
    EXPECT_EQ(std::string(transcribe_full_text(s)), text);
    EXPECT_EQ(transcribe_n_tokens(s), 0);
}

// A plan with a strong BPE head, so that neighbouring windows disagree and
// the hypothesis has several tokens.
mw::Plan strong_bpe_plan() {
    mw::Plan plan;
    // The weight needs exactly enc_hidden * bpe_output_dim values; the fixed seed keeps the model
    // the same from run to run.
    plan.values["enc.ctc_bpe.weight"] = random_values(size_t(plan.enc_hidden) * plan.bpe_output_dim, 21, 8.0f);
    return plan;
}

// A second of audio whose loudness changes every 80 ms, so that the windows
// differ.
std::vector<float> stepped_loudness_audio() {
    std::vector<float> pcm = audio(16000, 2);
    // 1280 samples are 80 ms at 16 kHz. The integer division numbers the steps, and the exponent
    // runs 0 to 4 and starts over: sample 2600 lies in step 2 and is scaled by 0.01, sample 6400
    // is back at full level.
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] *= static_cast<float>(std::pow(10.0, -double((i / 1280) % 5)));
    return pcm;
}

TEST(NarRun, TranscriptMatchesTheReferencePipeline) {
    // Locals are destroyed in reverse order, so the session goes before the model and the model
    // before the directory that holds its file. Keep this order of declarations.
    TempDir dir;
    ModelPtr model = load(write_model(dir, strong_bpe_plan()));
    ASSERT_TRUE(model);
    const auto & m = model_of(model.get());
    const std::vector<float> pcm = stepped_loudness_audio();
    // Keeps the text of the first thread count, so that the later one is compared with it as well
    // as with the reference.
    std::string first;
    for (int32_t threads : {1, 2}) {
        SessionPtr s = session(model.get(), threads);
        ASSERT_EQ(transcribe_run(s.get(), pcm.data(), 16000, nullptr), TRANSCRIBE_STATUS_OK);
        const auto & gs = session_of(s.get());
        std::vector<int32_t> hypothesis;
        // The reference starts from the features this session computed. The test therefore covers
        // the encoder and everything after it, while an error in the front end would reach both
        // sides alike.
        const std::string want = reference_text(m, gs.features, &hypothesis);
        // These two guards keep the comparison from passing trivially, with an empty or nearly
        // empty hypothesis on both sides.
        ASSERT_GE(hypothesis.size(), 4u);
        ASSERT_FALSE(want.empty());
        expect_one_segment(s.get(), want, 1000);
        EXPECT_EQ(gs.T, static_cast<int32_t>(gs.features.size()) / m.hp.enc_input_dim);
        // Windows of 6 frames give 2 audio tokens each, with the last window rounded up, and the
        // cap of one token per 3 whole frames removes those that only cover padding. For T = 50
        // that is min(9 * 2, 16) = 16.
        EXPECT_EQ(gs.n_audio, std::min((gs.T + 5) / 6 * 2, gs.T / 3));
        // A second run on the same session gives the same text.
        ASSERT_EQ(transcribe_run(s.get(), pcm.data(), 16000, nullptr), TRANSCRIBE_STATUS_OK);
        EXPECT_EQ(std::string(transcribe_full_text(s.get())), want);
        // An empty string can mark "not set yet" because want was asserted to be non-empty above.
        if (first.empty()) first = want;
        EXPECT_EQ(want, first) << threads << " threads";
    }
}

// A stop asked before the run or between its stages (features, encoder,
// projector, decoder) ends the run with 13 and no result; the same session
// then runs to its text again.
TEST(NarRun, AStopAskedBeforeOrBetweenTheStagesEndsTheRun) {
    TempDir dir;
    ModelPtr model = load(write_model(dir, strong_bpe_plan()));
    ASSERT_TRUE(model);
    const std::vector<float> pcm = stepped_loudness_audio();
    SessionPtr s = session(model.get(), 1);
    ASSERT_EQ(transcribe_run(s.get(), pcm.data(), 16000, nullptr), TRANSCRIBE_STATUS_OK);
    // Copied into a string, since later runs on this session replace its result.
    const std::string want = transcribe_full_text(s.get());
    ASSERT_FALSE(want.empty());
    // The cases follow the order of the stages. The first callback makes the run that is stopped,
    // the second the run that has to recover on the same session.
    expect_each_stop_ends_the_run(
        s.get(),
        {{"asked before the run", 1},
         {"asked before the encoder", 2},
         {"asked before the projector", 3},
         {"asked before the decoder", 4}},
        [&](const StopAt & r) {
            EXPECT_EQ(transcribe_run(s.get(), pcm.data(), 16000, nullptr), TRANSCRIBE_STATUS_ABORTED) << r.name;
            // The session held a result from the preceding successful run, so a count of 0 also
            // shows that a stopped run does not leave the old transcript behind.
            EXPECT_EQ(transcribe_n_segments(s.get()), 0) << r.name;
        },
        [&](const StopAt & r) {
            ASSERT_EQ(transcribe_run(s.get(), pcm.data(), 16000, nullptr), TRANSCRIBE_STATUS_OK) << r.name;
            EXPECT_EQ(std::string(transcribe_full_text(s.get())), want) << r.name;
        });
}

// Two ways to an empty hypothesis: a middle head that puts nearly all its probability on the
// blank, which leaves the BPE windows almost without mass, and a model with no BPE head at all.
// Both must succeed with one empty segment over the whole audio, here 8000 samples or 500 ms.
TEST(NarRun, SilenceAndNoBpeHeadGiveTheEmptySegment) {
    struct Case {
        const char * name;
        std::function<void(mw::Plan &)> plan;
    };
    const Case cases[] = {
        {"every_frame_blank",
         [](mw::Plan & p) {
             // The bias needs one value per class of the middle head; all but the blank's stay at
             // zero.
             std::vector<float> bias(p.output_dim, 0.0f);
             bias[0] = 60.0f;  // the middle CTC head is certain of the blank
             p.values["enc.ctc_proj.bias"] = bias;
         }},
        {"no_bpe_head", [](mw::Plan & p) { p.bpe_output_dim = 0; }},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        mw::Plan plan;
        c.plan(plan);
        ModelPtr model = load(write_model(dir, plan));
        ASSERT_TRUE(model);
        SessionPtr s = session(model.get());
        const std::vector<float> pcm = audio(8000, 3);
        ASSERT_EQ(transcribe_run(s.get(), pcm.data(), 8000, nullptr), TRANSCRIBE_STATUS_OK);
        expect_one_segment(s.get(), "", 500);
        EXPECT_EQ(session_of(s.get()).n_audio, 0);  // projector and decoder never ran
    }
}

// Two encoder frames make no whole audio token (3 frames per token): the
// result is the empty segment, not a decoder over no audio.
TEST(NarRun, AudioShorterThanOneAudioTokenGivesTheEmptySegment) {
    TempDir dir;
    ModelPtr model = load(write_model(dir, mw::Plan{}));
    ASSERT_TRUE(model);
    SessionPtr s = session(model.get());
    const std::vector<float> pcm = audio(800, 5);
    LogCapture log;
    ASSERT_EQ(transcribe_run(s.get(), pcm.data(), 800, nullptr), TRANSCRIBE_STATUS_OK) << log.all();
    // Pins the premise of the test: with 2 frames, 2 / 3 is 0 audio tokens. If the front end's
    // framing changes, this line fails first and the sample count needs adjusting.
    EXPECT_EQ(session_of(s.get()).T, 2);
    expect_one_segment(s.get(), "", 50);
    // Audio this short is a valid input with an empty result, so nothing may be logged as an
    // error.
    EXPECT_TRUE(log.errors().empty()) << log.all();
}

TEST(NarRun, AudioAndSlotsBeyondTheContextAreRefused) {
    TempDir dir;
    ModelPtr model = load(write_model(dir, mw::Plan{}));
    ASSERT_TRUE(model);
    // The last argument limits the session's context to 40 positions, far below the model's own
    // limit.
    SessionPtr s = session(model.get(), 1, 0, 40);
    const std::vector<float> pcm = audio(32000, 4);
    LogCapture log;
    ASSERT_EQ(transcribe_run(s.get(), pcm.data(), 32000, nullptr), TRANSCRIBE_STATUS_INPUT_TOO_LONG);
    // The counts are captured instead of fixed, because the number of text tokens depends on the
    // hypothesis. That number includes the insertion slots and so is at least 8: 100 encoder
    // frames, for example, give 33 audio tokens, and 33 + 8 already passes 40.
    const std::regex line(
        "granite_nar run: input too long — (\\d+) audio \\+ (\\d+) text tokens exceed the 40-token context\\. "
        "Shorten audio or see transcribe_capabilities\\.max_audio_ms\\.");
    std::smatch hit;
    const std::vector<std::string> errors = log.errors();
    ASSERT_EQ(errors.size(), 1u) << log.all();
    ASSERT_TRUE(std::regex_match(errors[0], hit, line)) << errors[0];
    // n_audio is set even though the run is refused, so the message can be checked against the
    // session.
    EXPECT_EQ(std::stoi(hit[1]), session_of(s.get()).n_audio);
    EXPECT_GT(std::stoi(hit[1]) + std::stoi(hit[2]), 40);
    EXPECT_EQ(transcribe_n_segments(s.get()), 0);

    // Without a session limit the model's 512 positions hold it.
    SessionPtr open = session(model.get(), 1, 0, 0);
    // The same model and audio succeed here, which shows that the refusal above came from the
    // session's limit and not from the input itself.
    EXPECT_EQ(transcribe_run(open.get(), pcm.data(), 32000, nullptr), TRANSCRIBE_STATUS_OK);
}

TEST(NarRun, ShortInputAndBadArguments) {
    TempDir dir;
    ModelPtr model = load(write_model(dir, mw::Plan{}));
    ASSERT_TRUE(model);
    SessionPtr s = session(model.get());
    const float one = 0.1f;
    // One sample passes the argument checks but is too short for the feature stage, so the failure
    // is logged with that stage's name and the status text.
    expect_run_logs(s.get(), &one, 1, TRANSCRIBE_STATUS_INVALID_ARGUMENT,
                    std::string("granite_nar run: mel/stack failed (") +
                        transcribe_status_string(TRANSCRIBE_STATUS_INVALID_ARGUMENT) + ")");
    // Called directly and not through transcribe_run, so that the family's own checks for null
    // samples, a zero count and a null session are the ones tested.
    EXPECT_EQ(gn::run(s.get(), nullptr, 100, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(gn::run(s.get(), &one, 0, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(gn::run(nullptr, &one, 1, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);

    // Word and token times are not offered.
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    // Set after the init call, which fills the other parameters with their defaults.
    rp.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
    const std::vector<float> pcm = audio(8000, 1);
    EXPECT_EQ(transcribe_run(s.get(), pcm.data(), 8000, &rp), TRANSCRIBE_STATUS_UNSUPPORTED_TIMESTAMPS);
    // A batch is not offered either.
    const float * items[1] = {pcm.data()};
    const int32_t counts[1] = {8000};
    // Even a batch of one valid item is turned down; there is no fallback to single runs.
    EXPECT_EQ(transcribe_run_batch(s.get(), items, counts, 1, nullptr), TRANSCRIBE_STATUS_NOT_IMPLEMENTED);
}

TEST(NarSession, RefusesAnotherFamilysModelAndFollowsTheFlashSwitches) {
    transcribe_session * out = nullptr;
    transcribe_model other;
    // A plain transcribe_model is not this family's type, so init_context has to refuse it before
    // using it as one.
    EXPECT_EQ(gn::init_context(&other, nullptr, &out), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    TempDir dir;
    ModelPtr model = load(write_model(dir, mw::Plan{}));
    ASSERT_TRUE(model);
    {
        SessionPtr s = session(model.get());
        // By default flash attention is off in the encoder and on in the decoder.
        EXPECT_FALSE(session_of(s.get()).enc_flash);
        EXPECT_TRUE(session_of(s.get()).dec_flash);
    }
    {
        // The variable is set only within these braces and must be in place before the session is
        // created, since the switches are read from the new session without a run.
        engine_test::ScopedEnv off("TRANSCRIBE_NO_FLASH", "1");
        SessionPtr s = session(model.get());
        EXPECT_FALSE(session_of(s.get()).dec_flash);
    }
    {
        engine_test::ScopedEnv on("TRANSCRIBE_FORCE_FLASH", "1");
        SessionPtr s = session(model.get());
        // The force switch changes only the encoder's value, because the decoder's is already on
        // by default.
        EXPECT_TRUE(session_of(s.get()).enc_flash);
        EXPECT_TRUE(session_of(s.get()).dec_flash);
    }
}

}  // namespace
}  // namespace granite_nar_test
