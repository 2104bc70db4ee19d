// The int8 matrix product: packed Q8_0 weights times quantised activations,
// against two scalar references. The first repeats the product's own
// quantisation in integers, so any slip in packing, tiling, padding rows or
// the zero-point correction shows as a difference far above float rounding;
// the second is the float product of the weights the file holds, which the
// int8 result must follow within the quantisation's error.
#include <gtest/gtest.h>


#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "blocks/graph_util.h"
#include "blocks_fixture.h"
#include "engine_test_support.h"
#include "threadless_child.h"
#include "products/int8_range.h"
#include "loader/pack_weights.h"
#include "products/paths.h"
#include "products/q8_blocks.h"
#include "products/product_op.h"
#include "products/registry.h"

namespace {

using blocks_test::Graph;
using blocks_test::Vec;
using engine_test::ScopedEnv;
using transcribe::products::PackedSet;
using transcribe::products::PackedWeight;

// The product as the int8 path defines it, in scalar code: y[r][j] =
// sx[r] * sw[j] * sum_i (qx[r][i] - zx[r]) * qw[j][i] (+ b[j]).
std::vector<double> integer_reference(const Vec & w_stored, const Vec & x, int64_t k, int64_t n, int64_t rows,
                                      const Vec * bias) {
    std::vector<int8_t> qw(static_cast<size_t>(k * n));
    std::vector<float> sw(static_cast<size_t>(n));
    std::vector<int32_t> sums(static_cast<size_t>(n));
    transcribe::products::quantise_columns(w_stored.data(), k, n, qw.data(), sw.data(), sums.data());
    std::vector<double> y(static_cast<size_t>(rows * n));
    std::vector<uint8_t> qx(static_cast<size_t>(k));
    for (int64_t r = 0; r < rows; ++r) {
        float sx = 0;
        int32_t zx = 0;
        transcribe::products::quantise_row(x.data() + r * k, k, qx.data(), sx, zx);
        for (int64_t j = 0; j < n; ++j) {
            int64_t acc = 0;
            for (int64_t i = 0; i < k; ++i) acc += (int64_t(qx[i]) - zx) * qw[j * k + i];
            y[r * n + j] = double(sx) * sw[j] * double(acc) + (bias ? (*bias)[j] : 0.0);
        }
    }
    return y;
}

std::vector<double> float_reference(const Vec & w_stored, const Vec & x, int64_t k, int64_t n, int64_t rows,
                                    const Vec * bias) {
    std::vector<double> y(static_cast<size_t>(rows * n));
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t j = 0; j < n; ++j) {
            double acc = bias ? (*bias)[j] : 0.0;
            for (int64_t i = 0; i < k; ++i) acc += double(w_stored[j * k + i]) * x[r * k + i];
            y[r * n + j] = acc;
        }
    return y;
}

double largest(const std::vector<double> & v) {
    double m = 0;
    for (double a : v) m = std::max(m, std::fabs(a));
    return m;
}

struct Shape {
    int64_t k, n, t, b;  // x is [k, t, b]
    bool bias;
    bool strided;  // x reaches the product as a transposed view
    int threads;
};

const std::vector<Shape> kShapes = {
    {64, 64, 1, 1, false, false, 1},      // one row: the smallest row class
    {96, 100, 3, 1, true, false, 2},      // k and n off the panel width
    {128, 64, 300, 1, true, false, 3},    // a full row block and a padded tail
    {256, 130, 17, 2, false, false, 4},   // batched rows, three panels for four threads
    {64, 192, 40, 1, true, true, 2},      // strided input rows
    {1024, 256, 513, 1, true, false, 8},  // three row blocks
};

// x as the graph input of shape s: [k, t, b], or the same values stored
// transposed and viewed back.
ggml_tensor * input(Graph & g, const Shape & s, const Vec & x) {
    const int64_t rows = s.t * s.b;
    if (!s.strided) return g.tensor({s.k, s.t, s.b}, x);
    Vec xT(x.size());
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t i = 0; i < s.k; ++i) xT[i * rows + r] = x[r * s.k + i];
    return ggml_transpose(g.ctx(), g.tensor({rows, s.k}, xT));
}

std::string name_of(const Shape & s) {
    char name[96];
    std::snprintf(name, sizeof name, "k%lld n%lld t%lld b%lld", (long long) s.k, (long long) s.n, (long long) s.t,
                  (long long) s.b);
    return name;
}

// One packed product of shape `s`: random weights stored as `type` and
// packed for `kind`, an input with an outlier in its first row and a bias
// (used where the shape has one), through linear() on the packed node.
struct PackedRun {
    Vec w_stored, x, bias;
    Vec got;
};

void run_packed(std::mt19937 & rng, const Shape & s, ggml_type type, transcribe::products::Kind kind,
                const std::string & what, PackedRun & r) {
    const int64_t rows = s.t * s.b;
    Graph g;
    const Vec w = blocks_test::random_vec(rng, size_t(s.k * s.n), 0.5f);
    ggml_tensor * wt = g.tensor({s.k, s.n}, w, type);
    r.w_stored = blocks_test::round_trip(w, type);
    r.x = blocks_test::random_vec(rng, size_t(rows * s.k), 2.0f);
    r.x[0] = 9.0f;
    r.bias = blocks_test::random_vec(rng, size_t(s.n), 1.0f);
    ggml_tensor * xt = input(g, s, r.x);
    PackedSet set;
    std::string error;
    ASSERT_TRUE(set.add(wt, s.k, s.n, error, kind)) << what << ": " << error;
    ggml_tensor * bt = s.bias ? g.tensor({s.n}, r.bias) : nullptr;
    ggml_tensor * y = transcribe::blocks::linear(g.ctx(), wt, xt, bt);
    ASSERT_EQ(y->op, GGML_OP_CUSTOM) << what << ": the packed weight was not used";
    r.got = g.compute({y}, s.threads);
    ASSERT_EQ(y->ne[0], s.n);
    ASSERT_EQ(y->ne[1] * y->ne[2], rows);
}

