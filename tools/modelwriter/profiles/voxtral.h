// voxtral model files: every key and tensor the family reads. Tiny files for
// tests (random weights, or a decoder "chain", see
// profiles/qwen3_asr_decoder.h, with the output matrix equal to the
// embedding) and the real-size geometry with random Q8_0 weights for
// benchmarks.
#pragma once

#include <cstdint>
#include <string>

#include "modelwriter.h"
#include "profiles/qwen3_asr_decoder.h"
#include "profiles/voxtral_vocab.h"

namespace modelwriter {

struct VoxtralTiny {
    uint32_t enc_layers = 2;
    uint32_t enc_d = 32;
    uint32_t enc_heads = 4;
    uint32_t enc_ffn = 64;
    uint32_t mels = 16;
    uint32_t max_source_positions = 8;  // encoder frames per window: 16 mel frames, 2560 samples
    uint32_t downsample = 4;            // 2 audio tokens per window
    uint32_t max_positions = 1024;
    bool window_keys = true;  // stt.frontend.n_samples and nb_max_frames
    std::string skip_piece;   // a control piece left out of the vocabulary
    ggml_type matrix = GGML_TYPE_F32;
    TinyDecoder decoder;  // vocab and q/k norms are filled in
};

void build_voxtral_tiny(GgufBuilder & b, const VoxtralTiny & spec);

// The published 3B geometry (encoder 32 x 1280, decoder 30 x 3072) with
// random Q8_0 matrices and F16 convolution kernels.
void build_voxtral_real_size(GgufBuilder & b);

}  // namespace modelwriter
