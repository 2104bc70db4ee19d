/*
 * Builds one small random decoder twice from a single seed, as host vectors and as ggml tensors on
 * the CPU back end, and computes its logits a second way in plain double arithmetic so that graph
 * results have something to be compared with. The TinyLm constructor draws the host weights,
 * uploads them and binds the tensors into a view; Reference reads the same host weights and grows
 * a key/value cache by one position per row, so rows must be fed in sequence order. GraphRun owns
 * the context and allocator of a graph and holds input writes back until its tensors have memory.
 * The remaining helpers copy vectors to and from tensors and supply message texts.
 */
#include "tiny_lm.h"

#include <cmath>
#include <cstring>

namespace audio_lm_test {

using blocks_test::mat_vec;
using blocks_test::random_vec;

namespace {

// Norm weights scattered around 1: close enough to keep activations at their scale, different
// enough that a skipped or swapped weight shows in the result.
Vec ones_ish(std::mt19937 & rng, size_t n) {
    Vec v = random_vec(rng, n, 0.2f);
    for (auto & x : v) x += 1.0f;
    return v;
}

// Divides by the root of the mean square, without subtracting a mean, then applies the weights.
// For x = {3, 4} the mean square is 12.5 and r about 0.283, giving 0.849 and 1.131 before the
// weights. With eps inside the root an all-zero row stays zero instead of dividing by zero.
std::vector<double> rms(const std::vector<double> & x, const Vec & w, double eps) {
    double s = 0;
    for (double v : x) s += v * v;
    const double r = 1.0 / std::sqrt(s / static_cast<double>(x.size()) + eps);
    std::vector<double> y(x.size());
    for (size_t i = 0; i < x.size(); ++i) y[i] = x[i] * r * w[i];
    return y;
}

// NEOX rotation of one head vector (halves rotate against each other).
void rope(double * v, int hd, int pos, double base) {
    for (int i = 0; i < hd / 2; ++i) {
        // The angle falls with the pair index: for hd 8 and base 10000 the pairs turn by 1, 0.1,
        // 0.01 and 0.001 radians per position. Position 0 leaves the vector as it was.
        const double theta = pos * std::pow(base, -2.0 * i / hd);
        // Both values are read before either is written, because the second result needs the
        // unrotated first half.
        const double a = v[i], b = v[i + hd / 2];
        v[i] = a * std::cos(theta) - b * std::sin(theta);
        v[i + hd / 2] = a * std::sin(theta) + b * std::cos(theta);
    }
}

}  // namespace

TinyLm::TinyLm(int n_layers, bool tied, uint32_t seed, bool scaled) {
    std::mt19937 rng(seed);
    shape_.n_layers = n_layers;
    shape_.hidden = H;
    shape_.intermediate = I;
    shape_.n_heads = NH;
    shape_.n_kv_heads = NKV;
    shape_.head_dim = HD;
    shape_.vocab = V;
    shape_.max_positions = 4096;
    shape_.rms_eps = 1e-6f;
    shape_.rope_theta = 10000.0f;
    if (scaled) {
        // These factors are non-trivial on purpose of coverage: a graph that drops one of the four
        // then disagrees with Reference, which applies the same four from the shape.
        shape_.embed_scale = 1.6f;
        shape_.attn_scale = 0.3f;
        shape_.residual_scale = 0.7f;
        shape_.logits_scale = 0.4f;
    }

    // The order of the draws decides the weights a seed gives, so a draw inserted here changes all
    // that follow. An untied model draws its output matrix before the layers, so its layers differ
    // from those of a tied model with the same seed.
    embd = random_vec(rng, H * V, 1.0f);
    out_norm = ones_ish(rng, H);
    if (!tied) output = random_vec(rng, H * V, 0.5f);
    for (int l = 0; l < n_layers; ++l) {
        HostLayer h;
        h.attn_norm = ones_ish(rng, H), h.ffn_norm = ones_ish(rng, H);
        h.q_norm = ones_ish(rng, HD), h.k_norm = ones_ish(rng, HD);
        h.wq = random_vec(rng, H * NH * HD, 0.4f), h.wk = random_vec(rng, H * NKV * HD, 0.4f);
        h.wv = random_vec(rng, H * NKV * HD, 0.4f), h.wo = random_vec(rng, NH * HD * H, 0.3f);
        h.gate = random_vec(rng, H * I, 0.3f), h.up = random_vec(rng, H * I, 0.3f);
        h.down = random_vec(rng, I * H, 0.3f);
        layers.push_back(std::move(h));
    }

    be_ = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(be_, 1);
    // The last field turns data allocation off, so the context needs room for tensor headers
    // alone. A layer creates 11 tensors against the 16 reserved, and at most 3 more exist outside
    // the layers against 8; further weights have to fit in that margin.
    ggml_init_params ip = {ggml_tensor_overhead() * (16 * n_layers + 8), nullptr, true};
    ctx_ = ggml_init(ip);
    auto t = [&](int64_t a, int64_t b) {
        // A second extent of 0 asks for a one-dimensional tensor, as the norm weights are.
        return b ? ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, a, b) : ggml_new_tensor_1d(ctx_, GGML_TYPE_F32, a);
    };
    ggml_tensor * embd_t = t(H, V);
    ggml_tensor * norm_t = t(H, 0);
    ggml_tensor * out_t = tied ? nullptr : t(H, V);
    std::vector<alm::DecoderBlock> blocks(static_cast<size_t>(n_layers));
    for (auto & b : blocks) {
        b.norm_attn = t(H, 0), b.norm_ffn = t(H, 0);
        b.q = t(H, NH * HD), b.k = t(H, NKV * HD), b.v = t(H, NKV * HD), b.o = t(NH * HD, H);
        b.q_norm = t(HD, 0), b.k_norm = t(HD, 0);
        b.gate = t(H, I), b.up = t(H, I);  // adjacent: the packing places itself over them
        b.down = t(I, H);
    }
    // Tensors have no memory before this call, so every upload has to come after it.
    buf_ = ggml_backend_alloc_ctx_tensors(ctx_, be_);
    // The byte count comes from the tensor, so the host vector must hold as many floats: a 32 x 48
    // matrix reads 1536 floats, 6144 bytes.
    auto set = [](ggml_tensor * x, const Vec & v) { ggml_backend_tensor_set(x, v.data(), 0, ggml_nbytes(x)); };
    set(embd_t, embd);
    set(norm_t, out_norm);
    if (out_t) set(out_t, output);
    for (int l = 0; l < n_layers; ++l) {
        const HostLayer & h = layers[static_cast<size_t>(l)];
        alm::DecoderBlock & b = blocks[static_cast<size_t>(l)];
        set(b.norm_attn, h.attn_norm), set(b.norm_ffn, h.ffn_norm), set(b.q, h.wq), set(b.k, h.wk), set(b.v, h.wv);
        set(b.o, h.wo), set(b.q_norm, h.q_norm), set(b.k_norm, h.k_norm), set(b.gate, h.gate), set(b.up, h.up);
        set(b.down, h.down);
    }
    // Packing works from the contents of gate and up, so it follows the uploads, and it precedes
    // the view, which is made from the same blocks. A failure is recorded by the test framework
    // but does not stop the constructor.
    EXPECT_EQ(alm::pack_gate_up(be_, shape_, blocks, packed_, "tlm"), TRANSCRIBE_STATUS_OK);
    view_ = alm::make_view(shape_, embd_t, norm_t, out_t, blocks, transcribe::products::default_paths().q8);
}

