// One gigaam utterance: features, the window plan, one encoder graph per
// window (or one for the whole utterance), the joined encoder output and the
// hand-over to the head's decoder.
#include <algorithm>
#include <cstdio>

#include "arch/gigaam/gigaam.h"
#include "core/stage_clock.h"
#include "arch/kit/run_guard.h"
#include "arch/kit/sample_time.h"
#include "arch/kit/try.h"
#include "arch/kit/session_graph.h"
#include "core/log.h"
#include "debug/transcribe_debug.h"
#include "runtime/session_compute.h"

namespace transcribe::gigaam {

namespace {

using stage_clock::now_us;

// Encodes an utterance and passes the result to decode_and_populate. run computes the mel table
// once, then either encodes it whole or cuts overlapping slices from it along the boundaries of
// plan_windows. Both ways go through encode_mel_slice, which builds, allocates, fills and computes
// a fresh graph and copies its output to host memory before the next graph replaces it. The
// session owns the scratch buffers and the compute context, so its runs must not overlap.
bool usable(const transcribe_session * session) {
    if (!kit::session_of(session, arch)) return false;
    return session->model->backend != nullptr;
}

// Call after the graph has been computed, while its tensors still exist. The block tensors are
// optional and are skipped when null.
void dump_encoder(const EncoderGraph & g) {
    if (!debug::enabled()) return;
    debug::dump_tensor("enc.mel.in", g.mel_in, "encoder.mel");
    debug::dump_tensor("enc.subsample.out", g.subsample_out, "encoder.subsample");
    if (g.block0_after_attn) debug::dump_tensor("enc.block.0.after_attn", g.block0_after_attn, "encoder.block.0");
    if (g.block0_after_conv) debug::dump_tensor("enc.block.0.after_conv", g.block0_after_conv, "encoder.block.0");
    if (g.block0_out) debug::dump_tensor("enc.block.0.out", g.block0_out, "encoder.block.0");
    char name[32];
    if (g.mid_out && g.mid_index >= 0) {
        std::snprintf(name, sizeof name, "enc.block.%d.out", g.mid_index);
        debug::dump_tensor(name, g.mid_out, "encoder.block.mid");
    }
    if (g.last_out) {
        std::snprintf(name, sizeof name, "enc.block.%d.out", g.last_index);
        debug::dump_tensor(name, g.last_out, "encoder.block.last");
    }
    if (g.dump_out) debug::dump_tensor("enc.out", g.dump_out, "encoder.out");
}

}  // namespace

// Returns b + 1 boundaries of b nearly equal cores, or nothing when one pass is enough. If the
// core limit were 100, 250 frames would give b = 349 / 100 = 3 and boundaries 0, 83, 166, 250.
// Rounding b up keeps every core within the limit, and the 64-bit product keeps k * n_enc from
// overflowing.
std::vector<int32_t> plan_windows(int32_t n_enc) {
    if (n_enc <= k_single_pass_frames) return {};
    const int64_t b = (int64_t(n_enc) + k_window_core - 1) / k_window_core;
    std::vector<int32_t> plan;
    for (int64_t k = 0; k <= b; ++k) plan.push_back(static_cast<int32_t>(k * n_enc / b));
    return plan;
}

transcribe_status fresh_compute_ctx(GigaamSession & s) {
    // The pointer refers to the graph in the context about to be replaced, so it is cleared first,
    // even if the new context cannot be had.
    s.last_out = nullptr;
    return kit::fresh_compute_ctx(s, k_compute_ctx_bytes, "gigaam: compute context allocation failed — out of memory.");
}

transcribe_status alloc_encoder_graph(GigaamSession & s, const GigaamModel & m, ggml_cgraph * graph) {
    TRANSCRIBE_TRY(kit::alloc_session_graph(s, m.plan, k_graph_nodes, k_name, "gigaam: ggml_backend_sched_new failed",
                                            graph, __LINE__, "gigaam: encoder graph allocation failed — out of memory."));
    // Set after the call above, which may have created the scheduler.
    configure_session_threads(s, s.n_threads);
    return TRANSCRIBE_STATUS_OK;
}

// Encodes frames mel columns stored band by band, num_mels * frames floats in all. out receives
// out_frames rows of out_width values.
transcribe_status encode_mel_slice(GigaamSession & s, const GigaamModel & m, const float * mel, int32_t frames,
                                   bool dump, std::vector<float> & out, int32_t & out_frames, int32_t & out_width) {
    // 1, 2.
    TRANSCRIBE_TRY(fresh_compute_ctx(s));
    // 3.
    const EncoderGraph g = build_encoder_graph(s.compute_ctx, m.w, m.hp, frames, m.backend_name.c_str(), m.conv_switches, 1,
                                                 false);
    if (!g.mel_in || !g.output || !g.graph) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    // 4.
    const transcribe_status st = alloc_encoder_graph(s, m, g.graph);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // 5.
    ggml_backend_tensor_set(g.mel_in, mel, 0, static_cast<size_t>(m.hp.num_mels) * frames * sizeof(float));
    // Positions count from 0 in each graph, so a window is encoded with positions of its own and
    // not those of the utterance.
    if (g.positions) {
        std::vector<int32_t> pos(static_cast<size_t>(g.positions->ne[0]));
        for (size_t i = 0; i < pos.size(); ++i) pos[i] = static_cast<int32_t>(i);
        ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    }
    // 6.
    const int64_t t0 = now_us();
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "gigaam: graph_compute failed");
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    // Time of this one graph; a windowed run replaces it with the time of the whole loop.
    s.encode_us = now_us() - t0;
    // 7.
    if (dump) dump_encoder(g);
    // 8.
    s.last_out = g.output;
    if (!g.encoded) {
        log_msg(TRANSCRIBE_LOG_ERROR, "gigaam: rnnt.encoded missing");
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    // ne[0] is the fastest dimension, so the values of one frame lie next to each other.
    out_width = static_cast<int32_t>(g.encoded->ne[0]);
    out_frames = static_cast<int32_t>(g.encoded->ne[1]);
    out.resize(static_cast<size_t>(out_width) * static_cast<size_t>(out_frames));
    ggml_backend_tensor_get(g.encoded, out.data(), 0, out.size() * sizeof(float));
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status run(transcribe_session * session, const float * samples, int32_t n_samples,
                      const transcribe_run_params * params) {
    (void)params;  // validated by the engine against the capabilities; nothing to choose here
    // 1.
    if (!usable(session) || !samples || n_samples <= 0) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // The casts rely on usable having matched the session to this architecture.
    auto & s = static_cast<GigaamSession &>(*session);
    const auto & m = static_cast<const GigaamModel &>(*s.model);
    const int32_t M = m.hp.num_mels;
    // 2.
    if (kit::stop_asked(s)) return TRANSCRIBE_STATUS_ABORTED;
    // 3.
    debug::init();
    const int64_t t_mel = now_us();
    int32_t frames = 0;
    transcribe_status st = m.mel.compute(samples, n_samples, s.mel, frames, s.n_threads);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    s.mel_us = now_us() - t_mel;
    if (debug::enabled()) {
        const int64_t shape[2] = {M, frames};
        debug::dump_host_f32("frontend.mel.out", s.mel.data(), int64_t(M) * frames, shape, 2, "frontend.mel");
    }
    if (frames <= 0) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    // 4.
    const int32_t n_enc = ((frames - 1) >> 2) + 1;
    // n_enc is the frame count divided by 4 and rounded up: 998 mel frames give (997 >> 2) + 1 =
    // 250.
    const std::vector<int32_t> plan = plan_windows(n_enc);
    int32_t T = 0, width = 0;
    // 5. One pass.
    if (plan.empty()) {
        st = encode_mel_slice(s, m, s.mel.data(), frames, true, s.enc_out, T, width);
        if (st != TRANSCRIBE_STATUS_OK) return st;
        if (debug::enabled() && m.hp.head_kind == HEAD_RNNT) {
            const int64_t shape[2] = {T, width};
            debug::dump_host_f32("rnnt.encoded", s.enc_out.data(), int64_t(T) * width, shape, 2,
                                 "decoder.rnnt.encoded");
        }
        return decode_and_populate(s, m, s.enc_out.data(), T, width, -1, kit::samples_ms(n_samples, m.caps.sample_rate));
    }
    // 6. Windows: each encodes its core with up to 50 frames of context on
    //    either side and keeps only the core.
    const int64_t t_enc = now_us();
    std::vector<float> joined, window_out;
    const int32_t b = static_cast<int32_t>(plan.size()) - 1;
    for (int32_t j = 0; j < b; ++j) {
        // Asked before each window, so a long utterance can be stopped between graphs.
        if (kit::stop_asked(s)) return TRANSCRIBE_STATUS_ABORTED;
        const int32_t u = plan[static_cast<size_t>(j)], v = plan[static_cast<size_t>(j) + 1];
        // The left context is cut at the start of the utterance. For the core 83 to 166 of 250
        // frames, w = 33, C = 216 - 33 = 183 and L = 732.
        const int32_t w = u > k_window_context ? u - k_window_context : 0;
        const int32_t C = std::min(v + k_window_context, n_enc) - w;
        // A window that reaches the last encoder frame takes the mel frames that remain, because
        // that frame may stand for fewer than four. With 998 mel frames and w = 116, L is 534 and
        // not 4 * 134 = 536, which would read past the band.
        const int32_t L = v + k_window_context > n_enc - 1 ? frames - 4 * w : 4 * C;
        s.slice.resize(static_cast<size_t>(M) * static_cast<size_t>(L));
        for (int32_t band = 0; band < M; ++band) {
            const float * src = s.mel.data() + static_cast<size_t>(band) * frames + 4 * static_cast<size_t>(w);
            std::copy(src, src + L, s.slice.data() + static_cast<size_t>(band) * L);
        }
        st = encode_mel_slice(s, m, s.slice.data(), L, false, window_out, T, width);
        if (st != TRANSCRIBE_STATUS_OK) return st;
        // The copy below picks rows by the expected count; fewer rows would make it read past
        // window_out.
        if (T != C) {
            log_msg(TRANSCRIBE_LOG_ERROR, "gigaam: window %d produced %d frames, expected %d", j, T, C);
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
        // The output width is known only once the first window has been encoded.
        if (j == 0) joined.assign(static_cast<size_t>(n_enc) * static_cast<size_t>(width), 0.0f);
        // Drops the u - w context rows in front and those after the core: the window from 33 gives
        // up its first 50 rows and keeps 83. The cores meet without gap or overlap, so every row
        // of joined is written once.
        std::copy(window_out.begin() + static_cast<std::ptrdiff_t>(u - w) * width,
                  window_out.begin() + static_cast<std::ptrdiff_t>(v - w) * width,
                  joined.begin() + static_cast<std::ptrdiff_t>(u) * width);
    }
    // 7.
    s.encode_us = now_us() - t_enc;
    s.enc_out.swap(joined);
    return decode_and_populate(s, m, s.enc_out.data(), n_enc, width, -1, kit::samples_ms(n_samples, m.caps.sample_rate));
}

}  // namespace transcribe::gigaam
