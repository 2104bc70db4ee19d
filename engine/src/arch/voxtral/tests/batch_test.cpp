// voxtral batch runs: the batched path against one run per utterance
// (random weights and a chain), utterances without samples or too long,
// translation, the serial fall-backs, and the batched cache's reuse.
#include "audio_lm/session.h"
#include "voxtral_fixture.h"

namespace voxtral_test {
namespace {

using engine_test::ScopedEnv;

// What one utterance produced. The texts are copies, so they can be compared after the session has
// moved on or is gone.
struct Item {
    transcribe_status status;
    std::string text, raw;
};

std::vector<Item> batch(transcribe_session * s, const std::vector<std::vector<float>> & pcm,
                        const transcribe_run_params & rp, bool null_second = false) {
    engine_test::Utterances u = engine_test::utterances(pcm);
    // Only the pointer is cleared; the sample count stays as it was. The caller must pass at least
    // two utterances.
    if (null_second) u.pcm[1] = nullptr;
    transcribe_status call = TRANSCRIBE_STATUS_OK;
    std::vector<Item> out =
        engine_test::run_batch(s, u.pcm, u.counts, rp, &call, [](transcribe_session * t, transcribe_status st) {
            // A missing text is stored as an empty string, since a std::string cannot be built
            // from a null pointer.
            return Item{st, transcribe_full_text(t) ? transcribe_full_text(t) : "",
                        transcribe_raw_text(t) ? transcribe_raw_text(t) : ""};
        });
    // The call as a whole must succeed even when single utterances fail; their own statuses are in
    // the items. Tests that expect the call to fail therefore cannot use this helper.
    EXPECT_EQ(call, TRANSCRIBE_STATUS_OK);
    return out;
}

// Gives the expected values for a batch: each utterance runs in a fresh session, so nothing can
// carry over from the one before.
std::vector<Item> serial(transcribe_model * m, const std::vector<std::vector<float>> & pcm,
                         const transcribe_run_params & rp) {
    std::vector<Item> out;
    for (const auto & p : pcm) {
        SessionPtr s = make_session(m, 0, 1);
        Item it;
        // The status is recorded rather than checked, so a caller can compare failures as well as
        // successes.
        it.status = run(s.get(), p, rp);
        it.text = transcribe_full_text(s.get()) ? transcribe_full_text(s.get()) : "";
        it.raw = transcribe_raw_text(s.get()) ? transcribe_raw_text(s.get()) : "";
        out.push_back(it);
    }
    return out;
}

TEST(VoxtralBatch, BatchedEqualsSerial) {
    TempDir dir;
    ModelPtr random = load_model(write_model(dir, "r.gguf"));
    auto chain = chain_path(concat({vv::kTranscribe}, concat(bytes("Hi"), {vv::kEos})));
    // Adds a way into the text straight from kInstEnd, beside the path that goes through
    // kTranscribe.
    chain.push_back({vv::kInstEnd, 'H'});
    ModelPtr chained_model = load_model(write_model(dir, "c.gguf", chained(chain)));
    ASSERT_NE(random, nullptr);
    ASSERT_NE(chained_model, nullptr);
    // The lengths differ and are not sorted, so the batch has to cope with uneven utterances and
    // still return results in input order.
    const std::vector<std::vector<float>> pcm = {test_audio(0.3, 1), test_audio(0.9, 2), test_audio(0.5, 3)};
    struct Row {
        const char * name;
        transcribe_model * m;
        transcribe_run_params rp;
    } rows[] = {
        {"random weights", random.get(), params()},
        {"random weights, language", random.get(), params(0, "fr")},
        {"chain", chained_model.get(), params()},
        {"translation", chained_model.get(), params(1, nullptr, "de")},
    };
    for (const Row & r : rows) {
        SessionPtr s = make_session(r.m, 0, 1);
        const std::vector<Item> got = batch(s.get(), pcm, r.rp);
        const std::vector<Item> want = serial(r.m, pcm, r.rp);
        // Must stop the test on a mismatch, because the loop below indexes both lists with the
        // same i.
        ASSERT_EQ(got.size(), want.size()) << r.name;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].status, want[i].status) << r.name << " " << i;
            // The raw text is compared exactly, so even with random weights, where the words mean
            // nothing, a batched run that picks a different token shows up here.
            EXPECT_EQ(got[i].raw, want[i].raw) << r.name << " " << i;
            EXPECT_EQ(got[i].text, want[i].text) << r.name << " " << i;
        }
    }
}

