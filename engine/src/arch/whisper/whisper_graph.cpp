// The whisper graphs: the encoder, the decoder over a whole sequence, the
// cross-attention writer, the decoder over new tokens with the cache, the
// reusable one-token step, and the batched writer and step.
#include <cmath>
#include <cstdio>

#include "arch/encdec/step_attention.h"
#include "arch/whisper/whisper.h"
#include "arch/kit/block_dumps.h"
#include "arch/kit/new_graph.h"
#include "blocks/conformer.h"
#include "blocks/conv.h"
#include "blocks/graph_util.h"
#include "blocks/heads_attention.h"
#include "core/log.h"
#include "debug/transcribe_debug.h"
#include "blocks/step_products.h"
#include "runtime/gelu_erf.h"

namespace transcribe::whisper {

namespace {

using blocks::input;

ggml_tensor * named(ggml_tensor * t, const char * name) { return conformer::named(t, name); }

using kit::dump_mark;

ggml_tensor * norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b) {
    return conformer::layer_norm(ctx, x, w, b);
}

ggml_tensor * linear(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x, ggml_tensor * b) {
    return blocks::linear(ctx, w, x, b);
}

// [d, n] -> [hd, n, H] view of the heads.
ggml_tensor * heads(ggml_context * ctx, ggml_tensor * x, int32_t hd, int32_t H) {
    const int64_t n = x->ne[1];
    // The reshape cuts each column of d values into H runs of hd, and the permute then swaps the
    // head and position axes. The result is a view whose memory is not contiguous, so code that
    // needs packed data must call ggml_cont on it.
    return ggml_permute(ctx, ggml_reshape_3d(ctx, x, hd, H, n), 0, 2, 1, 3);
}

// Layer l's [hd, n, H] view of a cache tensor whose layer block holds `rows`
// positions of d values.
ggml_tensor * cache_heads(ggml_context * ctx, ggml_tensor * cache, int32_t hd, int32_t H, int64_t n, int64_t rows,
                          int32_t layer) {
    // No data moves: the strides alone split the heads. Positions lie a full row apart and heads
    // hd elements apart within a row. With hd 64, H 8 and F16 a row is 1024 bytes and a head step
    // 128, and layer 2 of a cache with 448 rows starts at 1024 * 448 * 2 = 917504. n may be
    // smaller than rows, but the layer offset must use rows.
    const size_t es = ggml_element_size(cache);
    const size_t row = static_cast<size_t>(hd) * static_cast<size_t>(H) * es;
    return ggml_view_3d(ctx, cache, hd, n, H, row, static_cast<size_t>(hd) * es,
                        row * static_cast<size_t>(rows) * static_cast<size_t>(layer));
}

ggml_tensor * ffn(ggml_context * ctx, ggml_tensor * x, ggml_tensor * fc1, ggml_tensor * fc1_b, ggml_tensor * fc2,
                  ggml_tensor * fc2_b, bool cpu_gelu) {
    ggml_tensor * h = gelu_erf(ctx, linear(ctx, fc1, x, fc1_b), cpu_gelu);
    return linear(ctx, fc2, h, fc2_b);
}

// Null passes through, so an optional mask stays optional. The host fills plain floats and the
// graph converts them.
ggml_tensor * f16_mask(ggml_context * ctx, ggml_tensor * m) { return m ? ggml_cast(ctx, m, GGML_TYPE_F16) : nullptr; }

// One stem convolution over time (padding 1) and GELU: x [C, n_in] -> [d, n_out].
ggml_tensor * conv_gelu(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b, int stride,
                        int64_t n_out, bool cpu_gelu) {
    // The output width is taken from the bias length. n_out is not computed here: the caller must
    // pass the length the convolution really yields, or the reshape below fails on the element
    // count.
    const int64_t C = x->ne[0], n_in = x->ne[1], d = ggml_nelements(b);
    // The transpose is only a view, and a reshape needs contiguous memory, hence the copy.
    ggml_tensor * t = ggml_cont(ctx, ggml_transpose(ctx, x));  // [n_in, C]
    t = conformer::conv_1d_f32(ctx, w, ggml_reshape_3d(ctx, t, n_in, C, 1), stride, 1, 1);
    // As [1, d] the bias broadcasts over the time axis, adding one value per channel.
    t = ggml_add(ctx, ggml_reshape_2d(ctx, t, n_out, d), ggml_reshape_2d(ctx, b, 1, d));
    t = gelu_erf(ctx, t, cpu_gelu);
    return ggml_cont(ctx, ggml_transpose(ctx, t));  // [d, n_out]
}

// Length of one layer's cross block, in positions. The writer and the readers must take it from
// here alike; for 1500 frames in a cache padded to 1536 it is 1536, and without a recorded stride
// the blocks are packed at T_enc.
int32_t cross_len(const WhisperKvCache & cache, int32_t T_enc) {
    return cache.cross_stride > 0 ? cache.cross_stride : T_enc;
}

}  // namespace

// Rounds the key count up to a multiple of P, which must be a power of two for the bit mask to
// work, and caps it at n_ctx. With P 32 and n_ctx 448, 5 gives 32 and 33 gives 64; with n_ctx 40,
// 33 gives 40. Nearby lengths thus share one width, and the caller has to mask the extra keys.
int32_t padded_key_width(int32_t n_kv, int32_t P, int32_t n_ctx) {
    if (P < 2) return n_kv;
    int32_t W = (n_kv + P - 1) & -P;
    if (W < P) W = P;
    if (W > n_ctx) W = n_ctx;
    return W;
}

