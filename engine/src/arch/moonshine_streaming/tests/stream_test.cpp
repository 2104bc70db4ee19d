// Live streams: the stream-settings checks, streamed against one-shot text,
// commit timing, the stable-prefix history rule, the frame cap, finalizing
// and resetting.
#include <gtest/gtest.h>

#include <cstring>

#include "streaming_fixture.h"

namespace {

using namespace streaming_test;

// Drives the tiny model's live stream through the public calls and compares the session's internal
// counters with values worked out by hand. Each test loads its own model and session through one
// fixture, begins a stream, feeds it samples and then finalizes, resets or reads the state
// directly. The numbers rest on one scale: an encoder frame is 32 samples, 2 ms at 16 kHz, so 10
// frames are 320 samples and 20 ms. Settings travel in an extension record, zeroed before its
// size, kind and interval are filled in.
transcribe_moonshine_streaming_stream_ext ext_with(int32_t interval_ms) {
    transcribe_moonshine_streaming_stream_ext e;
    std::memset(&e, 0, sizeof e);
    e.struct_size = sizeof e;
    e.kind = TRANSCRIBE_EXT_KIND_MSST;
    e.decode_interval_ms = interval_ms;
    return e;
}

// Members are destroyed in reverse order, so the session goes before the model it was made from
// and the directory goes last. Keep the declaration order.
struct Tiny {
    TempDir dir;
    ModelPtr model;
    SessionPtr sess;
    explicit Tiny(const MoonshineStreamingTiny & spec = {}) {
        model = load(write_tiny(dir, "tiny.gguf", spec));
        // A failed load leaves the session null as well, which is why the tests assert only on
        // `sess` before going on.
        if (model) sess = session(model.get());
    }
    mss::MoonshineStreamingSession & fs() { return family(sess.get()); }
    // With a null `ext` the stream runs on its default settings. The record is passed by pointer,
    // so it has to stay alive in the caller during the call.
    transcribe_status begin(const void * ext = nullptr) {
        transcribe_stream_params p;
        transcribe_stream_params_init(&p);
        p.ext = ext;
        return transcribe_stream_begin(sess.get(), nullptr, &p);
    }
    transcribe_status feed(const float * pcm, int32_t n, transcribe_stream_update * u = nullptr) {
        return transcribe_stream_feed(sess.get(), pcm, n, u);
    }
};

TEST(MoonshineStreamingStream, StreamSettingsChecks) {
    struct Case {
        const char * what;
        uint64_t size;
        uint32_t kind;
        int32_t interval_ms;
        transcribe_status status;
        // Read only for the accepted cases; the refused ones carry 0 as a filler. An interval of 5
        // ms over 2 ms frames is 2.5 frames and becomes 3, while 0 ms becomes 1 frame.
        int32_t interval_frames;  // I after a successful begin (L = 8: 2 ms frames)
    };
    const std::vector<Case> cases = {
        {"default interval", 24, TRANSCRIBE_EXT_KIND_MSST, -1, TRANSCRIBE_STATUS_OK, 120},
        {"decode after every frame", 24, TRANSCRIBE_EXT_KIND_MSST, 0, TRANSCRIBE_STATUS_OK, 1},
        {"interval rounds up to frames", 24, TRANSCRIBE_EXT_KIND_MSST, 5, TRANSCRIBE_STATUS_OK, 3},
        {"interval below -1", 24, TRANSCRIBE_EXT_KIND_MSST, -2, TRANSCRIBE_STATUS_INVALID_ARGUMENT, 0},
        {"short record", 16, TRANSCRIBE_EXT_KIND_MSST, 0, TRANSCRIBE_STATUS_BAD_STRUCT_SIZE, 0},
        {"no header", 8, TRANSCRIBE_EXT_KIND_MSST, 0, TRANSCRIBE_STATUS_BAD_STRUCT_SIZE, 0},
        {"another family's record", 24, TRANSCRIBE_EXT_KIND_VRST, 0, TRANSCRIBE_STATUS_INVALID_ARGUMENT, 0},
    };
    Tiny t;
    ASSERT_NE(t.sess, nullptr);
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        transcribe_moonshine_streaming_stream_ext e = ext_with(c.interval_ms);
        // Only the declared size shrinks; the memory behind the pointer is still a whole record.
        // The refusal therefore has to come from the size field itself.
        e.struct_size = c.size;
        e.kind = c.kind;
        transcribe_stream_params p;
        transcribe_stream_params_init(&p);
        p.ext = &e;
        // The family's own operations, and the public entry points in front of them.
        EXPECT_EQ(mss::stream_validate(t.sess.get(), nullptr, &p), c.status);
        EXPECT_EQ(mss::stream_begin(t.sess.get(), nullptr, &p), c.status);
        EXPECT_EQ(transcribe_stream_validate(t.sess.get(), nullptr, &p), c.status);
        // Each accepted case begins twice with no finalize or reset between, so a begin must also
        // succeed over a stream that is already open.
        EXPECT_EQ(t.begin(&e), c.status);
        if (c.status == TRANSCRIBE_STATUS_OK) {
            EXPECT_EQ(t.fs().stream.interval, c.interval_frames);
        }
    }
    // No record, or a record without extension: the default interval.
    EXPECT_EQ(mss::stream_validate(t.sess.get(), nullptr, nullptr), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(t.begin(nullptr), TRANSCRIBE_STATUS_OK);
    // The last accepted case set 3 frames, so reading 120 here shows that a begin without settings
    // brings the default back instead of keeping the old interval.
    EXPECT_EQ(t.fs().stream.interval, 120);
}

TEST(MoonshineStreamingStream, TenMillisecondPiecesGiveTheOneShotText) {
    for (int32_t interval_ms : {-1, 0, 20}) {
        SCOPED_TRACE(interval_ms);
        Tiny t;
        ASSERT_NE(t.sess, nullptr);
        // 1920 samples are 60 encoder frames or 120 ms. No partial frame is left at the end, so
        // both paths see the same audio.
        const std::vector<float> pcm = signal(32 * 60, 350.0f);  // a whole number of encoder frames
        ASSERT_TRUE(transcribe_run(t.sess.get(), pcm.data(), static_cast<int32_t>(pcm.size()), nullptr) >= 0);
        const std::string one_shot = text_of(t.sess.get());
        ASSERT_FALSE(one_shot.empty());

        // The stream runs on a new session of the same model. An earlier result survives a begin,
        // so on the old session the final comparison could pass on the one-shot text left there.
        SessionPtr other = session(t.model.get());
        t.sess.swap(other);
        transcribe_moonshine_streaming_stream_ext e = ext_with(interval_ms);
        ASSERT_EQ(t.begin(&e), TRANSCRIBE_STATUS_OK);
        int32_t revisions = 0;
        // A piece of 160 samples is 10 ms or 5 encoder frames, which makes 12 feeds. The `min`
        // guards the last piece should the signal length stop being a multiple of 160.
        for (size_t at = 0; at < pcm.size(); at += 160) {
            transcribe_stream_update u;
            transcribe_stream_update_init(&u);
            const int32_t n = static_cast<int32_t>(std::min<size_t>(160, pcm.size() - at));
            ASSERT_EQ(t.feed(pcm.data() + at, n, &u), TRANSCRIBE_STATUS_OK);
            if (u.text_changed) ++revisions;
            EXPECT_LE(u.committed_ms, u.audio_ms);
            EXPECT_EQ(u.pending_ms, u.audio_ms - u.committed_ms);
        }
        // The default interval of 120 frames is longer than the 60 frames fed, so partial text is
        // expected only for the explicit intervals of 1 and 10 frames.
        if (interval_ms >= 0) {
            EXPECT_GT(revisions, 0);  // partial text shows up before the end
        }
        transcribe_stream_update u;
        ASSERT_EQ(transcribe_stream_finalize(t.sess.get(), &u), TRANSCRIBE_STATUS_OK);
        EXPECT_EQ(text_of(t.sess.get()), one_shot);
        EXPECT_EQ(u.audio_ms, 120);
        EXPECT_EQ(u.committed_ms, 120);
        EXPECT_EQ(u.pending_ms, 0);
        // Finalizing makes the whole transcript stable, whatever the history rule had allowed so
        // far.
        EXPECT_EQ(t.sess->stream_stable_tokens, static_cast<int32_t>(t.sess->tokens.size()));
        EXPECT_EQ(t.sess->stream_stable_segments, 1);
    }
}

TEST(MoonshineStreamingStream, FramesCommitOnceTheirLookAheadArrived) {
    struct Case {
        std::vector<int32_t> windows;
        int32_t right;  // Rc
    };
    // With `right` 2, frames 1 and 2 commit nothing, frame 3 commits the first and frame 6 brings
    // the count to 4, or 8000 us. With `right` 0 every frame commits in the feed that completes
    // it.
    for (const Case & c : std::vector<Case>{{{3, 1, 2, 1}, 0}, {{3, 2, 2, 2}, 2}}) {
        SCOPED_TRACE(c.right);
        MoonshineStreamingTiny spec;
        spec.windows = c.windows;
        Tiny t(spec);
        ASSERT_NE(t.sess, nullptr);
        ASSERT_EQ(t.begin(), TRANSCRIBE_STATUS_OK);
        const std::vector<float> pcm = signal(32 * 8);
        // Six frames stay far below the default decode interval of 120, so the commit count has to
        // advance without waiting for a decode to fall due.
        for (int32_t frame = 1; frame <= 6; ++frame) {
            ASSERT_EQ(t.feed(pcm.data() + (frame - 1) * 32, 32), TRANSCRIBE_STATUS_OK);
            EXPECT_EQ(t.fs().stream.committed, std::max(frame - c.right, 0)) << frame;
            EXPECT_EQ(t.sess->stream_committed_us, int64_t(std::max(frame - c.right, 0)) * 2000);
        }
    }
}

TEST(MoonshineStreamingStream, FedClockAdvancesPerCall) {
    Tiny t;
    ASSERT_NE(t.sess, nullptr);
    ASSERT_EQ(t.begin(), TRANSCRIBE_STATUS_OK);
    const float one = 0.1f;
    transcribe_stream_update u;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(t.feed(&one, 1, &u), TRANSCRIBE_STATUS_OK);
    // One sample lasts 62.5 us and each call's share is cut to 62, so three calls give 186 where a
    // single call of three samples would give 187. In whole milliseconds that is still 0.
    EXPECT_EQ(t.sess->stream_audio_us, 3 * 62);
    EXPECT_EQ(u.audio_ms, 0);
    EXPECT_EQ(u.revision, t.sess->stream_revision);
}

TEST(MoonshineStreamingStream, StablePrefixFollowsTheHistory) {
    struct Case {
        int32_t depth;
        std::vector<std::vector<int32_t>> hypotheses;
        std::vector<int32_t> stable;  // after each
    };
    // The stable count is the common prefix of the last `depth` hypotheses, and 0 until that many
    // exist. Depth 2 shows the window moving: {5,7,9} and {5,7,8} share 2 tokens, then {5,7,8} and
    // {5,7,8,2} share 3 because the oldest dropped out. Depth 0 gives the results of depth 3, and
    // an empty hypothesis brings the count to 0.
    const std::vector<Case> cases = {
        {0, {{5, 7, 9}, {5, 7, 8}, {5, 7, 8, 2}, {5, 6}}, {0, 0, 2, 1}},
        {1, {{5, 7, 9}, {4}}, {3, 1}},
        {2, {{5, 7, 9}, {5, 7, 8}, {5, 7, 8, 2}}, {0, 2, 3}},
        {3, {{5}, {5, 7}, {5, 7}, {}}, {0, 0, 1, 0}},
    };
    Tiny t;
    ASSERT_NE(t.sess, nullptr);
    for (const Case & c : cases) {
        SCOPED_TRACE(c.depth);
        // The calls build on each other through the session's history, so hypotheses left from the
        // previous case would count towards this one.
        t.fs().stream.history.clear();
        t.sess->stream_history_depth = c.depth;
        for (size_t i = 0; i < c.hypotheses.size(); ++i) {
            EXPECT_EQ(mss::stable_token_prefix_from_history(t.fs(), c.hypotheses[i]), c.stable[i]) << i;
        }
    }
}

TEST(MoonshineStreamingStream, StableCountNeverFallsDuringAStream) {
    Tiny t;
    ASSERT_NE(t.sess, nullptr);
    transcribe_moonshine_streaming_stream_ext e = ext_with(0);
    ASSERT_EQ(t.begin(&e), TRANSCRIBE_STATUS_OK);
    const std::vector<float> pcm = signal(32 * 40);
    int32_t last = 0;
    for (size_t at = 0; at < pcm.size(); at += 32) {
        ASSERT_EQ(t.feed(pcm.data() + at, 32), TRANSCRIBE_STATUS_OK);
        // The history rule alone can go down, as from 2 to 1 in the depth 0 case above. The count
        // published on the session must hold its highest value instead.
        EXPECT_GE(t.sess->stream_stable_tokens, last);
        last = t.sess->stream_stable_tokens;
        EXPECT_LE(t.fs().stream.history.size(), 3u);
    }
}

TEST(MoonshineStreamingStream, CappedStreamIgnoresLaterAudio) {
    MoonshineStreamingTiny spec;
    spec.max_positions = 16;  // 16 encoder frames = 512 samples
    Tiny t(spec);
    ASSERT_NE(t.sess, nullptr);
    transcribe_moonshine_streaming_stream_ext e = ext_with(0);
    ASSERT_EQ(t.begin(&e), TRANSCRIBE_STATUS_OK);
    const std::vector<float> pcm = signal(32 * 30);
    LogCapture log;
    // 20 frames in one call cross the 16-frame limit midway, so the cap has to act inside a feed.
    // The limit is 512 samples or 0.032 s, which the warning prints as 0.0 s.
    ASSERT_EQ(t.feed(pcm.data(), 32 * 20), TRANSCRIBE_STATUS_OK);
    EXPECT_TRUE(t.fs().stream.capped);
    EXPECT_TRUE(t.sess->output_truncated);
    EXPECT_TRUE(t.fs().stream.pcm.empty());
    EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_WARN,
                             "moonshine_streaming stream: input reached the model's 16-frame limit (0.0 s of audio); "
                             "later audio is ignored and the transcript ends there. See "
                             "transcribe_capabilities.max_audio_ms."))
        << log.all();
    const std::string text = text_of(t.sess.get());
    const int32_t revision = t.sess->stream_revision;
    transcribe_stream_update u;
    ASSERT_EQ(t.feed(pcm.data(), 32 * 10, &u), TRANSCRIBE_STATUS_OK);
    // Ignored audio still moves the fed clock, from 40 to 60 ms, but must not show up as pending,
    // since it will never be committed.
    EXPECT_EQ(u.pending_ms, 0);
    EXPECT_EQ(u.text_changed, 0);
    EXPECT_EQ(u.revision, revision);
    EXPECT_EQ(u.audio_ms, 60);  // 30 frames of 2 ms fed
    EXPECT_EQ(text_of(t.sess.get()), text);
    ASSERT_EQ(transcribe_stream_finalize(t.sess.get(), &u), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(t.fs().stream.committed, 16);
    EXPECT_EQ(text_of(t.sess.get()), text);
}

