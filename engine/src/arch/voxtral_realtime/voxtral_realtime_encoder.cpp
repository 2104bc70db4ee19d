// The voxtral_realtime audio encoder: the causal convolution front, the
// transformer blocks with rotary positions and a sliding window, the final
// norm and the projector; over a whole signal (one or many items), and in
// chunks for live streams (the convolutions carry their left context, the
// blocks keep their keys and values in a ring).
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "arch/kit/new_graph.h"
#include "blocks/conformer.h"
#include "blocks/conv.h"
#include "blocks/graph_util.h"
#include "blocks/heads_attention.h"
#include "core/log.h"
#include "debug/transcribe_debug.h"

namespace transcribe::voxtral_realtime {

namespace {

using blocks::input;

// Scales each vector along the first dimension by its root mean square and multiplies it by the
// gain w, which broadcasts over frames and batch. No mean is subtracted and no bias added.
ggml_tensor * rms(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, float eps) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), w);
}

// Conv with kernel 3 over time, no padding; x [L, IC, B] -> erf-GELU([L - 2 .., OC, B] + bias).
ggml_tensor * conv_gelu(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b, int stride) {
    // Padding 0 leaves the causal left context to the caller: offline puts zeros in front, the
    // chunk graph puts cached frames there. With stride 2 the output length is (L - 3) / 2 + 1, so
    // L = 9 gives 4.
    ggml_tensor * y = conformer::conv_1d_f32(ctx, w, x, stride, 0, 1);
    // Time is the first dimension here, so the bias becomes [1, OC, 1] to broadcast over time and
    // batch.
    if (b) y = ggml_add(ctx, y, ggml_reshape_3d(ctx, b, 1, b->ne[0], 1));
    return ggml_gelu_erf(ctx, y);
}

// ggml_rope_ext matches the positions against dimension 2, so this must run while t is still [hd,
// nh, n, B], before heads_first swaps the axes. A frequency scale of 1 and an extension factor of
// 0 give plain rotary encoding without YaRN rescaling.
ggml_tensor * rope(ggml_context * ctx, ggml_tensor * t, ggml_tensor * positions, const HParams & hp) {
    return ggml_rope_ext(ctx, t, positions, nullptr, hp.enc_head_dim, GGML_ROPE_TYPE_NEOX,
                         hp.enc_max_position_embeddings, hp.enc_rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
}

// Everything of a block but the attention: x [d, n, B] and the attention
// output [A, n, B] -> the block's output.
ggml_tensor * block_rest(ggml_context * ctx, ggml_tensor * x, ggml_tensor * att, const EncBlock & b, const HParams & hp) {
    // Pre-norm layout: the residual is the x that entered the block, not the normalized copy
    // project() made for the attention branch. The feed-forward half below works the same way on
    // the updated x.
    x = blocks::linear_residual(ctx, b.out_w, att, b.out_b, x);
    ggml_tensor * h = rms(ctx, x, b.norm_ffn, hp.enc_rms_norm_eps);
    // The first argument goes through SiLU and scales the second, so swapping gate and up would
    // change the result.
    ggml_tensor * f = ggml_swiglu_split(ctx, blocks::matmul(ctx, b.gate, h), blocks::matmul(ctx, b.up, h));
    return blocks::linear_residual(ctx, b.down_w, f, b.down_b, x);
}

struct Qkv {
    ggml_tensor * q, * k, * v;  // [hd, nh, n, B], q and k rotated
};

// Normalizes x itself, so callers pass the raw block input. Queries and keys are rotated by the
// given positions before anyone stores them; keys kept in the ring therefore need no second
// rotation, as long as the positions of later chunks keep counting on from earlier ones.
Qkv project(ggml_context * ctx, ggml_tensor * x, const EncBlock & b, const HParams & hp, ggml_tensor * positions) {
    const int64_t n = x->ne[1], B = x->ne[2], hd = hp.enc_head_dim, nh = hp.enc_n_heads;
    ggml_tensor * h = rms(ctx, x, b.norm_attn, hp.enc_rms_norm_eps);
    Qkv r;
    r.q = rope(ctx, ggml_reshape_4d(ctx, blocks::linear(ctx, b.q_w, h, b.q_b), hd, nh, n, B), positions, hp);
    // The key projection has no bias, unlike q and v; build_weights loads none for it.
    r.k = rope(ctx, ggml_reshape_4d(ctx, blocks::matmul(ctx, b.k_w, h), hd, nh, n, B), positions, hp);
    r.v = ggml_reshape_4d(ctx, blocks::linear(ctx, b.v_w, h, b.v_b), hd, nh, n, B);
    return r;
}

// Attention works on [hd, n] matrices per head, so time has to be the second dimension. The copy
// makes the permuted tensor contiguous; the chunk graph gets the same layout for cached keys and
// values through view strides alone.
ggml_tensor * heads_first(ggml_context * ctx, ggml_tensor * t) {  // [hd, nh, n, B] -> [hd, n, nh, B]
    return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));
}

