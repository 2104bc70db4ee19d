// The causal language-model decoder layer against a scalar reference: whole
// prompt, single steps, several steps and the batched step give the same
// outputs and cache contents; packed gate/up equals separate weights; the
// cache and mask helpers follow their sizing and geometry rules.
#include <cstdlib>
#include <functional>

#include "blocks/causal_lm.h"
#include "blocks/switches.h"
#include "blocks_fixture.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

namespace {

using namespace blocks_test;
namespace lm = transcribe::causal_lm;

// H * HD = 16 query values and KV * HD = 8 key values per position, so two query heads share each
// key/value head. The main comparison works on layer 1 of 2, where a wrong layer offset into the
// cache shows; for layer 0 that offset is 0.
constexpr int D = 16, H = 4, KV = 2, HD = 4, FF = 24, NCTX = 16, LAYERS = 2, LAYER = 1;

struct HostWeights {
    Vec attn_norm, ffn_norm, wq, wk, wv, wo, q_norm, k_norm, gate, up, down, extra;
};

// Norm scales and `extra` are spread around 1 and not 0, so that they scale values without wiping
// them out. The draws come from one generator in a fixed order; adding or moving one changes the
// weights drawn after it.
HostWeights make_host(std::mt19937 & rng) {
    HostWeights w;
    auto n = [&](size_t k) {
        Vec v = random_vec(rng, k, 0.2f);
        for (auto & x : v) x += 1.0f;
        return v;
    };
    w.attn_norm = n(D), w.ffn_norm = n(D), w.q_norm = n(HD), w.k_norm = n(HD), w.extra = n(D);
    w.wq = random_vec(rng, D * H * HD, 0.4f), w.wk = random_vec(rng, D * KV * HD, 0.4f);
    w.wv = random_vec(rng, D * KV * HD, 0.4f), w.wo = random_vec(rng, H * HD * D, 0.3f);
    w.gate = random_vec(rng, D * FF, 0.3f), w.up = random_vec(rng, D * FF, 0.3f);
    w.down = random_vec(rng, FF * D, 0.3f);
    return w;
}

// ---------------------------------------------------------------- reference

std::vector<double> rms(const std::vector<double> & x, const Vec & w, size_t off = 0) {
    // Divides by the root mean square, then scales by w. (3, 4) has mean square 12.5 and becomes
    // about (0.85, 1.13) before the weights. The 1e-6 must equal rms_eps in params().
    double s = 0;
    for (double v : x) s += v * v;
    const double r = 1.0 / std::sqrt(s / (double) x.size() + 1e-6);
    std::vector<double> y(x.size());
    for (size_t i = 0; i < x.size(); ++i) y[i] = x[i] * r * w[off + i];
    return y;
}

void rope_neox(double * v, int pos) {
    // Rotates value i together with value i + HD / 2, not with its neighbour. With HD = 4 the
    // pairs are (0, 2) at angle pos and (1, 3) at angle pos / 100, as 10000^(-2/4) = 0.01.
    // Position 0 leaves v unchanged. The base must equal rope_base in params().
    for (int i = 0; i < HD / 2; ++i) {
        const double theta = pos * std::pow(10000.0, -2.0 * i / HD);
        const double a = v[i], b = v[i + HD / 2];
        v[i] = a * std::cos(theta) - b * std::sin(theta);
        v[i + HD / 2] = a * std::sin(theta) + b * std::cos(theta);
    }
}

// Gains one entry per ref_token call, in call order. The layer's cache is compared with it entry
// by entry, so positions have to be fed from 0 upwards.
struct RefSeq {
    std::vector<std::vector<double>> k, v;  // cached rotated keys and values per position
};

// One position through the layer, attending every cached position plus itself.
std::vector<double> ref_token(const HostWeights & w, RefSeq & seq, const std::vector<double> & x, int pos,
                              bool qk_norm) {
    auto h = rms(x, w.attn_norm);
    auto q = mat_vec(w.wq, h, D, H * HD), k = mat_vec(w.wk, h, D, KV * HD), v = mat_vec(w.wv, h, D, KV * HD);
    for (int hh = 0; hh < H; ++hh) {
        // Each head is normed separately, over its own HD values, and before the rotation. The
        // values v are neither normed nor rotated.
        if (qk_norm) {
            auto n = rms(std::vector<double>(q.begin() + hh * HD, q.begin() + (hh + 1) * HD), w.q_norm);
            std::copy(n.begin(), n.end(), q.begin() + hh * HD);
        }
        rope_neox(&q[hh * HD], pos);
    }
    for (int kk = 0; kk < KV; ++kk) {
        if (qk_norm) {
            auto n = rms(std::vector<double>(k.begin() + kk * HD, k.begin() + (kk + 1) * HD), w.k_norm);
            std::copy(n.begin(), n.end(), k.begin() + kk * HD);
        }
        rope_neox(&k[kk * HD], pos);
    }
    // Pushed before the scores are taken, so the position attends itself. No mask is needed for
    // causality: later positions are not in the cache yet.
    seq.k.push_back(k);
    seq.v.push_back(v);
    std::vector<double> att(H * HD, 0.0);
    for (int hh = 0; hh < H; ++hh) {
        // With H / KV = 2, query heads 0 and 1 read key/value head 0, and heads 2 and 3 read head
        // 1.
        const int kvh = hh / (H / KV);
        std::vector<double> sc(seq.k.size());
        for (size_t j = 0; j < seq.k.size(); ++j) {
            double s = 0;
            for (int c = 0; c < HD; ++c) s += q[hh * HD + c] * seq.k[j][kvh * HD + c];
            sc[j] = s / std::sqrt((double) HD);
        }
        softmax_inplace(sc);
        for (size_t j = 0; j < seq.k.size(); ++j)
            for (int c = 0; c < HD; ++c) att[hh * HD + c] += sc[j] * seq.v[j][kvh * HD + c];
    }
    auto r = mat_vec(w.wo, att, H * HD, D);
    for (int i = 0; i < D; ++i) r[i] += x[i];
    auto f = rms(r, w.ffn_norm);
    for (int i = 0; i < D; ++i) f[i] *= w.extra[i];
    auto g = mat_vec(w.gate, f, D, FF), u = mat_vec(w.up, f, D, FF);
    std::vector<double> s(FF);
    for (int i = 0; i < FF; ++i) s[i] = silu(g[i]) * u[i];
    auto o = mat_vec(w.down, s, FF, D);
    for (int i = 0; i < D; ++i) o[i] += r[i];
    return o;
}

// ---------------------------------------------------------------- ggml side

// One thread: the graphs are tiny, and spinning workers only cost time on a
// busy machine.
struct Backend {
    ggml_backend_t be = ggml_backend_cpu_init();
    Backend() { ggml_backend_cpu_set_n_threads(be, 1); }
    ~Backend() { ggml_backend_free(be); }
};

// Layer weights on the back end; gate and up adjacent in one buffer, packed.
struct DeviceWeights {
    ggml_context * ctx = nullptr;
    ggml_backend_buffer_t buf = nullptr;
    lm::BlockView view;
    ggml_tensor * gate = nullptr;
    ggml_tensor * up = nullptr;
    lm::PackedGateUpHandles packed;

