// Speed and memory of the gigaam family on a real-size model (16 conformer
// layers of width 768, 16 heads, feed-forward 3072, 64 mel bands, RNN-T head
// with 1025 classes, F16 weights): real-time factor, the encoder's share of
// the same-run FMA peak and peak memory at 1, 2 and 8 threads on ten seconds
// of speech-like audio, with the model file's size for comparison.
//
//   bench_gigaam [--model PATH] [--threads 1,2,8] [--reps 3] [--seconds 10] [--log]
//
// Without --model the file is used from the cache folder
// ($OSSLER_CACHE or ~/.cache/ossler)/bench/gigaam-rnnt-f16.gguf and written
// there first when it is missing.
#include <sys/stat.h>

#include <cstdio>

#include "arch/gigaam/gigaam.h"
#include "encoder_rate.h"

namespace {

// Floating-point operations (2 per multiply-add) of the encoder on `samples`.
double encoder_flops(const transcribe_model * model, int64_t samples) {
    const auto & hp = dynamic_cast<const transcribe::gigaam::GigaamModel &>(*model).hp;
    const int64_t F = (samples - hp.win_length) / hp.hop_length + 1;
    const double T1 = double(((F - 1) >> 1) + 1), T = double(((F - 1) >> 2) + 1);
    const double D = hp.d_model, Ff = hp.d_ff, K = hp.conv_kernel, S = hp.subs_kernel_size, M = hp.num_mels;
    double flops = 2 * S * M * D * T1 + 2 * S * D * D * T;  // subsampling
    const double per_layer = 8 * D * Ff * T       // two feed-forwards
                             + 8 * D * D * T      // q, k, v and output projections
                             + 4 * T * T * D      // scores and weighted values
                             + 6 * D * D * T      // both pointwise convolutions
                             + 2 * K * D * T;     // depthwise convolution
    return flops + hp.n_layers * per_layer;
}

}  // namespace

int main(int argc, char ** argv) {
    return bench::encoder_rate_main(argc, argv, "bench_gigaam", "gigaam", "gigaam-rnnt-f16.gguf", encoder_flops,
                                    [](const bench::EncoderRateOptions & o) {
                                        struct stat st {};
                                        const double file_mib =
                                            ::stat(o.model.c_str(), &st) == 0 ? double(st.st_size) / 1048576.0 : 0.0;
                                        std::printf("gigaam %s (%.0f MiB; memory target 1.3x = %.0f MiB), %.0f s of "
                                                    "speech-like audio, best of %d runs\n",
                                                    o.model.c_str(), file_mib, 1.3 * file_mib, o.seconds, o.reps);
                                    });
}
