// moss batch transcription: every utterance encoded on its own, then one
// batched prefill and one batched step loop (audio_lm/batch_decode.h) for
// every utterance whose prompt fits, with one hotword suffix shared by the
// batch. One utterance after another through `run` without decoder flash
// attention, for a single utterance, with debug dumps on, when the shared
// hotwords would not fit beside some utterance's audio, or when a prompt
// would need a chunked prefill.
#include <algorithm>

#include "arch/moss/moss.h"
#include "arch/kit/run_guard.h"
#include "audio_lm/batch_decode.h"
#include "core/log.h"
#include "debug/transcribe_debug.h"
#include "runtime/batch.h"

namespace transcribe::moss {

namespace {

}  // namespace

transcribe_status run_batch(transcribe_session * session, const float * const * pcm, const int32_t * n_samples,
                            int32_t n, const transcribe_run_params * params) {
    if (!kit::session_of(session, arch) || !pcm || !n_samples || n < 1) {
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    auto & s = static_cast<MossSession &>(*session);
    const auto & m = static_cast<const MossModel &>(*s.model);
    const MossHParams & hp = m.hp;
    if (m.plan.backends.empty() || !m.mel) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    debug::init();
    if (!s.dec_flash || n < 2 || debug::enabled()) return audio_lm::run_serially(s, run, pcm, n_samples, n, params);

    // 1. One hotword suffix for the batch; every utterance must have room
    // for it and a prompt that needs no chunking.
    const int32_t cap = audio_lm::context_cap(s.n_ctx, hp.dec_max_position_embeddings);
    const int32_t fixed = static_cast<int32_t>(hp.prompt_prefix_tokens.size() + hp.prompt_suffix_tokens.size());
    std::vector<int32_t> suffix;
    uint64_t term_tokens = 0;
    if (moss_prompt_suffix(m, params, cap - k_generation_reserve - fixed, suffix, term_tokens)) {
        return audio_lm::run_serially(s, run, pcm, n_samples, n, params);
    }
    const int32_t chunk = s.prefill_chunk;
    const size_t N = static_cast<size_t>(n);
    std::vector<std::vector<int32_t>> prompts(N), rows(N);
    for (size_t b = 0; b < N; ++b) {
        if (!pcm[b] || n_samples[b] < 1) continue;
        build_prompt_tokens(hp, audio_token_length(n_samples[b], hp), prompts[b], rows[b], &suffix);
        const int64_t T_prompt = static_cast<int64_t>(prompts[b].size());
        const int64_t own = T_prompt - static_cast<int64_t>(suffix.size()) + static_cast<int64_t>(hp.prompt_suffix_tokens.size());
        const int64_t room = std::max<int64_t>(0, cap - k_generation_reserve - own);
        if (room < static_cast<int64_t>(term_tokens)) return audio_lm::run_serially(s, run, pcm, n_samples, n, params);
        if (chunk < T_prompt) {
            log_msg(TRANSCRIBE_LOG_DEBUG,
                    "moss run_batch: utterance %d needs %zu prompt tokens (> %d) — running the batch serially so "
                    "prefill can chunk",
                    static_cast<int>(b), prompts[b].size(), chunk);
            return audio_lm::run_serially(s, run, pcm, n_samples, n, params);
        }
    }

    // 2. Encode each utterance; prompts that fit are decoded.
    std::vector<audio_lm::BatchItem> items(N);
    std::vector<std::vector<float>> emb(N);
    std::vector<transcribe_status> status(N, TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    int64_t mel_us = 0, enc_us = 0;
    int32_t max_prompt = 0, max_T = 0;
    for (size_t b = 0; b < N; ++b) {
        if (kit::stop_asked(s)) return TRANSCRIBE_STATUS_ABORTED;
        if (!pcm[b] || n_samples[b] < 1) continue;
        int32_t T_enc = 0;
        const transcribe_status st = encode_one(s, m, pcm[b], n_samples[b], false, emb[b], T_enc, mel_us, enc_us);
        if (st) {
            status[b] = st;
            continue;
        }
        audio_lm::BatchItem & it = items[b];
        build_prompt_tokens(hp, T_enc, it.prompt, it.audio_rows, &suffix);
        const int32_t T_prompt = static_cast<int32_t>(it.prompt.size());
        if (static_cast<int64_t>(T_prompt) + k_generation_reserve > cap) {
            status[b] = TRANSCRIBE_STATUS_INPUT_TOO_LONG;
            it.prompt.clear();
            continue;
        }
        it.valid = true;
        it.n_audio = T_enc;
        it.audio = emb[b].data();
        max_prompt = std::max(max_prompt, T_prompt);
        max_T = std::max(max_T, T_enc);
    }
    if (max_prompt == 0) {
        for (size_t b = 0; b < N; ++b) {
            transcribe_session::ResultSet r;
            r.status = status[b];
            s.results.push_back(r);
        }
        return TRANSCRIBE_STATUS_OK;
    }

    // 3. Decode together.
    const int32_t max_new = max_new_tokens(max_T, cap, max_prompt);
    audio_lm::BatchDecoded d;
    const transcribe_status st =
        audio_lm::decode_batched(s, family(), m.decoder, m.plan, items, cap, max_new, hp.eos_token_id, d);
    if (st) return st;

    // 4. One result per utterance, in input order.
    for (size_t b = 0; b < N; ++b) {
        if (!items[b].valid) {
            transcribe_session::ResultSet r;
            r.status = status[b];
            s.results.push_back(r);
            continue;
        }
        transcribe_session::ResultSet r = finalize_utterance(m, params, d.ids[b], n_samples[b]);
        const uint8_t reason = d.reasons[b];
        if (reason != causal_lm::kStopEnd) {
            s.output_truncated = true;
            r.status = reason == causal_lm::kStopRepetition ? TRANSCRIBE_STATUS_OUTPUT_REPETITION
                                                            : TRANSCRIBE_STATUS_OUTPUT_TRUNCATED;
        }
        s.results.push_back(r);
    }
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::moss
