/*
 * Turns audio samples into mel frames and those into encoder features, with CTC and word-boundary
 * logits on request. cohere_v2_mel_frames prepares the samples; cohere_v2_encode takes the frames,
 * lets Encoder append the network to one ggml graph, then allocates it, writes the inputs,
 * computes and copies the results out. That order is fixed: input tensors have no memory before
 * allocation, and results are looked up by the names set while building. A graph context lives for
 * one call. Custom CPU kernels stand in for ggml ops where the context's flags allow it.
 */
#include "encoder/encoder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/metal_cache.h"
#include "ggml-cpu.h"
#include "core/sched_prof.h"
#include "decoder/layers.h"
#include "encoder/fft.h"
#include "model/graph.h"
#include "model/shapes.h"

namespace {

constexpr const char * kWho = "cohere_v2";

// Computes a · sigmoid(b) as a / (1 + exp(−b)), so b = 0 halves a. Thread ith takes rows ith, ith
// + nth and so on, and no row is shared. A flat row number is split into indices: with ne[1] = 5,
// row 7 is i1 = 2, i2 = 1. Offsets follow each tensor's nb because a and b can be views into one
// wider tensor, as in conv_module.
void glu_rows(ggml_tensor * dst, const ggml_tensor * a, const ggml_tensor * b, int ith, int nth, void *) {
    const int64_t n0 = dst->ne[0], rows = ggml_nrows(dst);
    for (int64_t r = ith; r < rows; r += nth) {
        const int64_t i1 = r % dst->ne[1], i2 = (r / dst->ne[1]) % dst->ne[2], i3 = r / (dst->ne[1] * dst->ne[2]);
        const auto * pa = reinterpret_cast<const float *>(static_cast<const char *>(a->data) + i1 * a->nb[1] + i2 * a->nb[2] + i3 * a->nb[3]);
        const auto * pb = reinterpret_cast<const float *>(static_cast<const char *>(b->data) + i1 * b->nb[1] + i2 * b->nb[2] + i3 * b->nb[3]);
        auto * pd = reinterpret_cast<float *>(static_cast<char *>(dst->data) + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]);
        for (int64_t i = 0; i < n0; ++i) pd[i] = pa[i] / (1.0f + std::exp(-pb[i]));
    }
}

// A 3×3 convolution with stride 2 and padding 1 of an image [W, H, C] with
// an F32 kernel and bias, computed directly: one input channel to many (the
// first subsampling step), or depthwise. For each output row the nine input
// taps are gathered once, then every output channel of the thread's share
// is a sum of nine contiguous rows. ggml's own direct kernels walk these
// shapes one output at a time, several times slower.
void gather_taps(const float * plane, int64_t W, int64_t H, int64_t oh, int64_t OW, float * taps) {
    for (int kh = 0; kh < 3; ++kh) {
        // The first tap row lies one above the centre 2·oh: output row 0 covers input rows −1, 0
        // and 1, and output row 1 covers 1, 2 and 3. Positions outside the image read as zero,
        // which is the padding.
        const int64_t ih = 2 * oh - 1 + kh;
        for (int kw = 0; kw < 3; ++kw) {
            float * t = taps + (kw + 3 * kh) * OW;
            for (int64_t ow = 0; ow < OW; ++ow) {
                const int64_t iw = 2 * ow - 1 + kw;
                t[ow] = (ih < 0 || ih >= H || iw < 0 || iw >= W) ? 0.0f : plane[ih * W + iw];
            }
        }
    }
}

void conv_row(const float * taps, const float * w, float bias, int64_t OW, float * row) {
    for (int64_t ow = 0; ow < OW; ++ow) row[ow] = bias;
    for (int t = 0; t < 9; ++t) {
        const float wv = w[t];
        const float * tap = taps + t * OW;
        for (int64_t ow = 0; ow < OW; ++ow) row[ow] += wv * tap[ow];
    }
}

