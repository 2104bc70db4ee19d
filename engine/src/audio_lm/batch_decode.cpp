/*
 * Decodes a batch in lockstep: BatchPrompts collects the utterances that fit, decode_batched runs
 * them, and push_results turns ids and stop reasons into one result each. An utterance keeps its
 * index throughout, so a refused one still occupies a row in the graphs but never becomes active.
 * The prefill and step graphs share the session's compute context, scheduler and batch cache, so
 * each graph's outputs must be read before the next one is built. The prefill itself yields the
 * first id of each utterance, and the step loop continues from there.
 */
#include "audio_lm/batch_decode.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "audio_lm/decode.h"
#include "audio_lm/graphs.h"
#include "audio_lm/whole_text.h"
#include "core/log.h"
#include "core/stage_clock.h"
#include "runtime/batch.h"
#include "runtime/session_compute.h"

namespace transcribe::audio_lm {

using stage_clock::now_us;

namespace {

// Logs the family's message for a failed context or allocation (none when
// it names none).
transcribe_status out_of_memory(const char * message) {
    if (message) log_msg(TRANSCRIBE_LOG_ERROR, "%s", message);
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
}

// The batch cache: cleared when it was made for the same utterance count and
// length, else made anew.
transcribe_status prepare_batch_cache(Session & s, const Family & f, const DecoderView & dec, const BackendPlan & plan,
                                      int32_t B, int32_t n_kv) {
    // Both figures must match exactly; a larger cache is not reused. Clearing the buffer wipes the
    // keys and values of the previous batch.
    if (s.kv_batch.k && s.batch_n == B && s.batch_n_ctx == n_kv) {
        ggml_backend_buffer_clear(s.kv_batch.buffer, 0);
        s.kv_batch.n_past = s.kv_batch.n_aux = 0;
        return TRANSCRIBE_STATUS_OK;
    }
    s.kv_batch.free();
    // The counts are zeroed before the new allocation, so that after a failure the next call
    // cannot take the freed cache for a matching one.
    s.batch_n = s.batch_n_ctx = 0;
    const causal_lm::BlockParams & p = dec.params;
    if (!causal_lm::kv_init_batched(s.kv_batch, plan.primary, n_kv, p.n_kv_heads, p.head_dim, dec.n_layers(), B,
                                    kv_type_of(s))) {
        if (f.batch.kv_alloc) log_msg(TRANSCRIBE_LOG_ERROR, f.batch.kv_alloc, n_kv, B);
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    s.batch_n = B;
    s.batch_n_ctx = n_kv;
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace

transcribe_status decode_batched(Session & s, const Family & f, const DecoderView & dec, const BackendPlan & plan,
                                 const std::vector<BatchItem> & items, int32_t n_ctx, int32_t budget, int32_t end_id,
                                 BatchDecoded & out) {
    const int32_t B = static_cast<int32_t>(items.size());
    out = BatchDecoded{};
    out.ids.assign(items.size(), {});
    out.reasons.assign(items.size(), causal_lm::kStopEnd);
    s.stats = DecodeStats{};
    int32_t T_max = 0, N_max = 0;
    // Only valid items size the graphs. B still counts the invalid ones, which keeps row b equal
    // to utterance b.
    for (const BatchItem & it : items) {
        if (!it.valid) continue;
        T_max = std::max(T_max, static_cast<int32_t>(it.prompt.size()));
        N_max = std::max(N_max, it.n_audio);
    }
    // With no prompt rows there is nothing to run, and out already holds an empty id list for each
    // utterance.
    if (T_max == 0) return TRANSCRIBE_STATUS_OK;
    const int64_t t_prefill = now_us();

    // 1. One cache sequence per utterance.
    out.n_kv = pow2_span(static_cast<int64_t>(T_max) + budget, n_ctx);
    transcribe_status st = prepare_batch_cache(s, f, dec, plan, B, out.n_kv);
    if (st) return st;

    // 2. All prompts in one graph.
    if (injected_fault("prefill_ctx") || !reset_compute_ctx(s, f.batch.prefill_ctx_mib)) {
        return out_of_memory(f.batch.prefill_ctx);
    }
    // The audio length is passed as at least 1, even for a batch without audio rows.
    BatchedPrefillGraph pg = build_prefill_batched(s.compute_ctx, dec, s.kv_batch, T_max, std::max(N_max, 1), B,
                                                   s.dec_flash, f);
    if (!pg.graph || !pg.argmax) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (!ensure_session_sched(s, plan, 16384, f.name)) return TRANSCRIBE_STATUS_BACKEND_ERROR;
    // The scheduler must let go of its previous graph before it allocates this one, and the inputs
    // can be written only once that allocation is done.
    ggml_backend_sched_reset(s.sched);
    if (injected_fault("prefill_alloc") || !alloc_sched_graph(s.sched, pg.graph, f.decode.sched_tag, __LINE__, -1)) {
        return out_of_memory(f.batch.prefill_alloc);
    }

    const size_t H = static_cast<size_t>(dec.hidden), T = static_cast<size_t>(T_max);
    // Arrays are laid out utterance by utterance with T rows each, so row t of utterance b is at b
    // * T + t. For prompts of 5 and 3 tokens T is 5, the second prompt fills entries 5 to 7, and
    // entries 8 and 9 stay padding with id 0.
    std::vector<int32_t> ids(T * items.size(), 0), last(items.size(), 0), positions(T);
    std::vector<float> audio(T * items.size() * H, 0.0f), keep(T * items.size(), 1.0f);
    std::vector<int64_t> rows(T * items.size());
    for (size_t b = 0; b < items.size(); ++b) {
        // Cache rows are filled in before the validity test, because the graph writes padding
        // utterances too and needs a usable index for them.
        for (size_t t = 0; t < T; ++t) rows[b * T + t] = static_cast<int64_t>(t);
        const BatchItem & it = items[b];
        if (!it.valid) continue;
        std::copy(it.prompt.begin(), it.prompt.end(), ids.begin() + static_cast<std::ptrdiff_t>(b * T));
        // The first output is read at the prompt's own last row, not at the padded end: prompts of
        // 5 and 3 tokens give 4 and 2.
        last[b] = static_cast<int32_t>(it.prompt.size()) - 1;
        for (int32_t k = 0; k < it.n_audio; ++k) {
            const int32_t at = it.audio_rows.empty() ? it.audio_at + k : it.audio_rows[static_cast<size_t>(k)];
            const size_t row = b * T + static_cast<size_t>(at);
            std::memcpy(&audio[row * H], it.audio + static_cast<size_t>(k) * H, H * sizeof(float));
            // keep and audio complement each other: an audio row has keep 0 and its encoder
            // values, every other row has keep 1 and zeros.
            keep[row] = 0.0f;
        }
    }
    for (size_t t = 0; t < T; ++t) positions[t] = static_cast<int32_t>(t);
    std::vector<ggml_fp16_t> causal(T * T);
    // One mask serves all utterances. Padding follows each prompt, so under causal attention no
    // prompt row looks at it.
    causal_lm::fill_prefill_chunk_mask(causal.data(), T_max, T_max, 0);
    ggml_backend_tensor_set(pg.ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.audio, audio.data(), 0, audio.size() * sizeof(float));
    ggml_backend_tensor_set(pg.keep, keep.data(), 0, keep.size() * sizeof(float));
    ggml_backend_tensor_set(pg.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.mask, causal.data(), 0, causal.size() * sizeof(ggml_fp16_t));
    ggml_backend_tensor_set(pg.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
    ggml_backend_tensor_set(pg.last_idx, last.data(), 0, last.size() * sizeof(int32_t));
    configure_session_threads(s, s.n_threads);
    if (ggml_backend_sched_graph_compute(s.sched, pg.graph) != GGML_STATUS_SUCCESS) {
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    std::vector<int32_t> first(items.size(), 0);
    ggml_backend_tensor_get(pg.argmax, first.data(), 0, first.size() * sizeof(int32_t));
    // Counts the padded rows the graph processed: prompts of 5 and 3 tokens count as 10.
    s.stats.prompt_tokens = T_max * B;
    s.stats.prefill_us = now_us() - t_prefill;

    // 3. One step graph for every running utterance.
    const int64_t t_setup = now_us();
    // This reset drops the prefill graph, which lives in the same context; its argmax has been
    // read by now.
    if (injected_fault("step_ctx") || !reset_compute_ctx(s, f.batch.step_ctx_mib)) return out_of_memory(f.batch.step_ctx);
    BatchedStepGraph sg = build_step_batched(s.compute_ctx, dec, s.kv_batch, out.n_kv, B, s.dec_flash, f);
    if (!sg.graph || !sg.argmax) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_reset(s.sched);
    if (injected_fault("step_alloc") || !alloc_sched_graph(s.sched, sg.graph, f.decode.sched_tag, __LINE__, -1)) {
        return out_of_memory(f.batch.step_alloc);
    }
    s.stats.step_setup_us = now_us() - t_setup;

    causal_lm::StepBatchedIO io;
    io.tokens = sg.tokens;
    io.positions = sg.positions;
    io.rows = sg.kv_idx;
    io.mask = sg.mask;
    io.next = sg.argmax;
    io.graph = sg.graph;
    causal_lm::StepBatchedState state;
    state.active.resize(items.size());
    state.last_tokens = first;
    state.positions.resize(items.size());
    for (size_t b = 0; b < items.size(); ++b) {
        // Invalid utterances start inactive, so the step loop has nothing to generate for them.
        state.active[b] = items[b].valid ? 1 : 0;
        // Generation goes on right after the utterance's own prompt, overwriting its padding. A
        // prompt of 3 padded to 5 writes its first generated token to cache row 3.
        state.positions[b] = static_cast<int32_t>(items[b].prompt.size());
        if (items[b].valid) out.ids[b].push_back(first[b]);
    }
    const int64_t t_steps = now_us();
    st = causal_lm::run_batched_step_loop(s, s.sched, io, B, out.n_kv, end_id, budget, state, out.ids, &out.loop,
                                          &out.reasons);
    // The statistics are stored before the status is returned, so a loop that was stopped or
    // failed still leaves its step count.
    s.stats.steps = out.loop.steps;
    s.stats.steps_us = now_us() - t_steps;
    return st;
}

// Takes ownership of the prompt and the audio rows, and changes the item only on success. With cap
// 1024 and room 64, a prompt of 960 tokens is accepted and one of 961 refused.
bool BatchPrompts::accept(size_t u, std::vector<int32_t> prompt, int32_t audio_at, int32_t n_audio,
                          std::vector<float> rows, int32_t cap, int32_t room, const char * where) {
    const int32_t T = static_cast<int32_t>(prompt.size());
    if (static_cast<int64_t>(T) + room > cap) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "%s: utterance %d input too long — %d audio + %d prompt tokens leave no room for output within the "
                "%d-token context (need %d). Shorten the audio (see transcribe_capabilities.max_audio_ms) or split it.",
                where, static_cast<int>(u), n_audio, T - n_audio, cap, T + room);
        // The item stays invalid, so decode_batched treats it as padding and push_results reports
        // this status in its place.
        status[u] = TRANSCRIBE_STATUS_INPUT_TOO_LONG;
        return false;
    }
    // The rows must be in their final vector before data() is taken below. The item holds a bare
    // pointer, so audio[u] must not be resized or replaced until the decode is over, and a copied
    // BatchPrompts would still point into the first one.
    audio[u] = std::move(rows);
    BatchItem & it = items[u];
    it.prompt = std::move(prompt);
    it.valid = true;
    it.audio_at = audio_at;
    it.n_audio = n_audio;
    it.audio = audio[u].data();
    max_audio = std::max(max_audio, n_audio);
    max_prompt = std::max(max_prompt, T);
    ++accepted;
    return true;
}

void push_refusals(transcribe_session & s, const BatchPrompts & b) {
    for (transcribe_status st : b.status) {
        transcribe_session::ResultSet r;
        r.status = st;
        s.results.push_back(r);
    }
}

// The batch must have been decoded from the same BatchPrompts, since items, ids and reasons are
// matched by index alone.
void push_results(transcribe_session & s, const BatchPrompts & b, const BatchDecoded & d, int32_t end_id,
                  int64_t mel_us, int64_t enc_us, const ResultFill & fill) {
    // At least 1, so that a batch with nothing accepted does not divide by zero. Shares are whole
    // microseconds: 100 over 3 utterances gives 33 each.
    const int64_t div = std::max(b.accepted, 1);
    for (size_t u = 0; u < b.items.size(); ++u) {
        transcribe_session::ResultSet r;
        if (!b.items[u].valid) {
            r.status = b.status[u];
            s.results.push_back(r);
            continue;
        }
        // A copy, because the end id is removed before fill sees the ids while the decode result
        // stays as it was.
        std::vector<int32_t> ids = d.ids[u];
        drop_end(ids, end_id);
        r.has_result = true;
        fill(u, ids, r);
        const uint8_t reason = d.reasons[u];
        // A repetition stop raises the session's truncation flag too, although its own result gets
        // the more specific status below.
        if (reason != causal_lm::kStopEnd) s.output_truncated = true;
        r.status = reason == causal_lm::kStopRepetition ? TRANSCRIBE_STATUS_OUTPUT_REPETITION
                   : reason != causal_lm::kStopEnd      ? TRANSCRIBE_STATUS_OUTPUT_TRUNCATED
                                                        : TRANSCRIBE_STATUS_OK;
        r.mel_us = mel_us / div;
        r.encode_us = enc_us / div;
        r.decode_us = d.loop.elapsed_us / div;
        s.results.push_back(r);
    }
}

void fill_text_result(transcribe_session::ResultSet & r, const std::string & text, int32_t n_samples,
                      int32_t sample_rate) {
    r.raw_text = text;
    // Widened before the multiplication: 3,000,000 samples times 1000 does not fit 32 bits, while
    // at 16000 Hz the result is a plain 187500 ms. A rate of zero or less gives length 0.
    add_whole_text(r, text, sample_rate > 0 ? static_cast<int64_t>(n_samples) * 1000 / sample_rate : 0);
}

// Adapts the family's run function to the callback of run_batch_serial by binding the session and
// the shared params.
transcribe_status run_serially(transcribe_session & s, RunOne run, const float * const * pcm,
                               const int32_t * n_samples, int32_t n, const transcribe_run_params * params) {
    return run_batch_serial(s, pcm, n_samples, n,
                            [&](const float * x, int32_t count) { return run(&s, x, count, params); });
}

}  // namespace transcribe::audio_lm
