// A plain double-precision computation of the encoder-decoder network,
// written from the model's definition and reading the values the model
// writer stored (before any load-time folding): the subsampler, conformer
// blocks with relative-position attention and a batch-normalised convolution
// module, the optional map into the decoder's width, and the decoder one
// token at a time over growing self-attention keys and values. It shares no
// code with the graphs it checks.
#pragma once

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scalar_reference.h"

namespace encdec_test {

using engine_test::layer_norm;
using engine_test::silu;
using engine_test::softmax;
using engine_test::Vec;
using Mat = std::vector<Vec>;  // [row][col]

// Stored values by tensor name (the writer's values after type rounding).
using Values = std::function<std::vector<float>(const std::string &)>;

// The fixture's sizes_of fills these from the writer's plan, except mels, which stays at 128. relu
// picks only the decoder's feed-forward activation: the conformer blocks use silu and the
// subsampler uses relu whatever it says.
struct Sizes {
    int D = 0, heads = 0, ff = 0, K = 0, C = 0, mels = 128, layers = 0;
    int H = 0, dec_heads = 0, dec_layers = 0, V = 0;
    bool relu = true;
    bool projection = true;
};

// A null b stands for a layer without bias and is passed on as an empty vector; the relative
// position map is the one caller here that does so.
inline Vec affine(const std::vector<float> & W, const Vec & x, size_t n_out, const std::vector<float> * b) {
    return engine_test::affine(W, b ? *b : std::vector<float>{}, x, n_out);
}

inline double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// The length comes from a, so b must be at least as long. The scale applies to b alone, which lets
// macaron add half of its branch to an unscaled residual.
inline Vec add(const Vec & a, const Vec & b, double scale = 1.0) {
    Vec y(a.size());
    for (size_t i = 0; i < a.size(); ++i) y[i] = a[i] + scale * b[i];
    return y;
}

// Multi-head attention of one query over keys and values: heads side by side.
inline Vec attention(const Vec & q, const Mat & keys, const Mat & values, int heads,
                     const std::function<double(size_t key, int head)> & extra = {}) {
    // heads must divide the width, since each head owns one contiguous slice of dh values. With
    // width 8 and 2 heads, dh is 4, the scale is 0.5, and head 1 reads and writes entries 4 to 7.
    const size_t width = q.size(), dh = width / static_cast<size_t>(heads);
    const double scale = 1.0 / std::sqrt(static_cast<double>(dh));
    Vec out(width, 0.0);
    for (int h = 0; h < heads; ++h) {
        Vec s(keys.size());
        for (size_t j = 0; j < keys.size(); ++j) {
            double dot = 0;
            for (size_t d = 0; d < dh; ++d) dot += q[h * dh + d] * keys[j][h * dh + d];
            // The extra term joins the dot product before the scaling, so a position score is
            // divided by sqrt(dh) just as the content score is, and both share one softmax over
            // the keys.
            s[j] = (dot + (extra ? extra(j, h) : 0.0)) * scale;
        }
        softmax(s);
        for (size_t j = 0; j < keys.size(); ++j) {
            for (size_t d = 0; d < dh; ++d) out[h * dh + d] += s[j] * values[j][h * dh + d];
        }
    }
    return out;
}

class Reference {
public:
    // Loaded::values hands over a reader that holds a bare pointer to the writer, so the Loaded it
    // came from must outlive this object.
    Reference(Values v, Sizes s) : v_(std::move(v)), s_(s) {}

    // mel: band-major [mels][frames]; returns the encoder output [T][H] (or
    // [T][D] without the map).
    Mat encode(const std::vector<float> & mel, int frames, const std::string & proj_w, const std::string & proj_b) const {
        Mat x = subsample(mel, frames);
        for (int l = 0; l < s_.layers; ++l) x = block(x, "enc.blocks." + std::to_string(l) + ".");
        if (!s_.projection) return x;
        // The output width is the length of the stored bias, not s_.H, so the result follows the
        // file even if the two differ.
        const auto W = v_(proj_w), b = v_(proj_b);
        for (Vec & row : x) row = affine(W, row, b.size(), &b);
        return x;
    }

private:
    using Img = std::vector<Mat>;  // [channel][time][freq]

