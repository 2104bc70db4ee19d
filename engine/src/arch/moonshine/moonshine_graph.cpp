// The moonshine graphs: convolution stem and encoder, cross-attention cache
// projection, the full decoder, the fixed-shape one-token step and their
// batched forms; and the decoder caches they read and write.
#include <cmath>

#include "arch/moonshine/moonshine.h"
#include "arch/moonshine/moonshine_encoder_attention.h"
#include "arch/moonshine/moonshine_step_attention.h"
#include "blocks/conformer.h"
#include "blocks/flat_kv.h"
#include "blocks/frame_conv.h"
#include "blocks/graph_util.h"
#include "blocks/heads_attention.h"
#include "arch/kit/block_dumps.h"
#include "arch/kit/decoder_inputs.h"
#include "arch/kit/flat_cache.h"
#include "arch/kit/step_io.h"
#include "arch/kit/graph_slot.h"
#include "arch/kit/new_graph.h"
#include "blocks/rotary_decoder.h"
#include "core/log.h"
#include "ggml-backend.h"
#include "debug/transcribe_debug.h"
#include "products/step_product.h"
#include "runtime/gelu_erf.h"

namespace transcribe::moonshine {

namespace {

ggml_tensor * name_of(ggml_tensor * t, const char * name) { return conformer::named(t, name); }

using blocks::cache_heads;
using blocks::input;

using kit::dump_mark;

// The transformer norms carry a scale and no shift, hence the null bias.
ggml_tensor * norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w) {
    return conformer::layer_norm(ctx, x, w, nullptr);
}

// Rounds the head width up to the next multiple: hd = 36 with a multiple of 8 gives (36 + 7) / 8 *
// 8 = 40, and hd = 40 stays 40. A multiple below 1 means no padding.
int32_t padded_head(const MoonshineHParams & hp, int32_t hd) {
    const int32_t m = hp.pad_head_dim_to_multiple_of;
    if (m < 1) return hd;
    return (hd + m - 1) / m * m;
}

// Rotary positions over the first r components of each head; x [hd, H, n, (B)].
ggml_tensor * rope(ggml_context * ctx, ggml_tensor * x, ggml_tensor * pos, const MoonshineHParams & hp, int32_t hd) {
    // The rotated width comes from the unpadded head, so padding never changes which components
    // carry positions.
    return blocks::partial_rope(ctx, x, pos, rotary_dims(hd, hp.partial_rotary_factor), hp.rope_theta);
}

// Attention with the heads padded as the model asks; a CPU decoder step (one
// unmasked query row per head over host memory) takes the one-query node.
ggml_tensor * attend(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, ggml_tensor * mask,
                     int32_t hd, int32_t hd_pad, bool flash) {
    return blocks::attend_padded_heads(ctx, q, k, v, mask, hd, hd_pad, flash, true);
}

// A stem convolution without padding: kernel [K, IC, OC] over x [L, IC] ->
// [OC, OL] (channels first), as unfolding plus one product with the kernel
// as the first operand.
ggml_tensor * stem_conv(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * x, int stride) {
    // Unfolds the input so that each output frame becomes one column holding the K * IC samples
    // under the kernel. The columns are F32 whatever the kernel's type.
    ggml_tensor * cols = ggml_im2col(ctx, kernel, x, stride, 0, 0, 0, 1, 0, false, GGML_TYPE_F32);  // [K*IC, OL]
    // The flattened kernel [K * IC, OC] matches the columns in its first dimension, so a single
    // product gives [OC, OL], channels innermost. That is the order in which the bias and the
    // norm's scale broadcast.
    ggml_tensor * k2 = ggml_reshape_2d(ctx, kernel, kernel->ne[0] * kernel->ne[1], kernel->ne[2]);
    ggml_tensor * y = ggml_mul_mat(ctx, k2, ggml_reshape_2d(ctx, cols, cols->ne[0], cols->ne[1]));
    // Asks for F32 accumulation when the kernel is stored in a smaller type.
    if (kernel->type != GGML_TYPE_F32) ggml_prec_set_acc(y, GGML_PREC_F32);
    return y;
}

// w · x (+ bias) (+ residual) for one token. With `step_nodes` (the CPU's
// step graph) as one node that reads the weight rows where they lie (Q8_0
// blocks through byte dot products, F16 halves) and adds the bias and the
// residual as the rows come out; otherwise, or for operands the node does not
// take, as ggml's product and additions.
ggml_tensor * step_matmul(ggml_context * ctx, const products::Q8InPlace * step_nodes, ggml_tensor * w,
                          ggml_tensor * x, ggml_tensor * bias = nullptr, ggml_tensor * residual = nullptr) {
    // An absent operand is acceptable; a present one must hold exactly one contiguous F32 value
    // for each row of w, since the node adds them row by row.
    auto vector = [&](const ggml_tensor * t) {
        return !t || (t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && ggml_nelements(t) == w->ne[1]);
    };
    if (step_nodes && products::step_product_fits(w, x, *step_nodes) && vector(bias) && vector(residual)) {
        return products::step_product(ctx, w, x, bias, residual, *step_nodes);
    }
    // Gives the same sum as separate operations, residual + (w x + bias), so callers need not know
    // which form they got.
    ggml_tensor * y = ggml_mul_mat(ctx, w, x);
    if (bias) y = ggml_add(ctx, y, bias);
    if (residual) y = ggml_add(ctx, residual, y);
    return y;
}

}  // namespace

