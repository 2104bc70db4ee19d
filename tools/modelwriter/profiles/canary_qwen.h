// canary_qwen model files: every key and tensor the family reads. Tiny files
// for tests (random weights, or a decoder chain, profiles/qwen3_asr_decoder.h)
// and the real-size geometry with random Q8_0 weights for benchmarks.
#pragma once

#include <cstdint>

#include "modelwriter.h"
#include "profiles/qwen3_asr_decoder.h"
#include "profiles/qwen3_asr_vocab.h"

namespace modelwriter {

struct CanaryQwenTiny {
    uint32_t enc_layers = 2;
    uint32_t enc_d = 32;
    uint32_t enc_heads = 4;
    uint32_t enc_ff = 64;
    uint32_t conv_kernel = 5;
    uint32_t channels = 4;  // subsampling channels
    uint32_t max_positions = 4096;
    ggml_type matrix = GGML_TYPE_F32;
    ggml_type kernel = GGML_TYPE_F32;  // convolution weights (F32 or F16)
    TinyDecoder decoder;               // vocab is filled in
};

void build_canary_qwen_tiny(GgufBuilder & b, const CanaryQwenTiny & spec);

// The published 2.5B geometry (FastConformer 32 x 1024, decoder 28 x 2048)
// with random Q8_0 linear weights and F16 convolution weights.
void build_canary_qwen_real_size(GgufBuilder & b);

}  // namespace modelwriter