    // Stride 2 with one cell of padding on each side; the length of b sets the number of output
    // channels. An axis of n cells gives (n - 1) / 2 + 1, so over the three calls 37 frames become
    // 19, 10 and 5, and 128 bands become 64, 32 and 16.
    Img conv3x3(const Img & in, const std::vector<float> & w, const std::vector<float> & b, bool depthwise) const {
        const int C = static_cast<int>(b.size());
        const int Hh = static_cast<int>(in[0].size()), W = static_cast<int>(in[0][0].size());
        const int Ho = (Hh - 1) / 2 + 1, Wo = (W - 1) / 2 + 1;
        Img out(static_cast<size_t>(C), Mat(static_cast<size_t>(Ho), Vec(static_cast<size_t>(Wo))));
        for (int c = 0; c < C; ++c) {
            // Without depthwise only input channel 0 is read, which is enough for the one-channel
            // mel image; an input with more channels would lose the rest.
            const Mat & src = in[static_cast<size_t>(depthwise ? c : 0)];
            for (int h = 0; h < Ho; ++h) {
                for (int x = 0; x < Wo; ++x) {
                    double acc = b[static_cast<size_t>(c)];
                    for (int kh = 0; kh < 3; ++kh) {
                        for (int kw = 0; kw < 3; ++kw) {
                            const int ih = 2 * h + kh - 1, iw = 2 * x + kw - 1;
                            // Skipping a cell outside the image is the same as padding with zeros,
                            // and the bias still counts in full at the borders.
                            if (ih < 0 || ih >= Hh || iw < 0 || iw >= W) continue;
                            // Each output channel has nine consecutive weights, time offset
                            // outermost and frequency innermost: c = 1, kh = 2, kw = 0 reads
                            // w[15].
                            acc += w[static_cast<size_t>((c * 3 + kh) * 3 + kw)] *
                                   src[static_cast<size_t>(ih)][static_cast<size_t>(iw)];
                        }
                    }
                    out[static_cast<size_t>(c)][static_cast<size_t>(h)][static_cast<size_t>(x)] = acc;
                }
            }
        }
        return out;
    }

    // The kernel is square: b.size() is taken as both the input and the output channel count, so
    // in must have that many channels.
    static Img pointwise(const Img & in, const std::vector<float> & w, const std::vector<float> & b) {
        const size_t C = b.size();
        Img out(C, Mat(in[0].size(), Vec(in[0][0].size())));
        for (size_t o = 0; o < C; ++o) {
            for (size_t h = 0; h < in[0].size(); ++h) {
                for (size_t x = 0; x < in[0][0].size(); ++x) {
                    double acc = b[o];
                    for (size_t i = 0; i < C; ++i) acc += w[o * C + i] * in[i][h][x];
                    out[o][h][x] = acc;
                }
            }
        }
        return out;
    }

    static void relu(Img & x) {
        for (Mat & c : x) {
            for (Vec & r : c) {
                for (double & v : r) v = std::max(v, 0.0);
            }
        }
    }

    Mat subsample(const std::vector<float> & mel, int frames) const {
        const std::string p = "enc.pre_encode.";
        Img img(1, Mat(static_cast<size_t>(frames), Vec(static_cast<size_t>(s_.mels))));
        for (int t = 0; t < frames; ++t) {
            // Turns the band-major features into rows of time, so that conv3x3 sees time as its
            // first axis and frequency as its second, the order its kernel index relies on.
            for (int f = 0; f < s_.mels; ++f) img[0][static_cast<size_t>(t)][static_cast<size_t>(f)] = mel[static_cast<size_t>(f) * frames + t];
        }
        Img x = conv3x3(img, v_(p + "conv.0.weight"), v_(p + "conv.0.bias"), false);
        relu(x);
        // No activation stands between a depthwise convolution and the pointwise one after it;
        // relu follows the pair.
        x = conv3x3(x, v_(p + "conv.2.weight"), v_(p + "conv.2.bias"), true);
        x = pointwise(x, v_(p + "conv.3.weight"), v_(p + "conv.3.bias"));
        relu(x);
        x = conv3x3(x, v_(p + "conv.5.weight"), v_(p + "conv.5.bias"), true);
        x = pointwise(x, v_(p + "conv.6.weight"), v_(p + "conv.6.bias"));
        relu(x);
        const size_t C = x.size(), T = x[0].size(), F = x[0][0].size();
        const auto W = v_(p + "out.weight"), b = v_(p + "out.bias");
        Mat out(T);
        for (size_t t = 0; t < T; ++t) {
            Vec feat(C * F);
            for (size_t c = 0; c < C; ++c) {
                // Frequency runs fastest inside each channel, the order the columns of out.weight
                // expect. With F = 16, channel 1 at frequency 2 lands in feat[18]. Swapping the
                // two would keep the sizes right and the values wrong.
                for (size_t f = 0; f < F; ++f) feat[f + F * c] = x[c][t][f];
            }
            out[t] = affine(W, feat, b.size(), &b);
        }
        return out;
    }