// Final norm and projector of x [d, T, B]: keeps the first n_tokens * ds
// frames and folds ds frames into one audio token, [H, n_tokens, B].
ggml_tensor * project_tokens(ggml_context * ctx, ggml_tensor * x, const Weights & w, const HParams & hp,
                             int32_t n_tokens) {
    // Frames that do not fill a whole token are dropped from the end: with ds = 4 and T = 10,
    // n_tokens is 2, keep is 8 and the last two frames go unused.
    const int64_t d = hp.enc_d_model, B = x->ne[2], keep = static_cast<int64_t>(n_tokens) * hp.proj_downsample_factor;
    if (keep < x->ne[1]) x = ggml_view_3d(ctx, x, d, keep, B, x->nb[1], x->nb[2], 0);
    // The reshape needs contiguous data, and with B > 1 a shortened view has gaps between items,
    // hence the copy. The sizes agree because check_hparams demands proj_input_dim = enc_d_model *
    // proj_downsample_factor.
    ggml_tensor * p = ggml_reshape_3d(ctx, ggml_cont(ctx, x), hp.proj_input_dim, n_tokens, B);
    p = ggml_gelu_erf(ctx, blocks::matmul(ctx, w.proj1, p));
    return blocks::matmul(ctx, w.proj2, p);
}

// The offline encoder over B signals of n_frames mel frames each.
struct Offline {
    ggml_tensor * embedder = nullptr, * enc_out = nullptr, * proj = nullptr;
    // Stays empty unless offline() is called with name_blocks.
    std::vector<ggml_tensor *> blocks;
};

// Shared by the single and the batched graph, so both run the same operations. It takes mel as [M,
// n, B]; one positions vector and one mask serve all B items, so the items must have the same
// length.
Offline offline(ggml_context * ctx, const Weights & w, const HParams & hp, ggml_tensor * mel, ggml_tensor * positions,
                ggml_tensor * mask, int32_t n_tokens, bool flash, bool name_blocks) {
    const int64_t n = mel->ne[1], B = mel->ne[2];
    ggml_tensor * x = ggml_cont(ctx, ggml_permute(ctx, mel, 1, 0, 2, 3));  // [n, M, B]
    // Two zeros in front keep n frames at stride 1, and output t reads only frames t - 2 to t.
    x = conv_gelu(ctx, ggml_pad_ext(ctx, x, 2, 0, 0, 0, 0, 0, 0, 0), w.conv0_w, w.conv0_b, 1);
    // One zero in front gives (n + 1 - 3) / 2 + 1 frames, that is n / 2 rounded down: 9 frames
    // give 4. Positions and mask are sized by conv_frames, so a change of padding or stride here
    // has to be matched there.
    x = conv_gelu(ctx, ggml_pad_ext(ctx, x, 1, 0, 0, 0, 0, 0, 0, 0), w.conv1_w, w.conv1_b, 2);
    Offline o;
    x = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));  // [d, T_enc, B]
    o.embedder = x;
    (void)n;
    char name[64];
    for (size_t l = 0; l < w.enc.size(); ++l) {
        const Qkv a = project(ctx, x, w.enc[l], hp, positions);
        ggml_tensor * att =
            blocks::attend_heads(ctx, heads_first(ctx, a.q), heads_first(ctx, a.k), heads_first(ctx, a.v), mask, flash);
        x = block_rest(ctx, x, att, w.enc[l], hp);
        if (name_blocks) {
            std::snprintf(name, sizeof name, "enc.block.%zu.out", l);
            ggml_set_name(x, name);
            o.blocks.push_back(debug::mark_tensor_for_dump(x));
        }
    }
    o.enc_out = rms(ctx, x, w.enc_norm, hp.enc_rms_norm_eps);
    o.proj = project_tokens(ctx, o.enc_out, w, hp, n_tokens);
    (void)B;
    return o;
}

}  // namespace

