#include "arch/parakeet/encoder_graph.h"

namespace transcribe::parakeet {

conformer::BlockParams block_params(const ParakeetHParams & hp, blocks::KvCast kv_cast,
                                    const conformer::ConvPolicy & policy, bool flash) {
    conformer::BlockParams p;
    p.d_model = hp.d_model;
    p.n_heads = hp.n_heads;
    p.conv_kernel = hp.conv_kernel;
    p.flash_kv_type = kv_cast;
    p.use_flash = flash;
    p.pointwise_matmul = policy.pointwise_matmul;
    p.depthwise_direct = policy.depthwise_direct;
    p.channel_last = policy.channel_last;
    p.conv_pad_left = hp.conv_context_left;
    p.conv_pad_right = hp.conv_context_right;
    p.conv_norm = hp.conv_norm_type == CONV_NORM_LAYER ? conformer::ConvNorm::LayerNorm
                                                       : conformer::ConvNorm::FoldedBatchNorm;
    return p;
}

}  // namespace transcribe::parakeet
