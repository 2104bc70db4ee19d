// The encoder-decoder graphs: the encoder over the engine's pre-encode and
// conformer blocks, the cross-attention cache fill, the decoder over the
// self-attention cache (prompt or one token), the fixed-width one-token step
// and the batched forms of the cross fill and the step. Builders only: they
// add nodes to the caller's no-allocation context and keep no state.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "arch/encdec/encdec.h"
#include "arch/kit/conformer_params.h"
#include "arch/kit/decoder_inputs.h"
#include "arch/kit/step_io.h"
#include "arch/encdec/step_attention.h"
#include "arch/kit/new_graph.h"
#include "blocks/conformer.h"
#include "blocks/conv.h"
#include "blocks/graph_util.h"
#include "core/log.h"
#include "debug/transcribe_debug.h"
#include "blocks/heads_attention.h"
#include "blocks/step_products.h"

namespace transcribe::encdec {

namespace {

using blocks::linear;

using blocks::cache_heads;
using blocks::input;

// Marks a tensor the caller reads after the compute. Without the output flag the graph allocator
// may hand its memory to a later node, so the values would be overwritten by the time they are
// fetched. It returns the same tensor, so a call can wrap an expression in place.
ggml_tensor * output(ggml_tensor * t, const char * name) {
    ggml_set_name(t, name);
    ggml_set_output(t);
    return t;
}

ggml_tensor * norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b) {
    return conformer::layer_norm(ctx, x, w, b);
}

// q [H, n, B] as [dh, n, heads, B].
ggml_tensor * query_heads(ggml_context * ctx, ggml_tensor * q, int64_t dh, int64_t heads, int64_t n, int64_t B) {
    // The reshape first splits H into [dh, heads, n, B], then the permute swaps axes 1 and 2. With
    // H = 512 and 8 heads, dh is 64. dh * heads must equal H, because a reshape keeps the element
    // count. The result is a non-contiguous view and no data moves.
    return ggml_permute(ctx, ggml_reshape_4d(ctx, q, dh, heads, n, B), 0, 2, 1, 3);
}

// Neither the norm before this stage nor the residual after it is included; the callers supply
// both.
ggml_tensor * feed_forward(ggml_context * ctx, ggml_tensor * x, const DecoderLayer & l, bool relu) {
    ggml_tensor * u = linear(ctx, l.ff_up_w, x, l.ff_up_b);
    u = relu ? ggml_relu(ctx, u) : ggml_silu(ctx, u);
    return linear(ctx, l.ff_down_w, u, l.ff_down_b);
}

// Token plus position embedding through the embedding norm: [H, n].
struct Embedded {
    // The parts are kept beside the normalised sum because the decoder graph exposes them as
    // outputs; the step builders take x alone.
    ggml_tensor * tok = nullptr, * pos = nullptr, * x = nullptr;
};
Embedded embed(ggml_context * ctx, const Weights & w, ggml_tensor * tokens, ggml_tensor * positions) {
    Embedded e;
    // Ids and positions are used directly as row numbers of the two tables, so both must lie
    // within the rows that the tables hold.
    e.tok = ggml_get_rows(ctx, w.tok_emb, tokens);
    e.pos = ggml_get_rows(ctx, w.pos_emb, positions);
    e.x = norm(ctx, ggml_add(ctx, e.tok, e.pos), w.emb_norm_w, w.emb_norm_b);
    return e;
}

// The batched step uses this helper. The decoder graph spells out the same two stages, because it
// also has to hand out the tensor between them.
ggml_tensor * head(ggml_context * ctx, const Weights & w, ggml_tensor * x) {
    return linear(ctx, w.head_w, norm(ctx, x, w.final_norm_w, w.final_norm_b), w.head_b);
}

// Picks the first, middle and last layer: of 12 layers these are 0, 6 and 11. In a one-layer
// decoder all three coincide at 0. The cap of 64 applies first, so with 100 layers the last one,
// 99, gets no tap.
bool is_key_layer(int32_t l, int32_t layers) { return l < 64 && (l == 0 || l == layers / 2 || l == layers - 1); }

}  // namespace

