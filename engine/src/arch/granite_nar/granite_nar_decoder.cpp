// The granite_nar text decoder as one ggml graph: a Granite-style decoder
// (RMS norms, rotary grouped-query attention, gated SiLU feed-forward, the
// embedding, attention and residual multipliers) run once and without a mask
// over the audio embeddings followed by the slotted text. Its output head is
// the token embedding table; only the text positions are scored.
#include <algorithm>

#include "arch/granite_nar/granite_nar.h"
#include "arch/kit/new_graph.h"
#include "blocks/graph_util.h"
#include "blocks/heads_attention.h"
#include "core/log.h"
#include "debug/transcribe_debug.h"

namespace transcribe::granite_nar {

namespace {

using blocks::input;

ggml_tensor * rms(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, float eps) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), w);
}

ggml_tensor * rope(ggml_context * ctx, ggml_tensor * x, ggml_tensor * pos, const GraniteNarHParams & hp) {
    return ggml_rope_ext(ctx, x, pos, nullptr, hp.dec_head_dim, GGML_ROPE_TYPE_NEOX, hp.dec_max_position_embeddings,
                         hp.dec_rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
}

// Bidirectional attention over N positions: [Aq, N].
ggml_tensor * attention(ggml_context * ctx, ggml_tensor * Q, ggml_tensor * K, ggml_tensor * V,
                        const GraniteNarHParams & hp, int32_t N, bool flash) {
    const int32_t dh = hp.dec_head_dim, hq = hp.dec_n_heads;
    const float scale = hp.dec_attention_multiplier;
    ggml_tensor * q = ggml_permute(ctx, Q, 0, 2, 1, 3);  // [dh, N, hq]
    ggml_tensor * k = ggml_permute(ctx, K, 0, 2, 1, 3);  // [dh, N, hkv]
    ggml_tensor * v = ggml_permute(ctx, V, 0, 2, 1, 3);
    if (flash) {
        ggml_tensor * o = ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f);  // [dh, hq, N]
        ggml_prec_set_acc(o, GGML_PREC_F32);
        return ggml_reshape_2d(ctx, o, int64_t(dh) * hq, N);
    }
    // Query head h reads key-value head h / (hq / hkv): the broadcast of the
    // matrix product over the head axis.
    ggml_tensor * scores = blocks::matmul(ctx, ggml_cont(ctx, k), ggml_cont(ctx, q));  // [N key, N query, hq]
    ggml_tensor * probs = ggml_soft_max_ext(ctx, scores, nullptr, scale, 0.0f);
    ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, V, 1, 2, 0, 3));  // [N, dh, hkv]
    ggml_tensor * o = blocks::matmul(ctx, vt, probs);                    // [dh, N, hq]
    o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));                // [dh, hq, N]
    return ggml_reshape_2d(ctx, o, int64_t(dh) * hq, N);
}

}  // namespace

GraniteNarDecoderGraph build_forward_graph(ggml_context * ctx, const GraniteNarWeights & w,
                                           const GraniteNarHParams & hp, int32_t n_audio, int32_t n_text, bool flash,
                                           bool want_logits) {
    GraniteNarDecoderGraph g;
    // 1.
    if (!ctx || n_audio < 1 || n_text < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite_nar decoder: invalid (n_audio=%d, n_text=%d)", n_audio, n_text);
        return g;
    }
    const int32_t Hd = hp.dec_hidden, N = n_audio + n_text, dh = hp.dec_head_dim;
    const float eps = hp.dec_rms_norm_eps, res = hp.dec_residual_multiplier;
    g.n_audio = n_audio;
    g.n_text = n_text;
    g.n_total = N;
    // 2.
    g.audio_in = input(ctx, GGML_TYPE_F32, "dec.audio_in", Hd, n_audio);
    g.text_ids = input(ctx, GGML_TYPE_I32, "dec.text_ids", n_text);
    g.positions = input(ctx, GGML_TYPE_I32, "dec.positions", N);
    ggml_cgraph * graph = kit::new_graph(ctx, k_decoder_nodes, "granite_nar decoder: ggml_new_graph_custom failed");
    if (!graph) return g;
    // 3, 4.
    ggml_tensor * text = ggml_get_rows(ctx, w.token_embd, g.text_ids);
    if (text->type != GGML_TYPE_F32) text = ggml_cast(ctx, text, GGML_TYPE_F32);
    g.flat_embeds = ggml_concat(ctx, g.audio_in, text, 1);
    ggml_set_name(g.flat_embeds, "dec.flat_embeds");
    debug::mark_tensor_for_dump(g.flat_embeds);
    ggml_tensor * x = ggml_scale(ctx, g.flat_embeds, hp.dec_embedding_multiplier);
    // 5.
    for (const GraniteNarDecBlock & b : w.dec) {
        ggml_tensor * h = rms(ctx, x, b.norm_attn, eps);
        ggml_tensor * Q = ggml_reshape_3d(ctx, blocks::matmul(ctx, b.q, h), dh, hp.dec_n_heads, N);
        ggml_tensor * K = ggml_reshape_3d(ctx, blocks::matmul(ctx, b.k, h), dh, hp.dec_n_kv_heads, N);
        ggml_tensor * V = ggml_reshape_3d(ctx, blocks::matmul(ctx, b.v, h), dh, hp.dec_n_kv_heads, N);
        Q = rope(ctx, Q, g.positions, hp);
        K = rope(ctx, K, g.positions, hp);
        ggml_tensor * a = attention(ctx, Q, K, V, hp, N, flash);
        x = ggml_add(ctx, x, ggml_scale(ctx, blocks::matmul(ctx, b.o, a), res));
        h = rms(ctx, x, b.norm_ffn, eps);
        ggml_tensor * f = ggml_mul(ctx, ggml_silu(ctx, blocks::matmul(ctx, b.gate, h)), blocks::matmul(ctx, b.up, h));
        x = ggml_add(ctx, x, ggml_scale(ctx, blocks::matmul(ctx, b.down, f), res));
    }
    // 6.
    ggml_tensor * h = rms(ctx, x, w.output_norm, eps);
    h = ggml_cont(ctx, ggml_view_2d(ctx, h, Hd, n_text, h->nb[1], size_t(n_audio) * h->nb[1]));
    if (want_logits) {
        // 7.
        ggml_tensor * logits = blocks::matmul(ctx, w.token_embd, h);
        if (hp.dec_logits_scaling > 0.0f && hp.dec_logits_scaling != 1.0f) {
            logits = ggml_scale(ctx, logits, 1.0f / hp.dec_logits_scaling);
        }
        ggml_set_name(logits, "dec.text_logits");
        ggml_set_output(logits);
        debug::mark_tensor_for_dump(logits);
        g.text_logits = logits;
        ggml_build_forward_expand(graph, logits);
    } else {
        // 8. The argmax on the device, in runs of up to 256 positions.
        for (int32_t off = 0; off < n_text; off += k_argmax_run) {
            const int32_t len = std::min(k_argmax_run, n_text - off);
            ggml_tensor * run = ggml_view_2d(ctx, h, Hd, len, h->nb[1], size_t(off) * h->nb[1]);
            ggml_tensor * ids = ggml_argmax(ctx, blocks::matmul(ctx, w.token_embd, run));
            ggml_set_output(ids);
            g.argmax_ids.push_back(ids);
            ggml_build_forward_expand(graph, ids);
        }
    }
    // 9.
    ggml_build_forward_expand(graph, g.flat_embeds);
    g.graph = graph;
    return g;
}

}  // namespace transcribe::granite_nar