// Reads raw arrays without strides, so image, kernel and bias must be contiguous F32, and the
// sources must come in the order conv3x3 lists them. Threads split the output channels, so no two
// write the same row.
void conv3x3_s2(ggml_tensor * dst, int ith, int nth, void * userdata) {
    const bool depthwise = userdata != nullptr;
    const ggml_tensor * x = dst->src[0];
    const auto * xin = static_cast<const float *>(x->data);
    const auto * ker = static_cast<const float *>(dst->src[1]->data);
    const auto * bias = static_cast<const float *>(dst->src[2]->data);
    auto * out = static_cast<float *>(dst->data);
    const int64_t W = x->ne[0], H = x->ne[1], OW = dst->ne[0], OH = dst->ne[1], OC = dst->ne[2];
    std::vector<float> taps(9 * static_cast<size_t>(OW));
    if (depthwise) {
        for (int64_t c = ith; c < OC; c += nth)
            for (int64_t oh = 0; oh < OH; ++oh) {
                gather_taps(xin + c * W * H, W, H, oh, OW, taps.data());
                conv_row(taps.data(), ker + 9 * c, bias[c], OW, out + (c * OH + oh) * OW);
            }
        return;
    }
    // With one input channel, the taps of a row serve all output channels, so each thread gathers
    // them once per row. The depthwise branch has to gather again for each channel's own plane.
    for (int64_t oh = 0; oh < OH; ++oh) {
        gather_taps(xin, W, H, oh, OW, taps.data());
        for (int64_t oc = ith; oc < OC; oc += nth) conv_row(taps.data(), ker + 9 * oc, bias[oc], OW, out + (oc * OH + oh) * OW);
    }
}

ggml_tensor * bias_add(ggml_context * g, ggml_tensor * x, ggml_tensor * b) { return b ? ggml_add(g, x, b) : x; }

// A bias of C values added per channel of a [W, H, C, N] image.
ggml_tensor * channel_bias(ggml_context * g, ggml_tensor * x, ggml_tensor * b) {
    return ggml_add(g, x, ggml_reshape_4d(g, b, 1, 1, ggml_nelements(b), 1));
}

// A bias of C values added per channel of time-major [T, C] data.
ggml_tensor * time_major_bias(ggml_context * g, ggml_tensor * x, ggml_tensor * b) {
    return ggml_add(g, x, ggml_reshape_2d(g, b, 1, ggml_nelements(b)));
}

ggml_tensor * linear(ggml_context * g, ggml_tensor * w, ggml_tensor * x, ggml_tensor * b) {
    return bias_add(g, cohere_v2_matmul(g, w, x), b);
}

// Appends ops to g; nothing is computed until cohere_v2_encode runs the graph. It owns none of its
// members, so the context and the model must outlive it, and the caller frees g.
struct Encoder {
    cohere_v2_context * ctx;
    ggml_context * g;
    ggml_cgraph * gf;
    const cohere_v2_model & m;
    const cohere_v2_hparams & h;

    ggml_tensor * rms(ggml_tensor * x, ggml_tensor * w) { return cohere_v2_rms(g, x, w, h.enc_rms_norm_eps); }

    ggml_tensor * conv2d(ggml_tensor * k, ggml_tensor * x, int s, int p) {
        return ctx->direct_conv ? ggml_conv_2d_direct(g, k, x, s, s, p, p, 1, 1) : ggml_conv_2d(g, k, x, s, s, p, p, 1, 1);
    }
    ggml_tensor * conv2d_dw(ggml_tensor * k, ggml_tensor * x, int s, int p) {
        if (ctx->direct_conv) return ggml_conv_2d_dw_direct(g, k, x, s, s, p, p, 1, 1);
        // Depthwise through im2col, kept in F32 (ggml's own form converts
        // the columns to F16, which its CPU product cannot pair with an F32 kernel).
        ggml_tensor * ka = ggml_reshape_4d(g, k, k->ne[0], k->ne[1], 1, k->ne[2] * k->ne[3]);
        ggml_tensor * cols = ggml_im2col(g, ka, ggml_reshape_4d(g, x, x->ne[0], x->ne[1], 1, x->ne[2] * x->ne[3]), s, s, p, p, 1,
                                         1, true, GGML_TYPE_F32);  // [C, OH, OW, KH·KW]
        // Columns [KW·KH, OW·OH, C, N] meet kernels [KW·KH, 1, C, 1], so each channel is
        // multiplied by its own kernel only. The sums come out as [1, OW·OH, C, N], ready to be
        // reshaped into an image.
        ggml_tensor * b = ggml_reshape_4d(g, cols, cols->ne[0], cols->ne[2] * cols->ne[1], x->ne[2], x->ne[3]);
        ggml_tensor * y = ggml_mul_mat(g, ggml_reshape_4d(g, ka, ka->ne[0] * ka->ne[1], ka->ne[2], ka->ne[3], 1), b);
        return ggml_reshape_4d(g, y, cols->ne[1], cols->ne[2], x->ne[2], x->ne[3]);
    }