    // The order matters: all tensors are created, then one buffer is allocated for them, then the
    // data is set, and gate and up are packed last.
    DeviceWeights(ggml_backend_t be, const HostWeights & w, ggml_type wt, bool qk_norm) {
        ggml_init_params ip = {ggml_tensor_overhead() * 16, nullptr, true};
        ctx = ggml_init(ip);
        auto t = [&](int64_t a, int64_t b, ggml_type type) {
            return b ? ggml_new_tensor_2d(ctx, type, a, b) : ggml_new_tensor_1d(ctx, type, a);
        };
        view.attn_norm_w = t(D, 0, GGML_TYPE_F32), view.ffn_norm_w = t(D, 0, GGML_TYPE_F32);
        view.wq = t(D, H * HD, wt), view.wk = t(D, KV * HD, wt), view.wv = t(D, KV * HD, wt);
        view.wo = t(H * HD, D, wt), view.down_w = t(FF, D, wt);
        // Without them the q and k norm handles stay null, which is how the layer is told to skip
        // the norms and why set() below passes over null tensors.
        if (qk_norm) view.q_norm_w = t(HD, 0, GGML_TYPE_F32), view.k_norm_w = t(HD, 0, GGML_TYPE_F32);
        view.ffn_extra_w = t(D, 0, GGML_TYPE_F32);
        // Created one right after the other so that the allocator places them back to back;
        // AliasWhereAdjacent below depends on that to view both as one matrix without a copy.
        gate = t(D, FF, wt);
        up = t(D, FF, wt);
        buf = ggml_backend_alloc_ctx_tensors(ctx, be);
        auto set = [&](ggml_tensor * x, const Vec & v) {
            if (!x) return;
            std::vector<char> bytes(ggml_nbytes(x));
            if (x->type == GGML_TYPE_F32) {
                std::memcpy(bytes.data(), v.data(), bytes.size());
            } else {
                // Any type but F32 is taken as F16 here; a further weight type would need its own
                // conversion.
                ggml_fp32_to_fp16_row(v.data(), (ggml_fp16_t *) bytes.data(), (int64_t) v.size());
            }
            ggml_backend_tensor_set(x, bytes.data(), 0, bytes.size());
        };
        set(view.attn_norm_w, w.attn_norm), set(view.ffn_norm_w, w.ffn_norm), set(view.wq, w.wq);
        set(view.wk, w.wk), set(view.wv, w.wv), set(view.wo, w.wo), set(view.down_w, w.down);
        set(view.q_norm_w, w.q_norm), set(view.k_norm_w, w.k_norm), set(view.ffn_extra_w, w.extra);
        set(gate, w.gate), set(up, w.up);
        // The packed matrix comes back through the third member, straight into view.gate_up_w,
        // where the layer finds it.
        lm::GateUpEntry e{gate, up, &view.gate_up_w};
        EXPECT_EQ(lm::pack_gate_up(be, D, FF, &e, 1, packed, "test", lm::GateUpPlacement::AliasWhereAdjacent),
                  TRANSCRIBE_STATUS_OK);
    }
    ~DeviceWeights() {
        // The packed handles go first, since the matrix they stand for may lie inside buf.
        packed.free();
        ggml_backend_buffer_free(buf);
        ggml_free(ctx);
    }
};

// One graph on the back end: inputs created through `in`, filled after allocation.
class Step {
public:
    // The context takes tensor descriptions only; memory is given out in run(). A Step is good for
    // one run, because run() extends the graph and makes a new allocator.
    explicit Step(ggml_backend_t be) : be_(be) {
        ggml_init_params ip = {ggml_tensor_overhead() * 2048 + ggml_graph_overhead(), nullptr, true};
        ctx_ = ggml_init(ip);
        gf_ = ggml_new_graph(ctx_);
    }
    ~Step() {
        if (galloc_) ggml_gallocr_free(galloc_);
        ggml_free(ctx_);
    }
    ggml_context * ctx() const { return ctx_; }
    ggml_cgraph * gf() const { return gf_; }

