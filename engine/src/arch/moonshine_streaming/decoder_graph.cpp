// The decoder side: cross-attention keys and values (whole utterance,
// windowed projection, commit of host lists), the one-step decoder over the
// cache, the gated feed-forward, and the batched cross and step graphs.
#include <cstdio>

#include "arch/kit/block_dumps.h"
#include "arch/kit/decoder_inputs.h"
#include "arch/kit/step_io.h"
#include "arch/kit/graph_slot.h"
#include "arch/moonshine_streaming/graph_common.h"
#include "arch/kit/new_graph.h"
#include "blocks/rotary_decoder.h"
#include "core/log.h"
#include "debug/transcribe_debug.h"

namespace transcribe::moonshine_streaming {

namespace {

using graph::cache_heads;
using graph::input;
using graph::name_of;
using graph::norm;

using kit::dump_mark;

// Copies [D, T] into layer l's cross region of a single-slot cache.
void copy_cross(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * src, ggml_tensor * cache, int64_t D, int64_t T,
                size_t layer) {
    const size_t off = layer * static_cast<size_t>(D * T) * ggml_element_size(cache);
    // Nothing later in the graph depends on this copy, so it has to be added as a root of its own
    // or it would not run. The copy also converts to the cache's element type when that differs
    // from the source.
    ggml_build_forward_expand(gf, ggml_cpy(ctx, src, ggml_view_2d(ctx, cache, D, T, D * ggml_element_size(cache), off)));
}

// Cross-attention of x [D, n] over layer l's T cached frames, with an
// optional mask.
ggml_tensor * cross_attention(ggml_context * ctx, ggml_tensor * x, const MoonshineStreamingDecBlock & b,
                              const MoonshineStreamingHParams & hp, const MoonshineStreamingKvCache & cache,
                              int32_t layer, int32_t T, int64_t B, ggml_tensor * mask, bool flash) {
    const int32_t D = hp.dec_d_model;
    const int32_t H = hp.dec_n_heads;
    const int32_t h = D / H;
    // x holds the tokens of all slots in one flat dimension, so each slot owns n / B of them. The
    // single-slot decoder passes B = 1 and gets n tokens, and the batched step passes n = B and
    // gets one per slot.
    const int64_t n = x->ne[1];
    ggml_tensor * q = ggml_reshape_4d(ctx, ggml_mul_mat(ctx, b.cross_q, x), h, H, n / B, B);
    ggml_tensor * k = cache_heads(ctx, cache.cross_k, h, H, T, cache.T, B, layer);
    ggml_tensor * v = cache_heads(ctx, cache.cross_v, h, H, T, cache.T, B, layer);
    // Swapping the middle dimensions turns the queries into [h, tokens, H, B], so each head
    // attends separately. The result is flattened again to the [D, n] shape of x, which lets the
    // caller add it as a residual.
    ggml_tensor * att = graph::attend(ctx, ggml_permute(ctx, q, 0, 2, 1, 3), k, v, mask, h,
                                      padded_head_dim(hp, hp.dec_head_dim), flash);
    return ggml_mul_mat(ctx, b.cross_out, ggml_reshape_2d(ctx, att, D, n));
}

}  // namespace

// Projects the adapted frames once per utterance, so that decoder steps only read the stored keys
// and values. This only describes the work: the caller allocates the graph, uploads `frames` and
// computes it before the first decoder step. An empty `graph` in the result means failure.
DecoderBuild build_cross_kv_graph(ggml_context * ctx, const MoonshineStreamingWeights & w,
                                  const MoonshineStreamingHParams & hp, const MoonshineStreamingKvCache & cache,
                                  int32_t T) {
    DecoderBuild g;
    if (!ctx || T <= 0 || !cache.cross_k || T > cache.T) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming cross_kv: invalid arg (ctx=%p, T_enc=%d)",
                static_cast<void *>(ctx), T);
        return g;
    }
    const int64_t D = hp.dec_d_model;
    // One input feeds all layers, so the frames are uploaded a single time.
    g.frames = input(ctx, GGML_TYPE_F32, "dec.encoder_in_adapted", D, T);
    g.graph = kit::new_graph(ctx, 4096, "moonshine_streaming cross_kv: ggml_new_graph_custom failed");
    // A fresh struct is returned so that the input created above does not leak out in a half-built
    // result.
    if (!g.graph) return DecoderBuild{};
    for (size_t l = 0; l < w.dec.size(); ++l) {
        copy_cross(ctx, g.graph, ggml_mul_mat(ctx, w.dec[l].cross_k, g.frames), cache.cross_k, D, T, l);
        copy_cross(ctx, g.graph, ggml_mul_mat(ctx, w.dec[l].cross_v, g.frames), cache.cross_v, D, T, l);
    }
    return g;
}