// Row i holds query first_query + i, column j key first_key + j, both counted in absolute frames
// so that one function serves whole signals and chunks. The window includes the query itself: with
// first_query 10, first_key 8, four keys and window 3, query 10 sees keys 8 to 10 and query 11
// sees 9 to 11.
void fill_sliding_mask(std::vector<ggml_fp16_t> & mask, int32_t n_query, int32_t n_key, int64_t first_query,
                       int64_t first_key, int32_t window) {
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f), ninf = ggml_fp32_to_fp16(-INFINITY);
    // Starts with everything blocked, so the loop only opens the visible cells. The cast comes
    // before the product to keep large masks from overflowing 32 bits.
    mask.assign(static_cast<size_t>(n_query) * n_key, ninf);
    for (int32_t i = 0; i < n_query; ++i) {
        const int64_t q = first_query + i;
        for (int32_t j = 0; j < n_key; ++j) {
            const int64_t k = first_key + j;
            if (k <= q && q - k < window) mask[static_cast<size_t>(i) * n_key + j] = zero;
        }
    }
}

// Bad arguments give back a default struct. If the graph cannot be created, the tensors are
// already set but graph is null, so callers must test graph. Mel, positions and mask are inputs to
// be filled before each compute.
EncoderGraph build_encoder_graph(ggml_context * ctx, const Weights & w, const HParams & hp, int32_t n_frames,
                                 bool flash) {
    EncoderGraph g;
    if (!ctx || n_frames <= 4) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime encoder: invalid n_mel_frames=%d", n_frames);
        return g;
    }
    const int32_t T = conv_frames(n_frames), n_tokens = T / hp.proj_downsample_factor;
    if (n_tokens < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime encoder: T_enc=%d too small", T);
        return g;
    }
    EncoderGraph r;
    r.T_enc = T;
    r.n_tokens = n_tokens;
    r.mel = input(ctx, GGML_TYPE_F32, "enc.mel.in", hp.enc_num_mel_bins, n_frames);
    r.positions = input(ctx, GGML_TYPE_I32, "enc.positions", T);
    r.mask = input(ctx, GGML_TYPE_F16, "enc.attn_mask", T, T);
    Offline o = offline(ctx, w, hp, r.mel, r.positions, r.mask, n_tokens, flash, true);
    r.embedder_out = debug::mark_tensor_for_dump(conformer::named(ggml_reshape_2d(ctx, o.embedder, hp.enc_d_model, T), "enc.embedder.out"));
    r.enc_out = debug::mark_tensor_for_dump(conformer::named(ggml_reshape_2d(ctx, o.enc_out, hp.enc_d_model, T), "enc.out"));
    r.proj_out = debug::mark_tensor_for_dump(
        conformer::named(ggml_reshape_2d(ctx, o.proj, hp.dec_hidden, n_tokens), "proj.out"));
    r.out = r.proj_out;
    r.blocks = o.blocks;
    ggml_set_output(r.out);
    r.graph = kit::new_graph(ctx, 8192, "voxtral_realtime encoder: ggml_new_graph_custom failed");
    if (!r.graph) return r;
    ggml_build_forward_expand(r.graph, r.out);
    // The reshaped embedder_out and enc_out are side branches that proj_out does not read;
    // expanding only the output would leave them out of the graph.
    ggml_build_forward_expand(r.graph, r.embedder_out);
    ggml_build_forward_expand(r.graph, r.enc_out);
    for (ggml_tensor * b : r.blocks) ggml_build_forward_expand(r.graph, b);
    return r;
}

BatchedEncoderGraph build_encoder_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                                int32_t n_frames, int32_t B, bool flash) {
    BatchedEncoderGraph g;
    if (!ctx || n_frames < 5 || B < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime encoder(batched): invalid arg (n_mel_frames=%d, n_batch=%d)",
                n_frames, B);
        return g;
    }
    const int32_t T = conv_frames(n_frames), n_tokens = T / hp.proj_downsample_factor;
    if (n_tokens < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime encoder(batched): T_enc=%d too small", T);
        return g;
    }
    g.T_enc = T;
    g.n_tokens = n_tokens;
    g.B = B;
    g.mel = input(ctx, GGML_TYPE_F32, "enc.mel.in.batched", hp.enc_num_mel_bins, n_frames, B);
    g.positions = input(ctx, GGML_TYPE_I32, "enc.positions.batched", T);
    g.mask = input(ctx, GGML_TYPE_F16, "enc.attn_mask.batched", T, T);
    // Block outputs are neither named nor kept here, so the result is only the projected tokens,
    // [H, n_tokens, B].
    Offline o = offline(ctx, w, hp, g.mel, g.positions, g.mask, n_tokens, flash, false);
    g.out = conformer::named(o.proj, "proj.out.batched");
    ggml_set_output(g.out);
    g.graph = kit::new_graph(ctx, 8192, "voxtral_realtime encoder(batched): ggml_new_graph_custom failed");
    if (!g.graph) return g;
    ggml_build_forward_expand(g.graph, g.out);
    return g;
}