// The result is gathered in b, while each early exit returns the untouched r. A caller therefore
// never receives a half-filled graph description when a check, the pre-encode stage, a block or
// the graph allocation fails.
EncoderGraph build_encoder_graph(ggml_context * ctx, const Texts & t, const Weights & w, const Geometry & g,
                                 int32_t n_mel_frames, blocks::KvCast kv_cast, bool flash, const char * backend_name,
                                 const conformer::ConvSwitches & conv_switches) {
    EncoderGraph r;
    // 1. Convolution policy: point-wise convolutions as products unless the
    //    back end or a switch says otherwise; one depth-wise choice for the
    //    subsampler and the blocks.
    conformer::ConvPolicy policy;
    policy.pointwise_matmul = conformer::detect_direct_pw(backend_name, conv_switches.pointwise_matmul);
    policy.conv0_direct = true;
    // F32 point-wise kernels of the subsampler unfold their input in F32
    // (ggml's own 2-D convolution would round it to F16 first); F16 kernels
    // take ggml's convolution, whose F16 unfolding matches them.
    policy.pointwise_f32 = w.pre.conv3_w && w.pre.conv3_w->type == GGML_TYPE_F32;
    bool dw_default = true;
    if (t.depthwise_direct_default_gpu_only) {
        // A null back-end name counts as neither of the two, so the default becomes false.
        dw_default = backend_name && (std::strstr(backend_name, "Vulkan") || std::strstr(backend_name, "CUDA"));
    }
    policy.depthwise_direct = conformer::resolve_conv_direct(conv_switches.depthwise_direct, dw_default);
    policy.pre_depthwise_direct = policy.depthwise_direct;

    // 2, 3.
    if (!ctx || n_mel_frames < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s encoder: invalid arg (ctx=%p, n_mel_frames=%d)", t.tag,
                static_cast<void *>(ctx), n_mel_frames);
        return r;
    }
    if (g.subsampling_factor != 8 || g.num_mels != 128) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "%s encoder: unsupported geometry subsampling_factor=%d num_mels=%d (only 8/128 implemented)", t.tag,
                g.subsampling_factor, g.num_mels);
        return r;
    }

    // 4, 5. Mel [frames, 128] (each band contiguous over time) -> [D, T].
    ggml_tensor * mel = input(ctx, GGML_TYPE_F32, "mel.in", n_mel_frames, g.num_mels);
    // The convolutions want four axes, so the mel gets a channel and a batch axis of length 1.
    ggml_tensor * x = conformer::build_pre_encode(ctx, w.pre, ggml_reshape_4d(ctx, mel, n_mel_frames, g.num_mels, 1, 1),
                                                  policy, "enc.pre_encode", t.tag, nullptr);
    if (!x) return r;
    x = debug::mark_tensor_for_dump(x);
    // T is read from the tensor that was built instead of being computed from the frame count, so
    // the position input and the final reshape follow the length the subsampler really produces.
    const int64_t T = x->ne[1];
    EncoderGraph b;
    b.mel_in = mel;
    b.pre_encode_out = x;
    b.T = static_cast<int32_t>(T);

    // 6, 7. Conformer blocks over the relative positions [D, 2T - 1].
    const int32_t layers = static_cast<int32_t>(w.enc.size());
    // T frames can be T - 1 apart in either direction, which gives 2T - 1 offsets: 9 for T = 5.
    // fill_relative_positions produces a table of this shape. Without blocks the input is not
    // created and pos_in stays unset, so the caller has to test it before filling.
    if (layers > 0) b.pos_in = input(ctx, GGML_TYPE_F32, "pos_emb.in", g.enc_width, 2 * T - 1);
    const conformer::BlockParams p =
        kit::conformer_block_params(g.enc_width, g.enc_heads, g.conv_kernel, kv_cast, policy, flash);
    // The offset moves the tap for models whose reference point is not layers / 2: 24 layers with
    // an offset of -1 give block 11. The tests below demand mid >= 1, so block 0 never serves as
    // the middle, and an index past the last block matches nothing and leaves b.mid unset.
    const int32_t mid = layers / 2 + t.mid_tap_offset;
    char name[64];
    for (int32_t i = 0; i < layers; ++i) {
        x = conformer::build_conformer_block(ctx, x, b.pos_in, w.enc[static_cast<size_t>(i)].view(), p, nullptr);
        if (!x) return r;
        if (i == 0 || i == layers - 1 || (i == mid && mid >= 1)) {
            std::snprintf(name, sizeof name, "enc.block.%d.out", i);
            ggml_set_name(x, name);
            // The following block takes whatever this call returns, so a tapped tensor stays on
            // the path to the output.
            x = debug::mark_tensor_for_dump(x);
        }
        if (i == 0) b.block0 = x;
        if (i == mid && mid >= 1) {
            b.mid = x;
            b.mid_index = i;
        }
        if (i == layers - 1) b.last = x;
    }

    // 8, 9. The last output, then the map into the decoder's width.
    ggml_set_name(x, t.enc_native_name);
    b.native = debug::mark_tensor_for_dump(x);
    // The projection is optional. Without it the encoder's own width is passed on, and it then has
    // to equal the decoder width that the cross-attention fill declares for its input.
    if (w.proj_w) x = linear(ctx, w.proj_w, x, w.proj_b);
    x = ggml_reshape_2d(ctx, x, x->ne[0], T);
    b.out = debug::mark_tensor_for_dump(output(x, t.enc_out_name));

    // 10.
    b.graph = kit::new_graph(ctx, kEncoderGraphNodes, "%s encoder: ggml_new_graph_custom failed", t.tag);
    if (!b.graph) return r;
    // Expanding from the final output pulls in all it depends on. The block taps are inputs of
    // later nodes, so they need no expansion of their own.
    ggml_build_forward_expand(b.graph, b.out);
    return b;
}

