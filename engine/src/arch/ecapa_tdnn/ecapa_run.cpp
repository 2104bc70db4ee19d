// One language-identification run: features, host im2col and reflect
// indices, the graph, the logits.
#include <algorithm>
#include <new>

#include "arch/ecapa_tdnn/ecapa_tdnn.h"
#include "core/stage_clock.h"
#include "arch/kit/compute_ctx.h"
#include "arch/kit/new_session.h"
#include "arch/kit/run_guard.h"
#include "core/log.h"
#include "debug/transcribe_debug.h"
#include "runtime/parallel.h"
#include "runtime/session_compute.h"

namespace transcribe::ecapa_tdnn {

namespace {

// Takes audio samples to one raw score per language. langid_run computes mel features, turns them
// into host inputs, builds a graph for exactly T frames, and then allocates, fills and computes
// it. The session holds the feature and index buffers and the scheduler, which are reused from run
// to run, while the compute context and graph are renewed for each. Inputs can be written only
// after the graph is allocated, and the frame count is checked before any index is reflected.
constexpr size_t k_compute_ctx_bytes = size_t(4) << 20;

// r(x): reflection about the first and last frame, the edge not repeated.
int32_t reflect(int32_t x, int32_t T) {
    // With T = 10, frame -2 becomes 2 and frame 11 becomes 7. One reflection is enough only while
    // x lies less than T frames outside the range, which langid_run ensures by refusing short
    // inputs.
    if (x < 0) return -x;
    if (x >= T) return 2 * T - 2 - x;
    return x;
}

}  // namespace

// Lays the k frames that one output frame sees side by side in a row, in the tap order that
// build_derived_weights uses for the kernel. For k = 5, d = 1 and p = 2, row 0 holds frames 2, 1,
// 0, 1, 2. Requires p < T.
void build_blk0_im2col(const HParams & hp, const float * frames, int32_t T, std::vector<float> & out) {
    const int32_t M = hp.num_mels, k = hp.kernel_sizes[0], d = hp.dilations[0], p = hp.pad(0);
    const int64_t K0 = hp.k0_cols();
    out.assign(static_cast<size_t>(T) * static_cast<size_t>(K0), 0.0f);
    for (int32_t t = 0; t < T; ++t) {
        for (int32_t j = 0; j < k; ++j) {
            const int32_t src = reflect(t - p + j * d, T);
            std::copy_n(frames + static_cast<size_t>(src) * M, M, out.data() + static_cast<size_t>(t) * K0 + j * M);
        }
    }
}

// A null model or one of another architecture gives an empty table that lives for the whole
// program; otherwise the reference is valid only as long as the model.
const LangidLabels & langid_labels(const transcribe_model * model) {
    static const LangidLabels none;
    const auto * m = dynamic_cast<const Model *>(model);
    return m ? m->labels : none;
}

transcribe_status langid_new_session(transcribe_model * model, transcribe_langid_session ** out) {
    return kit::new_tool_session<Model, Session>(model, out);
}

// The scores are logits without a softmax, so they can be negative and do not sum to 1. They are
// written only after a successful compute; earlier failures leave the caller's vector as it was.
transcribe_status langid_run(transcribe_langid_session * session, const float * samples, int32_t n_samples,
                             std::vector<float> & scores) {
    auto * s = dynamic_cast<Session *>(session);
    if (!s || !samples || n_samples < 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const auto * m = dynamic_cast<const Model *>(s->model);
    if (!m || !m->mel) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const HParams & hp = m->hp;
    // 1.
    if (kit::stop_asked(*s)) return TRANSCRIBE_STATUS_ABORTED;
    // 2.
    debug::init();
    const int32_t threads = s->n_threads > 0 ? s->n_threads : default_n_threads(8);
    try {
        // 3. Features, band-major, then frame by frame.
        const auto t0 = stage_clock::Clock::now();
        int32_t M = 0, T = 0;
        transcribe_status st =
            m->mel->compute(samples, static_cast<size_t>(n_samples), s->mel_band_major, M, T, threads, 0);
        if (st != TRANSCRIBE_STATUS_OK) return st;
        s->mel_frame_major.resize(static_cast<size_t>(M) * T);
        for (int32_t t = 0; t < T; ++t) {
            for (int32_t b = 0; b < M; ++b) {
                // The front end returns all frames of band 0, then band 1 and so on, while the
                // im2col copies whole frames and needs the M bands of a frame next to each other.
                s->mel_frame_major[static_cast<size_t>(t) * M + b] = s->mel_band_major[static_cast<size_t>(b) * T + t];
            }
        }
        s->mel_us = stage_clock::us_since(t0);
        // 4.
        if (kit::stop_asked(*s)) return TRANSCRIBE_STATUS_ABORTED;
        // 5.
        if (debug::enabled()) {
            const int64_t shape[2] = {T, M};
            debug::dump_host_f32("fe.mel", s->mel_frame_major.data(), static_cast<int64_t>(T) * M, shape, 2,
                                 "frontend");
        }
        // 6. Reflection needs more frames than its padding.
        for (int stage = 0; stage < 4; ++stage) {
            // A padding of p reads frame p, which exists only when T > p. Stage 4 has kernel 1 and
            // is not padded, so four stages suffice.
            if (hp.pad(stage) >= T) {
                log_msg(TRANSCRIBE_LOG_ERROR, "%s run: T=%d is too short for reflect padding %d", k_name, T,
                        hp.pad(stage));
                return TRANSCRIBE_STATUS_INPUT_TOO_SHORT;
            }
        }
        // 7, 8. Host inputs.
        build_blk0_im2col(hp, s->mel_frame_major.data(), T, s->im2col);
        for (int b = 0; b < 3; ++b) {
            const int32_t p = hp.pad(b + 1);
            std::vector<int32_t> & idx = s->reflect_idx[b];
            idx.clear();
            // For p = 2 and T = 5 the three loops give 2 1, 0 1 2 3 4 and 3 2: T + 2 p entries,
            // the length of the graph's index tensor.
            for (int32_t i = p; i >= 1; --i) idx.push_back(i);
            for (int32_t i = 0; i < T; ++i) idx.push_back(i);
            for (int32_t i = T - 2; i >= T - 1 - p; --i) idx.push_back(i);
        }
        // 9, 10. A fresh compute context and graph.
        if (!kit::renew_compute_ctx(*s, k_compute_ctx_bytes)) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s run: compute context allocation failed", k_name);
            return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        }
        const Graph g = build_graph(s->compute_ctx, *m, T);
        // 11. Scheduler (kept between runs) and allocation.
        if (!s->sched && !ensure_session_sched(*s, m->plan, k_graph_nodes, k_name,
                                               "ecapa_tdnn run: scheduler allocation failed")) {
            return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        }
        configure_session_threads(*s, threads);
        // The scheduler outlives the run, so its assignments for the previous graph are dropped
        // before the new one is allocated.
        ggml_backend_sched_reset(s->sched);
        if (!alloc_sched_graph(s->sched, g.graph, k_name, __LINE__, T)) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s run: graph allocation failed", k_name);
            return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        }
        // 12. Inputs and compute.
        const auto t1 = stage_clock::Clock::now();
        // The input tensors have no memory until the graph is allocated, so the copies have to
        // wait until here.
        ggml_backend_tensor_set(g.im2col, s->im2col.data(), 0, ggml_nbytes(g.im2col));
        for (int b = 0; b < 3; ++b) {
            ggml_backend_tensor_set(g.reflect_idx[b], s->reflect_idx[b].data(), 0, ggml_nbytes(g.reflect_idx[b]));
        }
        const ggml_status gs = ggml_backend_sched_graph_compute(s->sched, g.graph);
        if (gs != GGML_STATUS_SUCCESS) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s run: graph compute failed (%d)", k_name, static_cast<int>(gs));
            return TRANSCRIBE_STATUS_BACKEND_ERROR;
        }
        s->encode_us = stage_clock::us_since(t1);
        // 13. The L logits, in label order.
        scores.assign(static_cast<size_t>(hp.n_labels), 0.0f);
        ggml_backend_tensor_get(g.logits, scores.data(), 0, scores.size() * sizeof(float));
        // 14. Dumps.
        for (const auto & [t, stage] : g.dumps) debug::dump_tensor(ggml_get_name(t), t, stage);
    } catch (const std::bad_alloc &) {
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::ecapa_tdnn
