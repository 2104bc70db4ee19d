// The packed weight product as two graph nodes: the activations are
// converted once per input (int8: unsigned 8-bit with one scale and zero
// point per row; bf16: bfloat16; see activations.h), then every worker
// thread multiplies its share of the packed weight panels and writes floats
// with the bias and the tail applied.
#pragma once

#include "ggml.h"
#include "products/packed_weight.h"
#include "products/row_kernels.h"

namespace transcribe::products {

// What happens to w · x + b before it is written: out = residual + scale *
// f(w · x + b), f being SiLU when `silu` is set.
struct Tail {
    bool silu = false;
    float scale = 1.0f;
    ggml_tensor * residual = nullptr;  // F32, the output's shape; null: none
};

// w · x (+ bias), then the tail: x [k, a, b, c] -> F32 [n, a, b, c]. F32 rows
// may be strided; other inputs are made contiguous F32 first. The original
// weight bytes may be gone, so a packed weight always goes through here.
// bias, when set, has n values.
ggml_tensor * product(ggml_context * ctx, const PackedWeight & w, ggml_tensor * x, ggml_tensor * bias,
                      const Tail & tail = {});

}  // namespace transcribe::products
