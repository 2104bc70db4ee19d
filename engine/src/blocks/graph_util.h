// Small graph helpers shared by the blocks: products with F32 accumulation,
// biased linear layers, constant fills and the key/value cast of attention.
#pragma once

#include "ggml.h"
#include "products/paths.h"

namespace transcribe::blocks {

// The element type flash attention's keys and values are cast to: none (kept
// as they are), F16, or automatic (F16 unless the key weight is F32).
enum class KvCast { None, F16, Auto };

// ggml_mul_mat(a, b) with F32 accumulation requested on the node; a weight
// packed for the int8 or bf16 product (products/registry.h) goes through that instead.
ggml_tensor * matmul(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b);

// matmul of a weight matrix w [k, n] with activations x [k, ...]: with `q8`
// on, a Q8_0 weight without a packed form goes through the in-place Q8_0
// product (products/q8_product.h), whose threads share the rows evenly, one
// row or many; anything else as matmul.
ggml_tensor * weight_matmul(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x, const products::Q8InPlace & q8);

// Requests F32 accumulation on the matrix products a composite ggml
// operation (such as its 2-D convolution) built below `t`, a few levels deep.
ggml_tensor * with_f32_acc(ggml_tensor * t);

// w·x + b, b optional (broadcast over the outer axes).
ggml_tensor * linear(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x, ggml_tensor * b);

// SiLU(w·x + b), b optional: one node when w is packed.
ggml_tensor * linear_silu(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x, ggml_tensor * b);

// residual + scale * (w·x + b), b optional: one node when w is packed.
ggml_tensor * linear_residual(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x, ggml_tensor * b,
                              ggml_tensor * residual, float scale = 1.0f);

// x + b when b is set, else x.
ggml_tensor * add_opt(ggml_context * ctx, ggml_tensor * x, ggml_tensor * b);

// x * w when w is set, else x.
ggml_tensor * mul_opt(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w);

// A new F32 tensor [n0, n1, n2, n3] filled with `value`, shaped after the
// broadcastable `like` (its data is never read).
ggml_tensor * filled_like(ggml_context * ctx, ggml_tensor * like, int64_t n0, int64_t n1, int64_t n2,
                          int64_t n3, float value);

// The element type for `cast`, or GGML_TYPE_COUNT for no cast; Auto looks at
// the key weight `ref_w`.
ggml_type resolve_kv_cast(KvCast cast, const ggml_tensor * ref_w);

}  // namespace transcribe::blocks