// Makes the same projections as the cross graph but leaves the cache alone. The results come back
// as graph outputs, which suits a caller that collects frames piece by piece and writes them to
// the cache later through the commit graph.
CrossKVProjectionBuild build_cross_kv_projection_graph(ggml_context * ctx, const MoonshineStreamingWeights & w,
                                                       const MoonshineStreamingHParams & hp, int32_t n_frames) {
    CrossKVProjectionBuild g;
    if (!ctx || n_frames <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming cross_kv_proj: invalid arg (ctx=%p, n_frames=%d)",
                static_cast<void *>(ctx), n_frames);
        return g;
    }
    g.frames = input(ctx, GGML_TYPE_F32, "dec.encoder_in_adapted.proj", hp.dec_d_model, n_frames);
    g.graph = kit::new_graph(ctx, 4096, "moonshine_streaming cross_kv_proj: ggml_new_graph_custom failed");
    if (!g.graph) return CrossKVProjectionBuild{};
    char name[64];
    for (size_t l = 0; l < w.dec.size(); ++l) {
        std::snprintf(name, sizeof name, "xkv.proj.k.%zu", l);
        ggml_tensor * k = name_of(ggml_mul_mat(ctx, w.dec[l].cross_k, g.frames), name);
        std::snprintf(name, sizeof name, "xkv.proj.v.%zu", l);
        ggml_tensor * v = name_of(ggml_mul_mat(ctx, w.dec[l].cross_v, g.frames), name);
        // Without the output flag the allocator could reuse this memory for a later layer, and the
        // host would read overwritten values after the compute.
        ggml_set_output(k);
        ggml_set_output(v);
        ggml_build_forward_expand(g.graph, k);
        ggml_build_forward_expand(g.graph, v);
        // The lists are in layer order, the same order in which the commit graph lists its inputs.
        g.k.push_back(k);
        g.v.push_back(v);
    }
    return g;
}

// Writes keys and values that were already projected into the cross region, without touching any
// weights. The caller has to fill each tensor in `k_in` and `v_in` after allocation, since all of
// them are copied when the graph runs.
CrossKVCommitBuild build_cross_kv_commit_graph(ggml_context * ctx, const MoonshineStreamingHParams & hp,
                                               const MoonshineStreamingKvCache & cache, int32_t T) {
    CrossKVCommitBuild g;
    if (!ctx || T < 1 || !cache.cross_k || !cache.cross_v || T > cache.T) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming cross_kv_commit: invalid arg (ctx=%p, T_enc=%d, cache=%s)",
                static_cast<void *>(ctx), T, (cache.cross_k && cache.cross_v) ? "ok" : "null");
        return g;
    }
    g.graph = kit::new_graph(ctx, 4096, "moonshine_streaming cross_kv_commit: ggml_new_graph_custom failed");
    if (!g.graph) return CrossKVCommitBuild{};
    const int64_t D = hp.dec_d_model;
    char name[64];
    // The layer count comes from the hyperparameters because this builder is not given the
    // weights.
    for (int32_t l = 0; l < hp.dec_n_layers; ++l) {
        std::snprintf(name, sizeof name, "xkv.commit.k_in.%d", l);
        // The inputs are 32-bit floats whatever the cache holds, so the host needs no
        // half-precision conversion of its own.
        ggml_tensor * k = input(ctx, GGML_TYPE_F32, name, D, T);
        std::snprintf(name, sizeof name, "xkv.commit.v_in.%d", l);
        ggml_tensor * v = input(ctx, GGML_TYPE_F32, name, D, T);
        copy_cross(ctx, g.graph, k, cache.cross_k, D, T, static_cast<size_t>(l));
        copy_cross(ctx, g.graph, v, cache.cross_v, D, T, static_cast<size_t>(l));
        g.k_in.push_back(k);
        g.v_in.push_back(v);
    }
    return g;
}

