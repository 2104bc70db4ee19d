// The relative-position attention node on its own against a plain scalar
// computation of the same formula, over shapes that cut the queries into
// blocks and the work across threads in different ways: fewer frames than a
// block, a block and one frame, one frame, several batch items with masks of
// every broadcast form, an odd number of heads, real-size heads, positions
// read in place from the projected rows or given head by head.
#include <cmath>

#include "blocks/rel_pos_cpu.h"
#include "blocks_fixture.h"

namespace {

using namespace blocks_test;
using transcribe::conformer::channel_last::rel_pos_attention;

enum class Mask {
    None,
    Keys,        // [T, 1, 1, B]: the last keys of the last batch item, -1e30 as the length masks fill it
    PerQuery,    // [T, T, 1, B]: a causal mask
    PerHead,     // [T, T, heads, B]: random -inf entries, row 0 of head 0 all -inf
};

struct Case {
    const char * name;
    int T, B, heads, dh;
    Mask mask = Mask::None;
    bool pos_in_place = true;  // head h at column h * dh of [d, 2T - 1] rows; else [dh, 2T - 1, heads]
    int threads = 2;
};

struct Data {
    Vec q, k, v, pos, u, w, mask;  // pos as rows of d (in place) or per head
};

// Entry (j, i, h, b) of the mask, read with the node's broadcast rules.
double mask_at(const Case & c, const Vec & m, int j, int i, int h, int b) {
    switch (c.mask) {
    case Mask::None: return 0.0;
    case Mask::Keys: return m[j + c.T * b];
    case Mask::PerQuery: return m[j + c.T * (i + c.T * b)];
    case Mask::PerHead: return m[j + c.T * (i + c.T * (h + c.heads * b))];
    }
    return 0.0;
}

double pos_at(const Case & c, const Vec & pos, int r, int h, int e) {
    const int d = c.heads * c.dh;
    return c.pos_in_place ? pos[h * c.dh + e + d * r] : pos[e + c.dh * (r + (2 * c.T - 1) * h)];
}

// out[i, h, e] = sum_j softmax_j(s * ((q_i + u) k_j + (q_i + w) P[T - 1 - i + j]) + mask) v_j;
// a row whose keys are all masked gives zeros.
std::vector<double> reference(const Case & c, const Data & x) {
    const int d = c.heads * c.dh;
    const double s = 1.0 / std::sqrt((double) c.dh);
    std::vector<double> out((size_t) d * c.T * c.B, 0.0);
    for (int b = 0; b < c.B; ++b)
        for (int h = 0; h < c.heads; ++h)
            for (int i = 0; i < c.T; ++i) {
                const float * q = &x.q[(size_t) d * (i + c.T * b) + h * c.dh];
                std::vector<double> sc(c.T);
                bool any = false;
                for (int j = 0; j < c.T; ++j) {
                    const float * k = &x.k[(size_t) d * (j + c.T * b) + h * c.dh];
                    double ac = 0, bd = 0;
                    for (int e = 0; e < c.dh; ++e) {
                        ac += ((double) q[e] + x.u[h * c.dh + e]) * k[e];
                        bd += ((double) q[e] + x.w[h * c.dh + e]) * pos_at(c, x.pos, c.T - 1 - i + j, h, e);
                    }
                    sc[j] = s * (ac + bd) + mask_at(c, x.mask, j, i, h, b);
                    any |= !std::isinf(sc[j]);
                }
                if (!any) continue;
                softmax_inplace(sc);
                double * o = &out[(size_t) d * (i + c.T * b) + h * c.dh];
                for (int j = 0; j < c.T; ++j)
                    for (int e = 0; e < c.dh; ++e) o[e] += sc[j] * x.v[(size_t) d * (j + c.T * b) + h * c.dh + e];
            }
    return out;
}

Data make_data(const Case & c) {
    std::mt19937 rng(91 + c.T * 7 + c.heads);
    const int d = c.heads * c.dh, n_pos = 2 * c.T - 1;
    Data x;
    x.q = random_vec(rng, (size_t) d * c.T * c.B, 1.0f);
    x.k = random_vec(rng, (size_t) d * c.T * c.B, 1.0f);
    x.v = random_vec(rng, (size_t) d * c.T * c.B, 1.0f);
    x.pos = random_vec(rng, (size_t) d * n_pos, 1.0f);
    x.u = random_vec(rng, d, 0.5f);
    x.w = random_vec(rng, d, 0.5f);
    std::uniform_real_distribution<float> unit(0, 1);
    switch (c.mask) {
    case Mask::None: break;
    case Mask::Keys:
        x.mask.assign((size_t) c.T * c.B, 0.0f);
        for (int j = c.T - std::max(1, c.T / 4); j < c.T; ++j) x.mask[j + c.T * (c.B - 1)] = -1e30f;
        break;
    case Mask::PerQuery:
        x.mask.assign((size_t) c.T * c.T * c.B, 0.0f);
        for (int b = 0; b < c.B; ++b)
            for (int i = 0; i < c.T; ++i)
                for (int j = i + 1; j < c.T; ++j) x.mask[j + c.T * (i + c.T * b)] = -INFINITY;
        break;
    case Mask::PerHead:
        x.mask.assign((size_t) c.T * c.T * c.heads * c.B, 0.0f);
        for (auto & m : x.mask) m = unit(rng) < 0.3f ? -INFINITY : unit(rng) - 0.5f;
        for (int j = 0; j < c.T; ++j) x.mask[j] = -INFINITY;
        break;
    }
    return x;
}

class RelPosNode : public ::testing::TestWithParam<Case> {};

TEST_P(RelPosNode, MatchesScalarReference) {
    const Case c = GetParam();
    const Data x = make_data(c);
    const int d = c.heads * c.dh, n_pos = 2 * c.T - 1;
    Graph g;
    ggml_tensor * q = g.tensor({d, c.T, c.B}, x.q);
    ggml_tensor * k = g.tensor({d, c.T, c.B}, x.k);
    ggml_tensor * v = g.tensor({d, c.T, c.B}, x.v);
    ggml_tensor * positions;
    if (c.pos_in_place) {
        ggml_tensor * rows = g.tensor({d, n_pos}, x.pos);
        positions = ggml_view_3d(g.ctx(), rows, c.dh, n_pos, c.heads, rows->nb[1], c.dh * sizeof(float), 0);
    } else {
        positions = g.tensor({c.dh, n_pos, c.heads}, x.pos);
    }
    ggml_tensor * u = g.tensor({c.dh, c.heads}, x.u);
    ggml_tensor * w = g.tensor({c.dh, c.heads}, x.w);
    ggml_tensor * mask = nullptr;
    switch (c.mask) {
    case Mask::None: break;
    case Mask::Keys: mask = g.tensor({c.T, 1, 1, c.B}, x.mask); break;
    case Mask::PerQuery: mask = g.tensor({c.T, c.T, 1, c.B}, x.mask); break;
    case Mask::PerHead: mask = g.tensor({c.T, c.T, c.heads, c.B}, x.mask); break;
    }
    ggml_tensor * out = rel_pos_attention(g.ctx(), q, k, v, positions, u, w, mask, 1.0f / std::sqrt((float) c.dh));
    ASSERT_NE(out, nullptr);
    const Vec got = g.compute({out}, c.threads);
    // Sums of a few hundred F32 products and an F32 soft-max: relative
    // rounding ~1e-6 on unit-scale outputs; a wrong offset, block edge or
    // mask row moves them by 1e-2 and more.
    expect_close(got, reference(c, x), 2e-5, 2e-5, c.name);
}

std::vector<Case> cases() {
    std::vector<Case> v;
    auto add = [&](Case c) { v.push_back(c); };
    add({.name = "one_frame", .T = 1, .B = 1, .heads = 4, .dh = 8});
    add({.name = "one_frame_two_items_key_mask", .T = 1, .B = 2, .heads = 2, .dh = 8, .mask = Mask::Keys});
    add({.name = "fewer_frames_than_a_block", .T = 7, .B = 1, .heads = 4, .dh = 8});
    add({.name = "a_block_and_one_frame", .T = 33, .B = 1, .heads = 2, .dh = 16, .threads = 3});
    add({.name = "several_blocks_odd_heads", .T = 70, .B = 1, .heads = 3, .dh = 8, .threads = 4});
    add({.name = "two_items_key_mask", .T = 45, .B = 2, .heads = 4, .dh = 8, .mask = Mask::Keys});
    add({.name = "three_items_causal_mask_by_head", .T = 37, .B = 3, .heads = 2, .dh = 4, .mask = Mask::PerQuery,
         .pos_in_place = false, .threads = 3});
    add({.name = "mask_per_head_and_masked_row", .T = 50, .B = 2, .heads = 3, .dh = 8, .mask = Mask::PerHead});
    add({.name = "real_size_heads_one_thread", .T = 97, .B = 1, .heads = 2, .dh = 128, .threads = 1});
    add({.name = "real_size_heads_by_head", .T = 130, .B = 1, .heads = 2, .dh = 128, .pos_in_place = false,
         .threads = 4});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Shapes, RelPosNode, ::testing::ValuesIn(cases()),
                         [](const auto & info) { return std::string(info.param.name); });

// Inputs the node cannot take give null, so the caller keeps the graph path.
TEST(RelPosNodeShapes, RefusedInputsGiveNull) {
    Graph g;
    ggml_context * ctx = g.ctx();
    const int d = 16, heads = 4, dh = 4, T = 6;
    auto zeros = [&](std::initializer_list<int64_t> ne) {
        size_t n = 1;
        for (int64_t e : ne) n *= (size_t) e;
        return g.tensor(ne, Vec(n, 0.0f));
    };
    ggml_tensor * x = zeros({d, T, 1});
    ggml_tensor * pos = zeros({dh, 2 * T - 1, heads});
    ggml_tensor * u = zeros({dh, heads});
    const float s = 0.5f;
    EXPECT_NE(rel_pos_attention(ctx, x, x, x, pos, u, u, nullptr, s), nullptr) << "the well-formed case";
    EXPECT_EQ(rel_pos_attention(ctx, x, x, x, zeros({dh, 2 * T, heads}), u, u, nullptr, s), nullptr)
        << "positions not 2T - 1 long";
    EXPECT_EQ(rel_pos_attention(ctx, x, zeros({d, T + 1, 1}), x, pos, u, u, nullptr, s), nullptr) << "keys longer";
    EXPECT_EQ(rel_pos_attention(ctx, x, x, x, zeros({dh, 2 * T - 1, heads - 1}), u, u, nullptr, s), nullptr)
        << "heads do not fill d";
    ggml_tensor * f16 = g.tensor({d, T, 1}, Vec((size_t) d * T, 0.0f), GGML_TYPE_F16);
    EXPECT_EQ(rel_pos_attention(ctx, f16, x, x, pos, u, u, nullptr, s), nullptr) << "F16 queries";
    EXPECT_EQ(rel_pos_attention(ctx, x, x, x, pos, u, u, zeros({T - 1, T, 1, 1}), s), nullptr) << "mask too short";
    EXPECT_EQ(rel_pos_attention(ctx, x, x, x, pos, u, u, zeros({T, 4, 1, 1}), s), nullptr)
        << "mask rows do not divide the queries";
    EXPECT_EQ(rel_pos_attention(ctx, x, x, x, pos, u, u, zeros({T, T, 3, 1}), s), nullptr)
        << "mask heads do not divide the heads";
}

}  // namespace