// The row quantisation runs in vectors of 16 with a scalar tail: every value,
// in the body and the tail, must land where the plain formula puts it, for
// both ranges the int8 product takes (8 bits with VNNI, 7 bits without), and
// the product's own quantiser takes this processor's range.
TEST(Int8Quantise, RowsFollowThePlainFormula) {
    struct Case {
        const char * name;
        int64_t k;
        float lo, hi;  // values drawn in [lo, hi]
    };
    const Case cases[] = {
        {"one value", 1, -1.0f, 1.0f},      {"tail only", 15, -2.0f, 3.0f},    {"one vector", 16, -0.5f, 0.25f},
        {"vector and tail", 17, -4.0f, 1.0f}, {"all positive", 48, 0.5f, 2.0f}, {"all negative", 33, -3.0f, -1.0f},
        {"model width", 1024, -8.0f, 8.0f},
    };
    const int32_t here = transcribe::products::activation_top();
    ASSERT_TRUE(here == 255 || here == 127) << here;
    // 0 stands for the product's own quantiser (this processor's range).
    for (const int32_t given : {255, 127, 0}) {
        const int32_t top = given ? given : here;
        const auto quantise = [given](const float * v, int64_t k, uint8_t * q, float & scale, int32_t & zero) {
            if (given) transcribe::products::quantise_row(v, k, q, scale, zero, given);
            else transcribe::products::quantise_row(v, k, q, scale, zero);
        };
        std::mt19937 rng(7);
        for (const Case & c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", top " + std::to_string(top) + (given ? "" : " (this processor's)"));
            std::uniform_real_distribution<float> d(c.lo, c.hi);
            std::vector<float> v(static_cast<size_t>(c.k));
            for (float & x : v) x = d(rng);
            std::vector<uint8_t> q(v.size(), 77);
            float scale = -1.0f;
            int32_t zero = -1;
            quantise(v.data(), c.k, q.data(), scale, zero);
            const float lo = std::min(0.0f, *std::min_element(v.begin(), v.end()));
            const float hi = std::max(0.0f, *std::max_element(v.begin(), v.end()));
            ASSERT_FLOAT_EQ(scale, (hi - lo) / float(top));
            ASSERT_EQ(zero, std::clamp(static_cast<int32_t>(std::lrint(-lo / scale)), 0, top));
            for (int64_t i = 0; i < c.k; ++i) {
                const double want = std::clamp(std::nearbyint(double(v[i]) * (1.0 / scale)) + zero, 0.0, double(top));
                ASSERT_NEAR(q[i], want, 1.0) << "value " << i;  // float vs double at a rounding midpoint
                ASSERT_LE(q[i], top) << "value " << i;
                // Dequantised, every value is within half a step of the original.
                EXPECT_NEAR((q[i] - zero) * double(scale), v[i], 0.5 * scale + 1e-6) << "value " << i;
            }
        }
        // Zero rows, and rows whose range overflows, keep nothing; a NaN inside a
        // row quantises to 0 (the bottom of the range) without spoiling the rest.
        const int64_t k = 37;
        std::vector<uint8_t> q(k, 9);
        float scale = 1.0f;
        int32_t zero = 1;
        std::vector<float> zeros(k, 0.0f);
        quantise(zeros.data(), k, q.data(), scale, zero);
        EXPECT_EQ(scale, 0.0f);
        EXPECT_EQ(zero, 0);
        EXPECT_TRUE(std::all_of(q.begin(), q.end(), [](uint8_t b) { return b == 0; }));
        std::vector<float> wide(k, 1.0f);
        wide[3] = 3e38f;
        wide[20] = -3e38f;
        quantise(wide.data(), k, q.data(), scale, zero);
        EXPECT_EQ(scale, 0.0f);
        std::vector<float> with_nan(k, 2.0f);
        with_nan[5] = std::nanf("");
        with_nan[30] = std::nanf("");
        with_nan[0] = -2.0f;
        quantise(with_nan.data(), k, q.data(), scale, zero);
        EXPECT_FLOAT_EQ(scale, 4.0f / float(top));
        EXPECT_EQ(q[5], 0);
        EXPECT_EQ(q[30], 0);
        EXPECT_NEAR((q[1] - zero) * double(scale), 2.0, 0.5 * scale + 1e-6);
        EXPECT_NEAR((q[0] - zero) * double(scale), -2.0, 0.5 * scale + 1e-6);
    }
}

