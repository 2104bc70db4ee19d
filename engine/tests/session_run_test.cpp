// Sessions and runs: every check made before an architecture's run, the
// result getters and their record sizes, partial results, exception
// containment, and the shared result helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "core/model.h"
#include "core/registry.h"
#include "core/results.h"
#include "engine_test_arch.h"
#include "engine_test_support.h"
#include "modelwriter.h"
#include "text/tokenizer.h"

namespace {

using engine_test::LogCapture;
using engine_test::TempDir;

// Samples per frame in the audio that audio_for builds. Sixteen samples make the 1 ms frame the
// time expectations rest on: a token that starts at frame 3 must report 3 ms, so another frame
// size would change those numbers too.
constexpr int k_frame = 16;

// Gives each test its own model file, model, session, parameters and audio. Tests therefore edit
// model->caps, params or audio in place without affecting the next test. The counters of
// engine_test are not renewed with the fixture, which is why tests compare them with a value read
// beforehand.
class SessionRun : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, because the architecture must be registered
    // before SetUp can load a model that uses it.
    static void SetUpTestSuite() { engine_test::register_arch(); }

    void SetUp() override {
        // The file stays in dir for the whole test, so ChecksBeforeTheArchitectureRuns can load it
        // again for each of its cases.
        const std::string path = dir.file("m.gguf");
        ASSERT_TRUE(modelwriter::write_profile("engine_test", path));
        ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_STATUS_OK);
        ASSERT_EQ(transcribe_session_init(model, nullptr, &session), TRANSCRIBE_STATUS_OK);
        transcribe_run_params_init(&params);
        // One number per frame. The repeated 1 and 2 each give one token and the 0 gives none, so
        // six frames become three tokens: 1 " hello", 2 " world" and 4 "!".
        audio = engine_test::audio_for({1, 1, 0, 2, 2, 4}, k_frame);  // " hello world!"
    }
    void TearDown() override {
        // The session goes first because it refers to the model. If SetUp stopped before making a
        // session the pointer is still null, which transcribe_session_free accepts.
        transcribe_session_free(session);
        transcribe_model_free(model);
    }
    // Reads params and audio at the moment of the call, so a test changes what is run by assigning
    // to these members first.
    transcribe_status run() { return transcribe_run(session, audio.data(), static_cast<int32_t>(audio.size()), &params); }

    TempDir dir;
    transcribe_model * model = nullptr;
    transcribe_session * session = nullptr;
    transcribe_run_params params;
    std::vector<float> audio;
};