    // The direct 3×3 kernels of our own serve the CPU with F32 weights.
    bool own_conv(int n) const {
        return ctx->direct_conv && ggml_backend_is_cpu(ctx->backend) && m.pre_conv_w[n]->type == GGML_TYPE_F32 &&
               m.pre_conv_b[n]->type == GGML_TYPE_F32;
    }
    // The output size (n + 1) / 2 is what a 3-wide kernel with stride 2 and padding 1 gives: 128
    // becomes 64 and 125 becomes 63. The kernel must be 3×3, since conv3x3_s2 steps through nine
    // weights per channel.
    ggml_tensor * conv3x3(ggml_tensor * x, int n, bool depthwise) {
        const int64_t OC = m.pre_conv_w[n]->ne[3];
        ggml_tensor * args[3] = {x, m.pre_conv_w[n], m.pre_conv_b[n]};
        // Non-null user data marks the depthwise form.
        static int depthwise_mark = 1;
        // The mark is static because ggml keeps only the pointer and hands it to the kernel at
        // compute time, after this function has returned.
        return ggml_custom_4d(g, GGML_TYPE_F32, (x->ne[0] + 1) / 2, (x->ne[1] + 1) / 2, OC, 1, args, 3, conv3x3_s2,
                              GGML_N_TASKS_MAX, depthwise ? &depthwise_mark : nullptr);
    }

