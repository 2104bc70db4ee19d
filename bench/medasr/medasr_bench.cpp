// Speed of the medasr family on a real-size model (17 Conformer layers,
// width 512, 8 heads, feed-forward 2048, kernel 31, 128 mel bands, 512
// classes, F16 weights): real-time factor and the encoder's share of the
// same-run FMA peak at 1, 2 and 8 threads on ten seconds of speech-like
// audio.
//
//   bench_medasr [--model PATH] [--threads 1,2,8] [--reps 3] [--seconds 10] [--log]
//
// Without --model the file is used from the cache folder
// ($OSSLER_CACHE or ~/.cache/ossler)/bench/medasr-f16.gguf and written there
// first when it is missing.
#include <cstdio>

#include "arch/medasr/medasr.h"
#include "encoder_rate.h"

namespace {

// Floating-point operations (2 per multiply-add) of the network on `samples`.
double encoder_flops(const transcribe_model * model, int64_t samples) {
    const auto & hp = dynamic_cast<const transcribe::medasr::MedAsrModel &>(*model).hp;
    const int32_t frames =
        samples < hp.win_length ? 0 : static_cast<int32_t>((samples - hp.win_length) / hp.hop_length + 1);
    const double T = frames, T1 = (frames - hp.sub_kernel) / 2 + 1;
    const double Te = transcribe::medasr::encoder_frames(hp, frames);
    const double H = hp.hidden, I = hp.intermediate, K = hp.sub_kernel, S = hp.sub_channels;
    double flops = 2 * double(hp.num_mels) * H * T + 2 * K * H * H * T1 + 2 * K * H * S * Te + 2 * S * H * Te;
    flops += hp.n_layers * (2 * 2 * 2 * H * I * Te  // two feed-forwards
                            + 2 * 4 * H * H * Te    // q, k, v, output
                            + 2 * 2 * Te * Te * H   // scores and values
                            + 2 * 3 * H * H * Te    // pointwise convolutions
                            + 2 * hp.conv_kernel * H * Te);
    return flops + 2 * H * hp.ctc_vocab_size * Te;
}

}  // namespace

int main(int argc, char ** argv) {
    return bench::encoder_rate_main(argc, argv, "bench_medasr", "medasr", "medasr-f16.gguf", encoder_flops);
}
