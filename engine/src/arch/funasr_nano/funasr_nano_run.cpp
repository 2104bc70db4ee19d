// The funasr_nano one-utterance run: filterbank features, encoder and
// adaptor, the chat prompt with the fitted hotwords, and the greedy decode of
// the shared decoder. The text is returned exactly as decoded, as one segment.

#include "arch/funasr_nano/funasr_nano.h"
#include "core/stage_clock.h"
#include "arch/kit/run_guard.h"
#include "arch/kit/try.h"
#include "audio_lm/decode.h"
#include "core/log.h"
#include "debug/transcribe_debug.h"

namespace transcribe::funasr_nano {

namespace {

using stage_clock::now_us;

}  // namespace

// Each stage leaves its output in the session or in `u` for the next, and the first failing stage
// ends the run with its status.
transcribe_status run(transcribe_session * session, const float * samples, int32_t n_samples,
                      const transcribe_run_params * params) {
    // Must stay ahead of the casts below, since static_cast checks nothing at run time.
    TRANSCRIBE_TRY(kit::run_entry(session, arch, samples, n_samples, &FunAsrNanoModel::fbank));
    auto & s = static_cast<FunAsrNanoSession &>(*session);
    const auto & m = static_cast<const FunAsrNanoModel &>(*s.model);
    const FunAsrNanoHParams & hp = m.hp;
    debug::init();
    // Cleared before any stage can fail, so a failed run doesn't leave the previous run's text in
    // the session.
    s.clear_result();

    // 1. Features, encoder and adaptor.
    const int64_t t0 = now_us();
    const int32_t T = m.fbank->compute(samples, static_cast<size_t>(n_samples), s.feats);
    s.mel_us = now_us() - t0;
    if (T <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "funasr_nano run: input too short (n_samples=%d -> T_lfr=0)", n_samples);
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    if (debug::enabled()) {
        const int64_t shape[2] = {T, hp.enc_d_input};
        debug::dump_host_f32("frontend.fbank.lfr.cmvn.out", s.feats.data(), static_cast<int64_t>(s.feats.size()),
                             shape, 2, "frontend.lfr.cmvn");
    }
    int32_t n_audio = 0;
    // Reads the T stacked frames from s.feats and leaves the embeddings in s.audio. Eight frames
    // share one audio token, rounded up: one second gives T = 17, so n_audio = (17 - 1) / 8 + 1 =
    // 3.
    transcribe_status st = encode_features(s, m, T, n_audio, s.encode_us, true);
    if (st) return st;

    // 2. Hotwords and prompt within the context.
    const int32_t cap = audio_lm::context_cap(s.n_ctx, hp.dec_max_position_embeddings);
    prompting::FittedPrompt hot;
    // Hotwords get only what audio and both reserves leave of the context. Terms over that budget
    // are dropped with a warning, so a long list alone doesn't fail the run.
    if ((st = fit_hotwords(m.tok, params, cap - n_audio - k_prompt_reserve - k_output_reserve, "funasr_nano run",
                           hot))) {
        return st;
    }
    audio_lm::Utterance u;
    const char * language = params ? params->language : nullptr;
    if ((st = build_funasr_nano_prompt(m.tok, m.chat, hot.terms_text, language, resolve_use_itn(m, params), n_audio,
                                       u.prompt, u.prefix))) {
        return st;
    }
    u.n_audio = n_audio;
    // Borrowed pointer: s.audio must not be resized before the decode ends.
    u.audio = s.audio.data();
    const int32_t T_prompt = static_cast<int32_t>(u.prompt.size());
    // The prompt reserve was only an estimate, so the real length is checked here. A prompt that
    // leaves exactly k_output_reserve tokens still passes.
    if (static_cast<int64_t>(T_prompt) + k_output_reserve > cap) {
        return audio_lm::no_room(k_tag, n_audio, T_prompt - n_audio, cap, T_prompt + k_output_reserve);
    }

    // 3. Decode.
    const int32_t budget = audio_lm::output_budget(m.decoder_context.audio_ms_per_token, n_audio, cap, T_prompt);
    const int64_t t_dec = now_us();
    audio_lm::Decoded d;
    if ((st = audio_lm::decode_greedy(s, family(), m.decoder, m.plan, u, cap, budget, hp.eos_token_id, d))) return st;

    // 4. Result: the decoded text as it is.
    const std::string text = audio_lm::decoded_text(m.tok, d.ids, hp.eos_token_id);
    s.decode_us = now_us() - t_dec;
    audio_lm::set_text_result(s, text, text, n_samples, hp.sample_rate);
    // The text is already stored, so a truncated or repeating decode keeps it whatever status is
    // returned.
    return audio_lm::outcome_status(d.truncated, d.repetition);
}

}  // namespace transcribe::funasr_nano
