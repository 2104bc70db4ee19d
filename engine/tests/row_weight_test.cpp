// The one-row products of decoder steps: weights kept in the file's
// precision and multiplied with float activations must give the float
// product of the stored values (a scalar reference in doubles), whatever the
// type, the width (tails past whole vectors), the second input, the bias and
// the number of threads sharing the rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "blocks_fixture.h"
#include "products/row_weight.h"

namespace {

using blocks_test::Graph;
using blocks_test::Vec;
using transcribe::products::RowProductWeights;
using transcribe::products::RowWeight;

// y[j] = sum_i w[j][i] x[i] over the values as the file stores them.
std::vector<double> reference(const Vec & stored, const Vec & x, int64_t k, int64_t n) {
    std::vector<double> y(static_cast<size_t>(n));
    for (int64_t j = 0; j < n; ++j) {
        double s = 0;
        for (int64_t i = 0; i < k; ++i) s += double(stored[size_t(j * k + i)]) * x[size_t(i)];
        y[size_t(j)] = s;
    }
    return y;
}

struct Case {
    const char * what;
    ggml_type type, kept;
    int64_t k1, k2;  // widths of the two inputs (k2 0: one input)
    bool bias;
    int threads;
};

TEST(RowProduct, FollowsTheFloatProductOfTheStoredValues) {
    const int64_t n = 67;  // rows not a multiple of any vector or thread count
    const Case cases[] = {
        {"f32, tail past whole vectors", GGML_TYPE_F32, GGML_TYPE_F32, 83, 0, false, 1},
        {"f16, two inputs and a bias", GGML_TYPE_F16, GGML_TYPE_F16, 72, 40, true, 3},
        {"q8_0, two inputs and a bias", GGML_TYPE_Q8_0, GGML_TYPE_Q8_0, 96, 64, true, 3},
        {"q8_0, one block, one thread", GGML_TYPE_Q8_0, GGML_TYPE_Q8_0, 32, 0, false, 1},
        {"q4_0 widened to f32", GGML_TYPE_Q4_0, GGML_TYPE_F32, 64, 0, true, 2},
    };
    std::mt19937 rng(7);
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        Graph g;
        const Vec w1 = blocks_test::random_vec(rng, size_t(c.k1 * n), 0.5f);
        const Vec w2 = blocks_test::random_vec(rng, size_t(std::max<int64_t>(c.k2, 1) * n), 0.5f);
        const Vec x1 = blocks_test::random_vec(rng, size_t(c.k1), 2.0f);
        const Vec x2 = blocks_test::random_vec(rng, size_t(std::max<int64_t>(c.k2, 1)), 2.0f);
        const Vec b = blocks_test::random_vec(rng, size_t(n), 1.0f);

        RowWeight r1, r2;
        std::string error;
        ASSERT_TRUE(transcribe::products::make_row_weight(g.tensor({c.k1, n}, w1, c.type), r1, error)) << error;
        EXPECT_EQ(r1.type, c.kept);
        EXPECT_EQ(r1.k, c.k1);
        EXPECT_EQ(r1.n, n);
        if (c.k2) {
            ASSERT_TRUE(transcribe::products::make_row_weight(g.tensor({c.k2, n}, w2, c.type), r2, error)) << error;
        }
        const RowProductWeights both{&r1, c.k2 ? &r2 : nullptr};

        ggml_tensor * y = transcribe::products::row_product(g.ctx(), both, g.tensor({c.k1}, x1),
                                                            c.k2 ? g.tensor({c.k2}, x2) : nullptr,
                                                            c.bias ? g.tensor({n}, b) : nullptr);
        const Vec got = g.compute({y}, c.threads);

        std::vector<double> want = reference(blocks_test::round_trip(w1, c.type), x1, c.k1, n);
        if (c.k2) {
            const auto second = reference(blocks_test::round_trip(w2, c.type), x2, c.k2, n);
            for (int64_t j = 0; j < n; ++j) want[size_t(j)] += second[size_t(j)];
        }
        if (c.bias)
            for (int64_t j = 0; j < n; ++j) want[size_t(j)] += b[size_t(j)];
        ASSERT_EQ(got.size(), size_t(n));
        for (int64_t j = 0; j < n; ++j)
            EXPECT_NEAR(got[size_t(j)], want[size_t(j)], 1e-4 * (1.0 + std::fabs(want[size_t(j)]))) << "row " << j;
    }
}

// Every kernel this processor can run (plain code, AVX2, AVX-512) gives the
// same products, so the narrower ones are checked here too.
TEST(RowProduct, EveryKernelFollowsTheReference) {
    using transcribe::products::RowKernels;
    const int64_t k = 96, n = 19;
    std::mt19937 rng(3);
    for (ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
        Graph g;
        const Vec w = blocks_test::random_vec(rng, size_t(k * n), 0.5f);
        const Vec x = blocks_test::random_vec(rng, size_t(k), 2.0f);
        RowWeight r;
        std::string error;
        ASSERT_TRUE(transcribe::products::make_row_weight(g.tensor({k, n}, w, type), r, error)) << error;
        const std::vector<double> want = reference(blocks_test::round_trip(w, type), x, k, n);
        for (RowKernels kernels : {RowKernels::plain, RowKernels::avx2, RowKernels::avx512}) {
            if (int(kernels) > int(transcribe::products::row_kernels())) continue;
            SCOPED_TRACE(std::string(ggml_type_name(type)) + " kernels " + std::to_string(int(kernels)));
            Vec got(size_t(n), 0.0f);
            // Rows from 2 on, as a thread's share would start.
            transcribe::products::row_products_with(kernels, r, x.data(), 2, n, got.data());
            EXPECT_EQ(got[0], 0.0f);
            EXPECT_EQ(got[1], 0.0f);
            for (int64_t j = 2; j < n; ++j)
                EXPECT_NEAR(got[size_t(j)], want[size_t(j)], 1e-4 * (1.0 + std::fabs(want[size_t(j)]))) << "row " << j;
        }
    }
}

TEST(RowProduct, RefusesATensorWithoutData) {
    ggml_init_params ip = {ggml_tensor_overhead() * 2, nullptr, true};
    ggml_context * ctx = ggml_init(ip);
    ggml_tensor * t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 4);
    RowWeight r;
    std::string error;
    EXPECT_FALSE(transcribe::products::make_row_weight(t, r, error));
    EXPECT_FALSE(error.empty());
    ggml_free(ctx);
}

}  // namespace
