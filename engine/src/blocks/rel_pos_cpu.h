// Relative-position self-attention of the conformer layer as one CPU node
// for the square case without band or windows. Each thread takes an even share
// of the query rows of all heads; per head it transposes the keys and the
// positions its rows read once, then per block of queries computes the content
// scores, the position scores of just the offsets the block needs (shifted as
// it reads them), the optional additive mask, the soft-max and the values, all
// in F32, the three products through oneDNN's sgemm with both operands read
// along their rows. No score tensor of all heads, no F16 copies, no per-head
// nodes.
#pragma once

#include "ggml.h"

namespace transcribe::conformer::channel_last {

// q, k, v [d, T, B] (rows of d contiguous floats), positions [dh, 2T - 1,
// heads] (any row strides: row m of head h at m * nb[1] + h * nb[2]),
// bias_u and bias_v [dh, heads] F32, mask null or F32 broadcastable to
// [T (keys), T (queries), heads, B]. Returns [d, T, B]: per head,
// softmax(scale * ((q + u) k^T + shift((q + v) P^T)) + mask) v, heads side by
// side. Null when an input does not have that form.
ggml_tensor * rel_pos_attention(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v,
                                ggml_tensor * positions, ggml_tensor * bias_u, ggml_tensor * bias_v,
                                ggml_tensor * mask, float scale);

}  // namespace transcribe::conformer::channel_last
