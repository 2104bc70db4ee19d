#include "arch/parakeet/encoder_graph.h"
#include "core/env.h"

namespace transcribe::parakeet {

conformer::BlockParams block_params(const ParakeetHParams & hp, int32_t attn_precision,
                                    const conformer::ConvPolicy & policy) {
    conformer::BlockParams p;
    p.d_model = hp.d_model;
    p.n_heads = hp.n_heads;
    p.conv_kernel = hp.conv_kernel;
    p.flash_kv_type = attn_precision;
    bool flash = true, unused = true;
    flash::apply_env_overrides(flash, unused);
    p.use_flash = flash;
    p.pointwise_matmul = policy.pointwise_matmul;
    p.conv_policy_flag = policy.conv0_direct;
    p.depthwise_direct = policy.depthwise_direct;
    p.channel_last = policy.channel_last;
    p.conv_pad_left = hp.conv_context_left;
    p.conv_pad_right = hp.conv_context_right;
    p.conv_norm_kind = hp.conv_norm_type == CONV_NORM_LAYER ? 1 : 0;
    return p;
}

}  // namespace transcribe::parakeet
