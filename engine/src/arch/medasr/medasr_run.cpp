// medasr sessions and runs: one utterance (`run`) and several in one padded
// graph with masks (`run_batch`, with a serial fallback when a front end
// fails).
#include <algorithm>
#include <cstdio>
#include <memory>

#include "arch/medasr/medasr.h"
#include "core/stage_clock.h"
#include "arch/kit/run_guard.h"
#include "arch/kit/new_session.h"
#include "arch/kit/session_graph.h"
#include "arch/kit/try.h"
#include "backend/transcribe_backend.h"
#include "core/log.h"
#include "debug/transcribe_debug.h"
#include "runtime/batch.h"
#include "runtime/parallel.h"
#include "runtime/session_compute.h"

namespace transcribe::medasr {

namespace {

// Carries audio samples through mel features, the encoder graph and greedy CTC decoding into the
// session's result. The single and the batched path share their steps: features() gives
// frame-major mels, prepare() builds and allocates a graph for that frame count, and
// upload_common() fills its inputs, which has to happen between allocation and compute. The
// batched path adds zero padding, masks and one decode per slice of the logits. Mel and logits
// buffers, scheduler, compute context and timings all live in the session, so each run overwrites
// those of the one before.
constexpr const char * k_oom_ctx =
    "medasr run: compute context allocation failed — out of memory. Split long audio into shorter segments (see "
    "transcribe_capabilities.max_audio_ms).";
constexpr const char * k_oom_graph =
    "medasr run: encoder graph allocation failed — out of memory. Split long audio into shorter segments (see "
    "transcribe_capabilities.max_audio_ms).";
// A format string whose one %d is the model's position limit. Callers print it into a 256-byte
// buffer, which holds the whole text, and splice that into their own log line through %s.
constexpr const char * k_rope_warning =
    "beyond the %d-frame RoPE range this model was trained on; transcription may be degraded past this point. See "
    "transcribe_capabilities.max_audio_ms.";

using stage_clock::now_us;

// The front end of one utterance, frame-major: T frames of num_mels values.
transcribe_status features(const MedAsrModel & m, const float * samples, int32_t n, int32_t threads,
                           std::vector<float> & out, int32_t & T) {
    std::vector<float> bands;
    int32_t mels = 0;
    T = 0;
    const transcribe_status st = m.mel->compute(samples, static_cast<size_t>(n), bands, mels, T, threads, 0);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    const size_t M = static_cast<size_t>(mels), F = static_cast<size_t>(T);
    out.assign(M * F, 0.0f);
    // The front end delivers band after band, but the graph input wants all bands of a frame side
    // by side, so this transposes. With M = 2 and F = 3, band 1 of frame 0 moves from index 3 to
    // index 1.
    for (size_t m_ = 0; m_ < M; ++m_)
        for (size_t t = 0; t < F; ++t) out[t * M + m_] = bands[m_ * F + t];
    return TRANSCRIBE_STATUS_OK;
}

// A fresh compute context, the graph, the scheduler and its allocation.
transcribe_status prepare(MedAsrSession & s, const MedAsrModel & m, int32_t T, int32_t B, bool masks,
                          EncoderBuild & g) {
    // The pointer belongs to the previous run's graph. Clearing it before the context is renewed
    // means a failure further down cannot leave the session pointing at a tensor that is gone.
    s.output = nullptr;
    TRANSCRIBE_TRY(kit::fresh_compute_ctx(s, k_compute_ctx_bytes, k_oom_ctx));
    g = build_encoder_graph(s.compute_ctx, m.w, m.hp, T, m.backend_name.c_str(), m.conv_switches, m.flash, B,
                            masks);
    // A build that lacks its input, output or graph is refused here, before the allocator is
    // handed g.graph.
    if (!g.mel_in || !g.out || !g.graph) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    return kit::alloc_session_graph(s, m.plan, k_graph_nodes, k_name, nullptr, g.graph, __LINE__, k_oom_graph);
}

// Fills the inputs that a single run and a batch have in common. Call it after prepare(), since
// ggml tensors have no memory to write to until the graph is allocated, and before compute.
void upload_common(const EncoderBuild & g, const MedAsrModel & m, const std::vector<float> & mel) {
    ggml_backend_tensor_set(g.mel_in, mel.data(), 0, mel.size() * sizeof(float));
    // Frame positions are simply 0, 1, 2 and so on, as many as the graph asks for. No batch
    // dimension is involved, so the utterances of a batch share them.
    std::vector<int32_t> pos(static_cast<size_t>(g.positions->ne[0]));
    for (size_t i = 0; i < pos.size(); ++i) pos[i] = static_cast<int32_t>(i);
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    // The batch norm scale and shift are kept as host vectors in the model and enter the graph as
    // inputs, so a newly allocated graph needs them uploaded again.
    for (size_t i = 0; i < g.bn_scale.size(); ++i) {
        ggml_backend_tensor_set(g.bn_scale[i], m.w.bn_scale[i].data(), 0, m.w.bn_scale[i].size() * sizeof(float));
        ggml_backend_tensor_set(g.bn_shift[i], m.w.bn_shift[i].data(), 0, m.w.bn_shift[i].size() * sizeof(float));
    }
}

// Reads tensors out of the graph, so it belongs after a successful compute and before the
// session's next prepare(). Taps the build left null are skipped.
void dump_taps(const EncoderBuild & g) {
    if (!debug::enabled()) return;
    if (g.sub_out) debug::dump_tensor("enc.subsampling.out", g.sub_out, "encoder.subsampling");
    const std::pair<const char *, ggml_tensor *> block0[] = {{"enc.block.0.post_ff1", g.post_ff1},
                                                             {"enc.block.0.post_attn", g.post_attn},
                                                             {"enc.block.0.post_conv", g.post_conv},
                                                             {"enc.block.0.post_ff2", g.post_ff2}};
    for (const auto & [name, t] : block0) {
        if (t) debug::dump_tensor(name, t, "encoder.block.0");
    }
    for (ggml_tensor * t : g.block_out) debug::dump_tensor(ggml_get_name(t), t, "encoder.block");
    if (g.out_norm) debug::dump_tensor("enc.out_norm.out", g.out_norm, "encoder.out_norm");
    if (g.logits_tm) debug::dump_tensor("enc.ctc_logits", g.logits_tm, "encoder.ctc_logits");
}

}  // namespace

transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out) {
    return kit::new_session<MedAsrSession>(model, arch, params, out);
}