EmbedderChunkGraph build_embedder_chunk_graph(ggml_context * ctx, const Weights & w, const HParams & hp,
                                              int32_t n_new_mel) {
    EmbedderChunkGraph g;
    // An even count keeps the stride-2 convolution in phase between chunks: 8 new frames plus 2
    // cached give 8 after the first convolution, and those plus 1 cached give 4. An odd count
    // would shift the frames the next chunk pairs up.
    if (!ctx || n_new_mel < 2 || n_new_mel % 2 != 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime embedder chunk: invalid n_new_mel=%d", n_new_mel);
        return g;
    }
    const int32_t M = hp.enc_num_mel_bins, d = hp.enc_d_model;
    g.mel_in = input(ctx, GGML_TYPE_F32, "enc.mel.chunk.in", M, n_new_mel);
    // This context is raw mel, which the caller already has, so the graph returns a next cache
    // only for the second convolution.
    g.conv0_cache_in = input(ctx, GGML_TYPE_F32, "enc.conv0.cache", M, 2);
    g.conv1_cache_in = input(ctx, GGML_TYPE_F32, "enc.conv1.cache", d, 1);
    g.n_out = n_new_mel / 2;
    ggml_tensor * x = ggml_concat(ctx, g.conv0_cache_in, g.mel_in, 1);  // [M, n + 2]
    x = ggml_cont(ctx, ggml_transpose(ctx, x));                            // [n + 2, M]
    x = conv_gelu(ctx, ggml_reshape_3d(ctx, x, n_new_mel + 2, M, 1), w.conv0_w, w.conv0_b, 1);  // [n, d, 1]
    ggml_tensor * y0 = ggml_reshape_2d(ctx, x, n_new_mel, d);
    // Time is the first dimension of y0, so its last frame is a strided 1 x d view; it must be
    // copied together before it can be reshaped to the [d, 1] layout of conv1_cache_in.
    ggml_tensor * last = ggml_view_2d(ctx, y0, 1, d, y0->nb[1], static_cast<size_t>(n_new_mel - 1) * y0->nb[0]);
    g.conv1_cache_next = conformer::named(ggml_reshape_2d(ctx, ggml_cont(ctx, last), d, 1), "enc.conv1.cache.next");
    ggml_set_output(g.conv1_cache_next);
    ggml_tensor * c1 = ggml_reshape_2d(ctx, g.conv1_cache_in, 1, d);
    ggml_tensor * z = ggml_concat(ctx, c1, y0, 0);  // [n + 1, d]
    // The cached frame takes the place of offline's single zero, so output j reads chunk frames 2j
    // - 1 to 2j + 1, just as over a whole signal.
    z = conv_gelu(ctx, ggml_reshape_3d(ctx, z, n_new_mel + 1, d, 1), w.conv1_w, w.conv1_b, 2);  // [n / 2, d, 1]
    g.out = conformer::named(ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, z, g.n_out, d))),
                             "enc.embedder.chunk.out");
    ggml_set_output(g.out);
    g.graph = kit::new_graph(ctx, 2048, "voxtral_realtime embedder chunk: graph alloc failed");
    if (!g.graph) return g;
    ggml_build_forward_expand(g.graph, g.out);
    // The next cache is not an ancestor of the output and needs its own expansion to be computed.
    ggml_build_forward_expand(g.graph, g.conv1_cache_next);
    return g;
}