// ---------------------------------------------------------------- attention sub-layers

ggml_tensor * mha_decoder(ggml_context * ctx, ggml_tensor * x, ggml_tensor * kv_source, ggml_tensor * mask,
                          ggml_tensor * wq, ggml_tensor * bq, ggml_tensor * wk, ggml_tensor * wv, ggml_tensor * bv,
                          ggml_tensor * wo, ggml_tensor * bo, int32_t H, int32_t d, bool flash) {
    const int32_t hd = d / H;
    // Without a source the input attends to itself, as in the encoder and the decoder's
    // self-attention. With one, only the queries come from x, which makes it cross-attention.
    ggml_tensor * src = kv_source ? kv_source : x;
    ggml_tensor * q = heads(ctx, linear(ctx, wq, x, bq), hd, H);
    ggml_tensor * k = heads(ctx, blocks::matmul(ctx, wk, src), hd, H);
    ggml_tensor * v = heads(ctx, linear(ctx, wv, src, bv), hd, H);
    // The heads are permuted views, so the flash path gets packed copies of them.
    if (flash) {
        q = ggml_cont(ctx, q);
        k = ggml_cont(ctx, k);
        v = ggml_cont(ctx, v);
    }
    ggml_tensor * att = blocks::attend_heads(ctx, q, k, v, mask, flash);
    // The length comes from x, not from the source: attention yields one column per query, however
    // many keys there are.
    return linear(ctx, wo, ggml_reshape_2d(ctx, att, d, x->ne[1]), bo);
}

// Computes only the queries. Keys and values must already have been written to the cache by the
// cross writer, which is why the decoder can run many steps for one encoder output.
ggml_tensor * mha_cross_cached(ggml_context * ctx, ggml_tensor * x, const WhisperKvCache & cache,
                               ggml_tensor * cross_mask, ggml_tensor * wq, ggml_tensor * bq, ggml_tensor * wo,
                               ggml_tensor * bo, int32_t H, int32_t d, int32_t layer, int32_t T_enc, bool flash) {
    const int32_t hd = d / H;
    const int32_t S = cross_len(cache, T_enc);
    ggml_tensor * q = heads(ctx, linear(ctx, wq, x, bq), hd, H);
    // Views the whole block of S positions, padding included. When T_enc is smaller than S, the
    // caller has to pass a cross mask that hides the rest.
    ggml_tensor * k = cache_heads(ctx, cache.cross_k, hd, H, S, S, layer);
    ggml_tensor * v = cache_heads(ctx, cache.cross_v, hd, H, S, S, layer);
    ggml_tensor * att = blocks::attend_heads(ctx, q, k, v, cross_mask, flash);
    return linear(ctx, wo, ggml_reshape_2d(ctx, att, d, x->ne[1]), bo);
}

// ---------------------------------------------------------------- encoder

WhisperEncoderGraph build_encoder_graph(ggml_context * ctx, const WhisperWeights & w, const WhisperHParams & hp,
                                        int32_t n, bool flash, const char * backend_name, bool cpu_gelu) {
    (void)backend_name;  // the graph is the same on every back end
    // Failures are reported through this object: an early return hands it back without a graph,
    // and the encoder run tests g.graph and g.out instead of a status.
    WhisperEncoderGraph g;
    if (!ctx || n <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void *>(ctx), n);
        return g;
    }
    if (n % 2 != 0) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "whisper encoder: n_mel_frames=%d must be even (stride-2 conv2 would produce fractional T_enc)", n);
        return g;
    }
    // The second convolution has stride 2, so 3000 mel frames become 1500 positions. The learned
    // position table has max_source_positions columns, which is why a longer window is refused.
    const int32_t T = n / 2;
    if (T > hp.encoder.max_source_positions) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper encoder: T_enc=%d exceeds max_source_positions=%d", T,
                hp.encoder.max_source_positions);
        return g;
    }
    const bool dumps = debug::enabled();
    const int32_t M = hp.encoder.num_mel_bins;
    const int32_t d = hp.encoder.d_model;
    const int32_t H = hp.encoder.n_heads;

    // 1. Mel frames in, [M, n] (each frame's bins consecutive).
    g.mel = dump_mark(input(ctx, GGML_TYPE_F32, "enc.mel.in", M, n), dumps);

    // 2. Two convolutions over time, each followed by GELU: [M, n] -> [d, n] -> [d, T].
    ggml_tensor * x = conv_gelu(ctx, g.mel, w.conv0_w, w.conv0_b, 1, n, cpu_gelu);
    g.conv1 = dump_mark(named(x, "enc.conv1.out"), dumps);
    x = conv_gelu(ctx, x, w.conv1_w, w.conv1_b, 2, T, cpu_gelu);
    g.conv2 = dump_mark(named(x, "enc.conv2.out"), dumps);

    // 3. Learned positions.
    ggml_tensor * pos = w.enc_pos_emb;
    // A shorter window takes the first T columns of the table, so its positions still count from
    // 0.
    if (T != hp.encoder.max_source_positions) pos = ggml_view_2d(ctx, w.enc_pos_emb, d, T, w.enc_pos_emb->nb[1], 0);
    // Marked only when it is a view. The full table is a model weight and not a tensor of this
    // graph.
    g.pos_emb = dump_mark(named(pos, "enc.pos_emb"), dumps && pos != w.enc_pos_emb);
    x = ggml_add(ctx, x, pos);
    g.embed = dump_mark(named(x, "enc.embed.out"), dumps);

    // 4. Pre-norm transformer blocks.
    char name[64];
    for (size_t l = 0; l < w.enc.size(); ++l) {
        const WhisperEncBlock & b = w.enc[l];
        // The norm feeds only the sub-layer, while the residual adds the input as it was before
        // the norm. The feed-forward part below follows the same pattern.
        ggml_tensor * a = norm(ctx, x, b.norm_attn_w, b.norm_attn_b);
        x = ggml_add(ctx, x,
                     mha_decoder(ctx, a, nullptr, nullptr, b.q_w, b.q_b, b.k_w, b.v_w, b.v_b, b.out_w, b.out_b, H, d,
                                 flash));
        ggml_tensor * f = norm(ctx, x, b.norm_ffn_w, b.norm_ffn_b);
        x = ggml_add(ctx, x, ffn(ctx, f, b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b, cpu_gelu));
        std::snprintf(name, sizeof name, "enc.block.%zu.out", l);
        g.blocks.push_back(dump_mark(named(x, name), dumps));
    }
    if (!g.blocks.empty()) {
        g.first_block = g.blocks.front();
        g.last_block = g.blocks.back();
    }

    // 5. Final norm.
    x = named(norm(ctx, x, w.enc_final_norm_w, w.enc_final_norm_b), "enc.final");
    // Keeps the allocator from giving this memory to another node, since the result is read after
    // the graph is built.
    ggml_set_output(x);
    g.out = dump_mark(x, dumps);

    // The capacity has to leave room beyond the nodes built here, because the encoder run appends
    // its copy into the session buffer to this same graph.
    g.graph = kit::new_graph(ctx, 8192, "whisper encoder: ggml_new_graph_custom failed");
    if (!g.graph) return g;
    ggml_build_forward_expand(g.graph, g.out);
    if (dumps) {
        for (ggml_tensor * t : {g.conv1, g.conv2, g.embed}) ggml_build_forward_expand(g.graph, t);
    }
    return g;
}

