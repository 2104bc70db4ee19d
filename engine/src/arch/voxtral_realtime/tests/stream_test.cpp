// voxtral_realtime live streams: the settings' validation, when a feed runs
// a pass and what its update says, a stream fed in 4,000-sample pieces
// against the offline run (a chain: the same text; random weights: the same
// embeddings within tolerance and the same ids), the bounded buffers, an
// abort, finalising without audio, and reset.
#include "realtime_fixture.h"

namespace realtime_test {
namespace {

TEST(RealtimeStream, SettingsValidation) {
    TempDir dir;
    ModelPtr m = load_model(write_model(dir, "m.gguf"));
    ASSERT_NE(m, nullptr);
    SessionPtr s = make_session(m.get());
    struct Row {
        const char * name;
        int32_t delay, step;
        uint64_t size;
        uint32_t kind;
        transcribe_status want;
    } rows[] = {
        {"defaults", -1, -1, 24, TRANSCRIBE_EXT_KIND_VRST, TRANSCRIBE_STATUS_OK},
        {"delay 1", 1, -1, 24, TRANSCRIBE_EXT_KIND_VRST, TRANSCRIBE_STATUS_OK},
        {"delay 15", 15, 0, 24, TRANSCRIBE_EXT_KIND_VRST, TRANSCRIBE_STATUS_OK},
        {"delay 30", 30, 500, 24, TRANSCRIBE_EXT_KIND_VRST, TRANSCRIBE_STATUS_OK},
        {"delay 0", 0, -1, 24, TRANSCRIBE_EXT_KIND_VRST, TRANSCRIBE_STATUS_INVALID_ARGUMENT},
        {"delay 16", 16, -1, 24, TRANSCRIBE_EXT_KIND_VRST, TRANSCRIBE_STATUS_INVALID_ARGUMENT},
        {"delay 29", 29, -1, 24, TRANSCRIBE_EXT_KIND_VRST, TRANSCRIBE_STATUS_INVALID_ARGUMENT},
        {"delay 31", 31, -1, 24, TRANSCRIBE_EXT_KIND_VRST, TRANSCRIBE_STATUS_INVALID_ARGUMENT},
        {"delay -2", -2, -1, 24, TRANSCRIBE_EXT_KIND_VRST, TRANSCRIBE_STATUS_INVALID_ARGUMENT},
        {"step -2", -1, -2, 24, TRANSCRIBE_EXT_KIND_VRST, TRANSCRIBE_STATUS_INVALID_ARGUMENT},
        {"record of 20 bytes", -1, -1, 20, TRANSCRIBE_EXT_KIND_VRST, TRANSCRIBE_STATUS_BAD_STRUCT_SIZE},
        {"record of 8 bytes", -1, -1, 8, TRANSCRIBE_EXT_KIND_VRST, TRANSCRIBE_STATUS_BAD_STRUCT_SIZE},
        {"another kind", -1, -1, 24, TRANSCRIBE_EXT_KIND_MSST, TRANSCRIBE_STATUS_INVALID_ARGUMENT},
    };
    for (const Row & r : rows) {
        transcribe_voxtral_realtime_stream_ext e = stream_ext(r.delay, r.step);
        e.struct_size = r.size;
        e.kind = r.kind;
        transcribe_stream_params sp{};
        sp.struct_size = sizeof sp;
        sp.ext = &e;
        transcribe_run_params rp = params();
        EXPECT_EQ(transcribe_stream_validate(s.get(), &rp, &sp), r.want) << r.name;
        EXPECT_EQ(begin(s.get(), &e), r.want) << r.name;
        if (r.want == TRANSCRIBE_STATUS_OK) {
            EXPECT_EQ(state(s).stream_delay_tokens, r.delay == -1 ? 4 : r.delay) << r.name;
            EXPECT_EQ(state(s).stream_step_ms, r.step == -1 ? 1000 : r.step) << r.name;
            EXPECT_EQ(state(s).ada_delay, state(s).stream_delay_tokens) << r.name;
            EXPECT_EQ(state(s).enc_ring.n_ctx, 1536);
        }
    }
    // No extension: the model's delay and a 1000 ms step.
    ASSERT_EQ(begin(s.get(), nullptr), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(state(s).stream_delay_tokens, 4);
    EXPECT_EQ(state(s).stream_step_ms, 1000);

    EXPECT_TRUE(transcribe_model_accepts_ext_kind(m.get(), TRANSCRIBE_EXT_SLOT_STREAM, TRANSCRIBE_EXT_KIND_VRST));
    EXPECT_FALSE(transcribe_model_accepts_ext_kind(m.get(), TRANSCRIBE_EXT_SLOT_RUN, TRANSCRIBE_EXT_KIND_VRST));
    EXPECT_FALSE(transcribe_model_accepts_ext_kind(m.get(), TRANSCRIBE_EXT_SLOT_STREAM, TRANSCRIBE_EXT_KIND_MSST));
}

// With the 1000 ms step, 4000-sample feeds run a pass on every fourth call;
// the finalized stream publishes the offline text, and its update reports
// all the audio as committed.
TEST(RealtimeStream, PiecesOf4000MatchTheOfflineText) {
    TempDir dir;
    ModelPtr m = load_model(write_model(dir, "c.gguf", chained("Hi you")));
    ASSERT_NE(m, nullptr);
    const std::vector<float> pcm = test_audio(3.0);
    SessionPtr off = make_session(m.get());
    ASSERT_EQ(run(off.get(), pcm), TRANSCRIBE_STATUS_OK);
    ASSERT_STREQ(transcribe_full_text(off.get()), "Hi you");

    for (int32_t delay : {4, 30}) {
        SessionPtr s = make_session(m.get());
        const transcribe_voxtral_realtime_stream_ext e = stream_ext(delay);
        ASSERT_EQ(begin(s.get(), &e), TRANSCRIBE_STATUS_OK);
        const std::vector<transcribe_stream_update> ups = stream_all(s.get(), pcm, 4000);
        ASSERT_EQ(ups.size(), 13u);
        for (size_t i = 0; i + 1 < ups.size(); ++i) {
            if (i % 4 != 3) {
                EXPECT_FALSE(ups[i].text_changed) << "feed " << i;
            }
            EXPECT_EQ(ups[i].audio_ms, static_cast<int64_t>((i + 1) * 250)) << i;
        }
        const transcribe_stream_update & last = ups.back();
        EXPECT_TRUE(last.text_changed);
        EXPECT_EQ(last.audio_ms, 3000);
        EXPECT_EQ(last.committed_ms, 3000);
        EXPECT_STREQ(transcribe_full_text(s.get()), "Hi you") << "delay " << delay;
        ASSERT_EQ(transcribe_n_segments(s.get()), 1);
        transcribe_segment seg;
        transcribe_segment_init(&seg);
        ASSERT_EQ(transcribe_get_segment(s.get(), 0, &seg), TRANSCRIBE_STATUS_OK);
        EXPECT_EQ(seg.t1_ms, 3000);
    }
}

// Random weights, delay 30 and an encoder window that covers the audio: the
// stream's audio embeddings are the offline ones within tolerance, and it
// decodes the same ids.
TEST(RealtimeStream, RandomWeightsMatchTheOfflineRun) {
    TempDir dir;
    VoxtralRealtimeTiny t;
    t.enc_window = 1024;
    ModelPtr m = load_model(write_model(dir, "r.gguf", t));
    ASSERT_NE(m, nullptr);
    const std::vector<float> pcm = test_audio(2.0, 5);
    SessionPtr off = make_session(m.get());
    ASSERT_EQ(run(off.get(), pcm, params(0)), TRANSCRIBE_STATUS_OK);
    const std::vector<float> want = state(off).audio_embeds;
    const std::vector<int32_t> ids = state(off).offline_ids;

    const transcribe_voxtral_realtime_stream_ext e = stream_ext(30);
    SessionPtr s = make_session(m.get());
    ASSERT_EQ(begin(s.get(), &e), TRANSCRIBE_STATUS_OK);
    stream_all(s.get(), pcm, 4000);
    EXPECT_EQ(state(s).generated, ids);
    EXPECT_EQ(transcribe_full_text(s.get()), std::string(transcribe_full_text(off.get())));

    // A stream whose decoder is held back keeps every embedding it made.
    SessionPtr held = make_session(m.get());
    ASSERT_EQ(begin(held.get(), &e), TRANSCRIBE_STATUS_OK);
    auto & hs = static_cast<vr::Session &>(*held);
    hs.prefilled = hs.eos_seen = true;
    stream_all(held.get(), pcm, 4000);
    const std::vector<float> & got = hs.stream_embeds;
    ASSERT_EQ(got.size(), want.size());
    double worst = 0;
    for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(static_cast<double>(got[i]) - want[i]));
    EXPECT_LT(worst, 2e-3);
}

// After the end token later passes publish the same text and report no
// change (the final one excepted); buffers stay bounded.
TEST(RealtimeStream, AfterTheEndAndBoundedBuffers) {
    TempDir dir;
    ModelPtr m = load_model(write_model(dir, "c.gguf", chained("ok")));
    ASSERT_NE(m, nullptr);
    SessionPtr s = make_session(m.get());
    ASSERT_EQ(begin(s.get(), nullptr), TRANSCRIBE_STATUS_OK);
    const std::vector<float> pcm = test_audio(1.0);
    std::vector<bool> changed;
    for (int i = 0; i < 8; ++i) {
        transcribe_stream_update u{};
        ASSERT_EQ(transcribe_stream_feed(s.get(), pcm.data(), static_cast<int32_t>(pcm.size()), &u), TRANSCRIBE_STATUS_OK);
        changed.push_back(u.text_changed != 0);
        EXPECT_EQ(u.audio_ms, 1000 * (i + 1));
    }
    EXPECT_STREQ(transcribe_full_text(s.get()), "ok");
    EXPECT_TRUE(state(s).eos_seen);
    EXPECT_FALSE(changed.back());
    // Consumed audio and embeddings are dropped as the stream goes on: what
    // is kept is the last feed and a few frames before it.
    EXPECT_LT(state(s).stream_pcm.size(), 16000u + 1600u);
    EXPECT_GT(state(s).pcm_dropped, 0);
    EXPECT_LE(state(s).stream_embeds.size(), static_cast<size_t>(state(s).n_embeds - state(s).embeds_base) * 128);
    transcribe_stream_update u{};
    ASSERT_EQ(transcribe_stream_finalize(s.get(), &u), TRANSCRIBE_STATUS_OK);
    EXPECT_TRUE(u.text_changed);
    EXPECT_EQ(u.audio_ms, 8000);
    EXPECT_EQ(u.committed_ms, 8000);
}

TEST(RealtimeStream, EdgeCases) {
    TempDir dir;
    ModelPtr m = load_model(write_model(dir, "c.gguf", chained("ok")));
    ASSERT_NE(m, nullptr);

    // Finalising without audio decodes the appended silence: one segment
    // ending at 0 ms.
    SessionPtr s = make_session(m.get());
    ASSERT_EQ(begin(s.get(), nullptr), TRANSCRIBE_STATUS_OK);
    transcribe_stream_update u{};
    ASSERT_EQ(transcribe_stream_finalize(s.get(), &u), TRANSCRIBE_STATUS_OK);
    EXPECT_TRUE(u.text_changed);
    EXPECT_EQ(u.audio_ms, 0);
    EXPECT_STREQ(transcribe_full_text(s.get()), "ok");
    transcribe_segment seg;
    transcribe_segment_init(&seg);
    ASSERT_EQ(transcribe_get_segment(s.get(), 0, &seg), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(seg.t1_ms, 0);

    // Step 0: every feed runs a pass. An abort leaves the samples out.
    const transcribe_voxtral_realtime_stream_ext e = stream_ext(-1, 0);
    ASSERT_EQ(begin(s.get(), &e), TRANSCRIBE_STATUS_OK);
    const std::vector<float> pcm = test_audio(0.2);
    ASSERT_EQ(transcribe_stream_feed(s.get(), pcm.data(), 100, &u), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(state(s).stream_pcm_at_last_pass, 100);
    transcribe_session_set_abort_callback(s.get(), [](void *) { return true; }, nullptr);
    EXPECT_EQ(transcribe_stream_feed(s.get(), pcm.data(), 200, &u), TRANSCRIBE_STATUS_ABORTED);
    EXPECT_EQ(state(s).stream_pcm.size() + static_cast<size_t>(state(s).pcm_dropped), 100u);
    transcribe_session_set_abort_callback(s.get(), nullptr, nullptr);

    // Reset: back to idle without a ring; a feed then needs a new begin.
    ASSERT_EQ(transcribe_stream_reset(s.get()), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(state(s).stream_delay_tokens, -1);
    EXPECT_EQ(state(s).enc_ring.k, nullptr);
    EXPECT_TRUE(state(s).stream_pcm.empty());
    EXPECT_EQ(transcribe_stream_feed(s.get(), pcm.data(), 100, &u), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
}

// A stream stopped at any poll of a pass and then fed on ends with the
// embeddings and the ids of one never stopped: the stop loses no audio. One
// feed of 14 s makes the pass encode several chunks.
TEST(RealtimeStream, StoppedAtAnyPollThenFedOnGivesTheSameIds) {
    TempDir dir;
    ModelPtr m = load_model(write_model(dir, "r.gguf"));
    ASSERT_NE(m, nullptr);
    const std::vector<float> pcm = test_audio(14.0, 7);
    const int32_t n = static_cast<int32_t>(pcm.size());
    struct Polls {
        int32_t seen = 0, stop_at = 0;
    };
    const auto counting = [](void * p) {
        auto * c = static_cast<Polls *>(p);
        return ++c->seen == c->stop_at;
    };
    SessionPtr plain = make_session(m.get());
    ASSERT_EQ(begin(plain.get(), nullptr), TRANSCRIBE_STATUS_OK);
    Polls all;
    transcribe_session_set_abort_callback(plain.get(), counting, &all);
    transcribe_stream_update u{};
    ASSERT_EQ(transcribe_stream_feed(plain.get(), pcm.data(), n, &u), TRANSCRIBE_STATUS_OK);
    const int32_t polls = all.seen;
    ASSERT_EQ(transcribe_stream_finalize(plain.get(), &u), TRANSCRIBE_STATUS_OK);
    ASSERT_GT(polls, 3);
    for (int32_t at = 1; at <= polls; ++at) {
        SCOPED_TRACE("stopped at poll " + std::to_string(at));
        SessionPtr s = make_session(m.get());
        ASSERT_EQ(begin(s.get(), nullptr), TRANSCRIBE_STATUS_OK);
        Polls c;
        c.stop_at = at;
        transcribe_session_set_abort_callback(s.get(), counting, &c);
        ASSERT_EQ(transcribe_stream_feed(s.get(), pcm.data(), n, &u), TRANSCRIBE_STATUS_ABORTED);
        transcribe_session_set_abort_callback(s.get(), nullptr, nullptr);
        // A stop before the pass leaves the samples out: they are fed again.
        const bool kept = state(s).stream_pcm.size() + static_cast<size_t>(state(s).pcm_dropped) == pcm.size();
        ASSERT_EQ(transcribe_stream_feed(s.get(), kept ? nullptr : pcm.data(), kept ? 0 : n, &u), TRANSCRIBE_STATUS_OK);
        ASSERT_EQ(transcribe_stream_finalize(s.get(), &u), TRANSCRIBE_STATUS_OK);
        EXPECT_EQ(state(s).n_embeds, state(plain).n_embeds);
        EXPECT_EQ(state(s).generated, state(plain).generated);
    }
}

}  // namespace
}  // namespace realtime_test
