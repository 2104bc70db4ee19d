// Pieces of a decoder layer shared by the single-sequence and the batched
// graphs.
#pragma once

#include "ggml.h"
#include "model/context.h"

// rms_norm(x) × w over the first dimension (w may be null).
ggml_tensor * cohere_v2_rms(ggml_context * g, ggml_tensor * x, ggml_tensor * w, float eps);
// NEOX rotary positions over all head_dim dimensions; x is [head_dim, heads, tokens(, B)].
ggml_tensor * cohere_v2_rope(ggml_context * g, ggml_tensor * x, ggml_tensor * pos, int head_dim, float theta);
// Q [H·hd, n], K and V [Hkv·hd, n] from the fused or the separate projections.
void cohere_v2_self_qkv(ggml_context * g, const cohere_v2_dec_layer & L, ggml_tensor * h, int64_t n, int64_t hd, int64_t H,
                        int64_t Hkv, ggml_tensor *& q, ggml_tensor *& k, ggml_tensor *& v);
// The gated feed-forward block (fused gate/up or separate), F32 accumulation
// under the full-precision switch.
ggml_tensor * cohere_v2_dec_ffn(ggml_context * g, const cohere_v2_dec_layer & L, ggml_tensor * h);
