/*
 * Gathers the settings the parakeet encoder's Conformer blocks share: common ones from the kit,
 * then this family's convolution details on top.
 */
#include "arch/parakeet/encoder_graph.h"
#include "arch/kit/conformer_params.h"

namespace transcribe::parakeet {

// Attention limits, chunk sizes and masks are left for build_encoder_graph to set, since they
// depend on the frame count.
conformer::BlockParams block_params(const ParakeetHParams & hp, blocks::KvCast kv_cast,
                                    const conformer::ConvPolicy & policy, bool flash) {
    conformer::BlockParams p =
        kit::conformer_block_params(hp.d_model, hp.n_heads, hp.conv_kernel, kv_cast, policy, flash);
    p.channel_last = policy.channel_last;
    p.conv_pad_left = hp.conv_context_left;
    p.conv_pad_right = hp.conv_context_right;
    // Any type other than the layer norm takes the folded batch norm.
    p.conv_norm = hp.conv_norm_type == CONV_NORM_LAYER ? conformer::ConvNorm::LayerNorm
                                                       : conformer::ConvNorm::FoldedBatchNorm;
    return p;
}

}  // namespace transcribe::parakeet