    // Half-step feed-forward: normalise, widen, silu, narrow, then add half of the result to the
    // input as it was before the norm.
    Vec macaron(const Vec & x, const std::string & b, const char * norm, const char * ff) const {
        const Vec h = layer_norm(x, v_(b + norm + ".weight"), v_(b + norm + ".bias"));
        const auto b1 = v_(b + ff + ".linear1.bias"), b2 = v_(b + ff + ".linear2.bias");
        Vec u = affine(v_(b + ff + ".linear1.weight"), h, b1.size(), &b1);
        for (double & e : u) e = silu(e);
        return add(x, affine(v_(b + ff + ".linear2.weight"), u, b2.size(), &b2), 0.5);
    }

    // Runs half feed-forward, attention, convolution, half feed-forward and a closing norm, each
    // of the first four adding to the residual held in x.
    Mat block(const Mat & in, const std::string & b) const {
        const size_t T = in.size(), D = static_cast<size_t>(s_.D), dh = D / static_cast<size_t>(s_.heads);
        Mat x(T);
        for (size_t t = 0; t < T; ++t) x[t] = macaron(in[t], b, "norm_ff1", "ff1");

        // Relative-position self-attention: key j seen from query i at distance i - j.
        const auto bq = v_(b + "attn.linear_q.bias"), bk = v_(b + "attn.linear_k.bias"),
                   bv = v_(b + "attn.linear_v.bias"), bo = v_(b + "attn.linear_out.bias");
        const auto u = v_(b + "attn.pos_bias_u"), pv = v_(b + "attn.pos_bias_v"), Wp = v_(b + "attn.linear_pos.weight");
        // Queries, keys and values of all frames are computed before the loop below overwrites
        // x[i], so no frame attends to rows that are already updated.
        Mat q(T), k(T), v(T);
        for (size_t t = 0; t < T; ++t) {
            const Vec h = layer_norm(x[t], v_(b + "norm_attn.weight"), v_(b + "norm_attn.bias"));
            q[t] = affine(v_(b + "attn.linear_q.weight"), h, D, &bq);
            k[t] = affine(v_(b + "attn.linear_k.weight"), h, D, &bk);
            v[t] = affine(v_(b + "attn.linear_v.weight"), h, D, &bv);
        }
        // Encodes a signed distance as sine and cosine pairs and maps it through linear_pos, which
        // has no bias. With D = 8, pair i = 1 has f = 0.1, so distance 2 puts sin(0.2) in slot 2
        // and cos(0.2) in slot 3.
        auto position = [&](double p) {
            Vec pe(D);
            for (size_t i = 0; i < D / 2; ++i) {
                const double f = std::exp(-std::log(10000.0) * 2.0 * static_cast<double>(i) / static_cast<double>(D));
                pe[2 * i] = std::sin(p * f);
                pe[2 * i + 1] = std::cos(p * f);
            }
            return affine(Wp, pe, D, nullptr);
        };
        for (size_t i = 0; i < T; ++i) {
            // One query gets two biases: u for the match with the keys, v for the match with the
            // positions.
            Vec qu(D), qv(D);
            for (size_t d = 0; d < D; ++d) {
                qu[d] = q[i][d] + u[d];
                qv[d] = q[i][d] + pv[d];
            }
            Mat P(T);
            // Each distance is computed directly, with no shifted table: for T = 5, query 0 sees 0
            // down to -4 and query 4 sees 4 down to 0.
            for (size_t j = 0; j < T; ++j) P[j] = position(static_cast<double>(i) - static_cast<double>(j));
            const Vec att = attention(qu, k, v, s_.heads, [&](size_t j, int h) {
                double s = 0;
                for (size_t d = 0; d < dh; ++d) s += qv[h * dh + d] * P[j][h * dh + d];
                return s;
            });
            x[i] = add(x[i], affine(v_(b + "attn.linear_out.weight"), att, D, &bo));
        }

        // Convolution module.
        const auto b1 = v_(b + "conv.pointwise1.bias"), b2 = v_(b + "conv.pointwise2.bias"), dwb = v_(b + "conv.depthwise.bias");
        const auto dw = v_(b + "conv.depthwise.weight");
        const auto g = v_(b + "conv.bn.weight"), beta = v_(b + "conv.bn.bias"), mean = v_(b + "conv.bn.running_mean"),
                   var = v_(b + "conv.bn.running_var");
        // The gated values of all frames are kept apart from x, because the depthwise step reads
        // neighbouring frames while x is being overwritten. The first D outputs of pointwise1 are
        // the content, the last D the gate.
        Mat glu(T, Vec(D));
        for (size_t t = 0; t < T; ++t) {
            const Vec h = layer_norm(x[t], v_(b + "norm_conv.weight"), v_(b + "norm_conv.bias"));
            const Vec y = affine(v_(b + "conv.pointwise1.weight"), h, 2 * D, &b1);
            for (size_t c = 0; c < D; ++c) glu[t][c] = y[c] * sigmoid(y[D + c]);
        }
        // An odd K centres the window: K = 9 gives pad 4, and frame t reads t - 4 to t + 4, with
        // frames outside the input counting as zero.
        const int K = s_.K, pad = (K - 1) / 2;
        for (size_t t = 0; t < T; ++t) {
            Vec y(D);
            for (size_t c = 0; c < D; ++c) {
                double acc = dwb[c];
                for (int kk = 0; kk < K; ++kk) {
                    // Signed arithmetic is needed here, as the first frames reach below index 0.
                    const long tt = static_cast<long>(t) + kk - pad;
                    if (tt >= 0 && tt < static_cast<long>(T)) acc += dw[static_cast<size_t>(kk) + static_cast<size_t>(K) * c] * glu[static_cast<size_t>(tt)][c];
                }
                // Batch norm with the stored running statistics, never those of this input, and
                // with 1e-5 inside the root. For acc = 5, mean 1, variance 4, g 3 and beta 0.5 the
                // result is about 6.5.
                acc = (acc - mean[c]) / std::sqrt(static_cast<double>(var[c]) + 1e-5) * g[c] + beta[c];
                y[c] = silu(acc);
            }
            x[t] = add(x[t], affine(v_(b + "conv.pointwise2.weight"), y, D, &b2));
        }

        for (size_t t = 0; t < T; ++t) {
            x[t] = macaron(x[t], b, "norm_ff2", "ff2");
            x[t] = layer_norm(x[t], v_(b + "norm_out.weight"), v_(b + "norm_out.bias"));
        }
        return x;
    }

