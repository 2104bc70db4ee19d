// The voxtral_realtime decoder: the delay conditioning (per-block scales of
// the feed-forward norm), and the graphs of a prompt, of one step, of a
// speculative verification over several positions, and their batched forms.
// Every decoder input row is a token embedding plus the audio embedding of
// its position; the embedding matrix is also the output head.
#include <cmath>
#include <cstdio>

#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "arch/kit/new_graph.h"
#include "blocks/conformer.h"
#include "blocks/graph_util.h"
#include "blocks/heads_attention.h"
#include "core/log.h"
#include "debug/transcribe_debug.h"
#include "runtime/session_compute.h"

namespace transcribe::voxtral_realtime {

namespace {

using blocks::input;

// The settings shared by all decoder blocks; what differs from block to block comes from
// block_view.
causal_lm::BlockParams block_params(const Weights & w, const HParams & hp) {
    causal_lm::BlockParams p;
    p.q8 = w.dec_q8;
    p.n_heads = hp.dec_n_heads;
    p.n_kv_heads = hp.dec_n_kv_heads;
    p.head_dim = hp.dec_head_dim;
    p.rope_n_ctx_orig = hp.dec_max_position_embeddings;
    p.rms_eps = hp.dec_rms_norm_eps;
    p.rope_base = hp.dec_rope_theta;
    return p;
}

// Block l's view; its feed-forward norm is column l of the delay
// conditioning when there is one.
causal_lm::BlockView block_view(ggml_context * ctx, const Weights & w, const HParams & hp, ggml_tensor * ada, int l) {
    // Only the view tensor is created in ctx; the weights stay owned by the model.
    const DecBlock & b = w.dec[static_cast<size_t>(l)];
    causal_lm::BlockView v;
    v.attn_norm_w = b.norm_attn;
    // compute_ada_scales has already multiplied the block's norm weight into its column, so the
    // column replaces norm_ffn instead of being applied on top of it. With dec_hidden 1024 and
    // 4-byte floats, block 2 starts at byte 8192.
    v.ffn_norm_w = ada ? ggml_view_1d(ctx, ada, hp.dec_hidden, static_cast<size_t>(l) * hp.dec_hidden * ggml_element_size(ada))
                       : b.norm_ffn;
    v.wq = b.q;
    v.wk = b.k;
    v.wv = b.v;
    v.wo = b.o;
    v.gate_up_w = b.gate_up;
    v.down_w = b.down;
    return v;
}

// Only the final norm and its weight. Callers still have to multiply by the token embedding matrix
// to get logits.
ggml_tensor * head(ggml_context * ctx, const Weights & w, const HParams & hp, ggml_tensor * x) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_norm_eps), w.output_norm);
}

// The input rows of n positions: token embeddings plus the audio [H, n].
ggml_tensor * embed(ggml_context * ctx, const Weights & w, ggml_tensor * ids, ggml_tensor * audio, int64_t H,
                    int64_t n) {
    return ggml_add(ctx, ggml_get_rows(ctx, w.token_embd, ids), ggml_reshape_2d(ctx, audio, H, n));
}

// Both stay null until logits_and_argmax fills them.
struct Outputs {
    ggml_tensor * logits = nullptr, * argmax = nullptr;
};

// The head over x [H, n]: logits [vocab, n] and each column's argmax, both
// marked as outputs; the argmax enters the graph first.
Outputs logits_and_argmax(ggml_context * ctx, ggml_cgraph * gf, const Weights & w, const HParams & hp,
                          ggml_tensor * x, const char * logits_name, const char * argmax_name) {
    Outputs o;
    o.logits = conformer::named(blocks::weight_matmul(ctx, w.token_embd, head(ctx, w, hp, x), w.dec_q8), logits_name);
    o.argmax = conformer::named(ggml_argmax(ctx, o.logits), argmax_name);
    // Marked as outputs so that the allocator does not hand their memory to later nodes before the
    // caller reads them.
    ggml_set_output(o.logits);
    ggml_set_output(o.argmax);
    ggml_build_forward_expand(gf, o.argmax);
    ggml_build_forward_expand(gf, o.logits);
    return o;
}

}  // namespace

