// Shared by the ecapa_tdnn tests: model files from the model-file writer, a
// session through the language-id table, and a plain scalar reference of
// every block computed in double precision from the model's weights.
//
// Debug dumps are on for the whole test program (into a scratch folder that
// is removed at exit), so every run writes each block's output, which the
// block checks read back.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "arch/ecapa_tdnn/ecapa_tdnn.h"
#include "arch_fixture.h"
#include "dump_capture.h"
#include "engine_test_support.h"
#include "model_files.h"
#include "scalar_reference.h"
#include "profiles/ecapa_tdnn.h"
#include "transcribe.h"

namespace ecapa_test {

using namespace engine_test;  // models, sessions, runs, logs and the kit's other pieces
namespace et = transcribe::ecapa_tdnn;
namespace mw = modelwriter::ecapa_tdnn;

// Puts one model file into the scratch folder and returns its path. The plan is turned into keys
// and tensors by the builder callback, so a test changes a file by editing its plan beforehand.
// Two files in one folder need different names if both are to be kept.
inline std::string write_gguf(const TempDir & dir, const mw::Plan & plan, const std::string & name = "lid.gguf",
                              uint64_t seed = 5) {
    return engine_test::write_gguf(dir, name, seed, [&](modelwriter::GgufBuilder & b) { mw::build(b, plan); });
}

// The reference cast throws std::bad_cast for a model of another family instead of giving null.
// The pointer itself must not be null, since it is dereferenced first.
inline const et::Model & model_of(const transcribe_model * m) { return dynamic_cast<const et::Model &>(*m); }

// One language-id session on a loaded model. The session is opened through the model's operation
// table, and ops must stay declared ahead of session because members are initialised in
// declaration order and the session's initialiser reads ops.
struct Lid {
    explicit Lid(transcribe_model * model, int32_t threads = 1)
        : ops(model->ops->langid_ops), session(table_session<transcribe_langid_session>(ops, model, threads)) {}
    // Calls the family's run entry straight from the table. The sample count is narrowed to
    // int32_t, so the clip must have fewer than 2^31 samples.
    transcribe_status run(const std::vector<float> & audio, std::vector<float> & scores) {
        return ops->run(session.get(), audio.data(), static_cast<int32_t>(audio.size()), scores);
    }
    const transcribe::LangidOps * ops = nullptr;
    std::unique_ptr<transcribe_langid_session> session;
};

// Uniform noise under a slow envelope, 1 + sin(i / 300), which swings between 0 and 2 about every
// 1885 samples. With the default amp of 0.3 a sample can therefore come close to 0.6. The varying
// level makes frames differ, which gives the time statistics of the pooling something to measure.
// A given seed repeats its signal within one standard library, as the distribution's algorithm is
// left to the implementation.
inline std::vector<float> random_audio(size_t n, uint64_t seed, float amp = 0.3f) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<float> d(-amp, amp);
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = d(rng) * static_cast<float>(1.0 + std::sin(double(i) / 300.0));
    return v;
}

// The network on frame-major features (T x M), every block in the graph's
// layout: [ch, T] flattened as c + ch * t.
struct Reference {
    using Mat = std::vector<double>; // [rows (channels), T] as c + rows * t
    // Outputs kept for comparison. tdnn1, res2 and se come from the first SE-Res2 block alone, and
    // se is taken before the residual sum, while blk holds all three blocks after it. emb is
    // stored before its leaky ReLU, hidden after it.
    std::vector<double> blk0, tdnn1, res2, se, blk[3], mfa, pooled, emb, hidden, logits;

