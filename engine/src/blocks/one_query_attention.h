// Attention of one query row per head over a cache (a decoder step): the
// scores of every cached position, their softmax and the weighted sum of the
// values, in one CPU node with a head per unit of work. ggml's general
// attention spends several calls per cached position on a one-row query,
// which made a small decoder's steps mostly overhead.
#pragma once

#include "ggml.h"

namespace transcribe::blocks {

// Whether one_query_attention can take q [hd, 1, H] over k, v [hd, n, H]
// (views with unit stride along hd, F32) without a mask.
bool one_query_attention_fits(const ggml_tensor * q, const ggml_tensor * k, const ggml_tensor * v);

// softmax(scale * k·q) · v for every head: F32 [hd, H, 1], the layout ggml's
// flash attention gives for one query row.
ggml_tensor * one_query_attention(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, float scale);

}  // namespace transcribe::blocks
