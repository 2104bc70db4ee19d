// A graph node multiplying a weight matrix read in place, in the file's own
// precision, with float activations: one row (a decoder step) or many (a
// prefill). Q8_0 weights meet activations quantised to blocks of 32 as ggml's
// own product quantises them (products/q8_blocks.h); F16 weights meet
// activations rounded to halves, as in ggml's product, through the row
// kernels (products/row_weight.h) over slices of weight rows small enough to
// stay in the cache while every activation row passes. The worker threads
// share the weight rows evenly, each preparing the activations for itself, so
// no thread waits for another inside the node; a row's product does not
// depend on the rows beside it.
#pragma once

#include "ggml.h"

namespace transcribe::products {

// Whether the in-place product is on (unless TRANSCRIBE_NO_ROWS_IN_PLACE is
// set) for weights of this type: Q8_0 on processors with byte dot products
// (AVX-512 VNNI), F16 on those with AVX2 or AVX-512; elsewhere ggml's own
// product is the faster.
bool in_place_enabled(ggml_type type);

// Whether w (Q8_0 or F16, contiguous, [k, n], Q8_0 rows of whole blocks, its
// data in host memory) and x (F32, contiguous, k values per row) fit the node.
bool in_place_fits(const ggml_tensor * w, const ggml_tensor * x);

// F32 [n, x->ne[1], x->ne[2], x->ne[3]] = w · x, for operands that fit.
ggml_tensor * in_place_product(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x);

}  // namespace transcribe::products
