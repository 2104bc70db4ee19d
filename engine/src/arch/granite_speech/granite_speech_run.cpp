// The granite_speech one-utterance run: stacked mel input, encoder and
// projector, the task's prompt around one placeholder per audio embedding,
// the greedy decode of the shared decoder, and the result from the decoded
// text (words, speaker turns or one segment).
#include <algorithm>

#include "arch/granite_speech/granite_speech.h"
#include "core/stage_clock.h"
#include "arch/kit/run_guard.h"
#include "arch/kit/sample_time.h"
#include "audio_lm/decode.h"
#include "core/log.h"
#include "debug/transcribe_debug.h"

namespace transcribe::granite {

namespace {

using stage_clock::now_us;

}  // namespace

// Carries one utterance from samples to a stored result, with the session holding the intermediate
// audio embeddings, the timings and the outcome. The order is fixed: encoding yields the number of
// audio rows, that number limits the keyword space and sizes the prompt, and the prompt length
// limits the decode. Errors before the result stage return at once. A truncated or repetitive
// decode still stores its text, and only the returned status tells it apart.
transcribe_status run(transcribe_session * session, const float * samples, int32_t n_samples,
                      const transcribe_run_params * params) {
    if (!kit::session_of(session, arch) || !samples || n_samples < 1) {
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    auto & s = static_cast<GraniteSession &>(*session);
    const auto & m = static_cast<const GraniteModel &>(*s.model);
    const GraniteHParams & hp = m.hp;
    if (kit::stop_asked(s)) return TRANSCRIBE_STATUS_ABORTED;
    debug::init();
    if (!m.mel) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite run: model has no MelFrontend");
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }

    // Encode stage.
    const int64_t t0 = now_us();
    int32_t T = 0;
    transcribe_status st = compute_mel_encoder_input(*m.mel, samples, n_samples, s.n_threads, s.mel, T);
    if (st) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite run: mel/stack failed (%s)", transcribe_status_string(st));
        return st;
    }
    s.mel_us = now_us() - t0;
    if ((st = encode_audio(s, m, T, "granite run"))) return st;
    const int32_t n_audio = s.n_audio;

    // Prompt.
    const int32_t L = audio_lm::context_cap(s.n_ctx, hp.dec_max_position_embeddings);
    std::vector<int32_t> prefix, suffix;
    // Keywords may use only what the context has left after the audio rows and the reserved
    // positions.
    if ((st = build_granite_affixes(m, params, L - n_audio - k_reserved_positions, prefix, suffix))) return st;
    audio_lm::Utterance u;
    u.prompt = prefix;
    // The zeros only hold the places of the audio rows; `u.prefix` gives the index where they
    // start. With 10 prefix ids and 50 rows, positions 10 to 59 are audio. `u.audio` borrows the
    // session's buffer, which must stay unchanged until the decode ends.
    u.prompt.insert(u.prompt.end(), static_cast<size_t>(n_audio), 0);
    u.prompt.insert(u.prompt.end(), suffix.begin(), suffix.end());
    u.prefix = static_cast<int32_t>(prefix.size());
    u.n_audio = n_audio;
    u.audio = s.audio.data();
    const int32_t T_prompt = static_cast<int32_t>(u.prompt.size());
    // Passing this check guarantees at least k_output_floor free positions, so the budget below
    // never drops under that floor. With L at 1000 and a 700-token prompt, the budget is at most
    // 300 however long the estimate.
    if (T_prompt + k_output_floor > L) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "granite run: input too long — %d audio + %d prompt tokens leave no room for output within the "
                "%d-token context (need %d). Shorten the audio (see transcribe_capabilities.max_audio_ms), split it "
                "into segments, or shorten the transcript prefix.",
                n_audio, T_prompt - n_audio, L, T_prompt + k_output_floor);
        return TRANSCRIBE_STATUS_INPUT_TOO_LONG;
    }

    // Decode.
    const int32_t budget =
        std::min(std::max(granite_predicted_tokens(m, params, n_audio), k_output_floor), L - T_prompt);
    const int64_t t_dec = now_us();
    audio_lm::Decoded d;
    if ((st = audio_lm::decode_greedy(s, family(), m.decoder, m.plan, u, L, budget, hp.eos_token_id, d))) return st;
    s.decode_us = now_us() - t_dec;

    // Result.
    const std::string decoded = audio_lm::decoded_text(m.tok, d.ids, hp.eos_token_id);
    const bool has_prefix = params && params->prefix;
    std::string text = decoded;
    // For empty or all-space text the search returns npos, and the min turns that into the full
    // length, so the text simply becomes empty.
    if (has_prefix) text.erase(0, std::min(text.find_first_not_of(' '), text.size()));
    s.has_result = true;
    finalize_granite_result(m, params, text, kit::samples_ms(n_samples, hp.sample_rate), s);
    // Joins the untrimmed text, so a leading space from the decoder still separates the prefix
    // from the first new word. Being set after finalize_granite_result, this value is the one that
    // stays.
    if (has_prefix) s.raw_text = std::string(params->prefix) + decoded;
    return audio_lm::outcome_status(d.truncated, d.repetition);
}

}  // namespace transcribe::granite