    // The tensor has no memory until run() allocates the graph, so writing it is put off. The
    // helpers below capture their data by value for this reason: the vectors passed in are often
    // temporaries that are gone by then.
    ggml_tensor * in(ggml_type type, int64_t a, int64_t b, std::function<void(ggml_tensor *)> fill) {
        ggml_tensor * t = ggml_new_tensor_2d(ctx_, type, a, b);
        ggml_set_input(t);
        fills_.push_back([t, fill] { fill(t); });
        return t;
    }
    ggml_tensor * ints(const std::vector<int32_t> & v) {
        return in(GGML_TYPE_I32, (int64_t) v.size(), 1, [v](ggml_tensor * t) {
            ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(int32_t));
        });
    }
    ggml_tensor * longs(const std::vector<int64_t> & v) {
        return in(GGML_TYPE_I64, (int64_t) v.size(), 1, [v](ggml_tensor * t) {
            ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(int64_t));
        });
    }
    ggml_tensor * floats(int64_t a, int64_t b, const Vec & v) {
        return in(GGML_TYPE_F32, a, b, [v](ggml_tensor * t) {
            ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
        });
    }
    ggml_tensor * mask(int64_t n_kv, int64_t rows, const std::function<bool(int64_t, int64_t)> & allowed) {
        // Row r holds what output row r may see: 0 keeps a score, -infinity removes it in the
        // softmax. The values are computed right away, so `allowed` need not outlive the call.
        std::vector<ggml_fp16_t> m(n_kv * rows);
        for (int64_t r = 0; r < rows; ++r)
            for (int64_t j = 0; j < n_kv; ++j) m[j + n_kv * r] = ggml_fp32_to_fp16(allowed(j, r) ? 0.0f : -INFINITY);
        return in(GGML_TYPE_F16, n_kv, rows, [m](ggml_tensor * t) {
            ggml_backend_tensor_set(t, m.data(), 0, m.size() * sizeof(ggml_fp16_t));
        });
    }

    // The mask of a whole prompt of `len` positions in one chunk, as the
    // decoder fills it; `out` is left null where it cannot be filled.
    void prefill_mask(int32_t len, ggml_tensor *& out) {
        // The mask comes back through `out` because ASSERT_TRUE can only be used in a function
        // returning void; callers wrap the call in ASSERT_NO_FATAL_FAILURE so that they stop as
        // well.
        std::vector<ggml_fp16_t> mask(len * len);
        ASSERT_TRUE(lm::fill_prefill_chunk_mask(mask.data(), len, len, 0));
        out = in(GGML_TYPE_F16, len, len, [mask](ggml_tensor * t) {
            ggml_backend_tensor_set(t, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        });
    }

    Vec run(ggml_tensor * out) {
        // Marked as output before allocation so that the allocator does not give its memory to a
        // later node. The fills must run between allocation and compute: earlier there is no
        // memory to write, later the graph has already read it.
        ggml_set_output(out);
        ggml_build_forward_expand(gf_, out);
        expect_f32_accumulation(gf_, "decoder layer");
        galloc_ = ggml_gallocr_new(ggml_backend_get_default_buffer_type(be_));
        EXPECT_TRUE(ggml_gallocr_alloc_graph(galloc_, gf_));
        for (auto & f : fills_) f();
        EXPECT_EQ(ggml_backend_graph_compute(be_, gf_), GGML_STATUS_SUCCESS);
        Vec v(ggml_nelements(out));
        ggml_backend_tensor_get(out, v.data(), 0, v.size() * sizeof(float));
        return v;
    }

private:
    ggml_backend_t be_;
    ggml_context * ctx_;
    ggml_cgraph * gf_;
    ggml_gallocr_t galloc_ = nullptr;
    std::vector<std::function<void()>> fills_;
};

// The same eps and rotation base as the reference functions above; changing only one side makes
// the comparisons fail.
lm::BlockParams params() {
    lm::BlockParams p;
    p.n_heads = H;
    p.n_kv_heads = KV;
    p.head_dim = HD;
    p.rope_n_ctx_orig = 4096;
    p.rms_eps = 1e-6f;
    p.rope_base = 10000.0f;
    return p;
}

