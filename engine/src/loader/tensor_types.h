// The element types the loaders accept for a weight, by the weight's role.
#pragma once

#include <vector>

#include "ggml.h"

namespace transcribe::weights {

// A matrix: float, half, bfloat16 and the block-quantised types the
// products take.
inline const std::vector<ggml_type> & matrix_types() {
    static const std::vector<ggml_type> t = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                             GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                             GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};
    return t;
}

// A convolution kernel: float or half.
inline const std::vector<ggml_type> & kernel_types() {
    static const std::vector<ggml_type> t = {GGML_TYPE_F32, GGML_TYPE_F16};
    return t;
}

// Every other tensor (biases, norms, tables): float.
inline const std::vector<ggml_type> & f32_types() {
    static const std::vector<ggml_type> t = {GGML_TYPE_F32};
    return t;
}

}  // namespace transcribe::weights