TEST(Int8Product, FollowsItsIntegerReferenceAndTheFloatProduct) {
    const std::vector<Shape> & shapes = kShapes;
    std::mt19937 rng(7);
    for (const Shape & s : shapes) {
        const std::string what = name_of(s);
        const int64_t rows = s.t * s.b;
        PackedRun r;
        ASSERT_NO_FATAL_FAILURE(run_packed(rng, s, GGML_TYPE_Q8_0, transcribe::products::Kind::int8, what, r));
        const Vec * b = s.bias ? &r.bias : nullptr;
        const std::vector<double> exact = integer_reference(r.w_stored, r.x, s.k, s.n, rows, b);
        blocks_test::expect_close(r.got, exact, 1e-5 * largest(exact), 1e-5, what + " (integer reference)");
        const std::vector<double> real = float_reference(r.w_stored, r.x, s.k, s.n, rows, b);
        blocks_test::expect_close(r.got, real, 0.03 * largest(real), 0.0, what + " (float product)");
    }
}

// A product whose input is a layer norm normalises inside its conversion,
// and SiLU, a scale and a residual go on inside the product: both against
// the integer reference of the normalised rows with the tail in doubles.
TEST(Int8Product, LayerNormInputsAndTailsFollowTheIntegerReference) {
    struct Case {
        const char * name;
        bool norm, silu;
        float scale;
        bool residual;
        int64_t t;
        int threads;
    };
    const Case cases[] = {
        {"norm input only", true, false, 1.0f, false, 37, 2},
        {"silu tail", false, true, 1.0f, false, 5, 1},
        {"half-step residual", false, false, 0.5f, true, 40, 3},
        {"norm, silu, residual", true, true, 0.5f, true, 300, 4},
    };
    const int64_t k = 96, n = 80;
    const float eps = 1e-5f;
    std::mt19937 rng(11);
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        Graph g;
        const Vec w = blocks_test::random_vec(rng, size_t(k * n), 0.5f);
        ggml_tensor * wt = g.tensor({k, n}, w, GGML_TYPE_Q8_0);
        const Vec w_stored = blocks_test::round_trip(w, GGML_TYPE_Q8_0);
        const Vec x0 = blocks_test::random_vec(rng, size_t(c.t * k), 3.0f);
        const Vec gamma = blocks_test::random_vec(rng, size_t(k), 1.5f);
        const Vec beta = blocks_test::random_vec(rng, size_t(k), 0.5f);
        const Vec bias = blocks_test::random_vec(rng, size_t(n), 1.0f);
        const Vec res = blocks_test::random_vec(rng, size_t(c.t * n), 2.0f);
        PackedSet set;
        std::string error;
        ASSERT_TRUE(set.add(wt, k, n, error)) << error;

        ggml_tensor * x0t = g.tensor({k, c.t}, x0);
        ggml_tensor * xin = x0t;
        Vec xr = x0;  // the rows the product should see
        if (c.norm) {
            xin = ggml_add(g.ctx(), ggml_mul(g.ctx(), ggml_norm(g.ctx(), x0t, eps), g.tensor({k}, gamma)),
                           g.tensor({k}, beta));
            for (int64_t r = 0; r < c.t; ++r) {
                double mean = 0, var = 0;
                for (int64_t i = 0; i < k; ++i) mean += x0[r * k + i];
                mean /= k;
                for (int64_t i = 0; i < k; ++i) var += (x0[r * k + i] - mean) * (x0[r * k + i] - mean);
                const double rstd = 1.0 / std::sqrt(var / k + eps);
                for (int64_t i = 0; i < k; ++i)
                    xr[r * k + i] = float((x0[r * k + i] - mean) * rstd * gamma[i] + beta[i]);
            }
        }
        transcribe::products::Tail tail;
        tail.silu = c.silu;
        tail.scale = c.scale;
        tail.residual = c.residual ? g.tensor({n, c.t}, res) : nullptr;
        ggml_tensor * y = transcribe::products::product(g.ctx(), *transcribe::products::find(wt), xin, g.tensor({n}, bias), tail);
        ASSERT_EQ(y->op, GGML_OP_CUSTOM);
        if (c.norm) {
            ASSERT_EQ(y->src[0]->src[0], x0t) << "the norm was not taken into the conversion";
        }
        const Vec got = g.compute({y}, c.threads);

        std::vector<double> want = integer_reference(w_stored, xr, k, n, c.t, &bias);
        for (size_t i = 0; i < want.size(); ++i) {
            double v = want[i];
            if (c.silu) v = v / (1.0 + std::exp(-v));
            v *= c.scale;
            if (c.residual) v += res[i];
            want[i] = v;
        }
        // Normalising in floats can move a value across a rounding step of
        // the reference's quantisation: a few steps of slack then.
        blocks_test::expect_close(got, want, (c.norm ? 2e-3 : 1e-5) * largest(want), 1e-5, c.name);
    }
}

// A residual the op cannot read row by row (it broadcasts) still lands.
TEST(Int8Product, BroadcastResidualGoesOnAfterTheProduct) {
    Graph g;
    std::mt19937 rng(5);
    const int64_t k = 64, n = 48, t = 6;
    const Vec w = blocks_test::random_vec(rng, size_t(k * n), 0.5f);
    ggml_tensor * wt = g.tensor({k, n}, w, GGML_TYPE_Q8_0);
    const Vec x = blocks_test::random_vec(rng, size_t(t * k), 1.0f);
    const Vec res = blocks_test::random_vec(rng, size_t(n), 1.0f);
    PackedSet set;
    std::string error;
    ASSERT_TRUE(set.add(wt, k, n, error)) << error;
    ggml_tensor * y = transcribe::blocks::linear_residual(g.ctx(), wt, g.tensor({k, t}, x), nullptr,
                                                          g.tensor({n, 1}, res), 2.0f);
    const Vec got = g.compute({y}, 2);
    std::vector<double> want = integer_reference(blocks_test::round_trip(w, GGML_TYPE_Q8_0), x, k, n, t, nullptr);
    for (size_t i = 0; i < want.size(); ++i) want[i] = 2.0 * want[i] + res[i % size_t(n)];
    blocks_test::expect_close(got, want, 1e-5 * largest(want), 1e-5, "broadcast residual");
}

