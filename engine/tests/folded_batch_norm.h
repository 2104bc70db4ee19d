// How the families' load tests check a folded batch norm: the loader's
// per-channel scale and shift against the statistics the model-file writer
// stored, scale = gamma / sqrt(var + 1e-5) and shift = beta - mean scale.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "modelwriter.h"

namespace engine_test {

// `bn` names the stored tensors without their last part
// ("enc.blocks.1.conv.bn."); every channel within `tolerance`.
inline void expect_folded_batch_norm(const modelwriter::GgufBuilder & b, const std::string & bn,
                                     const ggml_tensor * scale_t, const ggml_tensor * shift_t, double tolerance) {
    const std::vector<float> g = b.values_of(bn + "weight"), beta = b.values_of(bn + "bias");
    const std::vector<float> mean = b.values_of(bn + "running_mean"), var = b.values_of(bn + "running_var");
    std::vector<float> scale(g.size()), shift(g.size());
    ggml_backend_tensor_get(scale_t, scale.data(), 0, scale.size() * sizeof(float));
    ggml_backend_tensor_get(shift_t, shift.data(), 0, shift.size() * sizeof(float));
    for (size_t i = 0; i < g.size(); ++i) {
        const double sc = g[i] / std::sqrt(static_cast<double>(var[i]) + 1e-5);
        EXPECT_NEAR(scale[i], sc, tolerance) << bn << i;
        EXPECT_NEAR(shift[i], beta[i] - mean[i] * sc, tolerance) << bn << i;
    }
}

}  // namespace engine_test