// Cached K of one layer/sequence/position, as floats.
Vec cached(const lm::KvCache & c, ggml_tensor * t, int layer, int seq, int pos) {
    // Slots run by position, then sequence, then layer. With one sequence, n_ctx = 16 and F32,
    // layer 1 position 3 is slot 16 + 3 = 19, at byte 19 * 8 * 4 = 608. It works for the K and the
    // V tensor alike, as `t` is the one to read.
    const size_t W = KV * HD, el = ggml_element_size(t);
    std::vector<char> raw(W * el);
    ggml_backend_tensor_get(t, raw.data(), ((size_t) (seq + c.n_seq * layer) * c.n_ctx + pos) * W * el, raw.size());
    Vec v(W);
    if (t->type == GGML_TYPE_F32) {
        std::memcpy(v.data(), raw.data(), raw.size());
    } else {
        ggml_fp16_to_fp32_row((const ggml_fp16_t *) raw.data(), v.data(), (int64_t) W);
    }
    return v;
}

// kv_type is 0 for an F32 cache and 1 for an F16 one. `atol` is passed as both tolerances of
// expect_close.
struct LmCase {
    const char * name;
    ggml_type wtype;
    int kv_type;
    bool flash;
    bool qk_norm;
    double atol;
};

class DecoderLayer : public ::testing::TestWithParam<LmCase> {};

