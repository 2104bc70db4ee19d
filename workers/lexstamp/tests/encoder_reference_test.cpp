// The encoder graph (subsampling, conformer blocks, CTC and word-boundary
// heads) and the mel front end against scalar references.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include "encoder/encoder.h"
#include "model_fixture.h"
#include "model/shapes.h"
#include "reference.h"

namespace {

using namespace lexstamp_test;
using reference::Vec;

// An image [W, H, C] of doubles, element (w, h, c) at w + W·(h + H·c).
struct Image {
    // The index formula makes w the fastest axis and c the slowest, so a row-major mel matrix of H
    // frames by W bins can be copied into v unchanged with C = 1.
    int W, H, C;
    Vec v;
    double & at(int w, int h, int c) { return v[w + W * (h + H * c)]; }
    // Positions outside the width or height read as zero, which is how conv gets its padding
    // without a padded copy. The channel is not range-checked, so c must be below C.
    double get(int w, int h, int c) const { return (w < 0 || h < 0 || w >= W || h >= H) ? 0.0 : v[w + W * (h + H * c)]; }
};

// A scalar encoder in double precision. run() subsamples the mel frames, applies the blocks and
// taps the two heads; the other methods are its steps, one per part of a block. Weights are looked
// up by name with at(), so a missing tensor throws instead of counting as zero.
class EncoderReference {
public:
    EncoderReference(const reference::Weights & w, const cohere_v2_hparams & h) : w_(w), h_(h) {}

    // A 2-D convolution (kernel [k, k, IC or 1, C]) with stride s and padding p, plus bias.
    Image conv(const Image & in, const std::string & name, int k, int s, int p, bool depthwise) const {
        // Kernels are stored with kw fastest, then kh, input channel and output channel. The
        // number of output channels comes from the bias, which has one value for each.
        const auto & K = w_.at(name + ".weight");
        const auto & B = w_.at(name + ".bias");
        const int C = static_cast<int>(B.size());
        // Integer division drops a last step that does not fit: with k = 3, s = 2, p = 1, a length
        // of 50 gives (50 + 2 - 3) / 2 + 1 = 25, and 45 gives 23.
        Image out{(in.W + 2 * p - k) / s + 1, (in.H + 2 * p - k) / s + 1, C, {}};
        out.v.assign(static_cast<size_t>(out.W) * out.H * C, 0.0);
        for (int oc = 0; oc < C; ++oc)
            for (int oh = 0; oh < out.H; ++oh)
                for (int ow = 0; ow < out.W; ++ow) {
                    double sum = B[oc];
                    // A depthwise kernel has a single input plane, and output channel oc reads
                    // input channel oc alone. The input must therefore have at least as many
                    // channels as the bias has values.
                    const int ics = depthwise ? 1 : in.C;
                    for (int ic = 0; ic < ics; ++ic)
                        for (int kh = 0; kh < k; ++kh)
                            for (int kw = 0; kw < k; ++kw)
                                sum += K[kw + k * (kh + k * (ic + ics * oc))] * in.get(ow * s - p + kw, oh * s - p + kh, depthwise ? oc : ic);
                    out.at(ow, oh, oc) = sum;
                }
        return out;
    }
    // Takes the image by value, so the caller's copy stays as it was and a temporary from conv can
    // be passed straight in.
    static Image silu(Image x) {
        for (double & v : x.v) v = reference::silu(v);
        return x;
    }

