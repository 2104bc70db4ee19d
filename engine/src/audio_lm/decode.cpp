/*
 * Decodes one utterance greedily: decode_greedy prepares the key/value cache, runs the prompt
 * through it whole or in chunks, and then feeds each chosen id back through a one-token step
 * graph. The stages hand over through the session: the prefill leaves the prompt's keys and values
 * in s.kv, and the steps append to them one row at a time. All graphs are built in the one compute
 * context and allocated on the one scheduler, so making a graph ends the life of the one before
 * it. The small functions at the end turn ids and flags into text, results and statuses for the
 * callers.
 */
#include "audio_lm/decode.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "audio_lm/graphs.h"
#include "audio_lm/say.h"
#include "audio_lm/whole_text.h"
#include "core/log.h"
#include "core/stage_clock.h"
#include "core/stop_asked.h"
#include "core/switches.h"
#include "debug/transcribe_debug.h"
#include "runtime/repetition.h"
#include "runtime/session_compute.h"

namespace transcribe::audio_lm {

using stage_clock::now_us;

namespace {

// Logs one of the family's texts (none when it is null) and answers `st`.
template <class... Args>
transcribe_status fail(transcribe_status st, const char * fmt, Args... args) {
    say(fmt, args...);
    return st;
}

// Optional tensors may be null and are skipped. The dump goes under the tensor's own ggml name.
void dump(ggml_tensor * t, const char * stage) {
    if (t) debug::dump_tensor(ggml_get_name(t), t, stage);
}

// The one-utterance cache: cleared when it already holds n_kv positions,
// else made anew with n_kv (it never shrinks).
transcribe_status prepare_cache(Session & s, const Family & f, const DecoderView & dec, const BackendPlan & plan,
                                int32_t n_kv) {
    const causal_lm::BlockParams & p = dec.params;
    // Any cache that is long enough is reused, so a long utterance leaves a larger cache for the
    // shorter ones after it. Its contents are cleared, since they belong to another utterance.
    if (s.kv.k && s.kv.n_ctx >= n_kv) {
        ggml_backend_buffer_clear(s.kv.buffer, 0);
        s.kv.n_past = s.kv.n_aux = 0;
        return TRANSCRIBE_STATUS_OK;
    }
    // Freed first, so that the old and the new cache do not occupy memory together.
    s.kv.free();
    if (!causal_lm::kv_init(s.kv, plan.primary, n_kv, p.n_kv_heads, p.head_dim, dec.n_layers(), kv_type_of(s))) {
        return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY, f.decode.kv_alloc, n_kv, p.n_kv_heads, p.head_dim,
                    dec.n_layers());
    }
    return TRANSCRIBE_STATUS_OK;
}

// The step graph over the first n_kv cache positions, in a fresh step
// context, allocated on the session's scheduler.
transcribe_status make_step(Session & s, const Family & f, const DecoderView & dec, int32_t n_kv, StepGraph & sg) {
    const DecodeTexts & tx = f.decode;
    // The reset discards whatever graph the context held, be it the prefill or an earlier step
    // graph. Results of that graph must have been read before this call.
    if (injected_fault("step_ctx") || !reset_compute_ctx(s, tx.step_ctx_mib)) {
        return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY, tx.step_ctx);
    }
    sg = build_step(s.compute_ctx, dec, s.kv, n_kv, s.dec_flash, f);
    if (!sg.graph || !sg.argmax) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    // The scheduler still holds the allocation of the previous graph and must drop it before it
    // takes the new one.
    ggml_backend_sched_reset(s.sched);
    if (injected_fault("step_alloc") || !alloc_sched_graph(s.sched, sg.graph, tx.sched_tag, __LINE__, -1)) {
        return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY, tx.step_alloc);
    }
    return TRANSCRIBE_STATUS_OK;
}

