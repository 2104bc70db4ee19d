// The stand-alone speaker-activity model through the flat interface: load
// refusals, stream settings, speaker turns of a planned two-speaker model,
// and the diarize call's own refusals.
#include <cstdlib>

#include "arch/sortformer/diar_streaming.h"
#include "arch/sortformer/sortformer_model.h"
#include "sortformer_fixture.h"

namespace sortformer_test {
namespace {

using transcribe::sortformer::resolve_stream_params;
using transcribe::sortformer::SortformerHParams;

// Each case spoils one thing in an otherwise loadable model and expects the exact text of the
// first error logged.
TEST(SortformerLoad, RefusesBadFilesWithOneMessage) {
    // plan changes the planned tensors and settings before the file is written; edit changes its
    // keys through the builder, which allows values the plan does not offer.
    struct Case {
        const char * name;
        void (*plan)(sf::Plan &);
        void (*edit)(modelwriter::GgufBuilder &);
        std::string message;
    };
    // For the cases that change only the plan.
    auto none = [](modelwriter::GgufBuilder &) {};
    const Case cases[] = {
        {"post-norm only", [](sf::Plan & p) { p.pre_ln = 1; }, none,
         "sortformer: pre_ln=true transformer not supported (post-LN only)"},
        {"heads do not divide the width",
         [](sf::Plan &) {},
         [](modelwriter::GgufBuilder & b) {
             // 192 = 5 x 38 + 2, so five heads cannot share the width evenly.
             b.u32("stt.sortformer.transformer.d_model", 192).u32("stt.sortformer.transformer.n_heads", 5);
         },
         "sortformer: tf_d_model 192 not divisible by tf_n_heads 5"},
        {"speaker head must be twice the width", [](sf::Plan & p) { p.shapes["diar.spk_head.weight"] = {8, 4}; }, none,
         "sortformer: tensor diar.spk_head.weight shape mismatch: have [8,4] want [16,4]"},
        {"vector shape reports -1", [](sf::Plan & p) { p.shapes["diar.fc1.bias"] = {9}; }, none,
         "sortformer: tensor diar.fc1.bias shape mismatch: have [9,1] want [8,-1]"},
        {"even convolution kernel", [](sf::Plan & p) { p.conv_kernel = 4; }, none,
         "sortformer: convolution context [-1, -1] does not fit conv_kernel 4 (left + right must be conv_kernel - 1, "
         "each side below 4096 frames)"},
        // Times are frames x frame_hop: without a positive hop every turn would
        // be given at 0 ms or before it.
        {"no frame hop", [](sf::Plan &) {}, [](modelwriter::GgufBuilder & b) { b.u32("stt.sortformer.frame_hop", 0); },
         "sortformer: frame_hop 0 must be at least 1"},
        {"frame hop that reads as negative", [](sf::Plan &) {},
         [](modelwriter::GgufBuilder & b) { b.u32("stt.sortformer.frame_hop", 0xffffffffu); },
         "sortformer: frame_hop -1 must be at least 1"},
        {"missing key", [](sf::Plan &) {}, [](modelwriter::GgufBuilder & b) { b.remove("stt.sortformer.frame_hop"); },
         "sortformer: missing KV stt.sortformer.frame_hop"},
        {"missing transformer tensor", [](sf::Plan & p) { p.skip.insert("tf.blocks.0.ff.in.bias"); }, none,
         "sortformer: missing tensor tf.blocks.0.ff.in.bias"},
        {"missing conformer tensor", [](sf::Plan & p) { p.skip.insert("enc.blocks.0.conv.bn.running_var"); }, none,
         "sortformer: missing conformer tensor enc.blocks.0.conv.bn.running_var"},
    };
    // Directory, plan and log are new in each round, so one case's change cannot reach the next.
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        sf::Plan plan;
        c.plan(plan);
        // Must exist before the load, or the messages would be missed.
        LogCapture log;
        auto [st, model] = write_and_load(dir, plan, c.edit);
        // The cases share one status, so only the message tells which check refused the file.
        EXPECT_EQ(st, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
        EXPECT_EQ(model, nullptr);
        // Stops the test here when nothing was logged, since the next line reads the first entry.
        ASSERT_FALSE(log.errors().empty()) << log.all();
        EXPECT_EQ(log.errors()[0], c.message);
    }
}

// A loaded file offers diarization and nothing else, whether or not its optional keys are present.
TEST(SortformerLoad, ServesDiarizationOnly) {
    // A pre_ln of -1 leaves the key out, while 0 writes it as false; an empty variant leaves that
    // key out too.
    struct Case {
        const char * name;
        std::string variant, want_variant;
        int32_t pre_ln;
    };
    const Case cases[] = {
        {"no variant key, no pre_ln key", "", "diar_streaming_sortformer_4spk-v2.1", -1},
        {"own variant, pre_ln false", "tiny", "tiny", 0},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        sf::Plan plan;
        plan.variant = c.variant;
        plan.pre_ln = c.pre_ln;
        auto [st, model] = write_and_load(dir, plan);
        ASSERT_EQ(st, TRANSCRIBE_STATUS_OK);
        EXPECT_EQ(model->variant, c.want_variant);
        // Compared for equality rather than by testing a bit, so an additional role would fail the
        // test.
        EXPECT_EQ(model->roles, TRANSCRIBE_ROLE_DIARIZE);
        EXPECT_EQ(transcribe_diarize_max_speakers(model.get()), 4);
        EXPECT_TRUE(transcribe_model_accepts_ext_kind(model.get(), TRANSCRIBE_EXT_SLOT_DIARIZE, TRANSCRIBE_EXT_KIND_SFDR));
        // The kind is right but the slot is not: both have to match.
        EXPECT_FALSE(transcribe_model_accepts_ext_kind(model.get(), TRANSCRIBE_EXT_SLOT_RUN, TRANSCRIBE_EXT_KIND_SFDR));
        transcribe_session * asr = nullptr;
        // A recognition session is refused by role, not as a bad argument.
        EXPECT_EQ(transcribe_session_init(model.get(), nullptr, &asr), TRANSCRIBE_STATUS_ROLE_NOT_SERVED);
    }
}

// Checks the order in which settings are laid over each other: the model's values, the caller's
// preset, a preset named in the environment, then single values from the environment.
TEST(SortformerStreamParams, PresetsThenEnvironment) {
    // The contexts are not set here, so the 1 and 1 expected for preset 0 do not come from these
    // lines.
    SortformerHParams hp;
    hp.stream_chunk_len = 50;
    hp.stream_fifo_len = 60;
    hp.stream_spkcache_len = 0;  // below 1: 188
    hp.stream_spkcache_update_period = 70;
    // The expected numbers stand in the order chunk length, left context, right context, FIFO,
    // update period and cache length.
    struct Case {
        const char * name;
        int32_t preset;
        std::vector<std::pair<const char *, const char *>> env;
        int32_t chunk, lc, rc, fifo, period, cache;
    };
    // Single values replace only their own field: the "small" case changes the chunk length and
    // keeps that preset's FIFO of 10, period of 20 and cache of 24. Text counts up to its first
    // non-digit, so "3x" gives 3, while "abc" leaves the value as it was.
    const Case cases[] = {
        {"the model's own values", 0, {}, 50, 1, 1, 60, 70, 188},
        {"very high latency", 1, {}, 340, 1, 40, 40, 300, 188},
        {"high latency", 2, {}, 124, 1, 1, 124, 124, 188},
        {"low latency", 3, {}, 6, 1, 7, 188, 144, 188},
        {"small through the environment, then its chunk", 0,
         {{"TRANSCRIBE_SORTFORMER_STREAM_PRESET", "small"}, {"TRANSCRIBE_SORTFORMER_STREAM_CHUNK_LEN", "10"}},
         10, 1, 1, 10, 20, 24},
        {"the environment's preset wins over the caller's", 3, {{"TRANSCRIBE_SORTFORMER_STREAM_PRESET", "high_latency"}},
         124, 1, 1, 124, 124, 188},
        {"unknown preset name and text without digits change nothing", 0,
         {{"TRANSCRIBE_SORTFORMER_STREAM_PRESET", "fast"}, {"TRANSCRIBE_SORTFORMER_STREAM_LC", "abc"}}, 50, 1, 1, 60, 70,
         188},
        {"leading digits count", 0,
         {{"TRANSCRIBE_SORTFORMER_STREAM_LC", "3x"}, {"TRANSCRIBE_SORTFORMER_STREAM_RC", "0"},
          {"TRANSCRIBE_SORTFORMER_STREAM_FIFO_LEN", "7"}, {"TRANSCRIBE_SORTFORMER_STREAM_SPKCACHE_LEN", "9"},
          {"TRANSCRIBE_SORTFORMER_STREAM_UPDATE_PERIOD", "11"}},
         50, 3, 0, 7, 11, 9},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        // The vector keeps the variables set until the end of the round, so they are in force
        // during the call below but not in the next case.
        std::vector<std::unique_ptr<ScopedEnv>> env;
        for (const auto & [k, v] : c.env) env.push_back(std::make_unique<ScopedEnv>(k, v));
        const auto p = resolve_stream_params(hp, c.preset);
        EXPECT_EQ(p.chunk_len, c.chunk);
        EXPECT_EQ(p.lc, c.lc);
        EXPECT_EQ(p.rc, c.rc);
        EXPECT_EQ(p.fifo_len, c.fifo);
        EXPECT_EQ(p.spkcache_update_period, c.period);
        EXPECT_EQ(p.spkcache_len, c.cache);
    }
}

// A loaded two-speaker model with an open session. Members are destroyed in reverse order, so the
// session goes before the model it points to, and the model before its directory.
struct Diarizer {
    TempDir dir;
    ModelPtr model;
    DiarSessionPtr session;
    Diarizer() {
        auto [st, m] = write_and_load(dir, two_speaker_plan());
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a constructor.
        EXPECT_EQ(st, TRANSCRIBE_STATUS_OK);
        model = std::move(m);
        transcribe_session_params sp;
        // Fills in the defaults first, so only the thread count differs from them.
        transcribe_session_params_init(&sp);
        sp.n_threads = 1;
        transcribe_diarize_session * s = nullptr;
        EXPECT_EQ(transcribe_diarize_session_init(model.get(), &sp, &s), TRANSCRIBE_STATUS_OK);
        session.reset(s);
    }
};

// Compares turns one by one in the given order; speakers must match exactly, times only within the
// tolerance.
void expect_turns(const std::vector<Turn> & got, const std::vector<Turn> & want, int64_t tolerance_ms) {
    // Guards the loop, which indexes both lists. A failure here leaves only this helper, and the
    // calling test goes on.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("turn " + std::to_string(i));
        EXPECT_EQ(got[i].speaker, want[i].speaker);
        EXPECT_NEAR(static_cast<double>(got[i].t0), static_cast<double>(want[i].t0), static_cast<double>(tolerance_ms));
        EXPECT_NEAR(static_cast<double>(got[i].t1), static_cast<double>(want[i].t1), static_cast<double>(tolerance_ms));
    }
}

// The same audio must give the same turns however it is cut into chunks.
TEST(SortformerDiarize, TwoSpeakersGiveThePlannedTurns) {
    Diarizer d;
    const std::vector<float> audio = turns({2.0, 1.5, 1.3});  // 4.8 s: 60 frames of 80 ms
    // Segments come grouped by speaker, each group in time order.
    const std::vector<Turn> want = {{1, 0, 2000}, {1, 3500, 4800}, {2, 2000, 3500}};
    struct Case {
        const char * name;
        int32_t preset;
        std::vector<std::pair<const char *, const char *>> env;
    };
    // In the last case the FIFO holds 10 frames, the update period is 20 and the cache 24. The
    // second chunk brings the FIFO to 20, so 20 frames move to the cache. The fourth brings 20
    // more, and 40 exceeds 24, so the cache is compressed to 24. The sixth makes it 44 and
    // compresses it again.
    const Case cases[] = {
        {"one chunk", 0, {}},
        {"low latency: chunks of 6 frames with 7 frames of right context", 3, {}},
        {"chunks of 10 frames: the FIFO overflows and the cache is compressed", 0,
         {{"TRANSCRIBE_SORTFORMER_STREAM_PRESET", "small"}, {"TRANSCRIBE_SORTFORMER_STREAM_CHUNK_LEN", "10"}}},
    };
    // One session serves the three cases, so each run must start from a clean stream state:
    // left-over output would change the frame count.
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<ScopedEnv>> env;
        for (const auto & [k, v] : c.env) env.push_back(std::make_unique<ScopedEnv>(k, v));
        transcribe_sortformer_diarize_ext ext;
        // Sets the record's kind and size, without which validation would refuse it; the preset is
        // written afterwards.
        transcribe_sortformer_diarize_ext_init(&ext);
        ext.preset = c.preset;
        transcribe_diarize_params p;
        transcribe_diarize_params_init(&p);
        // Only the address is stored, so ext has to outlive the call below.
        p.ext = &ext;
        ASSERT_EQ(transcribe_diarize(d.session.get(), audio.data(), static_cast<int32_t>(audio.size()), &p),
                  TRANSCRIBE_STATUS_OK);
        // The planned 4800 ms divided by 80 ms per frame.
        EXPECT_EQ(transcribe_diarize_n_frames(d.session.get()), 60);
        EXPECT_EQ(transcribe_diarize_n_speakers(d.session.get()), 4);
        EXPECT_DOUBLE_EQ(transcribe_diarize_frame_ms(d.session.get()), 80.0);
        // The tolerance of 160 ms is two frames, room for a turn edge to shift slightly with the
        // chunking.
        expect_turns(diar_segments(d.session.get()), want, 160);
    }
}

