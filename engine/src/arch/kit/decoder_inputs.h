// The inputs of a decoder pass over n tokens after n_past cached positions,
// named as the families' hosts fill them.
#pragma once

#include <cstdint>

#include "blocks/heads_attention.h"
#include "ggml.h"

namespace transcribe::kit {

// "dec.token_ids" and "dec.pos_ids", I32 [n], into the record's tokens and pos.
template <class DecoderGraph>
void add_token_inputs(ggml_context * ctx, DecoderGraph & g, int64_t n) {
    g.tokens = blocks::input(ctx, GGML_TYPE_I32, "dec.token_ids", n);
    g.pos = blocks::input(ctx, GGML_TYPE_I32, "dec.pos_ids", n);
}

// For n >= 2 tokens the "dec.causal_mask" input, F32 [n_kv, n], into `input`
// and its F16 copy as the answer; a single token needs none (null).
inline ggml_tensor * causal_mask(ggml_context * ctx, ggml_tensor *& input, int64_t n_kv, int64_t n) {
    if (n < 2) return nullptr;
    input = blocks::input(ctx, GGML_TYPE_F32, "dec.causal_mask", n_kv, n);
    return ggml_cast(ctx, input, GGML_TYPE_F16);
}

}  // namespace transcribe::kit