// The decode reached the end of the step window `S`: the window doubles (at
// most n_ctx), the cache grows to hold it when it is shorter (keeping what it
// holds), and the step graph and its mask are made for the new window.
transcribe_status widen_window(Session & s, const Family & f, const DecoderView & dec, const BackendPlan & plan,
                               int32_t n_ctx, int32_t & S, StepGraph & sg, std::vector<ggml_fp16_t> & mask) {
    // Doubled in 64 bits and then capped: with n_ctx 3000 a window of 1024 becomes 2048, then
    // 3000.
    S = static_cast<int32_t>(std::min<int64_t>(n_ctx, 2 * static_cast<int64_t>(S)));
    // The cache may already be longer than the window, because prepare_cache reuses larger ones;
    // then only the graph is remade.
    if (s.kv.n_ctx < S) {
        const causal_lm::BlockParams & p = dec.params;
        if (injected_fault("kv_grow") || !causal_lm::kv_grow(s.kv, plan.primary, cache_span(f.decode.cache, S, n_ctx),
                                                             p.n_kv_heads, p.head_dim, dec.n_layers())) {
            return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY, f.decode.kv_grow, S);
        }
    }
    // Comes after the growth because the step graph is built over s.kv as it stands and over the
    // new S.
    const transcribe_status st = make_step(s, f, dec, S, sg);
    if (st) return st;
    // Resizing keeps the entries already opened and adds closed ones, so the loop can go on
    // opening one position per token.
    mask.resize(static_cast<size_t>(S), ggml_fp32_to_fp16(-INFINITY));
    return TRANSCRIBE_STATUS_OK;
}

