// The packed weight product as two graph nodes: the activations are
// converted once per product (int8: unsigned 8-bit with one scale and zero
// point per row; bf16: bfloat16), then every worker thread multiplies its
// share of the packed weight panels and writes floats with the bias added.
#pragma once

#include "ggml.h"
#include "int8/packed_weight.h"
#include "int8/row_kernels.h"

namespace transcribe::int8 {

// w · x (+ bias): x [k, a, b, c] -> F32 [n, a, b, c]. F32 rows may be
// strided; other inputs are made contiguous F32 first. The original weight
// bytes may be gone, so a packed weight always goes through here. bias, when
// set, has n values.
ggml_tensor * product(ggml_context * ctx, const PackedWeight & w, ggml_tensor * x, ggml_tensor * bias);

}  // namespace transcribe::int8