    // A pointwise (1×1) convolution of an image [W, H, C] as one matrix
    // product over the channels: [C_out, W·H], channels fastest.
    ggml_tensor * pointwise(ggml_tensor * k, ggml_tensor * b, ggml_tensor * x) {
        const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2];
        ggml_tensor * cm = ggml_reshape_2d(g, ggml_cont(g, ggml_permute(g, x, 1, 2, 0, 3)), C, W * H);
        ggml_tensor * y = ggml_mul_mat(g, ggml_reshape_2d(g, k, k->ne[2], k->ne[3]), cm);
        if (cohere_v2_matmul_f32) ggml_prec_set_acc(y, GGML_PREC_F32);
        return ggml_add(g, y, b);
    }
    // Back from channels-fastest [C, W·H] to an image [W, H, C].
    ggml_tensor * image(ggml_tensor * y, int64_t W, int64_t H) {
        return ggml_cont(g, ggml_permute(g, ggml_reshape_3d(g, y, y->ne[0], W, H), 2, 0, 1, 3));
    }

    // Subsampling: (n_mels, T) → (d_enc, T′). The pointwise steps run as
    // matrix products (the same sums as a 1×1 convolution).
    ggml_tensor * subsample(ggml_tensor * mel, int T) {
        // The mel matrix becomes a one-channel image with frequency as width and time as height.
        // The three stride-2 steps halve both, rounding up: 1001 frames become 501, 251 and 126,
        // and 128 bands would become 64, 32 and 16.
        ggml_tensor * x = ggml_reshape_4d(g, mel, h.n_mels, T, 1, 1);
        x = ggml_silu(g, own_conv(0) ? conv3x3(x, 0, false) : channel_bias(g, conv2d(m.pre_conv_w[0], x, 2, 1), m.pre_conv_b[0]));
        core_sched_prof::section(x, "enc.0a_conv3x3");
        x = own_conv(2) ? conv3x3(x, 2, true) : channel_bias(g, conv2d_dw(m.pre_conv_w[2], x, 2, 1), m.pre_conv_b[2]);
        core_sched_prof::section(x, "enc.0b_dw1");
        int64_t W = x->ne[0], H = x->ne[1];
        x = image(ggml_silu(g, pointwise(m.pre_conv_w[3], m.pre_conv_b[3], x)), W, H);
        core_sched_prof::section(x, "enc.0c_pw1");
        x = own_conv(5) ? conv3x3(x, 5, true) : channel_bias(g, conv2d_dw(m.pre_conv_w[5], x, 2, 1), m.pre_conv_b[5]);
        core_sched_prof::section(x, "enc.0d_dw2");
        W = x->ne[0];
        H = x->ne[1];
        // Left channels-fastest without image(), because the permute below starts from that order.
        ggml_tensor * y = ggml_silu(g, pointwise(m.pre_conv_w[6], m.pre_conv_b[6], x));  // [C, F′·T′]
        core_sched_prof::section(y, "enc.0e_pw2");
        // (C, F′, T′) → (F′, C, T′) → (F′·C, T′): per frame channel by channel, frequencies fastest.
        const int64_t C = y->ne[0];
        x = ggml_cont(g, ggml_permute(g, ggml_reshape_3d(g, y, C, W, H), 1, 0, 2, 3));
        x = ggml_reshape_2d(g, x, W * C, H);
        x = linear(g, m.pre_out_w, x, m.pre_out_b);
        core_sched_prof::section(x, "enc.0_subsample");
        return x;
    }

    // Serves two weight layouts. With gate_up, one matrix yields both factors side by side and
    // ggml_swiglu splits the result in halves; without it, gate and up are separate matrices
    // passed to cohere_v2_glu_ffn. The residual sum and its scale are left to the caller.
    ggml_tensor * ffn(ggml_tensor * x, ggml_tensor * norm, ggml_tensor * gate_up, ggml_tensor * gate_up_b, ggml_tensor * gate,
                      ggml_tensor * gate_b, ggml_tensor * up, ggml_tensor * up_b, ggml_tensor * down, ggml_tensor * down_b) {
        ggml_tensor * y = rms(x, norm);
        if (gate_up) {
            y = ggml_swiglu(g, linear(g, gate_up, y, gate_up_b));
            return linear(g, down, y, down_b);
        }
        return cohere_v2_glu_ffn(g, y, gate, gate_b, up, up_b, down, down_b);
    }

    // The two ggml paths below pass no mask, so a frame attends to those before and after it. D
    // must be a multiple of H, or the reshape into heads fails.
    ggml_tensor * attention(const cohere_v2_enc_layer & L, ggml_tensor * x, ggml_tensor * pos) {
        const int64_t D = h.enc_d_model, H = h.enc_n_heads, hd = D / H, T = x->ne[1];
        ggml_tensor * y = rms(x, L.attn_norm);
        ggml_tensor *q, *k, *v;
        if (L.attn_qkv) {
            ggml_tensor * qkv = cohere_v2_matmul(g, L.attn_qkv, y);
            const size_t es = ggml_element_size(qkv);
            // A fused row holds q, k and v one after another, D values each, hence the offsets 0,
            // D and 2D. cont packs the views, whose rows lie 3D apart, so that they can be
            // reshaped into heads.
            q = ggml_cont(g, ggml_view_2d(g, qkv, D, T, qkv->nb[1], 0));
            k = ggml_cont(g, ggml_view_2d(g, qkv, D, T, qkv->nb[1], D * es));
            v = ggml_cont(g, ggml_view_2d(g, qkv, D, T, qkv->nb[1], 2 * D * es));
        } else {
            q = cohere_v2_matmul(g, L.attn_q, y);
            k = cohere_v2_matmul(g, L.attn_k, y);
            v = cohere_v2_matmul(g, L.attn_v, y);
        }
        // The norms act on the hd values of each head, so they come after the split. Time is still
        // on dimension 2 here, matching the T entries of pos, so the rotation has to come before
        // the permutes. v gets neither.
        q = rms(ggml_reshape_3d(g, q, hd, H, T), L.attn_q_norm);
        k = rms(ggml_reshape_3d(g, k, hd, H, T), L.attn_k_norm);
        v = ggml_reshape_3d(g, v, hd, H, T);
        q = cohere_v2_rope(g, q, pos, static_cast<int>(hd), h.enc_rope_theta);
        k = cohere_v2_rope(g, k, pos, static_cast<int>(hd), h.enc_rope_theta);
        q = ggml_permute(g, q, 0, 2, 1, 3);  // [hd, T, H]
        k = ggml_permute(g, k, 0, 2, 1, 3);
        v = ggml_permute(g, v, 0, 2, 1, 3);
        const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
        ggml_tensor * out;
        if (ctx->flash) {
            out = cohere_v2_flash_attn(g, q, k, v, scale);
        } else if (ctx->enc_flash) {
            // ggml returns [hd, H, T] here, so a plain reshape merges the heads; the manual path
            // below needs a permute first.
            out = ggml_flash_attn_ext(g, q, k, v, nullptr, scale, 0.0f, 0.0f);
            if (cohere_v2_matmul_f32) ggml_prec_set_acc(out, GGML_PREC_F32);
            out = ggml_reshape_2d(g, out, D, T);
        } else {
            // mul_mat sums over dimension 0, so s holds for each query frame its scores over the
            // key frames, and the softmax normalises along those. v is transposed for the same
            // reason: time must be dimension 0 to be summed.
            ggml_tensor * s = ggml_mul_mat(g, k, q);  // [T, T, H]
            ggml_prec_set_acc(s, GGML_PREC_F32);
            s = ggml_soft_max_ext(g, s, nullptr, scale, 0.0f);
            ggml_tensor * vt = ggml_cont(g, ggml_permute(g, v, 1, 0, 2, 3));  // [T, hd, H]
            out = ggml_mul_mat(g, vt, s);                                     // [hd, T, H]
            out = ggml_reshape_2d(g, ggml_cont(g, ggml_permute(g, out, 0, 2, 1, 3)), D, T);
        }
        return linear(g, L.attn_out, out, L.attn_out_b);
    }

    ggml_tensor * conv_module(const cohere_v2_enc_layer & L, ggml_tensor * x) {
        const int64_t D = h.enc_d_model, T = x->ne[1], K = h.enc_conv_kernel;
        ggml_tensor * y = linear(g, L.conv_pw1, rms(x, L.conv_norm), L.conv_pw1_b);  // (2D, T)
        // The first D values of each frame are the content and the last D the gate. Views are
        // enough, since glu_rows and the ggml ops follow strides; both forms compute a ·
        // sigmoid(b).
        ggml_tensor * a = ggml_view_2d(g, y, D, T, y->nb[1], 0);
        ggml_tensor * b = ggml_view_2d(g, y, D, T, y->nb[1], D * ggml_element_size(y));
        y = ctx->fused_glu ? cohere_v2_sigmoid_glu(g, a, b) : ggml_mul(g, a, ggml_sigmoid(g, b));
        // Depthwise over time on time-major data, back to (D, T).
        ggml_tensor * t = ggml_cont(g, ggml_transpose(g, y));  // (T, D)
        // Padding (K − 1) / 2 on both sides keeps the length for odd K: K = 9 pads 4, and T + 8 −
        // 9 + 1 = T. The reshape to (T, D) and the caller's residual sum rely on that.
        t = ggml_conv_2d_dw_direct(g, ggml_reshape_4d(g, L.conv_dw, K, 1, 1, D), ggml_reshape_4d(g, t, T, 1, D, 1), 1, 1,
                                   static_cast<int>((K - 1) / 2), 0, 1, 1);
        y = ggml_cont(g, ggml_transpose(g, ggml_reshape_2d(g, t, T, D)));
        y = ggml_silu(g, ggml_add(g, y, L.conv_dw_b));
        return linear(g, L.conv_pw2, y, L.conv_pw2_b);
    }

    // The word-boundary head on block output x and the mel frames; (T, 2).
    ggml_tensor * word_boundaries(ggml_tensor * x, ggml_tensor * mel, int T) {
        const int64_t W = m.wb_enc_proj_w->ne[1], S = m.wb_sub->ne[1], Tp = x->ne[1];
        ggml_tensor * e = linear(g, m.wb_enc_proj_w, x, m.wb_enc_proj_b);  // (W, T′)
        // Upsamples by repetition: every encoder frame is copied S times, and wb_sub then gives
        // each of the S copies its own offset, which is all that tells them apart at this stage.
        e = ggml_repeat_4d(g, ggml_reshape_3d(g, e, W, 1, Tp), W, S, Tp, 1);
        e = ggml_add(g, e, ggml_reshape_3d(g, m.wb_sub, W, S, 1));
        e = ggml_reshape_2d(g, e, W, S * Tp);
        // Fits the S·T′ steps to the T mel frames. With S = 8, T = 1001 and T′ = 126 there are
        // 1008 steps and the last 7 are cut; a shortfall is filled with zeros at the end.
        if (S * Tp < T) {
            e = ggml_pad(g, e, 0, static_cast<int>(T - S * Tp), 0, 0);
        } else {
            e = ggml_view_2d(g, e, W, T, e->nb[1], 0);
        }
        ggml_tensor * hcur = ggml_cont(g, ggml_transpose(g, e));  // (T, W)
        ggml_tensor * mel_t = ggml_cont(g, ggml_transpose(g, mel));
        ggml_set_name(mel_t, "mel_t");
        const int km = static_cast<int>(m.wb_mel_proj_w->ne[0]);
        hcur = ggml_add(g, hcur, time_major_bias(g, cohere_v2_conv1d(g, m.wb_mel_proj_w, mel_t, km / 2, 1), m.wb_mel_proj_b));
        for (size_t j = 0; j < m.wb.size(); ++j) {
            const auto & B = m.wb[j];
            const int d = m.wb_dilations[j];
            // Flattening to one vector makes ggml_norm use a single mean and variance for all
            // frames and channels, so every output depends on the whole input. Scale and shift are
            // then applied per channel.
            ggml_tensor * n = ggml_reshape_2d(g, ggml_norm(g, ggml_reshape_1d(g, hcur, T * W), 1e-5f), T, W);
            n = ggml_add(g, ggml_mul(g, n, ggml_reshape_2d(g, B.norm_w, 1, W)), ggml_reshape_2d(g, B.norm_b, 1, W));
            const int kc = static_cast<int>(B.conv_w->ne[0]);
            // Padding grows with the dilation to hold the length: kc = 3 and d = 4 pad 4, and T +
            // 8 − 4·2 = T. Without that the residual sum below would not fit. wb_dilations needs
            // an entry for each block.
            ggml_tensor * c = time_major_bias(g, cohere_v2_conv1d(g, B.conv_w, n, d * (kc / 2), d), B.conv_b);
            c = ggml_gelu_erf(g, c);
            c = time_major_bias(g, cohere_v2_conv1d(g, ggml_reshape_3d(g, B.pw_w, 1, W, W), c, 0, 1), B.pw_b);
            hcur = ggml_add(g, hcur, c);
        }
        return time_major_bias(g, cohere_v2_conv1d(g, ggml_reshape_3d(g, m.wb_out_w, 1, W, 2), hcur, 0, 1), m.wb_out_b);
    }
};