TEST(Int8Product, ZeroRowsGiveTheBiasAndAConstantRowStaysExact) {
    Graph g;
    std::mt19937 rng(3);
    const int64_t k = 64, n = 70;
    const Vec w = blocks_test::random_vec(rng, size_t(k * n), 1.0f);
    ggml_tensor * wt = g.tensor({k, n}, w, GGML_TYPE_Q8_0);
    Vec x(size_t(3 * k), 0.0f);
    for (int64_t i = 0; i < k; ++i) x[size_t(2 * k + i)] = 1.5f;  // row 2 constant, rows 0 and 1 zero
    const Vec bias = blocks_test::random_vec(rng, size_t(n), 1.0f);
    PackedSet set;
    std::string error;
    ASSERT_TRUE(set.add(wt, k, n, error)) << error;
    const Vec got = g.compute({transcribe::blocks::linear(g.ctx(), wt, g.tensor({k, 3}, x), g.tensor({n}, bias))}, 2);
    for (int64_t j = 0; j < n; ++j) {
        EXPECT_EQ(got[size_t(j)], bias[size_t(j)]) << j;
        EXPECT_EQ(got[size_t(n + j)], bias[size_t(j)]) << j;
    }
    // 1.5 maps to the top of the range (255, or 127 without VNNI) with zero
    // point 0: only the weights' rounding remains. Every activation at the top
    // against weights up to 127 is the row whose 16-bit pair sums would
    // saturate if the range were too wide for the processor.
    const std::vector<double> exact =
        integer_reference(blocks_test::round_trip(w, GGML_TYPE_Q8_0), x, k, n, 3, &bias);
    blocks_test::expect_close(got, exact, 1e-5 * largest(exact), 1e-5, "constant row");
}

// Each value of x and w rounded to bfloat16 (half to even), as the bf16
// product multiplies them.
Vec bf16_rounded(const Vec & v) {
    Vec out(v.size());
    for (size_t i = 0; i < v.size(); ++i) out[i] = ggml_bf16_to_fp32(ggml_fp32_to_bf16(v[i]));
    return out;
}

// The float products of F16 weights (bf16 where the processor multiplies
// bfloat16, f32 elsewhere): against the double product of the operands as
// the product rounds them (only float summation order may differ), and within
// that rounding of the float product of the stored weights.
TEST(FloatProducts, FollowTheProductOfRoundedValuesAndTheFloatProduct) {
    using transcribe::products::Kind;
    const struct {
        Kind kind;
        bool needs_bf16;
        Vec (*rounded)(const Vec &);
        double tol;  // relative to the largest value of the float product
    } kinds[] = {
        {Kind::bf16, true, bf16_rounded, 0.01},
        {Kind::f32, false, [](const Vec & v) { return v; }, 1e-5},
    };
    for (const auto & kind_case : kinds)
    for (const Shape & s : kShapes) {
        // Without a bfloat16 product the bf16 row runs the product such a
        // processor takes for F16 weights instead: f32.
        const auto & kc = kind_case.needs_bf16 && !transcribe::products::bf16_native() ? kinds[1] : kind_case;
        std::mt19937 rng(9);
        const std::string what = name_of(s) + (kc.kind == Kind::bf16 ? " bf16" : " f32");
        const int64_t rows = s.t * s.b;
        PackedRun r;
        ASSERT_NO_FATAL_FAILURE(run_packed(rng, s, GGML_TYPE_F16, kc.kind, what, r));
        const Vec * b = s.bias ? &r.bias : nullptr;
        const std::vector<double> exact = float_reference(kc.rounded(r.w_stored), kc.rounded(r.x), s.k, s.n, rows, b);
        blocks_test::expect_close(r.got, exact, 1e-5 * largest(exact), 1e-5, what + " (rounded operands)");
        const std::vector<double> real = float_reference(r.w_stored, r.x, s.k, s.n, rows, b);
        blocks_test::expect_close(r.got, real, kc.tol * largest(real), 0.0, what + " (float product)");
    }
}