// The steps return at the first failure, and fill_result() comes last, so new text reaches the
// session only when everything before it succeeded.
transcribe_status run(transcribe_session * session, const float * samples, int32_t n_samples,
                      const transcribe_run_params * params) {
    (void)params;  // no language, task or prompt choice
    // 1, 2.
    TRANSCRIBE_TRY(kit::run_entry(session, arch, samples, n_samples, &MedAsrModel::mel));
    auto & s = static_cast<MedAsrSession &>(*session);
    const auto & m = static_cast<const MedAsrModel &>(*s.model);
    const MedAsrHParams & hp = m.hp;
    // 3, 4.
    debug::init();
    const int64_t t_mel = now_us();
    int32_t T = 0;
    transcribe_status st = features(m, samples, n_samples, s.n_threads, s.mel, T);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    s.mel_us = now_us() - t_mel;
    if (T < 1) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    // 5.
    const int32_t T_enc = encoder_frames(hp, T);
    // Passing the limit only warns, and the run goes on. At 40 ms per encoder frame, for example,
    // 1500 frames would be logged as 60.0 s.
    if (T_enc > hp.max_pos_emb) {
        const double seconds = static_cast<double>(T_enc) * static_cast<double>(medasr_ms_per_encoder_frame(hp)) / 1000.0;
        char tail[256];
        std::snprintf(tail, sizeof tail, k_rope_warning, hp.max_pos_emb);
        log_msg(TRANSCRIBE_LOG_WARN, "medasr run: audio is %.1f s (%d encoder frames), %s", seconds, T_enc, tail);
    }
    if (T_enc < 1) {
        // Too short for the subsampling: the caller's audio, not the model file.
        log_msg(TRANSCRIBE_LOG_ERROR, "medasr run: audio too short — %d mel frames give no encoder frame", T);
        return TRANSCRIBE_STATUS_INPUT_TOO_SHORT;
    }
    // 6 to 9.
    EncoderBuild g;
    // A lone utterance has no padding, hence a batch of one and no masks.
    st = prepare(s, m, T, 1, false, g);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // 10.
    upload_common(g, m, s.mel);
    if (debug::enabled()) debug::dump_tensor("mel.in", g.mel_in, "encoder.mel");
    // 11.
    configure_session_threads(s, s.n_threads);
    const int64_t t_enc = now_us();
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "medasr: graph_compute failed");
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    // Covers the compute call alone; building the graph and uploading its inputs are not counted.
    s.encode_us = now_us() - t_enc;
    // 12.
    dump_taps(g);
    if (debug::enabled() && g.out_norm) {
        s.enc_out.resize(static_cast<size_t>(ggml_nelements(g.out_norm)));
        ggml_backend_tensor_get(g.out_norm, s.enc_out.data(), 0, ggml_nbytes(g.out_norm));
        // ggml lists the innermost dimension first, so ne[1] is the frame count. The dump takes
        // the outer dimension first: frames, then hidden size.
        const int64_t shape[2] = {g.out_norm->ne[1], hp.hidden};
        debug::dump_host_f32("dec.enc_out", s.enc_out.data(), static_cast<int64_t>(s.enc_out.size()), shape, 2,
                             "decoder.enc_out");
    }
    // 13, 14.
    s.output = g.out;
    const int64_t t_dec = now_us();
    // Checked before the copy below, whose size and row layout are derived from these two
    // dimensions.
    if (g.out->ne[0] != hp.ctc_vocab_size || g.out->ne[1] < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "medasr: ctc_logits shape mismatch (vocab=%d T_enc=%d)",
                static_cast<int>(g.out->ne[0]), static_cast<int>(g.out->ne[1]));
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    const int32_t rows = static_cast<int32_t>(g.out->ne[1]), V = hp.ctc_vocab_size;
    s.logits.resize(static_cast<size_t>(rows) * static_cast<size_t>(V));
    ggml_backend_tensor_get(g.out, s.logits.data(), 0, s.logits.size() * sizeof(float));
    std::vector<int32_t> ids, frames;
    // Greedy CTC takes the best label of each frame, merges repeats and drops blanks: 5 5 blank 5
    // becomes 5 5, because the blank separates the second pair.
    decode_ctc_greedy(s.logits.data(), rows, V, hp.ctc_blank_id, ids, frames);
    s.decode_us = now_us() - t_dec;
    // 15 to 17.
    fill_result(s, m, ids, frames);
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int32_t * n_samples,
                            int32_t n_items, const transcribe_run_params * params) {
    // 1.
    if (!samples || !n_samples || n_items < 1 || !kit::model_ready(session, arch, &MedAsrModel::mel)) {
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    auto & s = static_cast<MedAsrSession &>(*session);
    const auto & m = static_cast<const MedAsrModel &>(*s.model);
    const MedAsrHParams & hp = m.hp;
    debug::init();
    // 2. Front ends in parallel, each writing only its own slot. An utterance
    //    without an encoder frame is refused by its own run on the serial path.
    const size_t B = static_cast<size_t>(n_items);
    // Both vectors get their full size up front, so no worker ever causes a reallocation while
    // another is writing.
    std::vector<std::vector<float>> feats(B);
    std::vector<int32_t> T(B, 0);
    const int64_t t_mel = now_us();
    // One failing utterance sends the whole batch down the serial path, where run() computes the
    // features again. Each front end gets a single thread because the parallelism is already
    // across utterances. T[k] is tested only after features() has set it.
    const bool all_framed = parallel_for_all(n_items, s.n_threads, [&](int32_t i) {
        if (!samples[i] || n_samples[i] < 1) return false;
        const size_t k = static_cast<size_t>(i);
        return features(m, samples[i], n_samples[i], 1, feats[k], T[k]) == TRANSCRIBE_STATUS_OK && T[k] >= 1 &&
               encoder_frames(hp, T[k]) >= 1;
    });
    const int64_t mel_us = now_us() - t_mel;

    // 3. Fallback: one utterance at a time.
    if (!all_framed) {
        for (int32_t i = 0; i < n_items; ++i) {
            // A stop request is honoured between utterances; results already collected stay in
            // s.results, which then holds fewer than n_items entries.
            if (kit::stop_asked(s)) return TRANSCRIBE_STATUS_ABORTED;
            if (samples[i] && n_samples[i] >= 1) {
                // Without this, an utterance that fails before fill_result() could be captured
                // with its predecessor's text.
                s.clear_result();
                const transcribe_status st = run(&s, samples[i], n_samples[i], params);
                // The status is stored with the result instead of being returned, so one failure
                // does not end the loop.
                s.results.push_back(s.capture_result(st));
            } else {
                // A missing or empty input still gets an entry, which keeps results in step with
                // the input order.
                transcribe_session::ResultSet empty;
                empty.status = TRANSCRIBE_STATUS_INVALID_ARGUMENT;
                s.results.push_back(std::move(empty));
            }
        }
        // OK means that the loop finished. Whether a given utterance succeeded is told by the
        // status in its own result.
        return TRANSCRIBE_STATUS_OK;
    }

    // 4.1, 4.2 One padded buffer.
    const int32_t T_max = *std::max_element(T.begin(), T.end());
    // Lengths of 200 and 200 need no masks, while 200 and 150 do.
    const bool masks = std::any_of(T.begin(), T.end(), [&](int32_t t) { return t < T_max; });
    const size_t M = static_cast<size_t>(hp.num_mels), block = static_cast<size_t>(T_max) * M;
    s.mel.assign(B * block, 0.0f);
    // Utterance i starts at i * block and its unused tail stays zero. With 128 bands and T_max =
    // 200 a block is 25600 values; 150 frames fill 19200 of them and leave 6400 zeros.
    for (size_t i = 0; i < B; ++i) std::copy(feats[i].begin(), feats[i].end(), s.mel.begin() + static_cast<std::ptrdiff_t>(i * block));
    // 4.3, 4.4
    EncoderBuild g;
    transcribe_status st = prepare(s, m, T_max, n_items, masks, g);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    upload_common(g, m, s.mel);
    // 4.5, 4.6
    std::vector<int32_t> T_enc(B);
    for (size_t i = 0; i < B; ++i) {
        // Derived from the utterance's own length, not from T_max. The masks and the decode limit
        // below both depend on that.
        T_enc[i] = encoder_frames(hp, T[i]);
        if (T_enc[i] > hp.max_pos_emb) {
            const double seconds =
                static_cast<double>(T_enc[i]) * static_cast<double>(medasr_ms_per_encoder_frame(hp)) / 1000.0;
            char tail[256];
            std::snprintf(tail, sizeof tail, k_rope_warning, hp.max_pos_emb);
            log_msg(TRANSCRIBE_LOG_WARN, "medasr run: utterance %d: audio is %.1f s (%d encoder frames), %s",
                    static_cast<int>(i), seconds, T_enc[i], tail);
        }
    }
    // The mask tensors are wanted only under the same flag that prepare() was given. They keep
    // padding frames from influencing real ones in attention and convolution, so they must be
    // filled before compute.
    if (masks) {
        const int32_t T_enc_max = *std::max_element(T_enc.begin(), T_enc.end());
        fill_keypad_mask(g.attn_mask, T_enc, T_enc_max, n_items);
        fill_valid_frame_mask(g.conv_mask, T_enc, T_enc_max, n_items);
    }
    // 4.7, 4.8
    configure_session_threads(s, s.n_threads);
    const int64_t t_enc = now_us();
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "medasr run_batch: graph_compute failed");
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    const int64_t enc_us = now_us() - t_enc;
    s.encode_us = enc_us;
    dump_taps(g);
    // 4.9
    const int64_t rows = g.out->ne[1];
    if (debug::enabled() && g.out_norm) {
        s.enc_out.resize(static_cast<size_t>(ggml_nelements(g.out_norm)));
        ggml_backend_tensor_get(g.out_norm, s.enc_out.data(), 0, ggml_nbytes(g.out_norm));
        for (size_t i = 0; i < B; ++i) {
            char name[64];
            std::snprintf(name, sizeof name, "dec.enc_out.b%zu", i);
            const int64_t shape[2] = {rows, hp.hidden};
            // Each dump spans the full padded row count, so a shorter utterance's dump also
            // contains its padding frames.
            debug::dump_host_f32(name, s.enc_out.data() + i * static_cast<size_t>(rows) * hp.hidden, rows * hp.hidden,
                                 shape, 2, "decoder.enc_out");
        }
    }
    // 4.10
    if (g.out->ne[0] != hp.ctc_vocab_size || rows < 1) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    const int32_t V = hp.ctc_vocab_size;
    // Values per utterance in the logits, padding rows included. With 50 rows and 512 labels it is
    // 25600, so utterance 2 begins at 51200.
    const size_t stride = static_cast<size_t>(rows) * static_cast<size_t>(V);
    s.logits.resize(stride * B);
    ggml_backend_tensor_get(g.out, s.logits.data(), 0, s.logits.size() * sizeof(float));
    // 4.11, 4.12 Each utterance decodes only its own encoder frames.
    return decode_batch_slices(s, n_items, s.logits.data(), stride, enc_us, mel_us, [&](int32_t i, const float * lg) {
        const int64_t t_dec = now_us();
        std::vector<int32_t> ids, frames;
        // Rows past the utterance's own length come from padding and would add stray labels. The
        // min also keeps the decode inside its slice should the graph yield fewer rows than
        // computed.
        const int32_t own = std::min<int32_t>(T_enc[static_cast<size_t>(i)], static_cast<int32_t>(rows));
        decode_ctc_greedy(lg, own, V, hp.ctc_blank_id, ids, frames);
        s.decode_us = now_us() - t_dec;
        fill_result(s, m, ids, frames);
        return TRANSCRIBE_STATUS_OK;
    });
}

}  // namespace transcribe::medasr
