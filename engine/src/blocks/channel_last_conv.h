// Convolutions of the subsampling front over channels-innermost activations
// [C, W, H, B], as ggml custom operations for the CPU back end. Every output
// pixel is a vector of C channels, so the inner loops run over contiguous
// channels; the bias, ReLU, frame mask and causal cut that follow a stage in
// the front are applied on the way out instead of as separate nodes.
#pragma once

#include <cstdint>

#include "ggml.h"

namespace transcribe::conformer::channel_last {

// What happens to each output pixel after the convolution: + bias[C] (F32,
// or null), ReLU, times mask[row] (an F32 frame mask [1, OH, 1, B], or null),
// and 0 in the columns from keep_w on and the rows from keep_h on (-1: none).
struct Tail {
    ggml_tensor * bias = nullptr;
    ggml_tensor * mask = nullptr;
    bool relu = false;
    int64_t keep_w = -1, keep_h = -1;
};

// The first stage on the log-mel input and the depthwise stage after it as
// one node: mel [T, M, 1, B] (time innermost, any strides) read as the image
// of width M and height T, first kernel [KW, KH, 1, C] with its tail, then
// the depthwise kernel [KW, KH, 1, C] with its tail (which has no cut), the
// same stride and padding everywhere -> [C, OW, OH, B]. Kernels F32 or F16.
ggml_tensor * first_then_depthwise(ggml_context * ctx, ggml_tensor * mel, ggml_tensor * first_kernel,
                                   const Tail & first_tail, ggml_tensor * dw_kernel, const Tail & dw_tail, int stride,
                                   int pad);

// Depthwise: x [C, W, H, B] (contiguous F32), kernel [KW, KH, 1, C] (F32 or
// F16), the same stride and padding on both axes -> [C, OW, OH, B].
ggml_tensor * depthwise(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * x, int stride, int pad,
                        const Tail & tail);

// The tail alone, in place: x [C, W, H, B] contiguous F32 (copied first when not).
ggml_tensor * finish(ggml_context * ctx, ggml_tensor * x, const Tail & tail);

// The tail, then the features of each output frame: x [C, W0, H0, B] ->
// [W * C, H, B], the first W columns and H rows, ordered channel by channel
// with the columns of a channel next to each other.
ggml_tensor * features(ggml_context * ctx, ggml_tensor * x, const Tail & tail, int64_t W, int64_t H);

// Whether the first-stage and depthwise kernels work on vectors of 16 floats
// (by default where the processor has the x86-64-v4 instructions, whose
// clone of the kernels then runs) or of 8. Tests switch it to run both.
bool wide_vectors();
void set_wide_vectors(bool wide);

}  // namespace transcribe::conformer::channel_last
