// The weight products of a one-token decoder step graph. In the rows form
// (the CPU's step graph) each is one node reading Q8_0 or F16 weights where
// they lie, with the bias, the residual and the layer norm of its input taken
// into the node where it takes them; otherwise ggml's products and additions,
// and one norm node shared by the products of the same input.
#pragma once

#include "ggml.h"
#include "products/paths.h"

namespace transcribe::blocks {

class StepProducts {
public:
    // `rows`: the rows form; `q8`: whether and how it reads Q8_0 weights in
    // place (else they go through ggml's product).
    StepProducts(ggml_context * ctx, bool rows, const products::Q8InPlace & q8) : ctx_(ctx), rows_(rows), q8_(q8) {}

    // w·x + b + residual; b and residual may be null.
    ggml_tensor * linear(ggml_tensor * w, ggml_tensor * x, ggml_tensor * b, ggml_tensor * residual = nullptr);
    // w·layer_norm(x; gamma, beta) + b, b may be null.
    ggml_tensor * normed(ggml_tensor * w, ggml_tensor * x, ggml_tensor * gamma, ggml_tensor * beta, ggml_tensor * b);

private:
    ggml_context * ctx_;
    bool rows_;
    products::Q8InPlace q8_;
    // The latest norm node, of `norm_in_` by `norm_gamma_`.
    ggml_tensor * norm_of_ = nullptr, * norm_in_ = nullptr, * norm_gamma_ = nullptr;
};

}  // namespace transcribe::blocks