// Runs n_tokens new positions on top of n_past cached ones. The cross region must be filled, and
// rows 0 to n_past - 1 must hold the earlier tokens. Each call writes its own rows, so the next
// call passes n_past + n_tokens: after 5 cached positions, one new token attends over 6.
DecoderBuild build_decoder_graph_kv(ggml_context * ctx, const MoonshineStreamingWeights & w,
                                    const MoonshineStreamingHParams & hp, const MoonshineStreamingKvCache & cache,
                                    int32_t n_tokens, int32_t n_past, int32_t T, bool argmax_on_device, bool flash) {
    DecoderBuild g;
    if (!ctx || n_tokens <= 0 || T <= 0 || n_past < 0 || !cache.self_k || T > cache.T) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)",
                static_cast<void *>(ctx), n_tokens, T);
        return g;
    }
    const int32_t n_kv = n_past + n_tokens;
    // Writing beyond n_ctx rows would run into the next layer's region, or past the end of the
    // cache in the last layer.
    if (n_kv > cache.n_ctx) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming decoder_kv: n_kv=%d exceeds n_ctx=%d", n_kv, cache.n_ctx);
        return g;
    }
    // Intermediate tensors are marked only on the first call of a sequence, when nothing is cached
    // yet.
    const bool dumps = debug::enabled() && n_past == 0;
    const int32_t D = hp.dec_d_model;
    const int32_t H = hp.dec_n_heads;
    const int32_t h = D / H;
    const int32_t h_pad = padded_head_dim(hp, hp.dec_head_dim);

    // This has to come first, as the embedding lookup and the rotary encoding read the token and
    // position tensors it sets up.
    kit::add_token_inputs(ctx, g, n_tokens);
    ggml_tensor * mask = kit::causal_mask(ctx, g.mask, n_kv, n_tokens);
    g.emb = dump_mark(name_of(ggml_get_rows(ctx, w.token_embd, g.tokens), "dec.token_emb"), dumps);
    // Scaling by 1 changes no values but yields a separate tensor that can carry its own name. No
    // position vector is added here, because positions enter through the rotary step in each
    // layer.
    ggml_tensor * x = dump_mark(name_of(ggml_scale(ctx, g.emb, 1.0f), "dec.embed_sum"), dumps);
    g.emb_sum = x;

    g.graph = kit::new_graph(ctx, 8192, "moonshine_streaming decoder_kv: ggml_new_graph_custom failed");
    if (!g.graph) return DecoderBuild{};
    const size_t es = ggml_element_size(cache.self_k);
    char name[64];
    for (size_t l = 0; l < w.dec.size(); ++l) {
        const MoonshineStreamingDecBlock & b = w.dec[l];
        const int32_t layer = static_cast<int32_t>(l);
        // a. Self projections; b. rotary positions on queries and keys.
        ggml_tensor * a = norm(ctx, x, b.norm_self);
        ggml_tensor * q = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, b.self_q, a), h, H, n_tokens);
        ggml_tensor * k = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, b.self_k, a), h, H, n_tokens);
        // Values are not rotated, so they keep the flat [D, n_tokens] shape in which the cache
        // stores them.
        ggml_tensor * v = ggml_mul_mat(ctx, b.self_v, a);
        // Keys are rotated before they are cached, so a later step can use old rows as they are
        // and rotates only its new ones.
        q = graph::rope(ctx, q, g.pos, hp, hp.dec_head_dim);
        k = graph::rope(ctx, k, g.pos, hp, hp.dec_head_dim);
        // c. The new positions go into the cache first, so the attention reads them.
        const size_t off = (l * static_cast<size_t>(cache.n_ctx) + static_cast<size_t>(n_past)) * D * es;
        // Layers are n_ctx rows apart, so layer 2 with n_ctx 2048 and n_past 5 starts at row 4101.
        // The reads below are given the cache tensor and not the result of this copy, so no graph
        // edge links them: adding the copies to the graph first is what makes them run first.
        ggml_build_forward_expand(g.graph, ggml_cpy(ctx, ggml_reshape_2d(ctx, k, D, n_tokens),
                                                    ggml_view_2d(ctx, cache.self_k, D, n_tokens, D * es, off)));
        ggml_build_forward_expand(g.graph,
                                  ggml_cpy(ctx, v, ggml_view_2d(ctx, cache.self_v, D, n_tokens, D * es, off)));
        // d. Attention over the cached positions.
        ggml_tensor * K = cache_heads(ctx, cache.self_k, h, H, n_kv, cache.n_ctx, 1, layer);
        ggml_tensor * V = cache_heads(ctx, cache.self_v, h, H, n_kv, cache.n_ctx, 1, layer);
        // The output has one column per new token, although keys and values span all n_kv cached
        // positions.
        ggml_tensor * att = graph::attend(ctx, ggml_permute(ctx, q, 0, 2, 1, 3), K, V, mask, h, h_pad, flash);
        x = ggml_add(ctx, x, ggml_mul_mat(ctx, b.self_out, ggml_reshape_2d(ctx, att, D, n_tokens)));
        // e. Cross-attention over the cached frames.
        x = ggml_add(ctx, x, cross_attention(ctx, norm(ctx, x, b.norm_cross), b, hp, cache, layer, T, 1, nullptr,
                                             flash));
        // f. Gated feed-forward.
        x = ggml_add(ctx, x, blocks::swapped_swiglu_ffn(ctx, norm(ctx, x, b.norm_ffn), b.fc1, b.fc1_b, b.fc2, b.fc2_b));
        // Block outputs are collected on the first call whether or not dumping is on. The index
        // test only decides which of them get a name and a mark.
        if (n_past == 0) {
            if (dump_block_index(layer, static_cast<int32_t>(w.dec.size()))) {
                std::snprintf(name, sizeof name, "dec.block.%zu.out", l);
                x = dump_mark(name_of(x, name), dumps);
            }
            g.blocks.push_back(x);
        }
    }
    g.before_head = dump_mark(name_of(norm(ctx, x, w.dec_final_norm), "dec.out_before_head"), dumps);
    g.logits_raw = dump_mark(name_of(ggml_mul_mat(ctx, w.lm_head, g.before_head), "dec.logits_raw"), dumps);
    if (!argmax_on_device) {
        // This branch returns log probabilities for each new position, for a caller that scores or
        // samples on the host.
        g.logprobs = name_of(ggml_log(ctx, ggml_soft_max(ctx, g.logits_raw)), "dec.logits");
        ggml_set_output(g.logprobs);
        g.out = g.logprobs;
        ggml_build_forward_expand(g.graph, g.out);
    } else {
        // The raw logits are kept as an output too, so they stay readable next to the chosen
        // token.
        g.out = g.logits_raw;
        ggml_set_output(g.out);
        ggml_tensor * last = g.logits_raw;
        // Only the last position predicts the next token. With 4 tokens the view starts 3 rows in,
        // and with one token the logits already are that row.
        if (n_tokens > 1) {
            last = ggml_view_1d(ctx, g.logits_raw, g.logits_raw->ne[0],
                                g.logits_raw->nb[1] * static_cast<size_t>(n_tokens - 1));
        }
        g.argmax = name_of(ggml_argmax(ctx, last), "dec.argmax");
        ggml_set_output(g.argmax);
        ggml_build_forward_expand(g.graph, g.argmax);
    }
    if (dumps) {
        // Expanding a tensor that is already in the graph adds nothing, so listing them all here
        // is harmless.
        for (ggml_tensor * t : {g.emb, g.emb_sum, g.before_head, g.logits_raw}) ggml_build_forward_expand(g.graph, t);
        for (ggml_tensor * t : g.blocks) ggml_build_forward_expand(g.graph, t);
    }
    return g;
}