// Tolerances: F32 weights and an F32 cache only add F32 rounding (observed
// below 5e-7, flash attention included): 5e-5. An F16 cache rounds keys,
// values (and, in flash attention, queries) to F16, step 4.9e-4 relative;
// F16 weights round the activations that meet them: observed up to 9e-4 on
// unit-scale outputs, so 5e-3, still far below what a wrong rotation, head
// mapping or cache offset produces (1e-1 and more).
TEST_P(DecoderLayer, PrefillStepsAndBatchedStepMatchReference) {
    const LmCase cs = GetParam();
    constexpr int T = 5;
    std::mt19937 rng(99);
    const HostWeights hw = make_host(rng);
    Backend be;
    DeviceWeights dw(be.be, hw, cs.wtype, cs.qk_norm);
    const lm::BlockParams p = params();

    std::vector<std::vector<double>> xs;
    for (int t = 0; t < T + 1; ++t) xs.push_back(to_double(random_vec(rng, D, 1.0f)));
    // The reference has to run first and in order: ref_seq collects the keys and values that the
    // cache is compared with.
    RefSeq ref_seq;
    std::vector<double> want;
    for (int t = 0; t < T; ++t) {
        auto o = ref_token(hw, ref_seq, xs[t], t, cs.qk_norm);
        want.insert(want.end(), o.begin(), o.end());
    }
    Vec x_all;
    for (int t = 0; t < T; ++t) x_all.insert(x_all.end(), xs[t].begin(), xs[t].end());
    std::vector<int32_t> positions(T);
    for (int t = 0; t < T; ++t) positions[t] = t;

    // Whole prompt into layer 1 of a two-layer cache.
    lm::KvCache prefill_cache;
    ASSERT_TRUE(lm::kv_init(prefill_cache, be.be, NCTX, HD, KV, LAYERS, cs.kv_type));
    {
        Step s(be.be);
        ggml_tensor * m = nullptr;
        ASSERT_NO_FATAL_FAILURE(s.prefill_mask(T, m));
        lm::BlockOpts o;
        o.flags = cs.flash ? lm::kPrefillFlash : 0;
        ggml_tensor * out = lm::block_prefill(s.ctx(), s.gf(), s.floats(D, T, x_all), dw.view, p, prefill_cache,
                                              LAYER, T, m, s.ints(positions), o);
        ASSERT_NE(out, nullptr);
        expect_close(s.run(out), want, cs.atol, cs.atol, "prefill");
    }
    for (int t = 0; t < T; ++t) {
        // The stored keys and values are checked as well as the outputs: a slip that cancels out
        // within one graph would otherwise show up only when a later step reads the cache.
        expect_close(cached(prefill_cache, prefill_cache.k, LAYER, 0, t), ref_seq.k[t], cs.atol, cs.atol, "cached K");
        expect_close(cached(prefill_cache, prefill_cache.v, LAYER, 0, t), ref_seq.v[t], cs.atol, cs.atol, "cached V");
        // Layer 0 stays untouched.
        EXPECT_EQ(cached(prefill_cache, prefill_cache.k, 0, 0, t), Vec(KV * HD, 0.0f));
    }

    // The same prompt one position at a time.
    lm::KvCache step_cache;
    ASSERT_TRUE(lm::kv_init(step_cache, be.be, NCTX, HD, KV, LAYERS, cs.kv_type));
    Vec stepped;
    for (int t = 0; t < T; ++t) {
        Step s(be.be);
        // Step t attends the t earlier positions and itself, so n_kv = t + 1 and nothing is
        // masked. Each step is a new graph; the cache is all that links them.
        ggml_tensor * m = s.mask(t + 1, 1, [](int64_t, int64_t) { return true; });
        ggml_tensor * out = lm::block_step(s.ctx(), s.gf(), s.floats(D, 1, Vec(xs[t].begin(), xs[t].end())), dw.view,
                                           p, step_cache, LAYER, t + 1, m, s.ints({t}), s.longs({t}), cs.flash);
        ASSERT_NE(out, nullptr);
        const Vec o = s.run(out);
        stepped.insert(stepped.end(), o.begin(), o.end());
    }
    expect_close(stepped, want, cs.atol, cs.atol, "single steps");

    // Two positions then three in one graph each (several steps).
    lm::KvCache n_cache;
    ASSERT_TRUE(lm::kv_init(n_cache, be.be, NCTX, HD, KV, LAYERS, cs.kv_type));
    Vec multi;
    for (auto [from, count] : {std::pair{0, 2}, std::pair{2, 3}}) {
        Step s(be.be);
        const int n_kv = from + count;
        // Column j is allowed up to the row's own position. For the second graph (from = 2, count
        // = 3, n_kv = 5) row 0 sees 0..2, row 1 sees 0..3 and row 2 sees 0..4.
        ggml_tensor * m = s.mask(n_kv, count, [from](int64_t j, int64_t r) { return j <= from + r; });
        std::vector<int32_t> pos;
        std::vector<int64_t> rows;
        // The same numbers twice: 32-bit for the rotary positions, 64-bit for the cache rows to
        // write.
        for (int i = 0; i < count; ++i) pos.push_back(from + i), rows.push_back(from + i);
        Vec x(x_all.begin() + from * D, x_all.begin() + (from + count) * D);
        ggml_tensor * out = lm::block_step_n(s.ctx(), s.gf(), s.floats(D, count, x), dw.view, p, n_cache, LAYER,
                                             count, n_kv, m, s.ints(pos), s.longs(rows), cs.flash);
        ASSERT_NE(out, nullptr);
        const Vec o = s.run(out);
        multi.insert(multi.end(), o.begin(), o.end());
    }
    expect_close(multi, want, cs.atol, cs.atol, "several steps");

    // Batched step: sequence 0 continues the prompt at position T; sequence 1
    // holds the first two prompt positions and takes its third.
    if (cs.flash) {
        // Run only with flash attention, as block_step_batched refuses the other path.
        lm::KvCache bc;
        ASSERT_TRUE(lm::kv_init_batched(bc, be.be, NCTX, HD, KV, LAYERS, 2, cs.kv_type));
        for (auto [seq, len] : {std::pair{0, T}, std::pair{1, 2}}) {
            Step s(be.be);
            ggml_tensor * m = nullptr;
            ASSERT_NO_FATAL_FAILURE(s.prefill_mask(len, m));
            lm::BlockOpts o;
            o.flags = lm::kPrefillFlash;
            // Each sequence is prefilled by its own graph into its own part of the shared cache;
            // n_seq must match the count given to kv_init_batched for the offsets to fit.
            o.seq = seq;
            o.n_seq = 2;
            std::vector<int32_t> pos(positions.begin(), positions.begin() + len);
            ggml_tensor * out = lm::block_prefill(s.ctx(), s.gf(), s.floats(D, len, Vec(x_all.begin(), x_all.begin() + len * D)),
                                                  dw.view, p, bc, LAYER, len, m, s.ints(pos), o);
            ASSERT_NE(out, nullptr);
            s.run(out);
        }
        // r0 continues a copy of the five-position reference. r1 starts empty and is fed the first
        // two positions, whose outputs are not needed, only their keys and values.
        RefSeq r0 = ref_seq, r1;
        for (int t = 0; t < 2; ++t) ref_token(hw, r1, xs[t], t, cs.qk_norm);
        std::vector<double> bwant = ref_token(hw, r0, xs[T], T, cs.qk_norm);
        auto second = ref_token(hw, r1, xs[2], 2, cs.qk_norm);
        bwant.insert(bwant.end(), second.begin(), second.end());

        Step s(be.be);
        Vec x(xs[T].begin(), xs[T].end());
        x.insert(x.end(), xs[2].begin(), xs[2].end());
        const int lens[2] = {T, 2};
        // Both sequences span the full NCTX columns, so the mask has to hide the unwritten slots.
        // `<=` lets each row see its new position: sequence 0 sees 0..5, sequence 1 sees 0..2.
        ggml_tensor * m = s.mask(NCTX, 2, [&](int64_t j, int64_t b) { return j <= lens[b]; });
        ggml_tensor * out = lm::block_step_batched(s.ctx(), s.gf(), s.floats(D, 2, x), dw.view, p, bc, LAYER, NCTX, 2,
                                                   m, s.ints({T, 2}), s.longs({T, 2}), true);
        ASSERT_NE(out, nullptr);
        expect_close(s.run(out), bwant, cs.atol, cs.atol, "batched step");
        bc.free();
    }
    prefill_cache.free();
    step_cache.free();
    n_cache.free();
}

