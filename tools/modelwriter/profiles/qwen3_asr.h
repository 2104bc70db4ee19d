// qwen3_asr model files: every key and tensor the family reads. Tiny files
// for tests (random weights, or a decoder "chain" whose next token is a fixed
// function of the current one, see profiles/qwen3_asr_decoder.h) and the
// real-size geometry with random Q8_0 weights for benchmarks.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "modelwriter.h"
#include "profiles/qwen3_asr_decoder.h"
#include "profiles/qwen3_asr_vocab.h"

namespace modelwriter {

struct Qwen3AsrTiny {
    uint32_t enc_layers = 2;
    uint32_t enc_d = 32;
    uint32_t enc_heads = 4;
    uint32_t enc_ffn = 64;
    uint32_t mels = 16;
    uint32_t conv_channels = 8;
    uint32_t n_window = 8;  // 16-frame chunks of 2 audio tokens
    uint32_t max_positions = 4096;
    ggml_type matrix = GGML_TYPE_F32;
    ggml_type kernel = GGML_TYPE_F32;
    TinyDecoder decoder;  // vocab is filled in
};

void build_qwen3_asr_tiny(GgufBuilder & b, const Qwen3AsrTiny & spec);

// The published 1.7B geometry (encoder 24 x 1024, decoder 28 x 2048) with
// random Q8_0 matrices and F16 convolution kernels.
void build_qwen3_asr_real_size(GgufBuilder & b);

}  // namespace modelwriter
