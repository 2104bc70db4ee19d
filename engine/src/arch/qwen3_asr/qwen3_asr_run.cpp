// The qwen3_asr one-utterance run: language hint, encoder, context checks,
// system context, chat prompt, greedy decode (audio_lm/decode.h), and the
// transcript and detected language read from the decoded text.
#include <algorithm>

#include "arch/qwen3_asr/qwen3_asr.h"
#include "core/stage_clock.h"
#include "arch/kit/run_guard.h"
#include "arch/kit/try.h"
#include "audio_lm/decode.h"
#include "core/log.h"
#include "core/switches.h"
#include "debug/transcribe_debug.h"

namespace transcribe::qwen3_asr {

namespace {

using stage_clock::now_us;

// The values must stay in the order of the format string. ctx_reset and sched_alloc are printed as
// constant zeros, and the last row is the elapsed time passed in by the caller, not the rows added
// up.
void log_perf(const QwenAsrSession & s, int32_t n_floats, int32_t T, int32_t vocab, int64_t total_us) {
    const audio_lm::DecodeStats & d = s.stats;
    // At least 1, so that a decode that took no steps does not divide by zero.
    const double steps = std::max(d.steps, 1);
    auto ms = [](int64_t us) { return static_cast<double>(us) / 1000.0; };
    log_msg(TRANSCRIBE_LOG_DEBUG,
            "qwen3_asr perf breakdown:\n  mel              %8.2f ms\n  enc_build        %8.2f ms  (graph + sched + "
            "uploads)\n  enc_compute      %8.2f ms\n  enc_d2h          %8.2f ms  (%d floats)\n  prefill_build    %8.2f "
            "ms  (kv_init + prompt + graph + sched + uploads)\n  prefill_compute  %8.2f ms  (T_prompt=%d)\n  "
            "prefill_logits   %8.2f ms  (readback + argmax, vocab=%d)\n  step_loop        %8.2f ms  (%d steps, %.2f "
            "ms/step)\n    ctx_reset    %8.2f ms  (%.3f ms/step)\n    graph_build  %8.2f ms  (%.3f ms/step)\n    "
            "sched_alloc  %8.2f ms  (%.3f ms/step)\n    tensor_set   %8.2f ms  (%.3f ms/step)\n    compute      %8.2f "
            "ms  (%.3f ms/step)\n    tensor_get   %8.2f ms  (%.3f ms/step)\n  ---\n  sum              %8.2f ms",
            ms(s.mel_us), ms(s.enc_build_us), ms(s.enc_compute_us), ms(s.enc_read_us), n_floats,
            ms(d.prefill_build_us), ms(d.prefill_compute_us), T, ms(d.prefill_read_us), vocab,
            ms(d.steps_us + d.step_setup_us), d.steps, d.steps ? ms(d.steps_us) / steps : 0.0, 0.0, 0.0,
            ms(d.step_setup_us), ms(d.step_setup_us) / steps, 0.0, 0.0, ms(d.step_upload_us),
            ms(d.step_upload_us) / steps, ms(d.step_compute_us), ms(d.step_compute_us) / steps, ms(d.step_read_us),
            ms(d.step_read_us) / steps, ms(total_us));
}

}  // namespace

// Cheap refusals come first: an unknown language ends the run before any features are computed,
// and audio that is too long ends it before the encoder runs.
transcribe_status run(transcribe_session * session, const float * samples, int32_t n_samples,
                      const transcribe_run_params * params) {
    // Has to pass before the casts below, which take the session and its model to be of this
    // family.
    TRANSCRIBE_TRY(kit::run_entry<QwenAsrModel>(session, arch, samples, n_samples));
    auto & s = static_cast<QwenAsrSession &>(*session);
    const auto & m = static_cast<const QwenAsrModel &>(*s.model);
    const QwenAsrHParams & hp = m.hp;
    const int64_t t_start = now_us();

    // 1. Language hint (the model then answers with the transcript at once).
    const bool has_language = params && params->language && *params->language;
    std::vector<int32_t> hint;
    transcribe_status st;
    if (has_language && (st = encode_language_prefix(m.tok, params->language, hint))) return st;
    const int32_t hint_len = static_cast<int32_t>(hint.size());
    debug::init();

    // 2. Features; the audio must leave room for the prompt and the output.
    EncoderTiming t;
    if ((st = encode_features(s, m, samples, n_samples, t))) return st;
    const int32_t n_ctx = audio_lm::context_cap(s.n_ctx, hp.dec_max_position_embeddings);
    // 271 is the 15 fixed prompt tokens plus 256 kept for the output. In a context of 1024 without
    // a hint, 753 audio tokens just fit and 754 are refused. The system context is not counted,
    // since it is cut to the room that remains.
    const int32_t need = t.valid_tokens + hint_len + 271;
    if (need > n_ctx) return audio_lm::no_room(k_tag, t.valid_tokens, hint_len + 15, n_ctx, need);

    // 3. Encoder.
    int32_t n_audio = 0;
    if ((st = encode_audio(s, m, t, n_audio))) return st;
    const int64_t t_dec = now_us();

    // 4. Prompt: system context within what is left, audio span, hint.
    std::vector<int32_t> system_ids, prompt;
    std::vector<int64_t> positions;
    // The budget is what the audio, the hint and the 271 reserved tokens leave over: 40 audio
    // tokens in a context of 1024 without a hint leave 713.
    if ((st = encode_system_context(m.tok, params, n_ctx - (hint_len + n_audio) - 271, system_ids))) return st;
    build_prompt_tokens(hp, m.chat, n_audio, system_ids, has_language ? &hint : nullptr, prompt, positions);
    const int32_t T = static_cast<int32_t>(prompt.size());
    // Checked again on the finished prompt, whose length now includes the system context.
    if (T + 256 > n_ctx) return audio_lm::no_room(k_tag, n_audio, T - n_audio, n_ctx, T + 256);

    // 5. Decode.
    audio_lm::Utterance u;
    // T was taken above because prompt must not be relied on after this move.
    u.prompt = std::move(prompt);
    // The number of tokens ahead of the audio span: 9 without system context, or 0 if there is no
    // audio.
    u.prefix = positions.empty() ? 0 : static_cast<int32_t>(positions.front());
    u.n_audio = n_audio;
    // Borrowed from the session, so s.audio must stay unchanged until the decode returns.
    u.audio = s.audio.data();
    const int32_t budget = audio_lm::output_budget(m.decoder_context.audio_ms_per_token, n_audio, n_ctx, T);
    audio_lm::Decoded d;
    if ((st = audio_lm::decode_greedy(s, family(), m.decoder, m.plan, u, n_ctx, budget, hp.eos_token_id, d))) return st;

    // 6. Result.
    const std::string raw = audio_lm::decoded_text(m.tok, d.ids, hp.eos_token_id);
    std::string language;
    // Detection is on only if no language was requested, since the name then comes from the model
    // and not from the hint.
    const std::string transcript = extract_transcript(raw, !has_language, language);
    // The session's language is left as it is when no known name was found.
    if (!language.empty()) s.language = language;
    // Counted from the end of the encoder, so building the prompt is included.
    s.decode_us = now_us() - t_dec;
    if (switches::perf_debug.on()) {
        log_perf(s, n_audio * hp.enc_output_dim, T, hp.dec_vocab_size, now_us() - t_start);
    }
    audio_lm::set_text_result(s, transcript, raw, n_samples, hp.sample_rate);
    // The text has been stored by now, so a run stopped by its budget or by repetition returns its
    // own status and still keeps the transcript.
    return audio_lm::outcome_status(d.truncated, d.repetition);
}

}  // namespace transcribe::qwen3_asr