INSTANTIATE_TEST_SUITE_P(Variants, DecoderLayer,
                         ::testing::Values(LmCase{"f32", GGML_TYPE_F32, 0, false, true, 5e-5},
                                           LmCase{"f32_no_qk_norm", GGML_TYPE_F32, 0, false, false, 5e-5},
                                           LmCase{"f32_flash", GGML_TYPE_F32, 0, true, true, 5e-5},
                                           LmCase{"f16_cache_flash", GGML_TYPE_F32, 1, true, true, 5e-3},
                                           LmCase{"f16_weights_f16_cache", GGML_TYPE_F16, 1, false, true, 5e-3}),
                         [](const auto & info) { return std::string(info.param.name); });

TEST(DecoderLayer, KeepLastPositionOnly) {
    std::mt19937 rng(5);
    const HostWeights hw = make_host(rng);
    Backend be;
    DeviceWeights dw(be.be, hw, GGML_TYPE_F32, false);
    lm::KvCache c;
    ASSERT_TRUE(lm::kv_init(c, be.be, NCTX, HD, KV, LAYERS, 0));
    RefSeq rs;
    Vec x;
    std::vector<double> last;
    for (int t = 0; t < 3; ++t) {
        auto xt = random_vec(rng, D, 1.0f);
        x.insert(x.end(), xt.begin(), xt.end());
        // Each call is needed for the keys and values it caches; only the output of the final one
        // is kept.
        last = ref_token(hw, rs, to_double(xt), t, false);
    }
    Step s(be.be);
    lm::BlockOpts o;
    o.flags = lm::kPrefillLastOnly;
    ggml_tensor * m = s.mask(3, 3, [](int64_t j, int64_t r) { return j <= r; });
    ggml_tensor * out = lm::block_prefill(s.ctx(), s.gf(), s.floats(D, 3, x), dw.view, params(), c, 0, 3, m,
                                          s.ints({0, 1, 2}), o);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->ne[1], 1);
    expect_close(s.run(out), last, 5e-5, 5e-5, "last position");
    c.free();
}

TEST(DecoderLayer, RefusesWhatTheCacheCannotHold) {
    std::mt19937 rng(6);
    Backend be;
    DeviceWeights dw(be.be, make_host(rng), GGML_TYPE_F32, false);
    lm::KvCache c;
    ASSERT_TRUE(lm::kv_init(c, be.be, 4, HD, KV, 1, 0));
    Step s(be.be);
    // Never computed: the graph is only built, since both calls below must refuse while building
    // and return null.
    ggml_tensor * x = s.floats(D, 1, Vec(D, 0.0f));
    testing::internal::CaptureStderr();
    // Attending 5 positions of a 4-position cache would read past the layer.
    EXPECT_EQ(lm::block_step(s.ctx(), s.gf(), x, dw.view, params(), c, 0, 5, nullptr, s.ints({0}), s.longs({0}), false),
              nullptr);
    // The batched forms need flash attention.
    EXPECT_EQ(lm::block_step_batched(s.ctx(), s.gf(), x, dw.view, params(), c, 0, 4, 1, nullptr, s.ints({0}),
                                     s.longs({0}), false),
              nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("causal_lm block_step_batched: non-flash path unsupported"), std::string::npos);
    c.free();
}

// ---------------------------------------------------------------- gate/up

TEST(PackGateUp, AliasedCopiedAndDisabledGiveTheSameMatrix) {
    Backend be;
    std::mt19937 rng(3);
    const Vec g0 = random_vec(rng, D * FF, 1.0f), u0 = random_vec(rng, D * FF, 1.0f);
    const Vec g1 = random_vec(rng, D * FF, 1.0f), u1 = random_vec(rng, D * FF, 1.0f);
    for (int mode = 0; mode < 3; ++mode) {  // 0 adjacent, 1 apart, 2 adjacent but aliasing disabled
        // Set before read_gate_up_placement() reads the environment, and unset at the end of the
        // round so that no other test sees it.
        if (mode == 2) setenv("TRANSCRIBE_NO_GATE_UP_ALIAS", "1", 1);
        ggml_init_params ip = {ggml_tensor_overhead() * 8, nullptr, true};
        ggml_context * ctx = ggml_init(ip);
        ggml_tensor * gate0 = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, FF);
        // Buffer space is handed out in creation order, so 64 floats between gate0 and up0 break
        // up the first pair only; gate1 and up1 stay neighbours.
        ggml_tensor * spacer = mode == 1 ? ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 64) : nullptr;
        ggml_tensor * up0 = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, FF);
        ggml_tensor * gate1 = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, FF);
        ggml_tensor * up1 = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, FF);
        (void) spacer;
        ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, be.be);
        ggml_backend_tensor_set(gate0, g0.data(), 0, ggml_nbytes(gate0));
        ggml_backend_tensor_set(up0, u0.data(), 0, ggml_nbytes(up0));
        ggml_backend_tensor_set(gate1, g1.data(), 0, ggml_nbytes(gate1));
        ggml_backend_tensor_set(up1, u1.data(), 0, ggml_nbytes(up1));
        ggml_tensor * p0 = nullptr, * p1 = nullptr;
        lm::GateUpEntry entries[2] = {{gate0, up0, &p0}, {gate1, up1, &p1}};
        lm::PackedGateUpHandles h;
        testing::internal::CaptureStderr();
        ASSERT_EQ(lm::pack_gate_up(be.be, D, FF, entries, 2, h, "pack", transcribe::blocks::read_gate_up_placement()),
                  TRANSCRIBE_STATUS_OK);
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_NE(p0, nullptr);
        ASSERT_NE(p1, nullptr);
        for (auto [t, g, u] : {std::tuple{p0, &g0, &u0}, std::tuple{p1, &g1, &u1}}) {
            // Gate first, then up: 2 * 16 * 24 = 768 floats, the same in all three modes whichever
            // way the matrix came about.
            Vec got(2 * D * FF);
            ggml_backend_tensor_get(t, got.data(), 0, ggml_nbytes(t));
            Vec want = *g;
            want.insert(want.end(), u->begin(), u->end());
            EXPECT_EQ(got, want) << "mode " << mode;
        }
        if (mode == 0) {
            EXPECT_EQ(p0->data, gate0->data);  // no copy made
            // No buffer exists, as nothing was copied. Two pairs of 768 floats are 6144 bytes,
            // about 0.006 MiB, which the log prints as 0.0.
            EXPECT_EQ(h.buffer, nullptr);
            EXPECT_NE(log.find("pack: gate+up aliased for 2/2 blocks (0.0 MiB not duplicated)"), std::string::npos)
                << log;
        } else if (mode == 1) {
            EXPECT_NE(log.find("up does not follow gate x1"), std::string::npos) << log;  // the second pair still aliases
            EXPECT_NE(log.find("aliased for 1/2 blocks"), std::string::npos) << log;
        } else {
            EXPECT_NE(log.find("pack: gate+up packed by copying (2 blocks; disabled by TRANSCRIBE_NO_GATE_UP_ALIAS x2)"),
                      std::string::npos)
                << log;
        }
        h.free();
        ggml_backend_buffer_free(buf);
        ggml_free(ctx);
        unsetenv("TRANSCRIBE_NO_GATE_UP_ALIAS");
    }
}

