// Pieces the moonshine_streaming graph builders share.
#pragma once

#include <cstdint>

#include "arch/moonshine_streaming/moonshine_streaming.h"
#include "blocks/heads_attention.h"

namespace transcribe::moonshine_streaming::graph {

ggml_tensor * name_of(ggml_tensor * t, const char * name);
// Layer norm over the first axis (epsilon 1e-5) times the weight, no bias.
ggml_tensor * norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w);
// Rotary positions on the first rotary_dims(hd) values of each head; x [hd, H, n, (B)].
ggml_tensor * rope(ggml_context * ctx, ggml_tensor * x, ggml_tensor * pos, const MoonshineStreamingHParams & hp,
                   int32_t hd);

// Scaled dot-product attention of q [h, n_q, H, B] over k, v [h, n_kv, H, B]
// (views welcome) under an optional F16 mask [n_kv, n_q, 1, B]; returns the
// heads concatenated, [h * H, n_q, B]. Heads are zero-padded to h_pad inside
// and cut back afterwards; the scale stays 1/sqrt(h).
ggml_tensor * attend(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, ggml_tensor * mask,
                     int32_t h, int32_t h_pad, bool flash);

using blocks::cache_heads;
using blocks::input;

}  // namespace transcribe::moonshine_streaming::graph
