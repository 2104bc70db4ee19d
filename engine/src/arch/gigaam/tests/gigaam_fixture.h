// Shared by the gigaam tests: model files from the model-file writer,
// sessions through the flat interface, test audio, a plain scalar reference
// of the encoder in double precision computed from the model's own weights,
// and a model whose encoder passes two mel bands through and whose heads are
// forced to known tokens.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "arch/gigaam/gigaam.h"
#include "arch_fixture.h"
#include "engine_test_support.h"
#include "model_files.h"
#include "scalar_reference.h"
#include "token_times.h"
#include "profiles/gigaam_profile.h"
#include "transcribe.h"

namespace gigaam_test {

using engine_test::load;
using engine_test::LogCapture;
using engine_test::ModelPtr;
using engine_test::session;
using engine_test::SessionPtr;
using engine_test::TempDir;
using engine_test::weights;
namespace gg = transcribe::gigaam;
namespace mw = modelwriter::gigaam;
using Mat = std::vector<std::vector<double>>;  // rows

// Speech-like audio: a few harmonics under a slow envelope, plus noise.
inline std::vector<float> audio(size_t n, uint64_t seed = 1) {
    return engine_test::speech_audio(n, seed, 120.0, 17.0, 1.7);
}

inline std::string write_model(const TempDir & dir, const mw::Plan & plan, const std::string & name = "g.gguf",
                               uint64_t seed = 7) {
    return engine_test::write_gguf(dir, name, seed, [&](modelwriter::GgufBuilder & b) { mw::build(b, plan); });
}

inline gg::GigaamModel & model_of(transcribe_model * m) { return dynamic_cast<gg::GigaamModel &>(*m); }
inline gg::GigaamSession & session_of(transcribe_session * s) { return dynamic_cast<gg::GigaamSession &>(*s); }

// Tokens of the last result through the flat interface: (id, t0, t1).
using engine_test::Tok;
using engine_test::tokens_of;

// ---- scalar reference of the encoder

// y[o] = b[o] + sum_i W[i + n_in o] x[i] (ggml layout [n_in, n_out]).
inline std::vector<double> linear(const ggml_tensor * W, const ggml_tensor * b, const std::vector<double> & x) {
    const std::vector<double> w = weights(W), bias = b ? weights(b) : std::vector<double>();
    return engine_test::affine(w, bias, x, w.size() / x.size());
}

inline Mat linear_rows(const ggml_tensor * W, const ggml_tensor * b, const Mat & x) {
    Mat y;
    for (const auto & r : x) y.push_back(linear(W, b, r));
    return y;
}

inline std::vector<double> layer_norm(const std::vector<double> & x, const ggml_tensor * w, const ggml_tensor * b) {
    return engine_test::layer_norm(x, weights(w), weights(b), 1e-5);
}

inline Mat norm_rows(const Mat & x, const ggml_tensor * w, const ggml_tensor * b) {
    Mat y;
    for (const auto & r : x) y.push_back(layer_norm(r, w, b));
    return y;
}

inline double silu(double v) { return v / (1 + std::exp(-v)); }

// Stride-2 convolution over time of x (T rows of C channels), "same"-style
// padding (S - 1) / 2, then bias and ReLU. Kernel [S, C, D].
inline Mat subsample(const Mat & x, const ggml_tensor * W, const ggml_tensor * b) {
    const std::vector<double> w = weights(W), bias = weights(b);
    const int S = int(W->ne[0]), C = int(W->ne[1]), D = int(W->ne[2]), pad = (S - 1) / 2;
    const int T = int(x.size()), To = (T + 2 * pad - S) / 2 + 1;
    Mat y(static_cast<size_t>(To), std::vector<double>(static_cast<size_t>(D)));
    for (int t = 0; t < To; ++t) {
        for (int d = 0; d < D; ++d) {
            double s = bias[size_t(d)];
            for (int k = 0; k < S; ++k) {
                const int src = 2 * t + k - pad;
                if (src < 0 || src >= T) continue;
                for (int c = 0; c < C; ++c) s += w[size_t(k + S * (c + C * d))] * x[size_t(src)][size_t(c)];
            }
            y[size_t(t)][size_t(d)] = std::max(s, 0.0);
        }
    }
    return y;
}

inline Mat macaron(const Mat & x, const ggml_tensor * nw, const ggml_tensor * nb, const ggml_tensor * w1,
                   const ggml_tensor * b1, const ggml_tensor * w2, const ggml_tensor * b2) {
    Mat y = x;
    for (size_t t = 0; t < x.size(); ++t) {
        std::vector<double> h = linear(w1, b1, layer_norm(x[t], nw, nb));
        for (double & v : h) v = silu(v);
        h = linear(w2, b2, h);
        for (size_t i = 0; i < h.size(); ++i) y[t][i] += 0.5 * h[i];
    }
    return y;
}

// NEOX rotation of each head: pairs (i, i + hd/2), angle p * 5000^(-2i/hd).
inline std::vector<double> rotate(const std::vector<double> & a, int heads, int p) {
    const int hd = int(a.size()) / heads, half = hd / 2;
    std::vector<double> r = a;
    for (int h = 0; h < heads; ++h) {
        for (int i = 0; i < half; ++i) {
            const double theta = p * std::pow(5000.0, -2.0 * i / hd);
            const double x0 = a[size_t(h * hd + i)], x1 = a[size_t(h * hd + i + half)];
            r[size_t(h * hd + i)] = x0 * std::cos(theta) - x1 * std::sin(theta);
            r[size_t(h * hd + i + half)] = x0 * std::sin(theta) + x1 * std::cos(theta);
        }
    }
    return r;
}

inline Mat attention(const Mat & a, const gg::GigaamBlock & b, int heads) {
    const int T = int(a.size()), D = int(a[0].size()), hd = D / heads;
    Mat r;
    for (int t = 0; t < T; ++t) r.push_back(rotate(a[size_t(t)], heads, t));
    const Mat q = linear_rows(b.q_w, b.q_b, r), k = linear_rows(b.k_w, b.k_b, r), v = linear_rows(b.v_w, b.v_b, a);
    Mat o(static_cast<size_t>(T), std::vector<double>(static_cast<size_t>(D), 0.0));
    for (int h = 0; h < heads; ++h) {
        for (int i = 0; i < T; ++i) {
            std::vector<double> s(static_cast<size_t>(T));
            double mx = -1e300;
            for (int j = 0; j < T; ++j) {
                double dot = 0;
                for (int c = 0; c < hd; ++c) dot += q[size_t(i)][size_t(h * hd + c)] * k[size_t(j)][size_t(h * hd + c)];
                s[size_t(j)] = dot / std::sqrt(double(hd));
                mx = std::max(mx, s[size_t(j)]);
            }
            double z = 0;
            for (double & v2 : s) z += (v2 = std::exp(v2 - mx));
            for (int j = 0; j < T; ++j) {
                for (int c = 0; c < hd; ++c) o[size_t(i)][size_t(h * hd + c)] += s[size_t(j)] / z * v[size_t(j)][size_t(h * hd + c)];
            }
        }
    }
    return linear_rows(b.out_w, b.out_b, o);
}

inline Mat conv_module(const Mat & x, const gg::GigaamBlock & b) {
    const int T = int(x.size()), D = int(x[0].size());
    Mat g;
    for (const auto & r : x) {
        const std::vector<double> p = linear(b.pw1_w, b.pw1_b, r);
        std::vector<double> y(static_cast<size_t>(D));
        for (int c = 0; c < D; ++c) y[size_t(c)] = p[size_t(c)] / (1 + std::exp(-p[size_t(c + D)]));
        g.push_back(y);
    }
    const std::vector<double> dw = weights(b.dw_w), dwb = weights(b.dw_b);
    const int K = int(b.dw_w->ne[0]), pad = (K - 1) / 2;
    Mat h(static_cast<size_t>(T), std::vector<double>(static_cast<size_t>(D)));
    for (int t = 0; t < T; ++t) {
        for (int c = 0; c < D; ++c) {
            double s = dwb[size_t(c)];
            for (int k = 0; k < K; ++k) {
                const int src = t + k - pad;
                if (src >= 0 && src < T) s += dw[size_t(k + K * c)] * g[size_t(src)][size_t(c)];
            }
            h[size_t(t)][size_t(c)] = s;
        }
    }
    Mat out;
    for (auto & r : h) {
        std::vector<double> n = layer_norm(r, b.conv_ln_w, b.conv_ln_b);
        for (double & v : n) v = silu(v);
        out.push_back(linear(b.pw2_w, b.pw2_b, n));
    }
    return out;
}

inline Mat add(Mat a, const Mat & b) {
    for (size_t t = 0; t < a.size(); ++t) {
        for (size_t i = 0; i < a[t].size(); ++i) a[t][i] += b[t][i];
    }
    return a;
}

// The encoder over a band-major mel of `frames` frames: T rows of D.
inline Mat reference_encoder(const gg::GigaamModel & m, const float * mel, int frames) {
    const int M = m.hp.num_mels;
    Mat x(static_cast<size_t>(frames), std::vector<double>(static_cast<size_t>(M)));
    for (int b = 0; b < M; ++b) {
        for (int f = 0; f < frames; ++f) x[size_t(f)][size_t(b)] = mel[size_t(b) * size_t(frames) + size_t(f)];
    }
    x = subsample(subsample(x, m.w.pre_conv0_w, m.w.pre_conv0_b), m.w.pre_conv2_w, m.w.pre_conv2_b);
    for (const gg::GigaamBlock & b : m.w.blocks) {
        const Mat x1 = macaron(x, b.norm_ff1_w, b.norm_ff1_b, b.ff1_w1, b.ff1_b1, b.ff1_w2, b.ff1_b2);
        const Mat x2 = add(x1, attention(norm_rows(x1, b.norm_attn_w, b.norm_attn_b), b, m.hp.n_heads));
        const Mat x3 = add(x2, conv_module(norm_rows(x2, b.norm_conv_w, b.norm_conv_b), b));
        const Mat x4 = macaron(x3, b.norm_ff2_w, b.norm_ff2_b, b.ff2_w1, b.ff2_b1, b.ff2_w2, b.ff2_b2);
        x = norm_rows(x4, b.norm_out_w, b.norm_out_b);
    }
    return x;
}

// |got - want| <= atol + rtol |want| everywhere; reports the worst entry.
inline void expect_close(const float * got, const Mat & want, double atol, double rtol, const std::string & what) {
    double worst = 0;
    size_t at = 0, i = 0;
    for (const auto & row : want) {
        for (double w : row) {
            EXPECT_FALSE(std::isnan(got[i])) << what << " NaN at " << i;
            const double excess = std::fabs(got[i] - w) - (atol + rtol * std::fabs(w));
            if (excess > worst) {
                worst = excess;
                at = i;
            }
            ++i;
        }
    }
    EXPECT_EQ(worst, 0.0) << what << ": entry " << at << " (row " << at / want[0].size() << ") got " << got[at];
}

// ---- a model forced to known tokens
//
// The subsampling passes mel band 0 to channel 0 and band 1 to channel 2
// (centre taps only, so encoder frame t sees mel frame 4t), channel 1 is a
// constant 1, and every block adds nothing (its output projections are zero),
// so the encoder output is the layer norm of [band 0, 1, band 1, 0, ...] after
// ReLU. A tone in band 0 (500 Hz) then makes token A, a tone in band 1
// (4 kHz) token B. The RNN-T predictor remembers the last token and holds it
// back, so each tone yields its token once, at its first encoder frame.
inline constexpr int32_t kTokA = 1, kTokB = 2;

inline mw::Plan forced_plan(const std::string & head) {
    mw::Plan p;
    p.head = head;
    p.n_layers = 1;
    const int64_t D = p.d_model, M = p.mels, S = p.subs_kernel, c = (S - 1) / 2, bins = p.n_fft / 2 + 1;
    const int64_t V = p.classes, H = p.pred_hidden, J = p.joint_hidden, F = p.d_ff;
    std::vector<float> fb(size_t(bins * M), 0.0f);
    for (int64_t k = 0; k <= 40; ++k) fb[size_t(k)] = 1.0f;                  // band 0: up to 2 kHz
    for (int64_t k = 60; k < bins; ++k) fb[size_t(bins + k)] = 1.0f;         // band 1: from 3 kHz
    p.values["frontend.mel_filterbank"] = fb;
    std::vector<float> c0(size_t(S * M * D), 0.0f), b0(size_t(D), 0.0f), c2(size_t(S * D * D), 0.0f);
    c0[size_t(c + S * (0 + M * 0))] = 1.0f;
    c0[size_t(c + S * (1 + M * 2))] = 1.0f;
    b0[1] = 1.0f;
    for (int64_t d = 0; d < D; ++d) c2[size_t(c + S * (d + D * d))] = 1.0f;
    p.values["enc.pre_encode.conv.0.weight"] = c0;
    p.values["enc.pre_encode.conv.0.bias"] = b0;
    p.values["enc.pre_encode.conv.2.weight"] = c2;
    p.values["enc.pre_encode.conv.2.bias"] = std::vector<float>(size_t(D), 0.0f);
    const std::string e = "enc.blocks.0.";
    for (const char * n : {"ff1.linear2", "ff2.linear2", "attn.linear_out"}) {
        p.values[e + n + ".weight"] = std::vector<float>(size_t((std::string(n) == "attn.linear_out" ? D : F) * D), 0.0f);
        p.values[e + n + ".bias"] = std::vector<float>(size_t(D), 0.0f);
    }
    p.values[e + "conv.pointwise2.weight"] = std::vector<float>(size_t(D * D), 0.0f);
    p.values[e + "conv.pointwise2.bias"] = std::vector<float>(size_t(D), 0.0f);
    p.values[e + "norm_out.weight"] = std::vector<float>(size_t(D), 1.0f);
    p.values[e + "norm_out.bias"] = std::vector<float>(size_t(D), 0.0f);
    if (head == "ctc") {
        std::vector<float> w(size_t(D * V), 0.0f), b(size_t(V), -10.0f);
        w[size_t(0 + D * kTokA)] = 10.0f;
        w[size_t(2 + D * kTokB)] = 10.0f;
        b[size_t(kTokA)] = b[size_t(kTokB)] = 0.0f;
        b[size_t(V - 1)] = 5.0f;
        p.values["head.ctc.weight"] = w;
        p.values["head.ctc.bias"] = b;
        return p;
    }
    // Embedding rows: token A -> e0, token B -> e1. The cell input of unit j
    // is -5 for the token it remembers; input and output gates open, forget
    // gate shut, so h = tanh(tanh(-5)) ~ -0.76 after that token and 0 after
    // any other input.
    std::vector<float> emb(size_t(H * V), 0.0f), wx(size_t(H * 4 * H), 0.0f), bias(size_t(4 * H), 0.0f);
    emb[size_t(0 + H * kTokA)] = 1.0f;
    emb[size_t(1 + H * kTokB)] = 1.0f;
    wx[size_t((2 * H + 0) * H + 0)] = -5.0f;
    wx[size_t((2 * H + 1) * H + 1)] = -5.0f;
    for (int64_t j = 0; j < H; ++j) {
        bias[size_t(j)] = 20.0f;
        bias[size_t(H + j)] = -20.0f;
        bias[size_t(3 * H + j)] = 20.0f;
    }
    p.values["pred.embed.weight"] = emb;
    p.values["pred.lstm.0.Wx"] = wx;
    p.values["pred.lstm.0.Wh"] = std::vector<float>(size_t(H * 4 * H), 0.0f);
    p.values["pred.lstm.0.bias"] = bias;
    // Joint unit 0 = ReLU(10 enc[0] + 100 h[0]) scores A, unit 1 = ReLU(10
    // enc[2] + 100 h[1]) scores B; blank scores 1, every other token -10.
    std::vector<float> je(size_t(D * J), 0.0f), jp(size_t(H * J), 0.0f), jo(size_t(J * V), 0.0f), ob(size_t(V), -10.0f);
    je[size_t(0 + D * 0)] = 10.0f;
    je[size_t(2 + D * 1)] = 10.0f;
    jp[size_t(0 + H * 0)] = 100.0f;
    jp[size_t(1 + H * 1)] = 100.0f;
    jo[size_t(0 + J * kTokA)] = 1.0f;
    jo[size_t(1 + J * kTokB)] = 1.0f;
    ob[size_t(kTokA)] = ob[size_t(kTokB)] = 0.0f;
    ob[size_t(V - 1)] = 1.0f;
    p.values["joint.enc.weight"] = je;
    p.values["joint.enc.bias"] = std::vector<float>(size_t(J), 0.0f);
    p.values["joint.pred.weight"] = jp;
    p.values["joint.pred.bias"] = std::vector<float>(size_t(J), 0.0f);
    p.values["joint.out.weight"] = jo;
    p.values["joint.out.bias"] = ob;
    return p;
}

// Silence with tones: each (start sample, end sample, frequency). Tests place
// the edges so that no mel frame 4t (samples [640t, 640t + 320)) is only
// partly inside a tone: a cut-off tone spreads into both bands.
struct Tone {
    size_t from, to;
    double hz;
};
inline std::vector<float> tones(size_t n, const std::vector<Tone> & list) {
    std::vector<float> v(n, 0.0f);
    for (const Tone & t : list) {
        for (size_t i = t.from; i < t.to && i < n; ++i) v[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * t.hz * double(i) / 16000.0));
    }
    return v;
}

}  // namespace gigaam_test
