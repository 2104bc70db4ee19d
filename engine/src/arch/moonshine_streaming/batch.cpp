// Batch runs. CPU-class back ends take each utterance through the one-shot
// run; GPU-class back ends encode the utterances one after another and decode
// them together, one batched step graph per position, with per-slot masks.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "arch/moonshine_streaming/moonshine_streaming.h"
#include "arch/kit/decoded_text.h"
#include "core/stage_clock.h"
#include "arch/kit/out_of_memory.h"
#include "arch/kit/run_guard.h"
#include "core/log.h"
#include "core/switches.h"
#include "debug/transcribe_debug.h"
#include "runtime/batch.h"
#include "runtime/repetition.h"
#include "runtime/session_compute.h"

namespace transcribe::moonshine_streaming {

namespace {

using kit::k_mib;

using stage_clock::now_us;

using kit::oom;

// One input's state through the whole batch. An item keeps this starting status unless a later
// step replaces it, so null or empty audio and a failed encode or adapter run all report invalid
// argument. `ok` says that the slot has frames, `done` that its output is no longer read.
struct Item {
    transcribe_status status = TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    bool ok = false;
    std::vector<float> adapted;  // D x T
    int32_t T = 0;
    std::vector<int32_t> tokens;
    int32_t last = 0;
    bool done = false;
    bool repeated = false;
};

// Builds and allocates the step graph for a self window of n_kv rows and
// uploads the cross mask it carries.
transcribe_status build_step(MoonshineStreamingSession & s, const MoonshineStreamingModel & m, int32_t n_kv,
                             int32_t T_max, int32_t B, const std::vector<ggml_fp16_t> & cross_mask, StepBuild & g) {
    // The new context comes before the build because the graph's tensors are created in it. `g` is
    // overwritten as a whole, so the caller must use the tensors of the latest build and none it
    // kept from an earlier one.
    if (!kit::renew_compute_ctx(s, 16 * k_mib)) {
        return oom("moonshine_streaming run_batch: compute context allocation failed (step) — out of memory.");
    }
    g = build_step_graph_batched(s.compute_ctx, m.w, m.hp, s.cache, n_kv, T_max, B, true);
    if (!g.graph) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    // The scheduler must drop its previous graph before it can allocate another.
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, g.graph, "moonshine_streaming", __LINE__, -1)) {
        return oom("moonshine_streaming run_batch: step graph allocation failed — out of memory.");
    }
    // Input tensors have memory only once the graph is allocated, so the upload comes last. A
    // rebuilt graph has a new mask tensor, which is why the mask is sent with each build.
    ggml_backend_tensor_set(g.cross_mask, cross_mask.data(), 0, cross_mask.size() * sizeof(ggml_fp16_t));
    return TRANSCRIBE_STATUS_OK;
}