DecoderBuild build_cross_kv_graph_batched(ggml_context * ctx, const MoonshineStreamingWeights & w,
                                          const MoonshineStreamingHParams & hp,
                                          const MoonshineStreamingKvCache & cache, int32_t T_max, int32_t B) {
    DecoderBuild g;
    // The shape must equal the cache's exactly, since the offsets below are computed from T_max
    // and B. A mismatch returns an empty build without logging, so the caller has to test `graph`.
    if (!ctx || T_max <= 0 || B <= 0 || !cache.cross_k || T_max != cache.T || B != cache.B) return g;
    const int64_t D = hp.dec_d_model;
    g.frames = input(ctx, GGML_TYPE_F32, "dec.encoder_out", D, T_max, B);
    g.graph = ggml_new_graph_custom(ctx, 8192, false);
    if (!g.graph) return DecoderBuild{};
    const size_t es = ggml_element_size(cache.cross_k);
    // One layer holds the frames of all slots. With D = 320, T_max = 100 and B = 4 that is 128000
    // elements, so layer 2 starts at element 256000.
    const int64_t n = D * T_max * B;
    for (size_t l = 0; l < w.dec.size(); ++l) {
        const size_t off = l * static_cast<size_t>(n) * es;
        // The weight matrix has no slot dimension, and the multiplication broadcasts it over all B
        // slots.
        ggml_tensor * k = ggml_mul_mat(ctx, w.dec[l].cross_k, g.frames);
        ggml_tensor * v = ggml_mul_mat(ctx, w.dec[l].cross_v, g.frames);
        // Within a layer the slots lie one after another, T_max rows each. The padding rows of
        // shorter utterances are written as well, and keeping them out of the attention is left to
        // the step's cross mask.
        ggml_build_forward_expand(g.graph, ggml_cpy(ctx, k, ggml_view_3d(ctx, cache.cross_k, D, T_max, B, D * es,
                                                                          D * T_max * es, off)));
        ggml_build_forward_expand(g.graph, ggml_cpy(ctx, v, ggml_view_3d(ctx, cache.cross_v, D, T_max, B, D * es,
                                                                          D * T_max * es, off)));
    }
    return g;
}

