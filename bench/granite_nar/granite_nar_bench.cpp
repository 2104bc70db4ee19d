// Speed of the granite_nar family on a real-size model (16 Conformer layers,
// width 1024, 8 heads of 128, blocks of 200 frames; a two-layer projector
// with windows of 15 frames; a 40-layer width-2048 decoder with 16 query and
// 4 key-value heads, vocabulary 100352; Q8_0 matrices): real-time factor at
// 1, 2 and 8 threads on ten seconds of speech-like audio, with the encoder's
// share of the same-run FMA peak. The decoding time is the one decoder pass.
//
//   bench_granite_nar [--model PATH] [--threads 1,2,8] [--reps 3] [--seconds 10] [--log]
//
// Without --model the file is used from the cache folder
// ($OSSLER_CACHE or ~/.cache/ossler)/bench/granite-nar-q8.gguf and written
// there first when it is missing.
#include <cmath>
#include <cstdio>

#include "arch/granite_nar/granite_nar.h"
#include "encoder_rate.h"

namespace {

// Floating-point operations (2 per multiply-add) of the encoder with its
// middle CTC head and BPE head on `samples`.
double encoder_flops(const transcribe_model * model, int64_t samples) {
    const auto & hp = dynamic_cast<const transcribe::granite_nar::GraniteNarModel &>(*model).hp;
    const double T = static_cast<double>(samples / hp.hop_length / 2);
    const double H = hp.enc_hidden, F = H * hp.enc_feedforward_mult, A = double(hp.enc_n_heads) * hp.enc_head_dim;
    const double Cc = hp.conv_channels(), c = hp.enc_context_size, K = hp.enc_conv_kernel_size;
    const double t_pad = std::ceil(T / c) * c;
    double flops = 2 * double(hp.enc_input_dim) * H * T;
    flops += hp.enc_n_layers * (2 * 2 * 2 * H * F * T          // two feed-forwards
                                + 2 * H * 3 * A * t_pad + 2 * A * H * T  // q, k, v; output projection
                                + 2 * 2 * A * c * t_pad                 // scores and values inside the blocks
                                + 2 * A * (2 * c - 1) * t_pad           // relative-position scores
                                + 2 * H * 2 * Cc * T + 2 * K * Cc * T + 2 * Cc * H * T);  // convolution module
    flops += 2 * 2 * H * hp.enc_output_dim * T;                                           // CTC and bypass
    flops += 2 * H * hp.enc_bpe_output_dim * std::ceil(T / hp.enc_bpe_pool_window);       // BPE head
    return flops;
}

}  // namespace

int main(int argc, char ** argv) {
    return bench::encoder_rate_main(argc, argv, "bench_granite_nar", "granite_nar", "granite-nar-q8.gguf", encoder_flops);
}