// With d = 320, 8 heads and a multiple of 8, hd = 40 needs no padding and the answer is true; with
// d = 288, hd = 36 would grow to 40 and it is false. The check on the head count also avoids a
// division by zero.
bool heads_unpadded(const MoonshineHParams & hp) {
    if (hp.dec_n_heads < 1) return false;
    const int32_t hd = hp.dec_d_model / hp.dec_n_heads;
    return padded_head(hp, hd) == hd;
}

// Rotary positions turn pairs of components, so the count must be even: hd = 28 at 0.9 gives 25.2,
// cut to 25 and then to 24. The remaining 4 components pass unrotated. A factor above 1 is held to
// the head width, and a negative one gives 0.
int32_t rotary_dims(int32_t hd, float partial_rotary_factor) {
    int32_t r = static_cast<int32_t>(static_cast<float>(hd) * partial_rotary_factor);
    r -= r % 2;
    if (r > hd) r = hd - hd % 2;
    return r < 0 ? 0 : r;
}

// Applies the length rule of an unpadded convolution, (t - k) / s + 1, three times. With kernels
// 127, 7, 3 and strides 64, 3, 2, 16000 samples become 249, then 81, then 40 frames. The encoder
// graph sizes its positions by this number, so it must agree with what the convolutions really
// produce.
int32_t stem_frames(const MoonshineHParams & hp, int64_t n) {
    if (hp.conv_kernel_sizes.size() != 3 || hp.conv_strides.size() != 3) return 0;
    int64_t t = n;
    for (size_t i = 0; i < 3; ++i) {
        const int64_t k = hp.conv_kernel_sizes[i];
        const int64_t s = hp.conv_strides[i];
        // Checked before every layer, because an input can be long enough for the first kernel and
        // still leave too few frames for a later one. It also rules out a division by a zero
        // stride.
        if (k < 1 || s < 1 || t < k) return 0;
        t = (t - k) / s + 1;
    }
    // A count that does not fit the 32-bit frame type is refused like an input that is too short.
    return t > INT32_MAX ? 0 : static_cast<int32_t>(t);
}

// ---------------------------------------------------------------- caches

void MoonshineKvCache::free() {
    // Besides releasing the buffer, this puts all the sizes back to those of an empty cache, so a
    // later comparison with wanted sizes cannot match stale numbers and the object can be filled
    // again.
    blocks::release_flat_kv(*this);
    n_filled = n_filled_2 = 0;
    cross_len = 0;
    capacity = 0;
    batch = 1;
    cross_ready = false;
    cross_by_channel = false;
}

namespace {

// The bookkeeping is written only after the allocation succeeds. `cross_by_channel` is not touched
// here: whoever allocates the cache chooses the layout, and must do so before building the graphs
// that write or read it.
bool cache_alloc(MoonshineKvCache & c, ggml_backend_t backend, int32_t capacity, int32_t cross_len, int32_t d,
                 int32_t n_layers, int32_t batch, ggml_type type) {
    if (!kit::alloc_flat_cache(c, backend, "moonshine", {n_layers, d, capacity, cross_len, batch}, type)) return false;
    c.capacity = capacity;
    c.cross_len = cross_len;
    c.n_filled = c.n_filled_2 = 0;
    c.cross_ready = false;
    c.batch = batch;
    return true;
}

}  // namespace

bool kv_cache_init(MoonshineKvCache & cache, ggml_backend_t backend, int32_t capacity, int32_t cross_len, int32_t d,
                   int32_t n_layers, ggml_type type) {
    if (!kit::flat_cache_type_ok(type, "moonshine", "moonshine kv_cache: unsupported kv_type=%d (only F16/F32)", false)) {
        return false;
    }
    return cache_alloc(cache, backend, capacity, cross_len, d, n_layers, 1, type);
}

// A batch of one has the same layout as the single cache, so it is made by the single form and
// recorded as batch 1.
bool kv_cache_init_batched(MoonshineKvCache & cache, ggml_backend_t backend, int32_t capacity, int32_t cross_len,
                           int32_t d, int32_t n_layers, int32_t batch, ggml_type type) {
    if (batch <= 1) {
        const bool ok = kv_cache_init(cache, backend, capacity, cross_len, d, n_layers, type);
        cache.batch = 1;
        return ok;
    }
    if (!kit::flat_cache_type_ok(type, "moonshine", nullptr, true)) return false;
    return cache_alloc(cache, backend, capacity, cross_len, d, n_layers, batch, type);
}

// ---------------------------------------------------------------- encoder