TEST(VoxtralBatch, UnusableAndTooLongUtterances) {
    TempDir dir;
    auto chain = chain_path(concat({vv::kTranscribe}, concat(bytes("ok"), {vv::kEos})));
    ModelPtr m = load_model(write_model(dir, "c.gguf", chained(chain)));
    ASSERT_NE(m, nullptr);
    // A null pointer among valid ones.
    SessionPtr s = make_session(m.get());
    // The null second utterance gets its own error and an empty text, while its neighbours are
    // transcribed as usual.
    std::vector<Item> got = batch(s.get(), {test_audio(0.3), test_audio(0.3), test_audio(0.4)}, params(), true);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].status, TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(got[0].text, "ok");
    EXPECT_EQ(got[1].status, TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(got[1].text, "");
    EXPECT_EQ(got[2].text, "ok");

    // In a 512-token context 30 windows are too long and 29 fit.
    SessionPtr small = make_session(m.get(), 512);
    LogCapture log;
    // Each 0.16 s window makes 2 audio tokens. The message below implies a reserve of 513 - 60 - 5
    // = 448, so 29 windows need 58 + 5 + 448 = 511 tokens and fit in 512, while 30 need 513.
    // Utterances are numbered from 0 in the message.
    got = batch(small.get(), {test_audio(29 * 0.16), test_audio(30 * 0.16)}, params());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].status, TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(got[1].status, TRANSCRIBE_STATUS_INPUT_TOO_LONG);
    EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR,
                             "voxtral run_batch: utterance 1 input too long — 60 audio tokens + 5 prompt exceed the "
                             "512-token context (need 513 incl. generation reserve). Shorten the audio (see "
                             "transcribe_capabilities.max_audio_ms) or split it into segments."))
        << log.all();
    // All too long: every result 17, the call itself 0.
    got = batch(small.get(), {test_audio(30 * 0.16), test_audio(31 * 0.16)}, params());
    ASSERT_EQ(got.size(), 2u);
    for (const Item & it : got) EXPECT_EQ(it.status, TRANSCRIBE_STATUS_INPUT_TOO_LONG);
}

// A context or graph allocation of the batched decode that fails names
// itself in one line and leaves no results.
TEST(VoxtralBatch, DecodeFailuresNameTheirStep) {
    TempDir dir;
    ModelPtr m = load_model(write_model(dir, "r.gguf"));
    ASSERT_NE(m, nullptr);
    const std::vector<std::vector<float>> pcm = {test_audio(0.3, 1), test_audio(0.5, 2)};
    // These pointers refer into pcm, which has to stay alive and unchanged through all the runs
    // below.
    std::vector<const float *> ptrs = {pcm[0].data(), pcm[1].data()};
    std::vector<int32_t> counts = {static_cast<int32_t>(pcm[0].size()), static_cast<int32_t>(pcm[1].size())};
    const transcribe_run_params rp = params();
    struct Row {
        const char * step;
        const char * message;
    } rows[] = {
        {"prefill_ctx", "voxtral run_batch: ggml_init (prefill) failed — out of memory."},
        {"prefill_alloc", "voxtral run_batch: prefill graph allocation failed — out of memory."},
        {"step_ctx", "voxtral run_batch: ggml_init (step) failed — out of memory."},
        {"step_alloc", "voxtral run_batch: step graph allocation failed — out of memory."},
    };
    for (const Row & r : rows) {
        // The fault lasts for one pass of the loop, so each row fails at its own step only.
        engine_test::ScopedFault<const char *> fault(transcribe::audio_lm::testing::fail_decode_at, r.step);
        SessionPtr s = make_session(m.get(), 0, 1);
        LogCapture log;
        // Running out of memory fails the whole call, unlike an unusable utterance, which only
        // marks its own result.
        EXPECT_EQ(transcribe_run_batch(s.get(), ptrs.data(), counts.data(), 2, &rp), TRANSCRIBE_STATUS_OUT_OF_MEMORY)
            << r.step;
        // Comparing the full list of errors also rules out a second line about the same failure.
        EXPECT_EQ(log.errors(), std::vector<std::string>{r.message}) << r.step;
        EXPECT_EQ(transcribe_n_results(s.get()), 0) << r.step;
    }
}