// Computes the cross-attention keys and values of one utterance for all decoder layers. This graph
// has to run before a decoder or step graph that reads them, and again when the encoder output
// changes. T_enc may be shorter than the cache; the rows beyond it keep their old contents, so
// readers must be built with the same T_enc.
CrossKvGraph build_cross_kv_graph(ggml_context * ctx, const Texts & t, const Weights & w, const Geometry & g,
                                  const KvCache & cache, int32_t T_enc) {
    CrossKvGraph r;
    if (!ctx || T_enc < 1 || !cache.cross_k || T_enc > cache.T_enc || cache.batch != 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s cross_kv: invalid arg (ctx=%p, T_enc=%d)", t.tag, static_cast<void *>(ctx),
                T_enc);
        return r;
    }
    const int64_t H = g.dec_width;
    r.enc_out = input(ctx, GGML_TYPE_F32, "dec.encoder_out", H, T_enc);
    r.graph = kit::new_graph(ctx, 4096, "%s cross_kv: ggml_new_graph_custom failed", t.tag);
    // A fresh value is returned because r already holds the input tensor, which would be of no use
    // without a graph.
    if (!r.graph) return CrossKvGraph{};
    // The size of a cross_k element also serves the offsets into cross_v, so both caches must have
    // the same element type.
    const size_t es = ggml_element_size(cache.cross_k);
    const int64_t n = H * T_enc;
    for (size_t l = 0; l < w.dec.size(); ++l) {
        // Layers are spaced by the cache's capacity, not by this utterance's length. With H = 512,
        // a capacity of 1500 and 2-byte elements, layer 1 starts at byte 1,536,000, while T_enc =
        // 400 writes just 204,800 elements from there. Spacing by T_enc would put the layers where
        // the readers do not look.
        const size_t off = l * static_cast<size_t>(H * cache.T_enc) * es;
        ggml_tensor * k = linear(ctx, w.dec[l].cross_k_w, r.enc_out, w.dec[l].cross_k_b);
        ggml_tensor * v = linear(ctx, w.dec[l].cross_v_w, r.enc_out, w.dec[l].cross_v_b);
        // No node consumes the copies, so each must be expanded explicitly or it would not be part
        // of the graph. The copy also converts the product to the cache's element type.
        ggml_build_forward_expand(r.graph, ggml_cpy(ctx, k, ggml_view_1d(ctx, cache.cross_k, n, off)));
        ggml_build_forward_expand(r.graph, ggml_cpy(ctx, v, ggml_view_1d(ctx, cache.cross_v, n, off)));
    }
    return r;
}

// Computes the query alone and takes keys and values from the filled cache. x must already be
// normalised, and the caller adds the residual. No mask is passed: the view ends at T_enc, so the
// unused tail of the cache is never attended to.
ggml_tensor * mha_cross_cached(ggml_context * ctx, ggml_tensor * x, const KvCache & cache, const DecoderLayer & l,
                               int32_t heads, int32_t width, int32_t layer, int32_t T_enc, bool flash) {
    const int64_t dh = width / heads, n = x->ne[1];
    ggml_tensor * q = query_heads(ctx, linear(ctx, l.cross_q_w, x, l.cross_q_b), dh, heads, n, 1);
    ggml_tensor * K = cache_heads(ctx, cache.cross_k, dh, heads, T_enc, cache.T_enc, 1, layer);
    ggml_tensor * V = cache_heads(ctx, cache.cross_v, dh, heads, T_enc, cache.T_enc, 1, layer);
    ggml_tensor * att = blocks::attend_heads(ctx, q, K, V, nullptr, flash);
    return linear(ctx, l.cross_o_w, ggml_reshape_2d(ctx, att, width, n), l.cross_o_b);
}