    // Returns encoder states per frame; fills the heads' outputs.
    std::vector<Vec> run(const std::vector<float> & mel, int T, std::vector<Vec> & ctc, std::vector<Vec> & wb_time) {
        // Mel bins become the image width and time its height, so both axes shrink together in the
        // strided convolutions.
        const int M = static_cast<int>(h_.n_mels), D = static_cast<int>(h_.enc_d_model);
        Image img{M, T, 1, Vec(mel.begin(), mel.end())};
        // The three convolutions with stride 2 each halve time and frequency, rounding up; the 1x1
        // ones mix channels. SiLU follows the first convolution and the 1x1 ones but not the
        // depthwise ones.
        img = silu(conv(img, "enc.pre.conv.0", 3, 2, 1, false));
        img = conv(img, "enc.pre.conv.2", 3, 2, 1, true);
        img = silu(conv(img, "enc.pre.conv.3", 1, 1, 0, false));
        img = conv(img, "enc.pre.conv.5", 3, 2, 1, true);
        img = silu(conv(img, "enc.pre.conv.6", 1, 1, 0, false));
        // The remaining height is the number of encoder frames: 45 mel frames become 23, then 12,
        // then 6.
        const int Tp = img.H;
        std::vector<Vec> x(Tp);
        for (int t = 0; t < Tp; ++t) {
            // Each frame is flattened channel by channel, with the frequencies of a channel side
            // by side. The columns of enc.pre.out.weight expect this order, so swapping the two
            // loops would pair values with the wrong weights.
            Vec flat;
            for (int c = 0; c < img.C; ++c)
                for (int f = 0; f < img.W; ++f) flat.push_back(img.get(f, t, c));
            x[t] = reference::mat_vec(w_.at("enc.pre.out.weight"), flat, flat.size(), D, &w_.at("enc.pre.out.bias"));
        }
        for (uint32_t i = 0; i < h_.enc_n_layers; ++i) {
            const std::string p = "enc.blk." + std::to_string(i) + ".";
            // Each step adds its result to its own input. The two feed-forward steps are scaled
            // first, while attention and convolution are added in full.
            x = add(x, scale(ffn(x, p + "ff1."), h_.enc_ff_residual_scale));
            x = add(x, attention(x, p));
            x = add(x, conv_module(x, p));
            x = add(x, scale(ffn(x, p + "ff2."), h_.enc_ff_residual_scale));
            // Both heads read the states right after their block, before later blocks and before
            // the output norm. If no block has the index of a head, its output is left as the
            // caller passed it.
            if (i == h_.ctc_layer)
                for (const Vec & f : x) ctc.push_back(reference::mat_vec(w_.at("ctc.weight"), f, D, w_.at("ctc.bias").size(), &w_.at("ctc.bias")));
            if (i == h_.wb_layer) wb_time = word_boundaries(x, mel, T);
        }
        // The final norm goes only into the returned states; the heads above have already been
        // computed from unnormalised ones.
        for (Vec & f : x) f = reference::rms(f, w_.at("enc.out_norm.weight"), h_.enc_rms_norm_eps);
        return x;
    }

private:
    // Works on a copy of a and takes its loop bounds from a, so b needs at least as many frames
    // and values per frame.
    static std::vector<Vec> add(std::vector<Vec> a, const std::vector<Vec> & b) {
        for (size_t t = 0; t < a.size(); ++t)
            for (size_t i = 0; i < a[t].size(); ++i) a[t][i] += b[t][i];
        return a;
    }
    static std::vector<Vec> scale(std::vector<Vec> a, double s) {
        for (Vec & f : a)
            for (double & v : f) v *= s;
        return a;
    }
    // A gated feed-forward step: the normalised frame goes through two projections to F values,
    // SiLU of one multiplies the other, and the product is projected back to D. The residual is
    // left to run().
    std::vector<Vec> ffn(const std::vector<Vec> & x, const std::string & p) const {
        const size_t D = h_.enc_d_model, F = h_.enc_ffn_dim;
        std::vector<Vec> out;
        for (const Vec & f : x) {
            const Vec y = reference::rms(f, w_.at(p + "norm.weight"), h_.enc_rms_norm_eps);
            const Vec g = reference::mat_vec(w_.at(p + "gate.weight"), y, D, F, &w_.at(p + "gate.bias"));
            const Vec u = reference::mat_vec(w_.at(p + "up.weight"), y, D, F, &w_.at(p + "up.bias"));
            Vec a(F);
            for (size_t i = 0; i < F; ++i) a[i] = reference::silu(g[i]) * u[i];
            out.push_back(reference::mat_vec(w_.at(p + "down.weight"), a, F, D, &w_.at(p + "down.bias")));
        }
        return out;
    }
    // Self-attention over the whole sequence. Head number head owns the values head * hd to head *
    // hd + hd - 1 of each q, k and v, so D must be a multiple of the head count.
    std::vector<Vec> attention(const std::vector<Vec> & x, const std::string & p) const {
        const size_t D = h_.enc_d_model, H = h_.enc_n_heads, hd = D / H, T = x.size();
        std::vector<Vec> q, k, v, out;
        for (size_t t = 0; t < T; ++t) {
            const Vec y = reference::rms(x[t], w_.at(p + "attn.norm.weight"), h_.enc_rms_norm_eps);
            // Queries and keys are normalised once more after their projection, values are not.
            // This has to come before the rotation below, as in the order q_norm, then rope.
            q.push_back(reference::rms(reference::mat_vec(w_.at(p + "attn.q.weight"), y, D, D), w_.at(p + "attn.q_norm.weight"), h_.enc_rms_norm_eps, hd));
            k.push_back(reference::rms(reference::mat_vec(w_.at(p + "attn.k.weight"), y, D, D), w_.at(p + "attn.k_norm.weight"), h_.enc_rms_norm_eps, hd));
            v.push_back(reference::mat_vec(w_.at(p + "attn.v.weight"), y, D, D));
            // The frame index t is the position. Only q and k are rotated, so position affects the
            // scores and not the values that are summed.
            reference::rope(q.back(), hd, static_cast<int>(t), h_.enc_rope_theta);
            reference::rope(k.back(), hd, static_cast<int>(t), h_.enc_rope_theta);
        }
        for (size_t t = 0; t < T; ++t) {
            Vec att(D, 0.0);
            for (size_t head = 0; head < H; ++head) {
                // One score per frame j, with no mask: a frame attends to earlier and later frames
                // alike, and softmax spreads a weight of 1 over all T.
                Vec s(T);
                for (size_t j = 0; j < T; ++j) {
                    double d = 0;
                    for (size_t i = 0; i < hd; ++i) d += q[t][head * hd + i] * k[j][head * hd + i];
                    s[j] = d / std::sqrt(static_cast<double>(hd));
                }
                reference::softmax(s);
                for (size_t j = 0; j < T; ++j)
                    for (size_t i = 0; i < hd; ++i) att[head * hd + i] += s[j] * v[j][head * hd + i];
            }
            out.push_back(reference::mat_vec(w_.at(p + "attn.out.weight"), att, D, D, &w_.at(p + "attn.out.bias")));
        }
        return out;
    }
    // The convolution step of a block: norm, projection to 2 * D, gating back to D, depthwise
    // convolution over time with its batch norm, SiLU, and a last projection. Like ffn() it
    // returns the step without the residual.
    std::vector<Vec> conv_module(const std::vector<Vec> & x, const std::string & p) const {
        const size_t D = h_.enc_d_model, K = h_.enc_conv_kernel, T = x.size();
        std::vector<Vec> g(T);
        for (size_t t = 0; t < T; ++t) {
            const Vec y = reference::mat_vec(w_.at(p + "conv.pw1.weight"), reference::rms(x[t], w_.at(p + "conv.norm.weight"), h_.enc_rms_norm_eps), D,
                                             2 * D, &w_.at(p + "conv.pw1.bias"));
            g[t].resize(D);
            // The first D outputs are the values and the second D their gates, so channel c pairs
            // with D + c.
            for (size_t c = 0; c < D; ++c) g[t][c] = y[c] * reference::sigmoid(y[D + c]);
        }
        // The batch norm folded into the depthwise convolution.
        const auto & dw = w_.at(p + "conv.dw.weight");
        const auto & db = w_.at(p + "conv.dw.bias");
        const auto & gamma = w_.at(p + "conv.bn.weight");
        const auto & beta = w_.at(p + "conv.bn.bias");
        const auto & mu = w_.at(p + "conv.bn.mean");
        const auto & var = w_.at(p + "conv.bn.var");
        std::vector<Vec> out;
        for (size_t t = 0; t < T; ++t) {
            Vec a(D);
            for (size_t c = 0; c < D; ++c) {
                // Batch norm maps y to (y - mu) * s + beta with s = gamma / sqrt(var + 1e-5). As y
                // is db plus the weighted taps, the constant part becomes (db - mu) * s + beta and
                // each tap is multiplied by s. The stored mean and variance are used, not those of
                // the input.
                const double s = gamma[c] / std::sqrt(var[c] + 1e-5);
                double sum = (db[c] - mu[c]) * s + beta[c];
                for (size_t k = 0; k < K; ++k) {
                    // Centres the kernel on frame t: with K = 5, taps 0 to 4 read t - 2 to t + 2.
                    // Both sides are made signed before the subtraction, since an unsigned one
                    // would wrap around at the first frames. Taps outside the sequence add
                    // nothing, which equals zero padding.
                    const long src = static_cast<long>(t + k) - static_cast<long>((K - 1) / 2);
                    if (src >= 0 && src < static_cast<long>(T)) sum += dw[c * K + k] * s * g[src][c];
                }
                a[c] = reference::silu(sum);
            }
            out.push_back(reference::mat_vec(w_.at(p + "conv.pw2.weight"), a, D, D, &w_.at(p + "conv.pw2.bias")));
        }
        return out;
    }
    // Time-major rows (T rows of C) through a 1-D convolution [K, C, O].
    static std::vector<Vec> conv1d(const std::vector<Vec> & in, const std::vector<float> & k, size_t K, size_t C, size_t O,
                                   const std::vector<float> & b, int pad, int dil) {
        // The output has as many rows as the input whatever the padding, so the caller picks pad =
        // dil * (K / 2) to keep an odd kernel centred. With K = 3, dil = 2 and pad = 2, row t
        // reads rows t - 2, t and t + 2.
        std::vector<Vec> out(in.size(), Vec(O));
        for (size_t t = 0; t < in.size(); ++t)
            for (size_t o = 0; o < O; ++o) {
                double s = b[o];
                for (size_t kk = 0; kk < K; ++kk) {
                    const long src = static_cast<long>(t) + static_cast<long>(kk) * dil - pad;
                    if (src < 0 || src >= static_cast<long>(in.size())) continue;
                    for (size_t c = 0; c < C; ++c) s += k[kk + K * (c + C * o)] * in[src][c];
                }
                out[t][o] = s;
            }
        return out;
    }
    // Gives two logits per mel frame, not per encoder frame. Encoder states are spread over the
    // mel frames they cover, a convolution of the mel itself is added, and residual blocks refine
    // the sum.
    std::vector<Vec> word_boundaries(const std::vector<Vec> & x, const std::vector<float> & mel, int T) const {
        const size_t D = h_.enc_d_model, M = h_.n_mels, W = w_.at("wb.enc_proj.bias").size();
        const auto & sub = w_.at("wb.sub");
        // wb.sub holds one vector of W values per sub-frame, so its size gives the number of mel
        // rows that one encoder frame fills.
        const size_t S = sub.size() / W;
        std::vector<Vec> hcur(T, Vec(W, 0.0));
        for (size_t t = 0; t < x.size(); ++t) {
            const Vec e = reference::mat_vec(w_.at("wb.enc_proj.weight"), x[t], D, W, &w_.at("wb.enc_proj.bias"));
            // Encoder frame t fills rows t * S to t * S + S - 1, told apart by their sub-frame
            // vector. For T = 45 there are 6 encoder frames: with S = 8 they reach 48 rows and the
            // last 3 are dropped; with S = 4 they reach 24, and rows 24 to 44 keep zeros until the
            // mel part is added.
            for (size_t s = 0; s < S; ++s)
                if (t * S + s < static_cast<size_t>(T))
                    for (size_t c = 0; c < W; ++c) hcur[t * S + s][c] = e[c] + sub[c + W * s];
        }
        std::vector<Vec> mel_rows(T, Vec(M));
        for (int t = 0; t < T; ++t)
            for (size_t m = 0; m < M; ++m) mel_rows[t][m] = mel[t * M + m];
        // The kernel length is not stored separately; it follows from the size of the weight,
        // which is km * M * W.
        const size_t km = w_.at("wb.mel_proj.weight").size() / (M * W);
        const auto mc = conv1d(mel_rows, w_.at("wb.mel_proj.weight"), km, M, W, w_.at("wb.mel_proj.bias"), static_cast<int>(km / 2), 1);
        for (int t = 0; t < T; ++t)
            for (size_t c = 0; c < W; ++c) hcur[t][c] += mc[t][c];
        // The number of blocks is found by probing names until one is missing, so block numbers
        // must run from 0 without a gap and h_dilations_ needs an entry for each.
        for (size_t j = 0;; ++j) {
            const std::string p = "wb.blk." + std::to_string(j) + ".";
            if (!w_.count(p + "norm.weight")) break;
            // One mean and one variance over all frames and channels together, as in a group norm
            // with a single group. Only the scale and shift applied afterwards differ per channel.
            double mean = 0, sq = 0;
            for (const Vec & r : hcur)
                for (double v : r) mean += v;
            mean /= static_cast<double>(T * W);
            for (const Vec & r : hcur)
                for (double v : r) sq += (v - mean) * (v - mean);
            const double inv = 1.0 / std::sqrt(sq / static_cast<double>(T * W) + 1e-5);
            std::vector<Vec> n = hcur;
            for (auto & r : n)
                for (size_t c = 0; c < W; ++c) r[c] = (r[c] - mean) * inv * w_.at(p + "norm.weight")[c] + w_.at(p + "norm.bias")[c];
            const int dil = h_dilations_[j];
            const size_t kc = w_.at(p + "conv.weight").size() / (W * W);
            auto c = conv1d(n, w_.at(p + "conv.weight"), kc, W, W, w_.at(p + "conv.bias"), dil * static_cast<int>(kc / 2), dil);
            // The exact GELU, v times the normal distribution function of v, rather than the tanh
            // approximation. An approximate form here would add an error of its own to the
            // comparison.
            for (auto & r : c)
                for (double & v : r) v = 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0)));
            c = conv1d(c, w_.at(p + "pw.weight"), 1, W, W, w_.at(p + "pw.bias"), 0, 1);
            // The residual goes onto hcur as it was before the norm; n is a separate copy for that
            // reason.
            for (int t = 0; t < T; ++t)
                for (size_t q = 0; q < W; ++q) hcur[t][q] += c[t][q];
        }
        return conv1d(hcur, w_.at("wb.out.weight"), 1, W, 2, w_.at("wb.out.bias"), 0, 1);
    }

