// canary_qwen batch transcription: features of all utterances in parallel,
// the encoder one utterance at a time, then one batched prefill and one
// batched step loop (audio_lm/batch_decode.h) for every utterance that fits;
// one utterance after another through `run` without decoder flash
// attention, for a single utterance or with debug dumps on.
#include <algorithm>

#include "arch/canary_qwen/canary_qwen.h"
#include "core/stage_clock.h"
#include "arch/kit/run_guard.h"
#include "audio_lm/batch_decode.h"
#include "audio_lm/decode.h"
#include "core/log.h"
#include "debug/transcribe_debug.h"
#include "runtime/batch.h"
#include "runtime/parallel.h"

namespace transcribe::canary_qwen {

transcribe_status run_batch(transcribe_session * session, const float * const * pcm, const int32_t * n_samples,
                            int32_t n, const transcribe_run_params * params) {
    if (!kit::session_of(session, arch) || !pcm || !n_samples || n < 1) {
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    auto & s = static_cast<CanaryQwenSession &>(*session);
    const auto & m = static_cast<const CanaryQwenModel &>(*s.model);
    const CanaryQwenHParams & hp = m.hp;
    if (m.plan.backends.empty() || !m.mel) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    debug::init();
    if (!s.dec_flash || n == 1 || debug::enabled()) {
        return audio_lm::run_serially(s, run, pcm, n_samples, n, params);
    }
    const int32_t cap = audio_lm::context_cap(s.n_ctx, hp.dec_max_position_embeddings);
    const size_t N = static_cast<size_t>(n);

    // 1. Features in parallel, one front-end thread each.
    std::vector<std::vector<float>> mel(N);
    std::vector<int32_t> frames(N, 0);
    const int64_t mel_us = audio_lm::features_in_parallel(
        s, pcm, n_samples, n, mel, frames, [&](const float * x, int32_t count, std::vector<float> & out) {
            int32_t n_mels = 0, f = 0;
            return m.mel->compute(x, static_cast<size_t>(count), out, n_mels, f, 1, 0) == 0 ? f : 0;
        });

    // 2. The encoder one utterance at a time; prompts that fit are accepted.
    audio_lm::BatchPrompts b(N);
    int64_t enc_us = 0;
    for (size_t u = 0; u < N; ++u) {
        if (kit::stop_asked(s)) return TRANSCRIBE_STATUS_ABORTED;
        if (frames[u] == 0) continue;
        s.mel.swap(mel[u]);
        int32_t n_audio = 0;
        const transcribe_status st = encoder_pass(s, m, frames[u], n_audio, false);
        s.mel.swap(mel[u]);
        if (st) continue;
        enc_us += s.encode_us;
        b.accept(u, build_prompt(m, n_audio), static_cast<int32_t>(m.prefix_ids.size()), n_audio, s.audio, cap, 256,
                 "canary_qwen run_batch");
    }

    // 3. All accepted utterances decode together, with the longest one's
    // budget; 4. one result per utterance, in input order.
    return audio_lm::decode_text_batch(s, family(), m, b, cap, hp.eos_token_id, n_samples, hp.sample_rate, mel_us,
                                       enc_us);
}

}  // namespace transcribe::canary_qwen