// Half a second of audio must still give a result, with its last frame only partly filled. The
// null parameters stand for the defaults.
TEST(SortformerDiarize, InputShorterThanOneChunk) {
    Diarizer d;
    const std::vector<float> audio = turns({0.3, 0.2});  // 50 mel frames: 7 output frames
    ASSERT_EQ(transcribe_diarize(d.session.get(), audio.data(), static_cast<int32_t>(audio.size()), nullptr),
              TRANSCRIBE_STATUS_OK);
    // Rounded up: (50 + 7) / 8 = 7.
    EXPECT_EQ(transcribe_diarize_n_frames(d.session.get()), 7);
    const float * probs = transcribe_diarize_probs(d.session.get());
    // Stops the test before the pointer is read.
    ASSERT_NE(probs, nullptr);
    // Probabilities lie frame by frame with four speakers each, so speaker s of frame f is at f x
    // 4 + s; the last frame's second speaker is at 25.
    EXPECT_GT(probs[0], 0.5f);      // speaker 1 in the first frame
    EXPECT_GT(probs[6 * 4 + 1], 0.5f);  // speaker 2 in the last
}

// Asks for an abort each time it is called.
bool always(void *) { return true; }

// A refused call must also clear the result of an earlier successful one, so that a caller cannot
// take old turns for new ones.
TEST(SortformerDiarize, RefusedCallsLeaveNoResult) {
    Diarizer d;
    const std::vector<float> audio = turns({0.5, 0.5});
    const int32_t n = static_cast<int32_t>(audio.size());
    ASSERT_EQ(transcribe_diarize(d.session.get(), audio.data(), n, nullptr), TRANSCRIBE_STATUS_OK);
    // Makes sure there is a result to clear; otherwise the zero counts below would prove nothing.
    ASSERT_GT(transcribe_diarize_n_segments(d.session.get()), 0);

    // setup spoils the parameters or the extension, while nan_sample spoils the audio instead.
    struct Case {
        const char * name;
        void (*setup)(transcribe_diarize_params &, transcribe_sortformer_diarize_ext &);
        bool nan_sample;
        transcribe_status want;
    };
    // Wrong values and wrong sizes give different statuses. An extension of 20 bytes would just
    // reach the end of the preset, yet it is refused because 24 are required. Presets 4 and -1 lie
    // directly outside the range 0 to 3.
    const Case cases[] = {
        {"preset 4", [](transcribe_diarize_params &, transcribe_sortformer_diarize_ext & e) { e.preset = 4; }, false,
         TRANSCRIBE_STATUS_INVALID_ARGUMENT},
        {"negative preset", [](transcribe_diarize_params &, transcribe_sortformer_diarize_ext & e) { e.preset = -1; },
         false, TRANSCRIBE_STATUS_INVALID_ARGUMENT},
        {"an extension of another kind",
         [](transcribe_diarize_params &, transcribe_sortformer_diarize_ext & e) { e.kind = TRANSCRIBE_EXT_KIND_WHRN; },
         false, TRANSCRIBE_STATUS_INVALID_ARGUMENT},
        {"a short extension", [](transcribe_diarize_params &, transcribe_sortformer_diarize_ext & e) { e.struct_size = 20; },
         false, TRANSCRIBE_STATUS_BAD_STRUCT_SIZE},
        {"a short parameter record", [](transcribe_diarize_params & p, transcribe_sortformer_diarize_ext &) { p.struct_size = 8; },
         false, TRANSCRIBE_STATUS_BAD_STRUCT_SIZE},
        {"a sample that is not a number", [](transcribe_diarize_params &, transcribe_sortformer_diarize_ext &) {}, true,
         TRANSCRIBE_STATUS_INVALID_ARGUMENT},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew in each round, so a spoiled field does not carry over.
        transcribe_sortformer_diarize_ext ext;
        transcribe_sortformer_diarize_ext_init(&ext);
        transcribe_diarize_params p;
        transcribe_diarize_params_init(&p);
        p.ext = &ext;
        c.setup(p, ext);
        // A copy, so the bad sample stays out of the other cases.
        std::vector<float> pcm = audio;
        // A single bad sample among many is enough for a refusal.
        if (c.nan_sample) pcm[100] = std::nanf("");
        EXPECT_EQ(transcribe_diarize(d.session.get(), pcm.data(), n, &p), c.want);
        EXPECT_EQ(transcribe_diarize_n_segments(d.session.get()), 0);
        // The probabilities must be gone as well as the segments.
        EXPECT_EQ(transcribe_diarize_probs(d.session.get()), nullptr);
    }

    // Installed last because the callback stays with the session and would end later calls too.
    transcribe_diarize_session_set_abort_callback(d.session.get(), &always, nullptr);
    EXPECT_EQ(transcribe_diarize(d.session.get(), audio.data(), n, nullptr), TRANSCRIBE_STATUS_ABORTED);
    // The session also records the abort, apart from the returned status.
    EXPECT_TRUE(d.session->aborted);
    EXPECT_EQ(transcribe_diarize(nullptr, audio.data(), n, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
}

// The stream settings the environment may override: a negative context or a
// chunk whose mel frames overflow leaves nothing the core can step through.
TEST(SortformerDiarize, StreamSettingsOutOfRangeAreRefused) {
    // The same session is used for each refusal and for the final good call.
    Diarizer d;
    const std::vector<float> audio = turns({0.5, 0.5});
    const int32_t n = static_cast<int32_t>(audio.size());
    // The last value is the largest a 32-bit integer holds, so multiplying it by the subsampling
    // factor cannot fit.
    const std::pair<const char *, const char *> cases[] = {
        {"TRANSCRIBE_SORTFORMER_STREAM_LC", "-100"},
        {"TRANSCRIBE_SORTFORMER_STREAM_RC", "-100"},
        {"TRANSCRIBE_SORTFORMER_STREAM_CHUNK_LEN", "2147483647"},
    };
    for (const auto & [name, value] : cases) {
        SCOPED_TRACE(std::string(name) + "=" + value);
        // Limited to this round, so one bad setting is tested at a time.
        ScopedEnv env(name, value);
        LogCapture log;
        EXPECT_EQ(transcribe_diarize(d.session.get(), audio.data(), n, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(transcribe_diarize_probs(d.session.get()), nullptr);
        // The status alone does not say which setting was wrong, so a logged message is required
        // as well.
        EXPECT_FALSE(log.errors().empty());
    }
    // With the variables out of scope the same session works again: the refusals have left it
    // usable.
    EXPECT_EQ(transcribe_diarize(d.session.get(), audio.data(), n, nullptr), TRANSCRIBE_STATUS_OK);
}

// A recogniser planned without further settings loads well but cannot open a diarize session, and
// it reports 0 speakers.
TEST(SortformerDiarize, SessionsOnlyForDiarizers) {
    TempDir dir;
    parakeet_test::Loaded asr = parakeet_test::write_and_load(dir, modelwriter::parakeet::Plan{});
    ASSERT_EQ(asr.status, TRANSCRIBE_STATUS_OK);
    transcribe_diarize_session * s = nullptr;
    EXPECT_EQ(transcribe_diarize_session_init(asr.model.get(), nullptr, &s), TRANSCRIBE_STATUS_ROLE_NOT_SERVED);
    // A refused call must hand out no session.
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(transcribe_diarize_max_speakers(asr.model.get()), 0);
}

}  // namespace
}  // namespace sortformer_test

namespace sortformer_test {
namespace {

// Calls the streaming core directly, with settings put together by hand. A positive
// first_chunk_mel selects aligned mode, which accepts no context frames on either side.
TEST(SortformerStreamingCore, RefusesAlignedChunksWithContext) {
    TempDir dir;
    auto [st, model] = write_and_load(dir, two_speaker_plan());
    ASSERT_EQ(st, TRANSCRIBE_STATUS_OK);
    // The core takes the hyperparameters and weights one by one, and these are reachable only
    // through the concrete type.
    const auto * m = dynamic_cast<const transcribe::sortformer::SortformerModel *>(model.get());
    // A local copy, because the scheduler wants a pointer to non-const elements and the model is
    // const here.
    std::vector<ggml_backend_t> backends = m->plan.backends;
    ggml_backend_sched_t sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()),
                                                        transcribe::sortformer::kDiarGraphNodes, false, true);
    ASSERT_NE(sched, nullptr);
    // 16 mel bands by 40 frames of one constant value; the test looks at statuses and frame
    // counts, not at probabilities.
    const std::vector<float> mel(16 * 40, 0.5f);
    struct Case {
        const char * name;
        int32_t first_chunk_mel, lc, rc, chunk_len;
        transcribe_status want;
    };
    // The last case differs from the first two only in having no context, which shows that the
    // context caused their refusal. The third is in normal mode and has no chunk length to step
    // by.
    const Case cases[] = {
        {"aligned with left context", 9, 1, 0, 2, TRANSCRIBE_STATUS_INVALID_ARGUMENT},
        {"aligned with right context", 9, 0, 1, 2, TRANSCRIBE_STATUS_INVALID_ARGUMENT},
        {"no chunk length", 0, 1, 1, 0, TRANSCRIBE_STATUS_INVALID_ARGUMENT},
        {"aligned without context", 9, 0, 0, 2, TRANSCRIBE_STATUS_OK},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from the model's own settings and replaces four fields, so the remaining ones
        // keep usable values.
        transcribe::sortformer::SortformerStreamParams p = resolve_stream_params(m->hp, 0);
        p.first_chunk_mel = c.first_chunk_mel;
        p.lc = c.lc;
        p.rc = c.rc;
        p.chunk_len = c.chunk_len;
        // New in each round, so the frame count below belongs to this run alone.
        transcribe::sortformer::DiarStreamScratch scratch;
        EXPECT_EQ(transcribe::sortformer::run_diar_streaming_core(scratch, m->hp, m->enc_hp, m->enc, m->w,
                                                                 m->enc_choices, sched, 1, p, mel.data(), 16, 40,
                                                                 nullptr),
                  c.want);
        // 9 mel frames, then chunks of 16: 2 + 2 + 2 frames for 40 mel frames.
        if (c.want == TRANSCRIBE_STATUS_OK) {
            // The last chunk is short: 40 - 9 - 16 leaves 15 mel frames. Rounded up by 8, the
            // parts of 9, 16 and 15 give 2 frames each.
            EXPECT_EQ(scratch.state.output_frames, 6);
        }
    }
    // Freed by hand, as a raw handle has no owner to do it. The back ends belong to the model,
    // which is still alive here.
    ggml_backend_sched_free(sched);
}

}  // namespace
}  // namespace sortformer_test