// Follows one decoded result through the getters: three tokens join into two words and one
// segment. The raw text keeps the leading space of the first piece, the full text drops it.
TEST_F(SessionRun, DeliversTokensWordsSegmentsAndTimings) {
    ASSERT_EQ(run(), TRANSCRIBE_STATUS_OK);
    EXPECT_STREQ(transcribe_full_text(session), "hello world!");
    EXPECT_STREQ(transcribe_raw_text(session), " hello world!");
    EXPECT_STREQ(transcribe_detected_language(session), "en");
    EXPECT_EQ(transcribe_returned_timestamp_kind(session), TRANSCRIBE_TIMESTAMPS_TOKEN);
    ASSERT_EQ(transcribe_n_tokens(session), 3);
    ASSERT_EQ(transcribe_n_words(session), 2);
    ASSERT_EQ(transcribe_n_segments(session), 1);
    EXPECT_EQ(transcribe_n_speaker_segments(session), 0);

    transcribe_token tok;
    // The init call sets struct_size, which the getter checks before it writes anything. A record
    // that was merely declared would hold an undefined size.
    transcribe_token_init(&tok);
    ASSERT_EQ(transcribe_get_token(session, 1, &tok), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(tok.id, 2);
    EXPECT_STREQ(tok.text, " world");
    EXPECT_EQ(tok.t0_ms, 3);  // frame 3 of 1 ms frames
    // Word indices count from 0: " hello" is word 0, and " world" opens word 1.
    EXPECT_EQ(tok.word, 1);

    transcribe_word w;
    transcribe_word_init(&w);
    ASSERT_EQ(transcribe_get_word(session, 1, &w), TRANSCRIBE_STATUS_OK);
    // "!" has no leading space, so it joins the word before it: tokens 1 and 2 become one word.
    // The word's text drops the space that token 1 keeps.
    EXPECT_STREQ(w.text, "world!");
    EXPECT_EQ(w.first_token, 1);
    EXPECT_EQ(w.n_tokens, 2);

    transcribe_timings t;
    transcribe_timings_init(&t);
    ASSERT_EQ(transcribe_get_timings(session, &t), TRANSCRIBE_STATUS_OK);
    EXPECT_GE(t.encode_ms, 0.0f);
    // Exact equality of floats holds here as long as the library also divides in double and
    // narrows to float last. Another order of rounding could differ in the last bit.
    EXPECT_EQ(t.load_ms, static_cast<float>(model->load_us / 1000.0));
}

// Counts scratch releases through three runs: a success and a refusal by the architecture add one
// each, while a refusal by the earlier checks adds none.
TEST_F(SessionRun, ScratchIsReleasedAfterEveryRunThatReachedTheArchitecture) {
    const int before = engine_test::counters().scratch_released;
    ASSERT_EQ(run(), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(engine_test::counters().scratch_released, before + 1);
    EXPECT_EQ(session->sched, nullptr);
    EXPECT_EQ(session->compute_ctx, nullptr);
    // No task has the value 7, so the run ends in the parameter checks and the counter stays at
    // before + 1.
    params.task = 7;
    EXPECT_EQ(run(), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(engine_test::counters().scratch_released, before + 1);
    // Too-short audio reaches the architecture, which refuses it.
    params.task = 0;
    // Three samples are less than one frame of 16. The values are finite and the count is above
    // zero, so the general checks let them through.
    const float few[3] = {0, 0, 0};
    EXPECT_EQ(transcribe_run(session, few, 3, &params), TRANSCRIBE_STATUS_INPUT_TOO_SHORT);
    EXPECT_EQ(engine_test::counters().scratch_released, before + 2);
    // The three tokens of the first run are gone: a run that reaches the architecture drops the
    // earlier result even when it then fails.
    EXPECT_EQ(transcribe_n_tokens(session), 0);
}

// One row of the table below. setup edits a freshly loaded model and default parameters, and
// status is what the run must return. A null message together with a failing status also demands
// that nothing was logged.
struct Check {
    const char * label;
    std::function<void(transcribe_model &, transcribe_run_params &)> setup;
    transcribe_status status;
    const char * message; // a log line expected at level 3 or 2, or null
};

// Each case changes as little as it can from a run that succeeds, so that the expected status can
// come from one check alone. The arrays and extension records are static because the lambdas
// capture nothing and may still name static locals.
TEST_F(SessionRun, ChecksBeforeTheArchitectureRuns) {
    static const char * const two_terms_second_null[] = {"alpha", nullptr};
    static const char * const one_term[] = {"alpha"};
    // The array really has 16 bytes, so a 16-byte header can be read from it, but its first byte
    // is 12 and the rest are zero. On a little-endian machine it thus declares a size of 12.
    static const unsigned char short_ext[16] = {12};
    static transcribe_whisper_run_ext whisper_ext;
    transcribe_whisper_run_ext_init(&whisper_ext);
    static transcribe_whisper_run_ext other_ext;
    transcribe_whisper_run_ext_init(&other_ext);
    // Same type and size as whisper_ext with just the kind changed, so a refusal must come from
    // the kind. It is assigned after the init call, which fills in the record's own kind.
    other_ext.kind = TRANSCRIBE_EXT_KIND_PKST;

    const std::vector<Check> cases = {
        {"defaults", [](auto &, auto &) {}, TRANSCRIBE_STATUS_OK, nullptr},
        {"task 3", [](auto &, auto & p) { p.task = 3; }, TRANSCRIBE_STATUS_INVALID_ARGUMENT, nullptr},
        {"timestamps 5", [](auto &, auto & p) { p.timestamps = 5; }, TRANSCRIBE_STATUS_INVALID_ARGUMENT, nullptr},
        {"pnc -1", [](auto &, auto & p) { p.pnc = -1; }, TRANSCRIBE_STATUS_INVALID_ARGUMENT, nullptr},
        {"diarize 3", [](auto &, auto & p) { p.diarize = 3; }, TRANSCRIBE_STATUS_INVALID_ARGUMENT, nullptr},
        {"NONE on a model whose own value is invalid",
         [](auto & m, auto & p) {
             // Even the request for no timestamps is refused, which shows that the model's own
             // limit is validated and not merely compared with the request.
             m.caps.max_timestamps = 1;
             p.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
         },
         TRANSCRIBE_STATUS_UNSUPPORTED_TIMESTAMPS, nullptr},
        {"WORD on a SEGMENT model",
         [](auto & m, auto & p) {
             // WORD is finer than the SEGMENT limit and is refused. The opposite case further
             // down, SEGMENT on a TOKEN model, asks for less than the model can do and passes.
             m.caps.max_timestamps = TRANSCRIBE_TIMESTAMPS_SEGMENT;
             p.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
         },
         TRANSCRIBE_STATUS_UNSUPPORTED_TIMESTAMPS, nullptr},
        {"AUTO on a NONE model", [](auto & m, auto &) { m.caps.max_timestamps = 0; }, TRANSCRIBE_STATUS_OK, nullptr},
        {"SEGMENT on a TOKEN model", [](auto &, auto & p) { p.timestamps = TRANSCRIBE_TIMESTAMPS_SEGMENT; },
         TRANSCRIBE_STATUS_OK, nullptr},
        {"language outside the list", [](auto &, auto & p) { p.language = "xx"; },
         TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE, nullptr},
        {"language in the list", [](auto &, auto & p) { p.language = "de"; }, TRANSCRIBE_STATUS_OK, nullptr},
        {"any language on a model without a list",
         [](auto & m, auto & p) {
             // An empty list means no restriction. The same "xx" that the listed model refuses is
             // accepted here.
             m.set_languages({});
             p.language = "xx";
         },
         TRANSCRIBE_STATUS_OK, nullptr},
        {"translate on a model that does not", [](auto &, auto & p) { p.task = TRANSCRIBE_TASK_TRANSLATE; },
         TRANSCRIBE_STATUS_UNSUPPORTED_TASK, nullptr},
        {"translation target outside the list",
         [](auto & m, auto & p) {
             // Translation has to be switched on first. Without it the run would stop at
             // UNSUPPORTED_TASK, as in the case above, and the target language would not be the
             // reason.
             m.caps.translate = true;
             m.set_translate_target_languages({"de"});
             p.task = TRANSCRIBE_TASK_TRANSLATE;
             p.target_language = "fr";
         },
         TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE, nullptr},
        {"translation pair not allowed",
         [](auto & m, auto & p) {
             m.caps.translate = true;
             // A pair has a direction: "en>de" allows English to German, so the German to English
             // request below is refused although both languages occur in the pair.
             m.set_translation_pairs({"en>de"});
             p.task = TRANSCRIBE_TASK_TRANSLATE;
             p.language = "de";
             p.target_language = "en";
         },
         TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE, nullptr},
        {"translation pair allowed",
         [](auto & m, auto & p) {
             m.caps.translate = true;
             // The same pair as in the refused case, now asked for in its own direction.
             m.set_translation_pairs({"en>de"});
             p.task = TRANSCRIBE_TASK_TRANSLATE;
             p.language = "en";
             p.target_language = "de";
         },
         TRANSCRIBE_STATUS_OK, nullptr},
        {"vocabulary entry null even where vocabulary is ignored",
         [](auto &, auto & p) {
             // The first entry is valid and the second is null, so the check must look at all
             // n_vocabulary entries. It applies although this model would ignore the vocabulary.
             p.vocabulary = two_terms_second_null;
             p.n_vocabulary = 2;
         },
         TRANSCRIBE_STATUS_INVALID_ARGUMENT, "transcribe_run: vocabulary has a NULL entry"},
        {"vocabulary count negative", [](auto &, auto & p) { p.n_vocabulary = -1; }, TRANSCRIBE_STATUS_INVALID_ARGUMENT,
         "transcribe_run: vocabulary is NULL or n_vocabulary is negative"},
        {"vocabulary null with terms", [](auto &, auto & p) { p.n_vocabulary = 1; }, TRANSCRIBE_STATUS_INVALID_ARGUMENT,
         "transcribe_run: vocabulary is NULL or n_vocabulary is negative"},
        {"vocabulary ignored with a warning",
         [](auto &, auto & p) {
             // A well-formed list on a model without the feature costs a warning, not the run. The
             // count in the message is n_vocabulary.
             p.vocabulary = one_term;
             p.n_vocabulary = 1;
         },
         TRANSCRIBE_STATUS_OK,
         "transcribe_run: model 'engine_test' does not support vocabulary; ignoring 1 term(s). Use "
         "transcribe_model_supports(model, TRANSCRIBE_FEATURE_VOCABULARY) to pre-check."},
        {"prefix without the feature", [](auto &, auto & p) { p.prefix = "so"; }, TRANSCRIBE_STATUS_INVALID_ARGUMENT,
         "transcribe_run: this model does not support a transcript prefix (TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX)"},
        {"empty prefix counts as none", [](auto &, auto & p) { p.prefix = ""; }, TRANSCRIBE_STATUS_OK, nullptr},
        {"prompt without a context slot",
         [](auto & m, auto & p) {
             // Clears this one bit and keeps the model's other features, so the warning can only
             // concern the prompt. The run itself still succeeds.
             m.caps.features &= ~TRANSCRIBE_FEATURE_CONTEXT_PROMPT;
             p.prompt = "meeting notes";
         },
         TRANSCRIBE_STATUS_OK,
         "transcribe_run: model 'engine_test' has no context-prompt slot; ignoring prompt. Use "
         "transcribe_model_supports(model, TRANSCRIBE_FEATURE_CONTEXT_PROMPT) to pre-check, or "
         "TRANSCRIBE_TASK_INSTRUCT on models with TRANSCRIBE_FEATURE_INSTRUCT."},
        {"instruct without the feature",
         [](auto &, auto & p) {
             // The prompt is not empty, so the absent feature is the one reason left for refusing
             // the task.
             p.task = TRANSCRIBE_TASK_INSTRUCT;
             p.prompt = "summarise";
         },
         TRANSCRIBE_STATUS_UNSUPPORTED_TASK,
         "transcribe_run: this model does not support TRANSCRIBE_TASK_INSTRUCT (TRANSCRIBE_FEATURE_INSTRUCT)"},
        {"instruct without a prompt",
         [](auto & m, auto & p) {
             // With the feature on, an empty prompt counts as no prompt. Compare the empty prefix
             // above, which is harmless because a prefix is optional.
             m.caps.features |= TRANSCRIBE_FEATURE_INSTRUCT;
             p.task = TRANSCRIBE_TASK_INSTRUCT;
             p.prompt = "";
         },
         TRANSCRIBE_STATUS_INVALID_ARGUMENT, "transcribe_run: TRANSCRIBE_TASK_INSTRUCT requires a non-empty prompt"},
        {"instruct with a target",
         [](auto & m, auto & p) {
             m.caps.features |= TRANSCRIBE_FEATURE_INSTRUCT;
             p.task = TRANSCRIBE_TASK_INSTRUCT;
             p.prompt = "x";
             // "de" is in the model's language list, as an earlier case shows; it is the
             // combination with INSTRUCT that is refused.
             p.target_language = "de";
         },
         TRANSCRIBE_STATUS_INVALID_ARGUMENT, "transcribe_run: TRANSCRIBE_TASK_INSTRUCT does not take a target_language"},
        {"instruct with word times",
         [](auto & m, auto & p) {
             m.caps.features |= TRANSCRIBE_FEATURE_INSTRUCT;
             p.task = TRANSCRIBE_TASK_INSTRUCT;
             p.prompt = "x";
             // WORD passes on this model for a plain transcription, whose limit is TOKEN. The
             // refusal comes from the task, which has no timed words to report.
             p.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
         },
         TRANSCRIBE_STATUS_INVALID_ARGUMENT, "transcribe_run: TRANSCRIBE_TASK_INSTRUCT supports timestamps NONE or AUTO only"},
        {"instruct with a prefix",
         [](auto & m, auto & p) {
             // Both features are switched on. With INSTRUCT alone the prefix would already be
             // refused as unsupported by the model, and the rule about combining the two would go
             // untested.
             m.caps.features |= TRANSCRIBE_FEATURE_INSTRUCT | TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX;
             p.task = TRANSCRIBE_TASK_INSTRUCT;
             p.prompt = "x";
             p.prefix = "y";
         },
         TRANSCRIBE_STATUS_INVALID_ARGUMENT, "transcribe_run: a transcript prefix is not supported with TRANSCRIBE_TASK_INSTRUCT"},
        {"instruct accepted",
         [](auto & m, auto & p) {
             m.caps.features |= TRANSCRIBE_FEATURE_INSTRUCT;
             p.task = TRANSCRIBE_TASK_INSTRUCT;
             p.prompt = "x";
         },
         TRANSCRIBE_STATUS_OK, nullptr},
        {"pnc on a model without control", [](auto &, auto & p) { p.pnc = TRANSCRIBE_TOGGLE_ON; }, TRANSCRIBE_STATUS_OK,
         "transcribe_run: caller requested pnc=ON but model 'engine_test' (variant 'tiny') does not support pnc control; "
         "output will use the model's default behavior. Use transcribe_model_supports(model, TRANSCRIBE_FEATURE_PNC) to "
         "pre-check."},
        {"diarize off on a model without control",
         [](auto & m, auto & p) {
             // An empty variant shows that the log line prints '(unknown)' in its place, where the
             // case before prints 'tiny'.
             m.variant.clear();
             p.diarize = TRANSCRIBE_TOGGLE_OFF;
         },
         TRANSCRIBE_STATUS_OK,
         "transcribe_run: caller requested diarize=OFF but model 'engine_test' (variant '(unknown)') does not support "
         "diarization control; output will use the model's default behavior. Use transcribe_model_supports(model, "
         "TRANSCRIBE_FEATURE_DIARIZATION) to pre-check."},
        {"extension below 16 bytes", [](auto &, auto & p) { p.ext = short_ext; }, TRANSCRIBE_STATUS_BAD_STRUCT_SIZE,
         nullptr},
        {"extension kind refused", [](auto &, auto & p) { p.ext = &other_ext; }, TRANSCRIBE_STATUS_INVALID_ARGUMENT,
         nullptr},
        {"extension kind accepted", [](auto &, auto & p) { p.ext = &whisper_ext; }, TRANSCRIBE_STATUS_OK, nullptr},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh model per case, so that capability edits do not leak.
        transcribe_session_free(session);
        // Freed after its session, which refers to it. Both variables are filled again just below,
        // and TearDown frees the pair of the last case.
        transcribe_model_free(model);
        ASSERT_EQ(transcribe_model_load_file(dir.file("m.gguf").c_str(), nullptr, &model), TRANSCRIBE_STATUS_OK);
        ASSERT_EQ(transcribe_session_init(model, nullptr, &session), TRANSCRIBE_STATUS_OK);
        transcribe_run_params_init(&params);
        // Runs after the session is made, so session creation sees the model as loaded and the
        // edits act on the run alone.
        c.setup(*model, params);
        const int runs = engine_test::counters().runs;
        // Created after loading and session creation, so the lines it collects belong to the run.
        // Otherwise the check for an empty log could fail on a message from loading.
        LogCapture log;
        EXPECT_EQ(run(), c.status);
        // The architecture counts its own runs. An unchanged counter proves that a refused call
        // never got as far as the architecture, which the status alone would not show.
        EXPECT_EQ(engine_test::counters().runs, runs + (c.status == TRANSCRIBE_STATUS_OK ? 1 : 0));
        if (c.message) {
            // The table does not record the level: refusals log an error and ignored options a
            // warning, and either one is accepted here.
            EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR, c.message) || log.has_line(TRANSCRIBE_LOG_WARN, c.message))
                << log.all();
        } else if (c.status != TRANSCRIBE_STATUS_OK) {
            EXPECT_TRUE(log.lines().empty()) << log.all();  // structural refusals are silent
        }
    }
}

// A thread count beyond the processors of the machine gives no more threads
// than there are processors: each one asked for would be started (a pool,
// and every front end and batch fan-out), up to every task slot the system
// has, and every graph would wait on all of them.
TEST_F(SessionRun, AThreadCountBeyondTheMachineIsTheMachine) {
    // hardware_concurrency may return 0 when the number is unknown. Taking at least 1 keeps the
    // expectations meaningful there.
    const int32_t processors = static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency()));
    // The value 0 is kept as it is, since it asks for the default. Around the limit, processors
    // passes unchanged and processors + 1 is cut by one; the largest int32_t shows that no sum
    // overflows on the way.
    const struct {
        int32_t asked, want;
    } cases[] = {
        {0, 0},
        {1, 1},
        {processors, processors},
        {processors + 1, processors},
        {1 << 20, processors},
        {std::numeric_limits<int32_t>::max(), processors},
    };
    for (const auto & c : cases) {
        transcribe_session_params sp;
        transcribe_session_params_init(&sp);
        sp.n_threads = c.asked;
        transcribe_session * s = nullptr;
        ASSERT_EQ(transcribe_session_init(model, &sp, &s), TRANSCRIBE_STATUS_OK) << c.asked;
        EXPECT_EQ(s->n_threads, c.want) << c.asked;
        // The run proves that the session works with the limited count, and the null parameters
        // stand for the defaults.
        EXPECT_EQ(transcribe_run(s, audio.data(), static_cast<int32_t>(audio.size()), nullptr), TRANSCRIBE_STATUS_OK);
        transcribe_session_free(s);
    }
}