// Decodes n tokens that start at position n_past. A prompt uses n_past = 0, and later calls
// continue where the last one ended. The graph writes rows n_past to n_past + n - 1 and attends
// over rows 0 to n_past + n - 1, so earlier calls must already have filled the rows before n_past.
// Because n_past is built into the offsets, each new position needs a new graph.
DecoderGraph build_decoder_graph_kv(ggml_context * ctx, const Texts & t, const Weights & w, const Geometry & g,
                                    const KvCache & cache, int32_t n, int32_t n_past, int32_t T_enc, bool want_argmax,
                                    bool flash) {
    DecoderGraph r;
    // 1.
    if (!ctx || n < 1 || T_enc < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)", t.tag,
                static_cast<void *>(ctx), n, T_enc);
        return r;
    }
    // The keys and values of these positions are written into the cache: a
    // call beyond it would write past the buffer.
    if (!cache.self_k || cache.batch != 1 || n_past < 0 || int64_t(n_past) + n > cache.n_ctx ||
        T_enc > cache.T_enc) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s decoder_kv: positions %d..%d or T_enc=%d do not fit the kv_cache (n_ctx=%d, T_enc=%d)",
                t.tag, n_past, n_past + n - 1, T_enc, cache.n_ctx, cache.T_enc);
        return r;
    }
    const int64_t H = g.dec_width, heads = g.dec_heads, dh = H / heads;
    const int64_t n_kv = int64_t(n_past) + n;

    // 2, 3. Inputs and the normalised embeddings.
    kit::add_token_inputs(ctx, r, n);
    Embedded e = embed(ctx, w, r.tokens, r.pos);
    // These three are intermediate values; the output flag keeps them readable after the compute.
    r.token_emb = output(e.tok, "dec.token_emb");
    r.pos_emb = output(e.pos, "dec.pos_emb");
    r.embed_norm = output(e.x, "dec.embed_norm");
    ggml_tensor * x = e.x;

    // 4. Causal mask of a multi-token pass.
    ggml_tensor * mask = kit::causal_mask(ctx, r.mask, n_kv, n);

    // 5.
    r.graph = kit::new_graph(ctx, 8192, "%s decoder_kv: ggml_new_graph_custom failed", t.tag);
    // Drops the inputs and taps already stored in r, so failure looks the same as a rejected
    // argument.
    if (!r.graph) return DecoderGraph{};

    // 6. Layers.
    const size_t es = ggml_element_size(cache.self_k);
    const int32_t layers = static_cast<int32_t>(w.dec.size());
    char name[64];
    for (int32_t l = 0; l < layers; ++l) {
        const DecoderLayer & L = w.dec[static_cast<size_t>(l)];
        ggml_tensor * a = norm(ctx, x, L.norm_self_w, L.norm_self_b);
        ggml_tensor * q = linear(ctx, L.self_q_w, a, L.self_q_b);
        ggml_tensor * k = linear(ctx, L.self_k_w, a, L.self_k_b);
        ggml_tensor * v = linear(ctx, L.self_v_w, a, L.self_v_b);
        // The writes come first in the graph, so that the attention reads them.
        const size_t off = (static_cast<size_t>(l) * cache.n_ctx + static_cast<size_t>(n_past)) * H * es;
        // The offset counts rows: full slabs of n_ctx for the earlier layers, then n_past rows
        // within this one. For H = 512, n_ctx = 448, n_past = 4, layer 1 and 2-byte elements it is
        // (448 + 4) * 512 * 2 = 462,848 bytes.
        ggml_build_forward_expand(r.graph, ggml_cpy(ctx, k, ggml_view_1d(ctx, cache.self_k, H * n, off)));
        ggml_build_forward_expand(r.graph, ggml_cpy(ctx, v, ggml_view_1d(ctx, cache.self_v, H * n, off)));
        // These views are made from the cache tensor, not from the result of the copies, so no
        // graph edge ties the read to the write. The order of expansion alone puts the new rows in
        // place first; moving the copies below the attention would make it read stale rows.
        ggml_tensor * K = cache_heads(ctx, cache.self_k, dh, heads, n_kv, cache.n_ctx, 1, l);
        ggml_tensor * V = cache_heads(ctx, cache.self_v, dh, heads, n_kv, cache.n_ctx, 1, l);
        ggml_tensor * att = blocks::attend_heads(ctx, query_heads(ctx, q, dh, heads, n, 1), K, V, mask, flash);
        // The sums after self-attention and cross-attention get names of their own, x1 and x2,
        // because the key-layer taps below expose them.
        ggml_tensor * x1 = ggml_add(ctx, x, linear(ctx, L.self_o_w, ggml_reshape_2d(ctx, att, H, n), L.self_o_b));
        ggml_tensor * c = norm(ctx, x1, L.norm_cross_w, L.norm_cross_b);
        ggml_tensor * x2 =
            ggml_add(ctx, x1, mha_cross_cached(ctx, c, cache, L, g.dec_heads, g.dec_width, l, T_enc, flash));
        ggml_tensor * f = norm(ctx, x2, L.norm_ff_w, L.norm_ff_b);
        x = ggml_add(ctx, x2, feed_forward(ctx, f, L, g.relu));
        if (t.decoder_taps == DecoderTaps::EveryBlock && l < 64) {
            std::snprintf(name, sizeof name, "dec.block.%d.out", l);
            // The name buffer can be reused for the next tap because ggml copies the name into the
            // tensor.
            r.block_out.push_back(output(x, name));
        } else if (t.decoder_taps == DecoderTaps::KeyLayers && is_key_layer(l, layers)) {
            DecoderGraph::LayerTap tap;
            tap.layer = l;
            std::snprintf(name, sizeof name, "dec.layer.%d.self_attn.out", l);
            // The taps hold the running sum after each sublayer, residual included, and not the
            // sublayer's bare result.
            tap.self_attn = output(x1, name);
            std::snprintf(name, sizeof name, "dec.layer.%d.cross_attn.out", l);
            tap.cross_attn = output(x2, name);
            std::snprintf(name, sizeof name, "dec.layer.%d.ffn.out", l);
            tap.ffn = output(x, name);
            r.layer_taps.push_back(tap);
        }
    }

    // 7, 8. Final norm and head.
    r.before_head = norm(ctx, x, w.final_norm_w, w.final_norm_b);
    ggml_set_name(r.before_head, "dec.out_before_head");
    r.logits_raw = output(linear(ctx, w.head_w, r.before_head, w.head_b), "dec.logits_raw");
    r.logits = r.logits_raw;
    // Log-probabilities are built just for callers that read the scores. The logarithm of the
    // soft-max keeps the order within a row, so the arg-max can be taken from the raw logits and
    // the extra nodes are saved.
    if (!want_argmax && g.log_softmax) r.logits = output(ggml_log(ctx, ggml_soft_max(ctx, r.logits_raw)), "dec.logits");

    // 9. The arg-max of the last position.
    if (want_argmax) {
        ggml_tensor * last = r.logits;
        // Logits are [vocabulary, n], one row per token, and the next token depends on the last
        // row. For n = 4 the view starts 3 row strides in. For n = 1 the whole tensor already is
        // that row.
        if (n > 1) last = ggml_view_1d(ctx, r.logits, r.logits->ne[0], r.logits->nb[1] * static_cast<size_t>(n - 1));
        r.argmax = output(ggml_argmax(ctx, last), "dec.argmax");
        // One expansion is enough in either branch, since the raw logits are an ancestor of both
        // end points.
        ggml_build_forward_expand(r.graph, r.argmax);
    } else {
        ggml_build_forward_expand(r.graph, r.logits);
    }
    return r;
}

