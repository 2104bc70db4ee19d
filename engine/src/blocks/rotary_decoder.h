// Pieces of the rotary pre-norm decoders (the moonshine families): rotary
// positions on the leading part of each head and the gated feed-forward
// whose value half comes first.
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

}  // namespace transcribe::blocks