MoonshineEncoderGraph build_encoder_graph(ggml_context * ctx, const MoonshineWeights & w, const MoonshineHParams & hp,
                                          int32_t n_samples, bool flash, bool cpu_gelu,
                                          const std::unique_ptr<blocks::FrameConv> * stem) {
    // Builds a description only; the caller allocates the graph, then fills `audio` with the
    // samples and `pos` with 0 to T - 1. A refusal returns with `graph` null, and `too_short`
    // separates an input below the receptive field from other causes.
    MoonshineEncoderGraph g;
    if (!ctx || n_samples < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine encoder: invalid arg (ctx=%p, n_samples=%d)", static_cast<void *>(ctx),
                n_samples);
        return g;
    }
    const int32_t T = stem_frames(hp, n_samples);
    if (T < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine encoder: input too short (n_samples=%d produces T_enc<=0)", n_samples);
        g.too_short = true;
        return g;
    }
    const bool dumps = debug::enabled();
    const int32_t d = hp.enc_d_model;
    const int32_t H = hp.enc_n_heads;
    const int32_t hd = d / H;
    const int32_t hd_pad = padded_head(hp, hd);
    const auto & s = hp.conv_strides;

    g.audio = dump_mark(input(ctx, GGML_TYPE_F32, "enc.audio.in", n_samples), dumps);
    g.pos = input(ctx, GGML_TYPE_I32, "enc.pos_ids", T);

    // The stem's products put the kernel first ([C, frames] out), which keeps
    // the fast CPU product whatever the frame count; each later convolution
    // reads its input as [frames, channels] again.
    // The stem's nodes are prepared where the CPU's own nodes serve: the
    // encoder's attention then takes its node too.
    const bool cpu_nodes = stem && stem[0] && stem[1] && stem[2];
    ggml_tensor * x = nullptr;
    // With dumps on, the stem is built from ggml's operations even if the nodes exist, because the
    // nodes fold the normalisation into the second convolution and leave no tensor for it to dump.
    if (cpu_nodes && !dumps) {
        // The CPU's own nodes over [channels, frames]: the normalisation
        // after the first convolution is applied as the second reads it.
        x = blocks::frame_conv(ctx, *stem[0], ggml_reshape_2d(ctx, g.audio, 1, n_samples));
        // Each call may refuse by returning null, so the chain stops at the first refusal and is
        // reported once below.
        if (x) x = blocks::frame_conv(ctx, *stem[1], x, w.norm_w, w.norm_b);
        if (x) x = blocks::frame_conv(ctx, *stem[2], x);
        // The position input and the head reshapes use T, so a stem with a different frame count
        // cannot be used.
        if (x && x->ne[1] != T) x = nullptr;
        if (!x) {
            log_msg(TRANSCRIBE_LOG_ERROR, "moonshine encoder: the stem's convolutions do not fit (n_samples=%d)",
                    n_samples);
            // Returns a fresh, empty description, so the inputs already created cannot be mistaken
            // for a usable graph.
            return MoonshineEncoderGraph{};
        }
    } else {
        // One channel of n samples, in the [L, IC] order the convolution expects.
        x = ggml_reshape_2d(ctx, g.audio, n_samples, 1);
        x = stem_conv(ctx, w.conv0, x, s[0]);  // [c0, T1]
        x = ggml_tanh(ctx, x);
        g.conv1 = dump_mark(name_of(x, "enc.conv1.out"), dumps);
        x = ggml_group_norm(ctx, x, 1, hp.groupnorm_eps);  // one group: every value of the [c0, T1] block
        // Channels are innermost here, so the [d] scale and shift broadcast over the frames.
        x = ggml_add(ctx, ggml_mul(ctx, x, w.norm_w), w.norm_b);
        g.groupnorm = dump_mark(name_of(x, "enc.groupnorm.out"), dumps);
        // A transpose only swaps the strides. The copy puts the values in [frames, channels] order
        // in memory before they are unfolded again.
        x = stem_conv(ctx, w.conv1, ggml_cont(ctx, ggml_transpose(ctx, x)), s[1]);
        x = gelu_erf(ctx, ggml_add(ctx, x, w.conv1_b), cpu_gelu);
        g.conv2 = dump_mark(name_of(x, "enc.conv2.out"), dumps);
        x = stem_conv(ctx, w.conv2, ggml_cont(ctx, ggml_transpose(ctx, x)), s[2]);
        x = gelu_erf(ctx, ggml_add(ctx, x, w.conv2_b), cpu_gelu);
        g.conv3 = dump_mark(name_of(x, "enc.conv3.out"), dumps);  // [d, T]
    }

    char name[64];
    for (size_t l = 0; l < w.enc.size(); ++l) {
        const MoonshineEncBlock & b = w.enc[l];
        ggml_tensor * a = norm(ctx, x, b.norm_attn);
        // The heads are split as [hd, H, T], the shape that both the rotation and the CPU node
        // take. Queries, keys and values use the same head count H.
        ggml_tensor * q = ggml_reshape_3d(ctx, blocks::matmul(ctx, b.q, a), hd, H, T);
        ggml_tensor * k = ggml_reshape_3d(ctx, blocks::matmul(ctx, b.k, a), hd, H, T);
        ggml_tensor * v = ggml_reshape_3d(ctx, blocks::matmul(ctx, b.v, a), hd, H, T);
        // Only queries and keys are rotated, so positions affect the attention weights and not the
        // values being mixed.
        q = rope(ctx, q, g.pos, hp, hd);
        k = rope(ctx, k, g.pos, hp, hd);
        ggml_tensor * att = nullptr;
        // The node has no notion of padding, so it is used only when the padded and real head
        // widths are equal. The scale is 1 / sqrt(hd), for example 0.125 for hd = 64.
        if (cpu_nodes && hd_pad == hd && encoder_attention_fits(q, k, v)) {
            att = encoder_attention(ctx, q, k, v, 1.0f / std::sqrt(static_cast<float>(hd)));
        } else {
            // The general attention wants the frames before the heads, so [hd, H, T] is permuted
            // to [hd, T, H]. There is no mask, as every frame may see every other.
            att = attend(ctx, ggml_permute(ctx, q, 0, 2, 1, 3), ggml_permute(ctx, k, 0, 2, 1, 3),
                         ggml_permute(ctx, v, 0, 2, 1, 3), nullptr, hd, hd_pad, flash);
            att = ggml_reshape_2d(ctx, att, d, T);
        }
        x = ggml_add(ctx, x, blocks::matmul(ctx, b.out, att));
        ggml_tensor * f = norm(ctx, x, b.norm_ffn);
        f = gelu_erf(ctx, blocks::linear(ctx, b.fc1, f, b.fc1_b), cpu_gelu);
        f = blocks::linear(ctx, b.fc2, f, b.fc2_b);
        x = ggml_add(ctx, x, f);
        std::snprintf(name, sizeof name, "enc.block.%zu.out", l);
        g.blocks.push_back(dump_mark(name_of(x, name), dumps));
    }
    x = name_of(norm(ctx, x, w.enc_final_norm), "enc.final");
    // Marks the tensor as an output so that the allocator does not reuse its memory for something
    // else before the caller reads it.
    ggml_set_output(x);
    g.out = dump_mark(x, dumps);

    g.graph = kit::new_graph(ctx, 8192, "moonshine encoder: ggml_new_graph_custom failed");
    if (!g.graph) {
        g.out = nullptr;
        return g;
    }
    ggml_build_forward_expand(g.graph, g.out);
    for (ggml_tensor * t : {g.conv1, g.groupnorm, g.conv2, g.conv3}) {
        if (dumps && t) ggml_build_forward_expand(g.graph, t);
    }
    // Set last, so a T of at least 1 also tells the caller that the graph is complete.
    g.T = T;
    return g;
}