// The name is how results are found after the run. The output flag stops the allocator from
// reusing the tensor's memory for later nodes, and the expand puts the tensor and what it depends
// on into the graph.
void output(ggml_cgraph * gf, ggml_tensor * t, const char * name) {
    ggml_set_name(t, name);
    ggml_set_output(t);
    ggml_build_forward_expand(gf, t);
}

void read(ggml_tensor * t, std::vector<float> & out) {
    out.resize(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
}

}  // namespace

ggml_tensor * cohere_v2_sigmoid_glu(ggml_context * g, ggml_tensor * a, ggml_tensor * b) {
    return ggml_map_custom2(g, a, b, glu_rows, GGML_N_TASKS_MAX, nullptr);
}

// Expects time-major data [T, IC] and uses stride 1, so the output length is T + 2·padding −
// dilation·(K − 1). Passing the columns as first factor makes time the fastest dimension of the
// result, so calls chain without a transpose.
ggml_tensor * cohere_v2_conv1d(ggml_context * g, ggml_tensor * kernel, ggml_tensor * data, int padding, int dilation) {
    ggml_tensor * cols = ggml_im2col(g, kernel, data, 1, 0, padding, 0, dilation, 0, false, GGML_TYPE_F32);  // [IC·K, OL, N]
    ggml_tensor * y = ggml_mul_mat(g, ggml_reshape_2d(g, cols, cols->ne[0], cols->ne[1] * cols->ne[2]),
                                   ggml_reshape_2d(g, kernel, kernel->ne[0] * kernel->ne[1], kernel->ne[2]));  // [OL, OC]
    return y;
}

