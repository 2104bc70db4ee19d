// Block-wise self-attention with Shaw-style learned relative positions: the
// input is cut into blocks of C frames, each block attends only within itself.
// Includes the layer norm in front; the caller adds the residual.
#pragma once

#include "ggml.h"

namespace transcribe::granite_conformer {

struct ShawAttnWeights {
    ggml_tensor * norm_w = nullptr;      // [d]
    ggml_tensor * norm_b = nullptr;      // [d], optional
    ggml_tensor * shaw_q_w = nullptr;    // [d, inner]
    ggml_tensor * shaw_kv_w = nullptr;   // [d, 2*inner]: key rows, then value rows
    ggml_tensor * rel_emb = nullptr;     // [d_head, n_dist]
    ggml_tensor * shaw_out_w = nullptr;  // [inner, d]
    ggml_tensor * shaw_out_b = nullptr;  // [d], optional
};

// x [d, T_enc, B] -> [d, T_enc, B]. zero_pad [d, C*n_blocks - T_enc, B] is
// needed when T_enc < C*n_blocks. Positions come from dist_rows (indices of
// the 2C - 1 distances -(C-1)..C-1, shifted) when set, else from dist_index
// (C*C entries, key fastest). block_mask [C, C, n_blocks*B] is additive.
// Null (logged) when the padding is missing or T_enc does not fit the blocks.
ggml_tensor * shaw_block_attn(ggml_context * ctx, ggml_tensor * x, ggml_tensor * zero_pad, ggml_tensor * dist_index,
                              ggml_tensor * block_mask, const ShawAttnWeights & w, int32_t n_heads, int32_t d_head,
                              int32_t C, int32_t n_blocks, int32_t T_enc, float eps, ggml_tensor * dist_rows);

}  // namespace transcribe::granite_conformer
