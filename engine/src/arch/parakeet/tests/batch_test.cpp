// Batch runs through the flat interface: every utterance's result equals a
// single run of the same audio, whatever route the batch takes, and the
// batch's own refusals.
#include <string>
#include <vector>

#include "batch_results.h"
#include "heads.h"
#include "token_times.h"

namespace parakeet_test {
namespace {

using engine_test::Tok;

// Runs batches on sessions of small generated models and checks what each utterance leaves behind.
// The usual path is batch(), which makes the call and copies the results out through current(),
// then single() on the same session for the reference, then expect_same() on the two copies. A
// Result owns its text and tokens because those later runs reuse the session that the batch
// results were read from. The remaining tests look at how many results stay after an abort, a
// refusal or bad arguments.
struct Result {
    transcribe_status status = TRANSCRIBE_STATUS_OK;
    std::string text;
    std::vector<Tok> tokens;
    int32_t words = 0, segments = 0;
};

// The status is passed in: single() hands over the return value of its run, and batch_results
// calls this function back for the utterances of a batch.
Result current(transcribe_session * s, transcribe_status st) {
    Result r;
    r.status = st;
    r.text = transcribe_full_text(s);
    r.tokens = engine_test::tokens_of(s);
    r.words = transcribe_n_words(s);
    r.segments = transcribe_n_segments(s);
    return r;
}

// Non-fatal checks, so one difference does not hide the others. Words and segments are compared by
// count, not by text or times.
void expect_same(const Result & a, const Result & b) {
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.text, b.text);
    EXPECT_EQ(a.tokens, b.tokens);
    EXPECT_EQ(a.words, b.words);
    EXPECT_EQ(a.segments, b.segments);
}

// Runs on the caller's session, so a batch made there must already have been copied out. A null p
// is passed on as it is.
Result single(transcribe_session * s, const std::vector<float> & pcm, const transcribe_run_params * p = nullptr) {
    const transcribe_status st = transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), p);
    return current(s, st);
}

// Runs the batch and reads every per-utterance result back through the
// flat interface.
std::vector<Result> batch(transcribe_session * s, const std::vector<const float *> & ptrs,
                          const std::vector<int32_t> & counts, transcribe_status & st,
                          const transcribe_run_params * p = nullptr) {
    // The batch size comes from ptrs alone, so counts needs at least as many entries.
    st = transcribe_run_batch(s, ptrs.data(), counts.data(), static_cast<int32_t>(ptrs.size()), p);
    // Read back whatever st says, which lets a test see what a failed batch kept: two results
    // after the abort below, none after the refused language.
    return engine_test::batch_results(s, current);
}

// A random model whose joint leans away from the blank, so that every
// utterance gives tokens that depend on its encoder output.
pk::Plan talkative(const char * head) {
    pk::Plan plan;
    plan.head = head;
    // If both routes gave empty transcripts they would be equal without proving anything, so the
    // blank is made unlikely.
    plan.blank_bias = -4.0f;
    return plan;
}

