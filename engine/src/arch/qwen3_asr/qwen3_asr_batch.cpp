// qwen3_asr batch transcription: features of all utterances in parallel, one
// encoder graph over all of them, one batched prefill and one batched step
// loop (audio_lm/batch_decode.h); one utterance after another through `run`
// when the decoder runs without flash attention, for a single utterance, with
// debug dumps on, or when the shared system context does not fit.
#include <algorithm>
#include <cmath>
#include <utility>

#include "arch/qwen3_asr/qwen3_asr.h"
#include "core/stage_clock.h"
#include "arch/kit/lm_text_result.h"
#include "arch/kit/run_guard.h"
#include "audio_lm/batch_decode.h"
#include "audio_lm/decode.h"
#include "core/log.h"
#include "core/switches.h"
#include "debug/transcribe_debug.h"
#include "runtime/batch.h"
#include "runtime/parallel.h"
#include "runtime/session_compute.h"

namespace transcribe::qwen3_asr {

namespace {

using stage_clock::now_us;

// Turns one utterance's token ids into a result. The end token is dropped before decoding, so it
// can't leak into the text. The second argument to extract_transcript is true when no language
// hint was given; r.language is handed over to be filled in.
transcribe_session::ResultSet finalize_utterance(const QwenAsrModel & m, std::vector<int32_t> ids,
                                                 const std::vector<int32_t> * hint, int32_t n_samples) {
    audio_lm::drop_end(ids, m.hp.eos_token_id);
    transcribe_session::ResultSet r;
    std::string raw = m.tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
    // This has to come before the next statement, which moves raw away.
    std::string full = extract_transcript(raw, hint == nullptr, r.language);
    kit::plain_text_result(r, std::move(raw), std::move(full), n_samples, m.hp.sample_rate);
    return r;
}

}  // namespace

// Fills one slot of out per input, in input order. A problem with a single utterance lands in
// out.valid and out.status and the rest go on; the return value reports failures that hit the
// whole batch, such as memory or backend errors.
transcribe_status encode_all_batched(QwenAsrSession & s, const QwenAsrModel & m, const float * const * pcm,
                                     const int32_t * n_samples, int32_t n, int32_t admissible, BatchEncoded & out) {
    const QwenAsrHParams & hp = m.hp;
    const size_t N = static_cast<size_t>(std::max(n, 0));
    out = BatchEncoded{};
    out.valid.assign(N, 0);
    // The default covers null or empty audio, a failed mel pass and a degenerate chunk count
    // without further writes. An utterance that succeeds keeps this value too, so status means
    // something only where valid is 0.
    out.status.assign(N, TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    out.audio.assign(N, {});
    out.n_audio.assign(N, 0);
    std::vector<std::vector<float>> mel(N);
    std::vector<int32_t> frames(N, 0);
    const int64_t t0 = now_us();
    const int32_t threads = s.n_threads > 0 ? s.n_threads : default_n_threads(8);
    // Worker i writes to slot i of mel, frames and valid alone, so no lock is taken. The lambda
    // returns true on failure as well, leaving the outcome to out.valid.
    parallel_for_all(n, threads, [&](int32_t i) {
        const size_t u = static_cast<size_t>(i);
        if (!pcm[i] || n_samples[i] <= 0) return true;
        int32_t n_mels = 0;
        // One thread per call here, because the utterances themselves are already spread over the
        // threads. The single-utterance path passes s.n_threads in the same position.
        if (m.mel->compute(pcm[i], static_cast<size_t>(n_samples[i]), mel[u], n_mels, frames[u], 1, 0) == 0) {
            out.valid[u] = 1;
        }
        return true;
    });
    // Wall time of the whole parallel pass, not the sum over utterances.
    out.mel_us += now_us() - t0;

    int32_t max_chunks = 1, tpc = 0;
    std::vector<EncoderTiming> timing(N);
    bool any = false;
    for (size_t u = 0; u < N; ++u) {
        if (!out.valid[u]) continue;
        const EncoderTiming t = compute_encoder_timing(frames[u], hp);
        if (t.n_chunks < 1) {
            out.valid[u] = 0;
            continue;
        }
        // admissible may be negative when the prompt alone fills the context. A timing with at
        // least one chunk has at least one token, so each utterance is then rejected, and the log
        // clamps the limit to 0.
        if (t.valid_tokens > admissible) {
            log_msg(TRANSCRIBE_LOG_ERROR,
                    "qwen3_asr run_batch: utterance %d input too long — %d audio tokens, at most %d fit the context "
                    "with the prompt and output. See transcribe_capabilities.max_audio_ms.",
                    static_cast<int>(u), t.valid_tokens, std::max(admissible, 0));
            out.valid[u] = 0;
            out.status[u] = TRANSCRIBE_STATUS_INPUT_TOO_LONG;
            continue;
        }
        out.n_audio[u] = t.valid_tokens;
        max_chunks = std::max(max_chunks, t.n_chunks);
        // Depends on the model's window size and not on the audio, so it is the same value
        // whichever utterance sets it last.
        tpc = t.tokens_per_chunk;
        timing[u] = t;
        any = true;
    }
    // Not an error for the call: the caller finds no valid item and reports the stored status of
    // each.
    if (!any) return TRANSCRIBE_STATUS_OK;

    if (!audio_lm::reset_compute_ctx(s, 16)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    if (!ensure_session_sched(s, m.plan, 16384, k_tag)) return TRANSCRIBE_STATUS_BACKEND_ERROR;

    // Utterance u occupies chunks u * max_chunks onward; the rest stay zero.
    const int32_t n_mels = m.mel->config().num_mels;
    // One chunk holds n_mels rows of 2 * enc_n_window frames.
    const size_t chunk = static_cast<size_t>(n_mels) * static_cast<size_t>(2 * hp.enc_n_window);
    // With 3 utterances and a longest of 4 chunks this holds 12 chunks; utterance 1 with 2 chunks
    // fills chunks 4 and 5, while 6 and 7 stay zero. Rejected utterances keep an all-zero slot, so
    // position still equals input index. The scratch vector one is refilled per utterance.
    std::vector<float> packed(N * static_cast<size_t>(max_chunks) * chunk, 0.0f), one;
    for (size_t u = 0; u < N; ++u) {
        if (!out.valid[u]) continue;
        pack_mel_chunks(mel[u].data(), n_mels, frames[u], timing[u], one);
        std::copy(one.begin(), one.end(), packed.begin() + static_cast<std::ptrdiff_t>(u * max_chunks * chunk));
    }
    const int64_t t1 = now_us();
    EncoderTiming stem_timing;
    // run_subsample reads just this field of the timing, to size its output, so the others can
    // stay unset.
    stem_timing.tokens_per_chunk = tpc;
    std::vector<float> stem;
    const transcribe_status st = run_subsample(s, m, packed.data(), n * max_chunks, stem_timing, stem);
    if (st) return st;
    out.enc_us += now_us() - t1;

    BatchedEncoderGraph g = build_encoder_graph_batched(s.compute_ctx, m.w, hp, tpc, max_chunks, n, s.enc_flash,
                                                        cpu_gelu(m));
    if (!g.graph || !g.out) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    // Drops the stem graph's allocation before the transformer is placed. The stem output survives
    // because run_subsample copied it into host memory.
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, g.graph, k_tag, __LINE__, -1)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    ggml_backend_tensor_set(g.in, stem.data(), 0, stem.size() * sizeof(float));
    // Positions for a single chunk; the graph broadcasts them over the chunks of the batch.
    const std::vector<float> pe = build_sinusoid_pe(hp.enc_d_model, tpc, 10000.0);
    ggml_backend_tensor_set(g.pos, pe.data(), 0, pe.size() * sizeof(float));
    // Each utterance's rows attend to its own audio tokens only.
    const size_t G = static_cast<size_t>(g.g);
    std::vector<float> mask(G * G * N);
    for (size_t u = 0; u < N; ++u) {
        // With 5 audio tokens, columns 0 to 4 are open and the rest are -INFINITY. A rejected
        // utterance keeps one open column, since a softmax over a row of nothing but -INFINITY
        // yields NaN. Padding rows also see the open columns, so they stay finite as well.
        const size_t a = static_cast<size_t>(out.valid[u] ? out.n_audio[u] : 1);
        float * block = mask.data() + u * G * G;
        for (size_t r = 0; r < G; ++r)
            for (size_t c = 0; c < G; ++c) block[r * G + c] = c < a ? 0.0f : -INFINITY;
    }
    // tensor_set copies raw bytes, so the element type must match the one
    // build_encoder_graph_batched chose from the same flag: F16 for flash attention, F32
    // otherwise.
    if (s.enc_flash) {
        std::vector<ggml_fp16_t> half(mask.size());
        ggml_fp32_to_fp16_row(mask.data(), half.data(), static_cast<int64_t>(mask.size()));
        ggml_backend_tensor_set(g.mask, half.data(), 0, half.size() * sizeof(ggml_fp16_t));
    } else {
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(float));
    }
    configure_session_threads(s, s.n_threads);
    const int64_t t2 = now_us();
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_STATUS_BACKEND_ERROR;
    out.enc_us += now_us() - t2;
    const size_t O = static_cast<size_t>(hp.enc_output_dim);
    for (size_t u = 0; u < N; ++u) {
        if (!out.valid[u]) continue;
        out.audio[u].resize(static_cast<size_t>(out.n_audio[u]) * O);
        // The output is [O, g, n], so utterance u starts at row u * G. Its real tokens form a
        // prefix of that block because only its last chunk can be short; the padding rows behind
        // them are not copied.
        ggml_backend_tensor_get(g.out, out.audio[u].data(), u * G * O * sizeof(float),
                                out.audio[u].size() * sizeof(float));
    }
    return TRANSCRIBE_STATUS_OK;
}

// Pushes n results in input order, or returns an error before pushing any. Falling back to
// run_serially also happens before the first push, so no utterance is reported twice.
transcribe_status run_batch(transcribe_session * session, const float * const * pcm, const int32_t * n_samples,
                            int32_t n, const transcribe_run_params * params) {
    if (!kit::session_of(session, arch) || !pcm || !n_samples || n < 1) {
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    auto & s = static_cast<QwenAsrSession &>(*session);
    const auto & m = static_cast<const QwenAsrModel &>(*s.model);
    const QwenAsrHParams & hp = m.hp;
    if (m.plan.backends.empty() || !m.mel) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    debug::init();
    if (!s.dec_flash || n == 1 || debug::enabled()) return audio_lm::run_serially(s, run, pcm, n_samples, n, params);
    const int64_t t_start = now_us();

    // 1. Hint and system context, shared by every utterance.
    const bool has_language = params && params->language && *params->language;
    std::vector<int32_t> hint, system_ids;
    if (has_language && encode_language_prefix(m.tok, params->language, hint)) {
        return TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE;
    }
    const int32_t hint_len = static_cast<int32_t>(hint.size());
    const int32_t n_ctx = audio_lm::context_cap(s.n_ctx, hp.dec_max_position_embeddings);
    // The limit is computed as if there were no audio, since token counts aren't known yet; step 3
    // checks again per utterance. With n_ctx 4096 and a 4-token hint the limit is 4096 - 271 - 4 =
    // 3821. The 271 must stay the same here, in the encoder limit and in step 3.
    if (encode_system_context(m.tok, params, std::max(n_ctx - 271 - hint_len, 0), system_ids)) {
        return audio_lm::run_serially(s, run, pcm, n_samples, n, params);
    }

    // 2. Encoder.
    BatchEncoded enc;
    transcribe_status st = encode_all_batched(s, m, pcm, n_samples, n, n_ctx - hint_len - 271, enc);
    if (st) return st;
    const int64_t t_enc = now_us();
    const int64_t mel_us = enc.mel_us, enc_us = enc.enc_us;
    struct Item {
        bool valid;
        transcribe_status status;
        int32_t n_audio;
        std::vector<int32_t> prompt;
    };
    std::vector<Item> items(static_cast<size_t>(n));
    for (size_t u = 0; u < items.size(); ++u) items[u] = {enc.valid[u] != 0, enc.status[u], enc.n_audio[u], {}};

    // 3. Prompts; the first audio position is the same for every utterance.
    int32_t T_max = 0, N_max = 0, n_valid = 0;
    std::vector<int64_t> positions;
    for (int32_t i = 0; i < n; ++i) {
        Item & it = items[static_cast<size_t>(i)];
        if (!it.valid) continue;
        // With 1000 audio tokens the 3821 above shrinks to 2821. One utterance that leaves too
        // little room for the shared context sends the whole batch down the serial path, and the
        // encoder output is discarded.
        if (std::max(n_ctx - 271 - hint_len - it.n_audio, 0) < static_cast<int32_t>(system_ids.size())) {
            return audio_lm::run_serially(s, run, pcm, n_samples, n, params);
        }
        build_prompt_tokens(hp, m.chat, it.n_audio, system_ids, has_language ? &hint : nullptr, it.prompt, positions);
        const int32_t T = static_cast<int32_t>(it.prompt.size());
        // T already includes the audio positions, so this keeps at least 256 positions free behind
        // the prompt: with n_ctx 4096, a prompt of 3840 passes and 3841 does not.
        if (T + 256 > n_ctx) {
            log_msg(TRANSCRIBE_LOG_ERROR,
                    "qwen3_asr run_batch: utterance %d input too long — %d audio + %d prompt tokens exceed the "
                    "%d-token context. See transcribe_capabilities.max_audio_ms.",
                    i, it.n_audio, T - it.n_audio, n_ctx);
            it.valid = false;
            it.status = TRANSCRIBE_STATUS_INPUT_TOO_LONG;
            continue;
        }
        T_max = std::max(T_max, T);
        N_max = std::max(N_max, it.n_audio);
        ++n_valid;
    }
    // Returning here also guarantees that n_valid is nonzero in the divisions of step 5.
    if (n_valid == 0) {
        for (const Item & it : items) {
            transcribe_session::ResultSet r;
            r.status = it.status;
            s.results.push_back(r);
        }
        return TRANSCRIBE_STATUS_OK;
    }

    // 4. Decode all together.
    const int32_t first_audio = 9 + static_cast<int32_t>(system_ids.size());
    std::vector<audio_lm::BatchItem> batch(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        Item & it = items[static_cast<size_t>(i)];
        audio_lm::BatchItem & b = batch[static_cast<size_t>(i)];
        // A rejected item stays in the batch as a default entry, so indices into d.ids and
        // d.reasons still match the input.
        if (!it.valid) continue;
        b.valid = true;
        b.prompt = it.prompt;
        b.audio_at = first_audio;
        b.n_audio = it.n_audio;
        // Points into enc, which therefore has to outlive decode_batched.
        b.audio = enc.audio[static_cast<size_t>(i)].data();
    }
    // One budget serves the whole batch. It is taken from the longest audio and the longest
    // prompt, which may belong to different utterances.
    const int32_t budget = audio_lm::output_budget(m.decoder_context.audio_ms_per_token, N_max, n_ctx, T_max);
    audio_lm::BatchDecoded d;
    if ((st = audio_lm::decode_batched(s, family(), m.decoder, m.plan, batch, n_ctx, budget, hp.eos_token_id, d))) {
        return st;
    }

    // 5. One result per utterance, in input order.
    for (int32_t i = 0; i < n; ++i) {
        const Item & it = items[static_cast<size_t>(i)];
        transcribe_session::ResultSet r;
        if (it.valid) {
            r = finalize_utterance(m, d.ids[static_cast<size_t>(i)], has_language ? &hint : nullptr, n_samples[i]);
            const uint8_t reason = d.reasons[static_cast<size_t>(i)];
            // This flag is shared by the session: one utterance that stops for another reason than
            // the end token sets it, repetition included. The status below tells the cases apart
            // per utterance.
            if (reason != causal_lm::kStopEnd) s.output_truncated = true;
            r.status = reason == causal_lm::kStopRepetition ? TRANSCRIBE_STATUS_OUTPUT_REPETITION
                       : reason == causal_lm::kStopBudget  ? TRANSCRIBE_STATUS_OUTPUT_TRUNCATED
                                                           : TRANSCRIBE_STATUS_OK;
            // Batched phases have no per-utterance time, so the total is split evenly: 900 us over
            // 3 valid utterances gives 300 each. Summing the results gives back the total, up to
            // integer rounding.
            r.mel_us = mel_us / n_valid;
            r.encode_us = enc_us / n_valid;
            r.decode_us = d.loop.elapsed_us / n_valid;
        } else {
            r.status = it.status;
        }
        s.results.push_back(r);
    }
    if (switches::perf_debug.on()) {
        const double ms_step = d.loop.steps ? d.loop.elapsed_us / 1000.0 / d.loop.steps : 0.0;
        // enc_pass runs from t_start, so it also holds hint and system tokenization, packing and
        // graph setup, and can exceed mel plus enc_compute.
        log_msg(TRANSCRIBE_LOG_DEBUG,
                "qwen3_asr run_batch: n=%d valid=%d max_n_kv=%d steps=%d (all phases batched x%d)\n  enc_pass=%.1fms "
                "(mel=%.1f parallel + enc_compute=%.1f, 1 graph)\n  prefill_pass=%.1fms (1 batched graph: "
                "build/sched/compute/readback)\n  step_loop=%.1fms (%.2fms/step)",
                n, n_valid, d.n_kv, d.loop.steps, n_valid, (t_enc - t_start) / 1000.0, mel_us / 1000.0,
                enc_us / 1000.0, s.stats.prefill_us / 1000.0, d.loop.elapsed_us / 1000.0, ms_step);
    }
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::qwen3_asr
