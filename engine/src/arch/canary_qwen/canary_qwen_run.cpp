// The canary_qwen one-utterance run: features, encoder, the fixed chat prompt
// around one placeholder per audio frame, and the greedy decode of the shared
// decoder. The run parameters are not read.
#include <algorithm>

#include "arch/canary_qwen/canary_qwen.h"
#include "core/stage_clock.h"
#include "arch/kit/run_guard.h"
#include "arch/kit/try.h"
#include "audio_lm/decode.h"
#include "core/log.h"
#include "core/switches.h"
#include "debug/transcribe_debug.h"

namespace transcribe::canary_qwen {

namespace {

using stage_clock::now_us;

// The step fields come in two units: the `_us` totals are microseconds, which `ms` turns into
// milliseconds, while `step_ms` already holds milliseconds and is printed unconverted.
void log_profile(const audio_lm::DecodeStats & d, int32_t T, int32_t n_kv, bool flash) {
    auto ms = [](int64_t us) { return static_cast<double>(us) / 1000.0; };
    log_msg(TRANSCRIBE_LOG_DEBUG, "[profile_decode] T_prompt=%d max_n_kv=%d steps=%d use_flash=%d", T, n_kv, d.steps,
            flash ? 1 : 0);
    log_msg(TRANSCRIBE_LOG_DEBUG, "[profile_decode] prefill_compute=%.2f ms", ms(d.prefill_compute_us));
    log_msg(TRANSCRIBE_LOG_DEBUG, "[profile_decode] step totals: input_set=%.2f ms compute=%.2f ms argmax_get=%.2f ms",
            ms(d.step_upload_us), ms(d.step_compute_us), ms(d.step_read_us));
    // An empty list must leave here: `t.size() - 1` below is unsigned and would wrap, and the
    // means would divide by zero.
    if (d.steps < 1 || d.step_ms.empty()) return;
    std::vector<float> t = d.step_ms;
    std::sort(t.begin(), t.end());
    // The index is rounded down, so short decodes give low percentiles: with 5 steps p90 is 4 *
    // 0.9 = 3.6, hence `t[3]`, and p99 is `t[3]` as well, not the maximum.
    auto q = [&](double f) { return t[std::min(t.size() - 1, static_cast<size_t>((t.size() - 1) * f))]; };
    double mean = 0;
    for (float v : t) mean += v;
    mean /= t.size();
    log_msg(TRANSCRIBE_LOG_DEBUG,
            "[profile_decode] per-step compute ms: mean=%.2f p50=%.2f p90=%.2f p99=%.2f min=%.2f max=%.2f", mean, q(0.5),
            q(0.9), q(0.99), t.front(), t.back());
    log_msg(TRANSCRIBE_LOG_DEBUG, "[profile_decode] per-step input_set ms: mean=%.3f", ms(d.step_upload_us) / d.steps);
    log_msg(TRANSCRIBE_LOG_DEBUG, "[profile_decode] per-step argmax_get ms: mean=%.3f", ms(d.step_read_us) / d.steps);
}

}  // namespace

transcribe_status run(transcribe_session * session, const float * samples, int32_t n_samples,
                      const transcribe_run_params * params) {
    (void) params;
    // This has to come before the casts below, which are unchecked; a failing status returns from
    // here with the session's previous result untouched.
    TRANSCRIBE_TRY(kit::run_entry(session, arch, samples, n_samples, &CanaryQwenModel::mel));
    auto & s = static_cast<CanaryQwenSession &>(*session);
    const auto & m = static_cast<const CanaryQwenModel &>(*s.model);
    const CanaryQwenHParams & hp = m.hp;
    debug::init();
    // Cleared before the first step that can fail, so an error return further down does not leave
    // the text of an earlier run behind.
    s.clear_result();

    // 1. Features and encoder.
    const int64_t t0 = now_us();
    int32_t n_mels = 0, n_frames = 0;
    transcribe_status st =
        m.mel->compute(samples, static_cast<size_t>(n_samples), s.mel, n_mels, n_frames, s.n_threads, 0);
    if (st) {
        log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen run: MelFrontend::compute failed (%s)", transcribe_status_string(st));
        return st;
    }
    s.mel_us = now_us() - t0;
    int32_t n_audio = 0;
    if ((st = encoder_pass(s, m, n_frames, n_audio))) return st;

    // 2. Prompt and context.
    audio_lm::Utterance u;
    // `prefix` is the index of the first audio placeholder in the prompt. `audio` only borrows the
    // buffer that `encoder_pass` filled, so `s.audio` must not be resized until the decode has
    // returned.
    u.prompt = build_prompt(m, n_audio);
    u.prefix = static_cast<int32_t>(m.prefix_ids.size());
    u.n_audio = n_audio;
    u.audio = s.audio.data();
    const int32_t T = static_cast<int32_t>(u.prompt.size());
    const int32_t cap = audio_lm::context_cap(s.n_ctx, hp.dec_max_position_embeddings);
    // At least 256 tokens must remain for output. With 13 audio and 45 text tokens T is 58, so 314
    // are needed: a cap of 300 is refused, one of 320 passes.
    if (T + 256 > cap) return audio_lm::no_room(k_tag, n_audio, T - n_audio, cap, T + 256);

    // 3. Decode.
    const int32_t budget = audio_lm::output_budget(m.decoder_context.audio_ms_per_token, n_audio, cap, T);
    const int64_t t_dec = now_us();
    audio_lm::Decoded d;
    if ((st = audio_lm::decode_greedy(s, family(), m.decoder, m.plan, u, cap, budget, hp.eos_token_id, d))) return st;
    if (switches::perf_debug.on()) {
        log_profile(s.stats, T, audio_lm::pow2_span(static_cast<int64_t>(T) + budget, s.kv.n_ctx), s.dec_flash);
    }

    // 4. Result: the decoded text as it is.
    const std::string text = audio_lm::decoded_text(m.tok, d.ids, hp.eos_token_id);
    // Covers turning ids into text and any profile logging as well as the decode itself; an error
    // return above leaves it unset.
    s.decode_us = now_us() - t_dec;
    audio_lm::set_text_result(s, text, text, n_samples, hp.sample_rate);
    // The text is stored before this status is chosen, so a decode stopped by its budget or by
    // repetition still leaves its partial transcript in the session.
    return audio_lm::outcome_status(d.truncated, d.repetition);
}

}  // namespace transcribe::canary_qwen
