// Streaming voice-activity scoring: host windowing, the batched encoder graph
// and the host recurrent step, block after block of up to 256 frames.
#include <algorithm>
#include <cstdio>
#include <chrono>
#include <new>

#include "arch/silero_vad/decoder.h"
#include "arch/silero_vad/silero_vad.h"
#include "core/stage_clock.h"
#include "arch/kit/compute_ctx.h"
#include "arch/kit/new_session.h"
#include "arch/kit/run_guard.h"
#include "blocks/heads_attention.h"
#include "core/log.h"
#include "debug/transcribe_debug.h"
#include "runtime/parallel.h"
#include "runtime/session_compute.h"

namespace transcribe::silero_vad {

namespace {

using blocks::input;

// Scores a stream of fixed-size frames while carrying its state from call to call in the Session.
// vad_score cuts the input into blocks; for each one build_windows lays out overlapping STFT
// windows, encode_block runs them through a cached graph into gate inputs, and decode_block turns
// those into scores. The encoder treats frames independently and can batch them, whereas the
// sample context and recurrent state make frame order matter. vad_reset ends a stream: it dumps
// any debug trace, then returns the state to silence.
constexpr int32_t k_graph_nodes = 64;
// Below this many frames a block computes on one thread: waking workers
// costs more than the block.
constexpr int32_t k_threaded_batch = 16;

// Sizes and zeroes the stream state: the stream starts from silence.
void zero_state(Session & s, const HParams & hp) {
    // The length of lstm_h also tells vad_score whether the state was ever set up, so it must be
    // sized here along with the rest.
    s.lstm_h.assign(static_cast<size_t>(hp.lstm_hidden), 0.0f);
    s.lstm_c.assign(static_cast<size_t>(hp.lstm_hidden), 0.0f);
    s.context.assign(static_cast<size_t>(hp.context_samples), 0.0f);
    s.window.assign(static_cast<size_t>(hp.padded_samples), 0.0f);
    s.gates.assign(static_cast<size_t>(4 * hp.lstm_hidden), 0.0f);
}

// Frame i of the block: context + frame, reflect-padded at the end, cut into
// T(0) STFT frames at rows i * T(0) + t of the window batch.
void build_windows(Session & s, const HParams & hp, const float * samples, int32_t n) {
    const int32_t X = hp.context_samples, F = hp.frame_samples, W = hp.window_samples, R = hp.reflect_pad;
    const int32_t N = hp.n_fft, S = hp.hop_length, T0 = hp.enc_steps[0];
    float * win = s.window.data();
    for (int32_t i = 0; i < n; ++i) {
        // The context is the tail of the previous frame's window, so frames have to be processed
        // in stream order.
        std::copy_n(s.context.data(), X, win);
        std::copy_n(samples + static_cast<size_t>(i) * F, F, win + X);
        // Mirrors around the last sample without repeating it: for W = 576 and R = 64, win[576]
        // takes win[574] and win[639] takes win[511].
        for (int32_t m = 0; m < R; ++m) win[W + m] = win[W - 2 - m];
        // With a hop of 128 and N = 256, four windows start at 0, 128, 256 and 384, the last
        // ending at sample 640. Step 1 of frame 2 goes to row 2 * 4 + 1 = 9.
        for (int32_t t = 0; t < T0; ++t) {
            std::copy_n(win + static_cast<size_t>(t) * S, N, s.win_batch.data() + (static_cast<size_t>(i) * T0 + t) * N);
        }
        // Taken from before W, so the mirrored tail never enters the next frame's context.
        std::copy_n(win + W - X, X, s.context.data());
    }
}

transcribe_status build_graph(Session & s, const Model & m, int32_t batch) {
    const HParams & hp = m.hp;
    // Cleared first because renewing the context invalidates the old graph; if that fails,
    // encode_block sees no graph and builds again.
    s.graph = nullptr;
    s.graph_batch = 0;
    // Reserves for headers and the graph itself, not for tensor data. More layers or operations
    // below may need both this 32 and k_graph_nodes raised.
    if (!kit::renew_compute_ctx(s, ggml_graph_overhead_custom(k_graph_nodes, false) + 32 * ggml_tensor_overhead())) {
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    ggml_context * ctx = s.compute_ctx;
    const int64_t N = hp.n_fft, Pb = hp.n_bins_padded, T0 = hp.enc_steps[0];

    // Windows [N, T0 * b] -> spectrum [2 Pb, T0 * b] -> magnitude [Pb, T0 * b].
    s.in_windows = input(ctx, GGML_TYPE_F32, "fe.windows", N, T0 * batch);
    ggml_tensor * spec = ggml_mul_mat(ctx, m.stft_basis_padded, s.in_windows);
    // re and im are views of the two halves of each spectrum column, so nothing is copied. The
    // column stride stays that of spec, and im starts Pb floats further on.
    ggml_tensor * re = ggml_view_2d(ctx, spec, Pb, T0 * batch, spec->nb[1], 0);
    ggml_tensor * im = ggml_view_2d(ctx, spec, Pb, T0 * batch, spec->nb[1], static_cast<size_t>(Pb) * sizeof(float));
    s.stft_mag = ggml_sqrt(ctx, ggml_add(ctx, ggml_sqr(ctx, re), ggml_sqr(ctx, im)));
    ggml_set_name(s.stft_mag, "fe.stft_mag");
    debug::mark_tensor_for_dump(s.stft_mag);
    // One column per frame: [Pb * T0, b], STFT frame after STFT frame.
    ggml_tensor * x = ggml_reshape_2d(ctx, s.stft_mag, Pb * T0, batch);
    // Encoder: four dense layers [C(l+1) * T(l+1), b] with ReLU.
    for (int l = 0; l < 4; ++l) {
        // The bias is one column and ggml_add repeats it over the b frames of the batch.
        x = ggml_relu(ctx, ggml_add(ctx, ggml_mul_mat(ctx, m.enc_dense[l], x), m.enc_bias[l]));
        ggml_format_name(x, "enc.%d.out", l);
        debug::mark_tensor_for_dump(x);
        s.enc_out[l] = x;
    }
    // Input part of the recurrent gates: [4H, b].
    s.gates_out = ggml_add(ctx, ggml_mul_mat(ctx, m.w.lstm_w_ih, x), m.lstm_bias);
    ggml_set_name(s.gates_out, "dec.gates_in");
    // Marks the result as an output so that the allocator does not reuse its memory before it is
    // read back.
    ggml_set_output(s.gates_out);
    s.graph = ggml_new_graph_custom(ctx, k_graph_nodes, false);
    ggml_build_forward_expand(s.graph, s.gates_out);
    return TRANSCRIBE_STATUS_OK;
}

// Frames 0..n-1 of a batch of `batch` windows through the graph into the
// input-gate batch.
transcribe_status encode_block(Session & s, const Model & m, int32_t batch, int32_t n) {
    const HParams & hp = m.hp;
    // The graph has the batch size built into its shapes, so it is reused only for an equal batch
    // and rebuilt after the scratch memory was released.
    if (!s.compute_ctx || !s.graph || s.graph_batch != batch) {
        const transcribe_status st = build_graph(s, m, batch);
        if (st != TRANSCRIBE_STATUS_OK) return st;
    }
    if (!s.sched && !ensure_session_sched(s, m.plan, k_graph_nodes, k_name, "silero_vad: scheduler allocation failed")) {
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    // The scheduler still holds the previous run's allocation and must be reset before a graph is
    // allocated again.
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, s.graph, k_name, __LINE__, batch)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: graph allocation failed (%d frames)", k_name, batch);
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    // Set only once allocation has succeeded, so a newly built graph that could not be allocated
    // is rebuilt on the next call.
    s.graph_batch = batch;
    configure_session_threads(s, batch < k_threaded_batch ? 1 : s.n_threads);
    // Possible only after allocation, since the input tensor has no memory before it. The whole
    // batch is uploaded, including the silent rows that fill it up.
    ggml_backend_tensor_set(s.in_windows, s.win_batch.data(), 0, ggml_nbytes(s.in_windows));
    const ggml_status gs = ggml_backend_sched_graph_compute(s.sched, s.graph);
    if (gs != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: graph compute failed (%d)", k_name, static_cast<int>(gs));
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    const size_t G = static_cast<size_t>(4 * hp.lstm_hidden);
    // Frames lie one after another with 4H values each, so reading the first G * n floats leaves
    // out the results of filler frames.
    ggml_backend_tensor_get(s.gates_out, s.gates_in.data(), 0, G * n * sizeof(float));

    if (debug::enabled()) {
        const int64_t Pb = hp.n_bins_padded, B = hp.n_bins, T0 = hp.enc_steps[0];
        std::vector<float> mag(static_cast<size_t>(Pb * T0 * n));
        ggml_backend_tensor_get(s.stft_mag, mag.data(), 0, mag.size() * sizeof(float));
        for (int64_t f = 0; f < T0 * n; ++f) {
            // Each column holds Pb values, of which the first B are real bins; the padding is left
            // out of the trace.
            s.trace.stft_mag.insert(s.trace.stft_mag.end(), mag.begin() + f * Pb, mag.begin() + f * Pb + B);
        }
        for (int l = 0; l < 4; ++l) {
            const size_t rows = static_cast<size_t>(s.enc_out[l]->ne[0]);
            std::vector<float> & dst = s.trace.enc[l];
            const size_t at = dst.size();
            // Appends to what earlier blocks left, so the trace covers the stream since the last
            // reset.
            dst.resize(at + rows * n);
            ggml_backend_tensor_get(s.enc_out[l], dst.data() + at, 0, rows * n * sizeof(float));
        }
    }
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace

Session::~Session() = default;

// These pointers refer to tensors in the compute context and must not outlive it. Clearing them
// makes the next encode_block build a new graph.
void Session::on_scratch_released() {
    graph = nullptr;
    in_windows = nullptr;
    stft_mag = nullptr;
    enc_out = {};
    gates_out = nullptr;
    graph_batch = 0;
}

// A null model or one of another architecture yields 0, because dynamic_cast returns null for
// both.
int32_t vad_frame_samples(const transcribe_model * model) {
    const auto * m = dynamic_cast<const Model *>(model);
    return m ? m->hp.frame_samples : 0;
}

transcribe_status vad_new_session(transcribe_model * model, transcribe_vad_session ** out) {
    return kit::new_tool_session<Model, Session>(model, out);
}

// The trace has to be dumped before it is cleared, so debug output for a stream appears at the
// reset that follows it. A null or foreign session is ignored.
void vad_reset(transcribe_vad_session * session) {
    auto * s = dynamic_cast<Session *>(session);
    if (!s) return;
    const auto * m = dynamic_cast<const Model *>(s->model);
    if (!m) return;
    const HParams & hp = m->hp;
    debug::init();
    if (debug::enabled() && s->trace_frames > 0) {
        const int64_t frames = s->trace_frames;
        const auto & C = hp.encoder_channels;
        const auto & T = hp.enc_steps;
        // Uses n_bins rather than the padded count because encode_block already removed the
        // padding.
        const int64_t mag_shape[3] = {frames, T[0], hp.n_bins};
        debug::dump_host_f32("fe.stft_mag", s->trace.stft_mag.data(), static_cast<int64_t>(s->trace.stft_mag.size()),
                             mag_shape, 3, "encoder");
        for (int l = 0; l < 4; ++l) {
            char name[32];
            std::snprintf(name, sizeof name, "enc.%d.out", l);
            const int64_t shape[3] = {frames, T[l + 1], C[l + 1]};
            debug::dump_host_f32(name, s->trace.enc[l].data(), static_cast<int64_t>(s->trace.enc[l].size()), shape, 3,
                                 "encoder");
        }
        const int64_t hc_shape[2] = {frames, hp.lstm_hidden};
        debug::dump_host_f32("dec.lstm_h", s->trace.lstm_h.data(), static_cast<int64_t>(s->trace.lstm_h.size()),
                             hc_shape, 2, "decoder");
        debug::dump_host_f32("dec.lstm_c", s->trace.lstm_c.data(), static_cast<int64_t>(s->trace.lstm_c.size()),
                             hc_shape, 2, "decoder");
        const int64_t p_shape[1] = {frames};
        debug::dump_host_f32("vad.probs", s->trace.probs.data(), static_cast<int64_t>(s->trace.probs.size()), p_shape,
                             1, "decoder");
    }
    s->trace = DumpTrace{};
    s->trace_frames = 0;
    zero_state(*s, hp);
}

// Continues the stream where the last call stopped and yields one score per frame. samples must
// hold n_frames * frame_samples values.
transcribe_status vad_score(transcribe_vad_session * session, const float * samples, int64_t n_frames,
                            std::vector<float> & scores) {
    auto * s = dynamic_cast<Session *>(session);
    if (!s) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const auto * m = dynamic_cast<const Model *>(s->model);
    if (!m) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const HParams & hp = m->hp;
    debug::init();
    // Comes before the null check, so an empty request succeeds even without samples and leaves
    // scores untouched.
    if (n_frames < 1) return TRANSCRIBE_STATUS_OK;
    if (!samples) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    try {
        // A session scored without a reset starts from silence too.
        if (s->lstm_h.size() != static_cast<size_t>(hp.lstm_hidden)) zero_state(*s, hp);
        // `scores` holds exactly the frames scored so far, so after an abort
        // it holds the finished blocks.
        scores.clear();
        const size_t G = static_cast<size_t>(4 * hp.lstm_hidden);
        const size_t per_frame = static_cast<size_t>(hp.enc_steps[0]) * static_cast<size_t>(hp.n_fft);
        for (int64_t done = 0; done < n_frames; done += k_block_frames) {
            // Checked between blocks, where context, recurrent state and scores all stand at the
            // same frame.
            if (kit::stop_asked(*s)) return TRANSCRIBE_STATUS_ABORTED;
            const int32_t n = static_cast<int32_t>(std::min<int64_t>(k_block_frames, n_frames - done));
            // A short block is filled up to k_min_batch frames. With blocks of 256, 600 frames
            // split into 256, 256 and 88, and the last batch is 88 unless k_min_batch is larger.
            const int32_t batch = std::max(n, k_min_batch);
            const auto t0 = stage_clock::Clock::now();
            // assign overwrites the whole batch with zeros, so filler frames hold silence instead
            // of windows from an earlier block.
            s->win_batch.assign(per_frame * static_cast<size_t>(batch), 0.0f);
            s->gates_in.resize(G * static_cast<size_t>(batch));
            // The windows take the block's last frame into the context; a block
            // that fails before its recurrent step gives the earlier one back,
            // so that the stream stays where it was.
            const std::vector<float> context = s->context;
            build_windows(*s, hp, samples + static_cast<size_t>(done) * static_cast<size_t>(hp.frame_samples), n);
            const transcribe_status st = encode_block(*s, *m, batch, n);
            if (st != TRANSCRIBE_STATUS_OK) {
                // Restoring the context is enough here, since the recurrent state does not change
                // until decode_block.
                s->context = context;
                return st;
            }
            const auto t1 = stage_clock::Clock::now();
            // Grown only after the encoder succeeded, so a failed block adds no entries;
            // decode_block then writes its n scores from index done.
            scores.resize(static_cast<size_t>(done + n));
            decode_block(*s, *m, n, scores.data() + done);
            s->encode_us += std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count();
            s->decode_us += stage_clock::us_since(t1);
            // Counted once the block is finished, because vad_reset uses this number as the
            // leading dimension of each dump.
            if (debug::enabled()) s->trace_frames += n;
        }
    } catch (const std::bad_alloc &) {
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::silero_vad
