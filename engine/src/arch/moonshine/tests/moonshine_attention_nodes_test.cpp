// Moonshine's attention nodes against a scalar softmax attention in doubles
// (and the store that lays the cross-attention cache out channel by channel):
// the encoder's (every frame over every frame) with frame counts around its
// blocks of query rows, one frame and threads sharing the blocks; the decoder
// steps' over channel-major cross keys and values with frame counts that
// leave a tail past whole vectors and blocks, a single frame, several query
// rows and heads shared by threads; over the self-attention cache up to the
// step's position (only those rows count, whatever lies beyond), from the
// first position to the last row of the cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "arch/moonshine/moonshine_encoder_attention.h"
#include "arch/moonshine/moonshine_step_attention.h"
#include "blocks_fixture.h"

namespace {

using blocks_test::Graph;
using blocks_test::Vec;

// softmax(scale * q·k_t) · v_t over t < n for one head; key(t, i) and
// value(t, i) give component i of position t.
template <class K, class V>
std::vector<double> attend(const float * q, int64_t hd, int64_t n, double scale, K key, V value) {
    std::vector<double> p(static_cast<size_t>(n));
    double top = -HUGE_VAL, sum = 0;
    for (int64_t t = 0; t < n; ++t) {
        double s = 0;
        for (int64_t i = 0; i < hd; ++i) s += double(q[i]) * key(t, i);
        top = std::max(top, p[size_t(t)] = s * scale);
    }
    for (double & x : p) sum += (x = std::exp(x - top));
    std::vector<double> out(size_t(hd), 0.0);
    for (int64_t i = 0; i < hd; ++i)
        for (int64_t t = 0; t < n; ++t) out[size_t(i)] += p[size_t(t)] / sum * value(t, i);
    return out;
}

TEST(MoonshineAttentionNodes, EncoderAttentionFollowsTheScalarAttention) {
    struct Case {
        const char * what;
        int64_t hd, H, T;
        int threads;
    };
    const Case cases[] = {
        {"heads of 36, 130 frames (a short last block of rows)", 36, 8, 130, 1},
        {"blocks shared by 3 threads", 36, 3, 200, 3},
        {"one frame", 20, 2, 1, 2},
        {"exactly one block", 16, 2, 64, 1},
    };
    std::mt19937 rng(6);
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        const int64_t d = c.hd * c.H;
        Graph g;
        const Vec qv = blocks_test::random_vec(rng, size_t(d * c.T), 1.5f);
        const Vec kv = blocks_test::random_vec(rng, size_t(d * c.T), 1.5f);
        const Vec vv = blocks_test::random_vec(rng, size_t(d * c.T), 1.0f);
        ggml_tensor * q = g.tensor({c.hd, c.H, c.T}, qv);
        ggml_tensor * k = g.tensor({c.hd, c.H, c.T}, kv);
        ggml_tensor * v = g.tensor({c.hd, c.H, c.T}, vv);
        ASSERT_TRUE(transcribe::moonshine::encoder_attention_fits(q, k, v));
        const float scale = 1.0f / std::sqrt(float(c.hd));
        const Vec got = g.compute({transcribe::moonshine::encoder_attention(g.ctx(), q, k, v, scale)}, c.threads);
        ASSERT_EQ(got.size(), size_t(d * c.T));
        std::vector<double> want(size_t(d * c.T));
        for (int64_t r = 0; r < c.T; ++r)
            for (int64_t h = 0; h < c.H; ++h) {
                const int64_t c0 = h * c.hd;
                const auto o = attend(
                    qv.data() + r * d + c0, c.hd, c.T, scale,
                    [&](int64_t t, int64_t i) { return double(kv[size_t(t * d + c0 + i)]); },
                    [&](int64_t t, int64_t i) { return double(vv[size_t(t * d + c0 + i)]); });
                std::copy(o.begin(), o.end(), want.begin() + r * d + c0);
            }
        blocks_test::expect_close(got, want, 1e-5, 1e-5, c.what);
    }
    Graph g;
    ggml_tensor * a = g.tensor({8, 2, 5}, Vec(80, 0.5f));
    ggml_tensor * b = g.tensor({8, 2, 4}, Vec(64, 0.5f));
    EXPECT_FALSE(transcribe::moonshine::encoder_attention_fits(a, b, a)) << "keys of another length";
    EXPECT_FALSE(transcribe::moonshine::encoder_attention_fits(ggml_permute(g.ctx(), a, 0, 2, 1, 3), a, a))
        << "not contiguous";
}