// Builds a one-token graph that can be run again for successive tokens. Its shape depends on
// max_n_kv and not on the current position, which arrives through the inputs. The two forms differ
// in how they limit self-attention to filled rows: one takes a mask, the other gets the position
// itself.
StepGraph build_step_graph(ggml_context * ctx, const Texts & t, const Weights & w, const Geometry & g,
                           const KvCache & cache, int32_t max_n_kv, int32_t T_enc, bool flash, StepForm form,
                           const products::Paths & paths) {
    StepGraph r;
    if (!ctx || max_n_kv < 1 || T_enc < 1 || !cache.self_k || cache.batch != 1 || T_enc > cache.T_enc) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s step: invalid arg (max_n_kv=%d, T_enc=%d)", t.tag, max_n_kv, T_enc);
        return r;
    }
    if (max_n_kv > cache.n_ctx) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", t.tag, max_n_kv, cache.n_ctx);
        return r;
    }
    const int64_t H = g.dec_width, heads = g.dec_heads, dh = H / heads;
    const bool upto = form == StepForm::Rows;
    r.token = input(ctx, GGML_TYPE_I32, "step.token_id", 1);
    r.pos = input(ctx, GGML_TYPE_I32, "step.pos_id", 1);
    // The cache row to write is chosen at run time, whereas build_decoder_graph_kv fixes it as a
    // byte offset. This is what makes the graph reusable.
    r.kv_idx = input(ctx, GGML_TYPE_I64, "step.kv_idx", 1);
    // In the rows form r.mask stays unset, so the caller must not try to fill it there.
    if (!upto) r.mask = input(ctx, GGML_TYPE_F16, "step.mask", max_n_kv, 1);
    r.graph = kit::new_graph(ctx, 8192, "%s step: ggml_new_graph_custom failed", t.tag);
    if (!r.graph) return StepGraph{};
    // The rows form multiplies the weights where they lie, norm, bias and
    // residual in the same node (unless the paths keep ggml's products).
    blocks::StepProducts step_products(ctx, upto && paths.step_products, paths.q8);
    auto lin = [&](ggml_tensor * wt, ggml_tensor * in, ggml_tensor * b, ggml_tensor * residual = nullptr) {
        return step_products.linear(wt, in, b, residual);
    };
    // The norm's scale and shift travel with the product, so the norm can be applied inside the
    // same node. This is why the three self-attention products below each name the same norm
    // instead of sharing one normalised tensor.
    auto normed = [&](ggml_tensor * wt, ggml_tensor * in, ggml_tensor * gamma, ggml_tensor * beta, ggml_tensor * b) {
        return step_products.normed(wt, in, gamma, beta, b);
    };
    const size_t es = ggml_element_size(cache.self_k);
    ggml_tensor * x = embed(ctx, w, r.token, r.pos).x;
    for (size_t l = 0; l < w.dec.size(); ++l) {
        const DecoderLayer & L = w.dec[l];
        const int32_t layer = static_cast<int32_t>(l);
        ggml_tensor * q = normed(L.self_q_w, x, L.norm_self_w, L.norm_self_b, L.self_q_b);
        ggml_tensor * k = normed(L.self_k_w, x, L.norm_self_w, L.norm_self_b, L.self_k_b);
        ggml_tensor * v = normed(L.self_v_w, x, L.norm_self_w, L.norm_self_b, L.self_v_b);
        const size_t off = l * static_cast<size_t>(cache.n_ctx) * H * es;
        // The write view covers all n_ctx rows of the layer, while attention reads the first
        // max_n_kv. An index of max_n_kv or more, but below n_ctx, would be stored without ever
        // being attended to, so the index has to stay below max_n_kv.
        ggml_tensor * rows_k = ggml_view_2d(ctx, cache.self_k, H, cache.n_ctx, H * es, off);
        ggml_tensor * rows_v = ggml_view_2d(ctx, cache.self_v, H, cache.n_ctx, H * es, off);
        // Expanded ahead of the attention, which reads the cache through separate views and would
        // otherwise miss the current token's row.
        ggml_build_forward_expand(r.graph, ggml_set_rows(ctx, rows_k, k, r.kv_idx));
        ggml_build_forward_expand(r.graph, ggml_set_rows(ctx, rows_v, v, r.kv_idx));
        ggml_tensor * att;
        if (upto) {
            // The rows form hands over whole rows of width H together with the head count; the
            // views are not split into heads here.
            att = attention_over_rows(ctx, q, ggml_view_2d(ctx, cache.self_k, H, max_n_kv, H * es, off),
                                      ggml_view_2d(ctx, cache.self_v, H, max_n_kv, H * es, off), r.pos,
                                      static_cast<int32_t>(heads));
        } else {
            ggml_tensor * K = cache_heads(ctx, cache.self_k, dh, heads, max_n_kv, cache.n_ctx, 1, layer);
            ggml_tensor * V = cache_heads(ctx, cache.self_v, dh, heads, max_n_kv, cache.n_ctx, 1, layer);
            att = blocks::attend_heads(ctx, query_heads(ctx, q, dh, heads, 1, 1), K, V, r.mask, flash);
        }
        // The last argument is the residual, so this assignment already contains the addition to
        // x.
        x = lin(L.self_o_w, ggml_reshape_2d(ctx, att, H, 1), L.self_o_b, x);
        if (upto) {
            // The layer offset uses the cache's capacity T_enc, and the views then cover just the
            // T_enc rows of this utterance. It is the same layout that build_cross_kv_graph
            // writes.
            const size_t coff = l * static_cast<size_t>(cache.T_enc) * H * es;
            ggml_tensor * cross = attention_over_rows(
                ctx, normed(L.cross_q_w, x, L.norm_cross_w, L.norm_cross_b, L.cross_q_b),
                ggml_view_2d(ctx, cache.cross_k, H, T_enc, H * es, coff),
                ggml_view_2d(ctx, cache.cross_v, H, T_enc, H * es, coff), nullptr, static_cast<int32_t>(heads));
            x = lin(L.cross_o_w, ggml_reshape_2d(ctx, cross, H, 1), L.cross_o_b, x);
        } else {
            ggml_tensor * c = norm(ctx, x, L.norm_cross_w, L.norm_cross_b);
            x = ggml_add(ctx, x, mha_cross_cached(ctx, c, cache, L, g.dec_heads, g.dec_width, layer, T_enc, flash));
        }
        ggml_tensor * u = normed(L.ff_up_w, x, L.norm_ff_w, L.norm_ff_b, L.ff_up_b);
        u = g.relu ? ggml_relu(ctx, u) : ggml_silu(ctx, u);
        x = lin(L.ff_down_w, u, L.ff_down_b, x);
    }
    // These are raw scores even when the geometry asks for a log soft-max, so a caller that wants
    // log-probabilities has to normalise them itself.
    r.logits = output(normed(w.head_w, x, w.final_norm_w, w.final_norm_b, w.head_b), "step.logits_raw");
    r.argmax = output(ggml_argmax(ctx, r.logits), "step.argmax");
    ggml_build_forward_expand(r.graph, r.argmax);
    // Records the width the graph was built for. A position at or beyond it needs a wider graph.
    r.window = max_n_kv;
    return r;
}

