// The decoder both moonshine families share: blocks of self-attention,
// cross-attention and a gated feed-forward ("dec.blocks.%d.*"), and the
// chain values under which the next token is a fixed function of the
// current one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "modelwriter.h"

namespace modelwriter::moonshine_decoder {

// Values chosen by tensor name (the chain values, or a test's own).
using GivenValues = std::map<std::string, std::vector<float>>;

// The vocabulary of the families' own files: "<unk>", "<s>", "</s>", then
// "▁w3" ... up to n pieces.
std::vector<std::string> pieces(uint32_t n);

// The keys both families end with: a raw 16 kHz front end and the BPE
// vocabulary `pieces` with "<s>" and "</s>" at 1 and 2.
void write_raw_frontend_and_vocabulary(GgufBuilder & b, const std::vector<std::string> & pieces);

// The "<prefix>decoder.*" keys of the shared decoder and the token ids that
// follow them ("<prefix>bos_token_id" 1, "eos_token_id" 2, then the padding
// id and the decoder start 1); "decoder.head_dim" only when set.
struct DecoderKeys {
    uint32_t layers = 0, d = 0, heads = 0;
    std::optional<uint32_t> head_dim = {};
    uint32_t ffn = 0, vocab = 0, max_positions = 0, pad = 0;
};

void write_decoder_keys(GgufBuilder & b, const std::string & prefix, const DecoderKeys & k);

// A tensor of the values `given` names for it, else of random values at
// `scale`.
void given_or_random(GgufBuilder & b, const GivenValues & given, const std::string & name, ggml_type type,
                     std::vector<int64_t> ne, float scale);

// t(name, type, ne, scale): one tensor (given or random values);
// ones(name, n): an F32 vector of ones.
using TensorFn = std::function<void(const std::string &, ggml_type, std::vector<int64_t>, float)>;
using OnesFn = std::function<void(const std::string &, int64_t)>;

// The decoder blocks of width `d` and feed-forward width `ffn` (its first
// projection is 2 * ffn wide: value and gate halves).
void write_blocks(const TensorFn & t, const OnesFn & ones, uint32_t layers, int64_t d, int64_t ffn, ggml_type matrix);

// Values that make the next token a fixed function of the current one:
// each chained token's embedding is +1 at its slot and -1 at slot + d/2
// (zero mean, so layer norms only scale it); both attention outputs are
// zero; the first block's feed-forward adds a large multiple of the
// successor's embedding (its value half is the successor map, its gate half
// a constant), later blocks add nothing, and the head then prefers the
// successor. chain[a] follows token a (-1: a is not chained).
std::map<std::string, std::vector<float>> chain_values(uint32_t d, uint32_t ffn, uint32_t vocab, uint32_t layers,
                                                       const std::vector<int32_t> & chain);

}  // namespace modelwriter::moonshine_decoder