// Every packed product (int8 from Q8_0 and from F16 weights, bf16 where the
// processor multiplies bfloat16, f32 from F16 and from Q8_0 weights) on
// widths off every vector and panel width, one output column, one row, and
// on thread counts from one to past the processors and the panels:
// each run must give the one-thread bits (every tile is computed by one
// thread whichever it is) and follow the plain product of the operands as
// the product rounds them.
TEST(PackedProducts, OddShapesAndEveryThreadCountFollowThePlainProduct) {
    using transcribe::products::Kind;
    struct Form {
        const char * what;
        ggml_type type;
        Kind kind;
    };
    std::vector<Form> forms = {
        {"int8 of Q8_0", GGML_TYPE_Q8_0, Kind::int8},
        {"int8 of F16", GGML_TYPE_F16, Kind::int8},
        {"f32 of F16", GGML_TYPE_F16, Kind::f32},
        {"f32 of Q8_0", GGML_TYPE_Q8_0, Kind::f32},
    };
    if (transcribe::products::bf16_native()) forms.push_back({"bf16 of F16", GGML_TYPE_F16, Kind::bf16});
    struct Size {
        int64_t k, n, rows;
    };
    const Size sizes[] = {
        {5, 1, 1},      // one column, one row, a width below one vector
        {80, 3, 2},     // a mel-like width, fewer columns than a panel
        {33, 65, 17},   // one past a block and a panel, a tail row class
        {160, 129, 257},  // a row block and one row, three panels
        {32, 64, 1},    // exactly one block, one panel, one row
    };
    // Past the processors (ggml then runs more threads than there are).
    const int most = std::max(6, int(std::thread::hardware_concurrency())) + 3;
    std::mt19937 rng(41);
    for (const Form & f : forms)
    for (const Size & z : sizes) {
        if (z.k % ggml_blck_size(f.type) != 0) continue;
        const std::string what =
            std::string(f.what) + " k" + std::to_string(z.k) + " n" + std::to_string(z.n) + " rows" + std::to_string(z.rows);
        SCOPED_TRACE(what);
        Graph g;
        const Vec w = blocks_test::random_vec(rng, size_t(z.k * z.n), 0.5f);
        Vec x = blocks_test::random_vec(rng, size_t(z.k * z.rows), 2.0f);
        const Vec bias = blocks_test::random_vec(rng, size_t(z.n), 1.0f);
        ggml_tensor * wt = g.tensor({z.k, z.n}, w, f.type);
        const Vec stored = blocks_test::round_trip(w, f.type);
        PackedSet set;
        std::string error;
        ASSERT_TRUE(set.add(wt, z.k, z.n, error, f.kind)) << error;
        ggml_tensor * y = transcribe::blocks::linear(g.ctx(), wt, g.tensor({z.k, z.rows}, x), g.tensor({z.n}, bias));
        ASSERT_EQ(y->op, GGML_OP_CUSTOM) << "the packed weight was not used";
        std::vector<double> want;
        double tol = 1e-5;
        if (f.kind == Kind::int8) {
            want = integer_reference(stored, x, z.k, z.n, z.rows, &bias);
        } else if (f.kind == Kind::bf16) {
            want = float_reference(bf16_rounded(stored), bf16_rounded(x), z.k, z.n, z.rows, &bias);
        } else {
            want = float_reference(stored, x, z.k, z.n, z.rows, &bias);
        }
        Vec first;
        for (int threads : {1, 2, 3, 4, 5, 6, most}) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            std::fill_n(static_cast<float *>(y->data), z.n * z.rows, NAN);  // what a skipped tile would leave
            const Vec got = g.compute({y}, threads);
            if (threads == 1) {
                blocks_test::expect_close(got, want, tol * (1.0 + largest(want)), tol, what);
                first = got;
            } else {
                ASSERT_EQ(std::memcmp(got.data(), first.data(), got.size() * sizeof(float)), 0)
                    << "another thread count gave other bits";
            }
        }
    }
}

// A load on this process's defaults packs F16 and Q8_0 weights for the
// products the defaults choose (with both packings asked for), and each
// product follows the plain one. The
// next test runs this one again in child processes whose product library is
// held back to older instruction sets.
TEST(PackedProducts, DefaultsPackWhatTheyChoose) {
    using transcribe::products::Kind;
    Graph g;
    std::mt19937 rng(43);
    const int64_t k = 96, n = 70, rows = 5;
    const Vec w = blocks_test::random_vec(rng, size_t(k * n), 0.5f);
    const Vec x = blocks_test::random_vec(rng, size_t(k * rows), 2.0f);
    ggml_tensor * f16 = g.tensor({k, n}, w, GGML_TYPE_F16);
    ggml_tensor * q8 = g.tensor({k, n}, w, GGML_TYPE_Q8_0);
    ggml_tensor * q8_as_int8 = g.tensor({k, n}, w, GGML_TYPE_Q8_0);
    transcribe::BackendPlan plan;
    plan.primary_kind = transcribe::BACKEND_KIND_CPU;
    plan.paths = transcribe::products::default_paths();
    plan.paths.int8 = true;  // asked for on every processor (7-bit activations without VNNI)
    plan.paths.f16 = true;   // whatever the environment's switches say
    std::unique_ptr<PackedSet> set;
    ASSERT_EQ(transcribe::products::pack_weights(
                  plan, {{f16, Kind::bf16}, {q8, Kind::f32, Kind::bf16}, {q8_as_int8}}, "test", set),
              TRANSCRIBE_STATUS_OK);
    ASSERT_TRUE(set);
    ASSERT_EQ(set->count(), 3u);
    for (ggml_tensor * wt : {f16, q8, q8_as_int8}) {
        const PackedWeight * p = transcribe::products::find(wt);
        ASSERT_NE(p, nullptr);
        SCOPED_TRACE(std::string(ggml_type_name(wt->type)) + " packed as kind " + std::to_string(int(p->kind)));
        ggml_tensor * y = transcribe::blocks::linear(g.ctx(), wt, g.tensor({k, rows}, x), nullptr);
        const Vec got = g.compute({y}, 2);
        const Vec stored = blocks_test::round_trip(w, wt->type);
        const std::vector<double> want =
            p->kind == Kind::int8   ? integer_reference(stored, x, k, n, rows, nullptr)
            : p->kind == Kind::bf16 ? float_reference(bf16_rounded(stored), bf16_rounded(x), k, n, rows, nullptr)
                                    : float_reference(stored, x, k, n, rows, nullptr);
        blocks_test::expect_close(got, want, 1e-5 * (1.0 + largest(want)), 1e-5, "packed product");
    }
    // Run as a child of the next test: the mark that it ran to the end.
    if (const char * mark = std::getenv("OSSLER_PACKED_CHILD_MARK")) engine_test::write_bytes(mark, "ran");
}