// ---------------------------------------------------------------- cross projection

MoonshineCrossKvGraph build_cross_kv_graph(ggml_context * ctx, const MoonshineWeights & w,
                                           const MoonshineHParams & hp, const MoonshineKvCache & cache, int32_t T) {
    MoonshineCrossKvGraph g;
    if (!ctx || T < 1 || !cache.cross_k || T > cache.cross_len) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine cross_kv: invalid arg (ctx=%p, T_enc=%d)", static_cast<void *>(ctx), T);
        return g;
    }
    const int64_t d = hp.dec_d_model;
    g.enc_out = input(ctx, GGML_TYPE_F32, "dec.encoder_out", d, T);
    g.graph = kit::new_graph(ctx, 4096, "moonshine cross_kv: ggml_new_graph_custom failed");
    if (!g.graph) {
        g.enc_out = nullptr;
        return g;
    }
    const size_t es = ggml_element_size(cache.cross_k);
    for (size_t l = 0; l < w.dec.size(); ++l) {
        // Keys and values of the encoder output do not change while decoding, so they are
        // projected once per decoder block and every later step reads them from the cache.
        ggml_tensor * k = blocks::matmul(ctx, w.dec[l].cross_k, g.enc_out);
        ggml_tensor * v = blocks::matmul(ctx, w.dec[l].cross_v, g.enc_out);
        if (cache.cross_by_channel) {
            // Each channel owns a row of `cross_len` values and block l starts after l * d such
            // rows. With d = 4 and cross_len = 5, channel 2 of block 1 starts at value (4 + 2) * 5
            // = 30.
            const size_t row = static_cast<size_t>(cache.cross_len) * es;
            const size_t off = l * static_cast<size_t>(d) * row;
            ggml_build_forward_expand(g.graph,
                                      store_by_channel(ctx, ggml_view_2d(ctx, cache.cross_k, T, d, row, off), k));
            ggml_build_forward_expand(g.graph,
                                      store_by_channel(ctx, ggml_view_2d(ctx, cache.cross_v, T, d, row, off), v));
            continue;
        }
        const size_t off = l * static_cast<size_t>(d * T) * es;
        ggml_build_forward_expand(g.graph, ggml_cpy(ctx, k, ggml_view_1d(ctx, cache.cross_k, d * T, off)));
        ggml_build_forward_expand(g.graph, ggml_cpy(ctx, v, ggml_view_1d(ctx, cache.cross_v, d * T, off)));
    }
    return g;
}

