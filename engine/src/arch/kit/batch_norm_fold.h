// Folding the batch norm of conformer blocks into one scale and one shift per
// channel at load, for blocks that name its tensors bn_w, bn_b, bn_mean and
// bn_var (F32, `channels` values each) and keep the folded pair in bn_scale
// and bn_shift.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "backend/transcribe_backend.h"
#include "core/log.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "transcribe.h"

namespace transcribe::kit {

// How a family's folding behaves around the numbers: `tag` names it in the
// out-of-memory errors (null: they are not logged), and `weights_buffer`
// marks the folded pair's buffer as weights, as the family's other weight
// buffers are.
struct BatchNormFold {
    const char * tag = nullptr;
    bool weights_buffer = true;
};

// The shift most families compute: beta - mean * scale.
inline float plain_shift(float beta, float mean, float scale) { return beta - mean * scale; }

// The same shift in one fused multiply-add, rounded once.
inline float fma_shift(float beta, float mean, float scale) { return std::fma(-mean, scale, beta); }

// scale = gamma / sqrt(var + 1e-5); shift = shift_of(beta, mean, scale),
// which each family computes its own way. The folded tensors live in
// `fusion_ctx` and `fusion_buffer` (on the plan's last back end), which the
// model owns and frees; OUT_OF_MEMORY when either cannot be had.
template <class Block, class ShiftOf>
transcribe_status fold_batch_norm(const BatchNormFold & how, std::vector<Block> & blocks, int64_t channels,
                                  const BackendPlan & plan, ggml_context *& fusion_ctx,
                                  ggml_backend_buffer_t & fusion_buffer, ShiftOf shift_of) {
    if (blocks.empty()) return TRANSCRIBE_STATUS_OK;
    const size_t n = blocks.size();
    ggml_init_params ip = {2 * n * ggml_tensor_overhead() + 256, nullptr, true};
    fusion_ctx = ggml_init(ip);
    if (!fusion_ctx) {
        if (how.tag)
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: BatchNorm-fusion context allocation failed — out of memory.", how.tag);
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    for (Block & b : blocks) {
        b.bn_scale = ggml_new_tensor_1d(fusion_ctx, GGML_TYPE_F32, channels);
        b.bn_shift = ggml_new_tensor_1d(fusion_ctx, GGML_TYPE_F32, channels);
    }
    fusion_buffer = plan.backends.empty() ? nullptr : ggml_backend_alloc_ctx_tensors(fusion_ctx, plan.backends.back());
    if (!fusion_buffer) {
        if (how.tag)
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: BatchNorm-fusion buffer allocation failed — out of memory.", how.tag);
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    if (how.weights_buffer) ggml_backend_buffer_set_usage(fusion_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    const size_t c = static_cast<size_t>(channels), bytes = c * sizeof(float);
    std::vector<float> g(c), beta(c), mean(c), var(c), scale(c), shift(c);
    for (Block & b : blocks) {
        ggml_backend_tensor_get(b.bn_w, g.data(), 0, bytes);
        ggml_backend_tensor_get(b.bn_b, beta.data(), 0, bytes);
        ggml_backend_tensor_get(b.bn_mean, mean.data(), 0, bytes);
        ggml_backend_tensor_get(b.bn_var, var.data(), 0, bytes);
        for (size_t k = 0; k < c; ++k) {
            scale[k] = g[k] / std::sqrt(var[k] + 1e-5f);
            shift[k] = shift_of(beta[k], mean[k], scale[k]);
        }
        ggml_backend_tensor_set(b.bn_scale, scale.data(), 0, bytes);
        ggml_backend_tensor_set(b.bn_shift, shift.data(), 0, bytes);
    }
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::kit
