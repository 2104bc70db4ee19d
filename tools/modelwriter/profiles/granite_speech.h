// granite_speech model files: every key and tensor the family reads, from a
// Plan so that tests can change any key, type or weight. Tiny files for tests
// (random weights, or a decoder chain, profiles/qwen3_asr_decoder.h)
// and the real-size geometry with random Q8_0 weights for benchmarks.
//
// The vocabulary is byte-level BPE: the 256 byte pieces as ids 0..255, the
// chat pieces below, the plan's extra pieces (each one token, so that a
// decoder chain can write any text), then filler pieces up to the size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "modelwriter.h"
#include "profiles/qwen3_asr_decoder.h"

namespace modelwriter::granite_speech {

inline constexpr int32_t kEndOfText = 256;
inline constexpr int32_t kAudio = 257;
inline constexpr int32_t kPad = 258;
inline constexpr int32_t kStartOfRole = 259;
inline constexpr int32_t kEndOfRole = 260;
inline constexpr int32_t kFirstExtra = 264;  // the plan's extra pieces start here

struct Plan {
    // Encoder.
    uint32_t enc_layers = 2, enc_hidden = 16, enc_heads = 2, enc_head_dim = 8, output_dim = 6;
    uint32_t ff_mult = 2, conv_kernel = 3, conv_expansion = 2, max_pos_emb = 8, context_size = 4;
    std::vector<int32_t> cat_hidden_layers;  // empty: key left out
    // Projector.
    uint32_t prj_layers = 1, prj_hidden = 16, prj_intermediate = 24, prj_heads = 2;
    uint32_t window_size = 15, downsample_rate = 5;
    // Decoder (vocab filled in) and its factors.
    TinyDecoder decoder = [] {
        TinyDecoder d;
        d.layers = 2, d.hidden = 64, d.intermediate = 64, d.heads = 4, d.kv_heads = 2, d.head_dim = 16;
        d.qk_norm = false;
        return d;
    }();
    float embedding_multiplier = 2.0f, logits_scaling = 1.5f, attention_multiplier = 0.25f, residual_multiplier = 0.75f;
    bool tied = true;
    uint32_t max_positions = 4096;
    // Front end: 8 mel bands, so the encoder input is 16 wide.
    uint32_t mels = 8;
    // Tokenizer and capabilities.
    std::vector<std::string> extra_pieces;  // plain text; a leading blank is written byte-level
    uint32_t vocab = 320;
    bool chat_template = true;
    bool role_pieces = true;
    std::string variant;  // empty: key left out
    bool word_timestamps = true, speaker_diarization = true, vocabulary = true, transcript_prefix = true;
    ggml_type matrix = GGML_TYPE_F32;
};

void build(GgufBuilder & b, const Plan & plan);

// The tokenizer pieces the plan's file holds, in id order.
std::vector<std::string> pieces(const Plan & plan);

// The published 2B-class geometry (conformer 16 x 1024 with 4 blocks of 200
// frames, decoder 40 x 2048) with random Q8_0 weights.
Plan real_plan();

}  // namespace modelwriter::granite_speech