// Runs the prompt as a single graph that fills cache rows 0 to T - 1, and returns the logits. The
// cache must have been prepared for at least T positions.
transcribe_status prefill_whole(Session & s, const Family & f, const DecoderView & dec, const BackendPlan & plan,
                                const Utterance & u, bool dumps, std::vector<float> & logits) {
    const DecodeTexts & tx = f.decode;
    const GraphNames & nm = f.names;
    const int32_t T = static_cast<int32_t>(u.prompt.size());
    if (injected_fault("prefill_ctx") || !reset_compute_ctx(s, tx.prefill_ctx_mib)) {
        return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY, tx.prefill_ctx);
    }
    PrefillShape shape;
    shape.T = T;
    shape.n_audio = u.n_audio;
    shape.prefix = u.prefix;
    // Whatever follows the audio block: a prompt of 100 rows with prefix 4 and 90 audio rows has a
    // suffix of 6.
    shape.suffix = T - u.prefix - u.n_audio;
    shape.flash = s.dec_flash;
    shape.last_only = !dumps;
    PrefillGraph pg = build_prefill(s.compute_ctx, dec, s.kv, shape, f);
    if (!pg.graph || !pg.logits) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (!ensure_session_sched(s, plan, 16384, f.name)) return TRANSCRIBE_STATUS_BACKEND_ERROR;
    ggml_backend_sched_reset(s.sched);
    if (injected_fault("prefill_alloc") || !alloc_sched_graph(s.sched, pg.graph, tx.sched_tag, __LINE__, -1)) {
        return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY, tx.prefill_alloc, T);
    }
    ggml_backend_tensor_set(pg.ids, u.prompt.data(), 0, u.prompt.size() * sizeof(int32_t));
    const size_t H = static_cast<size_t>(dec.hidden);
    // With a keep input the audio goes into an array as long as the prompt, zero on text rows, and
    // keep marks with 0 the rows it replaces. This form can place audio rows that are not
    // contiguous, which the plain block below cannot.
    if (pg.keep) {
        std::vector<float> dense(static_cast<size_t>(T) * H, 0.0f), keep(static_cast<size_t>(T), 1.0f);
        for (int32_t i = 0; i < u.n_audio; ++i) {
            const size_t row = static_cast<size_t>(u.audio_rows.empty() ? u.prefix + i : u.audio_rows[static_cast<size_t>(i)]);
            std::copy(u.audio + static_cast<size_t>(i) * H, u.audio + static_cast<size_t>(i + 1) * H, dense.begin() + row * H);
            keep[row] = 0.0f;
        }
        ggml_backend_tensor_set(pg.audio, dense.data(), 0, dense.size() * sizeof(float));
        ggml_backend_tensor_set(pg.keep, keep.data(), 0, keep.size() * sizeof(float));
    } else if (pg.audio) {
        // Without a keep input the encoder rows are uploaded as one block, so they have to be
        // contiguous in the prompt, starting at the prefix.
        ggml_backend_tensor_set(pg.audio, u.audio, 0, static_cast<size_t>(u.n_audio) * H * sizeof(float));
    }
    std::vector<int32_t> positions(static_cast<size_t>(T));
    for (int32_t i = 0; i < T; ++i) positions[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(pg.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    // Cast before multiplying, so that the square of a long prompt is computed in size_t.
    std::vector<ggml_fp16_t> causal(static_cast<size_t>(T) * T);
    causal_lm::fill_prefill_chunk_mask(causal.data(), T, T, 0);
    ggml_backend_tensor_set(pg.mask, causal.data(), 0, causal.size() * sizeof(ggml_fp16_t));
    configure_session_threads(s, s.n_threads);
    const int64_t t0 = now_us();
    const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, pg.graph);
    if (cs != GGML_STATUS_SUCCESS) return fail(TRANSCRIBE_STATUS_BACKEND_ERROR, tx.prefill_compute, static_cast<int>(cs));
    s.stats.prefill_compute_us = now_us() - t0;
    // Recorded only after a successful computation: the cache now holds exactly the prompt.
    s.kv.n_past = s.kv.n_aux = T;
    if (dumps) {
        dump(pg.token_emb, nm.token_emb_stage);
        dump(pg.injected, nm.injected_stage);
        dump(pg.block0, nm.block0_stage);
        dump(pg.block_mid, nm.mid_stage);
        dump(pg.block_last, nm.last_stage);
        dump(pg.before_head, nm.before_head_stage);
        dump(pg.logits, nm.logits_stage);
    }
    const int64_t t_read = now_us();
    logits.resize(static_cast<size_t>(dec.vocab));
    ggml_backend_tensor_get(pg.logits, logits.data(), 0, logits.size() * sizeof(float));
    s.stats.prefill_read_us = now_us() - t_read;
    return TRANSCRIBE_STATUS_OK;
}

