// Block attention with learned relative positions against a scalar
// reference, on both position routes, with and without time padding.
#include "blocks/shaw_attention.h"
#include "blocks_fixture.h"

namespace {

using namespace blocks_test;
namespace gc = transcribe::granite_conformer;

// Checks the block attention against loops over doubles that cut each utterance into n_blocks
// blocks of C frames and let a frame attend only within its own block. The parameterized test
// draws weights, input and block mask from a fixed seed, computes the expected output, then builds
// the graph from the same numbers. The last test covers two geometries the builder must refuse.
constexpr int D = 12, HEADS = 2, DH = 5, INNER = HEADS * DH, MAXD = 2, NDIST = 2 * MAXD + 1;

// The offset runs from query i to key j and picks one of five rows of rel: j - i = 3 is clamped to
// 2 and gives row 4, j = i gives row 2, and j - i = -3 gives row 0.
int dist_id(int i, int j) { return std::clamp(j - i, -MAXD, MAXD) + MAXD; }

struct ShawCase {
    const char * name;
    int T_enc, C, n_blocks, B;
    bool rows_route;
    bool with_bias;
};

class ShawAttention : public ::testing::TestWithParam<ShawCase> {};

// Tolerance: F32 throughout, observed ~1e-6 against the double reference.
TEST_P(ShawAttention, MatchesScalarReference) {
    const ShawCase cs = GetParam();
    const int C = cs.C, NB = cs.n_blocks, T_pad = C * NB;
    std::mt19937 rng(77);
    const Vec norm_w = [&] {
        Vec v = random_vec(rng, D, 0.2f);
        for (auto & x : v) x += 1.0f;
        return v;
    }();
    const Vec norm_b = random_vec(rng, D, 0.1f), qw = random_vec(rng, D * INNER, 0.4f);
    const Vec kvw = random_vec(rng, D * 2 * INNER, 0.4f), rel = random_vec(rng, DH * NDIST, 0.6f);
    const Vec ow = random_vec(rng, INNER * D, 0.3f), ob = random_vec(rng, D, 0.1f);
    const Vec x = random_vec(rng, (size_t) D * cs.T_enc * cs.B, 1.0f);
    // Block mask: some off-diagonal pairs hidden, the rest free.
    Vec mask((size_t) C * C * NB * cs.B, 0.0f);
    std::uniform_real_distribution<double> u(0, 1);
    // Blocks are numbered across the whole batch, so block 1 of utterance 1 with NB = 2 is number
    // 3. The diagonal stays free, which leaves every query at least one key with a finite score.
    for (int blk = 0; blk < NB * cs.B; ++blk)
        for (int i = 0; i < C; ++i)
            for (int j = 0; j < C; ++j)
                if (i != j && u(rng) < 0.25) mask[j + C * (i + C * blk)] = -INFINITY;

    // Reference.
    std::vector<double> want;
    for (int b = 0; b < cs.B; ++b) {
        std::vector<std::vector<double>> q(T_pad), k(T_pad), v(T_pad);
        for (int t = 0; t < T_pad; ++t) {
            // Padded frames stay zero and skip the norm, whose bias would make them non-zero.
            // Their keys and values are zero too, but nothing masks them for being padding:
            // through rel they still get a score, so they can take softmax weight from real frames
            // while adding nothing to the sum.
            std::vector<double> h(D, 0.0);
            if (t < cs.T_enc) {
                h = to_double(Vec(x.begin() + (b * cs.T_enc + t) * D, x.begin() + (b * cs.T_enc + t + 1) * D));
                h = norm_vec(h, 1e-5, &norm_w, cs.with_bias ? &norm_b : nullptr);
            }
            q[t] = mat_vec(qw, h, D, INNER);
            auto kv = mat_vec(kvw, h, D, 2 * INNER);
            k[t].assign(kv.begin(), kv.begin() + INNER);
            v[t].assign(kv.begin() + INNER, kv.end());
        }
        for (int t = 0; t < cs.T_enc; ++t) {
            // With C = 4, frame 6 is row 2 of block 1 and sees keys 4 to 7. Padded frames serve as
            // keys but never as queries.
            const int blk = t / C, i = t % C;
            std::vector<double> o(INNER, 0.0);
            for (int h = 0; h < HEADS; ++h) {
                std::vector<double> sc(C);
                for (int j = 0; j < C; ++j) {
                    const int tk = blk * C + j;
                    double s = 0;
                    // The relative vector is added to the key before the product with the query.
                    // Its index has no h in it, so both heads share the same rows.
                    for (int c = 0; c < DH; ++c)
                        s += q[t][h * DH + c] * (k[tk][h * DH + c] + rel[c + DH * dist_id(i, j)]);
                    sc[j] = s / std::sqrt((double) DH) + mask[j + C * (i + C * (b * NB + blk))];
                }
                softmax_inplace(sc);
                for (int j = 0; j < C; ++j)
                    for (int c = 0; c < DH; ++c) o[h * DH + c] += sc[j] * v[blk * C + j][h * DH + c];
            }
            auto y = mat_vec(ow, o, INNER, D, cs.with_bias ? &ob : nullptr);
            want.insert(want.end(), y.begin(), y.end());
        }
    }

    Graph g;
    gc::ShawAttnWeights w;
    w.norm_w = g.tensor({D}, norm_w);
    w.norm_b = cs.with_bias ? g.tensor({D}, norm_b) : nullptr;
    w.shaw_q_w = g.tensor({D, INNER}, qw);
    w.shaw_kv_w = g.tensor({D, 2 * INNER}, kvw);
    w.rel_emb = g.tensor({DH, NDIST}, rel);
    w.shaw_out_w = g.tensor({INNER, D}, ow);
    w.shaw_out_b = cs.with_bias ? g.tensor({D}, ob) : nullptr;
    // Padding is passed only when the blocks are not full: 7 frames in two blocks of 4 need one
    // zero frame per utterance.
    ggml_tensor * pad =
        T_pad > cs.T_enc ? g.tensor({D, T_pad - cs.T_enc, cs.B}, Vec((size_t) D * (T_pad - cs.T_enc) * cs.B, 0.0f))
                         : nullptr;
    std::vector<int32_t> index(C * C), rows(2 * C - 1);
    for (int i = 0; i < C; ++i)
        for (int j = 0; j < C; ++j) index[j + C * i] = dist_id(i, j);
    // One id per offset instead of one per pair, with m standing for j - i = m - (C - 1). For C =
    // 4 the offsets -3 to 3 give 0, 0, 1, 2, 3, 4, 4, the same ids as dist_id.
    for (int m = 0; m < 2 * C - 1; ++m) rows[m] = std::clamp(m - (C - 1), -MAXD, MAXD) + MAXD;
    // The pair index goes in on both routes; only the last argument differs. The two cases with 7
    // frames share sizes and seed, so both routes are held to identical expected values.
    ggml_tensor * out = gc::shaw_block_attn(g.ctx(), g.tensor({D, cs.T_enc, cs.B}, x), pad, g.ints({C * C}, index),
                                            g.tensor({C, C, NB * cs.B}, mask), w, HEADS, DH, C, NB, cs.T_enc, 1e-5f,
                                            cs.rows_route ? g.ints({2 * C - 1}, rows) : nullptr);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->ne[1], cs.T_enc);
    expect_close(g.compute({out}), want, 2e-5, 2e-5, cs.name);
}

