// A plain scalar model of the moonshine_streaming networks, written from the
// description of the family and sharing no code with the graphs: loops over
// the weight values the model writer wrote (ggml order, first extent fastest).
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace streaming_ref {

using Fetch = std::function<std::vector<float>(const std::string &)>;

// `windows` is flat, so it holds two entries per encoder layer and its length fixes the layer
// count. The decoder's cross attention reads encoder frames of width E as if they had width D, so
// the two must be equal. D must divide evenly by Hd, while He * Dhe may differ from E because the
// attention output matrix maps back to E.
struct Geometry {
    int L, E, He, Dhe, Fe, D, Hd, Fd, V;
    std::vector<int> windows;  // (left, right) per encoder layer
    int dec_layers;
    float rotary = 0.8f, theta = 10000.0f, cmvn_eps = 1e-6f;
    int bos = 1, eos = 2, start = 1;
};

using Mat = std::vector<std::vector<float>>;  // [rows][width]

// x times the logistic sigmoid of x.
inline float silu(float x) { return x / (1.0f + std::exp(-x)); }
// The exact form through erf, not the tanh approximation, which would give slightly different
// values.
inline float gelu(float x) { return 0.5f * x * (1.0f + std::erf(x / std::sqrt(2.0f))); }

// y[o] = sum_i w[o * in + i] x[i] (a ggml matrix [in, out]).
inline std::vector<float> matvec(const std::vector<float> & w, const std::vector<float> & x, int in, int out) {
    // The sum runs in double and is rounded to float once per output, which keeps the reference's
    // own rounding error small.
    std::vector<float> y(static_cast<size_t>(out), 0.0f);
    for (int o = 0; o < out; ++o) {
        double acc = 0.0;
        for (int i = 0; i < in; ++i) acc += double(w[size_t(o) * in + i]) * x[size_t(i)];
        y[size_t(o)] = float(acc);
    }
    return y;
}

// `a` is taken by value and returned, so callers write residual steps as x = add(x, ...). `b`
// needs at least as many values as `a`.
inline std::vector<float> add(std::vector<float> a, const std::vector<float> & b) {
    for (size_t i = 0; i < a.size(); ++i) a[i] += b[i];
    return a;
}

// Uses the population variance (divided by n) with eps inside the root, so a constant input gives
// zeros instead of a division by zero. {1, 3} has mean 2 and variance 1 and becomes about {-1, 1}.
// There is no bias, and an empty `w` means no scale either, which is how encode() normalises raw
// sample frames.
inline std::vector<float> layer_norm(const std::vector<float> & x, const std::vector<float> & w, float eps = 1e-5f) {
    double mean = 0, var = 0;
    for (float v : x) mean += v;
    mean /= double(x.size());
    for (float v : x) var += (v - mean) * (v - mean);
    var /= double(x.size());
    std::vector<float> y(x.size());
    for (size_t i = 0; i < x.size(); ++i) y[i] = float((x[i] - mean) / std::sqrt(var + eps)) * (w.empty() ? 1.0f : w[i]);
    return y;
}

// Attention of one query over keys/values (rows of width H * h), head by head;
// `visible(j)` says which keys it sees.
inline std::vector<float> attention(const std::vector<float> & q, const Mat & keys, const Mat & values, int H, int h,
                                    const std::function<bool(size_t)> & visible) {
    std::vector<float> out(size_t(H) * h, 0.0f);
    const double scale = 1.0 / std::sqrt(double(h));
    for (int hd = 0; hd < H; ++hd) {
        // Hidden keys keep minus infinity, which the softmax below turns into weight 0.
        std::vector<double> s(keys.size(), -std::numeric_limits<double>::infinity());
        double mx = -std::numeric_limits<double>::infinity();
        for (size_t j = 0; j < keys.size(); ++j) {
            if (!visible(j)) continue;
            double dot = 0;
            for (int i = 0; i < h; ++i) dot += double(q[size_t(hd) * h + i]) * keys[j][size_t(hd) * h + i];
            s[j] = dot * scale;
            mx = std::max(mx, s[j]);
        }
        double sum = 0;
        for (double & v : s) {
            // Subtracting the largest score makes the biggest exponent 0, so exp cannot overflow
            // and the sum is at least 1. If there are keys but none is visible, the sum is 0 and
            // the division below yields NaN.
            v = std::isinf(v) ? 0.0 : std::exp(v - mx);
            sum += v;
        }
        for (size_t j = 0; j < keys.size(); ++j) {
            for (int i = 0; i < h; ++i) out[size_t(hd) * h + i] += float(s[j] / sum * values[j][size_t(hd) * h + i]);
        }
    }
    return out;
}

// Causal strided convolution: x [t][C_in] with 4 zeros in front, kernel 5,
// stride 2; kernel values at (o * C_in + c) * 5 + k.
inline Mat causal_conv(const Mat & x, const std::vector<float> & k, const std::vector<float> & b, int cin, int cout) {
    const int t = int(x.size());
    // Half the input length, rounded up: 5 rows give 3, at inputs 0, 2 and 4. Two of these in a
    // row turn 40 sample frames into 20 and then 10 encoder frames.
    const int n = (t + 1) / 2;
    Mat y(static_cast<size_t>(n), std::vector<float>(static_cast<size_t>(cout)));
    for (int j = 0; j < n; ++j) {
        for (int o = 0; o < cout; ++o) {
            double acc = b[size_t(o)];
            for (int kk = 0; kk < 5; ++kk) {
                // Output j reads inputs 2j - 4 to 2j, so nothing later than 2j. Output 0 sees just
                // input 0, through kernel value 4; skipping negative indices stands in for the
                // leading zeros.
                const int src = 2 * j + kk - 4;
                if (src < 0 || src >= t) continue;
                for (int c = 0; c < cin; ++c) acc += double(k[(size_t(o) * cin + c) * 5 + kk]) * x[size_t(src)][size_t(c)];
            }
            y[size_t(j)][size_t(o)] = float(acc);
        }
    }
    return y;
}

// Encoder frames [T][E] of samples whose count is a multiple of L.
inline Mat encode(const Geometry & g, const Fetch & w, const std::vector<float> & pcm) {
    // Integer division: samples beyond the last full frame would be dropped, so the caller pads
    // first.
    const int f = int(pcm.size()) / g.L;
    const float k = std::exp(w("enc.embedder.comp.log_k")[0]);
    const std::vector<float> lin = w("enc.embedder.linear.weight");
    Mat x(static_cast<size_t>(f));
    for (int t = 0; t < f; ++t) {
        std::vector<float> fr(pcm.begin() + size_t(t) * g.L, pcm.begin() + size_t(t + 1) * g.L);
        // Each frame is normalised from its own samples alone, so its values do not depend on the
        // rest of the audio.
        fr = layer_norm(fr, {}, g.cmvn_eps);
        for (float & v : fr) v = std::asinh(k * v);
        x[size_t(t)] = matvec(lin, fr, g.L, g.E);
        for (float & v : x[size_t(t)]) v = silu(v);
    }
    x = causal_conv(x, w("enc.embedder.conv1.weight"), w("enc.embedder.conv1.bias"), g.E, 2 * g.E);
    for (auto & row : x) {
        for (float & v : row) v = silu(v);
    }
    x = causal_conv(x, w("enc.embedder.conv2.weight"), w("enc.embedder.conv2.bias"), 2 * g.E, g.E);
    const int T = int(x.size());
    const int A = g.He * g.Dhe;
    // Pre-norm layers: attention and feed-forward each read a normalised copy and add their result
    // to x.
    for (size_t l = 0; l < g.windows.size() / 2; ++l) {
        const std::string p = "enc.blocks." + std::to_string(l) + ".";
        const int left = g.windows[2 * l], right = g.windows[2 * l + 1];
        // Queries, keys and values of all frames are computed before the loop below overwrites x
        // row by row. Merging the two loops would let later frames attend to rows this layer has
        // already updated.
        Mat q(static_cast<size_t>(T)), kk(static_cast<size_t>(T)), v(static_cast<size_t>(T));
        const auto nw = w(p + "norm_attn.weight");
        for (int t = 0; t < T; ++t) {
            const auto h = layer_norm(x[size_t(t)], nw);
            q[size_t(t)] = matvec(w(p + "attn.q.weight"), h, g.E, A);
            kk[size_t(t)] = matvec(w(p + "attn.k.weight"), h, g.E, A);
            v[size_t(t)] = matvec(w(p + "attn.v.weight"), h, g.E, A);
        }
        for (int i = 0; i < T; ++i) {
            auto visible = [&](size_t js) {
                const int j = int(js);
                // `left` counts the frame itself and `right` is one more than the look-ahead. With
                // left 3 and right 2, frame 5 sees frames 3 to 6; right 1 means no look-ahead.
                return (j <= i && i - j < left) || (j > i && j - i < right);
            };
            const auto att = attention(q[size_t(i)], kk, v, g.He, g.Dhe, visible);
            x[size_t(i)] = add(x[size_t(i)], matvec(w(p + "attn.out.weight"), att, A, g.E));
            auto h = add(matvec(w(p + "ffn.fc1.weight"), layer_norm(x[size_t(i)], w(p + "norm_ffn.weight")), g.E, g.Fe),
                         w(p + "ffn.fc1.bias"));
            for (float & u : h) u = gelu(u);
            x[size_t(i)] = add(x[size_t(i)], add(matvec(w(p + "ffn.fc2.weight"), h, g.Fe, g.E), w(p + "ffn.fc2.bias")));
        }
    }
    for (auto & row : x) row = layer_norm(row, w("enc.final_norm.weight"));
    return x;
}

// Adapter: frame t gets position start + t (no projection).
inline Mat adapt(const Geometry & g, const Fetch & w, Mat x, int start) {
    // With start 10, frame 2 takes row 12, so a later piece of a longer encode can continue its
    // positions. start plus the frame count must stay within the table.
    const auto pos = w("adapter.pos_emb.weight");
    for (size_t t = 0; t < x.size(); ++t) {
        for (int e = 0; e < g.E; ++e) x[t][size_t(e)] += pos[(size_t(start) + t) * g.E + e];
    }
    return x;
}

// Rotary positions on adjacent pairs of the first n values of each head.
inline void rope(std::vector<float> & x, int H, int h, int n, int pos, float theta) {
    for (int hd = 0; hd < H; ++hd) {
        for (int i = 0; i + 1 < n; i += 2) {
            // The exponent divides by n, not by the head width h. With n = 4 and theta 10000, the
            // first pair turns by pos and the second by pos * 0.01. Position 0 changes nothing.
            const double a = pos * std::pow(double(theta), -double(i) / n);
            // Both old values are read before either is overwritten, since each result needs both.
            const float x0 = x[size_t(hd) * h + i], x1 = x[size_t(hd) * h + i + 1];
            x[size_t(hd) * h + i] = float(x0 * std::cos(a) - x1 * std::sin(a));
            x[size_t(hd) * h + i + 1] = float(x0 * std::sin(a) + x1 * std::cos(a));
        }
    }
}

// Greedy decode over adapted frames: up to `max_tokens` tokens before the end id.
inline std::vector<int> decode(const Geometry & g, const Fetch & w, const Mat & frames, int max_tokens) {
    const int h = g.D / g.Hd;
    // Rounded down to an even count because rope() turns pairs: h = 8 gives 6.4, then 6; h = 4
    // gives 3.2, then 3, then 2.
    int n_rot = int(std::floor(g.rotary * float(h)));
    n_rot -= n_rot % 2;
    const size_t nl = static_cast<size_t>(g.dec_layers);
    std::vector<Mat> self_k(nl), self_v(nl), cross_k(nl), cross_v(nl);
    // The frames do not change during decoding, so cross keys and values are computed once per
    // layer. They get no rotary positions.
    for (int l = 0; l < g.dec_layers; ++l) {
        const std::string p = "dec.blocks." + std::to_string(l) + ".";
        for (const auto & f : frames) {
            cross_k[size_t(l)].push_back(matvec(w(p + "cross_attn.k.weight"), f, g.D, g.D));
            cross_v[size_t(l)].push_back(matvec(w(p + "cross_attn.v.weight"), f, g.D, g.D));
        }
    }
    const auto emb = w("dec.token_embd.weight");
    const auto head = w("dec.lm_head.weight");
    std::vector<int> out;
    int tok = g.start;
    // Runs one pass more than max_tokens. With a limit of 3, the pass at position 3 still computes
    // a token, but the length check at the end discards it.
    for (int pos = 0; pos <= max_tokens; ++pos) {
        std::vector<float> x(emb.begin() + size_t(tok) * g.D, emb.begin() + size_t(tok + 1) * g.D);
        for (int l = 0; l < g.dec_layers; ++l) {
            const std::string p = "dec.blocks." + std::to_string(l) + ".";
            auto a = layer_norm(x, w(p + "norm_self.weight"));
            auto q = matvec(w(p + "self_attn.q.weight"), a, g.D, g.D);
            auto k = matvec(w(p + "self_attn.k.weight"), a, g.D, g.D);
            rope(q, g.Hd, h, n_rot, pos, g.theta);
            // Keys are rotated by their own position before they are stored, so cached keys are
            // never rotated again. Values stay unrotated.
            rope(k, g.Hd, h, n_rot, pos, g.theta);
            self_k[size_t(l)].push_back(k);
            self_v[size_t(l)].push_back(matvec(w(p + "self_attn.v.weight"), a, g.D, g.D));
            // No mask is needed: the cache holds just the positions up to the current one.
            auto att = attention(q, self_k[size_t(l)], self_v[size_t(l)], g.Hd, h, [](size_t) { return true; });
            x = add(x, matvec(w(p + "self_attn.out.weight"), att, g.D, g.D));
            auto c = matvec(w(p + "cross_attn.q.weight"), layer_norm(x, w(p + "norm_cross.weight")), g.D, g.D);
            att = attention(c, cross_k[size_t(l)], cross_v[size_t(l)], g.Hd, h, [](size_t) { return true; });
            x = add(x, matvec(w(p + "cross_attn.out.weight"), att, g.D, g.D));
            auto u = add(matvec(w(p + "ffn.fc1.weight"), layer_norm(x, w(p + "norm_ffn.weight")), g.D, 2 * g.Fd),
                         w(p + "ffn.fc1.bias"));
            std::vector<float> gated(size_t(g.Fd));
            // fc1 yields 2 * Fd values: the second half, through silu, gates the first half.
            // Swapping the halves would change the result.
            for (int j = 0; j < g.Fd; ++j) gated[size_t(j)] = silu(u[size_t(g.Fd + j)]) * u[size_t(j)];
            x = add(x, add(matvec(w(p + "ffn.fc2.weight"), gated, g.Fd, g.D), w(p + "ffn.fc2.bias")));
        }
        const auto logits = matvec(head, layer_norm(x, w("dec.final_norm.weight")), g.D, g.V);
        int best = 0;
        for (int v = 1; v < g.V; ++v) {
            // The strict comparison keeps the lowest id on a tie.
            if (logits[size_t(v)] > logits[size_t(best)]) best = v;
        }
        // The end id is not added to the output, and a token past the limit is dropped.
        if (best == g.eos || int(out.size()) == max_tokens) break;
        out.push_back(best);
        tok = best;
    }
    return out;
}

}  // namespace streaming_ref