// ---------------------------------------------------------------- decoder without cache

WhisperDecoderGraph build_decoder_prefill_graph(ggml_context * ctx, const WhisperWeights & w,
                                                const WhisperHParams & hp, int32_t s, int32_t T_enc, bool flash,
                                                bool cpu_gelu) {
    WhisperDecoderGraph g;
    if (!ctx || s <= 0 || T_enc <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper decoder: invalid arg (ctx=%p, seq_len=%d, T_enc=%d)",
                static_cast<void *>(ctx), s, T_enc);
        return g;
    }
    // Positions are looked up in a learned table, so a sequence longer than the table has no
    // embeddings to add.
    if (s > hp.decoder.max_target_positions) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper decoder: seq_len=%d exceeds max_target_positions=%d", s,
                hp.decoder.max_target_positions);
        return g;
    }
    const bool dumps = debug::enabled();
    const int32_t d = hp.decoder.d_model;
    const int32_t H = hp.decoder.n_heads;

    g.tokens = input(ctx, GGML_TYPE_I32, "dec.token_ids", s);
    g.encoder_out = input(ctx, GGML_TYPE_F32, "dec.encoder_out", d, T_enc);
    ggml_tensor * mask = nullptr;
    // A single token can only attend to itself, so no mask input exists then and callers must
    // check g.causal_mask before filling it.
    if (s >= 2) {
        g.causal_mask = input(ctx, GGML_TYPE_F32, "dec.causal_mask", s, s);
        mask = f16_mask(ctx, g.causal_mask);
    }
    g.token_emb = dump_mark(named(ggml_get_rows(ctx, w.token_embd, g.tokens), "dec.token_emb"), dumps);
    ggml_tensor * pos = w.dec_pos_emb;
    // This graph has no position input: the sequence starts at 0 and takes the first s columns of
    // the table.
    if (s != hp.decoder.max_target_positions) pos = ggml_view_2d(ctx, w.dec_pos_emb, d, s, w.dec_pos_emb->nb[1], 0);
    g.pos_emb = dump_mark(named(pos, "dec.pos_emb"), dumps && pos != w.dec_pos_emb);
    ggml_tensor * x = dump_mark(named(ggml_add(ctx, g.token_emb, pos), "dec.embed_sum"), dumps);
    g.embed_sum = x;

    char name[64];
    for (size_t l = 0; l < w.dec.size(); ++l) {
        const WhisperDecBlock & b = w.dec[l];
        ggml_tensor * a = norm(ctx, x, b.norm_self_w, b.norm_self_b);
        x = ggml_add(ctx, x,
                     mha_decoder(ctx, a, nullptr, mask, b.self_q_w, b.self_q_b, b.self_k_w, b.self_v_w, b.self_v_b,
                                 b.self_out_w, b.self_out_b, H, d, flash));
        ggml_tensor * c = norm(ctx, x, b.norm_cross_w, b.norm_cross_b);
        // Cross keys and values are computed afresh from the uploaded encoder output in each
        // block, so this graph neither reads nor writes a cache.
        x = ggml_add(ctx, x,
                     mha_decoder(ctx, c, g.encoder_out, nullptr, b.cross_q_w, b.cross_q_b, b.cross_k_w, b.cross_v_w,
                                 b.cross_v_b, b.cross_out_w, b.cross_out_b, H, d, flash));
        ggml_tensor * f = norm(ctx, x, b.norm_ffn_w, b.norm_ffn_b);
        x = ggml_add(ctx, x, ffn(ctx, f, b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b, cpu_gelu));
        std::snprintf(name, sizeof name, "dec.block.%zu.out", l);
        g.blocks.push_back(dump_mark(named(x, name), dumps));
    }
    g.before_head = dump_mark(named(norm(ctx, x, w.dec_final_norm_w, w.dec_final_norm_b), "dec.out_before_head"), dumps);
    // The token embedding also serves as the output matrix: multiplied with [d, s] it gives one
    // row of vocabulary scores for each position.
    g.logits_raw = dump_mark(named(blocks::matmul(ctx, w.token_embd, g.before_head), "dec.logits_raw"), dumps);
    // Softmax runs over the first axis, so each position is normalised over the vocabulary by
    // itself.
    g.logits = named(ggml_log(ctx, ggml_soft_max(ctx, g.logits_raw)), "dec.logits");
    ggml_set_output(g.logits);
    g.out = g.logits;

    g.graph = kit::new_graph(ctx, 8192, "whisper decoder: ggml_new_graph_custom failed");
    if (!g.graph) return g;
    // The raw logits are read as well (language detection).
    ggml_set_output(g.logits_raw);
    ggml_build_forward_expand(g.graph, g.logits_raw);
    ggml_build_forward_expand(g.graph, g.out);
    return g;
}