INSTANTIATE_TEST_SUITE_P(Routes, ShawAttention,
                         ::testing::Values(ShawCase{"index_matrix_padded", 7, 4, 2, 2, false, true},
                                           ShawCase{"distance_rows_padded", 7, 4, 2, 2, true, true},
                                           ShawCase{"index_matrix_exact", 8, 4, 2, 1, false, false},
                                           ShawCase{"distance_rows_exact_b2", 10, 5, 2, 2, true, false},
                                           ShawCase{"distance_rows_one_block", 3, 6, 1, 1, true, true}),
                         [](const auto & info) { return std::string(info.param.name); });

TEST(ShawAttentionGeometry, MissingPaddingAndOverlongInputAreNull) {
    Graph g;
    gc::ShawAttnWeights w;
    w.norm_w = g.tensor({D}, Vec(D, 1.0f));
    ggml_tensor * x = g.tensor({D, 250, 1}, Vec(D * 250, 0.0f));
    ggml_tensor * mask = g.tensor({200, 200, 2}, Vec(200 * 200 * 2, 0.0f));
    // Two blocks of 200 make T_pad 400 for 250 frames, so padding is required. Most weights and
    // both index inputs are missing, so the refusal has to come from the geometry before they are
    // needed.
    testing::internal::CaptureStderr();
    EXPECT_EQ(gc::shaw_block_attn(g.ctx(), x, nullptr, nullptr, mask, w, HEADS, DH, 200, 2, 250, 1e-5f, nullptr), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "granite_conformer::shaw_block_attn: zero_pad is null but T_pad > T_enc"),
              std::string::npos);
    // 250 frames cannot be cut into one block of 200.
    testing::internal::CaptureStderr();
    EXPECT_EQ(gc::shaw_block_attn(g.ctx(), x, nullptr, nullptr, mask, w, HEADS, DH, 200, 1, 250, 1e-5f, nullptr), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("do not fit"), std::string::npos);
}

}  // namespace
