// Moonshine streaming model files for tests and benchmarks: every key and
// tensor the family reads, with random weights, or with a decoder whose next
// token is a fixed function of the current one (a "chain").
#pragma once

#include <cstdint>
#include <vector>

#include "modelwriter.h"

namespace modelwriter {

struct MoonshineStreamingTiny {
    uint32_t frame_len = 8;  // L: one encoder frame is 4L = 32 samples (2 ms)
    uint32_t enc_d = 32;     // E
    uint32_t enc_heads = 2;
    uint32_t enc_head_dim = 16;
    // (left, right) per encoder layer; the layer count follows from it.
    std::vector<int32_t> windows = {3, 2, 2, 1};
    uint32_t dec_d = 32;  // D
    uint32_t dec_heads = 2;
    uint32_t dec_layers = 2;
    uint32_t max_positions = 64;  // P
    bool adapter_proj = false;    // E != D needs it
    uint32_t pad_head_to = 0;     // 0: no key
    ggml_type matrix_type = GGML_TYPE_F32;
    // Decoder chain: chain[a] is the token that follows token a (-1: none).
    // Empty: random decoder weights. Tokens 1 (start) and 2 (end) take part
    // like any other; at most D / 2 tokens can be chained.
    std::vector<int32_t> chain;
};

// Vocabulary of the tiny files: "<unk>", "<s>", "</s>", then "▁w3" ... "▁w39".
inline constexpr uint32_t k_moonshine_streaming_tiny_vocab = 40;

void build_moonshine_streaming_tiny(GgufBuilder & b, const MoonshineStreamingTiny & spec);

// The small published geometry with random Q8_0 weights (benchmarks): 10
// encoder and 10 decoder layers of width 512 (8 heads of 64), feed-forward
// 2048, vocabulary 32768, 5 ms input frames (L = 80), 1024 positions.
void build_moonshine_streaming_small(GgufBuilder & b);

}  // namespace modelwriter