// ---------------------------------------------------------------- cross writers

WhisperDecoderGraph build_cross_kv_graph(ggml_context * ctx, const WhisperWeights & w, const WhisperHParams & hp,
                                         const WhisperKvCache & cache, ggml_tensor * encoder_out, int32_t T_enc) {
    WhisperDecoderGraph g;
    if (!ctx || !encoder_out || T_enc <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper cross_kv: invalid arg (ctx=%p, encoder_out=%p, T_enc=%d)",
                static_cast<void *>(ctx), static_cast<void *>(encoder_out), T_enc);
        return g;
    }
    const int32_t d = hp.decoder.d_model;
    // A view of the given device tensor, so nothing has to be uploaded for this graph. The name
    // goes on the view and leaves the buffer's own name alone.
    g.encoder_out = named(ggml_view_2d(ctx, encoder_out, d, T_enc, encoder_out->nb[1], 0), "dec.encoder_out");
    g.graph = kit::new_graph(ctx, 4096, "whisper cross_kv: ggml_new_graph_custom failed");
    if (!g.graph) return g;
    // Layers start S positions apart although only T_enc are written. With T_enc 1500, S 1536, d
    // 512 and F16, layer 1 starts at byte 1536 * 512 * 2 = 1572864, and 36 positions at the end of
    // each block are left as they were. Readers mask them.
    const int64_t S = cross_len(cache, T_enc);
    const size_t es = ggml_element_size(cache.cross_k);
    const int64_t count = int64_t(d) * T_enc;
    for (size_t l = 0; l < w.dec.size(); ++l) {
        const size_t off = static_cast<size_t>(l) * static_cast<size_t>(S) * static_cast<size_t>(d) * es;
        ggml_tensor * k = blocks::matmul(ctx, w.dec[l].cross_k_w, g.encoder_out);
        ggml_tensor * v = linear(ctx, w.dec[l].cross_v_w, g.encoder_out, w.dec[l].cross_v_b);
        // The flat view holds as many elements as the product, frame after frame, which is the
        // order cache_heads expects. The copy also converts to the cache's element type.
        ggml_build_forward_expand(g.graph, ggml_cpy(ctx, k, ggml_view_1d(ctx, cache.cross_k, count, off)));
        ggml_build_forward_expand(g.graph, ggml_cpy(ctx, v, ggml_view_1d(ctx, cache.cross_v, count, off)));
    }
    return g;
}

WhisperDecoderGraph build_cross_kv_graph_batched(ggml_context * ctx, const WhisperWeights & w,
                                                 const WhisperHParams & hp, const WhisperKvCache & cache, int32_t T,
                                                 int32_t B) {
    WhisperDecoderGraph g;
    if (!ctx || T <= 0 || B <= 0) return g;
    const int32_t d = hp.decoder.d_model;
    // Here the encoder output is an input of the graph, one [d, T] slice for each sequence, which
    // the caller fills after allocation.
    g.encoder_out = input(ctx, GGML_TYPE_F32, "dec.encoder_out", d, T, B);
    g.graph = ggml_new_graph_custom(ctx, 8192, false);
    if (!g.graph) return WhisperDecoderGraph{};
    const size_t es = ggml_element_size(cache.cross_k);
    const size_t row = static_cast<size_t>(d) * es;
    const size_t seq = row * static_cast<size_t>(T);
    for (size_t l = 0; l < w.dec.size(); ++l) {
        // Blocks are ordered by layer, then sequence, then frame. The batched step computes the
        // same offset from its C, so its C and B must equal the T and B used here.
        const size_t off = l * seq * static_cast<size_t>(B);
        ggml_tensor * k = blocks::matmul(ctx, w.dec[l].cross_k_w, g.encoder_out);
        ggml_tensor * v = linear(ctx, w.dec[l].cross_v_w, g.encoder_out, w.dec[l].cross_v_b);
        ggml_build_forward_expand(g.graph, ggml_cpy(ctx, k, ggml_view_3d(ctx, cache.cross_k, d, T, B, row, seq, off)));
        ggml_build_forward_expand(g.graph, ggml_cpy(ctx, v, ggml_view_3d(ctx, cache.cross_v, d, T, B, row, seq, off)));
    }
    return g;
}

