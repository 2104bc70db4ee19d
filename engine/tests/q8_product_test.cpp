// Products on Q8_0 weights read in place: one activation row (a decoder step)
// or many (a prefill), quantised to blocks of 32 as ggml's own product does,
// must give the product of the stored weights with the quantised activations
// (a plain reference in doubles), whatever the widths (an odd number of blocks
// takes the one-block tail), the number of rows on either side (tails past
// whole tiles and groups of 16) and the threads sharing the weight rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "blocks/graph_util.h"
#include "blocks_fixture.h"
#include "products/q8_blocks.h"
#include "products/q8_product.h"

namespace {

using blocks_test::Graph;
using blocks_test::Vec;
namespace pr = transcribe::products;

// y[r][j] = sum_i w[j][i] x[r][i] over weights and activations as Q8_0 holds them.
std::vector<double> reference(const Vec & w, const Vec & x, int64_t k, int64_t n, int64_t m) {
    const Vec ws = blocks_test::round_trip(w, GGML_TYPE_Q8_0);
    std::vector<double> y(static_cast<size_t>(n * m));
    for (int64_t r = 0; r < m; ++r) {
        const Vec xr(x.begin() + r * k, x.begin() + (r + 1) * k);
        const Vec xs = blocks_test::q8_activations(xr);
        for (int64_t j = 0; j < n; ++j) {
            double s = 0;
            for (int64_t i = 0; i < k; ++i) s += double(ws[size_t(j * k + i)]) * xs[size_t(i)];
            y[size_t(r * n + j)] = s;
        }
    }
    return y;
}

void expect_near(const Vec & got, const std::vector<double> & want, int64_t n) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
        ASSERT_NEAR(got[i], want[i], 2e-5 * (1.0 + std::fabs(want[i]))) << "row " << i / n << " column " << i % n;
}

struct Shape {
    const char * what;
    int64_t k, n, m;
    int threads;
};

const Shape kShapes[] = {
    {"one block, one weight row, one activation row", 32, 1, 1, 1},
    {"odd blocks, rows not a multiple of the tile or the threads", 96, 67, 1, 3},
    {"a step's width over two threads", 1024, 38, 1, 2},
    {"three activation rows (one partial group)", 160, 21, 3, 2},
    {"one whole group of 16", 64, 9, 16, 1},
    {"a group and one row past it, odd blocks", 224, 13, 17, 3},
    {"more threads than weight rows", 64, 2, 5, 4},
    {"prefill-like, 40 rows", 512, 35, 40, 2},
};

TEST(Q8Product, FollowsThePlainProductOfTheQuantisedValues) {
    std::mt19937 rng(11);
    for (const Shape & c : kShapes) {
        SCOPED_TRACE(c.what);
        Graph g;
        const Vec w = blocks_test::random_vec(rng, size_t(c.k * c.n), 0.5f);
        const Vec x = blocks_test::random_vec(rng, size_t(c.k * c.m), 2.0f);
        ggml_tensor * wt = g.tensor({c.k, c.n}, w, GGML_TYPE_Q8_0);
        ggml_tensor * xt = g.tensor({c.k, c.m}, x);
        ASSERT_TRUE(pr::q8_product_fits(wt, xt));
        ggml_tensor * y = pr::q8_product(g.ctx(), wt, xt);
        ASSERT_EQ(y->ne[0], c.n);
        ASSERT_EQ(y->ne[1], c.m);
        expect_near(g.compute({y}, c.threads), reference(w, x, c.k, c.n, c.m), c.n);
    }
}

// The threads claim the rows chunk by chunk: the same node run again, by
// another number of threads, computes every row again (each run's claims
// start afresh), and a node whose rows are far more than one chunk per thread
// is shared out whole.
TEST(Q8Product, EveryRunOfTheGraphComputesEveryRow) {
    std::mt19937 rng(17);
    struct Case {
        const char * what;
        int64_t k, n, m;
    } cases[] = {
        {"a step, many chunks a thread", 64, 1000, 1},
        {"a prefill, rows not a multiple of a chunk", 96, 301, 5},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        Graph g;
        const Vec w = blocks_test::random_vec(rng, size_t(c.k * c.n), 0.5f);
        const Vec x = blocks_test::random_vec(rng, size_t(c.k * c.m), 2.0f);
        ggml_tensor * y = pr::q8_product(g.ctx(), g.tensor({c.k, c.n}, w, GGML_TYPE_Q8_0), g.tensor({c.k, c.m}, x));
        const std::vector<double> want = reference(w, x, c.k, c.n, c.m);
        for (int threads : {1, 2, 3, 2, 4, 1}) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            std::fill_n(static_cast<float *>(y->data), c.n * c.m, NAN);  // what a skipped row would leave
            expect_near(g.compute({y}, threads), want, c.n);
        }
    }
}

