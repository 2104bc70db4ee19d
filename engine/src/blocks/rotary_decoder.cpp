#include "blocks/rotary_decoder.h"

namespace transcribe::blocks {

ggml_tensor * partial_rope(ggml_context * ctx, ggml_tensor * x, ggml_tensor * pos, int32_t r, float theta) {
    if (r < 2) return x;
    return ggml_rope_ext(ctx, x, pos, nullptr, r, 0, 0, theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
}

ggml_tensor * swapped_swiglu_ffn(ggml_context * ctx, ggml_tensor * x, ggml_tensor * fc1, ggml_tensor * fc1_b,
                                 ggml_tensor * fc2, ggml_tensor * fc2_b) {
    ggml_tensor * u = ggml_mul_mat(ctx, fc1, x);  // [2F, n]
    if (fc1_b) u = ggml_add(ctx, u, fc1_b);
    ggml_tensor * y = ggml_mul_mat(ctx, fc2, ggml_swiglu_swapped(ctx, u));
    if (fc2_b) y = ggml_add(ctx, y, fc2_b);
    return y;
}

}  // namespace transcribe::blocks