// ---------------------------------------------------------------- decoder with the cache

WhisperDecoderGraph build_decoder_graph_kv(ggml_context * ctx, const WhisperWeights & w, const WhisperHParams & hp,
                                           const WhisperKvCache & cache, int32_t n, int32_t n_past, int32_t T_enc,
                                           int32_t key_pad, bool raw_logits, bool flash, bool cpu_gelu) {
    WhisperDecoderGraph g;
    if (!ctx || n <= 0 || T_enc <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)",
                static_cast<void *>(ctx), n, T_enc);
        return g;
    }
    const int32_t n_kv = n_past + n;
    // The new tokens take rows n_past to n_kv - 1 of each layer's block. One row past n_ctx would
    // land in the next layer's first position.
    if (n_past < 0 || n_kv > cache.n_ctx) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper decoder_kv: n_kv=%d exceeds n_ctx=%d", n_kv, cache.n_ctx);
        return g;
    }
    // Intermediate values are dumped only for the pass that starts an empty cache.
    const bool dumps = debug::enabled() && n_past == 0;
    const int32_t d = hp.decoder.d_model;
    const int32_t H = hp.decoder.n_heads;
    const int32_t hd = d / H;
    // The attention reads W keys, which may be more than have been written. With n_past 0, n 4 and
    // a key_pad of 32, W is 32 and the mask is 32 wide by 4 tokens.
    const int32_t W = padded_key_width(n_kv, key_pad, cache.n_ctx);
    const int32_t S = cross_len(cache, T_enc);

    g.tokens = input(ctx, GGML_TYPE_I32, "dec.token_ids", n);
    g.positions = input(ctx, GGML_TYPE_I32, "dec.pos_ids", n);
    ggml_tensor * mask = nullptr;
    // One new token over exactly the written keys may see all of them, so no mask is needed.
    // Several tokens need one to hide later ones, and a padded width needs one to hide unwritten
    // rows.
    if (n > 1 || W > n_kv) {
        g.causal_mask = input(ctx, GGML_TYPE_F32, "dec.causal_mask", W, n);
        mask = f16_mask(ctx, g.causal_mask);
    }
    ggml_tensor * cmask = nullptr;
    // Needed when the cross block is padded, as with 1500 frames in 1536 positions.
    if (T_enc < S) {
        g.cross_mask = input(ctx, GGML_TYPE_F32, "dec.cross_mask", S, n);
        cmask = f16_mask(ctx, g.cross_mask);
    }
    g.token_emb = dump_mark(named(ggml_get_rows(ctx, w.token_embd, g.tokens), "dec.token_emb"), dumps);
    // Positions are an input because the new tokens do not start at 0: the caller has to supply
    // indices that continue from n_past.
    g.pos_emb = dump_mark(named(ggml_get_rows(ctx, w.dec_pos_emb, g.positions), "dec.pos_emb"), dumps);
    ggml_tensor * x = dump_mark(named(ggml_add(ctx, g.token_emb, g.pos_emb), "dec.embed_sum"), dumps);
    g.embed_sum = x;

    g.graph = kit::new_graph(ctx, 8192, "whisper decoder_kv: ggml_new_graph_custom failed");
    if (!g.graph) return WhisperDecoderGraph{};
    const size_t es = ggml_element_size(cache.self_k);
    char name[64];
    for (size_t l = 0; l < w.dec.size(); ++l) {
        const WhisperDecBlock & b = w.dec[l];
        const int32_t layer = static_cast<int32_t>(l);
        ggml_tensor * a = norm(ctx, x, b.norm_self_w, b.norm_self_b);
        ggml_tensor * q = heads(ctx, linear(ctx, b.self_q_w, a, b.self_q_b), hd, H);
        ggml_tensor * k = blocks::matmul(ctx, b.self_k_w, a);
        ggml_tensor * v = linear(ctx, b.self_v_w, a, b.self_v_b);
        // Skips l whole layer blocks and the rows already filled. For layer 1 with n_ctx 448,
        // n_past 4, d 512 and F16 this is 452 * 1024 = 462848 bytes.
        const size_t off = (l * static_cast<size_t>(cache.n_ctx) + static_cast<size_t>(n_past)) * d * es;
        // The writes enter the graph before the attention that reads them.
        ggml_build_forward_expand(g.graph, ggml_cpy(ctx, k, ggml_view_1d(ctx, cache.self_k, int64_t(d) * n, off)));
        ggml_build_forward_expand(g.graph, ggml_cpy(ctx, v, ggml_view_1d(ctx, cache.self_v, int64_t(d) * n, off)));
        // These views refer to the cache tensor and not to the copy nodes, so no edge of the graph
        // ties the read to the write. Only the order in which nodes were added does, and moving
        // the copies below the attention would make it read old rows.
        ggml_tensor * K = cache_heads(ctx, cache.self_k, hd, H, W, cache.n_ctx, layer);
        ggml_tensor * V = cache_heads(ctx, cache.self_v, hd, H, W, cache.n_ctx, layer);
        ggml_tensor * att = blocks::attend_heads(ctx, q, K, V, mask, flash);
        x = ggml_add(ctx, x, linear(ctx, b.self_out_w, ggml_reshape_2d(ctx, att, d, n), b.self_out_b));
        ggml_tensor * c = norm(ctx, x, b.norm_cross_w, b.norm_cross_b);
        x = ggml_add(ctx, x,
                     mha_cross_cached(ctx, c, cache, cmask, b.cross_q_w, b.cross_q_b, b.cross_out_w, b.cross_out_b, H,
                                      d, layer, T_enc, flash));
        ggml_tensor * f = norm(ctx, x, b.norm_ffn_w, b.norm_ffn_b);
        x = ggml_add(ctx, x, ffn(ctx, f, b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b, cpu_gelu));
        std::snprintf(name, sizeof name, "dec.block.%zu.out", l);
        g.blocks.push_back(dump_mark(named(x, name), dumps));
    }
    g.before_head = dump_mark(named(norm(ctx, x, w.dec_final_norm_w, w.dec_final_norm_b), "dec.out_before_head"), dumps);
    g.logits_raw = dump_mark(named(blocks::matmul(ctx, w.token_embd, g.before_head), "dec.logits_raw"), dumps);
    ggml_set_output(g.logits_raw);
    // Raw scores spare the softmax and the logarithm. In that case g.logits is not set, and g.out
    // is the member that is valid either way.
    if (raw_logits) {
        g.out = g.logits_raw;
    } else {
        g.logits = named(ggml_log(ctx, ggml_soft_max(ctx, g.logits_raw)), "dec.logits");
        ggml_set_output(g.logits);
        g.out = g.logits;
        ggml_build_forward_expand(g.graph, g.logits_raw);
    }
    ggml_build_forward_expand(g.graph, g.out);
    // Past the first pass these tensors were not marked for dumping, so their memory may be reused
    // during compute. Dropping the pointers keeps callers from reading them.
    if (n_past != 0) {
        g.token_emb = g.pos_emb = g.embed_sum = g.before_head = nullptr;
        g.blocks.clear();
    }
    return g;
}