TEST(MoonshineStreamingStream, FinalizeEdges) {
    Tiny t;
    ASSERT_NE(t.sess, nullptr);
    const std::vector<float> pcm = signal(32 * 12);
    ASSERT_TRUE(transcribe_run(t.sess.get(), pcm.data(), 32 * 12, nullptr) >= 0);
    const std::string before = text_of(t.sess.get());

    // Shorter than one encoder frame: nothing committed, nothing decoded, the
    // revision still moves and the earlier result stays.
    ASSERT_EQ(t.begin(), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(t.feed(pcm.data(), 20), TRANSCRIBE_STATUS_OK);
    const int32_t revision = t.sess->stream_revision;
    transcribe_stream_update u;
    ASSERT_EQ(transcribe_stream_finalize(t.sess.get(), &u), TRANSCRIBE_STATUS_OK);
    // The counter runs on across streams: each finalize here adds one and a begin adds none, hence
    // `revision + 2` after the second stream below.
    EXPECT_EQ(u.revision, revision + 1);
    EXPECT_EQ(u.text_changed, 0);
    EXPECT_EQ(t.fs().stream.committed, 0);
    EXPECT_EQ(text_of(t.sess.get()), before);

    // A stream never fed finalizes the same way.
    ASSERT_EQ(t.begin(), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(transcribe_stream_finalize(t.sess.get(), &u), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(u.revision, revision + 2);
    EXPECT_EQ(text_of(t.sess.get()), before);
}

TEST(MoonshineStreamingStream, FinalizeAfterACoveringDecodeReportsTheBudgetStop) {
    MoonshineStreamingTiny spec;
    spec.chain = {-1, 3, -1, 4, 3};  // never ends: every decode stops at the budget
    spec.windows = {3, 1, 2, 1};     // no look-ahead: the last frame commits with its feed
    Tiny t(spec);
    ASSERT_NE(t.sess, nullptr);
    transcribe_moonshine_streaming_stream_ext e = ext_with(0);
    ASSERT_EQ(t.begin(&e), TRANSCRIBE_STATUS_OK);
    const std::vector<float> pcm = signal(32 * 8);
    ASSERT_EQ(t.feed(pcm.data(), 32 * 8), TRANSCRIBE_STATUS_OK);
    // All 8 frames are already decoded before the finalize. With look-ahead, the last frame would
    // still be uncommitted and the finalize would need a decode of its own.
    ASSERT_EQ(t.fs().stream.decoded, 8);
    const int64_t decode_us = t.sess->decode_us;
    LogCapture log;
    transcribe_stream_update u;
    ASSERT_EQ(transcribe_stream_finalize(t.sess.get(), &u), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(t.sess->decode_us, decode_us);  // no second decode
    EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_WARN,
                             "moonshine_streaming stream: the final transcript reached the generation budget before "
                             "end-of-stream; it may be incomplete."))
        << log.all();
    // The finalize reports a text change even though it ran no decode, unlike a finalize with
    // nothing committed, which reports 0.
    EXPECT_EQ(u.text_changed, 1);
}

TEST(MoonshineStreamingStream, ResetAndASecondStream) {
    Tiny t;
    ASSERT_NE(t.sess, nullptr);
    transcribe_moonshine_streaming_stream_ext e = ext_with(0);
    const std::vector<float> pcm = signal(32 * 30, 600.0f);
    ASSERT_EQ(t.begin(&e), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(t.feed(pcm.data(), 32 * 20), TRANSCRIBE_STATUS_OK);
    const std::string partial = text_of(t.sess.get());
    const int32_t revision = t.sess->stream_revision;
    ASSERT_EQ(transcribe_stream_reset(t.sess.get()), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(t.fs().stream.committed, 0);
    EXPECT_TRUE(t.fs().stream.pcm.empty());
    // Reset empties the cached entries but keeps both slots, so the vector's size stays 2.
    EXPECT_EQ(t.fs().stream.cross_k.size(), 2u);
    EXPECT_TRUE(t.fs().stream.cross_k[0].empty());
    EXPECT_EQ(text_of(t.sess.get()), partial);  // the result and the revision stay
    EXPECT_EQ(t.sess->stream_revision, revision);

    // A second stream on the session counts its own audio from zero.
    ASSERT_EQ(t.begin(&e), TRANSCRIBE_STATUS_OK);
    transcribe_stream_update u;
    ASSERT_EQ(t.feed(pcm.data(), 32 * 10, &u), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(u.audio_ms, 20);
    // 10 frames are fed and 9 committed, 18 of 20 ms. Had the 20 frames of the first stream
    // carried over, the fed clock would read 60.
    EXPECT_EQ(u.committed_ms, 18);  // one frame of look-ahead pending
    EXPECT_EQ(u.pending_ms, 2);
    EXPECT_LE(t.sess->stream_stable_tokens, static_cast<int32_t>(t.sess->tokens.size()));
}

}  // namespace
