// Shared by the sensevoice tests: model files from the model-file writer,
// sessions through the flat interface, test audio, and a plain scalar
// reference of the encoder computed in double precision from the model's
// own weights.
//
// Debug dumps are on for the whole test program (into a scratch folder that
// is removed at exit), so every run leaves its intermediate tensors there for
// the reference checks to read back.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "arch/sensevoice/sensevoice.h"
#include "arch_fixture.h"
#include "blocks_fixture.h"
#include "dump_capture.h"
#include "engine_test_support.h"
#include "model_files.h"
#include "scalar_reference.h"
#include "profiles/sensevoice_profile.h"
#include "transcribe.h"

namespace sensevoice_test {

using namespace engine_test;  // models, sessions, dumps and the scalar reference pieces
namespace sv = transcribe::sensevoice;
namespace mw = modelwriter::sensevoice;

// Speech-like audio: a few harmonics under a slow envelope, plus noise.
inline std::vector<float> audio(size_t n, uint64_t seed = 1) {
    return engine_test::speech_audio(n, seed, 110.0, 13.0, 2.3);
}

inline std::string write_model(const TempDir & dir, const mw::Plan & plan, const std::string & name = "sv.gguf",
                               uint64_t seed = 7) {
    return engine_test::write_gguf(dir, name, seed, [&](modelwriter::GgufBuilder & b) { mw::build(b, plan); });
}

inline const sv::SenseVoiceModel & model_of(const transcribe_model * m) {
    return dynamic_cast<const sv::SenseVoiceModel &>(*m);
}
inline sv::SenseVoiceSession & session_of(transcribe_session * s) { return dynamic_cast<sv::SenseVoiceSession &>(*s); }

// ---- scalar reference

struct RefBlock {
    std::vector<double> n1w, n1b, qkv_w, qkv_b, out_w, out_b, fsmn, n2w, n2b, w1, b1, w2, b2;
    explicit RefBlock(const sv::SenseVoiceBlock & t)
        : n1w(weights(t.norm1_w)), n1b(weights(t.norm1_b)), qkv_w(weights(t.qkv_w)), qkv_b(weights(t.qkv_b)),
          out_w(weights(t.attn_out_w)), out_b(weights(t.attn_out_b)), fsmn(weights(t.fsmn_w)), n2w(weights(t.norm2_w)),
          n2b(weights(t.norm2_b)), w1(weights(t.ffn_w1)), b1(weights(t.ffn_b1)), w2(weights(t.ffn_w2)),
          b2(weights(t.ffn_b2)) {}
};

// One SAN-M layer over one utterance: attention over every frame, the FSMN
// memory of the values (zero beyond the edges), the feed-forward.
inline Frames sanm_layer(const RefBlock & w, const Frames & x, int d, int heads, int K, bool residual) {
    const int T = static_cast<int>(x.size());
    Frames q(T), k(T), v(T), y(T, std::vector<double>(d));
    for (int t = 0; t < T; ++t) {
        const auto a = affine(w.qkv_w, w.qkv_b, layer_norm(x[t], w.n1w, w.n1b, 1e-12));
        q[t].assign(a.begin(), a.begin() + d);
        k[t].assign(a.begin() + d, a.begin() + 2 * d);
        v[t].assign(a.begin() + 2 * d, a.end());
    }
    const Frames att = blocks_test::attend(q, k, v, heads);
    for (int t = 0; t < T; ++t) {
        const auto o = affine(w.out_w, w.out_b, att[t]);
        for (int c = 0; c < d; ++c) {
            double m = v[t][c];
            for (int kk = 0; kk < K; ++kk) {
                const int f = t + kk - (K - 1) / 2;
                if (f >= 0 && f < T) m += w.fsmn[kk + K * c] * v[f][c];
            }
            y[t][c] = o[c] + m + (residual ? x[t][c] : 0.0);
        }
    }
    Frames out = y;
    for (int t = 0; t < T; ++t) {
        auto h = affine(w.w1, w.b1, layer_norm(y[t], w.n2w, w.n2b, 1e-12));
        for (double & e : h) e = std::max(e, 0.0);
        const auto o = affine(w.w2, w.b2, h);
        for (int c = 0; c < d; ++c) out[t][c] += o[c];
    }
    return out;
}

// Every stage the graph taps, for one utterance.
struct Reference {
    Frames embed_out, first_out, after_norm, tp_norm, log_probs;
};

// The encoder from the LFR features (T rows of d_input) and the query rows.
inline Reference reference(const sv::SenseVoiceModel & m, const std::vector<float> & features, int lid, int textnorm) {
    const sv::SenseVoiceHParams & hp = m.hp;
    const int din = hp.d_input, d = hp.d_model, T = static_cast<int>(features.size()) / din, Te = T + 4;
    const auto embed = weights(m.w.embed);
    Reference r;
    const int rows[4] = {lid, 1, 2, textnorm};
    const int half = din / 2;
    for (int t = 0; t < Te; ++t) {
        std::vector<double> x(din);
        for (int i = 0; i < din; ++i) {
            const double in = t < 4 ? embed[i + din * rows[t]] : features[static_cast<size_t>((t - 4) * din + i)];
            double pe = 0;
            if (din >= 4) {
                const int j = i < half ? i : i - half;
                const double arg = (t + 1) * std::exp(-std::log(10000.0) * j / (half - 1));
                pe = i < half ? std::sin(arg) : std::cos(arg);
            }
            x[i] = in * std::sqrt(static_cast<double>(d)) + pe;
        }
        r.embed_out.push_back(x);
    }
    Frames x = sanm_layer(RefBlock(m.w.first), r.embed_out, d, hp.n_heads, hp.kernel_size, false);
    r.first_out = x;
    for (const auto & b : m.w.blocks) x = sanm_layer(RefBlock(b), x, d, hp.n_heads, hp.kernel_size, true);
    const auto aw = weights(m.w.after_norm_w), ab = weights(m.w.after_norm_b);
    for (auto & f : x) f = layer_norm(f, aw, ab, 1e-12);
    r.after_norm = x;
    for (const auto & b : m.w.tp_blocks) x = sanm_layer(RefBlock(b), x, d, hp.n_heads, hp.kernel_size, true);
    const auto tw = weights(m.w.tp_norm_w), tb = weights(m.w.tp_norm_b);
    for (auto & f : x) f = layer_norm(f, tw, tb, 1e-12);
    r.tp_norm = x;
    const auto cw = weights(m.w.ctc_w), cb = weights(m.w.ctc_b);
    for (const auto & f : x) {
        auto l = affine(cw, cb, f);
        double mx = -1e300, z = 0;
        for (double e : l) mx = std::max(mx, e);
        for (double e : l) z += std::exp(e - mx);
        for (double & e : l) e = e - mx - std::log(z);
        r.log_probs.push_back(l);
    }
    return r;
}

}  // namespace sensevoice_test
