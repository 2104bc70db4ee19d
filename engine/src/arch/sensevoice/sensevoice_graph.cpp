// The sensevoice encoder and CTC head as one ggml graph. Builds nodes only:
// the caller allocates the graph and fills its inputs.
#include <cmath>
#include <cstdio>

#include "arch/sensevoice/sensevoice.h"
#include "arch/kit/new_graph.h"
#include "blocks/conformer.h"
#include "blocks/graph_util.h"
#include "blocks/heads_attention.h"
#include "core/log.h"
#include "debug/transcribe_debug.h"

namespace transcribe::sensevoice {

namespace {

using blocks::input;

// Names the tensor, marks it for the dumps and records it with its stage.
ggml_tensor * tap(EncoderGraph & g, ggml_tensor * t, const char * name, const char * stage) {
    if (!t) return t;
    ggml_set_name(t, name);
    debug::mark_tensor_for_dump(t);
    g.dumps.emplace_back(t, stage);
    return t;
}

// Runs one stack of residual blocks; the first, middle and last outputs are
// tapped as "<prefix>.%d.out" with the stages "<stage>.0", ".mid", ".last".
ggml_tensor * residual_stack(ggml_context * ctx, EncoderGraph & g, ggml_tensor * x,
                             const std::vector<SenseVoiceBlock> & blocks, const sanm::SanmBlockParams & p,
                             const char * prefix, const char * const stages[3]) {
    const int32_t n = static_cast<int32_t>(blocks.size());
    const int32_t mid = (n - 1) / 2;
    for (int32_t i = 0; i < n && x; ++i) {
        x = sanm::sanm_block_residual(ctx, x, blocks[static_cast<size_t>(i)], p);
        const char * stage = i == 0 ? stages[0] : i == mid ? stages[1] : i == n - 1 ? stages[2] : nullptr;
        if (x && stage) {
            char name[GGML_MAX_NAME];
            std::snprintf(name, sizeof name, "%s.%d.out", prefix, i);
            tap(g, x, name, stage);  // ggml copies the name; the stages are static texts
        }
    }
    return x;
}

}  // namespace

EncoderGraph build_encoder_graph(ggml_context * ctx, const SenseVoiceWeights & w, const SenseVoiceHParams & hp,
                                 int32_t n_lfr_frames, int32_t n_batch, bool use_masks) {
    EncoderGraph g;
    // 1.
    if (!ctx || n_lfr_frames <= 0 || n_batch <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "sensevoice encoder: invalid arg (ctx=%p, n_lfr_frames=%d, n_batch=%d)",
                static_cast<void *>(ctx), n_lfr_frames, n_batch);
        return g;
    }
    const int64_t L = n_lfr_frames, B = n_batch, T = L + k_query_frames, din = hp.d_input;

    // 2.
    sanm::SanmBlockParams p;
    p.n_heads = hp.n_heads;
    p.d_attn = hp.d_model;
    p.fsmn_kernel = hp.kernel_size;
    p.use_flash = true;

    // 3. Features [d_input, L, B], normalised by the front end already.
    g.features = input(ctx, GGML_TYPE_F32, "frontend.in", din, L, B);
    tap(g, g.features, "frontend.fbank.lfr.cmvn.out", "frontend.lfr.cmvn");

    // 4. Masks of a ragged batch.
    if (use_masks && B > 1) {
        g.attn_pad_mask = input(ctx, GGML_TYPE_F32, "batch.attn_pad_mask", T, 1, 1, B);
        g.frame_mask = input(ctx, GGML_TYPE_F32, "batch.conv_pad_mask", 1, T, B);
        p.attn_mask = g.attn_pad_mask;
        p.fsmn_mask = g.frame_mask;
        p.use_flash = false;
    }