TEST(PackGateUp, BadEntriesAreRefused) {
    Backend be;
    // No buffer is allocated for these tensors, so each entry must be refused from its shape and
    // type alone, before any data is read.
    ggml_init_params ip = {ggml_tensor_overhead() * 4, nullptr, true};
    ggml_context * ctx = ggml_init(ip);
    ggml_tensor * g = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, FF);
    ggml_tensor * u16 = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, D, FF);
    ggml_tensor * small = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, FF - 1);
    ggml_tensor * out = nullptr;
    lm::PackedGateUpHandles h;
    // The 0 and 1 in the type message are the ggml type numbers of F32 and F16. The last row has a
    // matching pair and fails on the hidden size of 0 alone.
    struct Row {
        lm::GateUpEntry e;
        int d;
        const char * message;
    } rows[] = {
        {{g, nullptr, &out}, D, "entry 0 has null member"},
        {{g, u16, &out}, D, "entry 0 gate/up type mismatch (0 vs 1)"},
        {{g, small, &out}, D, "entry 0 size mismatch"},
        {{g, g, &out}, 0, "pack_gate_up invalid args (hidden=0 intermediate=24 n=1)"},
    };
    for (auto & r : rows) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(lm::pack_gate_up(be.be, r.d, FF, &r.e, 1, h, "pack", lm::GateUpPlacement::AliasWhereAdjacent),
                  TRANSCRIBE_STATUS_GGUF_LOAD_ERROR)
            << r.message;
        EXPECT_NE(testing::internal::GetCapturedStderr().find(r.message), std::string::npos) << r.message;
        // A refusal leaves the output pointer and the handles untouched, so the same ones serve
        // the next row.
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(h.ctx, nullptr);
    }
    ggml_free(ctx);
}

// ---------------------------------------------------------------- cache helpers

TEST(KvCacheSizing, PickContext) {
    // The rows show sizes of 1024, 2048 and 4096, then steps of 4096: 8193 gives 12288, not 16384.
    // The cap wins even over the need, as 3000 under a cap of 2048 gives 2048, so a caller cannot
    // take the result as large enough.
    struct {
        int need, cap, want;
    } rows[] = {{1, 8192, 1024}, {1025, 8192, 2048}, {4097, 8192, 8192}, {5000, 6000, 6000},
                {100, 0, 0},     {3000, 2048, 2048}, {4096, 100000, 4096}, {8193, 100000, 12288}};
    for (auto r : rows) EXPECT_EQ(lm::pick_kv_cache_context(r.need, r.cap), r.want) << r.need << " " << r.cap;
}

