#include "profiles/decoder_keys.h"

namespace modelwriter {

void write_decoder_keys(GgufBuilder & b, const std::string & prefix, const TinyDecoder & g) {
    b.u32(prefix + "n_layers", g.layers)
        .u32(prefix + "hidden_size", g.hidden)
        .u32(prefix + "intermediate_size", g.intermediate)
        .u32(prefix + "n_heads", g.heads)
        .u32(prefix + "n_kv_heads", g.kv_heads)
        .u32(prefix + "head_dim", g.head_dim);
}

}  // namespace modelwriter
