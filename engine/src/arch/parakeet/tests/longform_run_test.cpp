// Long-form runs on a model whose voice-activity head follows the signal
// energy and whose encoder says the same thing on every frame: where the
// audio is cut, and how the segment results are joined.
#include "arch/parakeet/parakeet_model.h"
#include "heads.h"

namespace parakeet_test {
namespace {

// Log-mel without normalisation, and a subsampler of centre taps: encoder
// frame i sees mel frame 8 i, and its first feature is about 10 plus the
// log-mel of sound and 0 for silence (log-mel near -16). Voice-activity head:
// speech where that feature is clearly above zero. Encoder: constant "the, 2 frames" on every frame.
pk::Plan vad_model() {
    pk::Plan s;
    tdt_head(s);
    s.vad = true;
    const int C = 4, Fp = 2, Hv = 8;
    std::vector<float> centre(9 * C, 0.0f);
    for (int c = 0; c < C; ++c) centre[c * 9 + 4] = 1.0f;
    s.values["enc.pre_encode.conv.0.weight"] = centre;
    s.values["enc.pre_encode.conv.2.weight"] = centre;
    s.values["enc.pre_encode.conv.5.weight"] = centre;
    std::vector<float> eye(C * C, 0.0f);
    for (int i = 0; i < C; ++i) eye[i * C + i] = 1.0f;
    s.values["enc.pre_encode.conv.3.weight"] = eye;
    s.values["enc.pre_encode.conv.6.weight"] = eye;
    for (const char * n : {"2", "3", "5", "6"}) {
        s.values[std::string("enc.pre_encode.conv.") + n + ".bias"] = std::vector<float>(C, 0.0f);
    }
    s.values["enc.pre_encode.conv.0.bias"] = std::vector<float>(C, 10.0f);
    std::vector<float> out(C * Fp * kD, 0.0f);
    for (int i = 0; i < C * Fp; ++i) out[i] = 1.0f / (C * Fp);
    s.values["enc.pre_encode.out.weight"] = out;
    s.values["enc.pre_encode.out.bias"] = std::vector<float>(kD, 0.0f);

    std::vector<float> proj(Hv * kD, 0.0f), proj_b(Hv, 0.0f), ctx(3 * Hv * Hv, 0.0f), vout(Hv, 0.0f);
    proj[0] = 10.0f;
    proj_b[0] = -1.0f;
    ctx[1] = 1.0f;
    vout[0] = 10.0f;
    s.values["vad.proj.weight"] = proj;
    s.values["vad.proj.bias"] = proj_b;
    s.values["vad.ctx.weight"] = ctx;
    s.values["vad.ctx.bias"] = std::vector<float>(Hv, 0.0f);
    s.values["vad.out.weight"] = vout;
    s.values["vad.out.bias"] = {-3.0f};

    s.values["enc.blocks.1.norm_out.weight"] = std::vector<float>(kD, 0.0f);
    std::vector<float> bias(kD, 0.0f);
    bias[0] = 1.0f;
    s.values["enc.blocks.1.norm_out.bias"] = bias;
    return s;
}

// Voiced sound with the given silent stretches (seconds).
std::vector<float> speech_with_gaps(double seconds, std::vector<std::pair<double, double>> gaps) {
    std::vector<float> v = test_audio(static_cast<int64_t>(seconds * 16000), 3);
    for (const auto & g : gaps) {
        for (int64_t i = static_cast<int64_t>(g.first * 16000); i < static_cast<int64_t>(g.second * 16000); ++i) {
            v[static_cast<size_t>(i)] = 0.0f;
        }
    }
    return v;
}

struct LongRun {
    TempDir dir;
    Loaded loaded;
    SessionPtr session;
    LongRun() {
        loaded = write_and_load(dir, vad_model(),
                                [](modelwriter::GgufBuilder & b) { b.str("stt.frontend.normalize", "none"); });
        EXPECT_EQ(loaded.status, TRANSCRIBE_STATUS_OK);
        session = new_session(loaded.model.get(), 4);
    }
    transcribe_status run(const std::vector<float> & pcm, int32_t timestamps = TRANSCRIBE_TIMESTAMPS_AUTO) {
        transcribe_run_params p;
        transcribe_run_params_init(&p);
        p.timestamps = timestamps;
        return transcribe_run(session.get(), pcm.data(), static_cast<int32_t>(pcm.size()), &p);
    }
    const transcribe_session & s() const { return *session; }
};

// Segments as (first token time, last token end) in ms.
std::vector<std::pair<int64_t, int64_t>> segment_times(const transcribe_session & s) {
    std::vector<std::pair<int64_t, int64_t>> out;
    for (const auto & g : s.segments) out.emplace_back(g.t0_ms, g.t1_ms);
    return out;
}

TEST(LongformRun, CutsInThePauseAndJoinsWithOffsets) {
    LongRun r;
    // 31 s of sound whose only silence gives the voice-activity frames 148 to
    // 151 (11.84 s to 12.16 s; a mel frame reaches 12.5 ms to each side of its
    // centre): cut at 12.0 s.
    ASSERT_EQ(r.run(speech_with_gaps(31.0, {{11.82, 12.16}})), TRANSCRIBE_STATUS_OK);
    const auto & s = r.s();
    ASSERT_TRUE(s.has_result);
    // Segment one: 12 s, 151 frames, "the" at every second frame (76 tokens);
    // the last ends at 152 x 80 = 12160 ms and is held at the cut.
    // Segment two: 19 s, 238 frames, 119 tokens from 12000 ms on.
    EXPECT_EQ(segment_times(s), (std::vector<std::pair<int64_t, int64_t>>{{0, 12000}, {12000, 31000}}));
    ASSERT_EQ(s.tokens.size(), 76u + 119u);
    ASSERT_EQ(s.words.size(), s.tokens.size());
    EXPECT_EQ(s.tokens[74].t0_ms, 11840);
    EXPECT_EQ(s.tokens[74].t1_ms, 12000);
    EXPECT_EQ(s.tokens[75].t0_ms, 12000);
    EXPECT_EQ(s.tokens[75].t1_ms, 12000);
    EXPECT_EQ(s.tokens[76].t0_ms, 12000);
    EXPECT_EQ(s.tokens[76].t1_ms, 12160);
    EXPECT_EQ(s.tokens.back().t0_ms, 12000 + 236 * 80);
    EXPECT_EQ(s.tokens.back().t1_ms, 31000);
    for (size_t i = 0; i < s.tokens.size(); ++i) {
        const int32_t seg = i < 76 ? 0 : 1;
        EXPECT_EQ(s.tokens[i].segment, seg);
        EXPECT_EQ(s.tokens[i].word, static_cast<int32_t>(i));
        EXPECT_EQ(s.words[i].segment, seg);
        EXPECT_EQ(s.words[i].first_token, static_cast<int32_t>(i));
        EXPECT_EQ(s.words[i].t0_ms, s.tokens[i].t0_ms);
    }
    EXPECT_EQ(s.segments[1].first_word, 76);
    EXPECT_EQ(s.segments[1].first_token, 76);
    EXPECT_EQ(s.segments[1].n_tokens, 119);
    std::string want;
    for (size_t i = 0; i < s.tokens.size(); ++i) want += i ? " the" : "the";
    EXPECT_EQ(s.full_text, want);
    EXPECT_EQ(s.timestamp_kind, TRANSCRIBE_TIMESTAMPS_TOKEN);
}

TEST(LongformRun, NoPauseGivesTheLongestSegment) {
    LongRun r;
    ASSERT_EQ(r.run(speech_with_gaps(31.0, {})), TRANSCRIBE_STATUS_OK);
    // 30 s (480000 samples, 376 frames: 188 tokens), then the last 1 s (13 frames: 7 tokens).
    EXPECT_EQ(segment_times(r.s()), (std::vector<std::pair<int64_t, int64_t>>{{0, 30000}, {30000, 31000}}));
    EXPECT_EQ(r.s().tokens.size(), 188u + 7u);
}

TEST(LongformRun, SilenceIsLeftOut) {
    LongRun r;
    // Sound for 20 s, then 25 s of silence: the silence has no segment.
    auto pcm = speech_with_gaps(45.0, {{20.0, 45.0}});
    ASSERT_EQ(r.run(pcm, TRANSCRIBE_TIMESTAMPS_SEGMENT), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(segment_times(r.s()), (std::vector<std::pair<int64_t, int64_t>>{{0, 30000}}));
    EXPECT_TRUE(r.s().tokens.empty());
    EXPECT_TRUE(r.s().words.empty());
    EXPECT_EQ(r.s().timestamp_kind, TRANSCRIBE_TIMESTAMPS_SEGMENT);
}

TEST(LongformRun, AbortStopsBeforeTheNextBlockOrSegment) {
    LongRun r;
    int calls = 0;
    auto cb = [](void * user) { return ++*static_cast<int *>(user) > 1; };
    transcribe_session_set_abort_callback(r.session.get(), cb, &calls);
    EXPECT_EQ(r.run(speech_with_gaps(31.0, {{11.82, 12.16}})), TRANSCRIBE_STATUS_ABORTED);
    EXPECT_FALSE(r.s().has_result);
    EXPECT_TRUE(r.s().segments.empty());
}

}  // namespace
}  // namespace parakeet_test