// Callers built against a shorter record declare its size in struct_size. These cases show that
// fields beyond that size are never read, that the smallest size is enforced, and that null
// parameters mean defaults.
TEST_F(SessionRun, RecordSizes) {
    // 68 bytes: vocabulary, prompt and prefix count as absent whatever follows.
    struct {
        transcribe_run_params p;
        char guard[8];
    } rec;
    transcribe_run_params_init(&rec.p);
    // Set after the init call, which writes the full size. From here on the record ends after 68
    // bytes as far as the library can tell.
    rec.p.struct_size = 68;
    // A negative count and a prefix on this model are each refused when they are read, as the
    // table of checks shows. Success below therefore proves that both were skipped.
    rec.p.n_vocabulary = -5;
    rec.p.prefix = "ignored";
    EXPECT_EQ(transcribe_run(session, audio.data(), static_cast<int32_t>(audio.size()), &rec.p), TRANSCRIBE_STATUS_OK);
    // One byte below the smallest accepted size, with the same contents otherwise.
    rec.p.struct_size = 67;
    EXPECT_EQ(transcribe_run(session, audio.data(), static_cast<int32_t>(audio.size()), &rec.p),
              TRANSCRIBE_STATUS_BAD_STRUCT_SIZE);
    EXPECT_EQ(transcribe_run(session, audio.data(), static_cast<int32_t>(audio.size()), nullptr), TRANSCRIBE_STATUS_OK);

    // Sixteen bytes hold the size (8), n_threads (4) and kv_type (4), so 16 is accepted and 15 is
    // not. With size 16 an n_ctx of -1 goes unseen and reads as 0; with size 24 the same -1 is
    // refused. kv_type accepts 0 to 2.
    const struct {
        uint64_t size;
        int32_t n_threads, kv_type, n_ctx;
        transcribe_status status;
        int32_t ctx_seen;
    } sessions[] = {
        {24, 0, 0, 0, TRANSCRIBE_STATUS_OK, 0},
        {24, 4, 1, 512, TRANSCRIBE_STATUS_OK, 512},
        {16, 0, 2, 512, TRANSCRIBE_STATUS_OK, 0},   // n_ctx lies beyond the record
        {16, 0, 0, -1, TRANSCRIBE_STATUS_OK, 0},
        {15, 0, 0, 0, TRANSCRIBE_STATUS_BAD_STRUCT_SIZE, 0},
        {24, -1, 0, 0, TRANSCRIBE_STATUS_INVALID_ARGUMENT, 0},
        {24, 0, 3, 0, TRANSCRIBE_STATUS_INVALID_ARGUMENT, 0},
        {24, 0, 0, -1, TRANSCRIBE_STATUS_INVALID_ARGUMENT, 0},
    };
    for (const auto & c : sessions) {
        transcribe_session_params sp;
        transcribe_session_params_init(&sp);
        // Must follow the init call, which would otherwise put the full size back.
        sp.struct_size = c.size;
        sp.n_threads = c.n_threads;
        sp.kv_type = c.kv_type;
        sp.n_ctx = c.n_ctx;
        // A pointer that is neither null nor a session. A failing init has to overwrite it with
        // null; starting from null would hide an init that left it alone.
        transcribe_session * s = reinterpret_cast<transcribe_session *>(0x1);
        EXPECT_EQ(transcribe_session_init(model, &sp, &s), c.status) << c.size << " " << c.n_ctx;
        if (c.status == TRANSCRIBE_STATUS_OK) {
            EXPECT_EQ(s->n_ctx, c.ctx_seen);
            EXPECT_EQ(s->n_threads, c.n_threads);
        } else {
            EXPECT_EQ(s, nullptr);
        }
        // Reached in the failing cases too, with s set to null, which the call accepts.
        transcribe_session_free(s);
    }
    transcribe_session * s = nullptr;
    EXPECT_EQ(transcribe_session_init(nullptr, nullptr, &s), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(transcribe_session_init(model, nullptr, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
}

// Separates calls refused by the checks, which leave the earlier results readable, from a run that
// starts and replaces them.
TEST_F(SessionRun, BadSamplesAndEarlierResults) {
    ASSERT_EQ(run(), TRANSCRIBE_STATUS_OK);
    session->results.resize(2);  // as a batch run would leave them
    std::vector<float> bad = audio;
    // One bad value in the middle of otherwise good audio, so the check has to look at the samples
    // themselves and not just at the first one.
    bad[5] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(transcribe_run(session, bad.data(), static_cast<int32_t>(bad.size()), &params),
              TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_STREQ(transcribe_full_text(session), "hello world!");  // the earlier result stays readable
    bad[5] = std::numeric_limits<float>::infinity();
    EXPECT_EQ(transcribe_run(session, bad.data(), static_cast<int32_t>(bad.size()), &params),
              TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(transcribe_run(session, audio.data(), 0, &params), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    // Also shows that the two runs with bad samples left the batch results alone, since those came
    // before this line.
    EXPECT_EQ(session->results.size(), 2u);  // count 0 keeps the batch results
    EXPECT_EQ(transcribe_run(nullptr, audio.data(), 16, &params), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(transcribe_run(session, nullptr, 16, &params), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    ASSERT_EQ(run(), TRANSCRIBE_STATUS_OK);
    EXPECT_TRUE(session->results.empty());  // a run with audio discards them
    // Marks a stream as open without beginning one. The audio and parameters are those of the run
    // that just succeeded, so the refusal comes from the state.
    session->stream_state = 1;
    EXPECT_EQ(run(), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
}

// A batch call to a model that offers no batches is answered "not
// implemented" and touches nothing: the last run's result stays readable.
TEST_F(SessionRun, ABatchTheModelDoesNotOfferKeepsTheLastResult) {
    // The model points to a constant table, so the test edits a copy. Its run is still there and
    // works; just the batch entry is null.
    transcribe::ArchOps no_batch = *model->ops;
    no_batch.run_batch = nullptr;
    const transcribe::ArchOps * own = model->ops;
    model->ops = &no_batch;
    ASSERT_EQ(run(), TRANSCRIBE_STATUS_OK);
    const float * items[1] = {audio.data()};
    const int32_t counts[1] = {static_cast<int32_t>(audio.size())};
    // Read after the successful run, which releases scratch itself, so the comparison below covers
    // the batch call alone.
    const int before = engine_test::counters().scratch_released;
    EXPECT_EQ(transcribe_run_batch(session, items, counts, 1, &params), TRANSCRIBE_STATUS_NOT_IMPLEMENTED);
    // The copy is a local of this test, while TearDown frees the model after the test body has
    // ended. The model must not be left pointing at it.
    model->ops = own;
    EXPECT_STREQ(transcribe_full_text(session), "hello world!");
    EXPECT_EQ(transcribe_n_segments(session), 1);
    EXPECT_EQ(engine_test::counters().scratch_released, before);  // nothing reached the architecture
}

// Runs one session through a repetition, a truncation, a success and an abort, to show what each
// leaves in the result and that no flag survives into the next run.
TEST_F(SessionRun, PartialResultsOnAbortTruncationAndRepetition) {
    // Alternating pieces repeat a 2-token block 32 times: the guard stops it.
    std::vector<int> alternating;
    // Gives 5, 6, 5, 6 and so on. Equal neighbours would merge into one token, as they do in the
    // fixture's audio, so the repetition is made of a block of two.
    for (int i = 0; i < 64; ++i) alternating.push_back(i % 2 ? 6 : 5);
    audio = engine_test::audio_for(alternating, k_frame);
    EXPECT_EQ(run(), TRANSCRIBE_STATUS_OUTPUT_REPETITION);
    // Of the 32 repeats just the first block is kept: the guard stops the run and also removes the
    // repeated tokens.
    EXPECT_STREQ(transcribe_full_text(session), "one two");
    EXPECT_TRUE(session->output_repetition);

    // More pieces than the model's budget of 64: truncated with what fits.
    std::vector<int> many;
    // Cycles through 1 to 15, and 15 is followed by 1, so no two neighbours are equal and none
    // merge. With 70 pieces and room for 64, six are dropped.
    for (int i = 0; i < 70; ++i) many.push_back(1 + i % 15);
    audio = engine_test::audio_for(many, k_frame);
    EXPECT_EQ(run(), TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
    EXPECT_EQ(transcribe_n_tokens(session), 64);
    EXPECT_TRUE(session->output_truncated);

    // The next run clears the flags and the result.
    audio = engine_test::audio_for({1}, k_frame);
    EXPECT_EQ(run(), TRANSCRIBE_STATUS_OK);
    EXPECT_FALSE(session->output_truncated);
    EXPECT_FALSE(session->output_repetition);

    // Asks for an abort at the first poll. The lambda captures nothing, so it converts to the
    // plain function pointer that the call takes.
    transcribe_session_set_abort_callback(session, [](void *) { return true; }, nullptr);
    EXPECT_EQ(run(), TRANSCRIBE_STATUS_ABORTED);
    EXPECT_TRUE(session->aborted);
    // The token of the run before is gone and this one produced none: an aborted run does not fall
    // back to the earlier result.
    EXPECT_EQ(transcribe_n_tokens(session), 0);
    EXPECT_STREQ(transcribe_full_text(session), "");
}

// Getters write no further than struct_size allows. An index out of range is not an error: the
// call returns OK and a cleared record.
TEST_F(SessionRun, GettersRespectRecordSizes) {
    ASSERT_EQ(run(), TRANSCRIBE_STATUS_OK);
    struct {
        transcribe_segment seg;
    } big;
    // Fills the record with a known byte, so that a field the getter skips can be told from one it
    // wrote. The size is set afterwards because this overwrites it too.
    std::memset(&big, 0x5A, sizeof big);
    big.seg.struct_size = 48;
    ASSERT_EQ(transcribe_get_segment(session, 0, &big.seg), TRANSCRIBE_STATUS_OK);
    EXPECT_STREQ(big.seg.text, "hello world!");
    EXPECT_EQ(big.seg.n_tokens, 3);
    EXPECT_EQ(big.seg.speaker, 0x5A5A5A5A);  // past the caller's 48 bytes: untouched

    transcribe_segment s56;
    transcribe_segment_init(&s56);
    // A value the run cannot have produced. Reading 0 afterwards proves that the getter wrote the
    // field when the full record was declared.
    s56.speaker = 9;
    ASSERT_EQ(transcribe_get_segment(session, 0, &s56), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(s56.speaker, 0);
    EXPECT_EQ(transcribe_get_segment(session, 5, &s56), TRANSCRIBE_STATUS_OK);
    // There is one segment, so index 5 is past the end. The text from the successful call just
    // before must not linger in the reused record.
    EXPECT_EQ(s56.text, nullptr);
    // 48 bytes were accepted above, 40 are not: the getter refuses a record too short for its
    // first version instead of filling part of it.
    s56.struct_size = 40;
    EXPECT_EQ(transcribe_get_segment(session, 0, &s56), TRANSCRIBE_STATUS_BAD_STRUCT_SIZE);
    EXPECT_EQ(transcribe_get_segment(session, 0, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);

    transcribe_word w;
    transcribe_word_init(&w);
    // Skips the first 8 bytes, which hold struct_size, and dirties the 40 after them. The zeros
    // expected below can then only come from the getter.
    std::memset(reinterpret_cast<char *>(&w) + 8, 0x11, 40);
    EXPECT_EQ(transcribe_get_word(session, -1, &w), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(w.text, nullptr);
    EXPECT_EQ(w.t0_ms, 0);
    EXPECT_EQ(w.n_tokens, 0);

    transcribe_speaker_segment sp;
    transcribe_speaker_segment_init(&sp);
    // The test architecture reports no speakers, so an entry is placed in the session by hand: 100
    // to 200 ms, speaker 2, confidence 0.5.
    session->speaker_segments.push_back({100, 200, 2, 0.5f});
    ASSERT_EQ(transcribe_get_speaker_segment(session, 0, &sp), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(sp.speaker, 2);
    EXPECT_EQ(sp.t1_ms, 200);
    sp.struct_size = 31;
    EXPECT_EQ(transcribe_get_speaker_segment(session, 0, &sp), TRANSCRIBE_STATUS_BAD_STRUCT_SIZE);

    transcribe_timings t;
    transcribe_timings_init(&t);
    EXPECT_EQ(transcribe_get_timings(nullptr, &t), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    t.struct_size = 20;
    EXPECT_EQ(transcribe_get_timings(session, &t), TRANSCRIBE_STATUS_BAD_STRUCT_SIZE);

    // Null sessions and sessions without a result report nothing.
    EXPECT_STREQ(transcribe_full_text(nullptr), "");
    EXPECT_EQ(transcribe_n_words(nullptr), 0);
    // The tokens are still stored in the session. The getters look at this flag first, so clearing
    // it hides the tokens, the timestamp kind and the raw text together.
    session->has_result = false;
    EXPECT_EQ(transcribe_n_tokens(session), 0);
    EXPECT_EQ(transcribe_returned_timestamp_kind(session), 0);
    EXPECT_STREQ(transcribe_raw_text(session), "");
}

// An architecture whose operations throw or fail in chosen ways.
struct FaultModel : transcribe_model {
    // Static because it is read after the model it counted has been destroyed.
    static int destroyed;
    ~FaultModel() override { ++destroyed; }
};
int FaultModel::destroyed = 0;

// Hands out a session before it decides on its status, so the failing variant leaves the caller
// with both an error and a live session to clean up.
transcribe_status fault_init(transcribe_model * m, const transcribe_session_params *, transcribe_session ** out) {
    auto * s = new transcribe_session;
    s->model = m;
    *out = s;
    return m->variant == "init fails" ? TRANSCRIBE_STATUS_BACKEND_ERROR : TRANSCRIBE_STATUS_OK;
}
// The model's variant picks the fault. std::bad_alloc is also a std::exception, so the caller must
// catch it before the general handler to report out of memory.
transcribe_status fault_run(transcribe_session * s, const float *, int32_t, const transcribe_run_params *) {
    if (s->model->variant == "bad_alloc") throw std::bad_alloc();
    if (s->model->variant == "throws") throw std::runtime_error("device lost");
    // An int does not derive from std::exception, so this reaches a catch-all handler and offers
    // no text for the log.
    throw 42;
}
// Filled by position: the name first, session creation third and the run fourth. A new member
// placed among these in ArchOps would shift the functions, so the order here has to follow.
const transcribe::ArchOps k_fault_ops = {"fault",  nullptr, fault_init, fault_run, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr,    nullptr,   nullptr, nullptr, nullptr};

// No exception may cross the C interface. Each kind thrown by fault_run must come back as a status
// with its own log line.
TEST(SessionContainment, ExceptionsBecomeStatuses) {
    const struct {
        const char * variant;
        transcribe_status status;
        const char * message;
    } cases[] = {
        {"bad_alloc", TRANSCRIBE_STATUS_OUT_OF_MEMORY, "transcribe_run: out of memory"},
        {"throws", TRANSCRIBE_STATUS_BACKEND_ERROR, "transcribe_run: caught backend exception: device lost"},
        {"other", TRANSCRIBE_STATUS_BACKEND_ERROR, "transcribe_run: caught unknown backend exception"},
    };
    for (const auto & c : cases) {
        // Lives on the stack of the loop body, so the session has to be freed before the body ends
        // and the model is destroyed.
        FaultModel m;
        m.ops = &k_fault_ops;
        m.roles = TRANSCRIBE_ROLE_ASR;
        m.variant = c.variant;
        transcribe_session * s = nullptr;
        ASSERT_EQ(transcribe_session_init(&m, nullptr, &s), TRANSCRIBE_STATUS_OK);
        LogCapture log;
        // The values play no part in the fault, but they must be finite and more than none to pass
        // the checks made before fault_run is called.
        const float x[4] = {0, 0, 0, 0};
        EXPECT_EQ(transcribe_run(s, x, 4, nullptr), c.status);
        EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR, c.message)) << log.all();
        transcribe_session_free(s);
    }
    // A failing init that already wrote a session: it is freed, out is null.
    FaultModel m;
    m.ops = &k_fault_ops;
    m.roles = TRANSCRIBE_ROLE_ASR;
    m.variant = "init fails";
    transcribe_session * s = nullptr;
    EXPECT_EQ(transcribe_session_init(&m, nullptr, &s), TRANSCRIBE_STATUS_BACKEND_ERROR);
    // fault_init did write a pointer, yet the caller must not receive a session along with an
    // error, since it would not know to free it.
    EXPECT_EQ(s, nullptr);
    // No init_context: not implemented.
    const transcribe::ArchOps no_init = {"bare", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    m.ops = &no_init;
    EXPECT_EQ(transcribe_session_init(&m, nullptr, &s), TRANSCRIBE_STATUS_NOT_IMPLEMENTED);
}

// With owns_model set, freeing the session also deletes its model. The model is therefore made
// with new, and the test does not free it itself.
TEST(SessionContainment, SessionMayOwnItsModel) {
    auto * m = new FaultModel;
    m->ops = &k_fault_ops;
    m->roles = TRANSCRIBE_ROLE_ASR;
    transcribe_session * s = nullptr;
    ASSERT_EQ(transcribe_session_init(m, nullptr, &s), TRANSCRIBE_STATUS_OK);
    // Set after session creation, which leaves ownership with the caller.
    s->owns_model = true;
    const int before = FaultModel::destroyed;
    transcribe_session_free(s);
    // The count rises by exactly one: the model is destroyed, and not twice.
    EXPECT_EQ(FaultModel::destroyed, before + 1);
    transcribe_session_free(nullptr);
}

// A model with a vocabulary: its prompting texts are checked for control tokens.
struct VocabModel : transcribe_model {
    // Held by value, so the pointer that tokenizer() returns stays valid as long as the model
    // does.
    transcribe::Tokenizer tok;
    const transcribe::Tokenizer * tokenizer() const override { return &tok; }
};
// Succeeds without producing a result, for tests that are about what happens before or around a
// run.
transcribe_status ok_run(transcribe_session *, const float *, int32_t, const transcribe_run_params *) {
    return TRANSCRIBE_STATUS_OK;
}
// Makes a bare session tied to its model. Checks that start from the session reach the model's
// features and tokenizer through this pointer.
transcribe_status plain_init(transcribe_model * m, const transcribe_session_params *, transcribe_session ** out) {
    auto * s = new transcribe_session;
    s->model = m;
    *out = s;
    return TRANSCRIBE_STATUS_OK;
}
const transcribe::ArchOps k_vocab_ops = {"vocab",  nullptr, plain_init, ok_run,  nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr,    nullptr, nullptr, nullptr, nullptr};

TEST(SessionPrompting, ControlTokensAreRefusedInEveryPromptingText) {
    VocabModel m;
    m.ops = &k_vocab_ops;
    m.roles = TRANSCRIBE_ROLE_ASR;
    // All three features are on. Otherwise the vocabulary or prompt would be ignored with a
    // warning and the prefix refused for lack of the feature, and the token check would not be
    // what is tested.
    m.caps.features = TRANSCRIBE_FEATURE_VOCABULARY | TRANSCRIBE_FEATURE_CONTEXT_PROMPT |
                      TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX;
    // The position in this list is the token's id, and piece_ids below must agree with it. The
    // control token is number 0, which is the id the messages print.
    m.tok.tokens = {"<|en|>", "hello"};
    m.tok.piece_ids = {{"<|en|>", 0}, {"hello", 1}};
    transcribe_session * s = nullptr;
    ASSERT_EQ(transcribe_session_init(&m, nullptr, &s), TRANSCRIBE_STATUS_OK);
    // The first term is harmless and the second has the token in its middle, so the check must go
    // through all terms and search inside each text.
    static const char * const terms[] = {"fine", "a <|en|> b"};
    const float x[4] = {0, 0, 0, 0};
    // The first case shows that brackets alone do not count: "<b>" and "[x]" are not in the
    // vocabulary and pass as ordinary text.
    const struct {
        const char * label;
        std::function<void(transcribe_run_params &)> set;
        transcribe_status status;
        const char * message;
    } cases[] = {
        {"clean texts", [](auto & p) { p.prompt = "hello <b> [x]"; }, TRANSCRIBE_STATUS_OK, nullptr},
        {"prompt", [](auto & p) { p.prompt = "say <|en|> now"; }, TRANSCRIBE_STATUS_INVALID_ARGUMENT,
         "prompt contains the control token \"<|en|>\" (id 0); control tokens are not accepted in prompting text"},
        {"vocabulary",
         [](auto & p) {
             p.vocabulary = terms;
             p.n_vocabulary = 2;
         },
         TRANSCRIBE_STATUS_INVALID_ARGUMENT,
         "vocabulary contains the control token \"<|en|>\" (id 0); control tokens are not accepted in prompting text"},
        {"prefix", [](auto & p) { p.prefix = "<|en|>"; }, TRANSCRIBE_STATUS_INVALID_ARGUMENT,
         "prefix contains the control token \"<|en|>\" (id 0); control tokens are not accepted in prompting text"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.label);
        transcribe_run_params p;
        transcribe_run_params_init(&p);
        c.set(p);
        LogCapture log;
        EXPECT_EQ(transcribe_run(s, x, 4, &p), c.status);
        if (c.message) {
            EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR, c.message)) << log.all();
        }
    }
    transcribe_session_free(s);
}

// A family that streams: it keeps the audio it was fed until a begin or a
// reset, and fails a feed or aborts on request.
struct BufferingSession : transcribe_session {
    // Samples held since the last begin or reset. The tests compare its size to see what a call
    // kept.
    std::vector<float> pcm;
    // Counts calls that reached buffering_reset, so a test can tell a real reset from audio that
    // was never there.
    int resets = 0;
    // Makes the next feeds report a back-end error after they have stored their samples.
    bool fail_feed = false;
};
// Creates the derived type, which is what makes the static_cast to BufferingSession in the
// functions below valid.
transcribe_status buffering_init(transcribe_model * m, const transcribe_session_params *, transcribe_session ** out) {
    auto * s = new BufferingSession;
    s->model = m;
    *out = s;
    return TRANSCRIBE_STATUS_OK;
}
transcribe_status buffering_begin(transcribe_session * s, const transcribe_run_params *, const transcribe_stream_params *) {
    // A new stream starts empty even when the one before was never reset.
    static_cast<BufferingSession *>(s)->pcm.clear();
    return TRANSCRIBE_STATUS_OK;
}
transcribe_status buffering_feed(transcribe_session * s, const float * x, int32_t n, transcribe_stream_update *) {
    auto & b = *static_cast<BufferingSession *>(s);
    // Asked before the samples are appended, so an aborted feed adds nothing, unlike a failing
    // one.
    if (s->abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
    // Appended before the failure is reported. After one good and one failing feed of 1600 samples
    // the session holds 3200.
    b.pcm.insert(b.pcm.end(), x, x + n);
    return b.fail_feed ? TRANSCRIBE_STATUS_BACKEND_ERROR : TRANSCRIBE_STATUS_OK;
}
// Leaves pcm as it is, so the audio is still held after a finalize, whether it succeeded or was
// aborted.
transcribe_status buffering_finalize(transcribe_session * s, transcribe_stream_update *) {
    return s->abort_requested() ? TRANSCRIBE_STATUS_ABORTED : TRANSCRIBE_STATUS_OK;
}
transcribe_status buffering_reset(transcribe_session * s) {
    auto & b = *static_cast<BufferingSession *>(s);
    b.pcm.clear();
    ++b.resets;
    return TRANSCRIBE_STATUS_OK;
}
// Named members, so entries not listed are null whatever their place in ArchOps.
const transcribe::ArchOps k_buffering_ops = {
    .name = "buffering",
    .init_context = buffering_init,
    .run = ok_run,
    .stream_begin = buffering_begin,
    .stream_feed = buffering_feed,
    .stream_finalize = buffering_finalize,
    .stream_reset = buffering_reset,
};

// A reset drops the audio a stream buffered whatever state the stream is
// in: after a finalize or a failed feed the audio stays held until then.
TEST(SessionStream, AResetDropsTheBufferedAudioInEveryState) {
    transcribe_model m;
    m.ops = &k_buffering_ops;
    m.roles = TRANSCRIBE_ROLE_ASR;
    const std::vector<float> x(1600, 0.25f);
    auto feed = [&](transcribe_session * s) { return transcribe_stream_feed(s, x.data(), 1600, nullptr); };
    auto stop = [](void *) { return true; };
    const struct {
        const char * state;
        // Brings a new session into the state. An ASSERT that fails inside leaves the lambda but
        // not the test, so the checks in the loop still run and report.
        std::function<void(BufferingSession &)> reach;
        // Samples expected in pcm before the reset, at 1600 for each feed that got as far as
        // storing them.
        size_t held;
    } cases[] = {
        {"no stream yet", [](BufferingSession &) {}, 0},
        {"streaming",
         [&](BufferingSession & s) {
             ASSERT_EQ(transcribe_stream_begin(&s, nullptr, nullptr), TRANSCRIBE_STATUS_OK);
             ASSERT_EQ(feed(&s), TRANSCRIBE_STATUS_OK);
         },
         1600},
        {"finalized",
         [&](BufferingSession & s) {
             ASSERT_EQ(transcribe_stream_begin(&s, nullptr, nullptr), TRANSCRIBE_STATUS_OK);
             ASSERT_EQ(feed(&s), TRANSCRIBE_STATUS_OK);
             ASSERT_EQ(transcribe_stream_finalize(&s, nullptr), TRANSCRIBE_STATUS_OK);
         },
         1600},
        {"after a failed feed",
         [&](BufferingSession & s) {
             ASSERT_EQ(transcribe_stream_begin(&s, nullptr, nullptr), TRANSCRIBE_STATUS_OK);
             ASSERT_EQ(feed(&s), TRANSCRIBE_STATUS_OK);
             // Switched on after a good feed, so the stream is under way when the error comes.
             // Both feeds count towards the 3200.
             s.fail_feed = true;
             ASSERT_EQ(feed(&s), TRANSCRIBE_STATUS_BACKEND_ERROR);
         },
         3200},
        {"after an aborted finalize",
         [&](BufferingSession & s) {
             ASSERT_EQ(transcribe_stream_begin(&s, nullptr, nullptr), TRANSCRIBE_STATUS_OK);
             ASSERT_EQ(feed(&s), TRANSCRIBE_STATUS_OK);
             // Installed after the feed, which would otherwise be aborted and store nothing.
             transcribe_session_set_abort_callback(&s, stop, nullptr);
             ASSERT_EQ(transcribe_stream_finalize(&s, nullptr), TRANSCRIBE_STATUS_ABORTED);
             // Removed again so that the abort cannot decide the outcome of the reset and the run
             // that follow in the loop.
             transcribe_session_set_abort_callback(&s, nullptr, nullptr);
         },
         1600},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.state);
        transcribe_session * raw = nullptr;
        ASSERT_EQ(transcribe_session_init(&m, nullptr, &raw), TRANSCRIBE_STATUS_OK);
        auto & s = *static_cast<BufferingSession *>(raw);
        c.reach(s);
        // Confirms that there was audio to drop. Without this an empty buffer after the reset
        // would prove little.
        EXPECT_EQ(s.pcm.size(), c.held);
        EXPECT_EQ(transcribe_stream_reset(raw), TRANSCRIBE_STATUS_OK);
        // Holds for the first case too: the family's reset is called although no stream was ever
        // begun.
        EXPECT_EQ(s.resets, 1);
        EXPECT_TRUE(s.pcm.empty());
        // The stream is over: feeds need a new begin, runs work.
        EXPECT_EQ(feed(raw), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
        // A session with an open stream refuses runs, so success shows that the reset closed it.
        EXPECT_EQ(transcribe_run(raw, x.data(), 1600, nullptr), TRANSCRIBE_STATUS_OK);
        transcribe_session_free(raw);
    }
    EXPECT_EQ(transcribe_stream_reset(nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    // A family without a reset says so in any state.
    transcribe::ArchOps no_reset = k_buffering_ops;
    no_reset.stream_reset = nullptr;
    m.ops = &no_reset;
    transcribe_session * raw = nullptr;
    ASSERT_EQ(transcribe_session_init(&m, nullptr, &raw), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(transcribe_stream_reset(raw), TRANSCRIBE_STATUS_NOT_IMPLEMENTED);
    // Opens a stream, so that the answer is checked both without one and with one under way.
    ASSERT_EQ(transcribe_stream_begin(raw, nullptr, nullptr), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(transcribe_stream_reset(raw), TRANSCRIBE_STATUS_NOT_IMPLEMENTED);
    transcribe_session_free(raw);
}

// Turns a table of probabilities, one row per frame and one column per speaker, into time spans.
// The spans come out speaker by speaker, in time order within each.
TEST(ResultHelpers, SpeakerSegmentsFromActivity) {
    // 6 frames x 2 speakers at 80 ms per frame.
    const float probs[12] = {0, 0.9f, 0, 0.9f, 0.6f, 0, 0.7f, 0, 0.51f, 0, 0.1f, 0.8f};
    std::vector<transcribe::SpeakerSegmentEntry> out = {{1, 2, 9, 0}};
    transcribe::probs_to_segments(probs, 6, 2, 80.0, out);
    ASSERT_EQ(out.size(), 4u);  // appended after the existing entry
    // The first column reads 0, 0, 0.6, 0.7, 0.51, 0.1. Frames 2 to 4 are active, so the span runs
    // from 2 x 80 = 160 to 5 x 80 = 400 ms. Column 0 is reported as speaker 1.
    EXPECT_EQ(out[1].t0_ms, 160);
    EXPECT_EQ(out[1].t1_ms, 400);
    EXPECT_EQ(out[1].speaker, 1);
    // No confidence is computed, and NaN marks that. It is unequal even to itself, so a plain
    // comparison could not test for it.
    EXPECT_TRUE(std::isnan(out[1].confidence));
    // The second column is active in frames 0 and 1 and again in frame 5. The pause between them
    // splits it into two spans, 0 to 160 and 400 to 480 ms.
    EXPECT_EQ(out[2].t0_ms, 0);
    EXPECT_EQ(out[2].t1_ms, 160);
    EXPECT_EQ(out[3].t0_ms, 400);
    EXPECT_EQ(out[3].t1_ms, 480);  // active to the last frame: ends at frames x ms
    EXPECT_EQ(out[3].speaker, 2);
    std::vector<transcribe::SpeakerSegmentEntry> none;
    // A negative number of frames, and zero speakers below, give no spans and must not read the
    // table.
    transcribe::probs_to_segments(probs, -1, 2, 80.0, none);
    transcribe::probs_to_segments(probs, 6, 0, 80.0, none);
    EXPECT_TRUE(none.empty());
    // The single probability read here is 0, so there is no span to round yet. The next call has
    // an active frame of the same length.
    transcribe::probs_to_segments(probs, 1, 1, 12.5, none);  // rounding half away from zero
    EXPECT_TRUE(none.empty());
    const float one[1] = {1.0f};
    transcribe::probs_to_segments(one, 1, 1, 12.5, none);
    ASSERT_EQ(none.size(), 1u);
    // One frame of 12.5 ms ends at 12.5, which becomes 13. Rounding halves to the even number
    // would give 12.
    EXPECT_EQ(none[0].t1_ms, 13);
}

// Builds the table that maps language codes and their aliases to an index, and checks that each
// malformed input is refused with a message naming the offending entry.
TEST(ResultHelpers, LanguageLabels) {
    // codes and names run in parallel, and an alias has the form alias=code. In the "alias
    // collides" case "x=en" is accepted first, so the message names the second entry, "x=de".
    const struct {
        const char * label;
        std::vector<std::string> codes, names, aliases;
        bool ok;
        const char * message;
    } cases[] = {
        {"alias of a code", {"en", "de"}, {"English", "German"}, {"english=en", "deu=de"}, true, nullptr},
        {"mismatched lists", {"en", "de"}, {"English"}, {}, false, "li: label table: 2 codes vs 1 names"},
        {"no codes", {}, {}, {}, false, "li: label table: 0 codes vs 0 names"},
        {"empty code", {"en", ""}, {"a", "b"}, {}, false, "li: label table: empty code at index '1'"},
        {"duplicate code", {"en", "en"}, {"a", "b"}, {}, false, "li: label table: duplicate code 'en'"},
        {"alias starts with =", {"en"}, {"a"}, {"=en"}, false,
         "li: label table: malformed alias (want alias=code) '=en'"},
        {"alias without code", {"en"}, {"a"}, {"eng="}, false, "li: label table: malformed alias (want alias=code) 'eng='"},
        {"alias of unknown code", {"en"}, {"a"}, {"x=fr"}, false, "li: label table: alias names an unknown code 'x=fr'"},
        {"alias collides", {"en", "de"}, {"a", "b"}, {"x=en", "x=de"}, false,
         "li: label table: alias collides with a code or another alias 'x=de'"},
        {"alias equals a code", {"en", "de"}, {"a", "b"}, {"de=en"}, false,
         "li: label table: alias collides with a code or another alias 'de=en'"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.label);
        LogCapture log;
        transcribe::LangidLabels out;
        // Old content that shows what happens to the output: a failure must leave it as it is, a
        // success must replace it.
        out.codes = {"keep"};
        const transcribe_status st = transcribe::build_langid_labels(c.codes, c.names, c.aliases, "li", out);
        EXPECT_EQ(st == TRANSCRIBE_STATUS_OK, c.ok);
        if (c.ok) {
            // The alias leads to the position of its code, "en" at 0. Had the new codes been added
            // after "keep", this would be 1.
            EXPECT_EQ(out.index.at("english"), 0);
            EXPECT_EQ(out.index.at("deu"), 1);
            EXPECT_EQ(out.names[1], "German");
        } else {
            EXPECT_EQ(st, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
            // The table is filled in only once all checks have passed, so even an error in the
            // last alias leaves no half-built result behind.
            EXPECT_EQ(out.codes, std::vector<std::string>{"keep"});
            EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR, c.message)) << log.all();
        }
    }
}

}  // namespace
