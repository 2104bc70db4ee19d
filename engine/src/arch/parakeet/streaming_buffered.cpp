// The buffered chunk step: a window of left context, the chunk and its
// look-ahead is cut from the stream's audio, encoded by the ordinary encoder
// with a chunk mask, and only the chunk's own frames are decoded.
#include <algorithm>
#include <cstdio>

#include "arch/parakeet/encoder_graph.h"
#include "arch/parakeet/parakeet_run.h"
#include "arch/parakeet/session_scratch.h"
#include "arch/parakeet/streaming.h"
#include "core/stage_clock.h"
#include "arch/kit/run_guard.h"
#include "arch/kit/out_of_memory.h"
#include "backend/transcribe_backend.h"
#include "core/log.h"
#include "debug/transcribe_debug.h"
#include "runtime/parallel.h"
#include "runtime/session_compute.h"

namespace transcribe::parakeet {

namespace {

using stage_clock::Clock;
using stage_clock::us_since;

// Pushes a dump-name prefix for its lifetime.
struct DumpPrefix {
    // Kept so that the destructor pops exactly when the constructor pushed; a missing or extra pop
    // would shift the names of later dumps.
    bool on;
    DumpPrefix(bool enabled, int32_t chunk) : on(enabled) {
        if (!on) return;
        char p[48];
        std::snprintf(p, sizeof p, "stream.chunk.%d.", chunk);
        debug::push_name_prefix(p);
    }
    ~DumpPrefix() {
        if (on) debug::pop_name_prefix();
    }
};

}  // namespace

// The encoder keeps nothing between calls: continuity comes from the overlapping window and from
// the LSTM state, last token and frame offset in st.decoder. A stop request, a missing front end
// and a bad frame size are checked before a counter changes, so those returns leave the stream as
// it was.
transcribe_status emit_buffered_chunk(ParakeetSession & s, const ParakeetModel & m, int64_t consume, bool final_chunk,
                                      int64_t extra) {
    ParakeetStreamState & st = s.stream;
    BufferedStreamCounters & k = st.counters;
    const ParakeetHParams & hp = m.hp;
    if (kit::stop_asked(s)) return TRANSCRIBE_STATUS_ABORTED;
    if (!m.mel) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet buffered: model has no MelFrontend");
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    // Samples per encoder frame, for example 8 x 160 = 1280. It divides sample counts into frames
    // below, hence the refusal of anything under 1.
    const int64_t F = static_cast<int64_t>(hp.subsampling_factor) * hp.hop_length;
    if (F < 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;

    // 2. Window arithmetic.
    const int64_t Ls = k.left_samples, Cs = k.chunk_samples, Rs = k.right_samples;
    // carry is the look-ahead taken in by the previous chunk but not yet decoded. With a chunk of
    // 20 and a look-ahead of 10, starting from zero counters, consume = 30 gives t = 30, fresh =
    // 20 and carry = 10; the next chunk needs consume = 20 to reach the same split.
    const int64_t t = k.carry + consume;
    int64_t fresh;
    if (!final_chunk) {
        fresh = Cs;
        k.carry = t - Cs;
    } else {
        fresh = t;
        k.carry = 0;
    }
    // Trims the left context so that the window without extra stays within Ls + Cs + Rs. With 100,
    // 20 and 10, left_kept = 100, last_span = 20, fresh = 20 and carry = 10 go over by 20, so
    // left_kept stays 100 and the window is 130. In a final chunk with fresh = 10 and carry = 0
    // nothing is over: left_kept grows to 120 and the window is again 130.
    const int64_t over = std::max<int64_t>(0, k.left_kept + k.last_span - Cs + fresh + k.carry - (Ls + Rs));
    k.left_kept = k.left_kept + k.last_span - over;
    k.last_span = fresh + extra;
    const int64_t total = k.left_kept + fresh + k.carry + extra;

    // 3. Window samples; outside the buffer is silence.
    const int64_t end = k.position + consume + extra;
    const int64_t len = static_cast<int64_t>(st.pcm_buffer.size());
    std::vector<float> window(static_cast<size_t>(std::max<int64_t>(total, 0)), 0.0f);
    for (int64_t i = 0; i < total; ++i) {
        const int64_t j = end - total + i;
        if (j >= 0 && j < len) window[static_cast<size_t>(i)] = st.pcm_buffer[static_cast<size_t>(j)];
    }

    const bool dumps = debug::enabled();
    DumpPrefix prefix(dumps, k.chunk_index);
    if (dumps) {
        const int64_t n = total;
        debug::dump_host_f32("audio_in", window.data(), n, &n, 1, "stream.audio_in");
    }

    // 4. Features.
    auto t0 = Clock::now();
    int32_t n_mels = 0, n_frames = 0;
    transcribe_status rc = m.mel->compute(window.data(), window.size(), st.mel, n_mels, n_frames, 0, 0);
    if (rc != TRANSCRIBE_STATUS_OK) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet buffered: MelFrontend::compute failed (%s)", transcribe_status_string(rc));
        return rc;
    }
    s.mel_us += us_since(t0);

    // 5. Graph over the window.
    st.chunk_graph.forget();
    if (!renew_compute_context(s, size_t(4) << 20)) {
        return kit::oom("parakeet buffered: ggml_init for compute_ctx failed");
    }
    const int32_t valid = static_cast<int32_t>(total / F);
    const BufferedStreamMaskOverride ov{k.left, k.chunk, k.right, valid};
    EncoderBuild b = build_encoder_graph(s.compute_ctx, m.w, hp, n_frames, kv_cast_for(s.kv_type), m.choices, 1,
                                         false, kPreEncodeChunkFrames, &ov);
    if (!b.mel_in || !b.output || !b.graph) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    rc = ensure_session_scheduler(s, m, "parakeet stream: sched_new failed");
    if (rc != TRANSCRIBE_STATUS_OK) return rc;
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, b.graph, "parakeet buffered", __LINE__, n_frames)) {
        return kit::oom("parakeet stream: alloc_graph failed");
    }

    // 6. Inputs.
    ggml_backend_tensor_set(b.mel_in, st.mel.data(), 0, ggml_nbytes(b.mel_in));
    const int32_t T = b.n_frames, D = hp.d_model;
    if (b.pos_in) {
        // scratch serves the positions first and the mask later; this works because the table is
        // uploaded before the next fill.
        st.scratch.assign(static_cast<size_t>(b.n_pos) * D, 0.0f);
        fill_position_table(st.scratch.data(), D, b.n_pos, (b.n_pos - 1) / 2);
        ggml_backend_tensor_set(b.pos_in, st.scratch.data(), 0, ggml_nbytes(b.pos_in));
    }
    if (b.conv_pad_mask_in) {
        std::vector<float> pad(static_cast<size_t>(T), 0.0f);
        std::fill_n(pad.begin(), std::min(valid, T), 1.0f);
        ggml_backend_tensor_set(b.conv_pad_mask_in, pad.data(), 0, ggml_nbytes(b.conv_pad_mask_in));
    }
    if (b.attn_mask_in) {
        st.scratch.assign(static_cast<size_t>(T) * T, 0.0f);
        compute_chunked_limited_with_rc_mask(st.scratch.data(), T, k.left, k.chunk, k.right, valid);
        ggml_backend_tensor_set(b.attn_mask_in, st.scratch.data(), 0, ggml_nbytes(b.attn_mask_in));
    }
    if (b.prompt_in) {
        const transcribe_status pst = set_stream_prompt(s, hp, b.prompt_in, T);
        if (pst != TRANSCRIBE_STATUS_OK) return pst;
    }

    // 7. Compute.
    t0 = Clock::now();
    configure_session_threads(s, s.n_threads);
    const ggml_status cst = ggml_backend_sched_graph_compute(s.sched, b.graph);
    if (cst != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet buffered: sched_graph_compute failed (%d)", static_cast<int>(cst));
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    s.encode_us += us_since(t0);
    const int32_t W = static_cast<int32_t>(b.output->ne[0]);
    const int32_t frames = static_cast<int32_t>(b.output->ne[1]);
    if (frames < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet buffered: encoder produced %d frames", frames);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }

    // 8. The chunk's own frames.
    st.enc_out.resize(static_cast<size_t>(W) * frames);
    ggml_backend_tensor_get(b.output, st.enc_out.data(), 0, st.enc_out.size() * sizeof(float));
    if (dumps) {
        const int64_t shape[2] = {frames, W};
        debug::dump_host_f32("enc_out", st.enc_out.data(), static_cast<int64_t>(st.enc_out.size()), shape, 2,
                             "stream.enc_out");
    }
    // Frames of left context belong to earlier chunks. With F = 1280, left_kept = 12800 and 17
    // frames, skip = 10 and avail = 7; a last_span of 5120 gives n = 4, so frames 10 to 13 are
    // decoded and the last 3, the look-ahead, wait for the next chunk. A final chunk has no
    // successor and takes all 7.
    const int32_t skip = static_cast<int32_t>(k.left_kept / F);
    const int32_t avail = frames - skip;
    const int32_t n = avail < 1 ? 0
                      : final_chunk ? avail
                                    : std::min<int32_t>(avail, static_cast<int32_t>(k.last_span / F));
    if (n > 0) {
        ParakeetStreamingDecoderState & d = st.decoder;
        t0 = Clock::now();
        rc = decode_rnnt_greedy_streaming(m.decoder, st.enc_out.data() + static_cast<size_t>(skip) * W, n, W, d.lstm,
                                          d.last_token, d.frame_offset, decoder_steps(s), s.raw_tokens);
        s.decode_us += us_since(t0);
        if (rc != TRANSCRIBE_STATUS_OK) return rc;
        // Moves after a successful decode and by the decoded frames alone, so token frames
        // continue from chunk to chunk without counting context twice.
        d.frame_offset += n;
    }

    // 9.
    k.position += consume;
    k.chunk_index += 1;
    k.right_included = true;
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::parakeet
