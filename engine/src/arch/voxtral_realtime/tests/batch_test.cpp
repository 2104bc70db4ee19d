// voxtral_realtime batch runs: batched against the offline run per item
// (random weights and a chain), empty and too-long items, the serial
// fall-backs, the batched cache's size and reuse.
#include "realtime_fixture.h"

namespace realtime_test {
namespace {

// One utterance's outcome, taken out of the session while its result is current. The text is an
// owned copy, so it can still be compared after the session has run again.
struct Item {
    transcribe_status status;
    std::string text;
};

// Runs `pcm` as one batch with the default params and gives one Item per utterance. `empty` is the
// index of an utterance to pass without samples; -1 leaves them all in place.
std::vector<Item> batch(transcribe_session * s, const std::vector<std::vector<float>> & pcm, int empty = -1) {
    engine_test::Utterances u = engine_test::utterances(pcm);
    // Only the pointer is cleared; u.counts stays as it was.
    if (empty >= 0) u.pcm[static_cast<size_t>(empty)] = nullptr;
    transcribe_status call = TRANSCRIBE_STATUS_OK;
    std::vector<Item> out =
        engine_test::run_batch(s, u.pcm, u.counts, params(), &call, [](transcribe_session * t, transcribe_status st) {
            // A std::string must not be built from a null pointer, so a missing text becomes "".
            return Item{st, transcribe_full_text(t) ? transcribe_full_text(t) : ""};
        });
    // The call as a whole is expected to succeed even when single items are refused; their
    // failures show only in Item::status.
    EXPECT_EQ(call, TRANSCRIBE_STATUS_OK);
    return out;
}

TEST(RealtimeBatch, BatchedEqualsOfflineRuns) {
    TempDir dir;
    ModelPtr random = load_model(write_model(dir, "r.gguf"));
    ModelPtr chain = load_model(write_model(dir, "c.gguf", chained("yes")));
    ASSERT_NE(random, nullptr);
    ASSERT_NE(chain, nullptr);
    const std::vector<std::vector<float>> pcm = {test_audio(0.7, 1), test_audio(1.9, 2), test_audio(1.2, 3)};
    for (transcribe_model * m : {random.get(), chain.get()}) {
        // The batch session is kept for both batches, while every offline run below gets a new
        // session, so no cache or conditioning from an earlier item can affect the reference text.
        SessionPtr s = make_session(m);
        const std::vector<Item> got = batch(s.get(), pcm);
        ASSERT_EQ(got.size(), pcm.size());
        for (size_t i = 0; i < pcm.size(); ++i) {
            SessionPtr one = make_session(m);
            ASSERT_EQ(run(one.get(), pcm[i]), TRANSCRIBE_STATUS_OK);
            EXPECT_EQ(got[i].status, TRANSCRIBE_STATUS_OK) << i;
            EXPECT_EQ(got[i].text, transcribe_full_text(one.get())) << i;
        }
        // The longest item has 1.9 s / 80 ms + 73 = 97 tokens: a cache of
        // 1024 positions, kept for the next batch of three.
        EXPECT_EQ(state(s).batch_kv_capacity, 1024);
        EXPECT_EQ(state(s).batch_kv_items, 3);
        // The second batch has the same three items, so the same tensor must still be there
        // afterwards.
        const ggml_tensor * kv = state(s).batch_kv.k;
        batch(s.get(), pcm);
        EXPECT_EQ(state(s).batch_kv.k, kv);
    }
}

TEST(RealtimeBatch, EmptyTooLongAndSerialPaths) {
    TempDir dir;
    VoxtralRealtimeTiny t = chained("ok");
    t.dec_max_positions = 100;
    ModelPtr m = load_model(write_model(dir, "c.gguf", t));
    ASSERT_NE(m, nullptr);
    SessionPtr s = make_session(m.get());
    // 0.5 s: 80 tokens; 2.5 s: 105 tokens, past the cap of 100.
    LogCapture log;
    // Item 1 has no samples and item 2 is too long, yet item 0 must still decode to its full text:
    // a refused item may not disturb its neighbours.
    std::vector<Item> got = batch(s.get(), {test_audio(0.5), test_audio(0.5), test_audio(2.5)}, 1);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].status, TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(got[0].text, "ok");
    EXPECT_EQ(got[1].status, TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(got[1].text, "");
    EXPECT_EQ(got[2].status, TRANSCRIBE_STATUS_INPUT_TOO_LONG);
    EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR,
                             "voxtral_realtime run_batch: utterance 2 input too long — 105 audio tokens exceed the "
                             "model's 100-token absolute position cap (dec_max_position, ~2.9 h). Shorten the audio. "
                             "See transcribe_capabilities.max_audio_ms."))
        << log.all();

    // One item, or no flash attention: one offline run per item.
    for (const char * flash_off : {static_cast<const char *>(nullptr), "1"}) {
        // Set before the session is made and held until the end of this pass.
        ScopedEnv env("TRANSCRIBE_NO_FLASH", flash_off);
        SessionPtr x = make_session(m.get());
        // With flash attention on, a single item is what leads to the serial path. With it off,
        // two items are passed, the second without samples, to show that this path reports a
        // status per item too.
        got = flash_off ? batch(x.get(), {test_audio(0.5), test_audio(0.6)}, 1) : batch(x.get(), {test_audio(0.5)});
        EXPECT_EQ(got[0].text, "ok");
        // No batched cache was created, which shows that the items did not go through the batched
        // decoder.
        EXPECT_EQ(state(x).batch_kv.k, nullptr);
        if (flash_off) {
            EXPECT_EQ(got[1].status, TRANSCRIBE_STATUS_INVALID_ARGUMENT);
        }
    }
}

}  // namespace
}  // namespace realtime_test
