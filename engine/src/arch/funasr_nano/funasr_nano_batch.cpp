// funasr_nano batch transcription: features of all utterances in parallel,
// encoder and adaptor one utterance at a time, then one batched prefill and
// one batched step loop (audio_lm/batch_decode.h) for every utterance that
// fits. One utterance after another through `run` without decoder flash
// attention, for a single utterance, with debug dumps on, or when the shared
// hotwords do not fit beside some utterance's audio.
#include <algorithm>
#include <utility>

#include "arch/funasr_nano/funasr_nano.h"
#include "core/stage_clock.h"
#include "arch/kit/run_guard.h"
#include "audio_lm/batch_decode.h"
#include "audio_lm/decode.h"
#include "core/log.h"
#include "debug/transcribe_debug.h"
#include "runtime/batch.h"
#include "runtime/parallel.h"

namespace transcribe::funasr_nano {

transcribe_status run_batch(transcribe_session * session, const float * const * pcm, const int32_t * n_samples,
                            int32_t n, const transcribe_run_params * params) {
    if (!kit::session_of(session, arch) || !pcm || !n_samples || n < 1) {
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    auto & s = static_cast<FunAsrNanoSession &>(*session);
    const auto & m = static_cast<const FunAsrNanoModel &>(*s.model);
    const FunAsrNanoHParams & hp = m.hp;
    if (m.plan.backends.empty() || !m.fbank) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    debug::init();
    if (!s.dec_flash || n == 1 || debug::enabled()) return audio_lm::run_serially(s, run, pcm, n_samples, n, params);

    const int32_t cap = audio_lm::context_cap(s.n_ctx, hp.dec_max_position_embeddings);
    const char * language = params ? params->language : nullptr;
    const bool use_itn = resolve_use_itn(m, params);
    prompting::FittedPrompt hot;
    if (fit_hotwords(m.tok, params, cap - k_prompt_reserve - k_output_reserve, "funasr_nano run_batch", hot)) {
        return audio_lm::run_serially(s, run, pcm, n_samples, n, params);
    }
    const size_t hot_tokens = hot.term_ids.size() + hot.context_ids.size();
    const size_t N = static_cast<size_t>(n);

    // 1. Features in parallel, one front-end thread each.
    std::vector<std::vector<float>> feats(N);
    std::vector<int32_t> frames(N, 0);
    const int64_t mel_us = audio_lm::features_in_parallel(
        s, pcm, n_samples, n, feats, frames, [&](const float * x, int32_t count, std::vector<float> & out) {
            return m.fbank->compute(x, static_cast<size_t>(count), out);
        });

    // 2. Encoder and adaptor one utterance at a time; prompts that fit are
    // accepted. An utterance that cannot be encoded keeps the status its own
    // run would give.
    audio_lm::BatchPrompts b(N);
    int64_t enc_us = 0;
    for (size_t u = 0; u < N; ++u) {
        if (kit::stop_asked(s)) return TRANSCRIBE_STATUS_ABORTED;
        if (frames[u] <= 0) continue;
        s.feats.swap(feats[u]);
        int32_t n_audio = 0;
        const transcribe_status st = encode_features(s, m, frames[u], n_audio, enc_us, false);
        s.feats.swap(feats[u]);
        if (st) {
            b.status[u] = st;
            continue;
        }
        if (static_cast<int64_t>(std::max(cap - k_prompt_reserve - k_output_reserve - n_audio, 0)) <
            static_cast<int64_t>(hot_tokens)) {
            return audio_lm::run_serially(s, run, pcm, n_samples, n, params);
        }
        std::vector<int32_t> prompt;
        int32_t prefix = 0;
        if ((b.status[u] = build_funasr_nano_prompt(m.tok, m.chat, hot.terms_text, language, use_itn, n_audio, prompt,
                                                    prefix))) {
            continue;
        }
        b.accept(u, std::move(prompt), prefix, n_audio,
                 std::vector<float>(s.audio.begin(),
                                    s.audio.begin() + static_cast<std::ptrdiff_t>(n_audio) * hp.ad_llm_dim),
                 cap, k_output_reserve, "funasr_nano run_batch");
    }

    // 3. All accepted utterances decode together, with the longest one's
    // budget; 4. one result per utterance, in input order.
    return audio_lm::decode_text_batch(s, family(), m, b, cap, hp.eos_token_id, n_samples, hp.sample_rate, mel_us,
                                       enc_us);
}

}  // namespace transcribe::funasr_nano