// Every kernel the processor runs (plain code, byte dot products) gives the
// same products over a share of the weight rows that starts inside.
TEST(Q8Product, EveryKernelFollowsTheReference) {
    std::mt19937 rng(5);
    for (const Shape & c : kShapes) {
        Graph g;
        const Vec w = blocks_test::random_vec(rng, size_t(c.k * c.n), 0.5f);
        const Vec x = blocks_test::random_vec(rng, size_t(c.k * c.m), 2.0f);
        ggml_tensor * wt = g.tensor({c.k, c.n}, w, GGML_TYPE_Q8_0);
        pr::Q8Acts acts;
        pr::quantise_acts(x.data(), c.k, c.m, c.k, acts);
        const pr::Q8Rows rows{static_cast<const uint8_t *>(wt->data), c.k, c.n};
        const std::vector<double> want = reference(w, x, c.k, c.n, c.m);
        const int64_t j0 = c.n > 1 ? 1 : 0;
        for (pr::Q8Kernels kernels : {pr::Q8Kernels::plain, pr::Q8Kernels::vnni}) {
            if (int(kernels) > int(pr::q8_kernels())) continue;
            SCOPED_TRACE(std::string(c.what) + ", kernels " + std::to_string(int(kernels)));
            Vec got(size_t(c.n * c.m), -7.0f);
            pr::q8_products_with(kernels, rows, acts, j0, c.n, got.data(), c.n);
            for (int64_t r = 0; r < c.m; ++r) {
                for (int64_t j = 0; j < c.n; ++j) {
                    const size_t i = size_t(r * c.n + j);
                    if (j < j0) {
                        EXPECT_EQ(got[i], -7.0f) << "a row outside the share was written";
                    } else {
                        ASSERT_NEAR(got[i], want[i], 2e-5 * (1.0 + std::fabs(want[i]))) << "row " << r << " column " << j;
                    }
                }
            }
        }
    }
}

// A row's product does not depend on the rows beside it: one activation row
// alone gives the same bits as within many (a batch of steps equals the
// steps one by one).
TEST(Q8Product, OneRowAloneEqualsItsRowAmongMany) {
    std::mt19937 rng(9);
    for (const Shape & c : kShapes) {
        if (c.m < 2) continue;
        SCOPED_TRACE(c.what);
        Graph g;
        const Vec w = blocks_test::random_vec(rng, size_t(c.k * c.n), 0.5f);
        const Vec x = blocks_test::random_vec(rng, size_t(c.k * c.m), 2.0f);
        ggml_tensor * wt = g.tensor({c.k, c.n}, w, GGML_TYPE_Q8_0);
        const pr::Q8Rows rows{static_cast<const uint8_t *>(wt->data), c.k, c.n};
        for (pr::Q8Kernels kernels : {pr::Q8Kernels::plain, pr::Q8Kernels::vnni}) {
            if (int(kernels) > int(pr::q8_kernels())) continue;
            pr::Q8Acts many;
            pr::quantise_acts(x.data(), c.k, c.m, c.k, many);
            Vec all(size_t(c.n * c.m));
            pr::q8_products_with(kernels, rows, many, 0, c.n, all.data(), c.n);
            for (int64_t r = 0; r < c.m; ++r) {
                pr::Q8Acts one;
                pr::quantise_acts(x.data() + r * c.k, c.k, 1, c.k, one);
                Vec alone(size_t(c.n));
                pr::q8_products_with(kernels, rows, one, 0, c.n, alone.data(), c.n);
                for (int64_t j = 0; j < c.n; ++j)
                    ASSERT_EQ(alone[size_t(j)], all[size_t(r * c.n + j)]) << "kernels " << int(kernels) << " row " << r
                                                                           << " column " << j;
            }
        }
    }
}

