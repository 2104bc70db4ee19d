// The middle of the conformer convolution module as one CPU node over
// channels-innermost frames: GLU, frame mask, depthwise convolution over time
// with its bias, and (with a folded batch norm) the norm and SiLU, so that
// the first pointwise product's output goes straight into the second product
// without transposes or copies.
#pragma once

#include "ggml.h"

namespace transcribe::conformer::channel_last {

// h [2d, T, B] -> [d, T + pad_left + pad_right - k + 1, B]:
//   g[t] = h[0:d, t] * sigmoid(h[d:2d, t]) * mask[t, b]   (mask [T, 1, B or 1, 1] F32, or null)
//   y[t] = bias + sum_j kernel[j] * g[t - pad_left + j]    (g = 0 outside [0, T))
//   with scale and shift set: silu(y * scale + shift).
// kernel holds k * d values (tap j of channel c at j + k c), F32 or F16;
// bias, scale and shift [d] or null. Null when the mask has another shape.
ggml_tensor * glu_depthwise(ggml_context * ctx, ggml_tensor * h, ggml_tensor * kernel, int k, int pad_left,
                            int pad_right, ggml_tensor * mask, ggml_tensor * bias, ggml_tensor * scale,
                            ggml_tensor * shift);

}  // namespace transcribe::conformer::channel_last