TEST(KvCacheSizing, PrefillMaskRowsAndBadGeometry) {
    // Filled with 7, a value no mask cell should end up with, so that a cell left unwritten is
    // noticed.
    std::vector<ggml_fp16_t> m(16, ggml_fp32_to_fp16(7.0f));
    // 8 columns, 2 rows and 3 positions already cached: row 0 may see 0..3 and row 1 may see 0..4;
    // the rest is -infinity up to the full width.
    ASSERT_TRUE(lm::fill_prefill_chunk_mask(m.data(), 8, 2, 3));
    for (int r = 0; r < 2; ++r)
        for (int j = 0; j < 8; ++j) {
            const float v = ggml_fp16_to_fp32(m[r * 8 + j]);
            if (j <= 3 + r) {
                EXPECT_EQ(v, 0.0f) << r << "," << j;
            } else {
                EXPECT_TRUE(std::isinf(v) && v < 0) << r << "," << j;
            }
        }
    std::vector<ggml_fp16_t> small(8, ggml_fp32_to_fp16(7.0f));
    testing::internal::CaptureStderr();
    // 3 cached plus 2 new positions need 5 columns and only 4 are given.
    EXPECT_FALSE(lm::fill_prefill_chunk_mask(small.data(), 4, 2, 3));
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "causal_lm prefill mask: bad geometry (max_n_kv=4 T_chunk=2 n_past=3)"),
              std::string::npos);
    EXPECT_EQ(ggml_fp16_to_fp32(small[0]), 7.0f);  // nothing written
}

TEST(KvCacheSizing, PrefillChunkFromEnvironment) {
    // A number outside 1..32768, or text that is not a number, falls back to 2048 with a warning;
    // 32768 itself is still accepted. An unset variable gives 2048 silently.
    struct {
        const char * value;
        int want;
        bool warns;
    } rows[] = {{nullptr, 2048, false}, {"", 2048, false}, {"512", 512, false}, {"0", 2048, true},
                {"40000", 2048, true},  {"abc", 2048, true}, {"32768", 32768, false}};
    for (auto r : rows) {
        if (r.value) {
            setenv("TRANSCRIBE_PREFILL_CHUNK", r.value, 1);
        } else {
            unsetenv("TRANSCRIBE_PREFILL_CHUNK");
        }
        testing::internal::CaptureStderr();
        EXPECT_EQ(transcribe::blocks::read_prefill_chunk(), r.want) << (r.value ? r.value : "unset");
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("out of range (1..32768)") != std::string::npos, r.warns) << err;
    }
    unsetenv("TRANSCRIBE_PREFILL_CHUNK");
}

TEST(KvCache, InitRefusesOtherTypesAndGrowKeepsWrittenPositions) {
    Backend be;
    lm::KvCache c;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(lm::kv_init(c, be.be, 8, HD, KV, 2, 2));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("causal_lm kv_init: unsupported kv_type=2"),
              std::string::npos);
    EXPECT_EQ(c.ctx, nullptr);

    ASSERT_TRUE(lm::kv_init(c, be.be, 4, HD, KV, 2, 0));
    EXPECT_STREQ(ggml_get_name(c.k), "kv_self_k");
    const size_t W = HD * KV;
    Vec k(2 * 4 * W), v(2 * 4 * W);
    // Every cell differs and V is the negative of K, so a moved row, a swapped layer or a mix-up
    // of the two tensors shows.
    for (size_t i = 0; i < k.size(); ++i) k[i] = (float) i, v[i] = -(float) i;
    ggml_backend_tensor_set(c.k, k.data(), 0, k.size() * 4);
    ggml_backend_tensor_set(c.v, v.data(), 0, v.size() * 4);
    // Three of the four positions count as written; the fourth is not compared after growing.
    c.n_past = 3;
    c.n_aux = 9;
    EXPECT_FALSE(lm::kv_grow(c, be.be, 4, HD, KV, 2));
    EXPECT_EQ(c.n_ctx, 4);
    ASSERT_TRUE(lm::kv_grow(c, be.be, 10, HD, KV, 2));
    EXPECT_EQ(c.n_ctx, 10);
    EXPECT_EQ(c.n_past, 3);
    EXPECT_EQ(c.n_aux, 9);
    for (int layer = 0; layer < 2; ++layer)
        for (int pos = 0; pos < 3; ++pos) {
            // Growing moves the layers: layer 1 starts at slot 4 before and at slot 10 after.
            // cached() uses the new n_ctx, while the expected index keeps the old 4.
            const Vec gk = cached(c, c.k, layer, 0, pos), gv = cached(c, c.v, layer, 0, pos);
            for (size_t e = 0; e < W; ++e) {
                EXPECT_EQ(gk[e], k[(layer * 4 + pos) * W + e]);
                EXPECT_EQ(gv[e], v[(layer * 4 + pos) * W + e]);
            }
        }
    c.free();
    // free() resets the fill count but leaves n_ctx at 10, so n_ctx does not tell whether a cache
    // is allocated.
    EXPECT_EQ(c.n_past, 0);
    EXPECT_EQ(c.n_ctx, 10);

    lm::KvCache b;
    ASSERT_TRUE(lm::kv_init_batched(b, be.be, 4, HD, KV, 2, 3, 1));
    EXPECT_STREQ(ggml_get_name(b.k), "kv_self_k_batched");
    // 4 positions * 8 values * 2 layers * 3 sequences = 192 elements.
    EXPECT_EQ(ggml_nelements(b.k), 4 * (int64_t) W * 2 * 3);
    EXPECT_FALSE(lm::kv_grow(b, be.be, 8, HD, KV, 2));  // batched caches do not grow
    b.free();
}

}  // namespace
