// The language-model decoder tensors of the audio-language model files
// ("dec.token_embd.weight", "dec.blocks.%d.*", "dec.output_norm.weight"),
// with random weights or with a "chain": weights under which the next token
// is a fixed function of the current one, whatever the context and the audio.
//
// The chain: every chained token's embedding is 1 at a slot of its own and 1
// at a shared constant position (the last one); the other tokens embed to
// zero. Every attention output weight is zero, so each position only sees
// itself. The first layer's feed-forward adds four times the successor's slot
// (its gate reads the constant position, its up row the current slot); later
// layers add nothing. The tied head then ranks the successor first by three
// units (times the norm's scale). Needs hidden > distinct chained tokens and
// intermediate >= distinct chained tokens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "modelwriter.h"

namespace modelwriter {

struct TinyDecoder {
    uint32_t layers = 2;
    uint32_t hidden = 128;
    uint32_t intermediate = 128;
    uint32_t heads = 4;
    uint32_t kv_heads = 2;
    uint32_t head_dim = 32;
    uint32_t vocab = 0;
    ggml_type matrix = GGML_TYPE_F32;
    bool qk_norm = true;
    std::vector<std::pair<int32_t, int32_t>> chain;  // (token, its successor); empty: random weights
    const char * layers_name = "dec.blocks";         // name of the layer tensors before ".<layer>."
};

void write_decoder(GgufBuilder & b, const TinyDecoder & spec);

// (a, b), (b, c), ... for the path a, b, c, ...
std::vector<std::pair<int32_t, int32_t>> chain_path(const std::vector<int32_t> & path);

// The one-hot slot of every token of a chain's (token, successor) pairs, in
// the order the tokens first appear; the chained decoders (this one, the
// whisper and moonshine profiles') give each chained token its own slot.
template <class Pairs>
std::map<int32_t, size_t> chain_slots(const Pairs & pairs) {
    std::map<int32_t, size_t> slot;
    for (const auto & [token, successor] : pairs) {
        slot.emplace(token, slot.size());
        slot.emplace(successor, slot.size());
    }
    return slot;
}

}  // namespace modelwriter