// Builds a step that takes one token per slot and can be computed again and again. The row to
// write, the positions and both masks are inputs, so the caller moves to the next position by
// uploading new values and rebuilds only when the window n_kv has to grow.
StepBuild build_step_graph_batched(ggml_context * ctx, const MoonshineStreamingWeights & w,
                                   const MoonshineStreamingHParams & hp, const MoonshineStreamingKvCache & cache,
                                   int32_t n_kv, int32_t T_max, int32_t B, bool flash) {
    StepBuild g;
    // Window and batch are set before the checks, so a rejected call returns them filled in. Only
    // `graph` tells whether the build worked.
    g.window = n_kv;
    g.batch = B;
    if (!ctx || n_kv <= 0 || T_max <= 0 || B <= 0 || !cache.self_k || n_kv > cache.n_ctx || T_max != cache.T ||
        B != cache.B) {
        return g;
    }
    if (!flash) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming step(batched): requires flash path");
        return g;
    }
    const int32_t D = hp.dec_d_model;
    const int32_t H = hp.dec_n_heads;
    const int32_t h = D / H;
    const int32_t h_pad = padded_head_dim(hp, hp.dec_head_dim);
    // Has to run before the layers, which use the inputs and the graph it puts into `g`.
    if (!kit::begin_batched_step(ctx, g, n_kv, T_max, B)) return StepBuild{};
    ggml_tensor * x = ggml_get_rows(ctx, w.token_embd, g.tokens);  // [D, B]
    for (size_t l = 0; l < w.dec.size(); ++l) {
        const MoonshineStreamingDecBlock & b = w.dec[l];
        const int32_t layer = static_cast<int32_t>(l);
        // The layout uses the full capacity n_ctx, while the attention is given the window n_kv. A
        // row therefore keeps its place when the graph is rebuilt with a wider window.
        const blocks::SlotSelfAttention self = kit::slot_self_attention(
            b, cache, {.capacity = cache.n_ctx, .layer = layer, .hd = h, .H = H, .hd_pad = h_pad,
                       .rotary = rotary_dims(hp.dec_head_dim, hp.partial_rotary_factor), .theta = hp.rope_theta});
        // The helper gets x as well as its normalised copy, and its result replaces x directly.
        // The other two sublayers add their residual here instead.
        x = blocks::slot_self_attention_step(ctx, g.graph, x, norm(ctx, x, b.norm_self), self, g.pos, g.kv_idx,
                                             g.self_mask, n_kv, false);
        // Slots differ in frame count, so this call passes a mask where the single-slot decoder
        // passes none.
        x = ggml_add(ctx, x, cross_attention(ctx, norm(ctx, x, b.norm_cross), b, hp, cache, layer, T_max, B,
                                             g.cross_mask, true));
        x = ggml_add(ctx, x, blocks::swapped_swiglu_ffn(ctx, norm(ctx, x, b.norm_ffn), b.fc1, b.fc1_b, b.fc2, b.fc2_b));
    }
    x = norm(ctx, x, w.dec_final_norm);
    // The logits have one column per slot, so this yields B token ids. The logits themselves are
    // not marked as an output and cannot be relied on after the compute.
    g.argmax = name_of(ggml_argmax(ctx, ggml_mul_mat(ctx, w.lm_head, x)), "step.argmax");
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(g.graph, g.argmax);
    return g;
}

}  // namespace transcribe::moonshine_streaming
