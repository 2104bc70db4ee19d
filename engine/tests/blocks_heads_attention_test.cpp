// Multi-head attention over [hd, n, H, B] heads, both forms, against a scalar
// softmax attention in doubles: with and without flash attention, with a
// causal mask, over several items, and (the padded form) with heads padded
// wider than they are; and the per-layer cache view over a layered cache.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "blocks/heads_attention.h"
#include "blocks_fixture.h"

namespace {

using blocks_test::Graph;
using blocks_test::Vec;

struct Case {
    const char * what;
    bool padded_form;  // attend_padded_heads, else attend_heads
    int64_t hd, hd_pad, H, n_q, n_kv, B;
    bool flash, causal;
};

// softmax(k·q * scale + mask) · v per head, item and query row; the result
// laid out as the blocks return it, [hd * H, n_q, B].
std::vector<double> reference(const Case & c, const Vec & q, const Vec & k, const Vec & v, const Vec & mask) {
    const float scale = 1.0f / std::sqrt(float(c.hd));
    std::vector<double> out(size_t(c.hd * c.H * c.n_q * c.B));
    for (int64_t b = 0; b < c.B; ++b) {
        for (int64_t h = 0; h < c.H; ++h) {
            for (int64_t i = 0; i < c.n_q; ++i) {
                std::vector<double> p(size_t(c.n_kv));
                for (int64_t t = 0; t < c.n_kv; ++t) {
                    double s = 0;
                    for (int64_t e = 0; e < c.hd; ++e) {
                        s += double(q[size_t(e + c.hd * (i + c.n_q * (h + c.H * b)))]) *
                             k[size_t(e + c.hd * (t + c.n_kv * (h + c.H * b)))];
                    }
                    p[size_t(t)] = s * scale + (c.causal ? mask[size_t(t + c.n_kv * (i + c.n_q * b))] : 0.0);
                }
                blocks_test::softmax_inplace(p);
                for (int64_t e = 0; e < c.hd; ++e) {
                    double y = 0;
                    for (int64_t t = 0; t < c.n_kv; ++t) {
                        y += p[size_t(t)] * v[size_t(e + c.hd * (t + c.n_kv * (h + c.H * b)))];
                    }
                    out[size_t(e + c.hd * h + c.hd * c.H * (i + c.n_q * b))] = y;
                }
            }
        }
    }
    return out;
}

TEST(HeadsAttention, FollowsTheScalarSoftmaxAttention) {
    // Every path works in floats against a reference in doubles; flash
    // attention's running softmax rescales its sums as it goes, which costs
    // it a little more rounding than the plain path.
    const Case cases[] = {
        {"F32 products, plain", false, 16, 16, 3, 5, 7, 1, false, false},
        {"F32 products, flash, causal, two items", false, 16, 16, 2, 4, 4, 2, true, true},
        {"F32 products, one query row over a long cache", false, 32, 32, 4, 1, 130, 1, true, false},
        {"padded form, unpadded heads, plain, causal", true, 8, 8, 2, 3, 3, 2, false, true},
        {"padded form, heads padded 20 -> 32, plain", true, 20, 32, 3, 4, 9, 1, false, false},
        {"padded form, heads padded 20 -> 32, flash, causal", true, 20, 32, 2, 6, 6, 2, true, true},
    };
    std::mt19937 rng(7);
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        const Vec qv = blocks_test::random_vec(rng, size_t(c.hd * c.n_q * c.H * c.B), 1.5f);
        const Vec kv = blocks_test::random_vec(rng, size_t(c.hd * c.n_kv * c.H * c.B), 1.5f);
        const Vec vv = blocks_test::random_vec(rng, size_t(c.hd * c.n_kv * c.H * c.B), 1.0f);
        // Position i sees the cached positions up to n_kv - n_q + i.
        Vec mv(size_t(c.n_kv * c.n_q * c.B), 0.0f);
        for (int64_t b = 0; b < c.B; ++b) {
            for (int64_t i = 0; i < c.n_q; ++i) {
                for (int64_t t = c.n_kv - c.n_q + i + 1; t < c.n_kv; ++t) {
                    mv[size_t(t + c.n_kv * (i + c.n_q * b))] = -std::numeric_limits<float>::infinity();
                }
            }
        }
        Graph g;
        ggml_tensor * q = g.tensor({c.hd, c.n_q, c.H, c.B}, qv);
        ggml_tensor * k = g.tensor({c.hd, c.n_kv, c.H, c.B}, kv);
        ggml_tensor * v = g.tensor({c.hd, c.n_kv, c.H, c.B}, vv);
        ggml_tensor * mask = c.causal ? g.tensor({c.n_kv, c.n_q, 1, c.B}, mv, GGML_TYPE_F16) : nullptr;
        Vec got;
        if (c.padded_form) {
            // ggml's own product precision: no F32 accumulation to check.
            ggml_tensor * out = transcribe::blocks::attend_padded_heads(g.ctx(), q, k, v, mask, int32_t(c.hd),
                                                                        int32_t(c.hd_pad), c.flash, true);
            ggml_build_forward_expand(g.graph(), out);
            ASSERT_EQ(ggml_graph_compute_with_ctx(g.ctx(), g.graph(), 2), GGML_STATUS_SUCCESS);
            got = Graph::values(out);
        } else {
            got = g.compute({transcribe::blocks::attend_heads(g.ctx(), q, k, v, mask, c.flash)});
        }
        const std::vector<double> want = reference(c, qv, kv, vv, mv);
        ASSERT_EQ(got.size(), want.size());
        const double tol = c.flash ? 1e-4 : 1e-5;
        for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << "value " << i;
    }
}

TEST(HeadsAttention, CacheViewPicksTheLayerItemAndHead) {
    // A cache of 3 layers x 2 items x 5 positions of 2 heads of 4 values,
    // each value its own index: the view of layer 2 over the first 3
    // positions reads exactly those.
    const int64_t hd = 4, H = 2, rows = 5, B = 2, n = 3;
    const int32_t layer = 2;
    Vec all(size_t(hd * H * rows * B * 3));
    for (size_t i = 0; i < all.size(); ++i) all[i] = float(i);
    Graph g;
    ggml_tensor * cache = g.tensor({int64_t(all.size())}, all);
    ggml_tensor * view = transcribe::blocks::cache_heads(g.ctx(), cache, hd, H, n, rows, B, layer);
    ASSERT_EQ(view->ne[0], hd);
    ASSERT_EQ(view->ne[1], n);
    ASSERT_EQ(view->ne[2], H);
    ASSERT_EQ(view->ne[3], B);
    const Vec got = g.compute({ggml_cont(g.ctx(), view)});
    for (int64_t b = 0; b < B; ++b) {
        for (int64_t h = 0; h < H; ++h) {
            for (int64_t t = 0; t < n; ++t) {
                for (int64_t e = 0; e < hd; ++e) {
                    const int64_t at = e + hd * h + hd * H * (t + rows * (b + B * layer));
                    EXPECT_EQ(got[size_t(e + hd * (t + n * (h + H * b)))], float(at));
                }
            }
        }
    }
}

}  // namespace