// Encodes the delay as cosines in the first half and sines in the second, one pair per frequency.
// A delay of 0 gives ones, then zeros. Entries without a frequency stay zero, as does the last one
// of an odd width: at width 5, half is 2 and e[4] is not written.
std::vector<float> time_embedding(int32_t delay, const std::vector<float> & inv_freq, int32_t width) {
    std::vector<float> e(static_cast<size_t>(width), 0.0f);
    const size_t half = static_cast<size_t>(width / 2);
    for (size_t i = 0; i < half && i < inv_freq.size(); ++i) {
        const double a = static_cast<double>(delay) * static_cast<double>(inv_freq[i]);
        e[i] = static_cast<float>(std::cos(a));
        e[half + i] = static_cast<float>(std::sin(a));
    }
    return e;
}

// Replaces the session's graph context. Freeing the old one invalidates every tensor and graph
// handle built in it, so results must be read out first. On failure the session is left with a
// null context.
bool new_compute_ctx(Session & s, size_t mib) {
    if (s.compute_ctx) ggml_free(s.compute_ctx);
    // The final true is no_alloc: the context holds only tensor and graph descriptions, and mib
    // bounds those. Tensor data gets its memory later from the scheduler.
    ggml_init_params ip = {mib * 1024 * 1024, nullptr, true};
    s.compute_ctx = ggml_init(ip);
    if (!s.compute_ctx) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime: compute context allocation failed — out of memory.");
        return false;
    }
    return true;
}

// Puts the delay conditioning for all blocks into one tensor [H, L] that lives in the session
// across graphs. It runs its own graph on the shared scheduler, which discards the allocation of
// whatever graph was there. When the delay changes, the old tensor is freed, so decoder graphs
// built on it must be rebuilt.
transcribe_status compute_ada_scales(Session & s, const Model & m, int32_t delay) {
    // The scales depend only on the model's weights and the delay, so the same delay needs no new
    // work.
    if (s.ada_scales && s.ada_delay == delay) return TRANSCRIBE_STATUS_OK;
    const HParams & hp = m.hp;
    const int32_t H = hp.dec_hidden, L = hp.dec_n_layers;
    std::vector<float> inv(static_cast<size_t>(hp.time_embed_dim / 2));
    // Reads time_embed_dim / 2 floats straight from the tensor, which must therefore be F32 and at
    // least that long.
    ggml_backend_tensor_get(m.w.inv_freq, inv.data(), 0, inv.size() * sizeof(float));
    const std::vector<float> e = time_embedding(delay, inv, H);

    // Forget the old conditioning first: a failure below leaves none.
    if (s.ada_buffer) safe_buffer_free(s.ada_buffer);
    if (s.ada_ctx) ggml_free(s.ada_ctx);
    s.ada_buffer = nullptr;
    s.ada_ctx = nullptr;
    s.ada_scales = nullptr;
    // Together with the null scales this makes the next call compute again.
    s.ada_delay = -1;
    ggml_init_params ip = {4 * ggml_tensor_overhead(), nullptr, true};
    // Held in locals until everything has succeeded; each error path below frees what exists by
    // then.
    ggml_context * actx = ggml_init(ip);
    if (!actx) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime: ada-scale context allocation failed — out of memory.");
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    ggml_tensor * scales = ggml_new_tensor_2d(actx, GGML_TYPE_F32, H, L);
    ggml_set_name(scales, "ada.scale_all");
    // A buffer of its own on the primary backend, outside the scheduler, so that resetting the
    // scheduler for later graphs does not reclaim it.
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(actx, m.plan.primary);
    if (!buf) {
        ggml_free(actx);
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }

    // A second, temporary context for the graph that computes the values.
    ggml_init_params cp = {16u * 1024 * 1024, nullptr, true};
    ggml_context * ctx = ggml_init(cp);
    if (!ctx) {
        safe_buffer_free(buf);
        ggml_free(actx);
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime: ada-scale compute context allocation failed — out of memory.");
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    ggml_tensor * in = input(ctx, GGML_TYPE_F32, "ada.time_emb", H);
    ggml_tensor * all = nullptr;
    // Block l's scale is ada2 * gelu(ada1 * e). Appending along dimension 1 makes it column l, the
    // layout block_view relies on.
    for (int32_t l = 0; l < L; ++l) {
        const DecBlock & b = m.w.dec[static_cast<size_t>(l)];
        ggml_tensor * s_l = blocks::matmul(ctx, b.ada2, ggml_gelu_erf(ctx, blocks::matmul(ctx, b.ada1, in)));
        s_l = ggml_reshape_2d(ctx, s_l, H, 1);
        all = all ? ggml_concat(ctx, all, s_l, 1) : s_l;
    }
    ggml_set_output(all);
    ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, all);
    // From here on both contexts and the buffer exist, so one cleanup serves the remaining
    // failures. The session keeps no scales in that case.
    auto give_up = [&](transcribe_status st) {
        ggml_free(ctx);
        safe_buffer_free(buf);
        ggml_free(actx);
        return st;
    };
    if (!ensure_session_sched(s, m.plan, 16384, k_tag)) return give_up(TRANSCRIBE_STATUS_BACKEND_ERROR);
    // Clears the previous graph's allocation, which has to happen before a new graph can be
    // placed.
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, gf, k_tag, __LINE__, -1)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime: ada-scale graph allocation failed — out of memory.");
        return give_up(TRANSCRIBE_STATUS_OUT_OF_MEMORY);
    }
    ggml_backend_tensor_set(in, e.data(), 0, e.size() * sizeof(float));
    configure_session_threads(s, s.n_threads);
    if (ggml_backend_sched_graph_compute(s.sched, gf) != GGML_STATUS_SUCCESS) {
        return give_up(TRANSCRIBE_STATUS_BACKEND_ERROR);
    }
    std::vector<float> a(static_cast<size_t>(H) * L);
    ggml_backend_tensor_get(all, a.data(), 0, a.size() * sizeof(float));
    // Possible only after the read above, because all and in belong to this context.
    ggml_free(ctx);
    std::vector<float> norm(static_cast<size_t>(H));
    // Folds 1 + scale and the norm weight into one factor, which saves the blocks a multiplication
    // at run time. A scale of 0.25 on a weight of 0.8 gives 1.0.
    for (int32_t l = 0; l < L; ++l) {
        ggml_backend_tensor_get(m.w.dec[static_cast<size_t>(l)].norm_ffn, norm.data(), 0, norm.size() * sizeof(float));
        for (int32_t i = 0; i < H; ++i) {
            float & v = a[static_cast<size_t>(l) * H + i];
            v = (1.0f + v) * norm[static_cast<size_t>(i)];
        }
    }
    ggml_backend_tensor_set(scales, a.data(), 0, a.size() * sizeof(float));
    // Ownership passes to the session only now that the values are uploaded; setting ada_delay
    // makes the early return above valid for this delay.
    s.ada_ctx = actx;
    s.ada_buffer = buf;
    s.ada_scales = scales;
    s.ada_delay = delay;
    return TRANSCRIBE_STATUS_OK;
}

