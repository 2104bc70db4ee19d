// Speed of the granite5_ctc family on a real-size model (16 Conformer
// layers, width 1024, 8 heads of 128, feed-forward 4096, blocks of 200
// frames, subsampling after layer 4, F16 weights): real-time factor and the
// encoder's share of the same-run FMA peak at 1, 2 and 8 threads on ten
// seconds of speech-like audio.
//
//   bench_granite_ctc [--model PATH] [--threads 1,2,8] [--reps 3] [--seconds 10] [--log]
//
// Without --model the file is used from the cache folder
// ($OSSLER_CACHE or ~/.cache/ossler)/bench/granite5-ctc-f16.gguf and written
// there first when it is missing.
#include <cstdio>

#include "arch/granite5_ctc/granite5_ctc.h"
#include "encoder_rate.h"

namespace {

// Floating-point operations (2 per multiply-add) of the encoder and its CTC
// products on `samples`.
double encoder_flops(const transcribe_model * model, int64_t samples) {
    const auto & hp = dynamic_cast<const transcribe::granite5_ctc::Granite5CtcModel &>(*model).hp;
    const int64_t F0 = samples / hp.hop_length;
    int64_t T = (F0 + 1) / 2;  // stacked frames
    const double H = hp.hidden, I = hp.intermediate, A = double(hp.n_heads) * hp.head_dim, Cc = hp.conv_channels();
    const double C = hp.context_size, K = hp.conv_kernel_size, V = hp.output_dim;
    double flops = 2 * double(hp.input_dim) * H * double(T);
    for (int32_t layer = 0; layer < hp.n_layers; ++layer) {
        const double t = double(T), t_pad = double((T + hp.context_size - 1) / hp.context_size) * C;
        const bool sub = hp.is_subsampling(layer);
        const double t_out = sub ? double((T + 1) / 2) : t;
        flops += 2 * 2 * 2 * H * I * t;                // two feed-forwards
        flops += 2 * H * 3 * A * t_pad + 2 * A * H * t;  // q, k and v; output projection
        flops += 2 * 2 * A * C * t_pad;                // scores and values inside the blocks
        flops += 2 * A * (2 * C - 1) * t_pad;          // relative-position scores
        flops += 2 * H * 2 * Cc * t;                   // first pointwise convolution
        flops += 2 * K * Cc * t_out + 2 * Cc * H * t_out;  // depthwise, second pointwise
        if (sub) T /= 2;
        if (layer + 1 == hp.self_cond_layer) flops += 2 * 2 * H * V * double(T);
    }
    return flops + 2 * H * V * double(T);
}

}  // namespace

int main(int argc, char ** argv) {
    return bench::encoder_rate_main(argc, argv, "bench_granite_ctc", "granite5_ctc", "granite5-ctc-f16.gguf", encoder_flops);
}