core_mel::Params cohere_v2_mel_params(const cohere_v2_hparams & hp) {
    core_mel::Params p{};
    p.n_fft = static_cast<int32_t>(hp.n_fft);
    p.hop_length = static_cast<int32_t>(hp.hop_length);
    p.win_length = static_cast<int32_t>(hp.win_length);
    p.n_mels = static_cast<int32_t>(hp.n_mels);
    p.log_base = 0;
    p.log_guard = 0;
    p.spectrum = 0;
    p.normalize = 0;
    p.layout = 0;
    p.fb_layout = core_mel::mels_freqs;
    p.projection = 0;
    p.log_eps = 5.9604645e-08f;
    p.fixed_max = 1.5f;
    p.center = true;
    p.reflect_pad = false;
    // Zero because cohere_v2_mel_frames has already filtered the samples; a value here would ask
    // for pre-emphasis a second time.
    p.preemphasis = 0.0f;
    p.drop_last_frame = true;
    p.even_frames = false;
    p.min_frames = 0;
    p.stack_frames = 1;
    p.reserved = false;
    p.n_threads = 0;
    return p;
}

std::vector<float> cohere_v2_mel_frames(const cohere_v2_model & m, const float * samples, int n, int & frames) {
    frames = 0;
    std::vector<float> y(static_cast<size_t>(std::max(n, 0)));
    // Samples far beyond full scale (finite float ones can reach 3e38) would
    // overflow the float spectrum and leave no feature a number. They are
    // brought down by a power of two, which changes no bit of their ratios;
    // the per-band normalisation takes out the gain.
    constexpr float kLoudest = 0x1p40f;
    float peak = 0.0f;
    for (int i = 0; i < n; ++i) peak = std::max(peak, std::fabs(samples[i]));
    if (peak > kLoudest) {
        // Brings a finite peak to at least 2^39 and below 2^40: a peak of 2^100 has ilogb 100, so
        // down is 2^−61 and the peak lands on 2^39.
        const float down = std::ldexp(1.0f, -(std::ilogb(peak) - 39));
        for (int i = 0; i < n; ++i) y[i] = samples[i] * down;
        // Runs from the end because it works in place: y[i − 1] must still be the unfiltered
        // sample when y[i] is formed. y[0] has no predecessor and stays unfiltered.
        for (int i = n - 1; i >= 1; --i) y[i] = std::fma(-m.hp.preemphasis, y[i - 1], y[i]);
    } else if (n > 0) {
        y[0] = samples[0];
        for (int i = 1; i < n; ++i) y[i] = std::fma(-m.hp.preemphasis, samples[i - 1], samples[i]);
    }
    const auto p = cohere_v2_mel_params(m.hp);
    return core_mel::compute(y.data(), n, m.window.data(), static_cast<int>(m.hp.win_length), m.mel_fb.data(),
                             static_cast<int>(m.hp.n_fft / 2 + 1), cohere_v2_fft, p, frames);
}