// The product library's own switch holds it back to an older instruction
// set than the processor has: a load must still pack every weight it
// chooses to pack (for a product the library can run there) instead of
// failing.
TEST(PackedProducts, HeldBackInstructionSetsStillPack) {
    engine_test::TempDir dir;
    for (const char * isa : {"SSE41", "AVX2", "AVX512_CORE", "AVX512_CORE_VNNI"}) {
        SCOPED_TRACE(isa);
        const std::string mark = dir.file(std::string("ran-") + isa);
        ScopedEnv held("ONEDNN_MAX_CPU_ISA", isa);
        ScopedEnv marked("OSSLER_PACKED_CHILD_MARK", mark.c_str());
        EXPECT_TRUE(engine_test::run_program(
            {"/proc/self/exe", "--gtest_filter=PackedProducts.DefaultsPackWhatTheyChoose"}));
        EXPECT_TRUE(std::filesystem::exists(mark)) << "the child ran no test";
    }
}

TEST(Int8Registry, FoundThroughViewsOnlyWhileItsSetLives) {
    Graph g;
    std::mt19937 rng(5);
    const int64_t k = 64, n = 128;
    ggml_tensor * conv = g.tensor({k, n, 1}, blocks_test::random_vec(rng, size_t(k * n), 1.0f), GGML_TYPE_Q8_0);
    ggml_tensor * f16 = g.tensor({k, n}, blocks_test::random_vec(rng, size_t(k * n), 1.0f), GGML_TYPE_F16);
    ggml_tensor * f32 = g.tensor({k, n}, blocks_test::random_vec(rng, size_t(k * n), 1.0f), GGML_TYPE_F32);
    transcribe::BackendPlan plan;
    plan.primary_kind = transcribe::BACKEND_KIND_CPU;
    std::unique_ptr<PackedSet> set;
    // The defaults pack Q8_0 weights only where the int8 product takes 8-bit
    // activations; a load whose paths ask for it gets it on every processor.
    const auto with_int8 = [] {
        transcribe::products::Paths p = transcribe::products::default_paths();
        p.int8 = true;
        return p;
    };
    {
        // Each product has its own switch (read into the plan's paths at
        // load); F32 weights keep their precision.
        ScopedEnv no_bf16("TRANSCRIBE_NO_BF16", "1");
        plan.paths = with_int8();
        ASSERT_EQ(transcribe::products::pack_weights(plan, {conv, f16, f32, nullptr}, "test", set), TRANSCRIBE_STATUS_OK);
        ASSERT_TRUE(set);
        EXPECT_EQ(set->count(), 1u);
        EXPECT_EQ(transcribe::products::find(f16), nullptr);
    }
    using transcribe::products::Kind;
    // F16 weights take the bf16 product where the CPU multiplies bfloat16,
    // else (or when forced) the f32 one.
    const Kind native = transcribe::products::bf16_native() ? Kind::bf16 : Kind::f32;
    for (const Kind want : {native, Kind::f32}) {
        ScopedEnv no_int8("TRANSCRIBE_NO_INT8", "1");
        ScopedEnv force("TRANSCRIBE_F16_AS_F32", want == native ? nullptr : "1");
        plan.paths = transcribe::products::default_paths();
        ASSERT_EQ(transcribe::products::pack_weights(plan, {conv, f16, f32}, "test", set), TRANSCRIBE_STATUS_OK);
        ASSERT_TRUE(set);
        EXPECT_EQ(set->count(), 1u);
        ASSERT_NE(transcribe::products::find(f16), nullptr);
        EXPECT_EQ(transcribe::products::find(f16)->kind, want);
        EXPECT_EQ(transcribe::products::find(conv), nullptr);
    }
    {
        // A weight can ask for the f32 product on every processor, in its
        // F16 and its Q8_0 form alike; one asking for bf16 takes the plan's.
        ScopedEnv no_int8("TRANSCRIBE_NO_INT8", "1");
        plan.paths = transcribe::products::default_paths();
        ASSERT_EQ(transcribe::products::pack_weights(plan, {{f16, Kind::f32, Kind::f32}, {conv, Kind::f32, Kind::f32}},
                                                     "test", set),
                  TRANSCRIBE_STATUS_OK);
        ASSERT_TRUE(set);
        ASSERT_NE(transcribe::products::find(f16), nullptr);
        EXPECT_EQ(transcribe::products::find(f16)->kind, Kind::f32);
        ASSERT_NE(transcribe::products::find(conv), nullptr);
        EXPECT_EQ(transcribe::products::find(conv)->kind, Kind::f32);
        ASSERT_EQ(transcribe::products::pack_weights(plan, {{conv, Kind::bf16, Kind::bf16}}, "test", set),
                  TRANSCRIBE_STATUS_OK);
        ASSERT_NE(transcribe::products::find(conv), nullptr);
        EXPECT_EQ(transcribe::products::find(conv)->kind, native);
    }
    {
        // An F16 weight of an 8-bit model can ask for the int8 product; with
        // int8 off it falls back to the float product.
        plan.paths = with_int8();
        ASSERT_EQ(transcribe::products::pack_weights(plan, {{f16, Kind::int8}}, "test", set), TRANSCRIBE_STATUS_OK);
        ASSERT_TRUE(set);
        ASSERT_NE(transcribe::products::find(f16), nullptr);
        EXPECT_EQ(transcribe::products::find(f16)->kind, Kind::int8);
        ScopedEnv no_int8("TRANSCRIBE_NO_INT8", "1");
        plan.paths = transcribe::products::default_paths();
        ASSERT_EQ(transcribe::products::pack_weights(plan, {{f16, Kind::int8}}, "test", set), TRANSCRIBE_STATUS_OK);
        ASSERT_NE(transcribe::products::find(f16), nullptr);
        EXPECT_EQ(transcribe::products::find(f16)->kind, native);
    }
    {
        // On this processor's defaults it takes the int8 product only with
        // 8-bit activations, and a Q8_0 weight is packed only then.
        plan.paths = transcribe::products::default_paths();
        ASSERT_EQ(transcribe::products::pack_weights(plan, {{f16, Kind::int8}, conv}, "test", set),
                  TRANSCRIBE_STATUS_OK);
        ASSERT_TRUE(set);
        ASSERT_NE(transcribe::products::find(f16), nullptr);
        const bool full = transcribe::products::int8_full_bytes();
        EXPECT_EQ(transcribe::products::find(f16)->kind, full ? Kind::int8 : native);
        EXPECT_EQ(transcribe::products::find(conv) != nullptr, full);
    }
    ScopedEnv no_bf16("TRANSCRIBE_NO_BF16", "1");
    plan.paths = with_int8();
    ASSERT_EQ(transcribe::products::pack_weights(plan, {conv, f16, nullptr}, "test", set), TRANSCRIBE_STATUS_OK);
    ASSERT_TRUE(set);
    ggml_tensor * view = ggml_reshape_2d(g.ctx(), conv, k, n);
    const PackedWeight * p = transcribe::products::find(view);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->k, k);
    EXPECT_EQ(p->n, n);
    EXPECT_EQ(transcribe::products::find(ggml_reshape_2d(g.ctx(), conv, 2 * k, n / 2)), nullptr);  // another shape
    set.reset();
    EXPECT_EQ(transcribe::products::find(view), nullptr);

    // Not on another primary back end.
    plan.primary_kind = transcribe::BACKEND_KIND_VULKAN;
    ASSERT_EQ(transcribe::products::pack_weights(plan, {conv}, "test", set), TRANSCRIBE_STATUS_OK);
    EXPECT_FALSE(set);
}