// Batched form of the projection, always in the frame-by-frame layout. T must be the padded length
// the cache was made for, because the offsets of the blocks are computed from T and the batch.
MoonshineCrossKvGraph build_cross_kv_graph_batched(ggml_context * ctx, const MoonshineWeights & w,
                                                   const MoonshineHParams & hp, const MoonshineKvCache & cache,
                                                   int32_t T, int32_t batch) {
    MoonshineCrossKvGraph g;
    if (!ctx || T < 1 || batch < 1 || !cache.cross_k || T != cache.cross_len || batch != cache.batch) return g;
    const int64_t d = hp.dec_d_model;
    g.enc_out = input(ctx, GGML_TYPE_F32, "dec.encoder_out", d, T, batch);
    g.graph = ggml_new_graph_custom(ctx, 8192, false);
    if (!g.graph) {
        g.enc_out = nullptr;
        return g;
    }
    const size_t es = ggml_element_size(cache.cross_k);
    const int64_t n = d * T * batch;
    for (size_t l = 0; l < w.dec.size(); ++l) {
        // One block holds the rows of all utterances. With d = 4, T = 5 and a batch of 2 that is
        // 40 values, so utterance 1 of block 1 starts at 40 + 20 = 60.
        const size_t off = l * static_cast<size_t>(n) * es;
        ggml_tensor * k = ggml_mul_mat(ctx, w.dec[l].cross_k, g.enc_out);
        ggml_tensor * v = ggml_mul_mat(ctx, w.dec[l].cross_v, g.enc_out);
        // The product is already ordered by utterance, frame and channel, so one flat copy fills
        // the block. The copy also converts to F16 when the cache has that type.
        ggml_build_forward_expand(g.graph, ggml_cpy(ctx, k, ggml_view_1d(ctx, cache.cross_k, n, off)));
        ggml_build_forward_expand(g.graph, ggml_cpy(ctx, v, ggml_view_1d(ctx, cache.cross_v, n, off)));
    }
    return g;
}

// ---------------------------------------------------------------- decoder pieces

ggml_tensor * mha_cross_cached(ggml_context * ctx, ggml_tensor * x, const MoonshineKvCache & cache, ggml_tensor * wq,
                               ggml_tensor * wo, const MoonshineHParams & hp, int32_t H, int32_t d, int32_t layer,
                               int32_t T, bool flash, ggml_tensor * residual,
                               const products::Q8InPlace * step_nodes) {
    // Only the query is computed from x; keys and values come from the cache, so the cross
    // projection graph must have run before a graph containing this one is computed.
    const int32_t hd = d / H;
    const int64_t n = x->ne[1];
    ggml_tensor * q = ggml_reshape_3d(ctx, step_matmul(ctx, step_nodes, wq, x), hd, H, n);
    // Must follow the layout that the projection wrote, which is why both look at the same flag.
    // This branch works at the real head width and uses neither padding nor the `flash` choice.
    if (cache.cross_by_channel) {
        const size_t row = static_cast<size_t>(cache.cross_len) * ggml_element_size(cache.cross_k);
        const size_t off = static_cast<size_t>(layer) * static_cast<size_t>(d) * row;
        ggml_tensor * keys = ggml_view_2d(ctx, cache.cross_k, T, d, row, off);
        ggml_tensor * values = ggml_view_2d(ctx, cache.cross_v, T, d, row, off);
        const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
        // The residual goes into the output projection, which can then add it within the same
        // node.
        return step_matmul(ctx, step_nodes, wo, cross_attention_by_channel(ctx, q, keys, values, scale), nullptr,
                           residual);
    }
    ggml_tensor * k = cache_heads(ctx, cache.cross_k, hd, H, T, cache.cross_len, 1, layer);
    ggml_tensor * v = cache_heads(ctx, cache.cross_v, hd, H, T, cache.cross_len, 1, layer);
    ggml_tensor * att = attend(ctx, ggml_permute(ctx, q, 0, 2, 1, 3), k, v, nullptr, hd, padded_head(hp, hd), flash);
    ggml_tensor * y = ggml_mul_mat(ctx, wo, ggml_reshape_2d(ctx, att, d, n));
    return residual ? ggml_add(ctx, residual, y) : y;
}

