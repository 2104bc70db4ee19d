// moss model files: every key and tensor the family reads. Tiny files for
// tests (random weights, or a decoder chain, profiles/qwen3_asr_decoder.h)
// and a real-size geometry with random Q8_0 weights for benchmarks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "modelwriter.h"
#include "profiles/qwen3_asr_decoder.h"
#include "profiles/qwen3_asr_vocab.h"

namespace modelwriter {

struct MossTiny {
    uint32_t num_mels = 16;
    uint32_t window_samples = 6400;  // stt.frontend.n_samples: 0.4 s, 40 mel frames, 20 encoder frames
    uint32_t enc_layers = 2;
    uint32_t enc_heads = 4;
    uint32_t enc_ffn = 64;
    uint32_t max_source_positions = 20;
    uint32_t merge = 2;               // 640 samples per audio token
    float tokens_per_second = 25.0f;
    uint32_t marker_every = 1;        // seconds; 0: no time markers
    uint32_t max_positions = 4096;
    std::string instruction = "Transcribe the audio.";
    ggml_type matrix = GGML_TYPE_F32;
    ggml_type conv = GGML_TYPE_F32;
    // Pieces appended to the test vocabulary from id 280 on (such as "[S1]"
    // or "[0.50]", so that a decoder chain can write tags as single tokens).
    std::vector<std::string> extra_pieces;
    TinyDecoder decoder;  // vocab filled in; its hidden width is also the encoder's
};

// The prompt ids the tiny files carry.
std::vector<int32_t> moss_prefix_ids();
std::vector<int32_t> moss_instruction_head_ids();
std::vector<int32_t> moss_instruction_tail_ids();
// Head, the instruction's bytes as ids, tail.
std::vector<int32_t> moss_suffix_ids(const std::string & instruction);

void build_moss_tiny(GgufBuilder & b, const MossTiny & spec);

// A whisper-large-class encoder (32 x 1280) folding 4 frames into a
// 28 x 1280 decoder over a 151936-token vocabulary, random Q8_0 weights.
void build_moss_real_size(GgufBuilder & b);

}  // namespace modelwriter
