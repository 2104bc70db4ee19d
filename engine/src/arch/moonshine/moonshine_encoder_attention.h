// The encoder's self-attention on the CPU as one node: per head and block of
// query rows, the scores of all frames by one product, their softmax over
// whole vectors, and the weighted values by a second product written straight
// into the head's columns of the output. No mask (every frame sees every
// frame), F32 throughout.
#pragma once

#include "ggml.h"

namespace transcribe::moonshine {

// Whether encoder_attention can take q, k, v [hd, H, T] (contiguous F32).
bool encoder_attention_fits(const ggml_tensor * q, const ggml_tensor * k, const ggml_tensor * v);

// softmax(scale * q k^T) v per head: [hd * H, T], heads side by side.
ggml_tensor * encoder_attention(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, float scale);

}  // namespace transcribe::moonshine