// Runs `n_tokens` new tokens on top of `n_past` cached ones. Each block writes the new keys and
// values into the cache and then attends over all n_past + n_tokens rows. The graph's offsets are
// fixed for this one `n_past`, unlike the step graph, which receives its slot as an input.
MoonshineDecoderGraph build_decoder_graph_kv(ggml_context * ctx, const MoonshineWeights & w,
                                             const MoonshineHParams & hp, const MoonshineKvCache & cache,
                                             int32_t n_tokens, int32_t n_past, int32_t T, bool want_argmax,
                                             bool flash) {
    MoonshineDecoderGraph g;
    if (!ctx || n_tokens < 1 || T < 1 || n_past < 0 || !cache.self_k || T > cache.cross_len) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)",
                static_cast<void *>(ctx), n_tokens, T);
        return g;
    }
    // With n_past = 3 and n_tokens = 2 the new rows are 3 and 4, and the attention reads 5 rows.
    // The sum must fit the capacity, or the writes would run into the rows of the next block.
    const int32_t n_kv = n_past + n_tokens;
    if (n_kv > cache.capacity) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine decoder_kv: n_kv=%d exceeds n_ctx=%d", n_kv, cache.capacity);
        return g;
    }
    // Dumps cover only a call that starts at position 0, so later calls do not overwrite tensors
    // of the same name.
    const bool dumps = debug::enabled() && n_past == 0;
    const int32_t d = hp.dec_d_model;
    const int32_t H = hp.dec_n_heads;
    const int32_t hd = d / H;
    const int32_t hd_pad = padded_head(hp, hd);

    kit::add_token_inputs(ctx, g, n_tokens);
    ggml_tensor * mask = kit::causal_mask(ctx, g.mask, n_kv, n_tokens);
    ggml_tensor * x = dump_mark(name_of(ggml_get_rows(ctx, w.token_embd, g.tokens), "dec.token_emb"), dumps);
    g.emb = x;
    // Scaling by 1 leaves the values as they are but yields a second tensor; naming `x` itself
    // again would replace the name of the token embedding.
    x = dump_mark(name_of(ggml_scale(ctx, x, 1.0f), "dec.embed_sum"), dumps);
    g.emb_sum = x;

    g.graph = kit::new_graph(ctx, 8192, "moonshine decoder_kv: ggml_new_graph_custom failed");
    if (!g.graph) return MoonshineDecoderGraph{};
    const size_t es = ggml_element_size(cache.self_k);
    char name[64];
    for (size_t l = 0; l < w.dec.size(); ++l) {
        const MoonshineDecBlock & b = w.dec[l];
        ggml_tensor * a = norm(ctx, x, b.norm_self);
        ggml_tensor * q = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, b.self_q, a), hd, H, n_tokens);
        ggml_tensor * k = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, b.self_k, a), hd, H, n_tokens);
        ggml_tensor * v = ggml_mul_mat(ctx, b.self_v, a);
        q = rope(ctx, q, g.pos, hp, hd);
        // Keys are rotated before they are stored, so cached rows already carry their positions
        // and are never rotated again.
        k = rope(ctx, k, g.pos, hp, hd);
        // Rows are counted across blocks: with a capacity of 256, l = 2 and n_past = 3 the write
        // starts at row 515, and each row has d values.
        const size_t off = (l * static_cast<size_t>(cache.capacity) + static_cast<size_t>(n_past)) * d * es;
        // The writes come first in the graph, so the attention below reads them.
        ggml_build_forward_expand(
            g.graph, ggml_cpy(ctx, ggml_reshape_1d(ctx, k, int64_t(d) * n_tokens),
                              ggml_view_1d(ctx, cache.self_k, int64_t(d) * n_tokens, off)));
        ggml_build_forward_expand(
            g.graph, ggml_cpy(ctx, ggml_reshape_1d(ctx, v, int64_t(d) * n_tokens),
                              ggml_view_1d(ctx, cache.self_v, int64_t(d) * n_tokens, off)));
        ggml_tensor * K = cache_heads(ctx, cache.self_k, hd, H, n_kv, cache.capacity, 1, static_cast<int32_t>(l));
        ggml_tensor * V = cache_heads(ctx, cache.self_v, hd, H, n_kv, cache.capacity, 1, static_cast<int32_t>(l));
        ggml_tensor * att = attend(ctx, ggml_permute(ctx, q, 0, 2, 1, 3), K, V, mask, hd, hd_pad, flash);
        x = ggml_add(ctx, x, ggml_mul_mat(ctx, b.self_out, ggml_reshape_2d(ctx, att, d, n_tokens)));
        ggml_tensor * c = norm(ctx, x, b.norm_cross);
        // Passing x as the residual makes the call return x plus the attention, so there is no
        // addition here.
        x = mha_cross_cached(ctx, c, cache, b.cross_q, b.cross_out, hp, H, d, static_cast<int32_t>(l), T, flash, x);
        ggml_tensor * e = norm(ctx, x, b.norm_ffn);
        x = ggml_add(ctx, x, blocks::swapped_swiglu_ffn(ctx, e, b.fc1, b.fc1_b, b.fc2, b.fc2_b));
        std::snprintf(name, sizeof name, "dec.block.%zu.out", l);
        g.blocks.push_back(dump_mark(name_of(x, name), dumps));
    }
    x = dump_mark(name_of(norm(ctx, x, w.dec_final_norm), "dec.out_before_head"), dumps);
    g.before_head = x;
    // The product with the embedding table gives one score per vocabulary entry for each token,
    // [V, n_tokens].
    ggml_tensor * logits = dump_mark(name_of(ggml_mul_mat(ctx, w.token_embd, x), "dec.logits_raw"), dumps);
    g.logits_raw = logits;
    if (!want_argmax) {
        // Used when the caller wants probabilities: softmax over the vocabulary, then the
        // logarithm.
        g.logprobs = name_of(ggml_log(ctx, ggml_soft_max(ctx, logits)), "dec.logits");
        ggml_set_output(g.logprobs);
        g.out = g.logprobs;
        ggml_build_forward_expand(g.graph, g.out);
    } else {
        // Softmax and logarithm keep the order of the scores, so greedy choice can work on the raw
        // logits and skip both.
        g.out = logits;
        ggml_tensor * last = logits;
        if (n_tokens >= 2) {
            // Only the last token predicts the next one. With 3 tokens the view starts two rows
            // in; with a single token the logits are already one row.
            last = ggml_view_1d(ctx, logits, logits->ne[0], logits->nb[1] * static_cast<size_t>(n_tokens - 1));
        }
        g.argmax = name_of(ggml_argmax(ctx, last), "dec.argmax");
        ggml_set_output(g.argmax);
        ggml_build_forward_expand(g.graph, g.argmax);
    }
    if (dumps) {
        for (ggml_tensor * t : {g.emb, g.emb_sum, g.before_head, g.logits_raw}) ggml_build_forward_expand(g.graph, t);
    }
    return g;
}

