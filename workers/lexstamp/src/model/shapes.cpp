/*
 * Refuses a model whose hyper-parameters or tensor shapes contradict each other, with a message on
 * stderr. The hyper-parameter check must pass first, because the shape check divides by head
 * counts and head sizes that it has proved non-zero. The shape check derives the expected sizes
 * from the hyper-parameters, or from a tensor's own dimension where the file alone sets it, and
 * feeds them to one collector. The collector keeps going after a mismatch, so one load reports
 * every tensor that is wrong, and its flag becomes the result.
 */
#include "model/shapes.h"

#include <cstdio>
#include <initializer_list>
#include <string>

namespace {

constexpr const char * kWho = "cohere_v2";

std::string dims(const int64_t * ne, int n) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += (i ? ", " : "") + std::to_string(ne[i]);
    return s + "]";
}

// Compares the tensor's shape with the expected one (trailing 1s ignored).
class ShapeCheck {
public:
    // Absent tensors pass, since optional ones and alternative layouts are null here; this check
    // does not tell whether a required tensor is missing. The list may hold at most four sizes,
    // the length of w. Sizes follow ggml's order, with the input width of a weight matrix first.
    void expect(const ggml_tensor * t, std::initializer_list<int64_t> want) {
        if (!t) return;
        int64_t w[4] = {1, 1, 1, 1};
        int n = 0;
        for (int64_t v : want) w[n++] = v;
        for (int i = 0; i < 4; ++i) {
            if (t->ne[i] != w[i]) {
                std::fprintf(stderr, "%s: tensor '%s' has shape %s, expected %s\n", kWho, ggml_get_name(t),
                             dims(t->ne, 4).c_str(), dims(w, 4).c_str());
                ok_ = false;
                // Leaving at the first differing dimension gives one message per tensor, which
                // already shows both shapes whole.
                return;
            }
        }
    }
    // Compares just the number of values, for tensors whose arrangement may differ: a bias of 512
    // values passes as {512} as well as {1, 512}.
    void elements(const ggml_tensor * t, int64_t n) {
        if (!t || ggml_nelements(t) == n) return;
        std::fprintf(stderr, "%s: tensor '%s' has %lld values, expected %lld\n", kWho, ggml_get_name(t),
                     (long long) ggml_nelements(t), (long long) n);
        ok_ = false;
    }
    void fail(const std::string & what) {
        std::fprintf(stderr, "%s: %s\n", kWho, what.c_str());
        ok_ = false;
    }
    bool ok() const { return ok_; }

private:
    bool ok_ = true;
};

// Covers both layouts of a gated feed-forward block: gate and up fused in one matrix with 2 * F
// outputs, or two matrices with F outputs. The layout a model does not use is null and passes.
void check_ffn(ShapeCheck & c, int64_t D, int64_t F, ggml_tensor * norm, ggml_tensor * gate_up, ggml_tensor * gate_up_b,
               ggml_tensor * gate, ggml_tensor * gate_b, ggml_tensor * up, ggml_tensor * up_b, ggml_tensor * down,
               ggml_tensor * down_b) {
    c.expect(norm, {D});
    c.expect(gate_up, {D, 2 * F});
    c.elements(gate_up_b, 2 * F);
    c.expect(gate, {D, F});
    c.elements(gate_b, F);
    c.expect(up, {D, F});
    c.elements(up_b, F);
    c.expect(down, {F, D});
    c.elements(down_b, D);
}

}  // namespace

// Stops at the first broken rule, unlike the shape check. In each condition the tests for values
// below 1 stand before the remainders that divide by them, so a zero head count is reported
// instead of dividing by zero.
bool cohere_v2_check_hparams(const cohere_v2_model & m) {
    const auto & h = m.hp;
    auto bad = [](const char * why) {
        std::fprintf(stderr, "%s: unusable hyper-parameters: %s\n", kWho, why);
        return false;
    };
    // A width of 1280 with 8 heads gives heads of 160 and passes; 1000 with 8 gives 125, which is
    // odd, and is refused.
    if (h.enc_n_layers < 1 || h.enc_n_heads < 1 || h.enc_d_model % h.enc_n_heads != 0 || (h.enc_d_model / h.enc_n_heads) % 2 != 0)
        return bad("the encoder width must split into heads of an even size");
    if (h.enc_ffn_dim < 1 || h.enc_subsampling_channels < 1 || h.enc_conv_kernel < 1 || h.enc_conv_kernel % 2 == 0)
        return bad("the encoder needs a feed-forward width, subsampling channels and an odd convolution kernel");
    // Layers are numbered from 0, so with 48 blocks the last index a head can read is 47.
    if (h.ctc_layer >= h.enc_n_layers || h.wb_layer >= h.enc_n_layers)
        return bad("the CTC and word-boundary heads must read an encoder block that exists");
    if (h.dec_n_layers < 1 || h.dec_d_model < 1 || h.dec_n_heads < 1 || h.dec_n_kv_heads < 1 ||
        h.dec_n_heads % h.dec_n_kv_heads != 0 || h.dec_head_dim < 2 || h.dec_head_dim % 2 != 0 || h.dec_ffn_dim < 1)
        return bad("the decoder needs layers, key/value heads that divide its heads and an even head size");
    // The upper bounds are 1048576 for the generated length and 16777216 for the context, which
    // keeps sizes computed from them within reach of wider integers.
    if (h.dec_max_ctx < 1 || h.dec_max_length < 1 || h.dec_max_length > (1u << 20) || h.dec_max_ctx > (1u << 24))
        return bad("the decoder's context length is out of range");
    if (h.sample_rate < 1 || h.n_mels < 1 || h.n_fft < 1 || h.hop_length < 1 || h.win_length < 1 || h.win_length > h.n_fft ||
        h.n_fft > (1u << 20) || h.n_mels > (1u << 16) || h.max_clip_s < 1)
        return bad("the audio settings are out of range");
    return true;
}