TEST(VoxtralBatch, SerialPathsAndCacheReuse) {
    TempDir dir;
    ModelPtr m = load_model(write_model(dir, "r.gguf"));
    ASSERT_NE(m, nullptr);
    const std::vector<std::vector<float>> pcm = {test_audio(0.3, 1), test_audio(0.5, 2)};
    // Also serves as the expected output for the serial rows below, matched by index.
    const std::vector<Item> want = serial(m.get(), pcm, params());
    SessionPtr s = make_session(m.get(), 0, 1);
    // A reference to the live session, so the checks below see its batch cache as it stands after
    // each run.
    const auto & vs = static_cast<const vx::VoxtralSession &>(*s);

    // Batched: the cache is made once for two utterances and kept.
    batch(s.get(), pcm, params());
    const ggml_tensor * first = vs.kv_batch.k;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(vs.batch_n, 2);
    batch(s.get(), pcm, params());
    // The same tensor after a second batch of two means the cache was reused, not made again. For
    // three utterances only the new batch size is checked, as a larger cache may be a new tensor.
    EXPECT_EQ(vs.kv_batch.k, first);
    batch(s.get(), {pcm[0], pcm[1], pcm[0]}, params());
    EXPECT_EQ(vs.batch_n, 3);

    // A chunked prefill, no flash attention, or one utterance: one by one.
    struct Row {
        const char * name;
        const char * env;
        const char * value;
        size_t n;
        bool debug_line;
    } rows[] = {
        {"prefill chunk", "TRANSCRIBE_PREFILL_CHUNK", "4", 2, true},
        {"no flash", "TRANSCRIBE_NO_FLASH", "1", 2, false},
        {"one utterance", "TRANSCRIBE_PERF_DEBUG", nullptr, 1, false},
    };
    for (const Row & r : rows) {
        ScopedEnv env(r.env, r.value);
        // A new session starts without a batch cache. Reusing s would leave the earlier cache in
        // place and make the null check below meaningless.
        SessionPtr x = make_session(m.get(), 0, 1);
        LogCapture log;
        // Takes the first n utterances, so got[i] and want[i] belong to the same audio; n must not
        // exceed the two in pcm.
        std::vector<std::vector<float>> in(pcm.begin(), pcm.begin() + static_cast<ptrdiff_t>(r.n));
        const std::vector<Item> got = batch(x.get(), in, params());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].raw, want[i].raw) << r.name << " " << i;
        // The texts are equal on both paths, so the absent batch cache is what shows that the
        // utterances ran one by one.
        EXPECT_EQ(static_cast<const vx::VoxtralSession &>(*x).kv_batch.k, nullptr) << r.name;
        if (r.debug_line) {
            // 0.3 s fills 2 windows, or 4 tokens, which does not exceed the chunk of 4. 0.5 s
            // needs 4 windows, or 8 tokens, so utterance 1 is the one named.
            EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_DEBUG,
                                     "voxtral run_batch: utterance 1 needs >= 8 prompt tokens (> 4) — running the "
                                     "batch serially so prefill can chunk"))
                << log.all();
        }
    }
}

}  // namespace
}  // namespace voxtral_test