public:
    // Has to be filled before run() when a word-boundary block is present, because the dilations
    // are not among the weights.
    std::vector<int> h_dilations_;

private:
    // Both members are references, so the weights and the hyperparameters must outlive this
    // object.
    const reference::Weights & w_;
    const cohere_v2_hparams & h_;
};

// The largest absolute error is measured against the largest expected value, not value by value,
// so entries near zero do not demand impossible precision. With a scale of 20 and rel = 1e-4 the
// limit is 0.002. The comparison is strict: expected values that are all zero can never pass.
void expect_close(const std::vector<float> & got, const std::vector<double> & want, double rel, const std::string & what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    double scale = 0, worst = 0;
    for (double v : want) scale = std::max(scale, std::abs(v));
    for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - want[i]));
    EXPECT_LT(worst, rel * scale) << what << " (scale " << scale << ")";
}

// Direct and im2col kernels, eager, fused and half-precision attention,
// and word-boundary heads whose sub-frames cover (8 per frame) or fall
// short of (4 per frame) the mel frames.
TEST(EncoderReference, GraphMatchesTheScalarEncoder) {
    // Each case names the kernel and attention paths it switches on. The half-precision case has a
    // tolerance 200 times wider, as its rounding errors are far larger than those of single
    // precision.
    struct Case {
        const char * what;
        int sub;
        int T;
        bool direct, enc_flash, flash, fused_glu;
        double tol;
    } cases[] = {
        {"direct kernels, fused attention", 8, 45, true, true, false, true, 1e-4},
        {"im2col kernels, eager attention", 8, 50, false, false, false, false, 1e-4},
        {"half-precision attention, short sub-frames", 4, 45, true, false, true, true, 2e-2},
    };
    for (const auto & c : cases) {
        TempDir dir;
        modelwriter::lexstamp::Plan plan;
        plan.wb_sub = c.sub;
        LoadedWithWeights m = load_with_weights(write_model(dir, plan));
        Context & ctx = m.ctx;
        ASSERT_TRUE(ctx);
        // The switches are set on the loaded context before the encode call, so each case takes
        // its own path whatever the load chose.
        ctx->direct_conv = c.direct;
        ctx->enc_flash = c.enc_flash;
        ctx->flash = c.flash;
        ctx->fused_glu = c.fused_glu;
        const auto mel = random_floats(static_cast<size_t>(ctx->model.hp.n_mels) * c.T, 1.5f, 9);
        cohere_v2_encoder_output out;
        ASSERT_TRUE(cohere_v2_encode(ctx.get(), mel.data(), c.T, out, true, true)) << c.what;
        EXPECT_EQ(out.frames, cohere_v2_subsampled(c.T));

        EncoderReference ref(m.weights, ctx->model.hp);
        // The dilations are copied from the loaded model, so the reference follows the same block
        // layout as the graph.
        ref.h_dilations_ = ctx->model.wb_dilations;
        std::vector<Vec> ctc, wb;
        const auto enc = ref.run(mel, c.T, ctc, wb);
        // The graph returns word-boundary logits with all T values of the first output followed by
        // all T of the second, while the reference has pairs per frame. For T = 45, wb[3][1] goes
        // to index 48.
        std::vector<double> want_enc, want_ctc, want_wb(2 * c.T);
        for (const Vec & f : enc) want_enc.insert(want_enc.end(), f.begin(), f.end());
        for (const Vec & f : ctc) want_ctc.insert(want_ctc.end(), f.begin(), f.end());
        for (int t = 0; t < c.T; ++t) {
            want_wb[t] = wb[t][0];
            want_wb[c.T + t] = wb[t][1];
        }
        expect_close(out.enc, want_enc, c.tol, std::string(c.what) + ": encoder states");
        expect_close(out.ctc, want_ctc, c.tol, std::string(c.what) + ": CTC logits");
        expect_close(out.wb, want_wb, c.tol, std::string(c.what) + ": word-boundary logits");
    }
}