// The prompt in chunks of C rows, each attending the cache filled so far.
transcribe_status prefill_chunked(Session & s, const Family & f, const DecoderView & dec, const BackendPlan & plan,
                                  const Utterance & u, int32_t C, bool dumps, std::vector<float> & logits) {
    const DecodeTexts & tx = f.decode;
    const int32_t T = static_cast<int32_t>(u.prompt.size());
    // Rounded up: 1000 rows in chunks of 256 make 4 chunks, the last with 232 rows.
    const int32_t K = (T + C - 1) / C;
    if (tx.chunk_plan) log_msg(TRANSCRIBE_LOG_DEBUG, tx.chunk_plan, T, K, C);
    // The scheduler and the thread count are set up once for all chunks; only the context and the
    // allocation are renewed inside the loop.
    if (!ensure_session_sched(s, plan, 16384, f.name)) return TRANSCRIBE_STATUS_BACKEND_ERROR;
    configure_session_threads(s, s.n_threads);
    const int32_t a_end = u.prefix + u.n_audio;
    const size_t H = static_cast<size_t>(dec.hidden);
    // Keep-mask injection: the audio row (or -1) of every prompt row.
    std::vector<int32_t> audio_of;
    if (f.names.keep_mask) {
        // Inverts the audio placement once, so that each chunk can look up its own rows without
        // searching the audio list.
        audio_of.assign(static_cast<size_t>(T), -1);
        for (int32_t i = 0; i < u.n_audio; ++i)
            audio_of[static_cast<size_t>(u.audio_rows.empty() ? u.prefix + i : u.audio_rows[static_cast<size_t>(i)])] = i;
    }
    for (int32_t c = 0; c < K; ++c) {
        const int32_t first = c * C, n = std::min(T - first, C), e = first + n;
        ChunkShape shape;
        shape.first = first;
        shape.n = n;
        if (f.names.keep_mask) {
            shape.text_before = n;  // every row embedded, then masked
        } else {
            // The overlap of the chunk with the audio block, zero when they do not meet. With
            // prefix 4, 500 audio rows, 510 rows in all and chunks of 256, the first chunk has 4
            // text and 252 audio rows; the second has 248 audio rows and 6 text rows after them.
            shape.n_audio = std::max(0, std::min(a_end, e) - std::max(u.prefix, first));
            shape.text_before = std::max(0, std::min(u.prefix, e) - first);
            shape.text_after = n - shape.text_before - shape.n_audio;
        }
        shape.flash = s.dec_flash;
        // Only the last chunk has to produce logits, which is why the test below accepts a graph
        // without them for the others.
        shape.last = c == K - 1;
        // Each chunk's graph replaces the one before it; what carries over from chunk to chunk is
        // the cache in s.kv.
        if (!reset_compute_ctx(s, tx.chunk_ctx_mib)) return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY, tx.chunk_ctx);
        ChunkGraph g = build_prefill_chunk(s.compute_ctx, dec, s.kv, shape, f);
        if (!g.graph || (shape.last && !g.logits)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        ggml_backend_sched_reset(s.sched);
        if (!alloc_sched_graph(s.sched, g.graph, tx.sched_tag, __LINE__, -1)) {
            return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY, tx.chunk_alloc, c + 1, K);
        }
        // Guarded because a chunk may have no ids input, as when it lies wholly inside the audio.
        if (g.ids) ggml_backend_tensor_set(g.ids, u.prompt.data() + first, 0, static_cast<size_t>(n) * sizeof(int32_t));
        if (g.keep) {
            std::vector<float> dense(static_cast<size_t>(n) * H, 0.0f), keep(static_cast<size_t>(n), 1.0f);
            for (int32_t r = 0; r < n; ++r) {
                // Indexed by the row in the whole prompt, while dense and keep are indexed by the
                // row in the chunk.
                const int32_t a = audio_of[static_cast<size_t>(first + r)];
                if (a < 0) continue;
                std::copy(u.audio + static_cast<size_t>(a) * H, u.audio + static_cast<size_t>(a + 1) * H,
                          dense.begin() + static_cast<size_t>(r) * H);
                keep[static_cast<size_t>(r)] = 0.0f;
            }
            ggml_backend_tensor_set(g.audio, dense.data(), 0, dense.size() * sizeof(float));
            ggml_backend_tensor_set(g.keep, keep.data(), 0, keep.size() * sizeof(float));
        } else if (g.audio) {
            // Values of the audio rows that earlier chunks have consumed. In the example with
            // prefix 4, the second chunk starts at row 256 and skips 252 rows; a chunk that starts
            // before the audio skips none.
            const size_t skip = static_cast<size_t>(std::max(u.prefix, first) - u.prefix) * dec.hidden;
            ggml_backend_tensor_set(g.audio, u.audio + skip, 0,
                                    static_cast<size_t>(shape.n_audio) * dec.hidden * sizeof(float));
        }
        std::vector<int32_t> positions(static_cast<size_t>(n));
        std::vector<int64_t> rows(static_cast<size_t>(n));
        // Positions and cache rows count from the start of the prompt, not of the chunk, so that
        // chunks line up in the cache.
        for (int32_t i = 0; i < n; ++i) positions[static_cast<size_t>(i)] = first + i, rows[static_cast<size_t>(i)] = first + i;
        ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
        // One mask row for each of the chunk's n rows, over all e cache positions filled up to the
        // chunk's end. The width therefore grows with every chunk.
        std::vector<ggml_fp16_t> mask(static_cast<size_t>(n) * e);
        causal_lm::fill_prefill_chunk_mask(mask.data(), e, n, first);
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, g.graph);
        if (cs != GGML_STATUS_SUCCESS) {
            return fail(TRANSCRIBE_STATUS_BACKEND_ERROR, tx.chunk_compute, c + 1, K, static_cast<int>(cs));
        }
        // Advanced only once the chunk has been computed, to the end of the rows written so far.
        s.kv.n_past = s.kv.n_aux = e;
        if (shape.last) {
            if (dumps) dump(g.logits, f.names.logits_stage);
            logits.resize(static_cast<size_t>(dec.vocab));
            ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
        }
    }
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace

