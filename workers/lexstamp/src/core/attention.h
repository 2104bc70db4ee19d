// The shared scaled-dot-product attention routine of the decoder graphs.
//
// q is [head_dim, n_tok, n_heads]; k and v are [head_dim, Lk, n_kv] with
// n_heads a multiple of n_kv (query head h reads key/value head h / G); the
// optional mask is [Lk, n_tok] (added to the scores). The result is
// [head_dim, n_heads, n_tok].
//
// The form follows BRENVOX_CORE_ATTN_EAGER_F32 (read once per process):
// unset or empty = eager when `flash` is off, fused when on; "0" = always
// the fused flash-attention operation; any other value = always eager.
// Eager scores and the fused operation accumulate in 32-bit float.
#pragma once

#include "ggml.h"

namespace core_attention {

// Stops the graph build (assertion) when a mask is given whose width is not Lk.
ggml_tensor * attend(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, ggml_tensor * mask,
                     float scale, bool flash, int64_t Lk);

// BRENVOX_KV_READ_F32 (set, non-empty, not exactly "0"), read once per process.
bool kv_read_f32();

}  // namespace core_attention