// Builds the pass over a prompt of T tokens that fills the cache from its start. On an error the
// returned graph member is null, which callers must test. The inputs are only declared here; their
// data can be uploaded once the scheduler has placed the graph. There is no argmax, so the caller
// picks tokens from the logits.
PrefillGraph build_prefill_graph(ggml_context * ctx, const Weights & w, const HParams & hp,
                                 const causal_lm::KvCache & cache, ggml_tensor * ada, int32_t T, bool flash,
                                 bool all_logits) {
    PrefillGraph g;
    // The cache needs a slot for every prompt position.
    if (!ctx || T < 1 || !cache.k || cache.n_ctx < T) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime prefill: invalid arg (T=%d)", T);
        return g;
    }
    const int64_t H = hp.dec_hidden;
    g.T = T;
    g.ids = input(ctx, GGML_TYPE_I32, "dec.input_ids", T);
    g.audio = input(ctx, GGML_TYPE_F32, "dec.audio_in", H, T);
    g.positions = input(ctx, GGML_TYPE_I32, "dec.positions", T);
    g.mask = input(ctx, GGML_TYPE_F16, "dec.attn_mask", T, T);
    ggml_cgraph * gf = kit::new_graph(ctx, 16384, "voxtral_realtime prefill: graph alloc failed");
    if (!gf) return g;
    // The names and dump marks let debug runs compare intermediate values.
    g.token_emb = debug::mark_tensor_for_dump(conformer::named(ggml_get_rows(ctx, w.token_embd, g.ids), "dec.token_emb"));
    ggml_tensor * x = debug::mark_tensor_for_dump(
        conformer::named(ggml_add(ctx, g.token_emb, ggml_reshape_2d(ctx, g.audio, H, T)), "dec.audio_injected"));
    g.injected = x;
    const causal_lm::BlockParams p = block_params(w, hp);
    causal_lm::BlockOpts opts;
    opts.flags = flash ? causal_lm::kPrefillFlash : 0;
    const int32_t L = hp.dec_n_layers;
    char name[64];
    for (int32_t l = 0; l < L; ++l) {
        x = causal_lm::block_prefill(ctx, gf, x, block_view(ctx, w, hp, ada, l), p, cache, l, T, g.mask, g.positions,
                                     opts);
        // Leaves g.graph null although other members are already set.
        if (!x) return g;
        // Samples the first, middle and last block: with 26 blocks these are 0, 13 and 25.
        if (l == 0 || l == L / 2 || l == L - 1) {
            std::snprintf(name, sizeof name, "dec.block.%d.out", l);
            ggml_set_name(x, name);
            debug::mark_tensor_for_dump(x);
        }
        if (l == 0) g.block0 = x;
        if (l == L / 2) g.block_mid = x;
        // With one or two blocks the last is also the middle one. It is then held by block_mid
        // alone and block_last stays null.
        if (l == L - 1 && l != L / 2) g.block_last = x;
    }
    g.before_head = debug::mark_tensor_for_dump(conformer::named(head(ctx, w, hp, x), "dec.out_before_head"));
    // Either logits for all T positions, [vocab, T], or only for the last one as a flat vector.
    if (all_logits) {
        g.logits_all = conformer::named(blocks::weight_matmul(ctx, w.token_embd, g.before_head, w.dec_q8), "dec.logits_all");
        g.logits = g.logits_all;
    } else {
        // Views column T - 1, the position that predicts the next token, so the costly product
        // with the vocabulary matrix runs for one row instead of T.
        ggml_tensor * last = ggml_view_2d(ctx, g.before_head, H, 1, g.before_head->nb[1],
                                          static_cast<size_t>(T - 1) * g.before_head->nb[1]);
        g.logits = conformer::named(ggml_reshape_1d(ctx, blocks::weight_matmul(ctx, w.token_embd, last, w.dec_q8), hp.dec_vocab_size),
                                    "dec.logits_raw");
    }
    ggml_set_output(g.logits);
    // Null entries occur, for instance block_last in a very small model. A tensor that is already
    // part of the graph is not added a second time.
    for (ggml_tensor * t : {g.logits, g.token_emb, g.injected, g.block0, g.block_mid, g.block_last, g.before_head}) {
        if (t) ggml_build_forward_expand(gf, t);
    }
    // Set last, so a non-null graph means that the build was completed.
    g.graph = gf;
    return g;
}

