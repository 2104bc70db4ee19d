// Shared by the medasr tests: model files from the model-file writer,
// models and sessions through the flat interface, test audio, and a plain
// scalar reference of the network computed in double precision from the
// model's own weights (the batch norm folded here again, independently of
// the loader).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "arch/medasr/medasr.h"
#include "arch_fixture.h"
#include "blocks_fixture.h"
#include "engine_test_support.h"
#include "model_files.h"
#include "scalar_reference.h"
#include "profiles/medasr_profile.h"
#include "transcribe.h"

namespace medasr_test {

using namespace engine_test;  // models, sessions, runs, logs and the kit's other pieces
namespace ma = transcribe::medasr;
namespace mw = modelwriter::medasr;

// Speech-like audio: a few harmonics under a slow envelope, plus noise.
inline std::vector<float> audio(size_t n, uint64_t seed = 1) {
    return engine_test::speech_audio(n, seed, 110.0, 23.0, 1.3);
}

// `tweak` may change keys after the plan is written.
inline std::string write_model(const TempDir & dir, const mw::Plan & plan,
                               const std::function<void(modelwriter::GgufBuilder &)> & tweak = {}) {
    return engine_test::write_gguf(
        dir, "medasr.gguf", 5, [&](modelwriter::GgufBuilder & b) { mw::build(b, plan); }, tweak);
}

inline const ma::MedAsrModel & model_of(const transcribe_model * m) { return dynamic_cast<const ma::MedAsrModel &>(*m); }
inline ma::MedAsrSession & session_of(transcribe_session * s) { return dynamic_cast<ma::MedAsrSession &>(*s); }

// Samples that give exactly `frames` mel frames (no padding: frames - 1
// hops plus one window).
inline size_t samples_for_frames(const ma::MedAsrHParams & hp, int32_t frames) {
    return static_cast<size_t>(hp.hop_length) * static_cast<size_t>(frames - 1) + static_cast<size_t>(hp.win_length);
}

// ---- scalar reference

// Layer norm without a bias.
inline Vec norm(const Vec & x, const Vec & w, double eps) {
    return engine_test::layer_norm(x, w, Vec(x.size(), 0.0), eps);
}

// Valid 1-D convolution, stride s: kernel [K, C_in, C_out], input T rows of
// C_in, output rows of C_out.
inline Frames conv_valid(const Frames & x, const Vec & k, const Vec & b, int K, int c_in, int c_out, int s) {
    const int T = static_cast<int>(x.size()), To = T < K ? 0 : (T - K) / s + 1;
    Frames y(To, Vec(c_out, 0.0));
    for (int t = 0; t < To; ++t)
        for (int o = 0; o < c_out; ++o) {
            double acc = b[o];
            for (int i = 0; i < c_in; ++i)
                for (int j = 0; j < K; ++j) acc += k[j + K * (i + c_in * o)] * x[s * t + j][i];
            y[t][o] = acc;
        }
    return y;
}

// The CTC logits (T_enc rows of V) of one utterance's frame-major mel rows.
inline Frames reference(const ma::MedAsrModel & m, const std::vector<float> & mel) {
    const ma::MedAsrHParams & hp = m.hp;
    const int M = hp.num_mels, H = hp.hidden, heads = hp.n_heads, d = H / heads, T = static_cast<int>(mel.size()) / M;
    const double eps = hp.layer_norm_eps;
    const ma::MedAsrWeights & w = m.w;
    Frames x;
    const Vec d0 = weights(w.dense_0_w), d0b = weights(w.dense_0_b);
    for (int t = 0; t < T; ++t) {
        Vec r = affine(d0, d0b, Vec(mel.begin() + t * M, mel.begin() + (t + 1) * M), H);
        for (double & v : r) v = std::max(v, 0.0);
        x.push_back(r);
    }
    x = conv_valid(x, weights(w.conv_0_w), weights(w.conv_0_b), hp.sub_kernel, H, H, hp.sub_stride);
    for (Vec & r : x)
        for (double & v : r) v = std::max(v, 0.0);
    x = conv_valid(x, weights(w.conv_1_w), weights(w.conv_1_b), hp.sub_kernel, H, hp.sub_channels, hp.sub_stride);
    const Vec d1 = weights(w.dense_1_w), d1b = weights(w.dense_1_b);
    for (Vec & r : x) {
        for (double & v : r) v = std::max(v, 0.0);
        r = affine(d1, d1b, r, H);
    }
    const int Te = static_cast<int>(x.size());
    auto ff = [&](ggml_tensor * nw, ggml_tensor * up, ggml_tensor * down) {
        const Vec N = weights(nw), U = weights(up), D = weights(down);
        for (Vec & r : x) {
            Vec h = affine(U, {}, norm(r, N, eps), hp.intermediate);
            for (double & v : h) v = silu(v);
            const Vec o = affine(D, {}, h, H);
            for (int e = 0; e < H; ++e) r[e] = hp.ff_residual_w0 * r[e] + hp.ff_residual_w1 * o[e];
        }
    };
    auto rope = [&](Vec & v, int pos) {
        for (int h = 0; h < heads; ++h)
            for (int j = 0; j < d / 2; ++j) {
                const double th = pos * std::pow(static_cast<double>(hp.rope_theta), -2.0 * j / d);
                const double a = v[h * d + j], b = v[h * d + j + d / 2];
                v[h * d + j] = a * std::cos(th) - b * std::sin(th);
                v[h * d + j + d / 2] = a * std::sin(th) + b * std::cos(th);
            }
    };
    for (int layer = 0; layer < hp.n_layers; ++layer) {
        const ma::MedAsrBlock & b = w.blocks[static_cast<size_t>(layer)];
        ff(b.norm_ff1, b.ff1_up, b.ff1_down);
        {
            const Vec N = weights(b.norm_attn), QW = weights(b.attn_q), KW = weights(b.attn_k), VW = weights(b.attn_v),
                      OW = weights(b.attn_o);
            Frames Q(Te), K(Te), V(Te);
            for (int t = 0; t < Te; ++t) {
                const Vec n = norm(x[t], N, eps);
                Q[t] = affine(QW, {}, n, H);
                K[t] = affine(KW, {}, n, H);
                V[t] = affine(VW, {}, n, H);
                rope(Q[t], t);
                rope(K[t], t);
            }
            const Frames att = blocks_test::attend(Q, K, V, heads);
            for (int t = 0; t < Te; ++t) {
                const Vec o = affine(OW, {}, att[t], H);
                for (int e = 0; e < H; ++e) x[t][e] += o[e];
            }
        }
        {
            const int Kc = hp.conv_kernel, pl = (Kc - 1) / 2;
            const Vec N = weights(b.norm_conv), P1 = weights(b.conv_pw1), DW = weights(b.conv_dw),
                      P2 = weights(b.conv_pw2);
            // The batch norm from the raw tensors, folded here again.
            const std::string pre = "enc.blocks." + std::to_string(layer) + ".conv_bn.";
            Frames glu(Te, Vec(H));
            for (int t = 0; t < Te; ++t) {
                const Vec h = affine(P1, {}, norm(x[t], N, eps), 2 * H);
                for (int e = 0; e < H; ++e) glu[t][e] = h[e] / (1.0 + std::exp(-h[H + e]));
            }
            auto raw = [&](const char * what) { return weights(ggml_get_tensor(m.weights_ctx, (pre + what).c_str())); };
            const Vec g = raw("weight"), be = raw("bias"), mu = raw("running_mean"), var = raw("running_var");
            Vec sc(H), sh(H);
            for (int e = 0; e < H; ++e) {
                sc[e] = g[e] / std::sqrt(var[e] + 1e-5);
                sh[e] = be[e] - mu[e] * sc[e];
            }
            for (int t = 0; t < Te; ++t) {
                Vec z(H);
                for (int e = 0; e < H; ++e) {
                    double s = 0;
                    for (int j = 0; j < Kc; ++j) {
                        const int f = t + j - pl;
                        if (f >= 0 && f < Te) s += DW[j + Kc * e] * glu[f][e];
                    }
                    z[e] = silu(s * sc[e] + sh[e]);
                }
                const Vec c = affine(P2, {}, z, H);
                for (int e = 0; e < H; ++e) x[t][e] = hp.conv_residual_w0 * x[t][e] + hp.conv_residual_w1 * c[e];
            }
        }
        ff(b.norm_ff2, b.ff2_up, b.ff2_down);
        const Vec P = weights(b.norm_post);
        for (Vec & r : x) r = norm(r, P, eps);
    }
    const Vec on = weights(w.out_norm), cw = weights(w.ctc_w), cb = weights(w.ctc_b);
    Frames logits;
    for (const Vec & r : x) logits.push_back(affine(cw, cb, norm(r, on, eps), hp.ctc_vocab_size));
    return logits;
}

}  // namespace medasr_test
