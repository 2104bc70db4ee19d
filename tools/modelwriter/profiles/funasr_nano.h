// funasr_nano model files: every key and tensor the family reads. Tiny files
// for tests (random weights, or a decoder chain, profiles/qwen3_asr_decoder.h)
// and a real-size geometry with random Q8_0 weights for benchmarks.
#pragma once

#include <cstdint>

#include "modelwriter.h"
#include "profiles/qwen3_asr_decoder.h"
#include "profiles/qwen3_asr_vocab.h"

namespace modelwriter {

struct FunAsrNanoTiny {
    uint32_t num_mels = 16;
    uint32_t lfr_m = 7;
    uint32_t lfr_n = 6;
    uint32_t enc_blocks = 3;  // the projection block included
    uint32_t tp_blocks = 1;
    uint32_t enc_d = 32;
    uint32_t enc_heads = 4;
    uint32_t enc_ff = 64;
    uint32_t kernel = 5;
    uint32_t ad_blocks = 1;
    uint32_t ad_pre_ffn = 48;
    uint32_t ad_block_ffn = 64;
    uint32_t ad_heads = 4;  // d_head = decoder hidden / ad_heads
    uint32_t max_positions = 4096;
    bool low_frame_rate = true;
    ggml_type matrix = GGML_TYPE_F32;
    ggml_type fsmn = GGML_TYPE_F32;  // FSMN kernels (F32 or F16)
    TinyDecoder decoder;             // vocab and layer names are filled in
};

void build_funasr_nano_tiny(GgufBuilder & b, const FunAsrNanoTiny & spec);

// A 0.8B-class geometry (SAN-M 50 + 20 blocks of 512, adaptor into 1024,
// decoder 28 x 1024 over a 151936-token vocabulary) with random Q8_0 weights.
void build_funasr_nano_real_size(GgufBuilder & b);

}  // namespace modelwriter
