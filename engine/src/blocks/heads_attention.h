// Multi-head attention over heads laid out [hd, n, H, B], as the families'
// encoders and decoders build it: the graph input helper, the per-layer view
// of a key or value cache, and the two forms of scaled dot-product attention
// (with F32 accumulation requested, and with heads padded to a wider width).
#pragma once

#include <cstdint>

#include "ggml.h"

namespace transcribe::blocks {

// A new graph input tensor [n0, n1, n2, n3] of `type`, named `name`.
ggml_tensor * input(ggml_context * ctx, ggml_type type, const char * name, int64_t n0, int64_t n1 = 1,
                    int64_t n2 = 1, int64_t n3 = 1);

// Layer `layer`'s [hd, n, H, B] view of a cache tensor whose rows hold
// hd * H values and whose per-item slabs hold `rows` positions; the layers
// follow each other, B slabs each.
ggml_tensor * cache_heads(ggml_context * ctx, ggml_tensor * cache, int64_t hd, int64_t H, int64_t n, int64_t rows,
                          int64_t B, int32_t layer);

// softmax(k·q / sqrt(hd) + mask) · v for q [hd, n_q, H, B] over k, v
// [hd, n_kv, H, B] (views welcome) under an optional F16 mask
// [n_kv, n_q, 1, B], with F32 accumulation in every product (flash or not);
// the heads side by side, [hd * H, n_q, B].
ggml_tensor * attend_heads(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, ggml_tensor * mask,
                           bool flash);

// The same attention with ggml's own product precision, for heads that are
// zero-padded from hd to hd_pad values inside (and cut back afterwards; the
// scale stays 1/sqrt(hd)). With `one_query` a flash, unmasked, unpadded
// query row per head over keys and values in host memory goes through
// one_query_attention (a CPU decoder step). Returns [hd * H, n_q, B].
ggml_tensor * attend_padded_heads(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v,
                                  ggml_tensor * mask, int32_t hd, int32_t hd_pad, bool flash, bool one_query);

}  // namespace transcribe::blocks