TEST(ParakeetBatch, EachUtteranceEqualsItsSingleRun) {
    struct Case {
        const char * name;
        const char * head;
        std::vector<int32_t> lengths;  // samples; 0 = a missing utterance
        // Expected for utterance 0 alone; the others are held to the status of their single run.
        transcribe_status item0;
    };
    const Case cases[] = {
        {"tdt, equal lengths", "tdt", {16000, 16000, 16000}, TRANSCRIBE_STATUS_OK},
        {"tdt, mixed lengths are padded and masked", "tdt", {16000, 7000, 24000}, TRANSCRIBE_STATUS_OK},
        {"rnnt, mixed lengths", "rnnt", {9000, 20000}, TRANSCRIBE_STATUS_OK},
        {"ctc, mixed lengths", "ctc", {12000, 5000}, TRANSCRIBE_STATUS_OK},
        {"a missing utterance sends the batch down the serial route", "tdt", {0, 16000, 9000},
         TRANSCRIBE_STATUS_INVALID_ARGUMENT},
        {"one utterance", "tdt", {11000}, TRANSCRIBE_STATUS_OK},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Loaded l = write_and_load(dir, talkative(c.head));
        ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
        SessionPtr s = new_session(l.model.get());
        std::vector<std::vector<float>> audio;
        std::vector<const float *> ptrs;
        std::vector<int32_t> counts;
        for (size_t i = 0; i < c.lengths.size(); ++i) {
            // The seed changes with the index, so utterances of equal length still differ and a
            // result stored in the wrong slot is noticed.
            audio.push_back(test_audio(c.lengths[i], static_cast<uint32_t>(i + 2)));
            // The outer vector may reallocate as it grows, but that moves the inner vectors
            // without moving their samples, so pointers taken earlier stay valid.
            ptrs.push_back(c.lengths[i] > 0 ? audio.back().data() : nullptr);
            counts.push_back(c.lengths[i]);
        }
        transcribe_status st = -1;
        const std::vector<Result> got = batch(s.get(), ptrs, counts, st);
        // One bad utterance does not fail the batch: for lengths {0, 16000, 9000} the call returns
        // OK with three results, and the error stands in got[0] alone.
        ASSERT_EQ(st, TRANSCRIBE_STATUS_OK);
        ASSERT_EQ(got.size(), c.lengths.size());
        EXPECT_EQ(got[0].status, c.item0);
        for (size_t i = 0; i < c.lengths.size(); ++i) {
            SCOPED_TRACE("utterance " + std::to_string(i));
            // A missing utterance keeps its slot with an empty result, so the indexes after it
            // still match the input.
            if (c.lengths[i] == 0) {
                EXPECT_TRUE(got[i].tokens.empty());
                EXPECT_EQ(got[i].text, "");
                continue;
            }
            const Result want = single(s.get(), audio[i]);
            EXPECT_FALSE(want.tokens.empty());
            expect_same(got[i], want);
        }
    }
}

TEST(ParakeetBatch, LongUtteranceOfAVoiceActivityModelRunsLongForm) {
    TempDir dir;
    pk::Plan plan = talkative("tdt");
    plan.vad = true;
    // With speech everywhere, this limit is what cuts the 80000-sample utterance into several
    // segments, while the 16000-sample one shares its batch.
    plan.max_segment = 2.0f;
    plan.min_segment = 0.5f;
    plan.scan_block = 4.0f;
    plan.values["vad.out.bias"] = {20.0f};  // speech everywhere: cut at the segment limit
    Loaded l = write_and_load(dir, plan);
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
    SessionPtr s = new_session(l.model.get());
    const std::vector<float> short_one = test_audio(16000, 3), long_one = test_audio(80000, 4);
    transcribe_status st = -1;
    const std::vector<Result> got =
        batch(s.get(), {short_one.data(), long_one.data()}, {16000, 80000}, st);
    ASSERT_EQ(st, TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(got.size(), 2u);
    expect_same(got[0], single(s.get(), short_one));
    const Result want_long = single(s.get(), long_one);
    // Without this check, two runs that both skipped the cutting would also agree.
    EXPECT_GT(want_long.segments, 1);  // the single run is long-form too
    expect_same(got[1], want_long);
}

TEST(ParakeetBatch, AbortBetweenUtterancesKeepsTheFinishedOnes) {
    TempDir dir;
    Loaded l = write_and_load(dir, talkative("tdt"));
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
    SessionPtr s = new_session(l.model.get());
    const std::vector<float> a = test_audio(16000, 2);
    struct Case {
        const char * name;
        std::vector<const float *> ptrs;
    };
    const Case cases[] = {{"batched route", {a.data(), a.data(), a.data()}},
                          {"serial route", {nullptr, a.data(), a.data()}}};
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        int calls = 0;
        // False on calls one and two, true from the third on. A lambda without captures converts
        // to the plain function pointer, so the count travels through the user pointer.
        auto after_two = [](void * user) { return ++*static_cast<int *>(user) > 2; };
        transcribe_session_set_abort_callback(s.get(), after_two, &calls);
        transcribe_status st = -1;
        // The null utterance of the serial case has a count of 16000 here, so the null pointer
        // alone marks it as missing. It takes up one of the two results kept.
        const std::vector<Result> got = batch(s.get(), c.ptrs, {16000, 16000, 16000}, st);
        EXPECT_EQ(st, TRANSCRIBE_STATUS_ABORTED);
        EXPECT_EQ(got.size(), 2u);
        // The session outlives calls, which ends with this loop pass, so the callback must be
        // removed before then.
        transcribe_session_set_abort_callback(s.get(), nullptr, nullptr);
    }
}