// Builds the pass for one new token. Position, KV slot and mask are inputs rather than constants,
// so one graph can be placed once and run for many positions by changing its data. The price is a
// fixed attention width of max_n_kv, where the mask has to hide the slots not yet written.
StepGraph build_step_graph(ggml_context * ctx, const Weights & w, const HParams & hp, const causal_lm::KvCache & cache,
                           ggml_tensor * ada, int32_t max_n_kv, bool flash) {
    StepGraph g;
    if (!ctx || max_n_kv < 1 || !cache.k || cache.n_ctx < max_n_kv) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime step: invalid arg (max_n_kv=%d)", max_n_kv);
        return g;
    }
    const int64_t H = hp.dec_hidden;
    g.max_n_kv = max_n_kv;
    g.id = input(ctx, GGML_TYPE_I32, "step.input_id", 1);
    g.audio = input(ctx, GGML_TYPE_F32, "step.audio_in", H, 1);
    g.position = input(ctx, GGML_TYPE_I32, "step.position", 1);
    g.kv_idx = input(ctx, GGML_TYPE_I64, "step.kv_idx", 1);
    // One query row over max_n_kv slots.
    g.mask = input(ctx, GGML_TYPE_F16, "step.mask", max_n_kv, 1);
    ggml_cgraph * gf = kit::new_graph(ctx, 8192, "voxtral_realtime step: graph alloc failed");
    if (!gf) return g;
    ggml_tensor * x = embed(ctx, w, g.id, g.audio, H, 1);
    const causal_lm::BlockParams p = block_params(w, hp);
    for (int32_t l = 0; l < hp.dec_n_layers; ++l) {
        x = causal_lm::block_step(ctx, gf, x, block_view(ctx, w, hp, ada, l), p, cache, l, max_n_kv,
                                  ggml_reshape_2d(ctx, g.mask, max_n_kv, 1), g.position, g.kv_idx, flash);
        if (!x) return g;
    }
    g.logits = conformer::named(
        ggml_reshape_1d(ctx, blocks::weight_matmul(ctx, w.token_embd, head(ctx, w, hp, x), w.dec_q8), hp.dec_vocab_size), "step.logits");
    // The logits are kept as a flat vector for the caller and reshaped to a single column here, so
    // argmax yields one token id.
    g.argmax = conformer::named(ggml_argmax(ctx, ggml_reshape_2d(ctx, g.logits, hp.dec_vocab_size, 1)), "step.argmax");
    ggml_set_output(g.logits);
    ggml_set_output(g.argmax);
    // Expanding argmax first also pulls in the logits it depends on.
    ggml_build_forward_expand(gf, g.argmax);
    ggml_build_forward_expand(gf, g.logits);
    g.graph = gf;
    return g;
}

