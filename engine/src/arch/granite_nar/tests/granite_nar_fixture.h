// Shared by the granite_nar tests: model files from the model-file writer,
// models and sessions through the flat interface, test audio, a runner for
// one graph on the CPU, and plain scalar references of the encoder, the
// projector and the decoder computed in double precision from the model's
// own weights (the batch norm folded here again, independently of the
// loader).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "arch/granite_nar/granite_nar.h"
#include "arch_fixture.h"
#include "block_conformer_reference.h"
#include "blocks_fixture.h"
#include "engine_test_support.h"
#include "model_files.h"
#include "scalar_reference.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "profiles/granite_nar_profile.h"
#include "transcribe.h"

namespace granite_nar_test {

using namespace engine_test;  // models, sessions, runs, logs and the kit's other pieces
namespace gn = transcribe::granite_nar;
namespace mw = modelwriter::granite_nar;

// Speech-like audio: a few harmonics under a slow envelope, plus noise.
inline std::vector<float> audio(size_t n, uint64_t seed = 1) {
    return engine_test::speech_audio(n, seed, 120.0, 17.0, 1.7);
}

// `tweak` may change keys after the plan is written.
inline std::string write_model(const TempDir & dir, const mw::Plan & plan,
                               const std::function<void(modelwriter::GgufBuilder &)> & tweak = {},
                               const std::string & name = "gn.gguf") {
    return engine_test::write_gguf(dir, name, 7, [&](modelwriter::GgufBuilder & b) { mw::build(b, plan); }, tweak);
}

// A model of another architecture makes the reference cast throw std::bad_cast, which ends the
// test instead of reading foreign memory.
inline const gn::GraniteNarModel & model_of(const transcribe_model * m) {
    return dynamic_cast<const gn::GraniteNarModel &>(*m);
}
inline gn::GraniteNarSession & session_of(transcribe_session * s) { return dynamic_cast<gn::GraniteNarSession &>(*s); }

inline std::vector<float> random_values(size_t n, uint64_t seed, float scale = 1.0f) {
    return engine_test::uniform_values(n, seed, scale);
}

// ---- one graph on the CPU

// One graph on the CPU: its tensors live as long as the runner.
class CpuRun {
public:
    // The allocator owns the buffer behind the graph's tensors, so results stay readable after the
    // call until the runner is destroyed or runs another graph.
    CpuRun() : alloc_(ggml_gallocr_new(ggml_backend_cpu_buffer_type())) {}
    ~CpuRun() { ggml_gallocr_free(alloc_); }
    CpuRun(const CpuRun &) = delete;
    CpuRun & operator=(const CpuRun &) = delete;

    // Allocates, lets `fill` set the inputs, computes; false on any failure.
    bool operator()(ggml_cgraph * graph, const std::function<void()> & fill, int threads = 1) {
        // A second graph on the same runner may reuse the first one's memory; read the first
        // results before the next call.
        if (!graph || !ggml_gallocr_alloc_graph(alloc_, graph)) return false;
        // Inputs are written here because the tensors only got their memory in the allocation just
        // above.
        fill();
        // The backend is made for one call and freed after it. That is harmless to the results,
        // which lie in the allocator's buffer.
        ggml_backend_t cpu = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(cpu, threads);
        const bool ok = ggml_backend_graph_compute(cpu, graph) == GGML_STATUS_SUCCESS;
        ggml_backend_free(cpu);
        return ok;
    }

private:
    ggml_gallocr_t alloc_;
};

template <class T>
inline std::vector<T> read(const ggml_tensor * t) {
    // T must have the size of the tensor's element type: the vector is sized by element count, but
    // the copy by bytes. Half-precision or quantised tensors can't be read as float this way.
    std::vector<T> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
    return v;
}

template <class T>
inline void write(ggml_tensor * t, const std::vector<T> & v) {
    // A fatal assertion leaves only this function, so on a size mismatch the tensor stays
    // unwritten and the caller carries on with the test marked as failed.
    ASSERT_EQ(static_cast<size_t>(ggml_nelements(t)), v.size()) << ggml_get_name(t);
    ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
}

// A no-alloc context for one test's graphs.
struct GraphCtx {
    ggml_context * ctx = nullptr;
    explicit GraphCtx(size_t bytes = gn::k_decoder_ctx_bytes) {
        // As no_alloc is set, tensors made here have no data until a CpuRun allocates their graph.
        ggml_init_params ip = {bytes, nullptr, true};
        ctx = ggml_init(ip);
    }
    ~GraphCtx() { ggml_free(ctx); }
};

// ---- scalar references

// ggml's GELU: the tanh form looked up in a table of half-precision inputs
// and outputs.
inline double gelu_table(double x) {
    // The cutoffs and both roundings to half precision copy ggml's CPU path. An exact GELU in
    // double precision would differ from the graph by the table's rounding error.
    if (x <= -10.0) return 0.0;
    if (x >= 10.0) return x;
    const double h = ggml_fp16_to_fp32(ggml_fp32_to_fp16(static_cast<float>(x)));
    const double g = 0.5 * h * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (h + 0.044715 * h * h * h)));
    return ggml_fp16_to_fp32(ggml_fp32_to_fp16(static_cast<float>(g)));
}

