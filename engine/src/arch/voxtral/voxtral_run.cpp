// The voxtral one-utterance run: layout choice, encoder, prompt, context
// check, greedy decode (audio_lm/decode.h, prompts longer than the prefill
// chunk in chunks), and one segment of text.
#include <string>

#include "arch/voxtral/voxtral.h"
#include "core/stage_clock.h"
#include "arch/kit/run_guard.h"
#include "arch/kit/try.h"
#include "audio_lm/decode.h"
#include "core/log.h"
#include "debug/transcribe_debug.h"
#include "text/prompting.h"

namespace transcribe::voxtral {

namespace {

using stage_clock::now_us;

}  // namespace

transcribe_status run(transcribe_session * session, const float * samples, int32_t n_samples,
                      const transcribe_run_params * params) {
    TRANSCRIBE_TRY(kit::run_entry<VoxtralModel>(session, arch, samples, n_samples));
    auto & s = static_cast<VoxtralSession &>(*session);
    const auto & m = static_cast<const VoxtralModel &>(*s.model);
    const VoxtralHParams & hp = m.hp;
    debug::init();
    std::string instruction;
    const bool instruct = instruct_instruction(params, instruction);
    if (!m.mel) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral run: model has no MelFrontend");
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }

    // 1. Audio tokens.
    int32_t n_audio = 0;
    transcribe_status st = encode_utterance(s, m, samples, n_samples, n_audio);
    if (st) return st;

    // 2. Prompt, and room for it and the output.
    std::vector<int32_t> prompt;
    int32_t audio_start = 0, n_after = 0;
    st = instruct ? build_instruct_prompt(m, instruction, n_audio, prompt, audio_start, n_after)
                  : build_transcription_prompt(m, params ? params->language : nullptr, n_audio, prompt, audio_start,
                                               n_after);
    if (st) return st;
    const int32_t T = static_cast<int32_t>(prompt.size());
    const DecodeFigures fig = decode_figures(s.n_ctx, hp.dec_max_position_embeddings, T, n_audio, instruct);
    if (T + k_output_reserve > fig.L) {
        log_too_long("voxtral run:", n_audio, T, fig.L);
        return TRANSCRIBE_STATUS_INPUT_TOO_LONG;
    }

    // 3. Decode.
    const int64_t t_dec = now_us();
    audio_lm::Utterance u;
    u.prompt = std::move(prompt);
    u.prefix = audio_start;
    u.n_audio = n_audio;
    u.audio = s.audio.data();
    u.expected = fig.G;  // the instruction task's budget is the whole context; its cache grows as it needs
    audio_lm::Decoded d;
    st = audio_lm::decode_greedy(s, family(), m.decoder, m.plan, u, fig.L, fig.B, m.specials.eos, d);
    if (st) return st;
    s.decode_us = now_us() - t_dec;

    // 4. One segment of text.
    const std::string raw = audio_lm::decoded_text(m.tok, d.ids, m.specials.eos);
    audio_lm::set_text_result(s, prompting::strip(raw), raw, n_samples, hp.sample_rate);
    return audio_lm::outcome_status(d.truncated, d.repetition);
}

}  // namespace transcribe::voxtral
