// The front end's hop: each frame reads win_length samples around its hop.
// A hop longer than the window leaves the audio between frames unheard, so
// such a file is refused at load.
#include "qwen3_fixture.h"

namespace qwen3_test {
namespace {

TEST(Qwen3AsrHop, EveryLoadedHopHearsAllOfTheAudio) {
    // The tiny model's frames read 400 samples around every hop. The changed
    // samples start at 8250, between two frame centres (8000 and 8000 + hop
    // when the hop is 800).
    const Qwen3AsrTiny chain = chained_tiny<Qwen3AsrTiny>(with({NL}, "ok", {qv::kImEnd}));
    expect_every_loaded_hop_hears_all_of_the_audio(
        &write_model, chain, "qwen3_asr", 8250,
        [](transcribe_session * s, const std::vector<float> & pcm) { return run(s, pcm); },
        [](const SessionPtr & s) { return static_cast<qa::QwenAsrSession &>(*s).mel; });
}

}  // namespace
}  // namespace qwen3_test