// Like the single step, but feeds T tokens at once on top of an existing cache. Each position gets
// its own slot, mask row and prediction, so guessed tokens can be checked together: the argmax of
// column t is what the model would choose after the token at t, to be compared with the guess at t
// + 1.
VerifyGraph build_verify_graph(ggml_context * ctx, const Weights & w, const HParams & hp,
                               const causal_lm::KvCache & cache, ggml_tensor * ada, int32_t T, int32_t max_n_kv,
                               bool flash) {
    VerifyGraph g;
    if (!ctx || T < 1 || max_n_kv < 1 || !cache.k || cache.n_ctx < max_n_kv) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime verify: invalid arg (T_verify=%d max_n_kv=%d)", T, max_n_kv);
        return g;
    }
    const int64_t H = hp.dec_hidden;
    g.T = T;
    g.max_n_kv = max_n_kv;
    g.ids = input(ctx, GGML_TYPE_I32, "verify.input_ids", T);
    g.audio = input(ctx, GGML_TYPE_F32, "verify.audio", H, T);
    g.positions = input(ctx, GGML_TYPE_I32, "verify.positions", T);
    g.kv_idx = input(ctx, GGML_TYPE_I64, "verify.kv_idx", T);
    // One row per position. The caller has to hide later guesses from earlier ones, as nothing in
    // the graph orders them.
    g.mask = input(ctx, GGML_TYPE_F16, "verify.mask", max_n_kv, T);
    ggml_cgraph * gf = kit::new_graph(ctx, 8192, "voxtral_realtime verify: graph alloc failed");
    if (!gf) return g;
    ggml_tensor * x = embed(ctx, w, g.ids, g.audio, H, T);
    const causal_lm::BlockParams p = block_params(w, hp);
    for (int32_t l = 0; l < hp.dec_n_layers; ++l) {
        x = causal_lm::block_step_n(ctx, gf, x, block_view(ctx, w, hp, ada, l), p, cache, l, T, max_n_kv,
                                    ggml_reshape_2d(ctx, g.mask, max_n_kv, T), g.positions, g.kv_idx, flash);
        if (!x) return g;
    }
    const Outputs out = logits_and_argmax(ctx, gf, w, hp, ggml_reshape_2d(ctx, x, H, T), "verify.logits", "verify.argmax");
    g.logits = out.logits;
    g.argmax = out.argmax;
    g.graph = gf;
    return g;
}

