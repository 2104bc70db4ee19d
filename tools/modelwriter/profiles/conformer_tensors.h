// The FastConformer encoder that the parakeet profiles and the diarizer
// (sortformer) write: the convolution subsampling "enc.pre_encode.*" and the
// blocks "enc.blocks.<n>.*", always in the same order, through a writer of
// the profile's own that draws the values:
//   w.matrix(name, ne, fan_in)  a linear weight under the fan-in rule
//   w.conv(name, ne, fan_in)    a convolution weight under the fan-in rule
//   w.vec(name, n, lo, hi)      a vector drawn from [lo, hi]
//   w.random(name, ne, scale)   an F32 tensor the builder draws at `scale`
// and the encoder's geometry keys, which the attention encoder-decoders
// (canary, cohere) and canary_qwen write too.
#pragma once

#include <cstdint>
#include <string>

#include "modelwriter.h"

namespace modelwriter {

// Frames left of `f` after the three stride-2 convolutions of the
// subsampling (padded on the left only when causal).
inline int64_t subsampled(int64_t f, bool causal) {
    for (int i = 0; i < 3; ++i) f = causal ? f / 2 + 1 : (f - 1) / 2 + 1;
    return f;
}

struct ConformerShape {
    int64_t layers = 1;
    int64_t d = 0, heads = 1, ff = 0, kernel = 0, channels = 0, mels = 0;
    bool causal = false;
    bool use_bias = true;    // biases of the feed-forward, attention and convolution layers
    bool batch_norm = true;  // running mean and variance of the convolution's norm
    // As the keys record them (the tensors always subsample 8-fold).
    int64_t subsampling = 8, pos_emb_max_len = 5000;
};

// Which keys beyond the geometry a family records.
struct RecordedKeys {
    bool feat_in = false;   // "feat_in", the input's mel bands
    bool use_bias = false;  // "use_bias"
};

// The geometry keys of the encoder `s` under `prefix`, e.g.
// "stt.parakeet.encoder.".
inline void write_conformer_keys(GgufBuilder & b, const std::string & prefix, const ConformerShape & s,
                                 RecordedKeys recorded = {}) {
    auto u = [&](const char * key, int64_t v) { b.u32(prefix + key, static_cast<uint32_t>(v)); };
    u("n_layers", s.layers);
    u("d_model", s.d);
    u("n_heads", s.heads);
    u("d_ff", s.ff);
    u("conv_kernel", s.kernel);
    u("subsampling_factor", s.subsampling);
    u("subsampling_channels", s.channels);
    if (recorded.feat_in) u("feat_in", s.mels);
    u("pos_emb_max_len", s.pos_emb_max_len);
    if (recorded.use_bias) b.boolean(prefix + "use_bias", s.use_bias);
}

// Every tensor of the encoder `s`, each name after `pre`.
template <class W>
void write_conformer_tensors(W & w, const std::string & pre, const ConformerShape & s) {
    const int64_t D = s.d, H = s.heads, F = s.ff, K = s.kernel, C = s.channels;
    const int64_t Fp = subsampled(s.mels, s.causal);
    w.conv(pre + "enc.pre_encode.conv.0.weight", {3, 3, 1, C}, 9);
    w.conv(pre + "enc.pre_encode.conv.2.weight", {3, 3, 1, C}, 9);
    w.conv(pre + "enc.pre_encode.conv.5.weight", {3, 3, 1, C}, 9);
    w.conv(pre + "enc.pre_encode.conv.3.weight", {1, 1, C, C}, C);
    w.conv(pre + "enc.pre_encode.conv.6.weight", {1, 1, C, C}, C);
    for (const char * n : {"0", "2", "3", "5", "6"}) w.vec(pre + "enc.pre_encode.conv." + n + ".bias", C, -0.1f, 0.1f);
    w.matrix(pre + "enc.pre_encode.out.weight", {C * Fp, D}, C * Fp);
    w.vec(pre + "enc.pre_encode.out.bias", D, -0.1f, 0.1f);
    for (int64_t n = 0; n < s.layers; ++n) {
        const std::string p = pre + "enc.blocks." + std::to_string(n) + ".";
        for (const char * norm : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out"}) {
            w.vec(p + norm + ".weight", D, 0.9f, 1.1f);
            w.vec(p + norm + ".bias", D, -0.1f, 0.1f);
        }
        w.matrix(p + "ff1.linear1.weight", {D, F}, D);
        w.matrix(p + "ff2.linear1.weight", {D, F}, D);
        w.matrix(p + "ff1.linear2.weight", {F, D}, F);
        w.matrix(p + "ff2.linear2.weight", {F, D}, F);
        for (const char * a : {"linear_q", "linear_k", "linear_v", "linear_out", "linear_pos"}) {
            w.matrix(p + "attn." + a + ".weight", {D, D}, D);
        }
        w.random(p + "attn.pos_bias_u", {D / H, H}, 0.1f);
        w.random(p + "attn.pos_bias_v", {D / H, H}, 0.1f);
        w.conv(p + "conv.pointwise1.weight", {1, D, 2 * D}, D);
        w.conv(p + "conv.depthwise.weight", {K, 1, D}, K);
        w.conv(p + "conv.pointwise2.weight", {1, D, D}, D);
        w.vec(p + "conv.bn.weight", D, 0.9f, 1.1f);
        w.vec(p + "conv.bn.bias", D, -0.1f, 0.1f);
        if (s.batch_norm) {
            w.vec(p + "conv.bn.running_mean", D, -0.1f, 0.1f);
            w.vec(p + "conv.bn.running_var", D, 0.5f, 1.5f);
        }
        if (s.use_bias) {
            w.vec(p + "ff1.linear1.bias", F, -0.1f, 0.1f);
            w.vec(p + "ff2.linear1.bias", F, -0.1f, 0.1f);
            for (const char * bias : {"ff1.linear2.bias", "ff2.linear2.bias", "attn.linear_q.bias", "attn.linear_k.bias",
                                      "attn.linear_v.bias", "attn.linear_out.bias", "conv.depthwise.bias",
                                      "conv.pointwise2.bias"}) {
                w.vec(p + bias, D, -0.1f, 0.1f);
            }
            w.vec(p + "conv.pointwise1.bias", 2 * D, -0.1f, 0.1f);
        }
    }
}

}  // namespace modelwriter
