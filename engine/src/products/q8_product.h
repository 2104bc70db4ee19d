// A graph node multiplying a Q8_0 weight matrix, read in place, with float
// activations: one row (a decoder step) or many (a prefill). The worker
// threads claim the weight rows in chunks as they go, each quantising the
// activations for itself, so a thread held up leaves its rows to the others.
#pragma once

#include "ggml.h"
#include "products/q8_blocks.h"

namespace transcribe::products {

// Whether the node is on is the model's choice, made at load
// (Paths::q8 in products/paths.h).

// Whether w (Q8_0, contiguous, [k, n] with k a multiple of 32, its data in host
// memory) and x (F32, contiguous, k values per row) fit the node.
bool q8_product_fits(const ggml_tensor * w, const ggml_tensor * x);

// F32 [n, x->ne[1], x->ne[2], x->ne[3]] = w · x through `kernels` (no wider
// than q8_kernels()), for operands that fit.
ggml_tensor * q8_product(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x, Q8Kernels kernels = q8_kernels());

// Whether `t` is a node made by q8_product.
bool is_q8_product(const ggml_tensor * t);

}  // namespace transcribe::products
