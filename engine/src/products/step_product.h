// A graph node for the products of a one-token decoder step: a weight matrix
// read where it lies (F16 halves or Q8_0 blocks) times one float activation
// row, with the bias and the residual added as the rows come out, so that a
// step's product, bias and residual sum are one node instead of three. The
// worker threads claim the weight rows in chunks as they go, so a thread held
// up leaves its rows to the others.
#pragma once

#include "ggml.h"
#include "products/paths.h"

namespace transcribe::products {

// Whether the node takes w and x: w F16, or Q8_0 with `q8` on; contiguous,
// [k, n], its data in host memory; x one contiguous F32 row of k values.
bool step_product_fits(const ggml_tensor * w, const ggml_tensor * x, const Q8InPlace & q8);

// A layer norm of the input taken into the node: w multiplies
// (x - mean) / sqrt(variance + eps) * gamma + beta instead of x (gamma and
// beta F32, k contiguous values each), each thread normalising the row for
// itself, so that the norm costs no node of its own.
struct StepNorm {
    ggml_tensor * gamma = nullptr;
    ggml_tensor * beta = nullptr;
    float eps = 1e-5f;
};

// Whether a norm with these weights can be taken into the node.
bool step_norm_fits(const ggml_tensor * x, const StepNorm & norm);

// F32 [n] = w · x (+ bias) (+ residual), x first normalised when `norm` is
// given (it must fit), for operands that fit under `q8` (whose kernels
// multiply Q8_0 weights); bias and residual (F32, n contiguous values each)
// may be null.
ggml_tensor * step_product(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x, ggml_tensor * bias,
                           ggml_tensor * residual, const Q8InPlace & q8, const StepNorm * norm = nullptr);

// Whether `t` is a node made by step_product.
bool is_step_product(const ggml_tensor * t);

}  // namespace transcribe::products
