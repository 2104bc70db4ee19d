// The front end's hop: every run pads its signal in audio tokens of
// 2 x downsample_factor hops, and each frame reads win_length samples. A hop
// longer than the window leaves the audio between frames unheard (and a huge
// one pads a second of audio to gigabytes of silence), so it is refused.
#include "realtime_fixture.h"

namespace realtime_test {
namespace {

TEST(RealtimeHop, EveryLoadedHopHearsAllOfTheAudio) {
    // The tiny model's frames read 400 samples around every hop. The changed
    // samples start at 8250, between two frame centres (8000 and 8000 + hop
    // when the hop is 800).
    expect_every_loaded_hop_hears_all_of_the_audio(
        &write_model, VoxtralRealtimeTiny{}, "voxtral_realtime", 8250,
        [](transcribe_session * s, const std::vector<float> & pcm) { return run(s, pcm, params(0)); },
        [](const SessionPtr & s) { return state(s).audio_embeds; });
}

}  // namespace
}  // namespace realtime_test