// Where no thread can be started (a limit on the tasks of a user or a
// container), a load packs its weights on the calling thread instead of
// ending the program. In a child of fork(), whose every new thread asks for
// a stack larger than the address space.
TEST(PackWeights, NoThreadCanStartTheCallerPacksAlone) {
    Graph g;
    std::mt19937 rng(11);
    const int64_t k = 64, n = 96;
    std::vector<transcribe::products::WeightToPack> weights;
    std::vector<const ggml_tensor *> tensors;
    for (int i = 0; i < 6; ++i) {
        tensors.push_back(g.tensor({k, n}, blocks_test::random_vec(rng, size_t(k * n), 1.0f), GGML_TYPE_F16));
        weights.emplace_back(tensors.back(), transcribe::products::Kind::f32);
    }
    transcribe::BackendPlan plan;
    plan.primary_kind = transcribe::BACKEND_KIND_CPU;
    plan.paths = transcribe::products::default_paths();
    int code = -1;
    ASSERT_NO_FATAL_FAILURE(engine_test::exit_code_without_threads(
        [&] {
            std::unique_ptr<PackedSet> set;
            try {
                if (transcribe::products::pack_weights(plan, weights, "test", set) != TRANSCRIBE_STATUS_OK) return 1;
            } catch (...) {
                return 5;
            }
            if (!set) return 1;
            for (const ggml_tensor * t : tensors) {
                if (!transcribe::products::find(t)) return 2;
            }
            return 0;
        },
        code));
    if (code == 4) GTEST_SKIP() << "this system grants a stack of any size";
    EXPECT_EQ(code, 0) << (code == 5 ? "the thread failure left the packing" : "");
}