// ---------------------------------------------------------------- one-token step

WhisperStepGraph build_step_graph(ggml_context * ctx, const WhisperWeights & w, const WhisperHParams & hp,
                                  const WhisperKvCache & cache, int32_t K, int32_t T_enc, bool flash, bool cpu_gelu,
                                  bool rows, const products::Paths & paths) {
    WhisperStepGraph g;
    if (!ctx || K <= 0 || T_enc <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper step: invalid arg (max_n_kv=%d, T_enc=%d)", K, T_enc);
        return g;
    }
    // K is the number of keys each step reads, fixed when the graph is built. It may be below
    // n_ctx but not above, since the views would then reach into the next layer.
    if (K > cache.n_ctx) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", K, cache.n_ctx);
        return g;
    }
    const int32_t d = hp.decoder.d_model;
    const int32_t H = hp.decoder.n_heads;
    const int32_t hd = d / H;
    const int32_t S = cross_len(cache, T_enc);
    // Token, position and cache row are inputs and not shapes or offsets, so one built graph can
    // serve step after step with only new values uploaded. A row index of K or more would be
    // written but not seen by the attention.
    g.token = input(ctx, GGML_TYPE_I32, "step.token_id", 1);
    g.position = input(ctx, GGML_TYPE_I32, "step.pos_id", 1);
    g.kv_idx = input(ctx, GGML_TYPE_I64, "step.kv_idx", 1);
    // The ggml attention reads all K keys, so the mask must hide those not yet written and has to
    // follow each step. The rows form is given the position instead and has no mask to fill. Being
    // F16 already, this mask needs no cast.
    if (!rows) g.mask = input(ctx, GGML_TYPE_F16, "step.mask", K, 1);
    ggml_tensor * cmask = nullptr;
    // The rows form views just the T_enc real frames, so only the other form can meet padding.
    if (T_enc < S && !rows) {
        g.cross_mask = input(ctx, GGML_TYPE_F32, "step.cross_mask", S, 1);
        // Uploaded once per graph: kept out of the allocator's reuse.
        ggml_set_output(g.cross_mask);
        cmask = f16_mask(ctx, g.cross_mask);
    }
    g.graph = kit::new_graph(ctx, 8192, "whisper step: ggml_new_graph_custom failed");
    if (!g.graph) return WhisperStepGraph{};
    ggml_tensor * x = ggml_add(ctx, ggml_get_rows(ctx, w.token_embd, g.token), ggml_get_rows(ctx, w.dec_pos_emb, g.position));
    const size_t es = ggml_element_size(cache.self_k);
    // The rows form (CPU) multiplies the weights where they lie, norm, bias
    // and residual in the same node (unless the paths keep ggml's products).
    blocks::StepProducts step_products(ctx, rows && paths.step_products, paths.q8);
    auto lin = [&](ggml_tensor * wt, ggml_tensor * in, ggml_tensor * bias, ggml_tensor * residual) {
        return step_products.linear(wt, in, bias, residual);
    };
    // Takes x before the norm together with the norm's weights. That is why the query, key and
    // value products below each pass the same norm weights rather than share one normed tensor.
    auto normed = [&](ggml_tensor * wt, ggml_tensor * in, ggml_tensor * gamma, ggml_tensor * beta, ggml_tensor * bias) {
        return step_products.normed(wt, in, gamma, beta, bias);
    };
    for (size_t l = 0; l < w.dec.size(); ++l) {
        const WhisperDecBlock & b = w.dec[l];
        const int32_t layer = static_cast<int32_t>(l);
        ggml_tensor * q = normed(b.self_q_w, x, b.norm_self_w, b.norm_self_b, b.self_q_b);
        ggml_tensor * k = normed(b.self_k_w, x, b.norm_self_w, b.norm_self_b, nullptr);
        ggml_tensor * v = normed(b.self_v_w, x, b.norm_self_w, b.norm_self_b, b.self_v_b);
        // Unlike in build_decoder_graph_kv there is no n_past in the offset: it points at the
        // start of the layer, and kv_idx picks the row when the graph runs.
        const size_t off = l * static_cast<size_t>(cache.n_ctx) * d * es;
        ggml_tensor * rows_k = ggml_view_2d(ctx, cache.self_k, d, cache.n_ctx, d * es, off);
        ggml_tensor * rows_v = ggml_view_2d(ctx, cache.self_v, d, cache.n_ctx, d * es, off);
        // Both writes are added before the attention for the same reason as in
        // build_decoder_graph_kv: the reads below view the cache directly and do not depend on
        // these nodes.
        ggml_build_forward_expand(g.graph, ggml_set_rows(ctx, rows_k, k, g.kv_idx));
        ggml_build_forward_expand(g.graph, ggml_set_rows(ctx, rows_v, v, g.kv_idx));
        ggml_tensor * att;
        if (rows) {
            // Keys and values are handed over as plain rows of d values, with no split into heads
            // in the view; H goes along for that.
            att = encdec::attention_over_rows(ctx, q, ggml_view_2d(ctx, cache.self_k, d, K, d * es, off),
                                              ggml_view_2d(ctx, cache.self_v, d, K, d * es, off), g.position, H);
        } else {
            ggml_tensor * Kv = cache_heads(ctx, cache.self_k, hd, H, K, cache.n_ctx, layer);
            ggml_tensor * Vv = cache_heads(ctx, cache.self_v, hd, H, K, cache.n_ctx, layer);
            att = blocks::attend_heads(ctx, heads(ctx, q, hd, H), Kv, Vv, g.mask, flash);
        }
        // The residual is an argument here, so x must not be added a second time.
        x = lin(b.self_out_w, ggml_reshape_2d(ctx, att, d, 1), b.self_out_b, x);
        if (rows) {
            // The encoder frames' rows of this layer: T_enc of the S the cache holds.
            const size_t coff = l * static_cast<size_t>(S) * d * ggml_element_size(cache.cross_k);
            const size_t crow = d * ggml_element_size(cache.cross_k);
            // No position is passed for the encoder frames, because the views already end at the
            // last real one. The offset still counts S rows for each layer, as the writer does.
            ggml_tensor * cross = encdec::attention_over_rows(
                ctx, normed(b.cross_q_w, x, b.norm_cross_w, b.norm_cross_b, b.cross_q_b),
                ggml_view_2d(ctx, cache.cross_k, d, T_enc, crow, coff),
                ggml_view_2d(ctx, cache.cross_v, d, T_enc, crow, coff), nullptr, H);
            x = lin(b.cross_out_w, cross, b.cross_out_b, x);
        } else {
            ggml_tensor * c = norm(ctx, x, b.norm_cross_w, b.norm_cross_b);
            x = ggml_add(ctx, x,
                         mha_cross_cached(ctx, c, cache, cmask, b.cross_q_w, b.cross_q_b, b.cross_out_w, b.cross_out_b,
                                          H, d, layer, T_enc, flash));
        }
        ggml_tensor * u = normed(b.fc1_w, x, b.norm_ffn_w, b.norm_ffn_b, b.fc1_b);
        x = lin(b.fc2_w, gelu_erf(ctx, u, cpu_gelu), b.fc2_b, x);
    }
    // The final norm and the product with the token embedding in one call. The result is raw
    // scores for one token, without softmax.
    g.logits = named(normed(w.token_embd, x, w.dec_final_norm_w, w.dec_final_norm_b, nullptr), "step.logits_raw");
    ggml_set_output(g.logits);
    ggml_build_forward_expand(g.graph, g.logits);
    // Records the key width the graph was built for; a longer sequence needs a graph with a larger
    // K.
    g.max_n_kv = K;
    return g;
}

