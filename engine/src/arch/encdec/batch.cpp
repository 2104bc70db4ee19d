// The batch run of the encoder-decoder families. GPU-class back ends with
// flash attention compute the mel features of all utterances in parallel,
// encode them one after another, fill one batched cross-attention cache and
// decode every utterance together, one token per step, with the engine's
// batched step loop. Elsewhere (and for one utterance, or while dumping)
// each utterance goes through the single run.
#include <algorithm>
#include <limits>

#include "arch/encdec/encdec.h"
#include "arch/encdec/run_steps.h"
#include "arch/kit/step_io.h"
#include "arch/kit/run_guard.h"
#include "core/log.h"
#include "core/switches.h"
#include "debug/transcribe_debug.h"
#include "runtime/batch.h"
#include "runtime/parallel.h"
#include "runtime/session_compute.h"

namespace transcribe::encdec {

// Failures are reported at two levels. A returned error ends the whole call, and on the batched
// path nothing has been appended to s.results by then. A fault in one utterance only clears ok[k],
// and the others go on. Results are appended in a single pass at the end, one per input and in
// input order, so a caller can match them to pcm by index.
transcribe_status run_batch(Session & s, const float * const * pcm, const int32_t * counts, int32_t n,
                            BatchRequest & req) {
    // 1.
    if (!pcm || !counts || n < 1 || !s.model) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    Model & m = static_cast<Model &>(*s.model);
    if (m.plan.backends.empty() || !m.mel || !m.texts) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const Texts & t = *m.texts;
    const Geometry & g = m.geo;
    auto serial = [&] { return transcribe::run_batch_serial(s, pcm, counts, n, req.run_one); };

    // 2. The serial path.
    if (n == 1 || is_cpu_class(m.plan.primary_kind) || !s.dec_flash || debug::enabled()) return serial();

    // 3. One prompt for every utterance; one that cannot fit goes the serial
    //    way, where each utterance reports it.
    debug::init();
    std::vector<int32_t> prompt;
    transcribe_status st = req.build_prompt(prompt);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    if (prompt.empty()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const int32_t P = static_cast<int32_t>(prompt.size());
    const int32_t n_ctx = decoder_context(s, g);
    if (P > n_ctx) return serial();
    st = check_prompt_ids(m, prompt);
    if (st != TRANSCRIBE_STATUS_OK) return st;

    // 4, 5. Mel features in parallel, one thread each.
    const size_t N = static_cast<size_t>(n);
    // One byte per flag rather than vector<bool>: the parallel loop writes neighbouring elements
    // from different threads, which packed bits would turn into a data race.
    std::vector<uint8_t> ok(N, 0);
    std::vector<std::vector<float>> mels(N), outs(N);
    std::vector<int32_t> frames(N, 0), lens(N, 0);
    // The default stands for every utterance that drops out without a status of its own: null or
    // empty audio, failed features, a failed encode. Only the length check below replaces it.
    std::vector<transcribe_status> status(N, TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    const int32_t threads = s.n_threads >= 1 ? s.n_threads : default_n_threads(8);
    int64_t t0 = now_us();
    // Each call writes only the slots of its own index, so no lock is needed. It returns true on
    // failure too, because the failure is already recorded by ok[k] staying 0.
    parallel_for_all(n, threads, [&](int32_t i) {
        const size_t k = static_cast<size_t>(i);
        if (!pcm[i] || counts[i] < 1) return true;
        int32_t bands = 0, f = 0;
        if (m.mel->compute(pcm[i], static_cast<size_t>(counts[i]), mels[k], bands, f, 1, 0) == TRANSCRIBE_STATUS_OK &&
            f >= 1) {
            frames[k] = f;
            ok[k] = 1;
        }
        return true;
    });
    const int64_t mel_total = now_us() - t0;

    // 6. Encoders, one utterance at a time.
    int32_t T_max = 0;
    int64_t enc_total = 0;
    for (int32_t i = 0; i < n; ++i) {
        const size_t k = static_cast<size_t>(i);
        if (kit::stop_asked(s)) return TRANSCRIBE_STATUS_ABORTED;
        if (!ok[k]) continue;
        // Checked on the predicted length, so an utterance that is too long costs no encoder run.
        // A limit of 0 means none.
        if (g.max_enc_frames > 0) {
            const int32_t predicted = predict_t_enc(frames[k], g.subsampling_factor);
            if (predicted > g.max_enc_frames) {
                log_error("%s run_batch: utterance %d too long — %d encoder frames exceed the %d the model supports "
                          "(~%.0f s max). See transcribe_capabilities.max_audio_ms.",
                          t.tag, i, predicted, g.max_enc_frames, static_cast<double>(m.caps.max_audio_ms) / 1000.0);
                status[k] = TRANSCRIBE_STATUS_INPUT_TOO_LONG;
                ok[k] = 0;
                continue;
            }
        }
        int32_t T = 0;
        if (encode(s, m, mels[k].data(), frames[k], false, outs[k], T, enc_total) != TRANSCRIBE_STATUS_OK || T < 1) {
            ok[k] = 0;
            continue;
        }
        lens[k] = T;
        T_max = std::max(T_max, T);
    }

    // 7. Nothing encoded: one status per utterance.
    if (T_max == 0) {
        for (size_t k = 0; k < N; ++k) {
            transcribe_session::ResultSet r;
            r.status = status[k];
            s.results.push_back(std::move(r));
        }
        // The call succeeds even though no utterance did; the caller has to read each result's
        // status.
        return TRANSCRIBE_STATUS_OK;
    }

    // 8. Budget and the cache's width.
    const int32_t H = g.dec_width;
    // The longest utterance sets one budget for all. With 80 ms frames and T_max = 1000 that is 80
    // s, or 960 tokens; a prompt of 100 in a context of 1024 then leaves L = min(960, 924) = 924.
    const int32_t budget = output_budget(frame_ms(g.subsampling_factor, g.hop_length, g.sample_rate), T_max);
    const int32_t L = std::max(0, std::min(budget, n_ctx - P));
    // Capped at n_ctx, which decoder_context keeps within the decoder's learned positions.
    const int32_t kv_cap = std::min(step_window(P + L), n_ctx);

    // 9. The batched cache, cleared when its shape fits.
    KvCache & c = s.cache;
    // The element offsets depend on batch, T_enc and n_ctx, so all three must match before the
    // buffer is reused. n is at least 2 here, so a cache made for one utterance never matches.
    if (c.buffer && c.batch == n && c.T_enc == T_max && c.n_ctx == kv_cap) {
        ggml_backend_buffer_clear(c.buffer, 0);
        c.n_past = c.n_past_2 = 0;
        c.cross_ready = false;
    } else {
        c.free();
        if (!kv_cache_init_batched(c, t, m.plan.primary, kv_cap, T_max, H, g.dec_layers, n, cache_type(s.kv_type))) {
            log_error(t.batch_cache_oom, kv_cap, T_max, H, g.dec_layers, n);
            return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        }
    }

    // 10, 11. Cross-attention keys and values of every utterance, zero-padded to T_max.
    const int64_t t_dec = now_us();
    if (!new_compute_ctx(s, 8 * kMiB)) {
        log_error("%s", t.batch_cross_ctx_oom);
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    const CrossKvGraph cg = build_cross_kv_graph_batched(s.compute_ctx, m.w, g, c, T_max, n);
    if (!cg.graph || !cg.enc_out) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (!allocate(s, cg.graph, t.tag, __LINE__)) {
        log_error("%s", t.batch_cross_alloc_oom);
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    {
        // Utterance k starts at k * T_max * H. With H = 4 and T_max = 3, utterance 1 with two
        // frames fills floats 12 to 19, and 20 to 23 stay zero. Rows of failed utterances stay
        // zero throughout.
        const size_t per = static_cast<size_t>(T_max) * static_cast<size_t>(H);
        std::vector<float> packed(N * per, 0.0f);
        for (size_t k = 0; k < N; ++k) {
            if (ok[k]) std::copy(outs[k].begin(), outs[k].end(), packed.begin() + static_cast<ptrdiff_t>(k * per));
        }
        ggml_backend_tensor_set(cg.enc_out, packed.data(), 0, packed.size() * sizeof(float));
    }
    configure_session_threads(s, s.n_threads);
    int gs = 0;
    if (!compute(s, cg.graph, gs)) return TRANSCRIBE_STATUS_BACKEND_ERROR;
    // Set only once the compute has succeeded, so a failed pass does not leave the cache marked as
    // filled.
    c.cross_ready = true;

    // 12. Each utterance sees its own frames; one that was not encoded keeps
    //     its first frame open so that no row is fully masked.
    const ggml_fp16_t neg_inf = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
    // Zero padding alone would not hide the missing frames, since softmax still gives a zero frame
    // some weight; minus infinity brings that weight to 0.
    std::vector<ggml_fp16_t> cross_mask(N * static_cast<size_t>(T_max), neg_inf);
    for (size_t k = 0; k < N; ++k) {
        // For T_max = 5, an utterance of 3 frames gets 0, 0, 0, -inf, -inf and a failed one 0,
        // -inf, -inf, -inf, -inf. A row of nothing but -inf would make softmax yield NaN.
        const int32_t open = std::min(T_max, ok[k] ? lens[k] : 1);
        std::fill_n(cross_mask.begin() + static_cast<ptrdiff_t>(k) * T_max, open, zero);
    }

    // 13 - 15. Lock-step decoding.
    int32_t initial = 1;
    while (initial * 2 <= std::min(64, kv_cap)) initial *= 2;
    // Builds the step graph for one window size. The cross mask is an input of that graph, so each
    // build has to upload it again; the keys and values live in the cache's own buffer and outlast
    // the compute context.
    auto build_step = [&](int32_t window, EncDecStepIO & io) -> transcribe_status {
        if (!new_compute_ctx(s, 16 * kMiB)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        const BatchedStepGraph sg =
            build_step_graph_batched(s.compute_ctx, t, m.w, g, c, window, T_max, n, s.dec_flash);
        if (!sg.graph || !sg.argmax) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        if (!allocate(s, sg.graph, t.tag, __LINE__)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        ggml_backend_tensor_set(sg.cross_mask, cross_mask.data(), 0, cross_mask.size() * sizeof(ggml_fp16_t));
        io = kit::step_io(sg);
        return TRANSCRIBE_STATUS_OK;
    };
    std::vector<std::vector<int32_t>> lists(N);
    std::vector<uint8_t> reasons;
    // The first window is the largest power of two within min(64, kv_cap): 32 for a kv_cap of 40,
    // 64 from 64 upwards. An error here ends the call without results for any utterance.
    st = run_batched_encdec_step_loop(s, s.sched, build_step, prompt, P, initial, L, kv_cap, m.eos_id, n, ok, lists,
                                      nullptr, &reasons);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // Counted from before the cross-attention pass, so decode times include it.
    const int64_t dec_total = now_us() - t_dec;

    // 16. Results in input order.
    int64_t used = 0;
    for (uint8_t e : ok) used += e ? 1 : 0;
    // At least 1, so the divisions below are defined even if no flag is left set.
    used = std::max<int64_t>(used, 1);
    for (size_t k = 0; k < N; ++k) {
        transcribe_session::ResultSet r;
        if (!ok[k]) {
            r.status = status[k];
            s.results.push_back(std::move(r));
            continue;
        }
        transcribe_session::SegmentEntry seg;
        fill_result_texts(m, lists[k], req.strip_specials, {}, r.full_text, r.raw_text);
        seg.text = r.full_text;
        r.segments.push_back(seg);
        r.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
        r.has_result = true;
        // An utterance without a recorded reason counts as having ended normally.
        const uint8_t why = k < reasons.size() ? reasons[k] : uint8_t{ENCDEC_STOP_END};
        r.status = TRANSCRIBE_STATUS_OK;
        if (why != ENCDEC_STOP_END) {
            // This flag belongs to the session: one cut-off utterance sets it for the whole batch,
            // and a repetition stop counts as well. The text decoded so far is kept, with
            // has_result true.
            s.output_truncated = true;
            r.status = why == ENCDEC_STOP_REPETITION ? TRANSCRIBE_STATUS_OUTPUT_REPETITION
                                                     : TRANSCRIBE_STATUS_OUTPUT_TRUNCATED;
        }
        // The stages ran for the batch as a whole, so each successful utterance gets an equal
        // share, not its own measured time: 900 us of mel work with two successes gives 450 us
        // each.
        r.mel_us = mel_total / used;
        r.encode_us = enc_total / used;
        r.decode_us = dec_total / used;
        s.results.push_back(std::move(r));
    }

    // 17.
    if (switches::perf_debug.on()) {
        log_msg(TRANSCRIBE_LOG_DEBUG,
                "%s run_batch: n=%d T_enc_max=%d kv_cap=%d prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms (serial x%d)  "
                "decode=%.1fms (batched)",
                t.tag, n, T_max, kv_cap, P, static_cast<double>(mel_total) / 1000.0,
                static_cast<double>(enc_total) / 1000.0, n, static_cast<double>(dec_total) / 1000.0);
    }
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::encdec
