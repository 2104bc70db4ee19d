// Streams longer than the encoder's key-value ring: the ring keeps the last
// window of frames and makes room as the stream goes on, so a stream of any
// length runs and says what the offline run says.
#include <cmath>

#include "realtime_fixture.h"

namespace realtime_test {
namespace {

TEST(RealtimeStreamRing, LongStreamsOfAnyWindowMatchTheOfflineRun) {
    TempDir dir;
    // 40 s is 2000 encoder frames, more than the ring's 1536 positions.
    const std::vector<float> pcm = test_audio(40.0, 9);
    for (uint32_t window : {64u, 1500u, 1600u}) {
        SCOPED_TRACE("encoder window " + std::to_string(window));
        VoxtralRealtimeTiny t;
        t.enc_window = window;
        ModelPtr m = load_model(write_model(dir, "r.gguf", t));
        ASSERT_NE(m, nullptr);
        SessionPtr off = make_session(m.get());
        ASSERT_EQ(run(off.get(), pcm, params(0)), TRANSCRIBE_STATUS_OK);
        const std::vector<float> want = state(off).audio_embeds;

        const transcribe_voxtral_realtime_stream_ext e = stream_ext(30);
        SessionPtr s = make_session(m.get());
        ASSERT_EQ(begin(s.get(), &e), TRANSCRIBE_STATUS_OK);
        stream_all(s.get(), pcm, 16000);
        EXPECT_EQ(transcribe_full_text(s.get()), std::string(transcribe_full_text(off.get())));

        // Every embedding the stream made, with its decoder held back.
        SessionPtr held = make_session(m.get());
        ASSERT_EQ(begin(held.get(), &e), TRANSCRIBE_STATUS_OK);
        auto & hs = static_cast<vr::Session &>(*held);
        hs.prefilled = hs.eos_seen = true;
        stream_all(held.get(), pcm, 16000);
        const std::vector<float> & got = hs.stream_embeds;
        ASSERT_EQ(got.size(), want.size());
        double worst = 0;
        for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(static_cast<double>(got[i]) - want[i]));
        EXPECT_LT(worst, 2e-3);
    }
}

}  // namespace
}  // namespace realtime_test
