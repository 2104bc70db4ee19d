/*
 * Builds graph nodes for weight products, choosing for each call between one combined step node
 * and separate ggml nodes. normed() falls back to linear() once it has a norm node.
 */
#include "blocks/step_products.h"

#include "blocks/conformer.h"
#include "blocks/graph_util.h"
#include "products/step_product.h"

namespace transcribe::blocks {

namespace {
constexpr float kNormEps = 1e-5f;
}

ggml_tensor * StepProducts::linear(ggml_tensor * w, ggml_tensor * x, ggml_tensor * b, ggml_tensor * residual) {
    if (rows_ && products::step_product_fits(w, x, q8_)) return products::step_product(ctx_, w, x, b, residual, q8_);
    ggml_tensor * y = blocks::linear(ctx_, w, x, b);
    return residual ? ggml_add(ctx_, residual, y) : y;
}

ggml_tensor * StepProducts::normed(ggml_tensor * w, ggml_tensor * x, ggml_tensor * gamma, ggml_tensor * beta,
                                   ggml_tensor * b) {
    const products::StepNorm n{gamma, beta, kNormEps};
    if (rows_ && products::step_product_fits(w, x, q8_) && products::step_norm_fits(x, n))
        return products::step_product(ctx_, w, x, b, nullptr, q8_, &n);
    if (norm_in_ != x || norm_gamma_ != gamma) {
        norm_of_ = conformer::layer_norm(ctx_, x, gamma, beta);
        norm_in_ = x;
        norm_gamma_ = gamma;
    }
    // linear() tests the fit again, so a product whose norm could not be taken into the node may
    // still become a step node over the normalized input.
    return linear(w, norm_of_, b);
}

}  // namespace transcribe::blocks