TEST(EncoderOutputs, DebugBuffersAndHeads) {
    TempDir dir;
    Context ctx = load(write_model(dir, modelwriter::lexstamp::Plan{}), 1);
    ASSERT_TRUE(ctx);
    const int T = 100;  // one second: 13 encoder frames
    const auto mel = random_floats(static_cast<size_t>(ctx->model.hp.n_mels) * T, 1.0f, 3);
    int n_enc = 0, d_enc = 0;
    const int D = cohere_v2_d_enc(ctx.get());
    // The fill value marks floats the encoder has not written. Each buffer must have room for all
    // 13 frames of D values before the call, as only pointers are passed.
    std::vector<std::vector<float>> bufs(8, std::vector<float>(13 * D, -99.0f));
    std::vector<float *> ptrs;
    for (auto & b : bufs) ptrs.push_back(b.data());
    ptrs[1] = nullptr;
    // Eight pointers are supplied but a length of 7 is given, so the last slot shows whether the
    // length is respected.
    float * enc = cohere_v2_run_encoder(ctx.get(), mel.data(), T, &n_enc, &d_enc, ptrs.data(), 7);
    ASSERT_TRUE(enc);
    EXPECT_EQ(n_enc, 13);
    EXPECT_EQ(d_enc, D);
    EXPECT_NE(bufs[0][0], -99.0f);  // d_pre
    EXPECT_EQ(bufs[1][0], -99.0f);  // a null slot is skipped
    EXPECT_NE(bufs[6][0], -99.0f);  // d_blk_1, the last block
    EXPECT_EQ(bufs[7][0], -99.0f);  // beyond the given length
    // The last block's debug output, normalised, is the encoder output.
    int C = 0;
    float * ctc = cohere_v2_ctc_logits(ctx.get(), enc, n_enc, &C);
    float * bridge = cohere_v2_bridge(ctx.get(), enc, n_enc);
    ASSERT_TRUE(ctc && bridge);
    EXPECT_EQ(C, static_cast<int>(ctx->model.ctc_vocab.size()) + 1);
    // Zero frames give a null result instead of an empty buffer, for the head here and for the
    // encoder below, so neither call leaves anything to free.
    EXPECT_EQ(cohere_v2_ctc_logits(ctx.get(), enc, 0, &C), nullptr);
    EXPECT_EQ(cohere_v2_run_encoder(ctx.get(), mel.data(), 0, &n_enc, &d_enc, nullptr, 0), nullptr);
    std::free(enc);
    std::free(ctc);
    std::free(bridge);
}

}  // namespace

