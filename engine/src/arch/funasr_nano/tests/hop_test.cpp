// The filterbank's hop: each frame reads win_length samples from its hop on.
// A hop longer than the window leaves the audio between frames unheard, so
// such a file is refused at load.
#include "funasr_fixture.h"

namespace funasr_test {
namespace {

TEST(FunAsrNanoHop, EveryLoadedHopHearsAllOfTheAudio) {
    // The tiny model's frames read 400 samples from every hop on. The
    // changed samples start at 8450, after the frame that starts at 8000
    // (which ends at 8400, the next starting at 8800 when the hop is 800).
    const FunAsrNanoTiny chain = chained_tiny<FunAsrNanoTiny>(with({NL}, "ok", {qv::kImEnd}));
    expect_every_loaded_hop_hears_all_of_the_audio(
        &write_model, chain, "funasr_nano", 8450,
        [](transcribe_session * s, const std::vector<float> & pcm) { return run(s, pcm); },
        [](const SessionPtr & s) { return static_cast<fn::FunAsrNanoSession &>(*s).feats; });
}

}  // namespace
}  // namespace funasr_test
