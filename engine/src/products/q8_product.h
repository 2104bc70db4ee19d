// A graph node multiplying a Q8_0 weight matrix, read in place, with float
// activations: one row (a decoder step) or many (a prefill). The worker
// threads claim the weight rows in chunks as they go, each quantising the
// activations for itself, so a thread held up leaves its rows to the others.
#pragma once

#include "ggml.h"

namespace transcribe::products {

// Whether the in-place Q8_0 product is on: on processors with byte dot
// products (AVX-512 VNNI) unless TRANSCRIBE_NO_Q8_ROWS is set.
bool q8_rows_enabled();

// Whether w (Q8_0, contiguous, [k, n] with k a multiple of 32, its data in host
// memory) and x (F32, contiguous, k values per row) fit the node.
bool q8_product_fits(const ggml_tensor * w, const ggml_tensor * x);

// F32 [n, x->ne[1], x->ne[2], x->ne[3]] = w · x, for operands that fit.
ggml_tensor * q8_product(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x);

}  // namespace transcribe::products
