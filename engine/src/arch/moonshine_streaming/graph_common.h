// Pieces the moonshine_streaming graph builders share.
#pragma once

#include <cstdint>

#include "arch/moonshine_streaming/moonshine_streaming.h"

namespace transcribe::moonshine_streaming::graph {

ggml_tensor * name_of(ggml_tensor * t, const char * name);
ggml_tensor * input(ggml_context * ctx, ggml_type type, const char * name, int64_t n0, int64_t n1 = 1,
                    int64_t n2 = 1, int64_t n3 = 1);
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

// Layer `layer`'s [h, n, H, B] view of a cache tensor whose rows hold h * H
// values and whose per-slot slabs hold `rows` positions.
ggml_tensor * cache_heads(ggml_context * ctx, ggml_tensor * cache, int32_t h, int32_t H, int64_t n, int64_t rows,
                          int64_t B, int32_t layer);

}  // namespace transcribe::moonshine_streaming::graph