bool cohere_v2_encode(cohere_v2_context * ctx, const float * mel, int T, cohere_v2_encoder_output & out, bool heads,
                      bool want_wb, float ** debug, int n_debug) {
    const auto & m = ctx->model;
    const auto & h = m.hp;
    if (T < 1) return false;
    // Tp must equal x->ne[1] after subsample: pos is sized by the latter but filled with Tp
    // entries below.
    const int Tp = cohere_v2_subsampled(T);
    ggml_context * g = cohere_v2_graph_context(ctx);
    ggml_cgraph * gf = cohere_v2_new_graph(g);
    Encoder e{ctx, g, gf, m, h};

    ggml_tensor * in = cohere_v2_input(ggml_new_tensor_2d(g, GGML_TYPE_F32, h.n_mels, T), "mel");
    ggml_tensor * x = e.subsample(in, T);
    const bool dbg = debug && n_debug > 0;
    if (dbg) output(gf, x, "d_pre");
    ggml_tensor * pos = cohere_v2_input(ggml_new_tensor_1d(g, GGML_TYPE_I32, x->ne[1]), "pos");
    const float s = h.enc_ff_residual_scale;
    for (int i = 0; i < static_cast<int>(m.enc.size()); ++i) {
        const auto & L = m.enc[i];
        // A block is feed-forward, attention, convolution and feed-forward, each added to its own
        // input. Only the two feed-forward results are scaled, by s, before they are added.
        x = ggml_add(g, x, ggml_scale(g, e.ffn(x, L.ff1_norm, L.ff1_gate_up, L.ff1_gate_up_b, L.ff1_gate, L.ff1_gate_b, L.ff1_up,
                                               L.ff1_up_b, L.ff1_down, L.ff1_down_b), s));
        core_sched_prof::section(x, "enc.1_ff1");
        if (dbg && i == 0) output(gf, x, "d_l0_ff1");
        x = ggml_add(g, x, e.attention(L, x, pos));
        core_sched_prof::section(x, "enc.2_attn");
        if (dbg && i == 0) output(gf, x, "d_l0_attn");
        x = ggml_add(g, x, e.conv_module(L, x));
        core_sched_prof::section(x, "enc.3_conv");
        if (dbg && i == 0) output(gf, x, "d_l0_conv");
        x = ggml_add(g, x, ggml_scale(g, e.ffn(x, L.ff2_norm, L.ff2_gate_up, L.ff2_gate_up_b, L.ff2_gate, L.ff2_gate_b, L.ff2_up,
                                               L.ff2_up_b, L.ff2_down, L.ff2_down_b), s));
        core_sched_prof::section(x, "enc.4_ff2");
        if (dbg && i == 0) output(gf, x, "d_l0_ff2");
        // The heads branch off block outputs, before enc_out_norm. With heads set, ctc_layer must
        // be below m.enc.size(), as must wb_layer when want_wb is set, because the read-back
        // expects these tensors in the graph.
        if (heads && static_cast<uint32_t>(i) == h.ctc_layer) output(gf, linear(g, m.ctc_w, x, m.ctc_b), "ctc_logits");
        if (heads && static_cast<uint32_t>(i) == h.wb_layer) output(gf, e.word_boundaries(x, in, T), "wb_logits");
        if (dbg) {
            char name[32];
            std::snprintf(name, sizeof name, "d_blk_%d", i);
            output(gf, x, name);
        }
    }
    output(gf, e.rms(x, m.enc_out_norm), "enc_out");

    bool ok = cohere_v2_alloc_graph(ctx, gf, "encoder");
    if (ok) {
        ggml_backend_tensor_set(in, mel, 0, static_cast<size_t>(h.n_mels) * T * sizeof(float));
        std::vector<int32_t> p(Tp);
        for (int i = 0; i < Tp; ++i) p[i] = i;
        ggml_backend_tensor_set(pos, p.data(), 0, p.size() * sizeof(int32_t));
        if (core_sched_prof::compute(ctx->sched, gf, "encoder", nullptr) != GGML_STATUS_SUCCESS) {
            std::fprintf(stderr, "%s: %s compute failed\n", kWho, "encoder");
            ok = false;
        }
    }
    if (ok) {
        read(ggml_graph_get_tensor(gf, "enc_out"), out.enc);
        out.frames = Tp;
        if (heads) {
            ggml_tensor * ctc = ggml_graph_get_tensor(gf, "ctc_logits");
            read(ctc, out.ctc);
            out.ctc_classes = static_cast<int>(ctc->ne[0]);
            // want_wb decides only about the copy; the head is part of the graph whenever heads is
            // set.
            if (want_wb) read(ggml_graph_get_tensor(gf, "wb_logits"), out.wb);
        }
        // Slots 0 to 4 take the fixed names and slot 5 + n the output of block n, so slot 7 reads
        // d_blk_2. Null slots and names not in the graph are skipped; a given buffer must hold
        // ggml_nbytes of its tensor.
        for (int i = 0; dbg && i < n_debug; ++i) {
            if (!debug[i]) continue;
            char name[32];
            static const char * fixed[] = {"d_pre", "d_l0_ff1", "d_l0_attn", "d_l0_conv", "d_l0_ff2"};
            if (i < 5) {
                std::snprintf(name, sizeof name, "%s", fixed[i]);
            } else {
                std::snprintf(name, sizeof name, "d_blk_%d", i - 5);
            }
            ggml_tensor * t = ggml_graph_get_tensor(gf, name);
            if (t) ggml_backend_tensor_get(t, debug[i], 0, ggml_nbytes(t));
        }
    }
    ggml_free(g);
    return ok;
}

