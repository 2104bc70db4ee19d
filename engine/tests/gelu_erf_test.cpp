// The fast exact GELU: its erf against the double-precision one over the
// whole float range that matters, and the graph operation against plain
// loops on sizes that do not split evenly over the threads.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "runtime/gelu_erf.h"

namespace {

// For large positive x the erf is 1 and this gives x; for large negative x it is -1 and this gives
// 0.
double gelu_ref(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }

TEST(GeluErf, ErfAndGeluStayWithinTheirBounds) {
    double worst_erf = 0, worst_gelu = 0;
    std::vector<float> x, y;
    // A step of 1/4096 is a power of two, so every v is exact in both double and float. The sum
    // does not drift and 12.0 itself is included: 24 * 4096 + 1 = 98305 points.
    for (double v = -12.0; v <= 12.0; v += 1.0 / 4096) x.push_back(static_cast<float>(v));
    for (float v : {0.0f, -0.0f, 1e-30f, -1e-30f, 3.99999f, 4.00001f, -3.99999f, -4.00001f, 1e6f, -1e6f}) x.push_back(v);
    y.resize(x.size());
    transcribe::gelu_erf_rows(x.data(), y.data(), static_cast<int64_t>(x.size()));
    for (size_t i = 0; i < x.size(); ++i) {
        const double v = x[i];
        // The erf is given x itself, not x / sqrt(2) as inside the GELU, so it is checked over the
        // full sweep and at 1e6.
        worst_erf = std::max(worst_erf, std::fabs(transcribe::gelu_erf_approx_erf(x[i]) - std::erf(v)));
        // Relative to max(1, |x|): far from 0 the GELU is x or 0 within float.
        worst_gelu = std::max(worst_gelu, std::fabs(y[i] - gelu_ref(v)) / std::max(1.0, std::fabs(v)));
    }
    EXPECT_LT(worst_erf, 5e-7);
    EXPECT_LT(worst_gelu, 5e-7);
    // In place gives the same values.
    std::vector<float> z = x;
    // Input and output are the same buffer here. The comparison uses float ==, so 0 and -0 count
    // as equal.
    transcribe::gelu_erf_rows(z.data(), z.data(), static_cast<int64_t>(z.size()));
    EXPECT_EQ(z, y);
}

TEST(GeluErf, GraphOperationMatchesTheRowsOnAnyThreadCount) {
    struct Case {
        int64_t n0, n1;
        int threads;
        bool on_cpu;
    };
    // 1x1 has fewer elements than threads, and 11 rows do not divide by 3. The last case repeats
    // 37x11 with on_cpu off.
    const Case cases[] = {{1, 1, 4, true}, {37, 11, 3, true}, {288, 416, 8, true}, {5, 3, 1, true}, {37, 11, 3, false}};
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ASSERT_NE(cpu, nullptr);
    for (const Case & c : cases) {
        SCOPED_TRACE(::testing::Message() << c.n0 << "x" << c.n1 << " threads " << c.threads);
        // no_alloc is true, so the context holds only tensor and graph records.
        ggml_init_params ip = {ggml_graph_overhead() + 8 * ggml_tensor_overhead(), nullptr, true};
        ggml_context * ctx = ggml_init(ip);
        ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.n0, c.n1);
        ggml_tensor * y = transcribe::gelu_erf(ctx, x, c.on_cpu);
        EXPECT_EQ(y->op == GGML_OP_MAP_CUSTOM1, c.on_cpu);
        ggml_cgraph * g = ggml_new_graph(ctx);
        ggml_build_forward_expand(g, y);
        // Gives data to the tensors already in ctx, so it must follow the graph building and
        // precede the first tensor set.
        ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
        ASSERT_NE(buf, nullptr);
        std::vector<float> in(static_cast<size_t>(c.n0 * c.n1)), want(in.size()), got(in.size());
        for (size_t i = 0; i < in.size(); ++i) in[i] = 6.0f * std::sin(0.7f * static_cast<float>(i));
        ggml_backend_tensor_set(x, in.data(), 0, ggml_nbytes(x));
        ggml_backend_cpu_set_n_threads(cpu, c.threads);
        ASSERT_EQ(ggml_backend_graph_compute(cpu, g), GGML_STATUS_SUCCESS);
        ggml_backend_tensor_get(y, got.data(), 0, ggml_nbytes(y));
        for (size_t i = 0; i < in.size(); ++i) {
            // The tolerance is 5e-6 up to |x| = 1 and grows to 3e-5 at |x| = 6.
            ASSERT_NEAR(got[i], gelu_ref(in[i]), 5e-6 * std::max(1.0f, std::fabs(in[i]))) << "at " << i;
        }
        ggml_backend_buffer_free(buf);
        ggml_free(ctx);
    }
    ggml_backend_free(cpu);
}

}  // namespace
