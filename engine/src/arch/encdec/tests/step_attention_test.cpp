// The attention node of one-token decoder steps against a softmax attention
// in doubles over the stored rows (F32, or F16 as the cache holds them): over
// few rows (threads share the heads) and over many (threads share the rows
// and the last to finish merges their parts), row counts that leave a short
// last part, up to the step's position or over every row, on 1 to 3 threads;
// and the same graph run again on other thread counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "arch/encdec/step_attention.h"
#include "blocks_fixture.h"

namespace {

using blocks_test::Graph;
using blocks_test::Vec;

// Per head: softmax(q·k_t / sqrt(hd)) · v_t over rows t < n of [d, rows] keys and values.
std::vector<double> reference(const Vec & q, const Vec & k, const Vec & v, int64_t d, int64_t heads, int64_t n) {
    return blocks_test::one_query_attend(q, k, v, d, heads, n, 1.0 / std::sqrt(double(d / heads)));
}

void expect_near(const Vec & got, const std::vector<double> & want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], 2e-5 * (1.0 + std::fabs(want[i]))) << i;
}

struct Case {
    const char * what;
    ggml_type type;
    int64_t hd, heads, rows;
    int32_t pos;  // -1: every row
    int threads;
};

const Case kCases[] = {
    {"one row, one thread", GGML_TYPE_F32, 16, 2, 1, -1, 1},
    {"few rows up to the position, heads shared by 3 threads", GGML_TYPE_F16, 20, 8, 100, 40, 3},
    {"rows just below a split, two threads", GGML_TYPE_F32, 64, 8, 255, -1, 2},
    {"rows split in two, one longer part", GGML_TYPE_F16, 64, 8, 257, -1, 2},
    {"an odd count of encoder rows over 3 threads", GGML_TYPE_F16, 64, 8, 1499, -1, 3},
    {"many rows, one thread", GGML_TYPE_F32, 20, 6, 301, -1, 1},
    {"a position past the split count, 3 threads", GGML_TYPE_F32, 36, 4, 448, 300, 3},
    {"a position below the split count in a large cache", GGML_TYPE_F16, 36, 4, 448, 200, 2},
    {"more threads than heads, few rows", GGML_TYPE_F32, 16, 2, 20, -1, 3},
};

TEST(StepAttention, FollowsTheSoftmaxAttentionOfTheStoredRows) {
    std::mt19937 rng(31);
    for (const Case & c : kCases) {
        SCOPED_TRACE(c.what);
        const int64_t d = c.hd * c.heads;
        Graph g;
        const Vec q = blocks_test::random_vec(rng, size_t(d), 1.0f);
        const Vec k = blocks_test::random_vec(rng, size_t(d * c.rows), 1.0f);
        const Vec v = blocks_test::random_vec(rng, size_t(d * c.rows), 1.0f);
        ggml_tensor * pos = c.pos >= 0 ? g.ints({1}, {c.pos}) : nullptr;
        ggml_tensor * y = transcribe::encdec::attention_over_rows(g.ctx(), g.tensor({d}, q), g.tensor({d, c.rows}, k, c.type),
                                                                  g.tensor({d, c.rows}, v, c.type), pos,
                                                                  static_cast<int32_t>(c.heads));
        const int64_t n = c.pos >= 0 ? c.pos + 1 : c.rows;
        expect_near(g.compute({y}, c.threads),
                    reference(q, blocks_test::round_trip(k, c.type), blocks_test::round_trip(v, c.type), d, c.heads, n));
    }
}

// The threads that share the rows count themselves out of the node: the
// same graph run again, on any number of threads, merges every part again,
// to the same bits (a decoder's tokens must not depend on its thread count).
TEST(StepAttention, EveryRunOfTheGraphMergesEveryPartToTheSameBits) {
    std::mt19937 rng(37);
    const int64_t d = 128, heads = 4, rows = 700;
    Graph g;
    const Vec q = blocks_test::random_vec(rng, size_t(d), 1.0f);
    const Vec k = blocks_test::random_vec(rng, size_t(d * rows), 1.0f);
    const Vec v = blocks_test::random_vec(rng, size_t(d * rows), 1.0f);
    ggml_tensor * y = transcribe::encdec::attention_over_rows(g.ctx(), g.tensor({d}, q), g.tensor({d, rows}, k),
                                                              g.tensor({d, rows}, v), nullptr, heads);
    const std::vector<double> want = reference(q, k, v, d, heads, rows);
    Vec first;
    for (int threads : {3, 2, 1, 4, 2}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        std::fill_n(static_cast<float *>(y->data), d, NAN);
        const Vec got = g.compute({y}, threads);
        expect_near(got, want);
        if (first.empty()) first = got;
        EXPECT_EQ(0, std::memcmp(got.data(), first.data(), first.size() * sizeof(float)));
    }
}

}  // namespace
