// Speed of the sensevoice family on a real-size model (50 + 20 SAN-M blocks,
// d_model 512, d_ff 2048, 4 heads, 25055 tokens, F16 weights): real-time
// factor and the encoder's share of the same-run FMA peak at 1, 2 and 8
// threads on ten seconds of speech-like audio.
//
//   bench_sensevoice [--model PATH] [--threads 1,2,8] [--reps 3] [--seconds 10] [--log]
//
// Without --model the file is used from the cache folder
// ($OSSLER_CACHE or ~/.cache/ossler)/bench/sensevoice-f16.gguf and written
// there first when it is missing.
#include <cstdio>

#include "arch/sensevoice/sensevoice.h"
#include "encoder_rate.h"

namespace {

// Floating-point operations (2 per multiply-add) of the encoder and the CTC
// head on `samples`.
double encoder_flops(const transcribe_model * model, int64_t samples) {
    const auto & hp = dynamic_cast<const transcribe::sensevoice::SenseVoiceModel &>(*model).hp;
    const int64_t frames = samples < hp.win_length ? 0 : (samples - hp.win_length) / hp.hop_length + 1;
    const double T = static_cast<double>((frames + hp.lfr_n - 1) / hp.lfr_n + 4);
    const double d = hp.d_model, din = hp.d_input, ff = hp.d_ff, K = hp.kernel_size;
    auto block = [&](double width_in) {
        return 2 * width_in * 3 * d * T  // q, k, v
               + 2 * d * d * T           // output projection
               + 2 * 2 * T * T * d       // scores and values
               + 2 * K * d * T           // memory convolution
               + 2 * 2 * d * ff * T;     // feed-forward
    };
    return block(din) + (hp.n_blocks - 1 + hp.tp_blocks) * block(d) + 2 * d * hp.vocab_size * T;
}

}  // namespace

int main(int argc, char ** argv) {
    return bench::encoder_rate_main(argc, argv, "bench_sensevoice", "sensevoice", "sensevoice-f16.gguf", encoder_flops);
}
