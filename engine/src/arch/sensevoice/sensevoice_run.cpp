// sensevoice runs: one utterance (`run`) and several in one padded graph
// (`run_batch`, with a serial fallback when an utterance has no frame).
#include <algorithm>
#include <cstdio>

#include "arch/sensevoice/sensevoice.h"
#include "core/stage_clock.h"
#include "arch/kit/run_guard.h"
#include "arch/kit/sample_time.h"
#include "arch/kit/session_graph.h"
#include "arch/kit/try.h"
#include "backend/transcribe_backend.h"
#include "core/log.h"
#include "debug/transcribe_debug.h"
#include "runtime/batch.h"
#include "runtime/parallel.h"
#include "runtime/session_compute.h"

namespace transcribe::sensevoice {

namespace {

using stage_clock::now_us;

// The two texts differ only in the step they name, so a log tells whether the compute context or
// the later graph allocation ran out of memory.
constexpr const char * k_oom_ctx =
    "sensevoice run: compute context allocation failed — out of memory. Split long audio into shorter segments (see "
    "transcribe_capabilities.max_audio_ms).";
constexpr const char * k_oom_graph =
    "sensevoice run: encoder graph allocation failed — out of memory. Split long audio into shorter segments (see "
    "transcribe_capabilities.max_audio_ms).";

// Whether the audio lasts longer than the window the model was trained on
// (never for a model without a sample rate).
bool past_trained_window(int32_t n_samples, int32_t sample_rate) {
    // The window is widened to 64 bits before it is turned into milliseconds. The comparison is
    // strict, so audio exactly as long as the window gives no warning.
    return kit::samples_ms(n_samples, sample_rate) > int64_t(k_trained_window_s) * 1000;
}

void warn_long(const char * lead, int32_t n_samples, int32_t sample_rate) {
    // Both callers ask past_trained_window first, which is false without a sample rate, so this
    // division never sees a zero rate. The cast keeps the fraction: 496000 samples at 16000 Hz
    // print as 31.0 s.
    const double seconds = static_cast<double>(n_samples) / sample_rate;
    log_msg(TRANSCRIBE_LOG_WARN,
            "%saudio is %.1f s, beyond the ~%d s window this model was trained on; accuracy may degrade and memory use "
            "grows quadratically. Split long audio into <=%d s segments (e.g. with VAD). See "
            "transcribe_capabilities.max_audio_ms.",
            lead, seconds, k_trained_window_s, k_trained_window_s);
}

// Steps shared by both runs: a fresh compute context, the graph, the
// scheduler and the allocation. 0, 4, 7 or 8.
transcribe_status prepare_graph(SenseVoiceSession & s, const SenseVoiceModel & m, int32_t L, int32_t B, bool masks,
                                EncoderGraph & g) {
    // The context has to exist before the graph, because build_encoder_graph creates its tensors
    // in s.compute_ctx.
    TRANSCRIBE_TRY(kit::fresh_compute_ctx(s, k_compute_ctx_bytes, k_oom_ctx));
    g = build_encoder_graph(s.compute_ctx, m.w, m.hp, L, B, masks);
    // The builder reports a refusal, such as zero frames, by leaving its members null. That is
    // caught here, before g.graph goes to the scheduler.
    if (!g.out || !g.graph || !g.features) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    // The graph's tensors get backend memory only in this step, so both runs upload their inputs
    // after prepare_graph has succeeded.
    return kit::alloc_session_graph(s, m.plan, k_graph_nodes, k_name, nullptr, g.graph, __LINE__, k_oom_graph);
}

// Takes no batch size: one language row and one text-norm row are uploaded, so the utterances of a
// batch share them. The event and emotion rows are constants and don't depend on the run
// parameters.
void upload_queries(const EncoderGraph & g, int32_t lid, int32_t textnorm) {
    const int32_t event_emo[2] = {k_event_row, k_emotion_row};
    ggml_backend_tensor_set(g.lid_idx, &lid, 0, sizeof lid);
    ggml_backend_tensor_set(g.event_emo_idx, event_emo, 0, sizeof event_emo);
    ggml_backend_tensor_set(g.textnorm_idx, &textnorm, 0, sizeof textnorm);
}

// Reads tensors back from the backend, so it has to follow a successful compute; before that the
// taps hold no results. The early return spares normal runs those copies.
void dump_taps(const EncoderGraph & g) {
    if (!debug::enabled()) return;
    for (const auto & [t, stage] : g.dumps) debug::dump_tensor(ggml_get_name(t), t, stage);
}

}  // namespace

transcribe_status run(transcribe_session * session, const float * samples, int32_t n_samples,
                      const transcribe_run_params * params) {
    // 1, 2.
    TRANSCRIBE_TRY(kit::run_entry(session, arch, samples, n_samples, &SenseVoiceModel::fbank));
    auto & s = static_cast<SenseVoiceSession &>(*session);
    const auto & m = static_cast<const SenseVoiceModel &>(*s.model);
    const SenseVoiceHParams & hp = m.hp;
    // 3.
    debug::init();
    // Cleared before the steps that can fail, so that an error return further down leaves an empty
    // result and zero timings, not those of the previous run.
    s.clear_result();
    s.mel_us = s.encode_us = s.decode_us = 0;
    // 4.
    if (past_trained_window(n_samples, hp.sample_rate)) warn_long("sensevoice run: ", n_samples, hp.sample_rate);
    // 5.
    const int64_t t_mel = now_us();
    // T counts the LFR rows, each d_input floats wide, that end up in s.features. They are kept in
    // the session, so its storage serves the upload below.
    const int32_t T = m.fbank->compute(samples, static_cast<size_t>(n_samples), s.features);
    s.mel_us = now_us() - t_mel;
    // Stopped here because the graph builder refuses zero frames, and that would come back as a
    // load error where the real cause is the caller's input.
    if (T <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "sensevoice run: input too short for kaldi fbank (n_samples=%d → T_lfr=0)",
                n_samples);
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    // 6 to 9.
    const int64_t t_enc = now_us();
    EncoderGraph g;
    // A single utterance has no padding, so no masks are requested.
    transcribe_status st = prepare_graph(s, m, T, 1, false, g);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // 10.
    const char * language = params ? params->language : nullptr;
    ggml_backend_tensor_set(g.features, s.features.data(), 0, s.features.size() * sizeof(float));
    // Null params are accepted: the language is then null, which selects the automatic row, and
    // the text-norm lookup handles null itself.
    upload_queries(g, resolve_lid_idx(hp, language), resolve_textnorm_idx(hp, params));
    if (!g.positions) {
        log_msg(TRANSCRIBE_LOG_ERROR, "sensevoice run: pe.in not found in graph");
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    // The query rows go through the encoder along with the audio rows, so the position table and
    // the output both cover them: 17 LFR rows make 21 frames.
    const int32_t frames = T + k_query_frames;
    sanm::build_sinusoidal_pe(s.positions, hp.d_input, frames);
    ggml_backend_tensor_set(g.positions, s.positions.data(), 0, s.positions.size() * sizeof(float));
    // 11.
    configure_session_threads(s, s.n_threads);
    const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, g.graph);
    if (cs != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "sensevoice run: graph compute failed (%d)", static_cast<int>(cs));
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    // Counts graph building, allocation and uploads as well as the compute, and stays zero when
    // any of these fails.
    s.encode_us = now_us() - t_enc;
    // 12.
    if (debug::enabled()) debug::dump_tensor("frontend.in", g.features, "frontend.lfr.cmvn");
    dump_taps(g);
    // 13.
    const int32_t V = hp.vocab_size;
    // One row of V values for each encoder frame, query frames included; the decoder finds the
    // language tag and the other tags in the same rows as the words.
    s.log_probs.resize(static_cast<size_t>(frames) * static_cast<size_t>(V));
    ggml_backend_tensor_get(g.out, s.log_probs.data(), 0, s.log_probs.size() * sizeof(float));
    decode_and_populate(s, m, params, s.log_probs.data(), frames, V, language, n_samples);
    return TRANSCRIBE_STATUS_OK;
}

// Runs the front ends first, pads the features to the longest utterance, computes one graph for
// all and decodes each utterance from its slice of the output. The utterances share params, and
// thus the language and text normalisation.
transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int32_t * n_samples,
                            int32_t n_items, const transcribe_run_params * params) {
    // 1, 2.
    if (!samples || !n_samples || n_items <= 0 || !kit::model_ready(session, arch, &SenseVoiceModel::fbank)) {
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    auto & s = static_cast<SenseVoiceSession &>(*session);
    const auto & m = static_cast<const SenseVoiceModel &>(*s.model);
    const SenseVoiceHParams & hp = m.hp;
    debug::init();
    const size_t B = static_cast<size_t>(n_items);
    std::vector<std::vector<float>> feats(B);
    std::vector<int32_t> counts(B, 0);

    // 3. Front ends in parallel, each writing only its own utterance.
    const int64_t t_mel = now_us();
    // The workers share m.fbank and the two vectors. Both were sized beforehand, so each worker
    // touches only element i and nothing is reallocated under another.
    const bool all_framed = parallel_for_all(n_items, s.n_threads, [&](int32_t i) {
        const float * x = samples[i];
        const int32_t n = n_samples[i];
        if (!x || n <= 0) return false;
        counts[static_cast<size_t>(i)] = m.fbank->compute(x, static_cast<size_t>(n), feats[static_cast<size_t>(i)]);
        return counts[static_cast<size_t>(i)] > 0;
    });
    const int64_t mel_us = now_us() - t_mel;

    if (!all_framed) {
        // 5. Serial path: every utterance through `run`.
        return run_batch_serial(s, samples, n_samples, n_items, [&](const float * x, int32_t n) {
            return run(&s, x, n, params);
        });
    }

    // 4.1, 4.2.
    const int32_t T_max = *std::max_element(counts.begin(), counts.end());
    // Counts of 17, 12 and 17 are ragged; three times 17 is not, and then no frame is padding.
    const bool ragged = std::any_of(counts.begin(), counts.end(), [&](int32_t c) { return c != T_max; });
    for (int32_t i = 0; i < n_items; ++i) {
        if (past_trained_window(n_samples[i], hp.sample_rate)) {
            // The longest possible lead, with a ten-digit index, takes 39 bytes including the
            // terminator, so it fits.
            char lead[64];
            std::snprintf(lead, sizeof lead, "sensevoice run: utterance %d: ", i);
            warn_long(lead, n_samples[i], hp.sample_rate);
        }
    }
    // 4.3. Utterance i at i x T_max x d_input.
    const size_t din = static_cast<size_t>(hp.d_input), stride_in = static_cast<size_t>(T_max) * din;
    // Zero-filled, so the rows after a shorter utterance are already padding. With T_max 17 and
    // d_input 560 the stride is 9520 floats; an utterance of 12 rows fills 6720 and leaves 2800
    // zeros.
    std::vector<float> packed(B * stride_in, 0.0f);
    for (size_t i = 0; i < B; ++i) std::copy(feats[i].begin(), feats[i].end(), packed.begin() + i * stride_in);

    // 4.4.
    const int64_t t_enc = now_us();
    EncoderGraph g;
    transcribe_status st = prepare_graph(s, m, T_max, n_items, ragged, g);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // 4.5.
    const char * language = params ? params->language : nullptr;
    ggml_backend_tensor_set(g.features, packed.data(), 0, packed.size() * sizeof(float));
    upload_queries(g, params ? resolve_lid_idx(hp, language) : hp.lang_auto, resolve_textnorm_idx(hp, params));
    if (!g.positions) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    const int32_t frames = T_max + k_query_frames;
    // One table serves the whole batch: padding comes after the audio, so frame t has the same
    // position in each utterance.
    sanm::build_sinusoidal_pe(s.positions, hp.d_input, frames);
    ggml_backend_tensor_set(g.positions, s.positions.data(), 0, s.positions.size() * sizeof(float));
    // 4.6.
    std::vector<int32_t> valid(B);
    // Query frames are always real and count as valid: 12 LFR rows give 16 valid frames out of 21.
    for (size_t i = 0; i < B; ++i) valid[i] = counts[i] + k_query_frames;
    // The mask tensors exist only when the graph was built with masks, so this test must use the
    // same flag that was passed to prepare_graph.
    if (ragged) {
        fill_keypad_mask(g.attn_pad_mask, valid, frames, n_items);
        fill_valid_frame_mask(g.frame_mask, valid, frames, n_items);
    }
    // 4.7.
    configure_session_threads(s, s.n_threads);
    const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, g.graph);
    if (cs != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "sensevoice run_batch: graph compute failed (%d)", static_cast<int>(cs));
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    // Like mel_us, this is the time of the whole batch, not of one utterance.
    const int64_t enc_us = now_us() - t_enc;
    dump_taps(g);

    // 4.8. Each utterance decoded over its own frames.
    const int32_t V = hp.vocab_size;
    const size_t slice = static_cast<size_t>(frames) * static_cast<size_t>(V);
    s.log_probs.resize(B * slice);
    ggml_backend_tensor_get(g.out, s.log_probs.data(), 0, s.log_probs.size() * sizeof(float));
    return decode_batch_slices(s, n_items, s.log_probs.data(), slice, enc_us, mel_us, [&](int32_t i, const float * lp) {
        // Rows from here to the end of the slice come from padding. Leaving them out keeps them
        // from adding tokens to the text.
        const int32_t rows = valid[static_cast<size_t>(i)];
        if (debug::enabled()) {
            char name[64];
            std::snprintf(name, sizeof name, "ctc.log_probs.b%d", i);
            // The dump takes the full padded slice, so its shape is the same for each utterance,
            // unlike the decode below.
            const int64_t shape[2] = {frames, V};
            debug::dump_host_f32(name, lp, int64_t(frames) * V, shape, 2, "ctc.log_probs");
        }
        decode_and_populate(s, m, params, lp, rows, V, language, n_samples[i]);
        return TRANSCRIBE_STATUS_OK;
    });
}

}  // namespace transcribe::sensevoice