WhisperBatchedStepGraph build_step_graph_batched(ggml_context * ctx, const WhisperWeights & w,
                                                 const WhisperHParams & hp, const WhisperKvCache & cache, int32_t K,
                                                 int32_t C, int32_t B, bool flash, bool cpu_gelu) {
    WhisperBatchedStepGraph g;
    if (!ctx || K <= 0 || C <= 0 || B <= 0) return g;
    // Both attention calls below pass true for flash, so a session without it is turned away here
    // rather than switched silently.
    if (!flash) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper step(batched): requires flash path");
        return g;
    }
    const int32_t d = hp.decoder.d_model;
    const int32_t H = hp.decoder.n_heads;
    const int32_t hd = d / H;
    g.tokens = input(ctx, GGML_TYPE_I32, "step.token_ids", B);
    g.positions = input(ctx, GGML_TYPE_I32, "step.pos_ids", B);
    // One row index for each sequence, so the sequences of a batch may stand at different
    // positions in their caches.
    g.kv_idx = input(ctx, GGML_TYPE_I64, "step.kv_idx", 1, B);
    // The last axis gives each sequence its own mask, while the axes of size 1 broadcast over its
    // heads. Sequences of different length can so hide different keys in the same step.
    g.self_mask = input(ctx, GGML_TYPE_F16, "step.self_mask", K, 1, 1, B);
    g.cross_mask = input(ctx, GGML_TYPE_F16, "step.cross_mask", C, 1, 1, B);
    ggml_set_output(g.cross_mask);  // uploaded once per graph
    g.graph = ggml_new_graph_custom(ctx, 16384, false);
    if (!g.graph) return WhisperBatchedStepGraph{};

    const size_t es = ggml_element_size(cache.self_k);
    const size_t row = static_cast<size_t>(d) * es;
    // The cache is laid out by layer, sequence, position and value, matching the sizes in
    // kv_cache_init_batched. With d 512, n_ctx 448 and F16 a sequence takes 458752 bytes, and with
    // B 4 layer 1 starts at 1835008.
    const size_t self_seq = row * static_cast<size_t>(cache.n_ctx);
    // Uses the row size taken from the self cache, which holds because both caches are allocated
    // with one element type. C must be the cache's cross stride.
    const size_t cross_seq = row * static_cast<size_t>(C);
    ggml_tensor * x = ggml_add(ctx, ggml_get_rows(ctx, w.token_embd, g.tokens), ggml_get_rows(ctx, w.dec_pos_emb, g.positions));
    for (size_t l = 0; l < w.dec.size(); ++l) {
        const WhisperDecBlock & b = w.dec[l];
        ggml_tensor * a = norm(ctx, x, b.norm_self_w, b.norm_self_b);
        // The linear layers treat the B sequences like B columns of one input. Only here are they
        // moved to the fourth axis, with a token axis of length 1, so that the attention keeps
        // them apart.
        ggml_tensor * q = ggml_reshape_4d(ctx, linear(ctx, b.self_q_w, a, b.self_q_b), hd, H, 1, B);
        q = ggml_cont(ctx, ggml_permute(ctx, q, 0, 2, 1, 3));  // [hd, 1, H, B]
        ggml_tensor * k = blocks::matmul(ctx, b.self_k_w, a);
        ggml_tensor * v = linear(ctx, b.self_v_w, a, b.self_v_b);
        const size_t off = l * self_seq * static_cast<size_t>(B);
        ggml_tensor * rows_k = ggml_view_3d(ctx, cache.self_k, d, cache.n_ctx, B, row, self_seq, off);
        ggml_tensor * rows_v = ggml_view_3d(ctx, cache.self_v, d, cache.n_ctx, B, row, self_seq, off);
        // The new keys become one row for each sequence, and each goes to the row that kv_idx
        // names within that sequence's own block.
        ggml_build_forward_expand(g.graph, ggml_set_rows(ctx, rows_k, ggml_reshape_3d(ctx, k, d, 1, B), g.kv_idx));
        ggml_build_forward_expand(g.graph, ggml_set_rows(ctx, rows_v, ggml_reshape_3d(ctx, v, d, 1, B), g.kv_idx));
        // Splits the heads through strides as cache_heads does, with the sequence as a fourth
        // axis. Only the first K of the n_ctx rows are visible, and the writes above must stay
        // ahead of this read.
        ggml_tensor * Kv = ggml_view_4d(ctx, cache.self_k, hd, K, H, B, row, static_cast<size_t>(hd) * es, self_seq, off);
        ggml_tensor * Vv = ggml_view_4d(ctx, cache.self_v, hd, K, H, B, row, static_cast<size_t>(hd) * es, self_seq, off);
        ggml_tensor * att = blocks::attend_heads(ctx, q, Kv, Vv, g.self_mask, true);  // [d, 1, B]
        // Back to one column of d values for each sequence, the shape the residual and the next
        // norm work on.
        x = ggml_add(ctx, x, linear(ctx, b.self_out_w, ggml_reshape_2d(ctx, att, d, B), b.self_out_b));

        ggml_tensor * c = norm(ctx, x, b.norm_cross_w, b.norm_cross_b);
        ggml_tensor * qc = ggml_reshape_4d(ctx, linear(ctx, b.cross_q_w, c, b.cross_q_b), hd, H, 1, B);
        qc = ggml_permute(ctx, qc, 0, 2, 1, 3);
        const size_t coff = l * cross_seq * static_cast<size_t>(B);
        // All C positions of each sequence are read, so one with fewer encoder frames relies on
        // its cross mask to leave out the rest.
        ggml_tensor * Kc = ggml_view_4d(ctx, cache.cross_k, hd, C, H, B, row, static_cast<size_t>(hd) * es, cross_seq, coff);
        ggml_tensor * Vc = ggml_view_4d(ctx, cache.cross_v, hd, C, H, B, row, static_cast<size_t>(hd) * es, cross_seq, coff);
        ggml_tensor * cross = blocks::attend_heads(ctx, qc, Kc, Vc, g.cross_mask, true);
        x = ggml_add(ctx, x, linear(ctx, b.cross_out_w, ggml_reshape_2d(ctx, cross, d, B), b.cross_out_b));

        ggml_tensor * f = norm(ctx, x, b.norm_ffn_w, b.norm_ffn_b);
        x = ggml_add(ctx, x, ffn(ctx, f, b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b, cpu_gelu));
    }
    x = norm(ctx, x, w.dec_final_norm_w, w.dec_final_norm_b);
    // Gives [vocab, B]: the scores of sequence b start b * vocab floats into the tensor.
    g.logits = named(blocks::matmul(ctx, w.token_embd, x), "step.logits_raw_b");
    ggml_set_output(g.logits);
    ggml_build_forward_expand(g.graph, g.logits);
    g.max_n_kv = K;
    g.batch = B;
    return g;
}

}  // namespace transcribe::whisper