// Runs one linear layer over ready encoder features as a small graph of its own. in must hold
// frames × enc_d_model floats, and bias may be null. An empty result stands for no frames, no
// weight, or a failed allocation or compute.
std::vector<float> cohere_v2_run_head(cohere_v2_context * ctx, const float * in, int frames, ggml_tensor * weight,
                                      ggml_tensor * bias, const char * name) {
    std::vector<float> out;
    if (frames < 1 || !weight) return out;
    ggml_context * g = cohere_v2_graph_context(ctx);
    ggml_cgraph * gf = cohere_v2_new_graph(g);
    ggml_tensor * x = cohere_v2_input(ggml_new_tensor_2d(g, GGML_TYPE_F32, ctx->model.hp.enc_d_model, frames), "in");
    ggml_tensor * y = linear(g, weight, x, bias);
    output(gf, y, "out");
    if (cohere_v2_alloc_graph(ctx, gf, name)) {
        ggml_backend_tensor_set(x, in, 0, ggml_nbytes(x));
        if (core_sched_prof::compute(ctx->sched, gf, name, nullptr) == GGML_STATUS_SUCCESS) {
            read(y, out);
        } else {
            std::fprintf(stderr, "%s: %s compute failed\n", kWho, name);
        }
    }
    ggml_free(g);
    return out;
}