// Its shape does not depend on the position, so one allocated graph can serve step after step: the
// caller only changes the token, its position and the cache slot, plus the mask where there is
// one. It must be rebuilt when the position outgrows `span`.
MoonshineStepGraph build_step_graph(ggml_context * ctx, const MoonshineWeights & w, const MoonshineHParams & hp,
                                    const MoonshineKvCache & cache, int32_t span, int32_t T, bool flash,
                                    const products::Paths & paths) {
    MoonshineStepGraph g;
    if (!ctx || span < 1 || T < 1 || !cache.self_k || T > cache.cross_len) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine step: invalid arg (max_n_kv=%d, T_enc=%d)", span, T);
        return g;
    }
    if (span > cache.capacity) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", span, cache.capacity);
        return g;
    }
    const int32_t d = hp.dec_d_model;
    const int32_t H = hp.dec_n_heads;
    const int32_t hd = d / H;
    const int32_t hd_pad = padded_head(hp, hd);
    g.token = input(ctx, GGML_TYPE_I32, "step.token_id", 1);
    g.pos = input(ctx, GGML_TYPE_I32, "step.pos_id", 1);
    g.kv_idx = input(ctx, GGML_TYPE_I64, "step.kv_idx", 1);
    // The CPU's node attends to the filled rows by itself: no mask.
    const bool upto = cache.cross_by_channel;
    // Its products as step-product nodes where the load chose them.
    const products::Q8InPlace * nodes = upto && paths.step_products ? &paths.q8 : nullptr;
    // The general attention reads all `span` rows at every step, so this mask has to close the
    // slots that hold no token yet.
    if (!upto) g.mask = input(ctx, GGML_TYPE_F16, "step.mask", span, 1);
    g.graph = kit::new_graph(ctx, 8192, "moonshine step: ggml_new_graph_custom failed");
    if (!g.graph) return MoonshineStepGraph{};
    const size_t es = ggml_element_size(cache.self_k);
    ggml_tensor * x = ggml_get_rows(ctx, w.token_embd, g.token);
    for (size_t l = 0; l < w.dec.size(); ++l) {
        const MoonshineDecBlock & b = w.dec[l];
        ggml_tensor * a = norm(ctx, x, b.norm_self);
        ggml_tensor * q = ggml_reshape_3d(ctx, step_matmul(ctx, nodes, b.self_q, a), hd, H, 1);
        ggml_tensor * k = ggml_reshape_3d(ctx, step_matmul(ctx, nodes, b.self_k, a), hd, H, 1);
        ggml_tensor * v = step_matmul(ctx, nodes, b.self_v, a);
        q = rope(ctx, q, g.pos, hp, hd);
        k = rope(ctx, k, g.pos, hp, hd);
        const size_t off = l * static_cast<size_t>(cache.capacity) * d * es;
        // A view over this block's whole region of the cache, so that the slot index, counted from
        // 0 within the block, can select the row at run time.
        ggml_tensor * slab_k = ggml_view_2d(ctx, cache.self_k, d, cache.capacity, d * es, off);
        ggml_tensor * slab_v = ggml_view_2d(ctx, cache.self_v, d, cache.capacity, d * es, off);
        // The row is written in place through the view, so it lands in the cache itself and is
        // still there for the following steps.
        ggml_tensor * rows_k = ggml_set_rows(ctx, slab_k, ggml_reshape_2d(ctx, k, d, 1), g.kv_idx);
        ggml_tensor * rows_v = ggml_set_rows(ctx, slab_v, v, g.kv_idx);
        // Placing the writes in the graph now puts them ahead of the attention. The masked branch
        // below reads through separate views of the cache and has no dependency on these tensors
        // that would order them.
        ggml_build_forward_expand(g.graph, rows_k);
        ggml_build_forward_expand(g.graph, rows_v);
        ggml_tensor * att = nullptr;
        if (upto) {
            // The CPU's node over the rows filled so far (the step's position
            // tells how many); it reads the rows just written.
            att = self_attention_upto(ctx, q, rows_k, rows_v, g.pos, 1.0f / std::sqrt(static_cast<float>(hd)));
        } else {
            // Reads the full span instead of the filled part, which keeps the shapes constant from
            // step to step.
            ggml_tensor * K = cache_heads(ctx, cache.self_k, hd, H, span, cache.capacity, 1, static_cast<int32_t>(l));
            ggml_tensor * V = cache_heads(ctx, cache.self_v, hd, H, span, cache.capacity, 1, static_cast<int32_t>(l));
            att = attend(ctx, ggml_permute(ctx, q, 0, 2, 1, 3), K, V, g.mask, hd, hd_pad, flash);
        }
        // The residual is the block's input x from before the norm; only the attention branch sees
        // normalised values.
        x = step_matmul(ctx, nodes, b.self_out, ggml_reshape_2d(ctx, att, d, 1), nullptr, x);
        ggml_tensor * c = norm(ctx, x, b.norm_cross);
        x = mha_cross_cached(ctx, c, cache, b.cross_q, b.cross_out, hp, H, d, static_cast<int32_t>(l), T, flash, x,
                             nodes);
        ggml_tensor * e = norm(ctx, x, b.norm_ffn);
        // SwiGLU: value half first, gate half second.
        ggml_tensor * u = ggml_swiglu_swapped(ctx, step_matmul(ctx, nodes, b.fc1, e, b.fc1_b));
        // The feed-forward output, its bias and the residual come from one call, so this ends the
        // block with x already updated.
        x = step_matmul(ctx, nodes, b.fc2, u, b.fc2_b, x);
    }
    x = norm(ctx, x, w.dec_final_norm);
    // The embedding table serves as the output head again, and only the index of the best token
    // leaves the graph.
    g.argmax = name_of(ggml_argmax(ctx, step_matmul(ctx, nodes, w.token_embd, x)), "step.argmax");
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(g.graph, g.argmax);
    g.span = span;
    return g;
}