    Values v_;
    Sizes s_;
};

// Names of one decoder layer's tensors in a family's files.
struct DecoderNames {
    std::string layer;  // "dec.blocks.%d." or "dec.layer.%d."
    std::string norm_self, norm_cross, norm_ff;
    std::string self, cross, out;  // "self_attn", "cross_attn", "out" / "o"
    std::string up, down;
    // head_w may name the same tensor as tok_emb, as load_cohere does; the output layer then
    // reuses the embedding matrix.
    std::string tok_emb, pos_emb, emb_norm, final_norm, head_w, head_b;
};

// The decoder one token at a time; logits of every fed token.
class DecoderReference {
public:
    // The cross-attention keys and values depend only on the encoder rows, so they are computed
    // once here and enc is not kept.
    DecoderReference(Values v, Sizes s, DecoderNames n, const Mat & enc) : v_(std::move(v)), s_(s), n_(std::move(n)) {
        const size_t L = static_cast<size_t>(s_.dec_layers);
        self_k_.resize(L);
        self_v_.resize(L);
        cross_k_.resize(L);
        cross_v_.resize(L);
        for (size_t l = 0; l < L; ++l) {
            const std::string c = name(l, n_.cross);
            const auto bk = v_(c + ".k.bias"), bv = v_(c + ".v.bias");
            for (const Vec & e : enc) {
                cross_k_[l].push_back(affine(v_(c + ".k.weight"), e, bk.size(), &bk));
                cross_v_[l].push_back(affine(v_(c + ".v.weight"), e, bv.size(), &bv));
            }
        }
    }

