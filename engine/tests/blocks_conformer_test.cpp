// The conformer layer against a plain scalar reference of the same formulas,
// over a table of attention, cache and convolution variants.
#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "blocks/conformer.h"
#include "blocks_fixture.h"
#include "products/registry.h"

namespace {

using namespace blocks_test;
using transcribe::conformer::BlockParams;
using transcribe::conformer::BlockView;

using Frames = std::vector<std::vector<double>>;  // [t][feature]

// D must be a multiple of HEADS, because head h owns the features h * DH to h * DH + DH - 1, here
// four each. KERNEL is odd so that the centred padding (KERNEL - 1) / 2 = 2 is the same on both
// sides.
constexpr int D = 16, HEADS = 4, DH = D / HEADS, DFF = 32, KERNEL = 5;

// Weights by name, read by the reference as vectors and by the test as tensor contents, so both
// sides start from the same numbers. Both lookups use at(), which throws on an unknown name
// instead of adding an empty entry. The pointer from opt() points into the map and lives only as
// long as this object.
struct Weights {
    std::map<std::string, Vec> v;
    const Vec & operator[](const std::string & k) const { return v.at(k); }
    const Vec * opt(const std::string & k) const { return &v.at(k); }
};

// Draws the weights of one layer from a single generator, so the order of the put calls decides
// the values: inserting or moving one changes the weights after it, and the inputs the test draws
// later.
Weights make_weights(std::mt19937 & rng, ggml_type mat_type) {
    Weights w;
    // Entries marked as matrix pass through mat_type and back, so the reference multiplies by the
    // rounded values that a tensor of that type holds. The flag has to agree with the one given
    // for the same name when the tensors are made. An offset of 1 centres norm gains around one
    // instead of zero.
    auto put = [&](const std::string & name, size_t n, float scale, bool matrix, float offset = 0) {
        Vec x = random_vec(rng, n, scale);
        for (auto & e : x) e += offset;
        w.v[name] = matrix ? round_trip(x, mat_type) : x;
    };
    for (const char * ff : {"ff1", "ff2"}) {
        const std::string f = ff;
        put(f + "_norm_w", D, 0.2f, false, 1.0f);
        put(f + "_norm_b", D, 0.1f, false);
        put(f + "_w1", D * DFF, 0.3f, true);
        put(f + "_b1", DFF, 0.1f, false);
        put(f + "_w2", DFF * D, 0.2f, true);
        put(f + "_b2", D, 0.1f, false);
    }
    for (const char * n : {"att_norm", "conv_norm", "conv_ln", "out_norm"}) {
        put(std::string(n) + "_w", D, 0.2f, false, 1.0f);
        put(std::string(n) + "_b", D, 0.1f, false);
    }
    for (const char * m : {"q", "k", "v", "out"}) {
        put(std::string(m) + "_w", D * D, 0.35f, true);
        put(std::string(m) + "_b", D, 0.1f, false);
    }
    put("pos_w", D * D, 0.35f, true);
    put("pos_bias_u", D, 0.2f, false);
    put("pos_bias_v", D, 0.2f, false);
    put("pw1_w", D * 2 * D, 0.3f, true);
    put("pw1_b", 2 * D, 0.1f, false);
    put("dw_w", KERNEL * D, 0.4f, false);
    put("dw_b", D, 0.1f, false);
    put("pw2_w", D * D, 0.3f, true);
    put("pw2_b", D, 0.1f, false);
    put("bn_scale", D, 0.2f, false, 1.0f);
    put("bn_shift", D, 0.1f, false);
    return w;
}

// ---------------------------------------------------------------- reference

std::vector<double> matv(const Weights & w, const std::string & name, const std::vector<double> & x, size_t n_out,
                         const char * bias = nullptr) {
    // The input width comes from x itself, so a frame of the wrong length would silently change
    // how the weight vector is cut into rows.
    return mat_vec(w[name], x, x.size(), n_out, bias ? w.opt(bias) : nullptr);
}

// Half-step feed-forward: y starts as the unnormalised input, and half of w2(silu(w1(norm(x)))) is
// added to it. The norm therefore affects only the branch, never the residual path.
Frames ff_residual(const Weights & w, const std::string & f, const Frames & x) {
    Frames y = x;
    for (size_t t = 0; t < x.size(); ++t) {
        auto h = norm_vec(x[t], 1e-5, w.opt(f + "_norm_w"), w.opt(f + "_norm_b"));
        h = matv(w, f + "_w1", h, DFF, (f + "_b1").c_str());
        for (auto & e : h) e = silu(e);
        h = matv(w, f + "_w2", h, D, (f + "_b2").c_str());
        for (int c = 0; c < D; ++c) y[t][c] += 0.5 * h[c];
    }
    return y;
}

Frames norm_frames(const Weights & w, const std::string & n, const Frames & x) {
    Frames y;
    for (const auto & f : x) y.push_back(norm_vec(f, 1e-5, w.opt(n + "_w"), w.opt(n + "_b")));
    return y;
}

Frames project(const Weights & w, const std::string & m, const Frames & x, bool bias = true) {
    Frames y;
    for (const auto & f : x) y.push_back(matv(w, m + "_w", f, D, bias ? (m + "_b").c_str() : nullptr));
    return y;
}

// Score terms of one (query, key) pair: key vector, position row, additive mask.
struct Pair {
    const std::vector<double> * k = nullptr;  // null: a zero key and value
    const std::vector<double> * v = nullptr;
    int pos = -1;                             // -1: masked out
    double mask = 0;
};

// Attention of one query over its keys, per head, then the output projection.
std::vector<double> attend_one(const Weights & w, const std::vector<double> & q, const Frames & P,
                               const std::vector<Pair> & keys) {
    // With DH = 4 the scale is 0.5. It multiplies the mask as well, which changes nothing for the
    // mask values used here, since those are 0 or minus infinity.
    const double s = 1.0 / std::sqrt((double) DH);
    std::vector<double> out(D, 0.0);
    for (int h = 0; h < HEADS; ++h) {
        std::vector<double> sc(keys.size());
        for (size_t j = 0; j < keys.size(); ++j) {
            const Pair & kp = keys[j];
            // A masked key gets minus infinity and so no weight after the softmax. Skipping the
            // rest also keeps the -1 from being used as an index into P.
            if (kp.pos < 0) {
                sc[j] = -INFINITY;
                continue;
            }
            double ac = 0, bd = 0;
            for (int c = 0; c < DH; ++c) {
                const int e = h * DH + c;
                // The content term pairs the query plus bias u with the key, the position term
                // pairs the query plus bias v with a projected position row. A null key drops only
                // the content term, so it would still take a share of the softmax through its
                // position.
                if (kp.k) ac += (q[e] + w["pos_bias_u"][e]) * (*kp.k)[e];
                bd += (q[e] + w["pos_bias_v"][e]) * P[kp.pos][e];
            }
            sc[j] = s * (ac + bd + kp.mask);
        }
        softmax_inplace(sc);
        for (size_t j = 0; j < keys.size(); ++j) {
            if (!keys[j].v) continue;
            for (int c = 0; c < DH; ++c) out[h * DH + c] += sc[j] * (*keys[j].v)[h * DH + c];
        }
    }
    return matv(w, "out_w", out, D, "out_b");
}

// One variant of the layer. N > 0 selects windowed attention, otherwise left >= 0 selects the
// band, otherwise every key is visible. The caches in Inputs have no batch dimension, so cached
// variants keep B = 1. The band formula counts keys from the first chunk frame, so it is not
// combined with cached attention frames.
struct Case {
    const char * name;
    int B = 1, T = 7;
    bool flash = false;
    transcribe::blocks::KvCast kv_cast = transcribe::blocks::KvCast::None;
    int left = -1, right = -1;  // band
    bool att_mask = false;      // last two keys of the last batch masked
    int N = 0, P = 0, lp = 0;   // windowed attention
    int cache = 0;              // 0 none, 1 K/V caches, 2 frame cache
    int L = 0;                  // cached frames
    bool causal_conv = false;   // pad k - 1 on the left only
    bool conv_cache = false;
    transcribe::conformer::ConvNorm norm = transcribe::conformer::ConvNorm::FoldedBatchNorm;
    bool pw_matmul = false, dw_direct = false, pos_proj = false;
    bool channel_last = false;  // the CPU nodes of the convolution module and attention
    bool time_mask = false;     // last frame of the last batch masked before the depthwise convolution
    ggml_type wtype = GGML_TYPE_F32;
    double atol = 2e-5;
};

struct Inputs {
    std::vector<Frames> x;      // [b][t][c]
    Frames pos;                 // [m][c]
    Frames k_cache, v_cache;    // [t][c], projected
    Frames frame_cache;         // [t][c], normalised frames
    Frames conv_cache;          // [t][c], GLU outputs
    std::vector<double> chunk_mask;  // [P, N, 1, B*R]
    int n_pos = 0;
};

// Expected results, flattened in the memory order of the tensors they are compared with. The
// attention caches run feature first, then time; conv runs time first, then channel.
struct RefOut {
    std::vector<double> y;                            // [d, T, B]
    std::vector<double> k_cache, v_cache, frames, conv;  // new caches, ggml layout
};

// Computes the whole layer one batch entry at a time: half feed-forward, attention, convolution,
// half feed-forward, output norm. Each stage keeps its own copy (x1 to x4), so the residual sums
// add to the stage before and not to a normalised input.
RefOut reference(const Weights & w, const Case & cs, const Inputs & in) {
    RefOut r;
    const int T = cs.T;
    Frames P;
    for (const auto & p : in.pos) P.push_back(matv(w, "pos_w", p, D));
    for (int b = 0; b < cs.B; ++b) {
        Frames x1 = ff_residual(w, "ff1", in.x[b]);
        Frames n = norm_frames(w, "att_norm", x1);
        Frames q = project(w, "q", n);
        Frames k, v;
        int L = 0;
        // Cached frames go in front of the chunk, so key L is the chunk's first frame. Mode 1
        // takes keys and values that are already projected; mode 2 holds normalised frames and
        // projects them again here, without a second norm.
        if (cs.cache == 1) {
            L = cs.L;
            k = in.k_cache;
            v = in.v_cache;
        } else if (cs.cache == 2) {
            L = cs.L;
            k = project(w, "k", in.frame_cache);
            v = project(w, "v", in.frame_cache);
        }
        Frames kn = project(w, "k", n), vn = project(w, "v", n);
        k.insert(k.end(), kn.begin(), kn.end());
        v.insert(v.end(), vn.begin(), vn.end());
        const int Tkv = L + T;

        Frames att(T);
        for (int i = 0; i < T; ++i) {
            std::vector<Pair> keys;
            if (cs.N > 0) {
                // Query i sits in chunk c at offset li, and R is the number of chunks rounded up:
                // T = 10 and N = 4 give 3. With P = 8 and lp = 2, query 5 has c = 1 and li = 1,
                // and its window covers frames 2 to 9.
                const int c = i / cs.N, li = i % cs.N, R = (T + cs.N - 1) / cs.N;
                for (int wj = 0; wj < cs.P; ++wj) {
                    const int f = c * cs.N - cs.lp + wj;
                    Pair pr;
                    if (f >= 0 && f < T) pr.k = &k[f], pr.v = &v[f];
                    // The row depends only on the distance between key and query. A query's own
                    // key is at wj = lp + li, which gives row N - 1 + lp for every li, 5 with N =
                    // 4 and lp = 2. Rows run from 0 to N + P - 2, hence the N + P - 1 position
                    // rows drawn by the test.
                    pr.pos = cs.N - 1 - li + wj;
                    pr.mask = in.chunk_mask[wj + cs.P * (li + cs.N * (b * R + c))];
                    // An infinite mask is turned into the -1 marker, so attend_one never adds
                    // infinity to a score. Keys outside the sequence, left null above, are masked
                    // in the test's input and leave by this path.
                    if (std::isinf(pr.mask)) pr.pos = -1;
                    keys.push_back(pr);
                }
            } else {
                for (int j = 0; j < Tkv; ++j) {
                    // Row T - 1 - i + j grows with the key and shrinks with the query. For T = 4
                    // and L = 6, the last query and oldest key use row 0, the first query and
                    // newest key row 12, so 2T + L - 1 = 13 rows are needed. A query's own key, j
                    // = L + i, is always at row 9.
                    Pair pr{&k[j], &v[j], T - 1 - i + j, 0.0};
                    if (cs.left >= 0) {
                        const int rel = j - i;
                        // The band has one row for each allowed offset, with offset 0 at row left.
                        // For left = 2 and right = 0 the keys i - 2, i - 1 and i use rows 0, 1 and
                        // 2. If the band is wider than the input, as with left = 6 and T = 5, the
                        // first rows are simply not reached.
                        pr.pos = (rel >= -cs.left && rel <= cs.right) ? cs.left + rel : -1;
                    }
                    // The last two keys are hidden from every query of the last batch entry,
                    // including the queries of those same two frames. They still produce an output
                    // from the remaining keys.
                    if (cs.att_mask && b == cs.B - 1 && j >= Tkv - 2) pr.pos = -1;
                    keys.push_back(pr);
                }
            }
            att[i] = attend_one(w, q[i], P, keys);
        }
        Frames x2 = x1;
        for (int t = 0; t < T; ++t)
            for (int c = 0; c < D; ++c) x2[t][c] += att[t][c];

        // Convolution module.
        Frames cn = norm_frames(w, "conv_norm", x2);
        // Gated linear unit: the first pointwise product has 2 * D outputs, and the first half is
        // multiplied by the sigmoid of the second half.
        Frames g;
        for (const auto & f : cn) {
            auto a = matv(w, "pw1_w", f, 2 * D, "pw1_b");
            std::vector<double> o(D);
            for (int c = 0; c < D; ++c) o[c] = a[c] * sigmoid(a[c + D]);
            g.push_back(o);
        }
        // The frame is cleared after the gate and before padding, so its neighbours within the
        // kernel also see zeros there. The masked frame still gets an output of its own.
        if (cs.time_mask && b == cs.B - 1) g.back().assign(D, 0.0);
        // Left and right padding add up to KERNEL - 1 = 4 in both modes, 2 + 2 or 4 + 0, so the
        // depthwise step returns exactly T frames and padded[t + kk] stays in range.
        const int pl = cs.causal_conv ? KERNEL - 1 : (KERNEL - 1) / 2;
        const int pr = cs.causal_conv ? 0 : (KERNEL - 1) / 2;
        Frames padded;
        for (int t = 0; t < pl; ++t) padded.push_back(cs.conv_cache ? in.conv_cache[t] : std::vector<double>(D, 0.0));
        padded.insert(padded.end(), g.begin(), g.end());
        for (int t = 0; t < pr; ++t) padded.push_back(std::vector<double>(D, 0.0));
        // The new cache is the last four rows of history plus chunk, so a chunk shorter than four
        // frames would keep some of the old history. This holds only with causal padding; right
        // padding would put zeros into the cache. The channel loop is outside because time is the
        // fastest dimension of the cache tensor.
        if (cs.conv_cache) {
            for (int c = 0; c < D; ++c)
                for (int t = 0; t < pl; ++t) r.conv.push_back(padded[padded.size() - pl + t][c]);
        }
        Frames dw(T, std::vector<double>(D));
        for (int t = 0; t < T; ++t) {
            for (int c = 0; c < D; ++c) {
                double s = w["dw_b"][c];
                // Tap 0 meets the oldest frame, so the kernel is applied without being flipped.
                // Each channel has its own five consecutive weights.
                for (int kk = 0; kk < KERNEL; ++kk) s += w["dw_w"][kk + KERNEL * c] * padded[t + kk][c];
                dw[t][c] = s;
            }
            // Layer norm works across the channels of one frame. The folded batch norm is only a
            // fixed gain and shift per channel, with no statistics taken from the input.
            if (cs.norm == transcribe::conformer::ConvNorm::LayerNorm) {
                dw[t] = norm_vec(dw[t], 1e-5, w.opt("conv_ln_w"), w.opt("conv_ln_b"));
            } else {
                for (int c = 0; c < D; ++c) dw[t][c] = dw[t][c] * w["bn_scale"][c] + w["bn_shift"][c];
            }
            for (auto & e : dw[t]) e = silu(e);
        }
        Frames x3 = x2;
        for (int t = 0; t < T; ++t) {
            auto o = matv(w, "pw2_w", dw[t], D, "pw2_b");
            for (int c = 0; c < D; ++c) x3[t][c] += o[c];
        }
        Frames x4 = ff_residual(w, "ff2", x3);
        for (const auto & f : norm_frames(w, "out_norm", x4)) r.y.insert(r.y.end(), f.begin(), f.end());

        // New attention caches: the last L frames of cache + chunk.
        if (cs.cache == 1) {
            // With L = 6 and T = 4 this keeps frames 4 to 9 of ten: the two newest cached ones and
            // the whole chunk. With L = 3 and T = 6 it keeps 6 to 8, all from the chunk, so
            // nothing of the old cache remains.
            for (int t = Tkv - L; t < Tkv; ++t) {
                r.k_cache.insert(r.k_cache.end(), k[t].begin(), k[t].end());
                r.v_cache.insert(r.v_cache.end(), v[t].begin(), v[t].end());
            }
        } else if (cs.cache == 2) {
            // The frames stored are n, taken after the attention norm, which is the form that the
            // cache mode above projects directly.
            Frames all = in.frame_cache;
            all.insert(all.end(), n.begin(), n.end());
            for (int t = Tkv - L; t < Tkv; ++t) r.frames.insert(r.frames.end(), all[t].begin(), all[t].end());
        }
    }
    return r;
}

// ---------------------------------------------------------------- graph side

Vec flat(const Frames & f) {  // [t][c] -> [c, t]
    Vec v;
    for (const auto & r : f) v.insert(v.end(), r.begin(), r.end());
    return v;
}

Vec flat_time_major(const Frames & f) {  // [t][c] -> [t, c]
    Vec v(f.size() * D);
    for (size_t t = 0; t < f.size(); ++t)
        for (int c = 0; c < D; ++c) v[t + f.size() * c] = (float) f[t][c];
    return v;
}

Frames random_frames(std::mt19937 & rng, int n, float scale) {
    Frames f(n);
    // Values are drawn as floats and widened, so turning them back into floats for the tensors
    // loses nothing and both sides work on identical inputs.
    for (auto & r : f) r = to_double(random_vec(rng, D, scale));
    return f;
}

class ConformerLayer : public ::testing::TestWithParam<Case> {};

// Draws weights and inputs, builds the same layer as a ggml graph, and compares its output and
// updated caches with reference(). The fixed seed makes each variant repeatable, but draws depend
// on the shapes, so changing a case changes its data too.
TEST_P(ConformerLayer, MatchesScalarReference) {
    const Case cs = GetParam();
    std::mt19937 rng(1234);
    const Weights w = make_weights(rng, cs.wtype);

    Inputs in;
    for (int b = 0; b < cs.B; ++b) in.x.push_back(random_frames(rng, cs.T, 1.0f));
    if (cs.N > 0) {
        in.n_pos = cs.N + cs.P - 1;
    } else if (cs.left >= 0) {
        in.n_pos = cs.left + cs.right + 1;
    } else {
        // The row count has to match the largest index that reference() forms for the mode, plus
        // one. Without a cache L is 0 and both expressions agree.
        in.n_pos = cs.cache ? cs.T + cs.L + cs.T - 1 : 2 * cs.T - 1;
    }
    in.pos = random_frames(rng, in.n_pos, 1.0f);
    if (cs.cache == 1) {
        in.k_cache = random_frames(rng, cs.L, 1.0f);
        in.v_cache = random_frames(rng, cs.L, 1.0f);
    } else if (cs.cache == 2) {
        in.frame_cache = random_frames(rng, cs.L, 1.0f);
    }
    if (cs.conv_cache) in.conv_cache = random_frames(rng, KERNEL - 1, 0.5f);
    int R = 0;
    if (cs.N > 0) {
        // Window keys outside the sequence are masked; a few more at random.
        R = (cs.T + cs.N - 1) / cs.N;
        std::uniform_real_distribution<double> u(0, 1);
        in.chunk_mask.assign((size_t) cs.P * cs.N * cs.B * R, 0.0);
        for (int br = 0; br < cs.B * R; ++br)
            for (int i = 0; i < cs.N; ++i)
                for (int j = 0; j < cs.P; ++j) {
                    const int f = (br % R) * cs.N - cs.lp + j;
                    // The query's own key, j = lp + i, is exempt from random masking. Each query
                    // inside the sequence therefore keeps at least one finite score, and its
                    // softmax is defined.
                    const bool out = f < 0 || f >= cs.T || (j != cs.lp + i && u(rng) < 0.2);
                    in.chunk_mask[j + cs.P * (i + cs.N * br)] = out ? -INFINITY : 0.0;
                }
    }

    Graph g;
    ggml_context * ctx = g.ctx();
    BlockView v;
    // One name fetches the values that the reference uses as well, so a misspelt name throws here
    // instead of comparing different weights.
    auto T = [&](const char * name, std::initializer_list<int64_t> ne, bool matrix) {
        return g.tensor(ne, w[name], matrix ? cs.wtype : GGML_TYPE_F32);
    };
    v.ff1_norm_w = T("ff1_norm_w", {D}, false), v.ff1_norm_b = T("ff1_norm_b", {D}, false);
    v.ff1_w1 = T("ff1_w1", {D, DFF}, true), v.ff1_b1 = T("ff1_b1", {DFF}, false);
    v.ff1_w2 = T("ff1_w2", {DFF, D}, true), v.ff1_b2 = T("ff1_b2", {D}, false);
    v.ff2_norm_w = T("ff2_norm_w", {D}, false), v.ff2_norm_b = T("ff2_norm_b", {D}, false);
    v.ff2_w1 = T("ff2_w1", {D, DFF}, true), v.ff2_b1 = T("ff2_b1", {DFF}, false);
    v.ff2_w2 = T("ff2_w2", {DFF, D}, true), v.ff2_b2 = T("ff2_b2", {D}, false);
    v.att_norm_w = T("att_norm_w", {D}, false), v.att_norm_b = T("att_norm_b", {D}, false);
    v.q_w = T("q_w", {D, D}, true), v.q_b = T("q_b", {D}, false);
    v.k_w = T("k_w", {D, D}, true), v.k_b = T("k_b", {D}, false);
    v.v_w = T("v_w", {D, D}, true), v.v_b = T("v_b", {D}, false);
    v.out_w = T("out_w", {D, D}, true), v.out_b = T("out_b", {D}, false);
    v.pos_w = T("pos_w", {D, D}, true);
    // Shape {DH, HEADS} puts head h at h * DH, the same flat index that attend_one uses.
    v.pos_bias_u = T("pos_bias_u", {DH, HEADS}, false), v.pos_bias_v = T("pos_bias_v", {DH, HEADS}, false);
    v.conv_norm_w = T("conv_norm_w", {D}, false), v.conv_norm_b = T("conv_norm_b", {D}, false);
    v.pw1_w = T("pw1_w", {D * 2 * D}, true), v.pw1_b = T("pw1_b", {2 * D}, false);
    v.dw_w = T("dw_w", {KERNEL * D}, false), v.dw_b = T("dw_b", {D}, false);
    v.pw2_w = T("pw2_w", {D * D}, true), v.pw2_b = T("pw2_b", {D}, false);
    v.bn_scale = T("bn_scale", {D}, false), v.bn_shift = T("bn_shift", {D}, false);
    v.conv_ln_w = T("conv_ln_w", {D}, false), v.conv_ln_b = T("conv_ln_b", {D}, false);
    v.out_norm_w = T("out_norm_w", {D}, false), v.out_norm_b = T("out_norm_b", {D}, false);

    Vec xs;
    for (const auto & f : in.x) {
        Vec frames = flat(f);
        xs.insert(xs.end(), frames.begin(), frames.end());
    }
    ggml_tensor * x = g.tensor({D, cs.T, cs.B}, xs);
    ggml_tensor * pos = g.tensor({D, in.n_pos}, flat(in.pos));

    BlockParams p;
    p.d_model = D;
    p.n_heads = HEADS;
    p.conv_kernel = KERNEL;
    p.use_flash = cs.flash;
    p.flash_kv_type = cs.kv_cast;
    p.pointwise_matmul = cs.pw_matmul;
    p.depthwise_direct = cs.dw_direct;
    p.channel_last = cs.channel_last;
    p.att_left = cs.left;
    p.att_right = cs.right;
    p.conv_norm = cs.norm;
    p.graph = g.graph();
    if (cs.N > 0) {
        p.chunk_size = cs.N;
        p.chunk_window = cs.P;
        p.chunk_left_pad = cs.lp;
        p.chunk_mask = g.tensor({cs.P, cs.N, 1, cs.B * R}, Vec(in.chunk_mask.begin(), in.chunk_mask.end()));
    }
    if (cs.att_mask) {
        const int Tkv = cs.T + cs.L;
        Vec m((size_t) Tkv * cs.T * cs.B, 0.0f);
        // The key index is the fastest dimension, then the query, then the batch. Only the last
        // batch entry is filled, which also shows up a mask applied to the wrong entry.
        for (int i = 0; i < cs.T; ++i)
            for (int j = Tkv - 2; j < Tkv; ++j) m[j + Tkv * (i + cs.T * (cs.B - 1))] = -INFINITY;
        p.att_mask = g.tensor({Tkv, cs.T, 1, cs.B}, m);
    }
    if (cs.time_mask) {
        Vec m((size_t) cs.T * cs.B, 1.0f);
        m.back() = 0.0f;
        p.conv_time_mask = g.tensor({cs.T, 1, cs.B, 1}, m);
    }
    if (cs.causal_conv) {
        p.conv_pad_left = KERNEL - 1;
        p.conv_pad_right = 0;
    }
    if (cs.conv_cache) {
        p.conv_cache = g.tensor({KERNEL - 1, D}, flat_time_major(in.conv_cache));
        // Cache outputs start as zeros and are read back after the graph has run, although only
        // the layer output is passed to compute(). A cache write that never ran would therefore
        // fail the comparison.
        p.conv_cache_out = g.tensor({KERNEL - 1, D}, Vec((KERNEL - 1) * D, 0.0f));
    }
    if (cs.cache == 1) {
        p.attn_frame_cache = g.tensor({D, cs.L}, Vec(D * cs.L, 0.0f));  // only selects the mode
        p.k_cache = g.tensor({D, cs.L}, flat(in.k_cache));
        p.v_cache = g.tensor({D, cs.L}, flat(in.v_cache));
        p.k_cache_out = g.tensor({D, cs.L}, Vec(D * cs.L, 0.0f));
        p.v_cache_out = g.tensor({D, cs.L}, Vec(D * cs.L, 0.0f));
    } else if (cs.cache == 2) {
        p.attn_frame_cache = g.tensor({D, cs.L}, flat(in.frame_cache));
        p.attn_frame_cache_out = g.tensor({D, cs.L}, Vec(D * cs.L, 0.0f));
    }
    // Supplies the position rows already projected and split into heads, as [DH, n_pos, HEADS].
    // The reference still projects them itself, so the result must not depend on which side did
    // the projection.
    if (cs.pos_proj) {
        Vec pp((size_t) DH * in.n_pos * HEADS);
        for (int m = 0; m < in.n_pos; ++m) {
            auto pm = mat_vec(w["pos_w"], in.pos[m], D, D);
            for (int h = 0; h < HEADS; ++h)
                for (int c = 0; c < DH; ++c) pp[c + DH * (m + in.n_pos * h)] = (float) pm[h * DH + c];
        }
        p.pos_proj = g.tensor({DH, in.n_pos, HEADS}, pp);
    }

    std::vector<std::string> stages;
    transcribe::conformer::BlockObserver obs;
    obs.user_data = &stages;
    // The lambda captures nothing and reaches the list through user_data. Stage names are
    // collected while the block is being built, which is why they can be checked before compute().
    obs.callback = [](void * ud, const char * stage, ggml_tensor *) {
        static_cast<std::vector<std::string> *>(ud)->push_back(stage);
    };

    ggml_tensor * out = transcribe::conformer::build_conformer_block(ctx, x, pos, v, p, &obs);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(stages, (std::vector<std::string>{"after_ff1", "after_attn", "after_conv", "after_ff2", "out"}));
    const Vec got = g.compute({out});
    // Without this check, a layer that quietly used the ordinary graph operations would still
    // match the reference and the variant would test nothing new. One custom node anywhere in the
    // graph is enough.
    if (cs.channel_last) {
        bool fused = false;
        for (int i = 0; i < ggml_graph_n_nodes(g.graph()); ++i) fused |= ggml_graph_node(g.graph(), i)->op == GGML_OP_CUSTOM;
        EXPECT_TRUE(fused) << "no CPU node was taken";
    }
    const RefOut ref = reference(w, cs, in);
    expect_close(got, ref.y, cs.atol, cs.atol, "layer output");
    if (cs.cache == 1) {
        expect_close(Graph::values(p.k_cache_out), ref.k_cache, cs.atol, cs.atol, "new K cache");
        expect_close(Graph::values(p.v_cache_out), ref.v_cache, cs.atol, cs.atol, "new V cache");
    }
    if (cs.cache == 2) expect_close(Graph::values(p.attn_frame_cache_out), ref.frames, cs.atol, cs.atol, "frames");
    if (cs.conv_cache) expect_close(Graph::values(p.conv_cache_out), ref.conv, cs.atol, cs.atol, "conv cache");
}

// Tolerances (absolute plus the same relative share; outputs are unit scale):
// F32 paths differ from the double reference only by F32 rounding over sums
// of at most a few dozen terms through five residual stages (observed ~5e-7),
// so 2e-5. Flash attention stores the position mask and (with an F16 cast) K and
// V in F16, relative step 2^-11 ~ 4.9e-4 per value, and the CPU kernel rounds
// the queries to F16 as well; F16 weights are rounded identically on both
// sides, but the activations they meet are rounded to F16 by the product.
// Both give errors of a few F16 steps after the output norm (observed ~7e-4),
// so 5e-3: a wrong position offset or mask moves outputs by 1e-1 and more.
std::vector<Case> cases() {
    using transcribe::blocks::KvCast;
    using transcribe::conformer::ConvNorm;
    // An entry lists only what differs from the defaults of Case, in the order the fields are
    // declared, as C++ requires. full_b2, for example, is T = 7 with full attention, centred
    // padding and F32 weights. Names become test names, so they must be unique and use only
    // letters, digits and underscores.
    return {
        {.name = "full_b2", .B = 2},
        {.name = "full_b1_conv_path_direct_dw", .dw_direct = true},
        {.name = "full_b1_matmul_pos_proj", .pw_matmul = true, .pos_proj = true},
        {.name = "flash_head_by_head", .B = 2, .flash = true, .kv_cast = KvCast::F16, .atol = 5e-3},
        {.name = "flash_auto_kv_f32_weights", .flash = true, .kv_cast = KvCast::Auto, .atol = 5e-3},
        {.name = "band_left2_right0", .T = 10, .left = 2, .right = 0},
        {.name = "band_wider_than_input_flash", .T = 5, .flash = true, .left = 6, .right = 1, .atol = 5e-3},
        {.name = "padding_mask_flash", .B = 2, .flash = true, .att_mask = true, .atol = 5e-3},
        {.name = "padding_mask", .B = 2, .att_mask = true},
        {.name = "windowed_T10_N4", .B = 2, .T = 10, .N = 4, .P = 8, .lp = 2},
        {.name = "windowed_flash_f16_kv", .T = 9, .flash = true, .kv_cast = KvCast::F16, .N = 3, .P = 7, .lp = 2,
         .atol = 5e-3},
        {.name = "kv_cache_longer_than_chunk", .T = 4, .cache = 1, .L = 6},
        {.name = "kv_cache_shorter_than_chunk", .T = 6, .cache = 1, .L = 3},
        {.name = "frame_cache_causal_conv_cache", .T = 4, .cache = 2, .L = 6, .causal_conv = true, .conv_cache = true},
        {.name = "causal_conv_no_cache_layer_norm", .causal_conv = true, .norm = ConvNorm::LayerNorm},
        {.name = "f16_weights_b2", .B = 2, .wtype = GGML_TYPE_F16, .atol = 5e-3},
        {.name = "time_mask_b2", .B = 2, .time_mask = true},
        {.name = "channel_last_conv_b2_time_mask", .B = 2, .channel_last = true, .time_mask = true},
        {.name = "channel_last_conv_causal_layer_norm", .causal_conv = true, .norm = ConvNorm::LayerNorm,
         .pw_matmul = true, .channel_last = true},
        {.name = "channel_last_conv_f16_weights_flash", .flash = true, .kv_cast = KvCast::Auto, .pw_matmul = true,
         .channel_last = true, .wtype = GGML_TYPE_F16, .atol = 5e-3},
        {.name = "channel_last_padding_mask_pos_proj", .B = 2, .att_mask = true, .pos_proj = true,
         .channel_last = true},
        {.name = "channel_last_long_band_stays_on_graph", .T = 40, .left = 5, .right = 3, .pw_matmul = true,
         .channel_last = true},
        {.name = "channel_last_long_b2", .B = 2, .T = 70, .channel_last = true},
        {.name = "f16_weights_conv_path", .wtype = GGML_TYPE_F16, .atol = 5e-3},
    };
}

INSTANTIATE_TEST_SUITE_P(Variants, ConformerLayer, ::testing::ValuesIn(cases()),
                         [](const auto & info) { return std::string(info.param.name); });

// A pointwise kernel packed for the weight products has given its stored
// bytes back (zeros here, as in memory of its own): whichever of the two
// kernels a load packed, the convolution module must multiply it as a
// product and never convolve the bytes, and so give the module's output of
// the same weights unpacked.
TEST(ConformerConvModule, PackedPointwiseKernelsAreOnlyMultiplied) {
    namespace pr = transcribe::products;
    const int T = 9;
    std::mt19937 rng(21);
    const Vec x = random_vec(rng, size_t(D) * T, 1.0f);
    const Vec pw1 = random_vec(rng, size_t(D) * 2 * D, 0.3f), pw2 = random_vec(rng, size_t(D) * D, 0.3f);
    const Vec dw = random_vec(rng, size_t(KERNEL) * D, 0.4f);
    const Vec scale = random_vec(rng, D, 0.2f), shift = random_vec(rng, D, 0.1f);
    // The module's output with one kernel (0, 1) packed and its bytes
    // cleared, or none (-1), with the pointwise convolutions convolved.
    auto run = [&](int packed) {
        // Each run builds its own graph and tensors from the same vectors, so the bytes cleared in
        // one run cannot leak into the next.
        Graph g;
        BlockView v;
        // Pointwise kernels have the convolution shape {1, inputs, outputs}, so ne[2] below is the
        // output count: 32 for the first kernel, 16 for the second.
        v.pw1_w = g.tensor({1, D, 2 * D}, pw1, GGML_TYPE_F16);
        v.pw2_w = g.tensor({1, D, D}, pw2, GGML_TYPE_F16);
        v.dw_w = g.tensor({KERNEL, 1, D}, dw);
        v.bn_scale = g.tensor({D}, scale);
        v.bn_shift = g.tensor({D}, shift);
        pr::PackedSet set;
        if (packed >= 0) {
            ggml_tensor * w = packed == 0 ? v.pw1_w : v.pw2_w;
            std::string error;
            EXPECT_TRUE(set.add(w, D, w->ne[2], error, pr::Kind::f32)) << error;
            // Cleared only after add() has had the real values. A module that still read these
            // bytes would multiply by zeros and miss the expected output. The set stays in scope
            // until compute() has returned.
            std::memset(w->data, 0, ggml_nbytes(w));
        }
        BlockParams p;
        p.d_model = D;
        p.conv_kernel = KERNEL;
        // Asks for the convolution path, so the packed kernel has to override this setting for the
        // run to succeed.
        p.pointwise_matmul = false;
        return g.compute({transcribe::conformer::conv_module(g.ctx(), g.tensor({D, T, 1}, x), v, p)}, 2);
    };
    const Vec plain = run(-1);
    std::vector<double> want(plain.begin(), plain.end());
    // The tolerance is tied to the largest expected value, with no relative share, so outputs near
    // zero are not held to a tighter limit than the rounding allows.
    double top = 0;
    for (double a : want) top = std::max(top, std::fabs(a));
    for (int packed : {0, 1}) {
        // The f32 product keeps the activations that the convolution
        // rounds to halves: a few thousandths of the largest value.
        expect_close(run(packed), want, 5e-3 * top, 0.0, packed == 0 ? "first kernel packed" : "second kernel packed");
    }
}

// Geometry errors are reported as a null result, never an abort.
TEST(ConformerGeometry, RectangularPositionLengthMismatchIsNull) {
    std::mt19937 rng(7);
    Graph g;
    BlockView v;
    v.q_w = g.tensor({D, D}, random_vec(rng, D * D, 0.3f));
    BlockParams p;
    p.d_model = D;
    p.n_heads = HEADS;
    // A frame cache of 70 frames and a chunk of 10 needs 10 + 80 - 1 = 89 offsets.
    ggml_tensor * kv = g.tensor({D, 80}, Vec(D * 80, 0.0f));
    ggml_tensor * q = g.tensor({D, 10}, Vec(D * 10, 0.0f));
    ggml_tensor * pos88 = g.tensor({D, 88}, Vec(D * 88, 0.0f));
    testing::internal::CaptureStderr();
    // The position table is one row short of the 89 needed. Checking the message as well as the
    // null result shows that this length test refused the call, not some other failure.
    EXPECT_EQ(transcribe::conformer::rel_pos_mhsa(g.ctx(), kv, pos88, v, p, q, nullptr, nullptr), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("rectangular pos_emb length 88 != T_q + T_kv - 1 = 89"),
              std::string::npos);
}

TEST(ConformerGeometry, WindowedAttentionBadGeometryIsNull) {
    Graph g;
    BlockView v;
    std::mt19937 rng(8);
    for (ggml_tensor ** t : {&v.q_w, &v.k_w, &v.v_w, &v.pos_w}) *t = g.tensor({D, D}, random_vec(rng, D * D, 0.3f));
    v.pos_bias_u = g.tensor({DH, HEADS}, Vec(D, 0.0f));
    v.pos_bias_v = g.tensor({DH, HEADS}, Vec(D, 0.0f));
    BlockParams p;
    p.d_model = D;
    p.n_heads = HEADS;
    // 25 frames in chunks of 10 make 3 chunks, so the mask of 20 * 10 * 3 = 600 values fits and
    // the position length is the only mismatch. In the expected message C is the chunk size and N
    // the number of chunks, unlike N in Case.
    p.chunk_size = 10;
    p.chunk_window = 20;
    ggml_tensor * x = g.tensor({D, 25}, Vec(D * 25, 0.0f));
    ggml_tensor * pos = g.tensor({D, 28}, Vec(D * 28, 0.0f));  // needs N + P - 1 = 29
    p.chunk_mask = g.tensor({20, 10, 1, 3}, Vec(600, 0.0f));
    testing::internal::CaptureStderr();
    EXPECT_EQ(transcribe::conformer::rel_pos_mhsa(g.ctx(), x, pos, v, p, nullptr, nullptr, nullptr), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("invalid windowed attention geometry (T=25 B=1 C=10 W=20 "
                                                          "N=3 pos=28)"),
              std::string::npos);
}

}  // namespace