// Slots and inputs share the same index from start to end. A bad input costs only its own slot,
// while an abort, a failed allocation or a failed compute returns before anything is added to the
// results.
transcribe_status run_batched(MoonshineStreamingSession & s, const float * const * samples, const int32_t * n_samples,
                              int32_t n) {
    const auto & m = static_cast<const MoonshineStreamingModel &>(*s.model);
    const MoonshineStreamingHParams & hp = m.hp;
    const int32_t P = hp.max_position_embeddings;
    const int32_t D = hp.dec_d_model;
    debug::init();
    const int64_t t_start = now_us();

    // 1. Encode and adapt each utterance.
    std::vector<Item> items(static_cast<size_t>(n));
    int32_t T_max = 0;
    int32_t n_ok = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (kit::stop_asked(s)) return TRANSCRIBE_STATUS_ABORTED;
        Item & it = items[static_cast<size_t>(i)];
        if (!samples[i] || n_samples[i] <= 0) continue;
        // The padded length, not the caller's, drives both the frame count and the encoder run.
        const std::vector<float> pcm = right_pad_pcm(samples[i], n_samples[i], hp.enc_frame_len);
        int32_t T = encoder_t_enc(hp, static_cast<int64_t>(pcm.size()));
        // Tested before encoding, so an overlong input costs no encoder work. Exactly P frames
        // still pass.
        if (T > P) {
            log_msg(TRANSCRIBE_LOG_ERROR,
                    "moonshine_streaming run_batch: utterance %d input too long - %d encoder frames exceed the "
                    "model's %d-frame limit. See transcribe_capabilities.max_audio_ms.",
                    i, T, P);
            it.status = TRANSCRIBE_STATUS_INPUT_TOO_LONG;
            continue;
        }
        std::vector<float> frames;
        // T is tested again after the call, since an encode that succeeds with no frames leaves
        // nothing to attend to.
        if (encode_pcm_to_host(s, pcm.data(), static_cast<int64_t>(pcm.size()), false, frames, T) !=
                TRANSCRIBE_STATUS_OK ||
            T <= 0) {
            continue;
        }
        if (apply_adapter_window(s, frames.data(), T, 0, false, it.adapted) != TRANSCRIBE_STATUS_OK) continue;
        it.ok = true;
        it.T = T;
        // Only usable items widen the batch, so a rejected long input does not inflate the cache
        // for the others.
        T_max = std::max(T_max, T);
        ++n_ok;
    }
    const int64_t t_encoded = now_us();
    // With no usable slot T_max is still 0 and no cache can be sized, so the statuses are reported
    // here. The call itself still succeeds.
    if (n_ok == 0) {
        for (const Item & it : items) {
            transcribe_session::ResultSet r;
            r.status = it.status;
            s.results.push_back(std::move(r));
        }
        return TRANSCRIBE_STATUS_OK;
    }

    // 2. The batched cache.
    const int32_t C = std::min(P, 2048);
    const ggml_type type = s.kv_type == TRANSCRIBE_KV_TYPE_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    // The cache is reused only on an exact match of batch size, frame count, context and type,
    // because the batched graph builders demand that B and T equal the cache's. A batch of 4 with
    // T_max 300 followed by one with 280 therefore allocates again.
    if (s.cache.buffer && s.cache.B == n && s.cache.T == T_max && s.cache.n_ctx == C && s.cache.self_k->type == type) {
        ggml_backend_buffer_clear(s.cache.buffer, 0);
        s.cache.n_filled = s.cache.n_filled_2 = 0;
        s.cache.cross_ready = false;
    } else {
        s.cache.free();
        if (!kv_cache_init_batched(s.cache, m.plan.primary, C, T_max, D, hp.dec_n_layers, n, type)) {
            return oom("moonshine_streaming run_batch: batched KV cache allocation failed — out of memory.");
        }
    }
    if (!ensure_sched(s)) return TRANSCRIBE_STATUS_BACKEND_ERROR;

    // 3. Cross keys and values of every slot.
    if (!kit::renew_compute_ctx(s, 8 * k_mib)) {
        return oom("moonshine_streaming run_batch: compute context allocation failed (cross_kv) — out of memory.");
    }
    {
        DecoderBuild g = build_cross_kv_graph_batched(s.compute_ctx, m.w, hp, s.cache, T_max, n);
        if (!g.graph || !g.frames) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        ggml_backend_sched_reset(s.sched);
        if (!alloc_sched_graph(s.sched, g.graph, "moonshine_streaming", __LINE__, -1)) {
            return oom("moonshine_streaming run_batch: cross_kv graph allocation failed — out of memory.");
        }
        // Slots are T_max * D floats apart. Zeros fill the tail of short utterances and the whole
        // of failed slots, and the cross mask later closes those frames, save the first one of a
        // failed slot.
        std::vector<float> block(static_cast<size_t>(n) * T_max * D, 0.0f);
        for (int32_t i = 0; i < n; ++i) {
            const Item & it = items[static_cast<size_t>(i)];
            // The copy stays inside its slot because T_max is the largest T of the usable items.
            if (it.ok) std::memcpy(block.data() + static_cast<size_t>(i) * T_max * D, it.adapted.data(),
                                   it.adapted.size() * sizeof(float));
        }
        ggml_backend_tensor_set(g.frames, block.data(), 0, block.size() * sizeof(float));
        configure_session_threads(s, s.n_threads);
        if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
            return TRANSCRIBE_STATUS_BACKEND_ERROR;
        }
        // Set only after the compute succeeded, so a failed run does not mark the cross region as
        // filled.
        s.cache.cross_ready = true;
    }
    const int64_t t_ready = now_us();

    // 4. Masks: each slot sees its own frames (a slot without frames its first).
    const ggml_fp16_t neg_inf = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
    std::vector<ggml_fp16_t> cross_mask(static_cast<size_t>(n) * T_max, neg_inf);
    for (int32_t i = 0; i < n; ++i) {
        const Item & it = items[static_cast<size_t>(i)];
        // A row closed throughout would make the softmax produce NaN, so a failed slot keeps one
        // frame open. With T_max 5, an item of 3 frames gets 0, 0, 0, -inf, -inf.
        const int32_t open = it.ok ? std::min(T_max, it.T) : 1;
        for (int32_t t = 0; t < open; ++t) cross_mask[static_cast<size_t>(i) * T_max + t] = zero;
    }
    // The self window starts small because each step attends over all K rows, and it grows on
    // demand. With C = 40 it is halved to 32, and at position 32 it doubles to 64 and is cut back
    // to 40.
    int32_t K = 64;
    while (K > C) K /= 2;
    // All rows start closed and each step opens just its own, so no slot can attend to a row not
    // yet written.
    std::vector<ggml_fp16_t> self_mask(static_cast<size_t>(n) * K, neg_inf);
    StepBuild g;
    transcribe_status st = build_step(s, m, K, T_max, n, cross_mask, g);
    if (st != TRANSCRIBE_STATUS_OK) return st;

    // Failed slots count as finished from the start. They still take part in each step, as the
    // graph's batch size is fixed at n.
    for (Item & it : items) it.done = !it.ok;
    std::vector<int32_t> tokens(static_cast<size_t>(n), hp.decoder_start_token_id);
    std::vector<int32_t> pos(static_cast<size_t>(n));
    std::vector<int64_t> rows(static_cast<size_t>(n));
    std::vector<int32_t> next(static_cast<size_t>(n));
    // All slots advance in lockstep, so j is the position, the cache row and the mask column for
    // each of them. Step 0 feeds the start token set above and needs none of the checks below.
    for (int32_t j = 0; j < C; ++j) {
        if (j > 0) {
            if (kit::stop_asked(s)) return TRANSCRIBE_STATUS_ABORTED;
            if (std::all_of(items.begin(), items.end(), [](const Item & it) { return it.done; })) break;
            // Position j no longer fits the window, so the graph is rebuilt wider, for example
            // from 64 to 128 at j = 64. Rows cached so far stay valid, because the cache is laid
            // out by its full capacity and not by the window.
            if (j >= K) {
                int32_t grown = K;
                while (grown <= j && grown < C) grown *= 2;
                K = std::min(grown, C);
                self_mask.assign(static_cast<size_t>(n) * K, neg_inf);
                for (int32_t i = 0; i < n; ++i) {
                    // A new K changes the row stride of the mask, so it is refilled with the j
                    // rows already written. Row j is opened below, as in any other step.
                    for (int32_t p = 0; p < j; ++p) self_mask[static_cast<size_t>(i) * K + p] = zero;
                }
                st = build_step(s, m, K, T_max, n, cross_mask, g);
                if (st != TRANSCRIBE_STATUS_OK) return st;
            }
            for (int32_t i = 0; i < n; ++i) {
                const Item & it = items[static_cast<size_t>(i)];
                // A finished slot still needs some input token. It gets end-of-stream, and its
                // prediction is skipped after the step.
                tokens[static_cast<size_t>(i)] = it.done ? hp.eos_token_id : it.last;
            }
        }
        for (int32_t i = 0; i < n; ++i) {
            pos[static_cast<size_t>(i)] = j;
            rows[static_cast<size_t>(i)] = j;
            self_mask[static_cast<size_t>(i) * K + j] = zero;
        }
        ggml_backend_tensor_set(g.tokens, tokens.data(), 0, tokens.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g.pos, pos.data(), 0, pos.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
        ggml_backend_tensor_set(g.self_mask, self_mask.data(), 0, self_mask.size() * sizeof(ggml_fp16_t));
        if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
            return TRANSCRIBE_STATUS_BACKEND_ERROR;
        }
        // The graph picks the best token itself, so one integer per slot comes back instead of
        // full logits.
        ggml_backend_tensor_get(g.argmax, next.data(), 0, next.size() * sizeof(int32_t));
        for (int32_t i = 0; i < n; ++i) {
            Item & it = items[static_cast<size_t>(i)];
            if (it.done) continue;
            it.last = next[static_cast<size_t>(i)];
            // End-of-stream is not stored, so it never reaches the tokenizer.
            if (it.last == hp.eos_token_id) {
                it.done = true;
                continue;
            }
            it.tokens.push_back(it.last);
            // Repetition ends this slot alone while the others go on. The truncation flag belongs
            // to the session, so one such slot sets it for the whole batch.
            if (j >= 1 && stop_on_repetition(it.tokens, "moonshine_streaming run_batch", TRANSCRIBE_LOG_WARN)) {
                it.done = true;
                it.repeated = true;
                s.output_truncated = true;
            }
        }
    }

    // 5. Slots still running reached the cap.
    int32_t capped = 0;
    // An early break leaves no slot unfinished, so this finds work only when all C positions were
    // used.
    for (Item & it : items) {
        if (!it.ok || it.done) continue;
        trim_repetition_at_budget_stop(it.tokens, "moonshine_streaming run_batch", TRANSCRIBE_LOG_WARN);
        ++capped;
    }
    if (capped > 0) {
        s.output_truncated = true;
        log_msg(TRANSCRIBE_LOG_WARN,
                "moonshine run_batch: %d of %d utterances truncated — decode reached the position cap (%d) before "
                "end-of-stream; those transcripts may be incomplete. This model is intended for short utterances. See "
                "transcribe_capabilities.max_audio_ms.",
                capped, n, C);
    }
    const int64_t t_end = now_us();

    // 6. Results in input order.
    const Tokenizer & tok = m.tok;
    for (const Item & it : items) {
        transcribe_session::ResultSet r;
        r.status = it.status;
        if (it.ok) {
            const std::string text = tok.decode(it.tokens.data(), static_cast<int32_t>(it.tokens.size()));
            r.raw_text = text;
            r.full_text = kit::strip_leading_space(text);
            transcribe_session::SegmentEntry seg;
            seg.text = r.full_text;
            r.segments.push_back(seg);
            r.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
            r.has_result = true;
            // Repetition is tested first because a repeated slot is also marked done and would
            // otherwise report OK. Truncated and repeated slots still carry their text.
            r.status = it.repeated ? TRANSCRIBE_STATUS_OUTPUT_REPETITION
                       : !it.done  ? TRANSCRIBE_STATUS_OUTPUT_TRUNCATED
                                   : TRANSCRIBE_STATUS_OK;
            r.mel_us = 0;
            // Stage times are averages over the usable items, not measurements of one: 200 ms for
            // 4 of them gives 50 ms each. The cross projection lies between the two spans and
            // counts in neither.
            r.encode_us = (t_encoded - t_start) / std::max(n_ok, 1);
            r.decode_us = (t_end - t_ready) / std::max(n_ok, 1);
        }
        s.results.push_back(std::move(r));
    }
    if (switches::perf_debug.on()) {
        log_msg(TRANSCRIBE_LOG_DEBUG,
                "moonshine_streaming run_batch: n=%d T_enc_max=%d kv_window=%d (cap %d)\n  enc+adapter=%.1fms (serial "
                "x%d)  decode=%.1fms (batched)",
                n, T_max, K, C, static_cast<double>(t_encoded - t_start) / 1000.0, n,
                static_cast<double>(t_end - t_ready) / 1000.0);
    }
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace

transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int32_t * n_samples,
                            int32_t n_items, const transcribe_run_params * params) {
    // The readiness check has to come before the casts below, which do not verify the type
    // themselves.
    if (!kit::model_ready<MoonshineStreamingModel>(session, arch) || !samples || !n_samples || n_items <= 0) {
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    auto & s = static_cast<MoonshineStreamingSession &>(*session);
    const auto & m = static_cast<const MoonshineStreamingModel &>(*s.model);
    debug::init();
    // A single item gains nothing from batching, and the batched step graph marks no tensors for
    // dumping, so debug runs go one by one too.
    if (!is_gpu_class(m.plan.primary_kind) || n_items == 1 || debug::enabled()) {
        return run_batch_serial(*session, samples, n_samples, n_items,
                                [&](const float * pcm, int32_t n) { return run(session, pcm, n, params); });
    }
    return run_batched(s, samples, n_samples, n_items);
}

}  // namespace transcribe::moonshine_streaming