// T counts input rows and W pooling windows. Without a BPE head, mass and bpe_ids stay empty.
struct EncoderRef {
    Frames cat;             // T rows of H x captured
    Frames ctc_logits;      // T rows
    Vec blank;              // T
    Vec mass;               // W
    std::vector<int32_t> bpe_ids;  // W
};

// The encoder over T rows of input_dim values.
inline EncoderRef encoder_reference(const gn::GraniteNarModel & m, const std::vector<float> & input) {
    const gn::GraniteNarHParams & hp = m.hp;
    const int H = hp.enc_hidden, heads = hp.enc_n_heads, dh = hp.enc_head_dim;
    const int Cc = static_cast<int>(hp.conv_channels());
    // The blank probabilities come from the layer at n / 2, so a model with a BPE head needs at
    // least two layers here.
    const int c = hp.enc_context_size, P = hp.enc_max_pos_emb, K = hp.enc_conv_kernel_size, n = hp.enc_n_layers;
    // A trailing piece shorter than one row is ignored.
    const int T = static_cast<int>(input.size()) / hp.enc_input_dim;
    EncoderRef r;
    Frames x;
    const Vec iw = weights(m.w.input_w), ib = weights(m.w.input_b);
    for (int t = 0; t < T; ++t) {
        x.push_back(affine(iw, ib, Vec(input.begin() + t * hp.enc_input_dim, input.begin() + (t + 1) * hp.enc_input_dim)));
    }
    std::vector<int> slot_block;
    // Turns a layer index into the block whose output is captured. Positive indices count from
    // one, negative ones from the end, and 0 falls on the first block: with 16 layers, 4 gives 3,
    // -1 gives 15 and 0 gives 0.
    for (int32_t e : hp.enc_layer_indices) slot_block.push_back(e >= 1 ? e - 1 : e < 0 ? e + n : 0);
    std::vector<Frames> captured(slot_block.size());
    for (int layer = 0; layer < n; ++layer) {
        const gn::GraniteNarEncBlock & b = m.w.enc[static_cast<size_t>(layer)];
        half_step_feed_forward(x, b.norm_ff1_w, b.norm_ff1_b, b.ff1_up_w, b.ff1_up_b, b.ff1_down_w, b.ff1_down_b);
        block_shaw_attention(x, b, c, P, heads, dh);
        {  // convolution module
            // The convolution looks at neighbouring frames, so its output is computed for all of x
            // before any row is changed by the residual.
            const Frames y = conv_module(x, b, K, Cc, 1);
            for (int t = 0; t < T; ++t)
                for (int e = 0; e < H; ++e) x[t][e] += y[t][e];
        }
        half_step_feed_forward(x, b.norm_ff2_w, b.norm_ff2_b, b.ff2_up_w, b.ff2_up_b, b.ff2_down_w, b.ff2_down_b);
        const Vec pw = weights(b.norm_post_w), pb = weights(b.norm_post_b);
        for (Vec & row : x) row = layer_norm(row, pw, pb);
        // With 16 layers this runs once, after the block at index 7; an odd count rounds down, so
        // 5 layers tap the second block.
        if (layer + 1 == n / 2) {
            const Vec cw = weights(m.w.ctc_w), cb = weights(m.w.ctc_b), bw = weights(m.w.bypass_w),
                      bb = weights(m.w.bypass_b);
            for (Vec & row : x) {
                Vec p = affine(cw, cb, row);
                // Stored before softmax overwrites p in place: ctc_logits keeps the raw scores,
                // while blank and the injection below use probabilities.
                r.ctc_logits.push_back(p);
                softmax(p);
                // Class 0 is the CTC blank.
                r.blank.push_back(p[0]);
                const Vec inj = affine(bw, bb, p);
                // The class probabilities are fed back into the frame, so every later block sees
                // them.
                for (int e = 0; e < H; ++e) row[e] += inj[e];
            }
        }
        // Runs after the injection, so a capture of the middle block includes it. Slots are
        // compared one by one, which lets two slots name the same block.
        for (size_t s = 0; s < slot_block.size(); ++s) {
            if (slot_block[s] == layer) captured[s] = x;
        }
    }
    for (int t = 0; t < T; ++t) {
        Vec row;
        // Layers stand in the order of enc_layer_indices, not by depth; the projector picks its
        // per-layer norms by this order.
        for (const Frames & f : captured) row.insert(row.end(), f[t].begin(), f[t].end());
        r.cat.push_back(row);
    }
    if (m.w.bpe_w) {
        // Rounds up, so a short last window still counts: 10 frames in windows of 4 make 3
        // windows, the last with 2 frames.
        const int G = hp.enc_bpe_pool_window, W = (T + G - 1) / G;
        const Vec bw = weights(m.w.bpe_w), bb = weights(m.w.bpe_b);
        for (int win = 0; win < W; ++win) {
            double mass = 0;
            // Non-blank probability summed over the window: blanks of 0.9, 0.5 and 0.6 give 0.1 +
            // 0.5 + 0.4 = 1.0.
            for (int f = win * G; f < std::min(T, (win + 1) * G); ++f) mass += 1.0 - r.blank[f];
            r.mass.push_back(mass);
            Vec pooled(H, 0.0);
            for (int f = win * G; f < std::min(T, (win + 1) * G); ++f) {
                // Each frame weighs in by its share of the non-blank mass, so blank frames hardly
                // count. The floor avoids a division by zero in an all-blank window. The blanks
                // date from the middle block, but x holds the last block's output by now.
                const double wgt = (1.0 - r.blank[f]) / std::max(mass, 1e-9);
                for (int e = 0; e < H; ++e) pooled[e] += wgt * x[f][e];
            }
            // Raw classes, not yet collapsed or shifted to token ids; that is left to
            // collapse_bpe_window_ids.
            r.bpe_ids.push_back(static_cast<int32_t>(argmax(affine(bw, bb, pooled))));
        }
    }
    return r;
}