TEST(MoonshineAttentionNodes, CrossAttentionByChannelFollowsTheScalarAttention) {
    struct Case {
        const char * what;
        int64_t hd, H, T, rows, ld;  // ld: the cache's frames per channel (at least T)
        int threads;
    };
    const Case cases[] = {
        {"heads of 36, 415 frames (a tail past blocks and vectors)", 36, 8, 415, 1, 415, 1},
        {"frames fewer than the cache holds, heads shared by 3 threads", 36, 5, 100, 1, 130, 3},
        {"one frame", 20, 2, 1, 1, 1, 2},
        {"three query rows", 16, 3, 70, 3, 70, 2},
    };
    std::mt19937 rng(3);
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        const int64_t d = c.hd * c.H;
        Graph g;
        const Vec qv = blocks_test::random_vec(rng, size_t(d * c.rows), 1.5f);
        const Vec kv = blocks_test::random_vec(rng, size_t(d * c.ld), 1.5f);
        const Vec vv = blocks_test::random_vec(rng, size_t(d * c.ld), 1.0f);
        ggml_tensor * q = g.tensor({c.hd, c.H, c.rows}, qv);
        ggml_tensor * kt = g.tensor({c.ld, d}, kv);
        ggml_tensor * vt = g.tensor({c.ld, d}, vv);
        const size_t row = size_t(c.ld) * sizeof(float);
        ggml_tensor * k = ggml_view_2d(g.ctx(), kt, c.T, d, row, 0);
        ggml_tensor * v = ggml_view_2d(g.ctx(), vt, c.T, d, row, 0);
        const float scale = 1.0f / std::sqrt(float(c.hd));
        const Vec got = g.compute({transcribe::moonshine::cross_attention_by_channel(g.ctx(), q, k, v, scale)}, c.threads);
        ASSERT_EQ(got.size(), size_t(d * c.rows));
        std::vector<double> want;
        for (int64_t r = 0; r < c.rows; ++r)
            for (int64_t h = 0; h < c.H; ++h) {
                const int64_t c0 = h * c.hd;
                const auto o = attend(
                    qv.data() + r * d + c0, c.hd, c.T, scale,
                    [&](int64_t t, int64_t i) { return double(kv[size_t((c0 + i) * c.ld + t)]); },
                    [&](int64_t t, int64_t i) { return double(vv[size_t((c0 + i) * c.ld + t)]); });
                want.insert(want.end(), o.begin(), o.end());
            }
        blocks_test::expect_close(got, want, 1e-5, 1e-5, c.what);
    }
}

TEST(MoonshineAttentionNodes, StoreByChannelTransposesIntoTheCacheRows) {
    // 40 channels of 37 frames (neither a whole tile) into rows of 45 frames:
    // the 8 frames past the 37 of each row keep what they held.
    const int64_t d = 40, T = 37, ld = 45;
    std::mt19937 rng(8);
    for (int threads : {1, 3}) {
        SCOPED_TRACE(threads);
        Graph g;
        const Vec src = blocks_test::random_vec(rng, size_t(d * T), 1.0f);
        ggml_tensor * cache = g.tensor({ld * d}, Vec(size_t(ld * d), 7.0f));
        ggml_tensor * view = ggml_view_2d(g.ctx(), cache, T, d, ld * sizeof(float), 0);
        ggml_build_forward_expand(g.graph(), transcribe::moonshine::store_by_channel(g.ctx(), view, g.tensor({d, T}, src)));
        ASSERT_EQ(ggml_graph_compute_with_ctx(g.ctx(), g.graph(), threads), GGML_STATUS_SUCCESS);
        const Vec got = Graph::values(cache);
        for (int64_t c = 0; c < d; ++c)
            for (int64_t t = 0; t < ld; ++t)
                ASSERT_EQ(got[size_t(c * ld + t)], t < T ? src[size_t(t * d + c)] : 7.0f) << "channel " << c << " frame " << t;
    }
}

TEST(MoonshineAttentionNodes, SelfAttentionReadsTheRowsUpToThePosition) {
    struct Case {
        const char * what;
        int64_t hd, H, capacity;
        int32_t pos;
        int threads;
    };
    const Case cases[] = {
        {"first step: one row", 36, 8, 64, 0, 1},
        {"an odd count of rows, heads shared by 3 threads", 36, 8, 64, 40, 3},
        {"the last row of the cache", 20, 2, 33, 32, 2},
    };
    std::mt19937 rng(4);
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        const int64_t d = c.hd * c.H;
        Graph g;
        const Vec qv = blocks_test::random_vec(rng, size_t(d), 1.5f);
        Vec kv = blocks_test::random_vec(rng, size_t(d * c.capacity), 1.5f);
        Vec vv = blocks_test::random_vec(rng, size_t(d * c.capacity), 1.0f);
        // Rows past the position hold what would dominate if they were read.
        for (size_t i = size_t(d) * size_t(c.pos + 1); i < kv.size(); ++i) kv[i] = 50.0f, vv[i] = 1e6f;
        ggml_tensor * q = g.tensor({c.hd, c.H, 1}, qv);
        ggml_tensor * k = g.tensor({d, c.capacity}, kv);
        ggml_tensor * v = g.tensor({d, c.capacity}, vv);
        ggml_tensor * pos = g.ints({1}, {c.pos});
        const float scale = 1.0f / std::sqrt(float(c.hd));
        const Vec got =
            g.compute({transcribe::moonshine::self_attention_upto(g.ctx(), q, k, v, pos, scale)}, c.threads);
        std::vector<double> want;
        for (int64_t h = 0; h < c.H; ++h) {
            const int64_t c0 = h * c.hd;
            const auto o = attend(
                qv.data() + c0, c.hd, c.pos + 1, scale,
                [&](int64_t t, int64_t i) { return double(kv[size_t(t * d + c0 + i)]); },
                [&](int64_t t, int64_t i) { return double(vv[size_t(t * d + c0 + i)]); });
            want.insert(want.end(), o.begin(), o.end());
        }
        blocks_test::expect_close(got, want, 1e-5, 1e-5, c.what);
    }
}

}  // namespace
