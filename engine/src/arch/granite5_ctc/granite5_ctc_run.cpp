// granite5_ctc runs: the encoder pass, greedy decoding of its logits, one
// utterance (`run`) and several in one padded graph (`run_batch`, with a
// serial fallback).
#include <algorithm>
#include <cstdio>

#include "arch/granite5_ctc/granite5_ctc.h"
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

namespace transcribe::granite5_ctc {

namespace {

using stage_clock::now_us;

// Runs the encoder on prepared feature rows and turns its logits into text results. Both entry
// points follow the same path: compute_encoder_input fills the rows, run_encoder builds, feeds and
// computes a graph, and decode_and_populate collapses the logits into tokens. The session carries
// the data between these steps in enc_input and logits, so one session serves one run at a time.
// run_batch pads several utterances into one graph and falls back to run for each of them when
// that does not work out.
void upload(ggml_tensor * t, const std::vector<float> & v) {
    if (t) ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
}

}  // namespace

// Expects s.enc_input to hold T_enc rows per utterance. An empty valid list means one utterance
// without padding. On success the logits are still in the graph's tensor, and the caller must
// fetch them before the session's compute context is renewed by the next run.
transcribe_status run_encoder(Granite5CtcSession & s, const Granite5CtcModel & m, int32_t T_enc,
                              const std::vector<int32_t> & valid, EncoderBuild & build) {
    const Granite5CtcHParams & hp = m.hp;
    const int64_t t0 = now_us();
    // 1.
    TRANSCRIBE_TRY(kit::fresh_compute_ctx(
        s, k_compute_ctx_bytes,
        "granite5_ctc: compute context allocation failed — out of memory. Split long audio into shorter segments, "
        "or use a smaller batch."));
    // 2. Audio that subsampling shrinks to nothing is the caller's input, not
    //    a fault of the model file.
    build = build_encoder_graph(s.compute_ctx, m.w, hp, T_enc, valid);
    if (build.too_short) return TRANSCRIBE_STATUS_INPUT_TOO_SHORT;
    // A graph without these outputs cannot be computed or decoded, so it ends the run before any
    // allocation.
    if (!build.graph || !build.out || !build.logits) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    // 3, 4.
    TRANSCRIBE_TRY(kit::alloc_session_graph(
        s, m.plan, k_graph_nodes, k_name, "granite5_ctc: ggml_backend_sched_new failed", build.graph, __LINE__,
        "granite5_ctc: encoder graph allocation failed — out of memory. Split long audio into shorter segments, or "
        "use a smaller batch."));
    // 5.
    upload(build.input, s.enc_input);
    // Uploads have to wait for the graph allocation above, which gives the input tensors their
    // memory.
    const std::vector<int32_t> rows = precompute_pos_rows(hp.context_size, hp.max_pos_emb);
    ggml_backend_tensor_set(build.pos_rows, rows.data(), 0, rows.size() * sizeof(int32_t));
    // 6. Masks and zero pads of every geometry, with the valid lengths at its depth.
    for (const BlockGeometry & g : build.geometries) {
        // Without valid lengths each utterance fills the geometry, so nothing gets masked.
        std::vector<int32_t> lens(static_cast<size_t>(build.batch), g.length);
        if (!valid.empty()) {
            lens = valid;
            // Each halving drops an odd last frame, and one shift by the count gives the same
            // result: 25 frames halved twice are 12, then 6, and 25 >> 2 is 6.
            for (int32_t & v : lens) v >>= g.halvings;
        }
        upload(g.pad_mask, precompute_pad_mask(hp.context_size, g.length, lens));
        // Freshly allocated tensor memory is not cleared, so the zeros have to be written.
        if (g.zero_pad) upload(g.zero_pad, std::vector<float>(static_cast<size_t>(ggml_nelements(g.zero_pad)), 0.0f));
        if (g.frame_mask) upload(g.frame_mask, precompute_frame_mask(g.length, lens));
    }
    // 7.
    configure_session_threads(s, s.n_threads);
    if (ggml_backend_sched_graph_compute(s.sched, build.graph) != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite5_ctc: graph_compute failed");
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    // Covers graph building, allocation and uploads as well as the computation.
    s.encode_us = now_us() - t0;
    // 8.
    if (debug::enabled()) {
        for (const auto & [name, t] : build.named) debug::dump_tensor(name.c_str(), t, "encoder");
    }
    return TRANSCRIBE_STATUS_OK;
}

// Decodes T frames of V logits into the session's result. A batch_index below 0 marks a single
// run; otherwise the index goes into the dump name, so that the utterances of a batch do not share
// one.
void decode_and_populate(Granite5CtcSession & s, const Granite5CtcModel & m, const float * logits, int32_t T,
                         int32_t V, int64_t duration, int32_t batch_index) {
    const int64_t t0 = now_us();
    // 1.
    if (debug::enabled()) {
        char name[64];
        if (batch_index >= 0) {
            std::snprintf(name, sizeof name, "dec.ctc_logits.b%d", batch_index);
        } else {
            std::snprintf(name, sizeof name, "dec.ctc_logits");
        }
        const int64_t shape[2] = {T, V};
        debug::dump_host_f32(name, logits, int64_t(T) * V, shape, 2, "decoder.ctc_logits");
    }
    // 2, 3.
    std::vector<CtcToken> tokens;
    ctc_greedy_collapse(logits, T, V, m.hp.blank_id, tokens);
    build_result(s, m.tok, m.hp, tokens, duration);
    // 4.
    s.decode_us = now_us() - t0;
}

transcribe_status run(transcribe_session * session, const float * samples, int32_t n_samples,
                      const transcribe_run_params * params) {
    (void)params;  // no language, normalisation or special-token choice
    // 1, 2.
    TRANSCRIBE_TRY(kit::run_entry(session, arch, samples, n_samples, &Granite5CtcModel::mel));
    // The casts come after run_entry has accepted the session and the samples.
    auto & s = static_cast<Granite5CtcSession &>(*session);
    const auto & m = static_cast<const Granite5CtcModel &>(*s.model);
    const Granite5CtcHParams & hp = m.hp;
    // 3.
    debug::init();
    const int64_t t_mel = now_us();
    int32_t T_enc = 0;
    // The status is kept rather than returned at once, so that the time is recorded and the
    // failure logged first.
    transcribe_status st = compute_encoder_input(*m.mel, hp, samples, n_samples, s.n_threads, s.enc_input, T_enc);
    s.mel_us = now_us() - t_mel;
    if (st != TRANSCRIBE_STATUS_OK) {
        // Keeps the division in the message away from a zero or negative rate.
        const int32_t rate = hp.sample_rate < 2 ? 1 : hp.sample_rate;
        log_msg(TRANSCRIBE_LOG_ERROR,
                "granite5_ctc run: frontend failed on %d samples (%.2f s) — the clip is too short to produce an "
                "encoder frame.",
                n_samples, static_cast<double>(n_samples) / rate);
        return st;
    }
    // 4.
    EncoderBuild build;
    st = run_encoder(s, m, T_enc, {}, build);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // 5.
    const int32_t V = hp.output_dim;
    // Sized by T_out, the frame count after subsampling, which can be smaller than T_enc.
    s.logits.resize(static_cast<size_t>(V) * static_cast<size_t>(build.T_out));
    ggml_backend_tensor_get(build.logits, s.logits.data(), 0, s.logits.size() * sizeof(float));
    decode_and_populate(s, m, s.logits.data(), build.T_out, V, kit::samples_ms(n_samples, hp.sample_rate), -1);
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int32_t * n_samples,
                            int32_t n_items, const transcribe_run_params * params) {
    // 1.
    if (!samples || !n_samples || n_items <= 0 || !kit::model_ready(session, arch, &Granite5CtcModel::mel)) {
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    auto & s = static_cast<Granite5CtcSession &>(*session);
    const auto & m = static_cast<const Granite5CtcModel &>(*s.model);
    const Granite5CtcHParams & hp = m.hp;
    debug::init();
    // 2.
    const int32_t N = s.n_threads >= 1 ? s.n_threads : default_n_threads(8);
    // No more workers than utterances, and the threads are shared among them: 8 threads and 3
    // utterances give 3 workers with 2 threads each, 20 utterances give 8 workers with 1.
    const int32_t W = std::max(1, std::min(N, n_items));
    const int32_t per_worker = std::max(1, N / W);
    // 3. Front ends in parallel, each writing only its own utterance. One that
    //    the subsampling empties is refused by its own run on the serial path.
    const size_t B = static_cast<size_t>(n_items);
    // Both lists get their full size before the workers start, so no worker moves an entry another
    // is writing.
    std::vector<std::vector<float>> inputs(B);
    std::vector<int32_t> frames(B, 0);
    const int64_t t_mel = now_us();
    const bool all_framed = parallel_for_all(n_items, W, [&](int32_t i) {
        const float * x = samples[i];
        const int32_t n = n_samples[i];
        if (!x || n <= 0) return false;
        const transcribe_status st =
            compute_encoder_input(*m.mel, hp, x, n, per_worker, inputs[static_cast<size_t>(i)], frames[static_cast<size_t>(i)]);
        return st == TRANSCRIBE_STATUS_OK && frames[static_cast<size_t>(i)] > 0 &&
               survives_subsampling(hp, frames[static_cast<size_t>(i)]);
    });
    const int64_t mel_us = now_us() - t_mel;

    // 4. Batched path.
    if (all_framed) {
        const int32_t T_max = *std::max_element(frames.begin(), frames.end());
        const size_t width = static_cast<size_t>(hp.input_dim), stride = static_cast<size_t>(T_max) * width;
        s.enc_input.assign(B * stride, 0.0f);
        // Each utterance starts at a multiple of the longest one's size and keeps zero rows after
        // its own. With 3 and 5 frames the second starts at row 5, and rows 3 and 4 stay zero.
        // Passing frames as the valid lengths lets the masks cover them.
        for (size_t i = 0; i < B; ++i) std::copy(inputs[i].begin(), inputs[i].end(), s.enc_input.begin() + i * stride);
        EncoderBuild build;
        const transcribe_status st = run_encoder(s, m, T_max, frames, build);
        // A failed batch is not returned as an error: control goes on to the serial path, which
        // needs less memory per graph.
        if (st == TRANSCRIBE_STATUS_OK) {
            const int32_t V = hp.output_dim;
            const size_t slice = static_cast<size_t>(V) * static_cast<size_t>(build.T_out);
            s.logits.resize(slice * B);
            ggml_backend_tensor_get(build.logits, s.logits.data(), 0, s.logits.size() * sizeof(float));
            const int64_t enc_us = s.encode_us;
            return decode_batch_slices(s, n_items, s.logits.data(), slice, enc_us, mel_us,
                                       [&](int32_t i, const float * lg) {
                                           // Frames past the utterance's own length come from
                                           // padding and must not yield tokens.
                                           const int32_t T = std::min(build.T_out, build.valid_out[static_cast<size_t>(i)]);
                                           decode_and_populate(s, m, lg, T, V, kit::samples_ms(n_samples[i], hp.sample_rate), i);
                                           return TRANSCRIBE_STATUS_OK;
                                       });
        }
        // The serial path starts from an empty result list.
        s.results.clear();
    }

    // 5. Serial path: every utterance through `run`.
    return run_batch_serial(s, samples, n_samples, n_items,
                            [&](const float * x, int32_t n) { return run(&s, x, n, params); });
}

}  // namespace transcribe::granite5_ctc