    // Runs the whole network at construction, so the fields are ready to read afterwards. T must
    // be at least 1 and larger than the pad of each stage, because refl folds an index back once
    // and would otherwise leave the range of frames.
    Reference(const et::Model & m, const std::vector<float> & feats, int T) {
        const et::HParams & hp = m.hp;
        const et::Weights & w = m.w;
        const int M = hp.num_mels, C = hp.channels[0], C4 = hp.channels[4], wd = C / 8;
        // Mirrors around the edge frame without repeating it: with T = 10, frame -2 becomes 2 and
        // frame 10 becomes 2 * 10 - 2 - 10 = 8.
        auto refl = [T](int x) { return x < 0 ? -x : (x >= T ? 2 * T - 2 - x : x); };
        // The bias goes in before the ReLU, the folded batch norm after it. A negative sum
        // therefore yields sh, not 0.
        auto bn_relu = [](double v, double b, double sc, double sh) {
            v += b;
            return (v > 0 ? v : 0) * sc + sh;
        };
        // 1x1 layer: W element (i, o) at i + n_in * o.
        auto tdnn = [&](const et::TdnnLayer & l, const Mat & x, int n_in, int n_out) {
            const auto W = weights(l.weight), b = weights(l.bias), sc = weights(l.bn_scale), sh = weights(l.bn_shift);
            Mat y(static_cast<size_t>(n_out) * T);
            for (int t = 0; t < T; ++t) {
                for (int o = 0; o < n_out; ++o) {
                    double acc = 0;
                    for (int i = 0; i < n_in; ++i) acc += W[i + size_t(n_in) * o] * x[i + size_t(n_in) * t];
                    y[o + size_t(n_out) * t] = bn_relu(acc, b[o], sc[o], sh[o]);
                }
            }
            return y;
        };
        // A product without bias; callers add their own, since the pooling sums two products under
        // a single bias.
        auto matvec = [](const std::vector<double> & W, const std::vector<double> & x, int n_in, int n_out) {
            std::vector<double> y(n_out, 0.0);
            for (int o = 0; o < n_out; ++o) {
                for (int i = 0; i < n_in; ++i) y[o] += W[i + size_t(n_in) * o] * x[i];
            }
            return y;
        };

        // Block 0: dilated kernel over reflect-padded frames.
        {
            // Reads the stored kernel [M, C, k0], not the derived im2col weight, so an error in
            // that repacking shows up as a difference from the graph.
            const auto W = weights(w.blk0_w), b = weights(w.blk0_b), sc = weights(w.blk0_scale), sh = weights(w.blk0_shift);
            const int k = hp.kernel_sizes[0], d = hp.dilations[0], p = hp.pad(0);
            blk0.assign(size_t(C) * T, 0);
            for (int t = 0; t < T; ++t) {
                for (int o = 0; o < C; ++o) {
                    double acc = 0;
                    for (int j = 0; j < k; ++j) {
                        // With k = 5 and d = 1 the pad is 2, and frame 0 reads -2..2, that is
                        // frames 2, 1, 0, 1, 2.
                        const int src = refl(t - p + j * d);
                        for (int i = 0; i < M; ++i) acc += W[i + size_t(M) * (o + size_t(C) * j)] * feats[size_t(src) * M + i];
                    }
                    blk0[o + size_t(C) * t] = bn_relu(acc, b[o], sc[o], sh[o]);
                }
            }
        }
        Mat x = blk0;
        for (int bi = 0; bi < 3; ++bi) {
            const et::SeRes2Block & B = w.blocks[bi];
            // Stage 0 of the key arrays is block 0, so block bi takes its kernel and dilation from
            // entry bi + 1.
            const int k = hp.kernel_sizes[bi + 1], d = hp.dilations[bi + 1], p = hp.pad(bi + 1);
            const Mat t1 = tdnn(B.tdnn1, x, C, C);
            // Group 0 passes through unchanged; the copy supplies it, and groups 1 to 7 are
            // overwritten below. Inputs are read from t1, so those writes cannot leak into later
            // groups.
            Mat r = t1;
            std::vector<double> prev;
            for (int g = 1; g < 8; ++g) {
                const et::TdnnLayer & l = B.res2[g - 1];
                const auto W = weights(l.weight), b = weights(l.bias), sc = weights(l.bn_scale), sh = weights(l.bn_shift);
                std::vector<double> in(size_t(wd) * T);
                for (int t = 0; t < T; ++t) {
                    for (int c = 0; c < wd; ++c) {
                        // From group 2 on, the previous group's output is added to the input. At g
                        // = 1 prev is still empty, so the condition also keeps the read in bounds.
                        in[c + size_t(wd) * t] = t1[g * wd + c + size_t(C) * t] + (g >= 2 ? prev[c + size_t(wd) * t] : 0);
                    }
                }
                std::vector<double> out(size_t(wd) * T);
                for (int t = 0; t < T; ++t) {
                    for (int o = 0; o < wd; ++o) {
                        double acc = 0;
                        for (int i = 0; i < k; ++i) {
                            const int src = refl(t - p + i * d);
                            // W element (in c, out o, tap i) at c + wd (o + wd i).
                            for (int c = 0; c < wd; ++c) acc += W[c + size_t(wd) * (o + size_t(wd) * i)] * in[c + size_t(wd) * src];
                        }
                        out[o + size_t(wd) * t] = bn_relu(acc, b[o], sc[o], sh[o]);
                    }
                }
                for (int t = 0; t < T; ++t) {
                    for (int c = 0; c < wd; ++c) r[g * wd + c + size_t(C) * t] = out[c + size_t(wd) * t];
                }
                prev = out;
            }
            Mat u = tdnn(B.tdnn2, r, C, C);
            std::vector<double> mean(C, 0);
            for (int t = 0; t < T; ++t) {
                // Squeeze: the plain average of each channel over all frames, from which one gate
                // per channel is computed for the whole utterance.
                for (int c = 0; c < C; ++c) mean[c] += u[c + size_t(C) * t] / T;
            }
            const int S = hp.se_channels;
            auto s1 = matvec(weights(B.se_w1), mean, C, S);
            const auto b1 = weights(B.se_b1), b2 = weights(B.se_b2);
            for (int i = 0; i < S; ++i) s1[i] = std::max(0.0, s1[i] + b1[i]);
            auto gate = matvec(weights(B.se_w2), s1, S, C);
            // A sigmoid keeps each gate between 0 and 1, so it can damp a channel but not amplify
            // it.
            for (int c = 0; c < C; ++c) gate[c] = 1.0 / (1.0 + std::exp(-(gate[c] + b2[c])));
            for (int t = 0; t < T; ++t) {
                for (int c = 0; c < C; ++c) u[c + size_t(C) * t] *= gate[c];
            }
            // This copy must precede the residual sum below, which changes u in place.
            if (bi == 0) {
                tdnn1 = t1;
                res2 = r;
                se = u;
            }
            // x is still this block's input here; it may be replaced only after the sum.
            for (size_t i = 0; i < u.size(); ++i) u[i] += x[i];
            blk[bi] = u;
            x = u;
        }
        // MFA.
        {
            const auto W1 = weights(w.mfa_w[0]), W2 = weights(w.mfa_w[1]), W3 = weights(w.mfa_w[2]);
            const auto b = weights(w.mfa_b), sc = weights(w.mfa_scale), sh = weights(w.mfa_shift);
            mfa.assign(size_t(C4) * T, 0);
            for (int t = 0; t < T; ++t) {
                for (int o = 0; o < C4; ++o) {
                    double acc = 0;
                    for (int i = 0; i < C; ++i) {
                        const size_t at = i + size_t(C) * t, wi = i + size_t(C) * o;
                        // The three products equal one layer over the stacked block outputs. They
                        // are summed first, and bias and ReLU are applied once to the total.
                        acc += W1[wi] * blk[0][at] + W2[wi] * blk[1][at] + W3[wi] * blk[2][at];
                    }
                    mfa[o + size_t(C4) * t] = bn_relu(acc, b[o], sc[o], sh[o]);
                }
            }
        }
        // Attentive statistics pooling.
        {
            const int A = hp.attention_channels;
            const double eps = hp.asp_eps;
            std::vector<double> mu(C4, 0), sd(C4, 0);
            for (int c = 0; c < C4; ++c) {
                for (int t = 0; t < T; ++t) mu[c] += mfa[c + size_t(C4) * t] / T;
                for (int t = 0; t < T; ++t) sd[c] += std::pow(mfa[c + size_t(C4) * t] - mu[c], 2) / T;
                // eps is a floor on the variance, not on the deviation: a channel that is constant
                // over time gives sqrt(eps).
                sd[c] = std::sqrt(std::max(sd[c], eps));
            }
            auto g = matvec(weights(w.asp_mean_w), mu, C4, A);
            const auto gs = matvec(weights(w.asp_std_w), sd, C4, A);
            const auto ab = weights(w.asp_b), sc = weights(w.asp_scale), sh = weights(w.asp_shift);
            // g gathers the projected mean, the projected deviation and the shared bias. None of
            // them depends on the frame, so the sum is formed once and enters bn_relu as the bias
            // for each frame.
            for (int i = 0; i < A; ++i) g[i] += gs[i] + ab[i];
            const auto Wx = weights(w.asp_x_w), Wa = weights(w.attn_w), ba = weights(w.attn_b);
            std::vector<double> e(size_t(C4) * T);
            for (int t = 0; t < T; ++t) {
                std::vector<double> a(A), h(mfa.begin() + size_t(C4) * t, mfa.begin() + size_t(C4) * (t + 1));
                const auto xa = matvec(Wx, h, C4, A);
                for (int i = 0; i < A; ++i) a[i] = std::tanh(bn_relu(xa[i], g[i], sc[i], sh[i]));
                const auto ea = matvec(Wa, a, A, C4);
                for (int c = 0; c < C4; ++c) e[c + size_t(C4) * t] = ea[c] + ba[c]; // a bias per channel: no effect
            }
            pooled.assign(2 * size_t(C4), 0);
            for (int c = 0; c < C4; ++c) {
                // Softmax over time, separately per channel. Taking off the maximum makes the
                // largest exponent 0, so exp cannot overflow and z is at least 1. A constant added
                // to a channel's scores cancels in the same way.
                double mx = -1e300, z = 0, m1 = 0, q = 0;
                for (int t = 0; t < T; ++t) mx = std::max(mx, e[c + size_t(C4) * t]);
                for (int t = 0; t < T; ++t) z += std::exp(e[c + size_t(C4) * t] - mx);
                for (int t = 0; t < T; ++t) {
                    // Moments are taken about the plain mean mu. Values 1 and 3 with weights 0.25
                    // and 0.75 have mu = 2 and hc = -1 and 1, so m1 = 0.5 and q = 1; the weighted
                    // mean is 2 + 0.5 = 2.5 and the variance 1 - 0.25 = 0.75.
                    const double al = std::exp(e[c + size_t(C4) * t] - mx) / z, hc = mfa[c + size_t(C4) * t] - mu[c];
                    m1 += al * hc;
                    q += al * hc * hc;
                }
                pooled[c] = mu[c] + m1;
                // Deviations fill the second half of pooled, after the C4 means, the order fc_w
                // expects. The floor also catches a difference that rounding pushes below zero.
                pooled[C4 + c] = std::sqrt(std::max(q - m1 * m1, eps));
            }
        }
        // Embedding and classifier.
        const int E = hp.embedding_dim, Hc = hp.classifier_hidden, L = hp.n_labels;
        const double slope = hp.classifier_leaky_slope;
        auto leaky = [slope](double v) { return v > 0 ? v : v * slope; };
        emb = matvec(weights(w.fc_w), pooled, 2 * C4, E);
        const auto fb = weights(w.fc_b);
        for (int i = 0; i < E; ++i) emb[i] += fb[i];
        std::vector<double> le(E);
        for (int i = 0; i < E; ++i) le[i] = leaky(emb[i]);
        hidden = matvec(weights(w.cls1_w), le, E, Hc);
        const auto hb = weights(w.cls1_b);
        for (int i = 0; i < Hc; ++i) hidden[i] = leaky(hidden[i] + hb[i]);
        logits = matvec(weights(w.cls_out_w), hidden, Hc, L);
        const auto ob = weights(w.cls_out_b);
        for (int i = 0; i < L; ++i) logits[i] += ob[i];
    }
};

}  // namespace ecapa_test