    // 5.
    g.lid_idx = input(ctx, GGML_TYPE_I32, "prefix.lid_idx", 1);
    g.event_emo_idx = input(ctx, GGML_TYPE_I32, "prefix.event_emo_idx", 2);
    g.textnorm_idx = input(ctx, GGML_TYPE_I32, "prefix.textnorm_idx", 1);
    g.positions = input(ctx, GGML_TYPE_F32, "pe.in", din, T);

    // 6. Query embeddings [d_input, n].
    ggml_tensor * lid = tap(g, ggml_get_rows(ctx, w.embed, g.lid_idx), "enc.prefix.lid_emb", "encoder.prefix.lid");
    ggml_tensor * event_emo = tap(g, ggml_get_rows(ctx, w.embed, g.event_emo_idx), "enc.prefix.event_emo_emb",
                                  "encoder.prefix.event_emo");
    ggml_tensor * textnorm = tap(g, ggml_get_rows(ctx, w.embed, g.textnorm_idx), "enc.prefix.textnorm_emb",
                                 "encoder.prefix.textnorm");

    // 7. Language, event, emotion, text normalisation, then the features.
    ggml_tensor * x;
    if (B == 1) {
        x = ggml_concat(ctx, ggml_concat(ctx, lid, event_emo, 1),
                        ggml_concat(ctx, textnorm, ggml_reshape_2d(ctx, g.features, din, L), 1), 1);
        x = ggml_reshape_3d(ctx, x, din, T, 1);
    } else {
        ggml_tensor * q = ggml_concat(ctx, ggml_concat(ctx, lid, event_emo, 1), textnorm, 1);  // [din, 4]
        q = ggml_repeat_4d(ctx, ggml_reshape_3d(ctx, q, din, k_query_frames, 1), din, k_query_frames, B, 1);
        x = ggml_concat(ctx, q, g.features, 1);
    }
    tap(g, x, "enc.input.with_prefix", "encoder.input.with_prefix");

    // 8.
    x = ggml_add(ctx, ggml_scale(ctx, x, std::sqrt(static_cast<float>(hp.d_model))), g.positions);
    tap(g, x, "enc.embed.out", "encoder.embed.pos_added");

    // 9.
    x = sanm::sanm_block_projection(ctx, x, w.first, p);
    if (!x) return EncoderGraph{};
    tap(g, x, "enc.encoders0.0.out", "encoder.encoders0.0");

    // 10, 11. Main stack and after-norm.
    static const char * const k_main[3] = {"encoder.encoders.0", "encoder.encoders.mid", "encoder.encoders.last"};
    static const char * const k_tp[3] = {"encoder.tp_encoders.0", "encoder.tp_encoders.mid", "encoder.tp_encoders.last"};
    x = residual_stack(ctx, g, x, w.blocks, p, "enc.encoders", k_main);
    if (!x) return EncoderGraph{};
    x = tap(g, sanm::sv_layer_norm(ctx, x, w.after_norm_w, w.after_norm_b), "enc.after_norm.out",
            "encoder.after_norm");

    // 12. Second stack and tp-norm (the norm also without blocks).
    x = residual_stack(ctx, g, x, w.tp_blocks, p, "enc.tp_encoders", k_tp);
    if (!x) return EncoderGraph{};
    x = tap(g, sanm::sv_layer_norm(ctx, x, w.tp_norm_w, w.tp_norm_b), "enc.tp_norm.out", "encoder.tp_norm");

    // 13. CTC head and log-softmax over the vocabulary.
    ggml_tensor * logits = tap(g, blocks::linear(ctx, w.ctc_w, x, w.ctc_b), "ctc.logits.raw", "ctc.logits.raw");
    g.out = tap(g, ggml_log(ctx, ggml_soft_max(ctx, logits)), "ctc.log_probs", "ctc.log_probs");
    ggml_set_output(g.out);

    // 14.
    g.graph = kit::new_graph(ctx, k_graph_nodes, "sensevoice encoder: ggml_new_graph_custom failed");
    if (!g.graph) return g;
    ggml_build_forward_expand(g.graph, g.out);
    return g;
}

}  // namespace transcribe::sensevoice