// The projector over T rows of captured layers: n tokens of prj_llm_dim.
inline Frames projector_reference(const gn::GraniteNarModel & m, const Frames & captured) {
    const gn::GraniteNarHParams & hp = m.hp;
    const int T = static_cast<int>(captured.size()), E = hp.prj_encoder_dim, Pd = hp.prj_hidden;
    const int Bs = hp.prj_block_size, rate = hp.prj_downsample_rate, q = Bs / rate, heads = hp.prj_n_heads;
    // Rounds up to whole windows: 32 frames in windows of 15 give 3, padded to 45 frames.
    const int nb = (T + Bs - 1) / Bs;
    const double eps = hp.prj_layernorm_eps;
    const Vec lpw = weights(m.w.layer_proj_w), lpb = weights(m.w.layer_proj_b);
    Frames h;
    for (int t = 0; t < T; ++t) {
        Vec cat;
        for (int j = 0; j < hp.prj_num_encoder_layers; ++j) {
            // Each captured layer is normalised on its own with its own weights, so a row must
            // hold prj_num_encoder_layers parts of E values.
            const Vec part(captured[t].begin() + j * E, captured[t].begin() + (j + 1) * E);
            const Vec n = layer_norm(part, weights(m.w.layer_norm_w[j]), weights(m.w.layer_norm_b[j]), eps);
            cat.insert(cat.end(), n.begin(), n.end());
        }
        Vec y = affine(lpw, lpb, cat);
        for (double & v : y) v = gelu_table(v);
        h.push_back(y);
    }
    // The padding is added after the projection and GELU, as in the graph. Zero frames added
    // earlier would pick up the norm and projection biases and no longer be zero.
    h.resize(static_cast<size_t>(nb * Bs), Vec(Pd, 0.0));
    const Vec wp = weights(m.w.window_positions), qt = weights(m.w.query);
    Frames out;
    for (int w = 0; w < nb; ++w) {
        Frames kv(Bs), x(q, Vec(Pd, 0.0));
        for (int f = 0; f < Bs; ++f) {
            // A copy, so the window positions reach only the keys and values; the query means
            // below read h without them.
            kv[f] = h[w * Bs + f];
            for (int e = 0; e < Pd; ++e) kv[f][e] += wp[e + Pd * f];
        }
        for (int i = 0; i < q; ++i) {
            for (int e = 0; e < Pd; ++e) {
                double s = 0;
                // If rate doesn't divide Bs, the frames left over enter no mean but can still be
                // attended to: 16 frames at a rate of 5 give 3 queries, and frame 15 is seen only
                // through kv.
                for (int k = 0; k < rate; ++k) s += h[w * Bs + i * rate + k][e];
                x[i][e] = s / rate + qt[e + Pd * i];
            }
        }
        // kv is the same for every block while x is refined from block to block. Keys and values
        // are still recomputed, since each block has its own weights.
        for (const gn::GraniteNarProjBlock & b : m.w.prj) {
            const Vec naw = weights(b.norm_attn_w), nab = weights(b.norm_attn_b), QW = weights(b.q_w), QB = weights(b.q_b),
                      KW = weights(b.k_w), KB = weights(b.k_b), VW = weights(b.v_w), VB = weights(b.v_b),
                      OW = weights(b.o_w), OB = weights(b.o_b), nfw = weights(b.norm_ffn_w), nfb = weights(b.norm_ffn_b),
                      F1 = weights(b.fc1_w), F1b = weights(b.fc1_b), F2 = weights(b.fc2_w), F2b = weights(b.fc2_b);
            Frames K(Bs), V(Bs);
            for (int f = 0; f < Bs; ++f) {
                K[f] = affine(KW, KB, kv[f]);
                V[f] = affine(VW, VB, kv[f]);
            }
            // A query reads only its own row of x: every query first.
            Frames Q(q);
            for (int i = 0; i < q; ++i) Q[i] = affine(QW, QB, layer_norm(x[i], naw, nab, eps));
            const Frames att = blocks_test::attend(Q, K, V, heads);
            for (int i = 0; i < q; ++i) {
                const Vec o = affine(OW, OB, att[i]);
                // The attention residual goes in before the feed-forward norm reads x[i]; swapping
                // the two would change the result.
                for (int e = 0; e < Pd; ++e) x[i][e] += o[e];
                Vec f1 = affine(F1, F1b, layer_norm(x[i], nfw, nfb, eps));
                for (double & v : f1) v = silu(v);
                const Vec f2 = affine(F2, F2b, f1);
                for (int e = 0; e < Pd; ++e) x[i][e] += f2[e];
            }
        }
        const Vec onw = weights(m.w.out_norm_w), onb = weights(m.w.out_norm_b), olw = weights(m.w.out_linear_w),
                  olb = weights(m.w.out_linear_b);
        // Tokens follow window by window, q from each, including those made from padding. The cut
        // to the tokens the audio covers happens in run, not here.
        for (int i = 0; i < q; ++i) out.push_back(affine(olw, olb, layer_norm(x[i], onw, onb, eps)));
    }
    return out;
}

