// The audio one decoder position stands for: the signal is padded in audio
// tokens of audio_length_per_tok hops, and the encoder gives one embedding
// per 2 x downsample_factor mel frames. A file whose two figures disagree
// puts the left padding and the delay on other positions than the decoder
// expects (and a stream of it can end without its text), so it is refused.
#include "realtime_fixture.h"

namespace realtime_test {
namespace {

TEST(RealtimeTokenLength, AFileWhoseTokensAreNotItsEmbeddingsIsRefused) {
    // The tiny model folds 4 encoder frames: 8 mel frames, 1280 samples.
    struct Row {
        uint32_t hops;
        bool loads;
    } rows[] = {{8, true}, {4, false}, {2, false}, {16, false}};
    TempDir dir;
    const std::vector<float> pcm = test_audio(1.0);
    for (const Row & r : rows) {
        SCOPED_TRACE("audio_length_per_tok " + std::to_string(r.hops));
        LogCapture log;
        transcribe_status st = TRANSCRIBE_STATUS_OK;
        ModelPtr m = load_model(write_model(dir, "t.gguf", chained("Hi you"), keys([&](GgufBuilder & b) {
                                                b.u32("stt.voxtral_realtime.projector.audio_length_per_tok", r.hops);
                                            })),
                                &st);
        if (!r.loads) {
            EXPECT_EQ(st, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
            EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR,
                                     "voxtral_realtime: audio_length_per_tok (" + std::to_string(r.hops) +
                                         ") != 2*downsample_factor (8)"))
                << log.all();
        }
        if (st != TRANSCRIBE_STATUS_OK) continue;
        // One embedding per audio token of the padded signal: the audio's
        // tokens, the 32 left pads, the 30 of the delay and 11 of silence.
        SessionPtr off = make_session(m.get());
        EXPECT_EQ(run(off.get(), pcm, params(0)), TRANSCRIBE_STATUS_OK);
        const size_t T = static_cast<size_t>(r.hops) * 160;
        EXPECT_EQ(state(off).audio_embeds.size() / 128, (pcm.size() + T - 1) / T + 32 + 30 + 11);
        // A one-second stream publishes the text.
        SessionPtr s = make_session(m.get());
        const transcribe_voxtral_realtime_stream_ext e = stream_ext(30);
        ASSERT_EQ(begin(s.get(), &e), TRANSCRIBE_STATUS_OK);
        stream_all(s.get(), pcm, 4000);
        EXPECT_STREQ(transcribe_full_text(s.get()), "Hi you");
    }
}

}  // namespace
}  // namespace realtime_test
