// Pieces of the rotary pre-norm decoders (the moonshine families): rotary
// positions on the leading part of each head, the gated feed-forward whose
// value half comes first, and the self-attention of a batched step over a
// cache with a slot per item.
#pragma once

#include <cstdint>

#include "ggml.h"

namespace transcribe::blocks {

// Rotary positions (ggml's normal mode, base `theta`) over the first r values
// of each head of x [hd, H, n, (B)], pos [n]; x itself when r < 2.
ggml_tensor * partial_rope(ggml_context * ctx, ggml_tensor * x, ggml_tensor * pos, int32_t r, float theta);

// fc2 · (silu(gate) ⊙ value) (+ fc2_b), where value and gate are the first
// and the second half of the rows of fc1 · x (+ fc1_b); biases optional.
ggml_tensor * swapped_swiglu_ffn(ggml_context * ctx, ggml_tensor * x, ggml_tensor * fc1, ggml_tensor * fc1_b,
                                 ggml_tensor * fc2, ggml_tensor * fc2_b);

// One layer's self-attention weights and cache for a batched decoder step.
// The flat caches hold, per layer, B slots of `capacity` rows of hd * H
// values; `rotary` values of each head are rotated (base `theta`).
struct SlotSelfAttention {
    ggml_tensor * q_w = nullptr, * k_w = nullptr, * v_w = nullptr, * out_w = nullptr;  // no biases
    ggml_tensor * cache_k = nullptr, * cache_v = nullptr;
    int64_t capacity = 0;
    int32_t layer = 0;
    int32_t hd = 0, H = 0, hd_pad = 0, rotary = 0;
    float theta = 0.0f;
};

// x + out_w · attention for B items at once, x [d, B] and a its normed form:
// the new key and value rows go into each item's slot at kv_idx [1, B]
// (expanded into gf first, so the attention reads them), then each item's
// query at pos [B] attends over the first `span` rows of its slot under the
// F16 mask [span, 1, 1, B]; heads padded as attend_padded_heads pads them.
ggml_tensor * slot_self_attention_step(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x, ggml_tensor * a,
                                       const SlotSelfAttention & p, ggml_tensor * pos, ggml_tensor * kv_idx,
                                       ggml_tensor * mask, int64_t span, bool one_query);

}  // namespace transcribe::blocks