// The back end goes last, since the packed weights and the buffer were made on it; the context
// holds only the tensor headers and owns no weight data.
TinyLm::~TinyLm() {
    packed_.free();
    ggml_backend_buffer_free(buf_);
    ggml_free(ctx_);
    ggml_backend_free(be_);
}

// `id` must lie in 0 to V - 1, as nothing checks it. Token 3 takes elements 96 up to but not
// including 128.
std::vector<double> TinyLm::embedding(int32_t id) const {
    return std::vector<double>(embd.begin() + static_cast<ptrdiff_t>(id) * H,
                               embd.begin() + static_cast<ptrdiff_t>(id + 1) * H);
}

// Runs one row through all layers, normalising ahead of attention and of the feed-forward part and
// adding each result back to its input. No causal mask is needed, because the cache holds just
// this row and those fed before it.
std::vector<double> Reference::feed(const std::vector<double> & x_in) {
    constexpr int H = TinyLm::H, I = TinyLm::I, NH = TinyLm::NH, NKV = TinyLm::NKV, HD = TinyLm::HD;
    // These must agree with rms_eps and rope_theta in the TinyLm constructor; changing one side
    // alone makes the reference and the graphs drift apart.
    const double eps = 1e-6, base = 10000.0;
    const alm::DecoderShape & fac = m_.shape();
    // A factor of 0 or less selects the usual 1 / sqrt(HD), about 0.354 for heads of 8; the scaled
    // model replaces it by 0.3.
    const double att_scale = fac.attn_scale > 0 ? fac.attn_scale : 1.0 / std::sqrt(static_cast<double>(HD));
    std::vector<double> x = x_in;
    for (double & v : x) v *= fac.embed_scale;
    for (size_t l = 0; l < m_.layers.size(); ++l) {
        const HostLayer & w = m_.layers[l];
        auto h = rms(x, w.attn_norm, eps);
        auto q = mat_vec(w.wq, h, H, NH * HD), k = mat_vec(w.wk, h, H, NKV * HD), v = mat_vec(w.wv, h, H, NKV * HD);
        for (int hh = 0; hh < NH; ++hh) {
            // Each head is normalised by itself and before the rotation. The weights differ per
            // element, so rotating first would give other values.
            auto n = rms(std::vector<double>(q.begin() + hh * HD, q.begin() + (hh + 1) * HD), w.q_norm, eps);
            std::copy(n.begin(), n.end(), q.begin() + hh * HD);
            rope(&q[static_cast<size_t>(hh * HD)], HD, pos_, base);
        }
        for (int kk = 0; kk < NKV; ++kk) {
            auto n = rms(std::vector<double>(k.begin() + kk * HD, k.begin() + (kk + 1) * HD), w.k_norm, eps);
            std::copy(n.begin(), n.end(), k.begin() + kk * HD);
            rope(&k[static_cast<size_t>(kk * HD)], HD, pos_, base);
        }
        // Stored before the scores are taken, so a row attends to itself too; on the first call
        // the single score becomes a weight of 1. Keys are kept already rotated by their own
        // position and are not rotated again.
        k_[l].push_back(k);
        v_[l].push_back(v);
        std::vector<double> att(NH * HD, 0.0);
        for (int hh = 0; hh < NH; ++hh) {
            // Query heads share key/value heads in runs of NH / NKV = 2: heads 0 and 1 read
            // key/value head 0, heads 2 and 3 read head 1.
            const int kvh = hh / (NH / NKV);
            std::vector<double> sc(k_[l].size());
            for (size_t j = 0; j < sc.size(); ++j) {
                double s = 0;
                for (int c = 0; c < HD; ++c) s += q[hh * HD + c] * k_[l][j][kvh * HD + c];
                sc[j] = s * att_scale;
            }
            blocks_test::softmax_inplace(sc);
            for (size_t j = 0; j < sc.size(); ++j)
                for (int c = 0; c < HD; ++c) att[hh * HD + c] += sc[j] * v_[l][j][kvh * HD + c];
        }
        auto r = mat_vec(w.wo, att, NH * HD, H);
        // `r` now holds the state after attention; the feed-forward branch below is added to `r`,
        // not to the layer's input `x`.
        for (int i = 0; i < H; ++i) r[i] = x[i] + fac.residual_scale * r[i];
        auto f = rms(r, w.ffn_norm, eps);
        auto g = mat_vec(w.gate, f, H, I), u = mat_vec(w.up, f, H, I);
        std::vector<double> s(I);
        for (int i = 0; i < I; ++i) s[i] = blocks_test::silu(g[i]) * u[i];
        auto o = mat_vec(w.down, s, I, H);
        for (int i = 0; i < H; ++i) x[i] = r[i] + fac.residual_scale * o[i];
    }
    // Advanced once per row, after the layers, since all of them rotate by the same position.
    ++pos_;
    auto h = rms(x, m_.out_norm, eps);
    // An empty output matrix marks tied weights, and the embedding then serves as the projection;
    // both hold V rows of H.
    std::vector<double> logits = mat_vec(m_.output.empty() ? m_.embd : m_.output, h, H, TinyLm::V);
    for (double & v : logits) v *= fac.logits_scale;
    return logits;
}

