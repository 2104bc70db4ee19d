// SAN-M layers against a scalar reference (batch 1 and 2, masks, flash, F16
// weights, the projecting first layer), the memory branch on its own, and
// the sinusoidal position table.
#include "blocks/sanm.h"
#include "blocks_fixture.h"

namespace {

using namespace blocks_test;
namespace sanm = transcribe::sanm;

// Builds the layer twice from the same random weights, once as a ggml graph and once as plain
// loops over doubles, and compares the outputs. make_host draws the weights, ref_layer runs a
// single utterance, and the parameterized test joins its results in the order of the batched
// tensor. The later tests call the memory branch, the attention and the position table directly.
constexpr int D = 12, HEADS = 3, DH = D / HEADS, DFF = 20, K = 5;

struct Host {
    Vec norm1_w, norm1_b, qkv_w, qkv_b, out_w, out_b, fsmn_w, norm2_w, norm2_b, w1, b1, w2, b2;
};

// d_in sizes only the first norm and the input side of qkv_w. The four matrices go through
// round_trip with the graph's storage type, so that the reference multiplies by the values the
// graph holds. All draws advance one rng, so changing their order changes the data.
Host make_host(std::mt19937 & rng, int d_in, ggml_type wt) {
    Host h;
    auto n = [&](int k) {
        Vec v = random_vec(rng, k, 0.2f);
        for (auto & x : v) x += 1.0f;
        return v;
    };
    h.norm1_w = n(d_in), h.norm1_b = random_vec(rng, d_in, 0.1f);
    h.qkv_w = round_trip(random_vec(rng, d_in * 3 * D, 0.4f), wt), h.qkv_b = random_vec(rng, 3 * D, 0.1f);
    h.out_w = round_trip(random_vec(rng, D * D, 0.3f), wt), h.out_b = random_vec(rng, D, 0.1f);
    h.fsmn_w = random_vec(rng, K * D, 0.4f);
    h.norm2_w = n(D), h.norm2_b = random_vec(rng, D, 0.1f);
    h.w1 = round_trip(random_vec(rng, D * DFF, 0.3f), wt), h.b1 = random_vec(rng, DFF, 0.1f);
    h.w2 = round_trip(random_vec(rng, DFF * D, 0.3f), wt), h.b2 = random_vec(rng, D, 0.1f);
    return h;
}

using Frames = std::vector<std::vector<double>>;

// One utterance through the layer. key_valid[j] = 0 masks key j (additive
// -inf) and zeroes frame j of the memory branch input.
Frames ref_layer(const Host & w, const Frames & x, int d_in, bool residual, const std::vector<int> & key_valid) {
    const int T = (int) x.size();
    Frames n, q(T), k(T), v(T);
    for (const auto & f : x) n.push_back(norm_vec(f, 1e-12, &w.norm1_w, &w.norm1_b));
    for (int t = 0; t < T; ++t) {
        // One product yields all three projections side by side: entries 0 to 11 are q, 12 to 23
        // are k and 24 to 35 are v.
        auto a = mat_vec(w.qkv_w, n[t], d_in, 3 * D, &w.qkv_b);
        q[t].assign(a.begin(), a.begin() + D);
        k[t].assign(a.begin() + D, a.begin() + 2 * D);
        v[t].assign(a.begin() + 2 * D, a.end());
    }
    Frames y(T, std::vector<double>(D));
    for (int t = 0; t < T; ++t) {
        std::vector<double> att(D, 0.0);
        for (int h = 0; h < HEADS; ++h) {
            std::vector<double> sc(T);
            for (int j = 0; j < T; ++j) {
                double s = 0;
                for (int c = 0; c < DH; ++c) s += q[t][h * DH + c] * k[j][h * DH + c];
                // A score of minus infinity becomes weight 0 in the softmax, and the other weights
                // still sum to 1. At least one key must stay valid to leave a finite score.
                sc[j] = key_valid[j] ? s / std::sqrt((double) DH) : -INFINITY;
            }
            softmax_inplace(sc);
            for (int j = 0; j < T; ++j)
                for (int c = 0; c < DH; ++c) att[h * DH + c] += sc[j] * v[j][h * DH + c];
        }
        auto o = mat_vec(w.out_w, att, D, D, &w.out_b);
        for (int c = 0; c < D; ++c) {
            // The sum starts from the frame's own value, so the branch adds its input to the
            // filtered signal. Each channel has its own K taps, and heads play no part here.
            double m = v[t][c];
            for (int kk = 0; kk < K; ++kk) {
                // The window is centred: with K = 5, frame t reaches from t - 2 to t + 2. At t = 0
                // the taps kk = 0 and 1 fall on frames -2 and -1 and are skipped, which equals
                // zero padding.
                const int f = t + kk - (K - 1) / 2;
                if (f >= 0 && f < T && key_valid[f]) m += w.fsmn_w[kk + K * c] * v[f][c];
            }
            // Adding the input back needs d_in == D. The projecting layer goes from 20 to 12
            // values and has no such term, but the feed-forward residual below applies to both
            // variants.
            y[t][c] = o[c] + m + (residual ? x[t][c] : 0.0);
        }
    }
    Frames out = y;
    for (int t = 0; t < T; ++t) {
        auto f = norm_vec(y[t], 1e-12, &w.norm2_w, &w.norm2_b);
        auto h = mat_vec(w.w1, f, D, DFF, &w.b1);
        for (auto & e : h) e = std::max(e, 0.0);
        auto o = mat_vec(w.w2, h, DFF, D, &w.b2);
        for (int c = 0; c < D; ++c) out[t][c] += o[c];
    }
    return out;
}

struct SanmCase {
    const char * name;
    int B, T, d_in;
    bool residual, masks, flash;
    ggml_type wt;
    double atol;
};

class SanmLayer : public ::testing::TestWithParam<SanmCase> {};

// Tolerances: F32 throughout differs from the double reference by F32
// rounding only (observed ~1e-6): 2e-5. Flash attention rounds K and V to
// F16 inside the CPU kernel and F16 weights round the activations they meet
// (step 4.9e-4 relative): 5e-3 on unit-scale outputs.
TEST_P(SanmLayer, MatchesScalarReference) {
    const SanmCase cs = GetParam();
    std::mt19937 rng(21);
    const Host hw = make_host(rng, cs.d_in, cs.wt);
    std::vector<Frames> xs(cs.B);
    std::vector<std::vector<int>> valid(cs.B, std::vector<int>(cs.T, 1));
    for (int b = 0; b < cs.B; ++b)
        for (int t = 0; t < cs.T; ++t) xs[b].push_back(to_double(random_vec(rng, cs.d_in, 1.0f)));
    if (cs.masks) valid[cs.B - 1][cs.T - 1] = valid[cs.B - 1][cs.T - 2] = 0;  // the last utterance is shorter

    Graph g;
    // Only the four matrices take cs.wt, the same four that make_host round-trips. Storing another
    // tensor as F16 would give the graph weights that differ from the reference's.
    sanm::SanmBlockView v;
    v.norm1_w = g.tensor({cs.d_in}, hw.norm1_w), v.norm1_b = g.tensor({cs.d_in}, hw.norm1_b);
    v.qkv_w = g.tensor({cs.d_in, 3 * D}, hw.qkv_w, cs.wt), v.qkv_b = g.tensor({3 * D}, hw.qkv_b);
    v.attn_out_w = g.tensor({D, D}, hw.out_w, cs.wt), v.attn_out_b = g.tensor({D}, hw.out_b);
    v.fsmn_w = g.tensor({K, 1, D}, hw.fsmn_w);
    v.norm2_w = g.tensor({D}, hw.norm2_w), v.norm2_b = g.tensor({D}, hw.norm2_b);
    v.ffn_w1 = g.tensor({D, DFF}, hw.w1, cs.wt), v.ffn_b1 = g.tensor({DFF}, hw.b1);
    v.ffn_w2 = g.tensor({DFF, D}, hw.w2, cs.wt), v.ffn_b2 = g.tensor({D}, hw.b2);
    sanm::SanmBlockParams p;
    p.n_heads = HEADS;
    p.d_attn = D;
    p.fsmn_kernel = K;
    p.use_flash = cs.flash;
    // The dimensions of size one broadcast: {T, 1, 1, B} applies one row of keys to all queries
    // and heads of an utterance, and {1, T, B} applies one factor to all channels of a frame.
    if (cs.masks) {
        Vec am((size_t) cs.T * cs.B), fm((size_t) cs.T * cs.B);
        for (int b = 0; b < cs.B; ++b)
            for (int t = 0; t < cs.T; ++t) {
                am[t + cs.T * b] = valid[b][t] ? 0.0f : -INFINITY;
                fm[t + cs.T * b] = (float) valid[b][t];
            }
        p.attn_mask = g.tensor({cs.T, 1, 1, cs.B}, am);
        p.fsmn_mask = g.tensor({1, cs.T, cs.B}, fm);
    }
    Vec x;
    for (const auto & u : xs)
        for (const auto & f : u) x.insert(x.end(), f.begin(), f.end());
    ggml_tensor * xt = g.tensor({cs.d_in, cs.T, cs.B}, x);
    ggml_tensor * out = cs.residual ? sanm::sanm_block_residual(g.ctx(), xt, v, p)
                                    : sanm::sanm_block_projection(g.ctx(), xt, v, p);
    ASSERT_NE(out, nullptr);
    const Vec got = g.compute({out});
    std::vector<double> want;
    for (int b = 0; b < cs.B; ++b)
        for (const auto & f : ref_layer(hw, xs[b], cs.d_in, cs.residual, valid[b])) want.insert(want.end(), f.begin(), f.end());
    // Padded frames of a masked utterance are the caller's to ignore.
    std::vector<double> w2 = want;
    // Masked frames are set to 0 on both sides, so they compare equal whatever the layer left
    // there. For b = 1, t = 5 and T = 7 that is entries 144 to 155.
    Vec g2 = got;
    for (int b = 0; b < cs.B; ++b)
        for (int t = 0; t < cs.T; ++t)
            if (!valid[b][t])
                for (int c = 0; c < D; ++c) g2[(b * cs.T + t) * D + c] = (float) (w2[(b * cs.T + t) * D + c] = 0);
    expect_close(g2, w2, cs.atol, cs.atol, cs.name);
}

// The case with both flash and masks keeps the tight 2e-5, which the F16 rounding of flash
// attention would be expected to exceed: it relies on masked input taking the explicit attention
// even when flash is requested. The projection cases use d_in = 20, so an input width confused
// with D changes the shapes.
INSTANTIATE_TEST_SUITE_P(
    Variants, SanmLayer,
    ::testing::Values(SanmCase{"b1", 1, 7, D, true, false, false, GGML_TYPE_F32, 2e-5},
                      SanmCase{"b2_masked", 2, 7, D, true, true, false, GGML_TYPE_F32, 2e-5},
                      SanmCase{"b2_flash", 2, 6, D, true, false, true, GGML_TYPE_F32, 5e-3},
                      SanmCase{"b2_flash_with_mask_explicit", 2, 7, D, true, true, true, GGML_TYPE_F32, 2e-5},
                      SanmCase{"projection_b1", 1, 6, 20, false, false, false, GGML_TYPE_F32, 2e-5},
                      SanmCase{"projection_b2_f16", 2, 6, 20, false, true, false, GGML_TYPE_F16, 5e-3}),
    [](const auto & info) { return std::string(info.param.name); });

TEST(SanmMemory, OneBatchAndTwoIdenticalBatchesAgree) {
    std::mt19937 rng(4);
    const Vec v1 = random_vec(rng, D * 9, 1.0f), kern = random_vec(rng, K * D, 0.5f);
    Vec v2 = v1;
    v2.insert(v2.end(), v1.begin(), v1.end());
    Graph g;
    ggml_tensor * kt = g.tensor({K, 1, D}, kern);
    ggml_tensor * one = sanm::fsmn_branch(g.ctx(), g.tensor({D, 9, 1}, v1), kt, K, nullptr);
    ggml_tensor * two = sanm::fsmn_branch(g.ctx(), g.tensor({D, 9, 2}, v2), kt, K, nullptr);
    // Both tensors go into one compute call, and the values of the second are read afterwards. Its
    // two halves hold the same signal, so each must match the single batch.
    const Vec a = g.compute({one, two});
    const Vec b = Graph::values(two);
    ASSERT_EQ(b.size(), 2 * a.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_NEAR(a[i], b[i], 1e-5);
        EXPECT_NEAR(a[i], b[i + a.size()], 1e-5);
    }
}

TEST(SanmMemory, EvenKernelShortensTheBranchAndFailsTheLayer) {
    Graph g;
    ggml_tensor * v = g.tensor({D, 8, 1}, Vec(D * 8, 0.5f));
    ggml_tensor * m = sanm::fsmn_branch(g.ctx(), v, g.tensor({4, 1, D}, Vec(4 * D, 0.1f)), 4, nullptr);
    // The expected length follows from padding (4 - 1) / 2 = 1 frame on each side: 8 + 2 - 4 + 1 =
    // 7.
    EXPECT_EQ(m->ne[1], 7);
    g.compute({m});
    // The layer cannot add a shorter branch to its attention: null, not an abort.
    sanm::SanmBlockView w;
    // Only the qkv projection is filled in; the output and fsmn weights stay unset because the
    // even kernel must be refused before they are needed.
    w.qkv_w = g.tensor({D, 3 * D}, Vec(3 * D * D, 0.0f));
    w.qkv_b = g.tensor({3 * D}, Vec(3 * D, 0.0f));
    sanm::SanmBlockParams p;
    p.n_heads = HEADS;
    p.d_attn = D;
    p.fsmn_kernel = 4;
    testing::internal::CaptureStderr();
    EXPECT_EQ(sanm::sanm_attention(g.ctx(), v, w, p), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("fsmn kernel 4 must be odd"), std::string::npos);
}

TEST(SinusoidalTable, Rows) {
    std::vector<float> pe;
    sanm::build_sinusoidal_pe(pe, 4, 1);
    ASSERT_EQ(pe.size(), 4u);
    // A row holds all sines first, then all cosines. With 4 columns there are two frequencies, 1
    // and 1e-4, and the single row is position 1.
    const double want[4] = {std::sin(1.0), std::sin(1e-4), std::cos(1.0), std::cos(1e-4)};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(pe[i], want[i], 1e-7) << i;

    sanm::build_sinusoidal_pe(pe, 3, 5);
    ASSERT_EQ(pe.size(), 15u);
    for (float x : pe) EXPECT_EQ(x, 0.0f);

    // An odd width leaves a spare column: of 5, columns 0 and 1 are sines, 2 and 3 cosines, and
    // column 4 stays zero.
    sanm::build_sinusoidal_pe(pe, 5, 3);
    ASSERT_EQ(pe.size(), 15u);
    for (int r = 0; r < 3; ++r) {
        EXPECT_EQ(pe[r * 5 + 4], 0.0f);
        EXPECT_NEAR(pe[r * 5 + 0], std::sin(r + 1.0), 1e-6);  // position r + 1, not r
        EXPECT_NEAR(pe[r * 5 + 2], std::cos(r + 1.0), 1e-6);
    }
    // pe still holds 15 values from the previous call, so an empty result shows that old contents
    // are dropped.
    sanm::build_sinusoidal_pe(pe, 8, 0);
    EXPECT_TRUE(pe.empty());
}

}  // namespace