// The caller must have made sure that the prompt fits n_ctx. On status 0 out.ids holds at least
// the first id, and the end id, if it was reached, is still its last entry; drop_end removes it.
// Stopping at the budget, at the window or on repetition is no error but is told through the
// flags.
transcribe_status decode_greedy(Session & s, const Family & f, const DecoderView & dec, const BackendPlan & plan,
                                const Utterance & u, int32_t n_ctx, int32_t budget, int32_t end_id, Decoded & out) {
    const DecodeTexts & tx = f.decode;
    const GraphNames & nm = f.names;
    out = Decoded{};
    s.stats = DecodeStats{};
    const int32_t T = static_cast<int32_t>(u.prompt.size());
    const bool dumps = debug::enabled();
    const bool perf = switches::perf_debug.on();
    const int64_t t_prefill = now_us();

    // 1. Cache for the prompt and the output: the whole budget, or what the
    // family expects when its window grows.
    const int32_t expect = tx.grow_window && u.expected > 0 ? std::min(u.expected, budget) : budget;
    // With a prompt of 300, a budget of 2000 and 400 expected ids, a family with a growing window
    // asks for 700 positions at first instead of 2300.
    transcribe_status st = prepare_cache(s, f, dec, plan, cache_span(tx.cache, static_cast<int64_t>(T) + expect, n_ctx));
    if (st) return st;

    // 2. Prefill: the whole prompt in one graph (or in chunks), logits of
    // its last row.
    std::vector<float> logits;
    const int32_t C = tx.chunked_prefill ? s.prefill_chunk : 0;
    // A prompt of exactly C rows still goes through in one graph.
    if (tx.chunked_prefill && T > C) {
        if (dumps && tx.chunk_dumps) log_msg(TRANSCRIBE_LOG_WARN, tx.chunk_dumps, T, C);
        st = prefill_chunked(s, f, dec, plan, u, C, dumps, logits);
    } else {
        st = prefill_whole(s, f, dec, plan, u, dumps, logits);
    }
    if (st) return st;
    const int64_t t_read = now_us();
    // The first id is picked here from the prefill's logits; the later ones come from the argmax
    // inside the step graph.
    out.ids.push_back(argmax(logits.data(), static_cast<int64_t>(logits.size())));
    s.stats.prompt_tokens = T;
    s.stats.prefill_us = now_us() - t_prefill;
    s.stats.prefill_read_us += now_us() - t_read;
    // Building has no clock of its own and is what remains of the prefill time, so the other
    // figures must be final before this line.
    s.stats.prefill_build_us = s.stats.prefill_us - s.stats.prefill_compute_us - s.stats.prefill_read_us;

    // 3. One step graph over a window of the cache (the smallest power of two
    // that holds prompt and output), reused for every token until the window
    // grows.
    const int64_t t_setup = now_us();
    // Bounded by the cache's real length, which may exceed what was asked for when a larger cache
    // was reused.
    int32_t S = pow2_span(static_cast<int64_t>(T) + expect, s.kv.n_ctx);
    StepGraph sg;
    if ((st = make_step(s, f, dec, S, sg))) return st;
    s.stats.step_setup_us = now_us() - t_setup;
    // Diagnostics only: the node count of the step graph and how often each operation occurs, for
    // at most 12 operations.
    if (perf && tx.step_nodes) {
        log_msg(TRANSCRIBE_LOG_DEBUG, tx.step_nodes, ggml_graph_n_nodes(sg.graph));
        int counts[GGML_OP_COUNT] = {};
        for (int i = 0; i < ggml_graph_n_nodes(sg.graph); ++i) ++counts[ggml_graph_node(sg.graph, i)->op];
        int lines = 0;
        for (int op = 0; op < GGML_OP_COUNT && lines < 12; ++op) {
            if (!counts[op] || !tx.step_op) continue;
            log_msg(TRANSCRIBE_LOG_DEBUG, tx.step_op, ggml_op_name(static_cast<ggml_op>(op)), counts[op]);
            ++lines;
        }
    }
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f), ninf = ggml_fp32_to_fp16(-INFINITY);
    // Every position starts closed. The loop opens the ones that hold written rows, so a step
    // never attends to unused cache.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(S), ninf);

    // 4. The step loop.
    const int64_t t_steps = now_us();
    // Cache row of the next token to feed. The prompt fills 0 to T - 1, so the first generated id
    // goes to row T.
    int32_t pos = T;
    // If the prefill already chose the end id, no step is run.
    while (out.ids.back() != end_id) {
        // The first id counts towards the budget, so a budget of 1 runs no step at all.
        if (static_cast<int32_t>(out.ids.size()) >= budget) break;
        // Row S would lie outside the step graph. With S 1024 and a prompt of 1000 the steps use
        // rows 1000 to 1023, and the window ends at 1024.
        const bool window_end = pos >= std::max(S, T);
        if (window_end && !tx.grow_window) break;
        // Polled before the window is widened or a step is computed, so an abort does not have to
        // wait for that work.
        if (tx.poll_abort && stop_asked(s)) return TRANSCRIBE_STATUS_ABORTED;
        if (window_end) {
            // The window already covers the whole context, so decoding ends here and counts as
            // truncated below.
            if (S >= n_ctx) break;
            if ((st = widen_window(s, f, dec, plan, n_ctx, S, sg, mask))) return st;
        }
        const int64_t t0 = perf ? now_us() : 0;
        const int32_t token = out.ids.back();
        const int64_t row = pos;
        ggml_backend_tensor_set(sg.token, &token, 0, sizeof token);
        ggml_backend_tensor_set(sg.position, &pos, 0, sizeof pos);
        ggml_backend_tensor_set(sg.kv_idx, &row, 0, sizeof row);
        // The first step opens the prompt and its own row together: for T = 5 these are entries 0
        // to 5. Later steps add just their own row, as the earlier ones stay open.
        if (pos == T) {
            std::fill(mask.begin(), mask.begin() + T + 1, zero);
        } else {
            mask[static_cast<size_t>(pos)] = zero;
        }
        // The whole mask is uploaded for each token, which also fills the new mask tensor after
        // the window has been widened.
        ggml_backend_tensor_set(sg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        const int64_t t1 = perf ? now_us() : 0;
        const ggml_status gs = ggml_backend_sched_graph_compute(s.sched, sg.graph);
        if (gs != GGML_STATUS_SUCCESS) return fail(TRANSCRIBE_STATUS_BACKEND_ERROR, tx.step_compute, static_cast<int>(gs));
        const int64_t t2 = perf ? now_us() : 0;
        int32_t next = 0;
        ggml_backend_tensor_get(sg.argmax, &next, 0, sizeof next);
        out.ids.push_back(next);
        // The step has written row pos, so the cache now holds one row more than that index.
        s.kv.n_past = s.kv.n_aux = pos + 1;
        ++s.stats.steps;
        if (perf) {
            const int64_t t3 = now_us();
            s.stats.step_upload_us += t1 - t0;
            s.stats.step_compute_us += t2 - t1;
            s.stats.step_read_us += t3 - t2;
            s.stats.step_ms.push_back(static_cast<float>(t2 - t1) / 1000.0f);
        }
        if (dumps && nm.gen8 && s.stats.steps == 8) debug::dump_tensor(nm.gen8, sg.logits, nm.gen8_stage);
        // Tested before the repetition check, so an output that reached its end id is not reported
        // as repeating.
        if (next == end_id) break;
        if (stop_on_repetition(out.ids, tx.label, TRANSCRIBE_LOG_WARN)) {
            // Both flags are set; outcome_status relies on testing repetition first to tell the
            // two apart.
            out.truncated = out.repetition = true;
            break;
        }
        ++pos;
    }
    s.stats.steps_us = now_us() - t_steps;

    // 5. Budget or window reached before the end id.
    if (out.ids.back() != end_id && !out.repetition) {
        out.truncated = true;
        if (tx.truncated) log_msg(TRANSCRIBE_LOG_WARN, tx.truncated, static_cast<int32_t>(out.ids.size()));
        // Runs after the warning, so the logged count is that of the ids as the loop left them. A
        // repetition stop does not come here.
        trim_repetition_at_budget_stop(out.ids, tx.label, TRANSCRIBE_LOG_WARN);
    }
    // The session's flags are only raised here, not cleared, so they keep what an earlier decode
    // on the session has set.
    if (out.truncated) s.output_truncated = true;
    if (out.repetition) s.output_repetition = true;
    return TRANSCRIBE_STATUS_OK;
}

