// granite_speech batch transcription: stacked mel inputs of all utterances
// in parallel, encoder and projector one utterance at a time, then one
// batched prefill and one batched step loop (audio_lm/batch_decode.h) for
// every utterance whose prompt fits; one utterance after another through
// `run` without decoder flash attention, for a single utterance, with debug
// dumps on, or when the keywords fitted for the batch do not fit an utterance.
#include <algorithm>
#include <utility>

#include "arch/granite_speech/granite_speech.h"
#include "core/stage_clock.h"
#include "arch/kit/run_guard.h"
#include "arch/kit/sample_time.h"
#include "audio_lm/batch_decode.h"
#include "audio_lm/decode.h"
#include "core/log.h"
#include "core/switches.h"
#include "debug/transcribe_debug.h"
#include "runtime/batch.h"
#include "runtime/parallel.h"

namespace transcribe::granite {

transcribe_status run_batch_serial(transcribe_session * session, const float * const * pcm, const int32_t * n_samples,
                                   int32_t n, const transcribe_run_params * params) {
    if (!session) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    return audio_lm::run_serially(*session, run, pcm, n_samples, n, params);
}

transcribe_status run_batch(transcribe_session * session, const float * const * pcm, const int32_t * n_samples,
                            int32_t n, const transcribe_run_params * params) {
    if (!kit::session_of(session, arch) || !pcm || !n_samples || n < 1) {
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    auto & s = static_cast<GraniteSession &>(*session);
    const auto & m = static_cast<const GraniteModel &>(*s.model);
    const GraniteHParams & hp = m.hp;
    if (m.plan.backends.empty() || !m.mel) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    debug::init();
    if (!s.dec_flash || n == 1 || debug::enabled()) return run_batch_serial(session, pcm, n_samples, n, params);

    const int32_t L = audio_lm::context_cap(s.n_ctx, hp.dec_max_position_embeddings);
    std::vector<int32_t> prefix, suffix;
    int32_t K = 0;
    if (build_granite_affixes(m, params, L - k_reserved_positions, prefix, suffix, &K)) {
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    const size_t N = static_cast<size_t>(n);

    // Encode stage: stacked mel inputs in parallel, one thread each.
    std::vector<std::vector<float>> mel(N);
    std::vector<int32_t> T_enc(N, 0);
    const int64_t mel_us = audio_lm::features_in_parallel(
        s, pcm, n_samples, n, mel, T_enc, [&](const float * x, int32_t count, std::vector<float> & out) {
            int32_t T = 0;
            return compute_mel_encoder_input(*m.mel, x, count, 1, out, T) == TRANSCRIBE_STATUS_OK ? T : 0;
        });

    // Encoder and projector one utterance at a time; prompts that fit are accepted.
    audio_lm::BatchPrompts b(N);
    int64_t enc_us = 0;
    for (size_t u = 0; u < N; ++u) {
        if (kit::stop_asked(s)) return TRANSCRIBE_STATUS_ABORTED;
        if (T_enc[u] < 1) continue;
        s.mel.swap(mel[u]);
        const transcribe_status st = encode_audio(s, m, T_enc[u], "granite encode_one");
        s.mel.swap(mel[u]);
        if (st) continue;
        enc_us += s.encode_us;
        const int32_t n_audio = s.n_audio;
        if (n_audio < 1) continue;
        if (std::max(0, L - k_reserved_positions - n_audio) < K) {
            return run_batch_serial(session, pcm, n_samples, n, params);
        }
        std::vector<int32_t> prompt = prefix;
        prompt.insert(prompt.end(), static_cast<size_t>(n_audio), 0);
        prompt.insert(prompt.end(), suffix.begin(), suffix.end());
        b.accept(u, std::move(prompt), static_cast<int32_t>(prefix.size()), n_audio, s.audio, L, k_output_floor,
                 "granite run_batch");
    }
    if (b.accepted == 0) {
        audio_lm::push_refusals(s, b);
        return TRANSCRIBE_STATUS_OK;
    }

    // Decode stage: all active utterances together, with the longest one's budget.
    const int32_t A = b.max_audio, T_max = b.max_prompt;
    const int32_t budget =
        std::max(0, std::min(std::max(granite_predicted_tokens(m, params, std::max(A, 1)), k_output_floor), L - T_max));
    audio_lm::BatchDecoded d;
    const transcribe_status st = audio_lm::decode_batched(s, family(), m.decoder, m.plan, b.items, L, budget,
                                                          hp.eos_token_id, d);
    if (st) return st;
    if (switches::perf_debug.on()) {
        size_t longest = 0;
        for (const auto & ids : d.ids) longest = std::max(longest, ids.size());
        const double ms_mel = mel_us / 1000.0, ms_enc = enc_us / 1000.0, ms_loop = d.loop.elapsed_us / 1000.0;
        log_msg(TRANSCRIBE_LOG_DEBUG,
                "granite run_batch: n=%d max_n_kv=%d steps=%d max_T_prompt=%d n_audio_max=%d\n  mel=%.1fms "
                "enc+proj=%.1fms (serial x%d)  prefill=%.1fms (batched)  step_loop=%.1fms (%.2fms/step, batched)",
                n, d.n_kv, static_cast<int>(longest), T_max, A, ms_mel, ms_enc, n, s.stats.prefill_us / 1000.0,
                ms_loop, longest > 0 ? ms_loop / static_cast<double>(longest) : 0.0);
    }

    // One result per utterance, in input order.
    audio_lm::push_results(s, b, d, hp.eos_token_id, mel_us, enc_us,
                           [&](size_t u, const std::vector<int32_t> & ids, transcribe_session::ResultSet & r) {
                               finalize_granite_result(m, params,
                                                       m.tok.decode(ids.data(), static_cast<int32_t>(ids.size())),
                                                       kit::samples_ms(n_samples[u], hp.sample_rate), r);
                           });
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::granite