// One prompt pass for B items. Positions and mask are shared while token ids, audio and slots are
// per item, so all prompts must have the same length T. It exists only for flash attention.
BatchedPrefillGraph build_prefill_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                                const causal_lm::KvCache & cache, ggml_tensor * ada, int32_t T,
                                                int32_t B, bool flash) {
    BatchedPrefillGraph g;
    // The cache must have been created for exactly B sequences, with room for T slots in each.
    if (!flash || !ctx || T < 1 || B < 1 || !cache.k || cache.n_seq != B || cache.n_ctx < T) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime prefill(batched): invalid arg (T_prompt=%d, n_batch=%d)", T, B);
        return g;
    }
    const int64_t H = hp.dec_hidden, rows = static_cast<int64_t>(T) * B;
    g.T = T;
    g.B = B;
    g.ids = input(ctx, GGML_TYPE_I32, "dec.batched.input_ids", T, B);
    // The items' rows lie one after another: with T 39 and B 2 there are 78 rows, and item 1
    // begins at row 39.
    g.audio = input(ctx, GGML_TYPE_F32, "dec.batched.audio_dense", H, rows);
    g.positions = input(ctx, GGML_TYPE_I32, "dec.batched.positions", T);
    g.mask = input(ctx, GGML_TYPE_F16, "dec.batched.mask", T, T);
    g.kv_idx = input(ctx, GGML_TYPE_I64, "dec.batched.kv_idx", T, B);
    g.last_idx = input(ctx, GGML_TYPE_I32, "dec.batched.last_idx", 1, B);
    ggml_cgraph * gf = kit::new_graph(ctx, 16384, "voxtral_realtime prefill(batched): graph alloc failed");
    if (!gf) return g;
    // The ids are flattened for the lookup so that the embeddings line up with the flat audio
    // rows; the sum is then split back into [H, T, B].
    ggml_tensor * emb = ggml_get_rows(ctx, w.token_embd, ggml_reshape_1d(ctx, g.ids, rows));
    ggml_tensor * x = ggml_reshape_3d(ctx, ggml_add(ctx, emb, ggml_reshape_2d(ctx, g.audio, H, rows)), H, T, B);
    const causal_lm::BlockParams p = block_params(w, hp);
    ggml_tensor * mask = ggml_reshape_2d(ctx, g.mask, T, T);
    for (int32_t l = 0; l < hp.dec_n_layers; ++l) {
        x = causal_lm::block_prefill_batched(ctx, gf, x, block_view(ctx, w, hp, ada, l), p, cache, l, T, B, mask,
                                             g.positions, g.kv_idx, true);
        if (!x) return g;
    }
    // Picks one position per item, [H, 1, B], and drops the middle dimension. Only these B columns
    // go through the output head.
    ggml_tensor * last = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, g.last_idx), H, B);
    const Outputs out = logits_and_argmax(ctx, gf, w, hp, last, "dec.batched.logits", "dec.batched.argmax");
    g.logits = out.logits;
    g.argmax = out.argmax;
    g.graph = gf;
    return g;
}

// One step for B items side by side. Unlike in the batched prefill, position, slot and mask are
// per item, so items may stand at different positions. The cache must hold exactly B sequences of
// at least n_kv slots.
StepBuildBatched build_step_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                          const causal_lm::KvCache & cache, ggml_tensor * ada, int32_t n_kv, int32_t B,
                                          bool flash) {
    StepBuildBatched g;
    if (!flash || !ctx || n_kv < 1 || B < 1 || !cache.k || cache.n_seq != B || cache.n_ctx < n_kv) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime step(batched): invalid arg (max_n_kv=%d, n_batch=%d)", n_kv, B);
        return g;
    }
    const int64_t H = hp.dec_hidden;
    g.n_kv = n_kv;
    g.B = B;
    g.ids = input(ctx, GGML_TYPE_I32, "step.batched.input_ids", B);
    g.audio = input(ctx, GGML_TYPE_F32, "step.batched.audio_in", H, B);
    g.positions = input(ctx, GGML_TYPE_I32, "step.batched.position", B);
    g.kv_idx = input(ctx, GGML_TYPE_I64, "step.batched.kv_idx", 1, B);
    // The item is the outermost dimension, so the host data is B consecutive rows of n_kv entries,
    // as step_loop fills them.
    g.mask = input(ctx, GGML_TYPE_F16, "step.batched.mask", n_kv, 1, 1, B);
    ggml_cgraph * gf = kit::new_graph(ctx, 8192, "voxtral_realtime step(batched): graph alloc failed");
    if (!gf) return g;
    // Here the second dimension counts items instead of positions: column i is the one new token
    // of item i.
    ggml_tensor * x = embed(ctx, w, g.ids, g.audio, H, B);
    const causal_lm::BlockParams p = block_params(w, hp);
    for (int32_t l = 0; l < hp.dec_n_layers; ++l) {
        x = causal_lm::block_step_batched(ctx, gf, x, block_view(ctx, w, hp, ada, l), p, cache, l, n_kv, B, g.mask,
                                          g.positions, g.kv_idx, true);
        if (!x) return g;
    }
    // Back to one column per item, so argmax holds B token ids in item order.
    const Outputs out =
        logits_and_argmax(ctx, gf, w, hp, ggml_reshape_2d(ctx, x, H, B), "step.batched.logits", "step.batched.argmax");
    g.logits = out.logits;
    g.argmax = out.argmax;
    g.graph = gf;
    return g;
}

}  // namespace transcribe::voxtral_realtime
