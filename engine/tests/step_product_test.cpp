// The product node of decoder steps: F16 or Q8_0 weights read in place times
// one float row (or its layer norm), plus the bias and the residual, must give
// the product of the stored values (a reference in doubles; Q8_0 activations
// quantised as ggml's own product quantises them) plus both, whatever the width (tails
// past whole vectors and blocks), the rows (not a multiple of a chunk or of
// the threads) and the threads sharing the rows; and every run of the graph,
// on any number of threads, computes every row again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "blocks_fixture.h"
#include "products/step_product.h"

namespace {

using blocks_test::Graph;
using blocks_test::Vec;
namespace pr = transcribe::products;

// The activations as the product sees them: floats for F16 weights, ggml's
// own Q8_0 rounding for Q8_0 ones.
Vec activations_seen(const Vec & x, ggml_type type) {
    return type == GGML_TYPE_Q8_0 ? blocks_test::q8_activations(x) : x;
}

// (x - mean) / sqrt(variance + eps) * gamma + beta, in doubles, as floats.
Vec layer_norm(const Vec & x, const Vec & gamma, const Vec & beta, double eps) {
    const engine_test::Vec y = engine_test::layer_norm(engine_test::Vec(x.begin(), x.end()), gamma, beta, eps);
    return Vec(y.begin(), y.end());
}

std::vector<double> reference(const Vec & w, const Vec & x, const Vec & bias, const Vec & residual, int64_t k,
                              int64_t n, ggml_type type) {
    const Vec ws = blocks_test::round_trip(w, type);
    const Vec xs = activations_seen(x, type);
    std::vector<double> y(static_cast<size_t>(n));
    for (int64_t j = 0; j < n; ++j) {
        double s = 0;
        for (int64_t i = 0; i < k; ++i) s += double(ws[size_t(j * k + i)]) * xs[size_t(i)];
        if (!bias.empty()) s += bias[size_t(j)];
        if (!residual.empty()) s += residual[size_t(j)];
        y[size_t(j)] = s;
    }
    return y;
}

void expect_near(const Vec & got, const std::vector<double> & want, double tol = 2e-5) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t j = 0; j < want.size(); ++j) ASSERT_NEAR(got[j], want[j], tol * (1.0 + std::fabs(want[j]))) << "row " << j;
}

struct Case {
    const char * what;
    ggml_type type;
    int64_t k, n;
    bool bias, residual, norm;
    int threads;
};

const Case kCases[] = {
    {"f16, a tail past whole vectors, one row", GGML_TYPE_F16, 83, 1, false, false, false, 1},
    {"f16, bias and residual, rows odd for 3 threads", GGML_TYPE_F16, 512, 1031, true, true, false, 3},
    {"f16, residual only, two threads", GGML_TYPE_F16, 96, 67, false, true, false, 2},
    {"f16, more threads than chunks", GGML_TYPE_F16, 64, 5, true, false, false, 3},
    {"f16, normed input with a tail, bias, 3 threads", GGML_TYPE_F16, 83, 301, true, false, true, 3},
    {"f16, normed input, residual, one thread", GGML_TYPE_F16, 512, 64, false, true, true, 1},
    {"q8_0, one block, one thread", GGML_TYPE_Q8_0, 32, 7, false, false, false, 1},
    {"q8_0, odd blocks, bias and residual, 3 threads", GGML_TYPE_Q8_0, 224, 1031, true, true, false, 3},
    {"q8_0, bias only, rows not a multiple of 4", GGML_TYPE_Q8_0, 512, 67, true, false, false, 2},
    {"q8_0, normed input, everything, 2 threads", GGML_TYPE_Q8_0, 256, 97, true, true, true, 2},
};