// Advances a whole batch by one token. Every utterance has its own rows in both caches and its own
// masks, and the batch runs along the fourth dimension so that no utterance can attend to another.
// T and the batch must equal the cache's, since the row offsets depend on them.
MoonshineBatchedStepGraph build_step_graph_batched(ggml_context * ctx, const MoonshineWeights & w,
                                                   const MoonshineHParams & hp, const MoonshineKvCache & cache,
                                                   int32_t span, int32_t T, int32_t batch, bool flash) {
    MoonshineBatchedStepGraph g;
    if (!ctx || span < 1 || T < 1 || batch < 1 || !cache.self_k || span > cache.capacity || T != cache.cross_len ||
        batch != cache.batch) {
        return g;
    }
    // Only the flash form is built here; asking for the other returns an empty description.
    if (!flash) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine step(batched): requires flash path");
        return g;
    }
    const int32_t d = hp.dec_d_model;
    const int32_t H = hp.dec_n_heads;
    const int32_t hd = d / H;
    const int32_t hd_pad = padded_head(hp, hd);
    const int32_t B = batch;
    // Creates the graph and the inputs used below: tokens, positions, cache slots and the two
    // masks.
    if (!kit::begin_batched_step(ctx, g, span, T, B)) return MoonshineBatchedStepGraph{};
    ggml_tensor * x = ggml_get_rows(ctx, w.token_embd, g.tokens);  // [d, B]
    for (size_t l = 0; l < w.dec.size(); ++l) {
        const MoonshineDecBlock & b = w.dec[l];
        const int32_t layer = static_cast<int32_t>(l);
        const blocks::SlotSelfAttention self = kit::slot_self_attention(
            b, cache, {.capacity = cache.capacity, .layer = layer, .hd = hd, .H = H, .hd_pad = hd_pad,
                       .rotary = rotary_dims(hd, hp.partial_rotary_factor), .theta = hp.rope_theta});
        // Takes both x and its normalised copy, writes this step's keys and values to the given
        // slots and returns the new x. The self mask hides slots that an utterance may not read.
        x = blocks::slot_self_attention_step(ctx, g.graph, x, norm(ctx, x, b.norm_self), self, g.pos, g.kv_idx,
                                             g.self_mask, span, true);

        ggml_tensor * c = norm(ctx, x, b.norm_cross);
        // The tokens of x lie along the second dimension, one per utterance. The reshape moves
        // them to the fourth, giving each utterance a single query per head, [hd, H, 1, B].
        ggml_tensor * qc = ggml_reshape_4d(ctx, ggml_mul_mat(ctx, b.cross_q, c), hd, H, 1, B);
        ggml_tensor * Kc = cache_heads(ctx, cache.cross_k, hd, H, T, cache.cross_len, B, layer);
        ggml_tensor * Vc = cache_heads(ctx, cache.cross_v, hd, H, T, cache.cross_len, B, layer);
        // The cached keys and values include the padding frames of shorter utterances; the cross
        // mask is what keeps them out of the softmax.
        ggml_tensor * cross = attend(ctx, ggml_permute(ctx, qc, 0, 2, 1, 3), Kc, Vc, g.cross_mask, hd, hd_pad, true);
        // Folds the heads back and returns the batch to the second dimension, [d, B], as the next
        // layer expects.
        x = ggml_add(ctx, x, ggml_mul_mat(ctx, b.cross_out, ggml_reshape_2d(ctx, cross, d, B)));

        ggml_tensor * e = norm(ctx, x, b.norm_ffn);
        x = ggml_add(ctx, x, blocks::swapped_swiglu_ffn(ctx, e, b.fc1, b.fc1_b, b.fc2, b.fc2_b));
    }
    x = norm(ctx, x, w.dec_final_norm);
    // The product is [V, B], so the argmax yields one token index per utterance.
    g.argmax = name_of(ggml_argmax(ctx, ggml_mul_mat(ctx, w.token_embd, x)), "step.argmax");
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(g.graph, g.argmax);
    g.window = span;
    g.batch = B;
    return g;
}

}  // namespace transcribe::moonshine