// `mib` bounds the headers and graph structures only (64 gives 67108864 bytes); tensor data comes
// from the allocator in compute.
GraphRun::GraphRun(ggml_backend_t be, size_t mib) : be_(be) {
    ggml_init_params ip = {mib << 20, nullptr, true};
    ctx_ = ggml_init(ip);
}

GraphRun::~GraphRun() {
    // The allocator is still null when compute was not reached. The back end is borrowed and stays
    // with its owner.
    if (galloc_) ggml_gallocr_free(galloc_);
    ggml_free(ctx_);
}

// Inputs are written between allocation and computation: earlier they have no memory, later the
// graph has already read them. Repeated runs with new inputs go through again(), which keeps this
// allocation.
bool GraphRun::compute(ggml_cgraph * graph) {
    if (!graph) return false;
    galloc_ = ggml_gallocr_new(ggml_backend_get_default_buffer_type(be_));
    if (!ggml_gallocr_alloc_graph(galloc_, graph)) return false;
    for (auto & f : fills_) f();
    return ggml_backend_graph_compute(be_, graph) == GGML_STATUS_SUCCESS;
}

// Built once, on the first call, and shared by reference from then on. The placeholders are filled
// in by the shared decoder code, so their number, order and types must stay as they are when a
// text is reworded.
const alm::Family & test_family() {
    static const alm::Family f = [] {
        alm::Family x;
        x.name = "tlm";
        x.graph.prefill_invalid = "tlm decoder: invalid arg (T_prompt=%d, T_enc=%d)";
        x.graph.prefill_split = "tlm decoder: prefix_len(%d) + T_enc(%d) + suffix_len(%d) != T_prompt(%d)";
        x.graph.prefill_no_cache = "tlm decoder: kv_cache not initialized";
        x.graph.prefill_too_long = "tlm decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d";
        x.graph.prefill_no_graph = "tlm decoder: ggml_new_graph_custom failed";
        x.graph.chunk_invalid = "tlm decoder: invalid chunk (T_chunk=%d max_n_kv=%d)";
        x.graph.chunk_split = "tlm decoder: chunk segments %d+%d+%d != T_chunk(%d)";
        x.graph.chunk_too_long = "tlm decoder: max_n_kv=%d exceeds kv_cache.n_ctx=%d";
        x.graph.step_invalid = "tlm step: invalid arg (max_n_kv=%d)";
        x.graph.step_no_cache = "tlm step: kv_cache not initialized";
        x.graph.step_too_long = "tlm step: max_n_kv=%d exceeds kv_cache.n_ctx=%d";
        x.graph.step_no_graph = "tlm step: ggml_new_graph_custom failed";
        x.graph.bprefill_invalid = "tlm prefill(batched): invalid arg (T_prompt_max=%d, T_enc_max=%d, n_batch=%d)";
        x.graph.bprefill_cache = "tlm prefill(batched): kv_cache mismatch";
        x.graph.bprefill_flash = "tlm prefill(batched): requires use_flash";
        x.graph.bprefill_too_long = "tlm prefill(batched): T_prompt_max=%d > n_ctx=%d";
        x.graph.bprefill_no_graph = "tlm prefill(batched): ggml_new_graph_custom failed";
        x.graph.bprefill_block = "tlm prefill(batched): block %d failed";
        x.graph.bstep_invalid = "tlm step(batched): invalid arg (max_n_kv=%d, n_batch=%d)";
        x.graph.bstep_no_cache = "tlm step(batched): kv_cache not initialized";
        x.graph.bstep_batch = "tlm step(batched): kv_cache.n_batch=%d != %d";
        x.graph.bstep_too_long = "tlm step(batched): max_n_kv=%d exceeds n_ctx=%d";
        x.graph.bstep_flash = "tlm step(batched): requires use_flash";
        x.graph.bstep_no_graph = "tlm step(batched): ggml_new_graph_custom failed";
        x.graph.bstep_block = "tlm step(batched): block %d build failed";
        x.decode.label = "tlm run";
        x.decode.sched_tag = "tlm";
        x.decode.kv_alloc = "tlm run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers)";
        x.decode.prefill_ctx = "tlm run: prefill context failed";
        x.decode.prefill_alloc = "tlm run: prefill graph allocation failed (T_prompt=%d)";
        x.decode.prefill_compute = "tlm run: prefill graph compute failed (%d)";
        x.decode.step_ctx = "tlm step: compute context allocation failed";
        x.decode.step_alloc = "tlm step: decode graph allocation failed";
        x.decode.step_compute = "tlm step: graph compute failed (%d)";
        x.decode.truncated = "tlm run: output truncated at %d tokens";
        x.decode.chunk_ctx = "tlm prefill: ggml_init failed";
        x.decode.chunk_alloc = "tlm prefill: chunk %d/%d graph alloc failed";
        x.decode.chunk_compute = "tlm prefill: chunk %d/%d compute failed (%d)";
        x.batch.kv_alloc = "tlm run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances)";
        return x;
    }();
    return f;
}

// The tensor must be F32 and already computed: the byte count is taken as 4 per element, whatever
// the tensor's type.
std::vector<float> read_floats(ggml_tensor * t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// Writes from the start of an I32 tensor; a vector shorter than the tensor leaves the tail
// unchanged.
void set_ints(ggml_tensor * t, const std::vector<int32_t> & v) {
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(int32_t));
}

// The same for I64 tensors, at 8 bytes an element.
void set_longs(ggml_tensor * t, const std::vector<int64_t> & v) {
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(int64_t));
}

// The mask is built on the host in half floats, `n_kv` entries for each row, so `t` has to be F16:
// 16 positions by 4 rows make 64 entries, 128 bytes.
void set_causal(ggml_tensor * t, int32_t n_kv, int32_t rows, int32_t first) {
    std::vector<ggml_fp16_t> m(static_cast<size_t>(n_kv) * rows);
    lm::fill_prefill_chunk_mask(m.data(), n_kv, rows, first);
    ggml_backend_tensor_set(t, m.data(), 0, m.size() * sizeof(ggml_fp16_t));
}

}  // namespace audio_lm_test
