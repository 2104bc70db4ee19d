// The cache-aware encoder over one chunk: the causal subsampler over the
// chunk's mel columns (with the pre-encode cache columns in front, whose
// outputs are dropped), then every conformer layer attending over its cached
// frames plus the chunk, with its convolution continuing from the cached
// left context. The graph writes the new caches over the old ones: within
// one graph every read of a cache comes before the copy that replaces it.
#include <cmath>
#include <cstdio>

#include "arch/parakeet/encoder_graph.h"
#include "arch/parakeet/streaming.h"
#include "arch/kit/new_graph.h"
#include "blocks/conformer.h"
#include "blocks/graph_util.h"
#include "blocks/heads_attention.h"
#include "core/env.h"
#include "core/log.h"
#include "debug/transcribe_debug.h"

namespace transcribe::parakeet {

StreamingEncoderBuild build_encoder_graph_streaming(ggml_context * ctx, const ParakeetWeights & w,
                                                    const ParakeetHParams & hp, int32_t width, int32_t drop,
                                                    StreamingEncoderCacheIO & io, blocks::KvCast kv_cast,
                                                    const EncoderChoices & choices, bool spk_mask) {
    StreamingEncoderBuild b;
    if (!ctx || width < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet streaming encoder: invalid arg (ctx=%p, n_mel_chunk_frames=%d)",
                static_cast<void *>(ctx), width);
        return b;
    }
    if (hp.subsampling_factor != 8) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet streaming encoder: unsupported subsampling_factor=%d (only 8 implemented)",
                hp.subsampling_factor);
        return b;
    }
    if (hp.att_context_style != ATT_CHUNKED_LIMITED) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet streaming encoder: requires att_context_style=ChunkedLimited");
        return b;
    }
    // A negative n_layers turns into a huge size_t here and then fails the size comparisons below,
    // so one test covers negative, zero and mismatched layer counts. It also makes the later read
    // of io.last_channel[0] valid.
    const size_t n = static_cast<size_t>(hp.n_layers);
    if (io.last_channel.size() != n || io.last_time.size() != n || w.blocks.size() < n || n == 0) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "parakeet streaming encoder: cache_io.in vectors must be sized to n_layers=%d (got channel=%zu, "
                "time=%zu)",
                hp.n_layers, io.last_channel.size(), io.last_time.size());
        return b;
    }
    // Every output slot starts as null. The layer loop then fills either the channel slots or the
    // key/value slots, never both, and the time slots only when the convolution is cached, so a
    // null entry means that cache is not written by this graph.
    io.out_channel.assign(n, nullptr);
    io.out_time.assign(n, nullptr);
    io.out_k.assign(n, nullptr);
    io.out_v.assign(n, nullptr);

    const int64_t D = hp.d_model;
    conformer::ConvPolicy policy = conv_policy(hp, choices);
    policy.causal_subsampling = true;

    // The first ggml dimension is contiguous in memory, so this shape means num_mels rows of width
    // columns, the layout chunk_matrix produces.
    b.mel_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, width, hp.num_mels, 1, 1);
    if (!b.mel_in) return b;
    ggml_set_name(b.mel_in, "stream.mel.in");
    ggml_set_input(b.mel_in);
    ggml_tensor * x = conformer::build_pre_encode(ctx, w.pre_encode, b.mel_in, policy, "stream.enc.pre_encode",
                                                  "parakeet stream", nullptr);
    if (!x) return b;
    b.pre_encode_out = debug::mark_tensor_for_dump(x);
    // Scaling comes after the dump mark, so pre_encode_out shows the unscaled subsampler output.
    // With d_model 1024 the factor is 32.
    if (hp.xscaling) x = ggml_scale(ctx, x, std::sqrt(static_cast<float>(D)));
    const int64_t t_pre = x->ne[1];
    if (drop > 0) {
        // Dropping all frames would leave an empty or negative length for the view below.
        if (drop >= t_pre) {
            log_msg(TRANSCRIBE_LOG_ERROR, "parakeet streaming encoder: drop_extra=%d >= T_pre_enc=%lld", drop,
                    static_cast<long long>(t_pre));
            return b;
        }
        // The view skips whole frames by byte offset, and ggml_cont copies it into contiguous
        // memory for the operations that follow. With t_pre 9 and drop 2, frames 2 to 8 stay and T
        // becomes 7.
        x = ggml_cont(ctx, ggml_view_3d(ctx, x, D, t_pre - drop, 1, x->nb[1], x->nb[2],
                                        static_cast<size_t>(drop) * x->nb[1]));
    }
    const int32_t T = static_cast<int32_t>(x->ne[1]);
    b.n_frames = T;
    // These masks hold one value per kept frame, so they can only be sized after the drop has
    // fixed T.
    if (spk_mask) {
        b.spk_mask_in = blocks::input(ctx, GGML_TYPE_F32, "stream.spk_mask.in", 1, T);
        b.bg_mask_in = blocks::input(ctx, GGML_TYPE_F32, "stream.bg_mask.in", 1, T);
    }
    x = apply_spk_kernel_injection(ctx, x, w, hp, b.spk_mask_in, b.bg_mask_in);

    // The cache length is read from the first layer alone; the mask and position count built from
    // it serve every layer, so all layers need caches of the same length.
    const int32_t Lc = static_cast<int32_t>(io.last_channel[0]->ne[1]);
    b.n_cache = Lc;
    // One entry per possible query-to-key distance. With 70 cached frames and T 7, distances run
    // from -6 (last key of the chunk) to 76 (oldest key), which is 70 + 14 - 1 = 83.
    b.n_pos = Lc + 2 * T - 1;
    // Debug mode falls back to caching frames instead of projected keys and values, even when
    // key/value caches were supplied.
    b.kv_mode = !debug::enabled() && io.last_k.size() == n && io.last_v.size() == n;
    // Already projected positions can be reused only if they were made for this exact position
    // count. A final chunk of another length misses, and then pos_in must be filled by the caller.
    const bool memo = io.pos_proj.size() == n && io.pos_proj_len == b.n_pos;
    if (!memo) b.pos_in = blocks::input(ctx, GGML_TYPE_F32, "stream.pos_emb.in", D, b.n_pos);
    // One row per query frame and one column per key, cached frames first;
    // compute_streaming_chunk_mask fills this layout.
    b.attn_mask_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, Lc + T, T, 1, 1);
    if (!b.attn_mask_in) return b;
    ggml_set_name(b.attn_mask_in, "stream.attn.chunked_mask.in");
    ggml_set_input(b.attn_mask_in);

    b.graph = kit::new_graph(ctx, kEncoderGraphNodes, "parakeet streaming encoder: ggml_new_graph_custom failed");
    if (!b.graph) return b;

    conformer::BlockParams p = block_params(hp, kv_cast, policy, choices.flash);
    p.att_left = hp.att_context_left;
    p.att_right = hp.att_context_right;
    p.att_style = conformer::AttStyle::ChunkMask;
    p.chunk_mask = b.attn_mask_in;
    p.graph = b.graph;
    // The convolution continues from its cache only when it looks back alone.
    const bool conv_cached = hp.conv_context_left > 0 && hp.conv_context_right >= 0 &&
                             hp.conv_context_left != hp.conv_context_right;

    const bool layer_norm_conv = hp.conv_norm_type == CONV_NORM_LAYER;
    ggml_tensor * out = x;
    for (size_t i = 0; i < n; ++i) {
        const int32_t li = static_cast<int32_t>(i);
        p.attn_frame_cache = io.last_channel[i];
        p.attn_frame_cache_out = nullptr;
        // The same p serves all layers, so each cache pointer is cleared or set again on every
        // pass; otherwise a layer could pick up its neighbour's cache.
        p.k_cache = p.v_cache = p.k_cache_out = p.v_cache_out = nullptr;
        if (b.kv_mode) {
            p.k_cache = io.last_k[i];
            p.v_cache = io.last_v[i];
            io.out_k[i] = p.k_cache_out = io.last_k[i];
            io.out_v[i] = p.v_cache_out = io.last_v[i];
        } else {
            io.out_channel[i] = p.attn_frame_cache_out = io.last_channel[i];
        }
        p.conv_cache = p.conv_cache_out = nullptr;
        if (conv_cached) {
            p.conv_cache = io.last_time[i];
            io.out_time[i] = p.conv_cache_out = io.last_time[i];
        }
        p.pos_proj = memo ? io.pos_proj[i] : nullptr;
        const conformer::BlockView v = w.blocks[i].view(layer_norm_conv);
        out = conformer::build_conformer_block(ctx, out, b.pos_in, v, p, nullptr);
        if (!out) {
            log_msg(TRANSCRIBE_LOG_ERROR, "parakeet streaming encoder: conformer block %d could not be built", li);
            b.graph = nullptr;
            return b;
        }
    }

    b.enc_final = conformer::named(out, "enc.final");
    if (hp.has_prompt) {
        // With a prompt, enc_final is an intermediate result. Marking it as an output keeps the
        // allocator from reusing its memory before the caller reads it.
        ggml_set_output(b.enc_final);
        b.prompt_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.num_prompts, T);
        if (!b.prompt_in) {
            log_msg(TRANSCRIBE_LOG_ERROR, "parakeet streaming encoder: failed to allocate prompt.one_hot.in tensor");
            b.graph = nullptr;
            return b;
        }
        ggml_set_name(b.prompt_in, "prompt.one_hot.in");
        ggml_set_input(b.prompt_in);
        // Joined along the feature dimension, so each frame carries its encoder values followed by
        // its num_prompts one-hot values.
        ggml_tensor * cat = ggml_concat(ctx, out, ggml_reshape_3d(ctx, b.prompt_in, hp.num_prompts, T, 1), 0);
        ggml_tensor * h = ggml_relu(ctx, blocks::linear(ctx, w.prompt_w0, cat, w.prompt_b0));
        out = conformer::named(blocks::linear(ctx, w.prompt_w2, h, w.prompt_b2), "enc.prompted");
    }
    b.output = out;
    ggml_set_output(out);
    ggml_build_forward_expand(b.graph, out);
    if (hp.has_prompt) ggml_build_forward_expand(b.graph, b.enc_final);
    return b;
}

}  // namespace transcribe::parakeet