// Writes the new keys and values into slots write_slot onward, then attends over read_len slots
// from read_start. New frames see each other only if that span covers the slots just written.
// Writes never wrap: when the end is near, compact_enc_ring has to move the tail to the front
// first.
EncoderChunkGraph build_encoder_chunk_graph(ggml_context * ctx, const Weights & w, const HParams & hp,
                                            const causal_lm::KvCache & ring, int32_t n_new, int32_t write_slot,
                                            int32_t read_start, int32_t read_len, bool flash) {
    EncoderChunkGraph g;
    const int32_t C = ring.n_ctx, ds = hp.proj_downsample_factor;
    // ds < 1 is tested before n_new % ds, so a zero factor never divides. Chunks must hold whole
    // tokens because no leftover frames are carried over, and the slot sums are 64-bit so they
    // cannot overflow.
    if (!ctx || n_new < 1 || read_len < 1 || write_slot < 0 || read_start < 0 || ds < 1 || n_new % ds != 0 ||
        static_cast<int64_t>(read_start) + read_len > C || static_cast<int64_t>(write_slot) + n_new > C || !ring.k) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "voxtral_realtime enc-chunk: invalid arg (n_new=%d write_slot=%d read_start=%d read_len=%d n_ctx=%d)",
                n_new, write_slot, read_start, read_len, C);
        return g;
    }
    const int64_t d = hp.enc_d_model, hd = hp.enc_head_dim, nh = hp.enc_n_heads, A = hd * nh;
    g.n_new = n_new;
    g.read_len = read_len;
    g.n_tokens = n_new / ds;
    g.embed_in = input(ctx, GGML_TYPE_F32, "enc.chunk.embed_in", d, n_new);
    g.positions = input(ctx, GGML_TYPE_I32, "enc.chunk.positions", n_new);
    g.mask = input(ctx, GGML_TYPE_F16, "enc.chunk.mask", read_len, n_new);
    ggml_cgraph * gf = kit::new_graph(ctx, 8192, "voxtral_realtime enc-chunk: graph alloc failed");
    if (!gf) return g;
    ggml_tensor * x = ggml_reshape_3d(ctx, g.embed_in, d, n_new, 1);
    const size_t el = ggml_element_size(ring.k);
    for (size_t l = 0; l < w.enc.size(); ++l) {
        const Qkv a = project(ctx, x, w.enc[l], hp, g.positions);
        // Layers lie one after another, C rows of A values each: with C = 1000, slot 30 of layer 2
        // is row 2030.
        const size_t layer = static_cast<size_t>(l) * C;
        for (auto [fresh, cache] : {std::pair{a.k, ring.k}, std::pair{a.v, ring.v}}) {
            ggml_tensor * dst = ggml_view_1d(ctx, cache, n_new * A, (layer + write_slot) * A * el);
            // The views read below have no graph edge to this copy. Expanding it now puts it ahead
            // of the layer's attention; expanded later, attention would read stale slots.
            ggml_build_forward_expand(gf, ggml_cpy(ctx, fresh, dst));
        }
        auto view = [&](ggml_tensor * cache) {
            // A stored row is one frame with its heads side by side. Stepping A for the next frame
            // and hd for the next head shows it as [hd, read_len, nh] without copying.
            return ggml_view_4d(ctx, cache, hd, read_len, nh, 1, A * el, hd * el, A * el * read_len,
                                (layer + read_start) * A * el);
        };
        ggml_tensor * att = blocks::attend_heads(ctx, heads_first(ctx, a.q), view(ring.k), view(ring.v), g.mask, flash);
        x = block_rest(ctx, x, att, w.enc[l], hp);
    }
    ggml_tensor * enc = rms(ctx, x, w.enc_norm, hp.enc_rms_norm_eps);
    g.enc_out = conformer::named(ggml_reshape_2d(ctx, enc, d, n_new), "enc.chunk.enc_out");
    g.proj_out =
        conformer::named(ggml_reshape_2d(ctx, project_tokens(ctx, enc, w, hp, g.n_tokens), hp.dec_hidden, g.n_tokens),
                         "enc.chunk.proj_out");
    ggml_set_output(g.proj_out);
    ggml_build_forward_expand(gf, g.proj_out);
    ggml_build_forward_expand(gf, g.enc_out);
    g.graph = gf;
    return g;
}

// Moves the last keep slots before write_slot to the front of every layer, so with keep 750 and
// write_slot 1000, slots 250 to 999 become 0 to 749. The caller must then go on writing at slot
// keep. Without a ring, or with fewer than keep slots written, it does nothing.
void compact_enc_ring(Session & s, const Model & m, int32_t keep, int32_t write_slot) {
    const causal_lm::KvCache & ring = s.enc_ring;
    if (!ring.k || keep <= 0 || write_slot - keep < 0) return;
    const size_t row = ggml_row_size(ring.k->type, static_cast<int64_t>(m.hp.enc_n_heads) * m.hp.enc_head_dim);
    // Source and destination can overlap, as in that example, so each layer goes through a host
    // buffer.
    std::vector<char> host(static_cast<size_t>(keep) * row);
    for (int32_t l = 0; l < m.hp.enc_n_layers; ++l) {
        const size_t base = static_cast<size_t>(l) * ring.n_ctx * row;
        for (ggml_tensor * t : {ring.k, ring.v}) {
            ggml_backend_tensor_get(t, host.data(), base + static_cast<size_t>(write_slot - keep) * row, host.size());
            ggml_backend_tensor_set(t, host.data(), base, host.size());
        }
    }
}

}  // namespace transcribe::voxtral_realtime
