// Folding a conformer encoder's batch norms into one scale and one shift per
// channel at load, so that the graphs multiply and add instead of
// normalising.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/log.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "transcribe.h"

namespace transcribe::audio_lm {

// What fuse_batch_norm logs at error level when memory runs out (null:
// nothing).
struct BatchNormTexts {
    const char * no_context = nullptr;
    const char * no_buffer = nullptr;
};

// For every block, `width` channels of bn_scale = bn_w / sqrt(bn_var + 1e-5)
// and bn_shift = bn_b - bn_mean * bn_scale, in new tensors of `ctx` placed in
// `buffer` on the last of `backends` (the CPU). Nothing is made for no
// blocks; OUT_OF_MEMORY when the context or the buffer cannot be had.
template <class Block>
transcribe_status fuse_batch_norm(std::vector<Block> & blocks, int64_t width,
                                  const std::vector<ggml_backend_t> & backends, ggml_context *& ctx,
                                  ggml_backend_buffer_t & buffer, const BatchNormTexts & texts = {}) {
    if (blocks.empty()) return TRANSCRIBE_STATUS_OK;
    ggml_init_params ip = {2 * blocks.size() * ggml_tensor_overhead() + 256, nullptr, true};
    ctx = ggml_init(ip);
    if (!ctx) {
        if (texts.no_context) log_msg(TRANSCRIBE_LOG_ERROR, "%s", texts.no_context);
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    for (Block & b : blocks) {
        b.bn_scale = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, width);
        b.bn_shift = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, width);
    }
    buffer = ggml_backend_alloc_ctx_tensors(ctx, backends.back());
    if (!buffer) {
        if (texts.no_buffer) log_msg(TRANSCRIBE_LOG_ERROR, "%s", texts.no_buffer);
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    const size_t n = static_cast<size_t>(width);
    std::vector<float> gamma(n), beta(n), mean(n), var(n), scale(n), shift(n);
    for (Block & b : blocks) {
        ggml_backend_tensor_get(b.bn_w, gamma.data(), 0, n * sizeof(float));
        ggml_backend_tensor_get(b.bn_b, beta.data(), 0, n * sizeof(float));
        ggml_backend_tensor_get(b.bn_mean, mean.data(), 0, n * sizeof(float));
        ggml_backend_tensor_get(b.bn_var, var.data(), 0, n * sizeof(float));
        for (size_t i = 0; i < n; ++i) {
            scale[i] = gamma[i] / std::sqrt(var[i] + 1e-5f);
            shift[i] = beta[i] - mean[i] * scale[i];
        }
        ggml_backend_tensor_set(b.bn_scale, scale.data(), 0, n * sizeof(float));
        ggml_backend_tensor_set(b.bn_shift, shift.data(), 0, n * sizeof(float));
    }
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::audio_lm