namespace {

// Makes every later thread start fail, as a limit on the tasks of a user or
// a container does: 0, or 3 where that cannot be arranged, 4 where the
// system grants a stack of any size.
int make_every_thread_start_fail() {
    // Raises the default stack size of new threads to 2^47 bytes, or 128 TiB, which the system
    // normally cannot map. Threads already running keep their stacks. The setting covers the whole
    // process, so the caller should be a process of its own.
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, size_t{1} << 47) != 0 ||
        pthread_setattr_default_np(&attr) != 0) {
        return 3;
    }
    try {
        // A trial start shows whether the limit really works; without it a system that grants such
        // stacks would make the test pass without testing anything.
        std::thread([] {}).join();
        return 4;
    } catch (const std::system_error &) {
    }
    return 0;
}

}  // namespace

// Threads that could start when the worker took its thread count and can no
// longer start at a later graph (other programs of the user took the tasks
// meanwhile): the graphs compute on the threads already started and give the
// same encoder states and transcript, instead of the program ending.
TEST(EncoderThreads, ThreadsThatCannotStartAfterTheCountWasTakenChangeNothing) {
    TempDir dir;
    modelwriter::lexstamp::Plan plan;
    plan.script = {"hello", "world"};
    const fs::path path = write_model(dir, plan);
    // The child takes the process-wide stack setting with it when it ends, so later tests can
    // still start threads. The model is written before the fork but loaded after it, since a fork
    // copies only the calling thread and worker threads of the parent would be missing.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit only: it must not return into the test runner, nor run
    // destructors such as that of dir, which the parent still uses. The exit code tells the parent
    // which step ended it.
    if (pid == 0) {
        Context ctx = load(path, 4);
        if (!ctx) ::_exit(10);
        const int T = 100;
        const auto mel = random_floats(static_cast<size_t>(ctx->model.hp.n_mels) * T, 1.0f, 5);
        std::vector<float> audio(32000);
        for (size_t i = 0; i < audio.size(); ++i) audio[i] = 0.3f * std::sin(static_cast<float>(i) * 0.3f);
        auto pass = [&](cohere_v2_encoder_output & out, std::string & text) {
            if (!cohere_v2_encode(ctx.get(), mel.data(), T, out, true, true)) return false;
            char * t = cohere_v2_transcribe(ctx.get(), audio.data(), static_cast<int32_t>(audio.size()), "en");
            if (!t) return false;
            text = t;
            std::free(t);
            return true;
        };
        cohere_v2_encoder_output before, after;
        std::string text_before, text_after;
        cohere_v2_use_threads(ctx.get(), 4);
        if (!pass(before, text_before)) ::_exit(11);
        // The count is taken again while threads can still start, and only then are starts made to
        // fail. With the two lines swapped, the count would be taken under the limit and the later
        // graph would not meet the situation under test.
        cohere_v2_use_threads(ctx.get(), 4);
        if (const int e = make_every_thread_start_fail()) ::_exit(e);
        if (!pass(after, text_after)) ::_exit(12);
        // The sizes are compared first, so the loop below can index both results.
        if (text_after != text_before || after.enc.size() != before.enc.size()) ::_exit(13);
        for (size_t i = 0; i < before.enc.size(); ++i) {
            // The limit is absolute near zero and relative for large values: 1e-5 at 0 and 1e-4 at
            // 9. It leaves room for sums that are split differently over fewer threads.
            if (std::fabs(after.enc[i] - before.enc[i]) > 1e-5f * (1.0f + std::fabs(before.enc[i]))) ::_exit(14);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // An exception that nobody catches ends the child by a signal, not by an exit code, so this
    // check is the one that reports a thread start that was not handled.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (WEXITSTATUS(status) == 4) GTEST_SKIP() << "this system grants a stack of any size";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: no thread limit could be set; 10-12: a step failed; 13, 14: another result";
}
