// voxtral_realtime model files: every key and tensor the family reads. Tiny
// files for tests (random weights, or a decoder "chain", see
// profiles/qwen3_asr_decoder.h, with a silent projector and no delay
// conditioning so the chain alone decides the text) and the real-size
// geometry with random Q8_0 weights for benchmarks.
#pragma once

#include <cstdint>

#include "modelwriter.h"
#include "profiles/qwen3_asr_decoder.h"
#include "profiles/voxtral_vocab.h"

namespace modelwriter {

struct VoxtralRealtimeTiny {
    uint32_t enc_layers = 2;
    uint32_t enc_d = 32;
    uint32_t enc_heads = 4;
    uint32_t enc_ffn = 64;
    uint32_t mels = 16;
    uint32_t enc_window = 64;  // encoder sliding window, in convolution frames
    uint32_t downsample = 4;   // 8 mel frames, 1280 samples per audio token
    uint32_t dec_window = 2048;
    uint32_t dec_max_positions = 4096;
    uint32_t default_delay = 4;
    uint32_t ada_hidden = 32;
    ggml_type matrix = GGML_TYPE_F32;
    TinyDecoder decoder;  // vocab and q/k norms are filled in
};

void build_voxtral_realtime_tiny(GgufBuilder & b, const VoxtralRealtimeTiny & spec);

// The published 4B geometry (encoder 32 x 1280, decoder 26 x 3072) with
// random Q8_0 matrices and F16 convolution kernels.
void build_voxtral_realtime_real_size(GgufBuilder & b);

}  // namespace modelwriter