// A Q8_0 block may hold the byte -128 (the format allows it, though ggml's
// own quantiser never writes it): every kernel, one activation row or many,
// must multiply it as -128 against activations of either sign, as ggml's own
// product and the plain reference do.
TEST(Q8Product, WeightBytesOfMinus128KeepTheirSign) {
    struct Case {
        const char * what;
        int64_t k, n, m;
    } cases[] = {
        {"one row, one block (the single-row tail)", 32, 1, 1},
        {"one row, two blocks, four weight rows at once", 64, 4, 1},
        {"one row, odd blocks, rows past a group of four", 96, 7, 1},
        {"many rows", 64, 5, 3},
    };
    std::mt19937 rng(31);
    for (const Case & c : cases) {
        Graph g;
        const Vec w = blocks_test::random_vec(rng, size_t(c.k * c.n), 0.5f);
        Vec x = blocks_test::random_vec(rng, size_t(c.k * c.m), 2.0f);
        ggml_tensor * wt = g.tensor({c.k, c.n}, w, GGML_TYPE_Q8_0);
        // Every fourth byte of every block -128, each against a negative
        // activation (the other activations keep their random signs).
        auto * bytes = static_cast<uint8_t *>(wt->data);
        const int64_t blocks = c.n * c.k / 32;
        for (int64_t b = 0; b < blocks; ++b)
            for (int i = 0; i < 32; i += 4) bytes[b * 34 + 2 + i] = 0x80;
        for (int64_t r = 0; r < c.m; ++r)
            for (int64_t i = 0; i < c.k; i += 4) x[size_t(r * c.k + i)] = -std::fabs(x[size_t(r * c.k + i)]) - 0.5f;
        Vec stored(size_t(c.k * c.n));
        ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float(wt->data, stored.data(), c.k * c.n);
        std::vector<double> want(size_t(c.n * c.m));
        for (int64_t r = 0; r < c.m; ++r) {
            const Vec xs = blocks_test::q8_activations(Vec(x.begin() + r * c.k, x.begin() + (r + 1) * c.k));
            for (int64_t j = 0; j < c.n; ++j) {
                double s = 0;
                for (int64_t i = 0; i < c.k; ++i) s += double(stored[size_t(j * c.k + i)]) * xs[size_t(i)];
                want[size_t(r * c.n + j)] = s;
            }
        }
        ggml_tensor * xt = g.tensor({c.k, c.m}, x);
        ggml_tensor * plain = ggml_mul_mat(g.ctx(), wt, xt);
        ggml_prec_set_acc(plain, GGML_PREC_F32);
        {
            SCOPED_TRACE(std::string(c.what) + ", ggml's product");
            expect_near(g.compute({plain}, 1), want, c.n);
        }
        pr::Q8Acts acts;
        pr::quantise_acts(x.data(), c.k, c.m, c.k, acts);
        const pr::Q8Rows rows{static_cast<const uint8_t *>(wt->data), c.k, c.n};
        for (pr::Q8Kernels kernels : {pr::Q8Kernels::plain, pr::Q8Kernels::vnni}) {
            if (int(kernels) > int(pr::q8_kernels())) continue;
            SCOPED_TRACE(std::string(c.what) + ", kernels " + std::to_string(int(kernels)));
            Vec got(size_t(c.n * c.m));
            pr::q8_products_with(kernels, rows, acts, 0, c.n, got.data(), c.n);
            expect_near(got, want, c.n);
        }
    }
}

// What the node cannot take goes through ggml's own product, with the same
// result shape.
TEST(Q8Product, OtherOperandsKeepTheGeneralProduct) {
    std::mt19937 rng(2);
    Graph g;
    const int64_t k = 64, n = 5;
    const Vec w = blocks_test::random_vec(rng, size_t(k * n), 0.5f);
    const Vec x = blocks_test::random_vec(rng, size_t(k * 2), 1.0f);
    ggml_tensor * f16 = g.tensor({k, n}, w, GGML_TYPE_F16);
    ggml_tensor * q8 = g.tensor({k, n}, w, GGML_TYPE_Q8_0);
    ggml_tensor * xt = g.tensor({k, 2}, x);
    EXPECT_FALSE(pr::q8_product_fits(f16, xt));
    EXPECT_FALSE(pr::q8_product_fits(q8, ggml_transpose(g.ctx(), xt)));
    EXPECT_TRUE(pr::q8_product_fits(q8, xt));
    const pr::Q8InPlace on{true, pr::q8_kernels()};
    EXPECT_EQ(transcribe::blocks::weight_matmul(g.ctx(), f16, xt, on)->op, GGML_OP_MUL_MAT);
    EXPECT_EQ(transcribe::blocks::weight_matmul(g.ctx(), q8, xt, pr::Q8InPlace{})->op, GGML_OP_MUL_MAT)
        << "the in-place product off: ggml's";
    ggml_tensor * y = transcribe::blocks::weight_matmul(g.ctx(), q8, xt, on);
    EXPECT_TRUE(pr::is_q8_product(y));
    expect_near(g.compute({y}, 2), reference(w, x, k, n, 2), n);
}

}  // namespace
