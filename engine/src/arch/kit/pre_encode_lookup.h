// The tensors of a conformer encoder's striding front ("enc.pre_encode.*":
// three 3x3 convolutions, two point-wise ones between them, and the output
// projection), looked up in the order the file lists them.
#pragma once

#include <cstdint>

#include "arch/kit/tensor_types.h"
#include "blocks/pre_encode.h"

namespace transcribe::kit {

// `channels` convolution channels, `freq` mel bins left after the
// subsampling, an encoder `width`. `find(slot, name, types, ne)` is the
// family's lookup (a TensorLookup, say): it reports a missing or misshapen
// tensor in the family's words and leaves every later call alone once one
// has failed.
template <class Find>
void find_pre_encode(Find && get, int64_t channels, int64_t freq, int64_t width, conformer::PreEncodeView & p) {
    const auto & K = kernel_types();
    const auto & F = f32_types();
    const int64_t C = channels;
    get(p.conv0_w, "enc.pre_encode.conv.0.weight", K, {3, 3, 1, C});
    get(p.conv0_b, "enc.pre_encode.conv.0.bias", F, {C});
    get(p.conv2_w, "enc.pre_encode.conv.2.weight", K, {3, 3, 1, C});
    get(p.conv2_b, "enc.pre_encode.conv.2.bias", F, {C});
    get(p.conv3_w, "enc.pre_encode.conv.3.weight", K, {1, 1, C, C});
    get(p.conv3_b, "enc.pre_encode.conv.3.bias", F, {C});
    get(p.conv5_w, "enc.pre_encode.conv.5.weight", K, {3, 3, 1, C});
    get(p.conv5_b, "enc.pre_encode.conv.5.bias", F, {C});
    get(p.conv6_w, "enc.pre_encode.conv.6.weight", K, {1, 1, C, C});
    get(p.conv6_b, "enc.pre_encode.conv.6.bias", F, {C});
    get(p.sub_out_w, "enc.pre_encode.out.weight", matrix_types(), {C * freq, width});
    get(p.sub_out_b, "enc.pre_encode.out.bias", F, {width});
}

}  // namespace transcribe::kit