// The same bytes listed twice (one weight named twice, two views that
// share rows, or one weight viewed in two shapes) are packed from the
// weight's own values, not from the pages packing the first gave back, and
// each listing's product reads them in its own shape. Packed on the calling
// thread alone (a child of fork() where no thread can start), so that the
// order is fixed.
TEST(PackWeights, SharedBytesPackFromTheirOwnValues) {
    using transcribe::products::Kind;
    const int64_t k = 256, n = 1024, rows = 3;
    // A listing reads `rows` rows of `width` values from row `row` (counted
    // in rows of k values); width 2k views the weight as n / 2 longer rows.
    struct Listing {
        int64_t row, rows, width;
    };
    struct Case {
        const char * what;
        Listing first, second;
    } cases[] = {
        {"one weight listed twice", {0, n, k}, {0, n, k}},
        {"two views sharing rows", {0, 3 * n / 4, k}, {n / 4, 3 * n / 4, k}},
        {"one weight in two shapes", {0, n, k}, {0, n / 2, 2 * k}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        Graph g;
        std::mt19937 rng(17);
        const Vec w = blocks_test::random_vec(rng, size_t(k * n), 0.5f);
        const Vec x = blocks_test::random_vec(rng, size_t(2 * k * rows), 1.0f);
        ggml_tensor * all = g.tensor({k, n}, w, GGML_TYPE_F16);
        const Vec stored = blocks_test::round_trip(w, GGML_TYPE_F16);
        const auto view = [&](const Listing & l) {
            if (l.width != k) return ggml_reshape_2d(g.ctx(), all, l.width, l.rows);
            return l.row == 0 && l.rows == n ? all
                                             : ggml_view_2d(g.ctx(), all, k, l.rows, all->nb[1], size_t(l.row) * all->nb[1]);
        };
        ggml_tensor * first = view(c.first);
        ggml_tensor * second = view(c.second);
        transcribe::BackendPlan plan;
        plan.primary_kind = transcribe::BACKEND_KIND_CPU;
        plan.paths = transcribe::products::default_paths();
        plan.paths.f16 = true;
        int code = -1;
        ASSERT_NO_FATAL_FAILURE(engine_test::exit_code_without_threads(
            [&] {
                std::unique_ptr<PackedSet> set;
                try {
                    if (transcribe::products::pack_weights(plan, {{first, Kind::f32}, {second, Kind::f32}}, "test",
                                                           set) != TRANSCRIBE_STATUS_OK ||
                        !set) {
                        return 1;
                    }
                    const struct {
                        ggml_tensor * w;
                        Listing l;
                    } uses[] = {{first, c.first}, {second, c.second}};
                    for (const auto & u : uses) {
                        const Vec xs(x.begin(), x.begin() + u.l.width * rows);
                        ggml_tensor * xt = g.tensor({u.l.width, rows}, xs);
                        const Vec part(stored.begin() + u.l.row * k,
                                       stored.begin() + u.l.row * k + u.l.rows * u.l.width);
                        const std::vector<double> want = float_reference(part, xs, u.l.width, u.l.rows, rows, nullptr);
                        ggml_tensor * y = transcribe::blocks::linear(g.ctx(), u.w, xt, nullptr);
                        const Vec got = g.compute({y}, 1);
                        for (size_t i = 0; i < want.size(); ++i) {
                            if (!(std::fabs(got[i] - want[i]) <= 1e-3 * (1.0 + std::fabs(want[i])))) return 3;
                        }
                        if (y->op != GGML_OP_CUSTOM) return 2;
                    }
                } catch (...) {
                    return 5;
                }
                return 0;
            },
            code));
        if (code == 4) GTEST_SKIP() << "this system grants a stack of any size";
        EXPECT_EQ(code, 0) << (code == 3   ? "a product computed with other values"
                               : code == 2 ? "a listing was left unpacked"
                                           : "");
    }
}

// The defaults a load takes, read anew at every load: the int8 product only
// where it takes 8-bit activations (elsewhere ggml's own Q8_0 product is the
// more accurate), the in-place Q8_0 product only with byte dot products, and
// each switch of the environment turning its path off.
TEST(LoadPaths, DefaultsFollowTheProcessorAndTheSwitches) {
    namespace pr = transcribe::products;
    const bool full = pr::int8_full_bytes();
    const bool rows = pr::q8_kernels() == pr::Q8Kernels::vnni;
    const struct {
        const char * set;  // the switch set, or none
        bool int8, f16, q8, fixed_steps;
    } cases[] = {
        {nullptr, full, true, rows, true},
        {"TRANSCRIBE_NO_INT8", false, true, rows, true},
        {"TRANSCRIBE_NO_BF16", full, false, rows, true},
        {"TRANSCRIBE_NO_Q8_ROWS", full, true, false, true},
        {"TRANSCRIBE_REBUILT_STEPS", full, true, rows, false},
    };
    const char * const switches[] = {"TRANSCRIBE_NO_INT8", "TRANSCRIBE_NO_BF16", "TRANSCRIBE_NO_Q8_ROWS",
                                     "TRANSCRIBE_REBUILT_STEPS"};
    for (const auto & c : cases) {
        SCOPED_TRACE(c.set ? c.set : "no switch");
        std::vector<std::unique_ptr<ScopedEnv>> env;
        for (const char * name : switches)
            env.push_back(std::make_unique<ScopedEnv>(name, c.set && std::string(c.set) == name ? "1" : nullptr));
        const pr::Paths p = pr::default_paths();
        EXPECT_EQ(p.int8, c.int8);
        EXPECT_EQ(p.f16, c.f16);
        EXPECT_EQ(p.q8.on, c.q8);
        EXPECT_EQ(p.q8.kernels, pr::q8_kernels());
        EXPECT_TRUE(p.step_products);
        EXPECT_EQ(p.fixed_steps, c.fixed_steps);
    }
}

}  // namespace
