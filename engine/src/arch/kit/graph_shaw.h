// The block-local attention weights of a granite-style conformer block, read
// from a block that names them the way these families' weight tables do
// (norm_attn_w/_b, attn_q, attn_kv, rel_pos_emb, attn_out_w/_b).
#pragma once

#include "blocks/shaw_attention.h"

namespace transcribe::kit {

template <class Block>
granite_conformer::ShawAttnWeights shaw_weights(const Block & b) {
    return {
        .norm_w = b.norm_attn_w,
        .norm_b = b.norm_attn_b,
        .shaw_q_w = b.attn_q,
        .shaw_kv_w = b.attn_kv,
        .rel_emb = b.rel_pos_emb,
        .shaw_out_w = b.attn_out_w,
        .shaw_out_b = b.attn_out_b,
    };
}

}  // namespace transcribe::kit
