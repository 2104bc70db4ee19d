// The moss one-utterance run: encode the audio window by window, build the
// prompt (hotword suffix when vocabulary terms are given), decode greedily
// with the shared decoder (audio rows through the keep mask, chunked prefill
// for long prompts), and parse the diarized transcript into the session.
// With TRANSCRIBE_PERF_DEBUG a per-operation profile of encoding and decoding
// is logged at debug level.
#include <algorithm>
#include <cstring>
#include <numeric>

#include "arch/moss/moss.h"
#include "core/stage_clock.h"
#include "arch/kit/run_guard.h"
#include "arch/kit/sample_time.h"
#include "arch/kit/try.h"
#include "audio_lm/decode.h"
#include "core/log.h"
#include "core/switches.h"
#include "debug/transcribe_debug.h"
#include "runtime/session_compute.h"
#include "text/prompting.h"

namespace transcribe::moss {

namespace {

using stage_clock::now_us;

// Wall time and count of every ggml operation computed during one phase.
struct OpProf {
    int64_t us[101] = {};
    int64_t count[101] = {};
    // Written by the call before a node and read by the call after it, so one OpProf can follow
    // only one node at a time.
    int64_t node_start = 0;
};

// The scheduler calls this twice per node. Before the compute, with ask set, the answer true
// requests this node's result, which makes the graph run node by node. Afterwards, true lets the
// run continue. The times thus include the cost of stopping after each node.
bool op_prof_eval_cb(ggml_tensor * t, bool ask, void * user) {
    auto * p = static_cast<OpProf *>(user);
    if (ask) {
        p->node_start = now_us();
        return true;
    }
    const int op = static_cast<int>(t->op);
    if (op >= 0 && op <= 100) {
        p->us[op] += now_us() - p->node_start;
        ++p->count[op];
    }
    return true;
}

void op_prof_report(const char * phase, const OpProf & p) {
    const int64_t total = std::accumulate(std::begin(p.us), std::end(p.us), int64_t{0});
    log_msg(TRANSCRIBE_LOG_DEBUG, "[profile] %s per-op wall (node-by-node) total=%.2f ms:", phase, total / 1000.0);
    int order[101];
    std::iota(std::begin(order), std::end(order), 0);
    // Sorts operation numbers rather than the times, so each count stays matched to its time.
    // Slowest comes first, which lets the loop below stop at the first operation without measured
    // time.
    std::stable_sort(std::begin(order), std::end(order), [&](int a, int b) { return p.us[a] > p.us[b]; });
    for (int op : order) {
        if (p.us[op] < 1) break;
        const double share = total >= 1 ? 100.0 * static_cast<double>(p.us[op]) / static_cast<double>(total) : 0.0;
        log_msg(TRANSCRIBE_LOG_DEBUG, "[profile]   %-20s %8.2f ms  %5.1f%%  x%lld",
                op < GGML_OP_COUNT ? ggml_op_name(static_cast<ggml_op>(op)) : "?", p.us[op] / 1000.0, share,
                static_cast<long long>(p.count[op]));
    }
}

void log_profile(const MossSession & s, int32_t T_prompt, int32_t T_enc, const OpProf & enc, const OpProf & dec) {
    const audio_lm::DecodeStats & d = s.stats;
    log_msg(TRANSCRIBE_LOG_DEBUG,
            "[profile] === MOSS run: mel=%.1f ms  encode(graph)=%.1f ms  decode=%.1f ms  (decoder_use_flash=%d "
            "encoder_use_flash=%d)",
            s.mel_us / 1000.0, s.encode_us / 1000.0, s.decode_us / 1000.0, s.dec_flash ? 1 : 0, s.enc_flash ? 1 : 0);
    log_msg(TRANSCRIBE_LOG_DEBUG, "[profile] decode: prefill=%.1f ms  steps=%d  T_prompt=%d  T_enc=%d",
            d.prefill_us / 1000.0, d.steps, T_prompt, T_enc);
    // Guards the divisions by the step count and the read of the last element, which need at least
    // one step.
    if (d.steps >= 1 && !d.step_ms.empty()) {
        std::vector<float> t = d.step_ms;
        std::sort(t.begin(), t.end());
        const double sum = std::accumulate(t.begin(), t.end(), 0.0);
        // Picks from the sorted times by rank, rounded down: with 11 steps p50 is entry 5 and p90
        // entry 9. The cap keeps the index inside the list if fewer times than steps were
        // recorded.
        auto q = [&](double f) { return t[std::min(t.size() - 1, static_cast<size_t>((d.steps - 1) * f))]; };
        log_msg(TRANSCRIBE_LOG_DEBUG,
                "[profile] step compute total=%.1f ms  per-step mean=%.3f p50=%.3f p90=%.3f p99=%.3f max=%.3f ms", sum,
                sum / t.size(), q(0.5), q(0.9), q(0.99), t.back());
        log_msg(TRANSCRIBE_LOG_DEBUG,
                "[profile] step overhead: input_set total=%.1f ms (%.3f/step)  argmax_get total=%.1f ms (%.3f/step)",
                d.step_upload_us / 1000.0, d.step_upload_us / 1000.0 / d.steps, d.step_read_us / 1000.0,
                d.step_read_us / 1000.0 / d.steps);
    }
    op_prof_report("ENCODE", enc);
    op_prof_report("DECODE", dec);
}

}  // namespace

// Carries one utterance from samples to an installed transcript. The session supplies the buffers,
// scheduler and timers, while the model is only read. Errors return early, and the profiling hook
// is then removed by Unhook.
transcribe_status run(transcribe_session * session, const float * samples, int32_t n_samples,
                      const transcribe_run_params * params) {
    TRANSCRIBE_TRY(kit::run_entry(session, arch, samples, n_samples, &MossModel::mel));
    auto & s = static_cast<MossSession &>(*session);
    const auto & m = static_cast<const MossModel &>(*s.model);
    const MossHParams & hp = m.hp;
    debug::init();
    const bool perf = switches::perf_debug.on();
    OpProf enc_prof, dec_prof;
    if (perf) {
        // The callback needs an existing scheduler, so it is made here with the same arguments
        // that encode_one uses.
        if (!ensure_session_sched(s, m.plan, 16384, k_tag)) return TRANSCRIBE_STATUS_BACKEND_ERROR;
        ggml_backend_sched_set_eval_callback(s.sched, op_prof_eval_cb, &enc_prof);
    }
    // The scheduler belongs to the session and outlives this call, while the profiles it points to
    // are locals. The destructor removes the hook on every return path. Being declared after the
    // profiles, this object is destroyed before them.
    struct Unhook {
        MossSession & s;
        bool on;
        ~Unhook() {
            if (on && s.sched) ggml_backend_sched_set_eval_callback(s.sched, nullptr, nullptr);
        }
    } unhook{s, perf};

    // 1. Audio embeddings.
    int32_t T_enc = 0;
    transcribe_status st = encode_one(s, m, samples, n_samples, true, s.audio, T_enc, s.mel_us, s.encode_us);
    if (st) return st;
    const int64_t t_dec = now_us();
    // From here on operations count towards decoding. The switch has to sit between encode_one and
    // the decoder for the two reports to stay separate.
    if (perf) ggml_backend_sched_set_eval_callback(s.sched, op_prof_eval_cb, &dec_prof);

    // 2. Prompt, with the hotwords in the suffix when terms are given.
    const int32_t cap = audio_lm::context_cap(s.n_ctx, hp.dec_max_position_embeddings);
    audio_lm::Utterance u;
    // Built first with the file's own suffix. This is the final prompt when there are no terms,
    // and otherwise its length tells how much room the terms may take.
    build_prompt_tokens(hp, T_enc, u.prompt, u.audio_rows);
    if (!prompting::terms(params).empty()) {
        std::vector<int32_t> suffix;
        uint64_t term_tokens = 0;
        // The standard suffix already contains the instruction, so the budget only has to cover
        // the added terms. It can be negative when the audio alone nearly fills the context.
        const int32_t budget = cap - static_cast<int32_t>(u.prompt.size()) - k_generation_reserve;
        if ((st = moss_prompt_suffix(m, params, budget, suffix, term_tokens))) return st;
        build_prompt_tokens(hp, T_enc, u.prompt, u.audio_rows, &suffix);
    }
    // Each audio embedding replaces the row of one placeholder, so the two counts must be equal
    // before decoding.
    if (u.audio_rows.size() != static_cast<size_t>(T_enc)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moss run: audio_positions(%zu) != T_enc(%d)", u.audio_rows.size(), T_enc);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    const int32_t T_prompt = static_cast<int32_t>(u.prompt.size());
    // Tested after the hotwords are in, on the final prompt. The sum is taken in 64 bits so that
    // it cannot overflow.
    if (static_cast<int64_t>(T_prompt) + k_generation_reserve > cap) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moss run: input too long — %d prompt + %d generation exceed the %d-token context.",
                T_prompt, k_generation_reserve, cap);
        return TRANSCRIBE_STATUS_INPUT_TOO_LONG;
    }
    u.prefix = static_cast<int32_t>(hp.prompt_prefix_tokens.size());
    u.n_audio = T_enc;
    // This borrows the session's buffer without copying, so s.audio must not be resized until
    // decode_greedy has returned.
    u.audio = s.audio.data();

    // 3. Decode.
    const int32_t max_new = max_new_tokens(T_enc, cap, T_prompt);
    audio_lm::Decoded d;
    if ((st = audio_lm::decode_greedy(s, family(), m.decoder, m.plan, u, cap, max_new, hp.eos_token_id, d))) return st;
    const std::string text = audio_lm::decoded_text(m.tok, d.ids, hp.eos_token_id);
    // Counts from the end of encoding, so building the prompt and turning ids into text are
    // included.
    s.decode_us = now_us() - t_dec;
    if (perf) log_profile(s, T_prompt, T_enc, enc_prof, dec_prof);

    // 4. Result.
    install_transcript(s, params, text, kit::samples_ms(n_samples, hp.sample_rate));
    // The transcript is installed before this status is formed, so a run cut short or stopped for
    // repetition still leaves its text in the session.
    return audio_lm::outcome_status(d.truncated, d.repetition);
}

}  // namespace transcribe::moss