TEST(ParakeetBatch, WholeBatchFailuresAndRefusals) {
    TempDir dir;
    LogCapture log;
    pk::Plan plan = talkative("tdt");
    plan.prompt = true;
    plan.prompt_locales = {"en"};
    plan.prompt_indices = {1};
    Loaded l = write_and_load(dir, plan);  // the model's languages are "en" and "de"
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
    SessionPtr s = new_session(l.model.get());
    const std::vector<float> a = test_audio(16000, 2);
    transcribe_run_params p;
    transcribe_run_params_init(&p);

    // A language the prompt dictionary lacks fails the batch, nothing appended.
    p.language = "de";
    transcribe_status st = -1;
    // The second utterance reuses the same buffer and is only its first 8000 samples.
    EXPECT_TRUE(batch(s.get(), {a.data(), a.data()}, {16000, 8000}, st, &p).empty());
    EXPECT_EQ(st, TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR, "parakeet run_batch: language \"de\" not in prompt dictionary"));
    p.language = "en";
    // The same session and audio work once the language is in the dictionary, so the refusal left
    // the session usable.
    EXPECT_EQ(batch(s.get(), {a.data(), a.data()}, {16000, 8000}, st, &p).size(), 2u);
    EXPECT_EQ(st, TRANSCRIBE_STATUS_OK);

    // Bad arguments leave no results behind.
    const float * ptrs[1] = {a.data()};
    const int32_t counts[1] = {16000};
    EXPECT_EQ(transcribe_run_batch(s.get(), ptrs, counts, 0, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    // The batch before this left two results, so zero shows that a refused call also drops older
    // ones.
    EXPECT_EQ(transcribe_n_results(s.get()), 0);
    EXPECT_EQ(transcribe_run_batch(s.get(), nullptr, counts, 1, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(transcribe_run_batch(nullptr, ptrs, counts, 1, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    std::vector<float> bad = a;
    // One NaN sample in the second utterance refuses the whole batch, although the first is good;
    // a missing utterance fails only its own slot.
    bad[5] = std::nanf("");
    const float * bad_ptrs[2] = {a.data(), bad.data()};
    const int32_t bad_counts[2] = {16000, 16000};
    EXPECT_EQ(transcribe_run_batch(s.get(), bad_ptrs, bad_counts, 2, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    // With no results held, even index 0 is out of range.
    EXPECT_EQ(transcribe_select_result(s.get(), 0, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
}

TEST(ParakeetBatch, DiarizationOnIsDecodedSingleSpeaker) {
    TempDir dir;
    LogCapture log;
    pk::Plan plan = talkative("tdt");
    plan.diarizer = true;
    Loaded l = write_and_load(dir, plan);
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK) << log.all();
    SessionPtr s = new_session(l.model.get());
    const std::vector<float> a = test_audio(16000, 2);
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.diarize = TRANSCRIBE_TOGGLE_ON;
    transcribe_status st = -1;
    const std::vector<Result> got = batch(s.get(), {a.data(), a.data()}, {16000, 12000}, st, &p);
    EXPECT_EQ(st, TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(got.size(), 2u);
    int warnings = 0;
    for (const auto & line : log.lines()) {
        if (line.first == TRANSCRIBE_LOG_WARN &&
            line.second == "parakeet: diarize=ON is not yet supported in transcribe_run_batch; utterances are decoded "
                           "single-speaker (use transcribe_run for multitalker)") {
            ++warnings;
        }
    }
    // Two utterances but one warning: it is given per batch, not per utterance.
    EXPECT_EQ(warnings, 1);
}

}  // namespace
}  // namespace parakeet_test