// Removes at most one id, and only from the end. An empty list is left as it is.
void drop_end(std::vector<int32_t> & ids, int32_t end_id) {
    if (!ids.empty() && ids.back() == end_id) ids.pop_back();
}

// Shortens the caller's list as well: after the call ids no longer ends with the end id.
std::string decoded_text(const Tokenizer & tok, std::vector<int32_t> & ids, int32_t end_id) {
    drop_end(ids, end_id);
    return tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
}

// Earlier segments are cleared before the text is added, so none from a previous run remain beside
// it. The full and the raw text are passed separately because they may differ. A sample rate of
// zero or less gives length 0 instead of a division by zero.
void set_text_result(transcribe_session & s, const std::string & full, const std::string & raw, int64_t n_samples,
                     int32_t sample_rate) {
    s.raw_text = raw;
    s.has_result = true;
    s.segments.clear();
    add_whole_text(s, full, sample_rate > 0 ? n_samples * 1000 / sample_rate : 0);
}

// Logs the figures and returns the status, so that a caller can refuse an input in one return
// statement. The counts are only printed; the test for room is the caller's.
transcribe_status no_room(const char * tag, int32_t n_audio, int32_t n_prompt, int32_t n_ctx, int32_t need) {
    log_msg(TRANSCRIBE_LOG_ERROR,
            "%s run: input too long — %d audio + %d prompt tokens leave no room for output within the %d-token "
            "context (need %d). Shorten the audio (see transcribe_capabilities.max_audio_ms) or split it into "
            "segments.",
            tag, n_audio, n_prompt, n_ctx, need);
    return TRANSCRIBE_STATUS_INPUT_TOO_LONG;
}

// Repetition is tested first because decode_greedy sets truncated along with it; in the other
// order a repetition would be reported as plain truncation.
transcribe_status outcome_status(bool truncated, bool repetition) {
    if (repetition) return TRANSCRIBE_STATUS_OUTPUT_REPETITION;
    if (truncated) return TRANSCRIBE_STATUS_OUTPUT_TRUNCATED;
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::audio_lm
