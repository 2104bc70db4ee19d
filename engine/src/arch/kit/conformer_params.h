// The graph settings of a relative-position conformer block that every such
// encoder gives alike; windows, caches, masks and the other convolution
// settings stay the family's.
#pragma once

#include <cstdint>

#include "blocks/conformer.h"

namespace transcribe::kit {

// `width` channels in `heads` heads, a depthwise kernel of `kernel` taps,
// flash attention (keys and values cast by `kv_cast`) when `flash`, the
// pointwise products and direct depthwise kernels as `policy` chose them,
// and the batch norm folded at load.
inline conformer::BlockParams conformer_block_params(int32_t width, int32_t heads, int32_t kernel,
                                                     blocks::KvCast kv_cast, const conformer::ConvPolicy & policy,
                                                     bool flash) {
    conformer::BlockParams p;
    p.d_model = width;
    p.n_heads = heads;
    p.conv_kernel = kernel;
    p.flash_kv_type = kv_cast;
    p.use_flash = flash;
    p.pointwise_matmul = policy.pointwise_matmul;
    p.depthwise_direct = policy.depthwise_direct;
    p.conv_norm = conformer::ConvNorm::FoldedBatchNorm;
    return p;
}

}  // namespace transcribe::kit
