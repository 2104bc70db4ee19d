/*
 * Writes decoder keys under a caller's prefix, which is joined to each key name as it stands and
 * so must end in a dot.
 */
#include "profiles/decoder_keys.h"

namespace modelwriter {

// Leaves out activation and norm keys, so that a family which names them differently, such as
// funasr_nano with "activation", can still share the geometry.
void write_decoder_keys(GgufBuilder & b, const std::string & prefix, const TinyDecoder & g) {
    b.u32(prefix + "n_layers", g.layers)
        .u32(prefix + "hidden_size", g.hidden)
        .u32(prefix + "intermediate_size", g.intermediate)
        .u32(prefix + "n_heads", g.heads)
        .u32(prefix + "n_kv_heads", g.kv_heads)
        .u32(prefix + "head_dim", g.head_dim);
}

void write_silu_decoder_keys(GgufBuilder & b, const std::string & prefix, const TinyDecoder & spec, float rms_norm_eps,
                             float rope_theta) {
    write_decoder_keys(b, prefix, spec);
    write_silu_keys(b, prefix, rms_norm_eps, rope_theta);
}

void write_silu_keys(GgufBuilder & b, const std::string & prefix, float rms_norm_eps, float rope_theta) {
    b.str(prefix + "hidden_act", "silu")
        .f32(prefix + "rms_norm_eps", rms_norm_eps)
        .f32(prefix + "rope_theta", rope_theta);
}

// The vocabulary size is an argument of its own; the decoder spec is not consulted.
void write_decoder_context_keys(GgufBuilder & b, const std::string & prefix, uint32_t max_positions, bool tied,
                                uint32_t vocab) {
    b.u32(prefix + "max_position_embeddings", max_positions)
        .boolean(prefix + "tie_word_embeddings", tied)
        .u32(prefix + "vocab_size", vocab);
}

}  // namespace modelwriter