// Decoder logits of the text positions (unscaled by logits_scaling when
// `scaled` is false) for audio rows (already divided by the multiplier) and
// text ids.
inline Frames decoder_reference(const gn::GraniteNarModel & m, const Frames & audio_rows,
                                const std::vector<int32_t> & text, bool scaled = true) {
    const gn::GraniteNarHParams & hp = m.hp;
    const int Hd = hp.dec_hidden, dh = hp.dec_head_dim, hq = hp.dec_n_heads, hkv = hp.dec_n_kv_heads;
    const int na = static_cast<int>(audio_rows.size()), N = na + static_cast<int>(text.size());
    const double eps = hp.dec_rms_norm_eps;
    const Vec emb = weights(m.w.token_embd);
    Frames x = audio_rows;
    // Token ids index rows of Hd values directly, so they must lie within the vocabulary.
    for (int32_t id : text) x.push_back(Vec(emb.begin() + id * Hd, emb.begin() + (id + 1) * Hd));
    // Applies to audio and text rows alike, which is why the audio rows must arrive already
    // divided by the multiplier.
    for (Vec & r : x)
        for (double & v : r) v *= hp.dec_embedding_multiplier;
    auto rope = [&](Vec & v, int heads, int pos) {
        const int half = dh / 2;
        for (int h = 0; h < heads; ++h) {
            for (int j = 0; j < half; ++j) {
                // Value j is paired with value j + half, not with its neighbour. For dh = 4, a
                // base of 10000 and position 3, the first pair turns by 3 radians and the second
                // by 3 / 100 = 0.03; position 0 leaves the vector as it is.
                const double theta = pos * std::pow(static_cast<double>(hp.dec_rope_theta), -2.0 * j / dh);
                // Both values are saved first because the next line overwrites one that the second
                // formula still needs.
                const double a = v[h * dh + j], b = v[h * dh + j + half];
                v[h * dh + j] = a * std::cos(theta) - b * std::sin(theta);
                v[h * dh + j + half] = a * std::sin(theta) + b * std::cos(theta);
            }
        }
    };
    for (const gn::GraniteNarDecBlock & b : m.w.dec) {
        const Vec na_w = weights(b.norm_attn), nf_w = weights(b.norm_ffn), QW = weights(b.q), KW = weights(b.k),
                  VW = weights(b.v), OW = weights(b.o), GW = weights(b.gate), UW = weights(b.up), DW = weights(b.down);
        Frames Q(N), K(N), V(N);
        for (int p = 0; p < N; ++p) {
            const Vec h = rms_norm(x[p], na_w, eps);
            // The decoder's projections have no bias; the output width is passed because an empty
            // bias can't supply it.
            Q[p] = affine(QW, {}, h, size_t(hq) * dh);
            K[p] = affine(KW, {}, h, size_t(hkv) * dh);
            V[p] = affine(VW, {}, h, size_t(hkv) * dh);
            // Only queries and keys are rotated, so position affects the attention weights but not
            // the values they mix.
            rope(Q[p], hq, p);
            rope(K[p], hkv, p);
        }
        Frames att(N, Vec(size_t(hq) * dh, 0.0));
        for (int p = 0; p < N; ++p) {
            for (int h = 0; h < hq; ++h) {
                // Neighbouring query heads share one key and value head: with 8 query and 2 key
                // heads, heads 0 to 3 use 0 and heads 4 to 7 use 1. hkv must divide hq.
                const int g = h / (hq / hkv);
                Vec s(N);
                // Runs over all N positions without a causal mask, so a text slot also sees the
                // tokens after it. That is what lets one pass fill every slot.
                for (int k = 0; k < N; ++k) {
                    double dot = 0;
                    for (int e = 0; e < dh; ++e) dot += Q[p][h * dh + e] * K[k][g * dh + e];
                    // The configured multiplier stands where the usual 1 / sqrt(dh) would be.
                    s[k] = dot * hp.dec_attention_multiplier;
                }
                softmax(s);
                for (int k = 0; k < N; ++k)
                    for (int e = 0; e < dh; ++e) att[p][h * dh + e] += s[k] * V[k][g * dh + e];
            }
        }
        for (int p = 0; p < N; ++p) {
            const Vec o = affine(OW, {}, att[p], Hd);
            // Both residual branches are scaled before they are added, here and after the
            // feed-forward.
            for (int e = 0; e < Hd; ++e) x[p][e] += hp.dec_residual_multiplier * o[e];
            const Vec h = rms_norm(x[p], nf_w, eps);
            const Vec gt = affine(GW, {}, h, hp.dec_intermediate), up = affine(UW, {}, h, hp.dec_intermediate);
            Vec f(gt.size());
            // Gated feed-forward: the activation is applied to the gate alone, which then scales
            // the other projection value by value.
            for (size_t e = 0; e < f.size(); ++e) f[e] = silu(gt[e]) * up[e];
            const Vec dn = affine(DW, {}, f, Hd);
            for (int e = 0; e < Hd; ++e) x[p][e] += hp.dec_residual_multiplier * dn[e];
        }
    }
    const Vec onw = weights(m.w.output_norm);
    // A scaling of 8 multiplies the logits by 0.125; zero, negative or 1 leaves them unchanged. A
    // positive factor never changes which class is largest.
    const double scale = scaled && hp.dec_logits_scaling > 0 && hp.dec_logits_scaling != 1 ? 1.0 / hp.dec_logits_scaling : 1.0;
    Frames logits;
    // Starts behind the audio rows, so the result has one row per text id.
    for (int p = na; p < N; ++p) {
        // The token embedding doubles as the output matrix; there is no separate head.
        Vec l = affine(emb, {}, rms_norm(x[p], onw, eps), hp.dec_vocab_size);
        for (double & v : l) v *= scale;
        logits.push_back(l);
    }
    return logits;
}

}  // namespace granite_nar_test