    // Feeds one token at the next position; returns the logits.
    Vec step(int token) {
        // The position advances with every call, so one object serves one sequence from position
        // 0. The position table needs a row for each token fed; nothing here checks that.
        const size_t H = static_cast<size_t>(s_.H), pos = position_++;
        const auto emb = v_(n_.tok_emb), pe = v_(n_.pos_emb);
        Vec x(H);
        for (size_t i = 0; i < H; ++i) x[i] = emb[static_cast<size_t>(token) * H + i] + pe[pos * H + i];
        x = layer_norm(x, v_(n_.emb_norm + ".weight"), v_(n_.emb_norm + ".bias"));
        for (size_t l = 0; l < static_cast<size_t>(s_.dec_layers); ++l) {
            const std::string sa = name(l, n_.self), ca = name(l, n_.cross);
            const auto bq = v_(sa + ".q.bias"), bk = v_(sa + ".k.bias"), bv = v_(sa + ".v.bias"),
                       bo = v_(sa + "." + n_.out + ".bias");
            Vec h = layer_norm(x, v_(name(l, n_.norm_self) + ".weight"), v_(name(l, n_.norm_self) + ".bias"));
            const Vec q = affine(v_(sa + ".q.weight"), h, H, &bq);
            // The token's own key and value are appended before attending, so it sees itself and
            // what came before. Later tokens are not stored yet, which makes a causal mask
            // unnecessary.
            self_k_[l].push_back(affine(v_(sa + ".k.weight"), h, H, &bk));
            self_v_[l].push_back(affine(v_(sa + ".v.weight"), h, H, &bv));
            x = add(x, affine(v_(sa + "." + n_.out + ".weight"), attention(q, self_k_[l], self_v_[l], s_.dec_heads), H, &bo));

            const auto cq = v_(ca + ".q.bias"), co = v_(ca + "." + n_.out + ".bias");
            h = layer_norm(x, v_(name(l, n_.norm_cross) + ".weight"), v_(name(l, n_.norm_cross) + ".bias"));
            const Vec qc = affine(v_(ca + ".q.weight"), h, H, &cq);
            x = add(x, affine(v_(ca + "." + n_.out + ".weight"), attention(qc, cross_k_[l], cross_v_[l], s_.dec_heads), H,
                              &co));

            h = layer_norm(x, v_(name(l, n_.norm_ff) + ".weight"), v_(name(l, n_.norm_ff) + ".bias"));
            const auto bu = v_(name(l, n_.up) + ".bias"), bd = v_(name(l, n_.down) + ".bias");
            Vec u = affine(v_(name(l, n_.up) + ".weight"), h, bu.size(), &bu);
            for (double & e : u) e = s_.relu ? std::max(e, 0.0) : silu(e);
            x = add(x, affine(v_(name(l, n_.down) + ".weight"), u, H, &bd));
        }
        x = layer_norm(x, v_(n_.final_norm + ".weight"), v_(n_.final_norm + ".bias"));
        const auto hb = v_(n_.head_b);
        // The bias length sets the number of logits.
        return affine(v_(n_.head_w), x, hb.size(), &hb);
    }

private:
    std::string name(size_t l, const std::string & part) const {
        char buf[64];
        // The layer pattern must hold one %d, and its expansion must fit in 63 characters.
        // "dec.blocks.%d." with l = 1 and part "norm_self" gives "dec.blocks.1.norm_self".
        std::snprintf(buf, sizeof buf, n_.layer.c_str(), static_cast<int>(l));
        return buf + part;
    }

    Values v_;
    Sizes s_;
    DecoderNames n_;
    size_t position_ = 0;
    // Indexed by layer first: the self lists gain one row per step, the cross lists keep one row
    // per encoder row.
    std::vector<Mat> self_k_, self_v_, cross_k_, cross_v_;
};

}  // namespace encdec_test
