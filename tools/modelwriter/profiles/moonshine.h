// Tiny moonshine model files for tests: every key and tensor the family
// reads, with random weights, or with a decoder whose next token is a fixed
// function of the current one (a "chain"), so that stop rules can be driven
// exactly.
#pragma once

#include <cstdint>
#include <vector>

#include "modelwriter.h"

namespace modelwriter {

struct MoonshineTiny {
    uint32_t d = 64;  // model width (a multiple of 32 for Q8_0); 4 heads of 16 values
    uint32_t heads = 4;
    uint32_t enc_layers = 1;
    uint32_t dec_layers = 2;
    uint32_t max_positions = 40;
    uint32_t pad_head_to = 0;  // 0: no key
    ggml_type matrix_type = GGML_TYPE_F32;
    // Decoder chain: chain[a] is the token that follows token a (-1: a
    // follows itself). Empty: random decoder weights (the builder's seed). Tokens 1 (start) and 2
    // (end) take part like any other; at most d / 2 tokens can be chained.
    std::vector<int32_t> chain;
};

// Vocabulary of the tiny files: "<unk>", "<s>", "</s>", then "▁w3" ... "▁w39".
inline constexpr uint32_t k_moonshine_tiny_vocab = 40;

void build_moonshine_tiny(GgufBuilder & b, const MoonshineTiny & spec);

// The real model's dimensions with random weights (benchmarks).
void build_moonshine_real_size(GgufBuilder & b, uint64_t seed);

}  // namespace modelwriter
