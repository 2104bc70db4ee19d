// The voxtral_realtime offline run: speculative verification commits the
// ids plain greedy steps give, with fewer decoder evaluations; the
// speculation count; the text rules; the position cap; and what a second
// run reuses.
#include "realtime_fixture.h"

namespace realtime_test {
namespace {

TEST(RealtimeOffline, SpeculationGivesThePlainIds) {
    TempDir dir;
    ModelPtr random = load_model(write_model(dir, "r.gguf"));
    // A cycle: "abcabc..." until the audio positions run out.
    VoxtralRealtimeTiny cycle;
    cycle.decoder.chain = chain_path({vv::kStreamingPad, 'a', 'b', 'c', 'a'});
    ModelPtr chain = load_model(write_model(dir, "c.gguf", cycle));
    ASSERT_NE(random, nullptr);
    ASSERT_NE(chain, nullptr);
    for (transcribe_model * m : {random.get(), chain.get()}) {
        const std::vector<float> pcm = test_audio(2.0, 3);
        SessionPtr plain = make_session(m);
        ASSERT_EQ(run(plain.get(), pcm, params(0)), TRANSCRIBE_STATUS_OK);
        const std::vector<int32_t> want = state(plain).offline_ids;
        const int32_t plain_evals = state(plain).decoder_evaluations;
        ASSERT_GT(want.size(), 1u);
        for (int32_t n : {-1, 1, 3, 8}) {
            SessionPtr s = make_session(m);
            ASSERT_EQ(run(s.get(), pcm, params(n)), TRANSCRIBE_STATUS_OK) << n;
            EXPECT_EQ(state(s).offline_ids, want) << "n_spec " << n;
            EXPECT_STREQ(transcribe_full_text(s.get()), transcribe_full_text(plain.get())) << n;
            EXPECT_LE(state(s).decoder_evaluations, plain_evals) << n;
        }
    }
    // A repeating transcript is found in its own history: whole groups of
    // proposals are accepted.
    SessionPtr plain = make_session(chain.get()), spec = make_session(chain.get());
    const std::vector<float> pcm = test_audio(2.0, 3);
    run(plain.get(), pcm, params(0));
    run(spec.get(), pcm, params(8));
    EXPECT_LT(state(spec).decoder_evaluations, state(plain).decoder_evaluations);

}

TEST(RealtimeOffline, SpeculationCount) {
    struct Row {
        int32_t field;
        uint64_t size;
        int32_t want;
    } rows[] = {{-1, 104, 1}, {-5, 104, 1}, {0, 104, 0}, {1, 104, 1}, {2, 104, 2},
                {8, 104, 8},  {100, 104, 8}, {0, 68, 0},  {0, 67, 1}};
    for (const Row & r : rows) {
        transcribe_run_params rp = params(r.field);
        rp.struct_size = r.size;
        EXPECT_EQ(vr::speculation_count(&rp), r.want) << r.field << " " << r.size;
    }
    EXPECT_EQ(vr::speculation_count(nullptr), 1);
}

TEST(RealtimeOffline, TextSegmentAndCaps) {
    TempDir dir;
    // A chain that answers the end token first gives an empty text.
    VoxtralRealtimeTiny first_end;
    first_end.decoder.chain = chain_path({vv::kStreamingPad, vv::kEos});
    ModelPtr m = load_model(write_model(dir, "e.gguf", first_end));
    ASSERT_NE(m, nullptr);
    SessionPtr s = make_session(m.get());
    ASSERT_EQ(run(s.get(), test_audio(1.0)), TRANSCRIBE_STATUS_OK);
    EXPECT_STREQ(transcribe_full_text(s.get()), "");
    EXPECT_EQ(state(s).offline_ids, std::vector<int32_t>{vv::kEos});
    EXPECT_EQ(state(s).decoder_evaluations, 0);
    transcribe_segment seg;
    transcribe_segment_init(&seg);
    ASSERT_EQ(transcribe_get_segment(s.get(), 0, &seg), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(seg.t1_ms, 1000);

    // White space around the text goes; control tokens are not text.
    ModelPtr spaced = load_model(write_model(dir, "s.gguf", chained(" a\tb\n")));
    SessionPtr t = make_session(spaced.get());
    ASSERT_EQ(run(t.get(), test_audio(1.0)), TRANSCRIBE_STATUS_OK);
    EXPECT_STREQ(transcribe_full_text(t.get()), "a\tb");

    // One sample is 1 + 32 + 30 + 11 tokens; a position cap of 74 refuses
    // it (needing 75) and 75 lets it through.
    for (uint32_t cap : {74u, 75u}) {
        VoxtralRealtimeTiny c = chained("x");
        c.dec_max_positions = cap;
        ModelPtr mc = load_model(write_model(dir, "cap.gguf", c));
        SessionPtr sc = make_session(mc.get());
        LogCapture log;
        const transcribe_status st = run(sc.get(), std::vector<float>(1, 0.1f));
        if (cap == 74) {
            EXPECT_EQ(st, TRANSCRIBE_STATUS_INPUT_TOO_LONG);
            EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR,
                                     "voxtral_realtime run: clip needs 75 positions > model max 74 (dec_max_position, "
                                     "~2.9 h). See transcribe_capabilities.max_audio_ms."))
                << log.all();
        } else {
            EXPECT_EQ(st, TRANSCRIBE_STATUS_OK) << log.all();
            EXPECT_EQ(state(sc).audio_embeds.size() / 128, 75u);
        }
    }
}

TEST(RealtimeOffline, SecondRunReusesConditioningAndCache) {
    TempDir dir;
    ModelPtr m = load_model(write_model(dir, "r.gguf"));
    ASSERT_NE(m, nullptr);
    SessionPtr s = make_session(m.get());
    ASSERT_EQ(run(s.get(), test_audio(1.0)), TRANSCRIBE_STATUS_OK);
    const ggml_tensor * ada = state(s).ada_scales;
    const ggml_tensor * kv = state(s).dec_kv.k;
    EXPECT_EQ(state(s).ada_delay, 30);
    EXPECT_EQ(state(s).dec_kv.n_ctx, 2048);
    ASSERT_EQ(run(s.get(), test_audio(1.5)), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(state(s).ada_scales, ada);
    EXPECT_EQ(state(s).dec_kv.k, kv);
}

}  // namespace
}  // namespace realtime_test