// Needs hyper-parameters that passed cohere_v2_check_hparams. Sizes are held in 64 bits so that
// products such as Fp * C or W * W are not cut to 32.
bool cohere_v2_check_shapes(const cohere_v2_model & m) {
    const auto & h = m.hp;
    ShapeCheck c;
    const int64_t D = h.enc_d_model, C = h.enc_subsampling_channels, Fe = h.enc_ffn_dim, K = h.enc_conv_kernel;
    const int64_t hd_enc = D / h.enc_n_heads;
    const int64_t Fp = cohere_v2_subsampled(static_cast<int>(h.n_mels));
    const int64_t Dd = h.dec_d_model, H = h.dec_n_heads, Hkv = h.dec_n_kv_heads, hd = h.dec_head_dim, Fd = h.dec_ffn_dim;
    const int64_t V = h.vocab_size;

    // A real transform of n_fft samples has n_fft / 2 + 1 bins: 128 mels with n_fft 512 need 128 *
    // 257 = 32896 filter values.
    c.elements(core_gguf::try_get(m.weights.tensors, "fe.mel_fb"), static_cast<int64_t>(h.n_mels) * (h.n_fft / 2 + 1));
    // The window may be longer than win_length but not shorter, hence a test of its own instead of
    // an exact count.
    if (const ggml_tensor * w = core_gguf::try_get(m.weights.tensors, "fe.window"); w && ggml_nelements(w) < h.win_length)
        c.fail("'fe.window' holds fewer values than audio.win_length");
    c.expect(m.pre_conv_w[0], {3, 3, 1, C});
    c.expect(m.pre_conv_w[2], {3, 3, 1, C});
    c.expect(m.pre_conv_w[3], {1, 1, C, C});
    c.expect(m.pre_conv_w[5], {3, 3, 1, C});
    c.expect(m.pre_conv_w[6], {1, 1, C, C});
    for (int n : {0, 2, 3, 5, 6}) c.elements(m.pre_conv_b[n], C);
    // Three halvings take 128 mels to 64, 32 and 16; with 256 channels the flattened input of this
    // projection is 16 * 256 = 4096 wide.
    c.expect(m.pre_out_w, {Fp * C, D});
    c.elements(m.pre_out_b, D);
    c.expect(m.enc_out_norm, {D});
    c.expect(m.bridge, {D, Dd});
    if (m.ctc_w) {
        // The hyper-parameters hold no class count for this head, so the weight's own second size
        // is accepted and the bias has to agree with it.
        c.expect(m.ctc_w, {D, m.ctc_w->ne[1]});
        c.elements(m.ctc_b, m.ctc_w->ne[1]);
    }
    // The word-boundary head's width comes from its encoder projection. Without that tensor W is
    // 0, and a tensor sized by W that does hold values is then reported.
    const int64_t W = m.wb_enc_proj_w ? m.wb_enc_proj_w->ne[1] : 0;
    c.expect(m.wb_enc_proj_w, {D, W});
    c.elements(m.wb_enc_proj_b, W);
    // The kernel length is taken from the tensor itself; the mel count and the width are what must
    // fit.
    if (m.wb_mel_proj_w) c.expect(m.wb_mel_proj_w, {m.wb_mel_proj_w->ne[0], h.n_mels, W});
    c.elements(m.wb_mel_proj_b, W);
    if (m.wb_sub) c.expect(m.wb_sub, {W, m.wb_sub->ne[1]});
    // Quantised storage is refused for these weights, whatever their shape.
    for (const ggml_tensor * t : {m.pre_conv_w[0], m.pre_conv_w[2], m.pre_conv_w[3], m.pre_conv_w[5], m.pre_conv_w[6],
                                  m.wb_mel_proj_w, m.wb_sub, m.wb_out_w})
        if (t && t->type != GGML_TYPE_F32 && t->type != GGML_TYPE_F16)
            c.fail(std::string("tensor '") + ggml_get_name(t) + "' must be stored as 32- or 16-bit floats");
    for (const auto & b : m.wb)
        for (const ggml_tensor * t : {b.conv_w, b.pw_w})
            if (t && t->type != GGML_TYPE_F32 && t->type != GGML_TYPE_F16)
                c.fail(std::string("tensor '") + ggml_get_name(t) + "' must be stored as 32- or 16-bit floats");
    c.elements(m.wb_out_w, 2 * W);
    c.elements(m.wb_out_b, 2);
    for (size_t j = 0; j < m.wb.size(); ++j) {
        const auto & b = m.wb[j];
        c.expect(b.norm_w, {W});
        c.expect(b.norm_b, {W});
        if (b.conv_w) c.expect(b.conv_w, {b.conv_w->ne[0], W, W});
        c.elements(b.conv_b, W);
        c.elements(b.pw_w, W * W);
        c.elements(b.pw_b, W);
        // The dilations are read with the block's index, so the list needs an entry for every
        // block.
        if (m.wb_dilations[j] < 1) c.fail("word-boundary dilations must be positive");
    }
    for (const auto & l : m.enc) {
        check_ffn(c, D, Fe, l.ff1_norm, l.ff1_gate_up, l.ff1_gate_up_b, l.ff1_gate, l.ff1_gate_b, l.ff1_up, l.ff1_up_b,
                  l.ff1_down, l.ff1_down_b);
        check_ffn(c, D, Fe, l.ff2_norm, l.ff2_gate_up, l.ff2_gate_up_b, l.ff2_gate, l.ff2_gate_b, l.ff2_up, l.ff2_up_b,
                  l.ff2_down, l.ff2_down_b);
        c.expect(l.attn_norm, {D});
        // Attention weights may come as one fused matrix or as separate q, k and v; both forms are
        // listed and the absent one is skipped.
        c.expect(l.attn_qkv, {D, 3 * D});
        c.expect(l.attn_q, {D, D});
        c.expect(l.attn_k, {D, D});
        c.expect(l.attn_v, {D, D});
        c.expect(l.attn_q_norm, {hd_enc});
        c.expect(l.attn_k_norm, {hd_enc});
        c.expect(l.attn_out, {D, D});
        c.elements(l.attn_out_b, D);
        c.expect(l.conv_norm, {D});
        c.expect(l.conv_pw1, {D, 2 * D});
        c.elements(l.conv_pw1_b, 2 * D);
        c.elements(l.conv_dw, D * K);
        c.elements(l.conv_dw_b, D);
        for (const ggml_tensor * t : {l.conv_bn_w, l.conv_bn_b, l.conv_bn_mean, l.conv_bn_var}) c.elements(t, D);
        c.expect(l.conv_pw2, {D, D});
        c.elements(l.conv_pw2_b, D);
    }
    c.expect(m.dec_emb, {Dd, V});
    c.expect(m.dec_out_norm, {Dd});
    for (const auto & l : m.dec) {
        c.expect(l.attn_norm, {Dd});
        // Queries have H heads, keys and values Hkv each. With H 8, Hkv 2 and heads of 64 the
        // fused matrix has (8 + 4) * 64 = 768 outputs, the separate ones 512, 128 and 128.
        c.expect(l.attn_qkv, {Dd, (H + 2 * Hkv) * hd});
        c.expect(l.attn_q, {Dd, H * hd});
        c.expect(l.attn_k, {Dd, Hkv * hd});
        c.expect(l.attn_v, {Dd, Hkv * hd});
        c.expect(l.attn_o, {H * hd, Dd});
        c.expect(l.attn_q_norm, {hd});
        c.expect(l.attn_k_norm, {hd});
        c.expect(l.cross_norm, {Dd});
        c.expect(l.cross_q, {Dd, H * hd});
        if (l.cross_k) {
            const int64_t rows = l.cross_k->ne[1];
            // Cross-attention may use its own number of key/value heads, read off the weight. With
            // heads of 64 and 8 query heads, 256 rows mean 4 heads and pass, while 192 mean 3 and
            // fail. The test for less than one head comes before the last remainder, which would
            // otherwise divide by zero.
            if (rows % hd != 0 || rows / hd < 1 || H % (rows / hd) != 0) {
                c.fail(std::string("tensor '") + ggml_get_name(l.cross_k) + "' does not hold a whole number of heads that divides decoder.n_heads");
            } else {
                c.expect(l.cross_k, {Dd, rows});
                c.expect(l.cross_v, {Dd, rows});
            }
        }
        c.expect(l.cross_o, {H * hd, Dd});
        c.expect(l.cross_q_norm, {hd});
        c.expect(l.cross_k_norm, {hd});
        c.expect(l.ffn_norm, {Dd});
        c.expect(l.ffn_gate_up, {Dd, 2 * Fd});
        c.expect(l.ffn_gate, {Dd, Fd});
        c.expect(l.ffn_up, {Dd, Fd});
        c.expect(l.ffn_down, {Fd, Dd});
    }
    return c.ok();
}