// Fills the cross cache for several utterances at once, [H, T_max, batch] per layer. A rejected
// call returns an empty result without logging, so the caller has to test the graph.
CrossKvGraph build_cross_kv_graph_batched(ggml_context * ctx, const Weights & w, const Geometry & g,
                                          const KvCache & cache, int32_t T_max, int32_t batch) {
    CrossKvGraph r;
    // T_max and batch must equal the cache's, not merely fit. Each layer is copied as one
    // contiguous run, so a smaller T_max would place the second utterance's rows inside the first
    // one's slab.
    if (!ctx || T_max < 1 || batch < 1 || !cache.cross_k || T_max != cache.T_enc || batch != cache.batch) return r;
    const int64_t H = g.dec_width;
    r.enc_out = input(ctx, GGML_TYPE_F32, "dec.encoder_out", H, T_max, batch);
    r.graph = ggml_new_graph_custom(ctx, 8192, false);
    if (!r.graph) return CrossKvGraph{};
    const size_t es = ggml_element_size(cache.cross_k);
    const int64_t n = H * T_max * batch;
    for (size_t l = 0; l < w.dec.size(); ++l) {
        // One layer is H * T_max * batch elements: 512 * 1500 * 4 = 3,072,000. Because the sizes
        // match the cache, the same number serves as copy length and as layer stride.
        const size_t off = l * static_cast<size_t>(n) * es;
        ggml_tensor * k = linear(ctx, w.dec[l].cross_k_w, r.enc_out, w.dec[l].cross_k_b);
        ggml_tensor * v = linear(ctx, w.dec[l].cross_v_w, r.enc_out, w.dec[l].cross_v_b);
        ggml_build_forward_expand(r.graph, ggml_cpy(ctx, k, ggml_view_1d(ctx, cache.cross_k, n, off)));
        ggml_build_forward_expand(r.graph, ggml_cpy(ctx, v, ggml_view_1d(ctx, cache.cross_v, n, off)));
    }
    return r;
}

