/*
 * Hands a bound block's tensors on to two users: the shared conformer graph, through a view of
 * copied pointers, and the weight packing, through a list that grows block by block. No tensor is
 * created or copied, so the tensors must outlive both. For a batch norm, the view has to be made
 * after folding has set bn_scale and bn_shift, or it carries null pointers.
 */
#include "arch/kit/conformer_block.h"

namespace transcribe::kit {

conformer::BlockView ConformerBlock::view(bool layer_norm_conv) const {
    conformer::BlockView v;
    v.ff1_norm_w = norm_ff1_w;
    v.ff1_norm_b = norm_ff1_b;
    v.ff1_w1 = ff1_linear1_w;
    v.ff1_b1 = ff1_linear1_b;
    v.ff1_w2 = ff1_linear2_w;
    v.ff1_b2 = ff1_linear2_b;
    v.att_norm_w = norm_attn_w;
    v.att_norm_b = norm_attn_b;
    v.q_w = q_w;
    v.q_b = q_b;
    v.k_w = k_w;
    v.k_b = k_b;
    v.v_w = v_w;
    v.v_b = v_b;
    v.out_w = out_w;
    v.out_b = out_b;
    v.pos_w = pos_w;
    v.pos_bias_u = pos_bias_u;
    v.pos_bias_v = pos_bias_v;
    v.conv_norm_w = norm_conv_w;
    v.conv_norm_b = norm_conv_b;
    v.pw1_w = pw1_w;
    v.pw1_b = pw1_b;
    v.dw_w = dw_w;
    v.dw_b = dw_b;
    v.pw2_w = pw2_w;
    v.pw2_b = pw2_b;
    if (layer_norm_conv) {
        v.conv_ln_w = bn_w;
        v.conv_ln_b = bn_b;
    } else {
        // The folded pair; the stored statistics are not used.
        v.bn_scale = bn_scale;
        v.bn_shift = bn_shift;
    }
    v.ff2_norm_w = norm_ff2_w;
    v.ff2_norm_b = norm_ff2_b;
    v.ff2_w1 = ff2_linear1_w;
    v.ff2_b1 = ff2_linear1_b;
    v.ff2_w2 = ff2_linear2_w;
    v.ff2_b2 = ff2_linear2_b;
    v.out_norm_w = norm_out_w;
    v.out_norm_b = norm_out_b;
    return v;
}

void add_block_products(const std::vector<ConformerBlock> & blocks, std::vector<products::WeightToPack> & weights) {
    for (const ConformerBlock & b : blocks) {
        weights.insert(weights.end(), {b.ff1_linear1_w, b.ff1_linear2_w, b.q_w, b.k_w, b.v_w, b.out_w, b.pos_w,
                                       b.ff2_linear1_w, b.ff2_linear2_w});
        // The first feed-forward matrix stands for the whole block's type; a null one counts as
        // F32, which leaves the kernels out.
        const ggml_type mt = b.ff1_linear1_w ? b.ff1_linear1_w->type : GGML_TYPE_F32;
        // Skips the two kernels only, as the nine matrices are already in the list: a Q8_0 or F16
        // block adds eleven entries, another one nine.
        if (mt != GGML_TYPE_Q8_0 && mt != GGML_TYPE_F16) continue;
        const products::Kind pw_kind = mt == GGML_TYPE_Q8_0 ? products::Kind::int8 : products::Kind::bf16;
        weights.insert(weights.end(), {{b.pw1_w, pw_kind}, {b.pw2_w, pw_kind}});
    }
}

}  // namespace transcribe::kit
