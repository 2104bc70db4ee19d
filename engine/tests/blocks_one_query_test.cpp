// One query row per head over a cache (a decoder step): the CPU node against
// a scalar softmax attention in doubles, on views laid out as the decoders'
// caches are (a row holds every head), with head widths that leave a tail
// past whole vectors, a single cached position, and heads shared by threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "blocks/one_query_attention.h"
#include "blocks_fixture.h"

namespace {

using blocks_test::Graph;
using blocks_test::Vec;

struct Case {
    const char * what;
    int64_t hd, H, n;
    int threads;
};

TEST(OneQueryAttention, FollowsTheScalarSoftmaxAttention) {
    const Case cases[] = {
        {"head of 36 (a tail), 416 positions", 36, 8, 416, 1},
        {"head of 64, heads shared by 3 threads", 64, 5, 37, 3},
        {"one cached position", 20, 2, 1, 2},
    };
    std::mt19937 rng(11);
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        const int64_t d = c.hd * c.H;
        Graph g;
        const Vec qv = blocks_test::random_vec(rng, size_t(d), 1.5f);
        const Vec kv = blocks_test::random_vec(rng, size_t(d * c.n), 1.5f);
        const Vec vv = blocks_test::random_vec(rng, size_t(d * c.n), 1.0f);
        ggml_tensor * qt = g.tensor({d}, qv);
        ggml_tensor * kt = g.tensor({d, c.n}, kv);
        ggml_tensor * vt = g.tensor({d, c.n}, vv);
        // [hd, 1, H] and [hd, n, H] views, as the decoders' graphs hand them over.
        const size_t f = sizeof(float);
        ggml_tensor * q = ggml_view_3d(g.ctx(), qt, c.hd, 1, c.H, d * f, c.hd * f, 0);
        ggml_tensor * k = ggml_view_3d(g.ctx(), kt, c.hd, c.n, c.H, d * f, c.hd * f, 0);
        ggml_tensor * v = ggml_view_3d(g.ctx(), vt, c.hd, c.n, c.H, d * f, c.hd * f, 0);
        ASSERT_TRUE(transcribe::blocks::one_query_attention_fits(q, k, v));
        const float scale = 1.0f / std::sqrt(float(c.hd));
        const Vec got = g.compute({transcribe::blocks::one_query_attention(g.ctx(), q, k, v, scale)}, c.threads);
        ASSERT_EQ(got.size(), size_t(d));
        const std::vector<double> want = blocks_test::one_query_attend(qv, kv, vv, d, c.H, c.n, scale);
        for (int64_t h = 0; h < c.H; ++h) {
            for (int64_t i = 0; i < c.hd; ++i) {
                const size_t at = size_t(h * c.hd + i);
                EXPECT_NEAR(got[at], want[at], 1e-5) << "head " << h << " value " << i;
            }
        }
    }
}

TEST(OneQueryAttention, LeavesWhatItCannotTakeToTheGeneralPath) {
    Graph g;
    ggml_tensor * q2 = g.tensor({8, 2, 2}, Vec(32, 0.5f));  // two query rows
    ggml_tensor * k = g.tensor({8, 3, 2}, Vec(48, 0.5f));
    ggml_tensor * k16 = g.tensor({8, 3, 2}, Vec(48, 0.5f), GGML_TYPE_F16);
    ggml_tensor * q1 = g.tensor({8, 1, 2}, Vec(16, 0.5f));
    EXPECT_FALSE(transcribe::blocks::one_query_attention_fits(q2, k, k));
    EXPECT_FALSE(transcribe::blocks::one_query_attention_fits(q1, k16, k16));
    EXPECT_TRUE(transcribe::blocks::one_query_attention_fits(q1, k, k));
}

}  // namespace