// Advances batch sequences by one token each. It follows the masked form of build_step_graph, with
// the sequences on the last axis. The attention calls pass true for flash because the check below
// has already refused the other path.
BatchedStepGraph build_step_graph_batched(ggml_context * ctx, const Texts & t, const Weights & w, const Geometry & g,
                                          const KvCache & cache, int32_t max_n_kv, int32_t T_max, int32_t batch,
                                          bool flash) {
    BatchedStepGraph r;
    if (!ctx || max_n_kv < 1 || T_max < 1 || batch < 1 || !cache.self_k || max_n_kv > cache.n_ctx ||
        T_max != cache.T_enc || batch != cache.batch) {
        return r;
    }
    if (!flash) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s step(batched): requires flash path", t.tag);
        return r;
    }
    const int64_t H = g.dec_width, heads = g.dec_heads, dh = H / heads, B = batch;
    // This call creates the inputs and the graph that the code below uses, so it must succeed
    // before any node is added.
    if (!kit::begin_batched_step(ctx, r, max_n_kv, T_max, B)) return BatchedStepGraph{};
    const size_t es = ggml_element_size(cache.self_k);
    // One slab is one sequence's rows in one layer. With n_ctx = 448, H = 512 and 2-byte elements
    // it takes 458,752 bytes, so for a batch of 4 the next layer starts 1,835,008 bytes further
    // on.
    const size_t slab = static_cast<size_t>(cache.n_ctx) * H * es;
    ggml_tensor * x = embed(ctx, w, r.tokens, r.pos).x;  // [H, B]
    for (size_t l = 0; l < w.dec.size(); ++l) {
        const DecoderLayer & L = w.dec[l];
        const int32_t layer = static_cast<int32_t>(l);
        ggml_tensor * a = norm(ctx, x, L.norm_self_w, L.norm_self_b);
        ggml_tensor * q = linear(ctx, L.self_q_w, a, L.self_q_b);
        ggml_tensor * k = linear(ctx, L.self_k_w, a, L.self_k_b);
        ggml_tensor * v = linear(ctx, L.self_v_w, a, L.self_v_b);
        const size_t off = l * static_cast<size_t>(B) * slab;
        ggml_tensor * rows_k = ggml_view_3d(ctx, cache.self_k, H, cache.n_ctx, B, H * es, slab, off);
        ggml_tensor * rows_v = ggml_view_3d(ctx, cache.self_v, H, cache.n_ctx, B, H * es, slab, off);
        // k is [H, B], one column per sequence. The reshape to [H, 1, B] turns it into one row for
        // each sequence's slab; left as [H, B] it would read as B rows for a single slab.
        ggml_build_forward_expand(r.graph, ggml_set_rows(ctx, rows_k, ggml_reshape_3d(ctx, k, H, 1, B), r.kv_idx));
        ggml_build_forward_expand(r.graph, ggml_set_rows(ctx, rows_v, ggml_reshape_3d(ctx, v, H, 1, B), r.kv_idx));
        ggml_tensor * K = cache_heads(ctx, cache.self_k, dh, heads, max_n_kv, cache.n_ctx, B, layer);
        ggml_tensor * V = cache_heads(ctx, cache.self_v, dh, heads, max_n_kv, cache.n_ctx, B, layer);
        // The second axis of q counts sequences here, not tokens, so n is 1 and B takes the fourth
        // axis.
        ggml_tensor * att = blocks::attend_heads(ctx, query_heads(ctx, q, dh, heads, 1, B), K, V, r.self_mask, true);
        x = ggml_add(ctx, x, linear(ctx, L.self_o_w, ggml_reshape_2d(ctx, att, H, B), L.self_o_b));

        ggml_tensor * c = norm(ctx, x, L.norm_cross_w, L.norm_cross_b);
        ggml_tensor * qc = query_heads(ctx, linear(ctx, L.cross_q_w, c, L.cross_q_b), dh, heads, 1, B);
        ggml_tensor * Kc = cache_heads(ctx, cache.cross_k, dh, heads, T_max, cache.T_enc, B, layer);
        ggml_tensor * Vc = cache_heads(ctx, cache.cross_v, dh, heads, T_max, cache.T_enc, B, layer);
        // Unlike the single-utterance path, this one passes a mask: the views span T_max frames
        // for all sequences, and an utterance can be shorter than that.
        ggml_tensor * cross = blocks::attend_heads(ctx, qc, Kc, Vc, r.cross_mask, true);
        x = ggml_add(ctx, x, linear(ctx, L.cross_o_w, ggml_reshape_2d(ctx, cross, H, B), L.cross_o_b));

        x = ggml_add(ctx, x, feed_forward(ctx, norm(ctx, x, L.norm_ff_w, L.norm_ff_b), L, g.relu));
    }
    // Just the token ids, one per sequence, are flagged as output. The logits are an ordinary
    // intermediate whose memory may be reused, so they cannot be read after the compute.
    r.argmax = output(ggml_argmax(ctx, head(ctx, w, x)), "step.argmax");
    ggml_build_forward_expand(r.graph, r.argmax);
    r.window = max_n_kv;
    r.batch = batch;
    return r;
}