// Q8_0 weights run through every kernel this processor has (the plain one
// on every processor), F16 ones through the widest half-row kernels.
TEST(StepProduct, FollowsTheProductOfTheStoredValuesWithBiasAndResidual) {
    for (pr::Q8Kernels kernels : {pr::Q8Kernels::plain, pr::Q8Kernels::vnni})
    for (const Case & c : kCases) {
        if (int(kernels) > int(pr::q8_kernels())) continue;  // the processor has no such kernels
        if (kernels != pr::Q8Kernels::plain && c.type != GGML_TYPE_Q8_0) continue;  // F16 rows ran already
        std::mt19937 rng(23);
        SCOPED_TRACE(std::string(c.what) + (kernels == pr::Q8Kernels::plain ? "" : ", byte dot products"));
        const pr::Q8InPlace q8{true, kernels};
        Graph g;
        const Vec w = blocks_test::random_vec(rng, size_t(c.k * c.n), 0.5f);
        const Vec x = blocks_test::random_vec(rng, size_t(c.k), 2.0f);
        const Vec bias = c.bias ? blocks_test::random_vec(rng, size_t(c.n), 1.0f) : Vec{};
        const Vec residual = c.residual ? blocks_test::random_vec(rng, size_t(c.n), 3.0f) : Vec{};
        ggml_tensor * wt = g.tensor({c.k, c.n}, w, c.type);
        ggml_tensor * xt = g.tensor({c.k}, x);
        ASSERT_TRUE(pr::step_product_fits(wt, xt, q8));
        EXPECT_EQ(pr::step_product_fits(wt, xt, pr::Q8InPlace{}), c.type == GGML_TYPE_F16)
            << "Q8_0 weights are read in place only when the model's paths say so";
        pr::StepNorm norm;
        Vec seen = x;
        if (c.norm) {
            const Vec gamma = blocks_test::random_vec(rng, size_t(c.k), 1.0f);
            const Vec beta = blocks_test::random_vec(rng, size_t(c.k), 0.5f);
            norm = pr::StepNorm{g.tensor({c.k}, gamma), g.tensor({c.k}, beta), 1e-5f};
            ASSERT_TRUE(pr::step_norm_fits(xt, norm));
            seen = layer_norm(x, gamma, beta, 1e-5);
        }
        ggml_tensor * y = pr::step_product(g.ctx(), wt, xt, c.bias ? g.tensor({c.n}, bias) : nullptr,
                                           c.residual ? g.tensor({c.n}, residual) : nullptr, q8, c.norm ? &norm : nullptr);
        ASSERT_EQ(y->ne[0], c.n);
        EXPECT_TRUE(pr::is_step_product(y));
        // A normed row rounds to the Q8_0 activations' bytes a little
        // differently from the reference's: one step of a byte in a few values.
        const double tol = c.norm && c.type == GGML_TYPE_Q8_0 ? 2e-2 : 2e-5;
        expect_near(g.compute({y}, c.threads), reference(w, seen, bias, residual, c.k, c.n, c.type), tol);
    }
}

// The threads claim the rows chunk by chunk: the same node run again, by
// another number of threads, computes every row again.
TEST(StepProduct, EveryRunOfTheGraphComputesEveryRow) {
    std::mt19937 rng(29);
    Graph g;
    const int64_t k = 64, n = 1000;
    const Vec w = blocks_test::random_vec(rng, size_t(k * n), 0.5f);
    const Vec x = blocks_test::random_vec(rng, size_t(k), 2.0f);
    const Vec residual = blocks_test::random_vec(rng, size_t(n), 1.0f);
    ggml_tensor * y = pr::step_product(g.ctx(), g.tensor({k, n}, w, GGML_TYPE_F16), g.tensor({k}, x), nullptr,
                                       g.tensor({n}, residual), pr::Q8InPlace{});
    const std::vector<double> want = reference(w, x, {}, residual, k, n, GGML_TYPE_F16);
    for (int threads : {1, 2, 3, 2, 4, 1}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        std::fill_n(static_cast<float *>(y->data), n, NAN);  // what a skipped row would leave
        expect_near(g.compute({y}, threads), want);
    }
}

// Operands the node cannot read in place are left to ggml's product.
TEST(StepProduct, TakesOnlyWeightsItReadsInPlace) {
    Graph g;
    const Vec w(64 * 4, 0.5f), x(64, 1.0f), two(128, 1.0f);
    const pr::Q8InPlace q8{true, pr::Q8Kernels::plain};
    EXPECT_FALSE(pr::step_product_fits(g.tensor({64, 4}, w), g.tensor({64}, x), q8)) << "F32 weights";
    EXPECT_FALSE(pr::step_product_fits(g.tensor({64, 4}, w, GGML_TYPE_Q4_0), g.tensor({64}, x), q8)) << "Q4_0 weights";
    EXPECT_FALSE(pr::step_product_fits(g.tensor({64, 4}, w, GGML_TYPE_F16), g.tensor({64, 2}, two), q8)) << "two rows";
    EXPECT_FALSE(pr::step_product_fits(g.tensor({64, 4}, w, GGML_TYPE_F16), g.tensor({32}, Vec(32, 1.0f)), q8))
        << "width differs";
    EXPECT_TRUE(pr::step_product_fits(g.tensor({64, 4}, w, GGML_TYPE_F16), g.tensor({64}, x), q8));
    EXPECT_TRUE(pr::step_product_fits(g.tensor({64, 4}, w, GGML_TYPE_Q8_0), g.tensor({64}, x), q8));
    EXPECT_FALSE(pr::step_product_fits(g.tensor({64, 4}, w, GGML_TYPE_Q8_0), g.tensor({64}, x), pr::Q8InPlace{}))
        << "Q8_0 with the in-place product off";
}

}  // namespace