// Writes the values for the encoder's position input, one row of D values per relative offset. T
// must be at least 1: for T = 0 the row count would be -1 and turn into a huge size. Both vectors
// are resized here, so a caller may pass the same ones again.
void fill_relative_positions(int32_t T, int32_t D, std::vector<float> & table, std::vector<float> & inv_freq) {
    const int32_t half = D / 2;
    inv_freq.resize(static_cast<size_t>(half));
    const float step = -9.2103405f / static_cast<float>(D);
    // The frequencies fall geometrically from 1. For D = 4 the step is about -2.303, which gives 1
    // and exp(-4.605), about 0.01.
    for (int32_t i = 0; i < half; ++i) inv_freq[static_cast<size_t>(i)] = std::exp(static_cast<float>(2 * i) * step);
    const int32_t rows = 2 * T - 1;
    // An odd D leaves the last column at zero, since the loop below fills 2 * (D / 2) columns.
    table.assign(static_cast<size_t>(rows) * static_cast<size_t>(D), 0.0f);
    for (int32_t j = 0; j < rows; ++j) {
        // Offsets run downwards: T = 3 gives 2, 1, 0, -1, -2. Row T - 1 is offset zero, with sines
        // of 0 and cosines of 1. Reversing the order would swap past and future for the attention.
        const float p = static_cast<float>(T - 1 - j);
        float * row = table.data() + static_cast<size_t>(j) * static_cast<size_t>(D);
        for (int32_t i = 0; i < half; ++i) {
            const float a = p * inv_freq[static_cast<size_t>(i)];
            // Sine and cosine of one frequency sit side by side, in columns 2i and 2i + 1, instead
            // of in two halves of the row.
            row[2 * i] = std::sin(a);
            row[2 * i + 1] = std::cos(a);
        }
    }
}

}  // namespace transcribe::encdec
