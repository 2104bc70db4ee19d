// voxtral_realtime live streams: the processing pass that turns the audio
// received so far into more transcript (mel frames of the new audio, the
// chunked convolution front and encoder with its key-value ring, then the
// decoder one position per new audio token), and the stream operations of
// the operation table around it.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "arch/kit/sample_time.h"
#include "core/stage_clock.h"
#include "core/log.h"
#include "core/stop_asked.h"
#include "core/switches.h"
#include "debug/transcribe_debug.h"
#include "runtime/session_compute.h"

namespace transcribe::voxtral_realtime {

namespace {

using stage_clock::now_us;

// All samples received since the stream began. Trimming moves samples from the second term to the
// first, so the sum changes only when audio is fed.
int64_t total_samples(const Session & s) { return s.pcm_dropped + static_cast<int64_t>(s.stream_pcm.size()); }

// Every field of the stream state to its begin value (the convolution caches
// zero-filled, or left empty).
void reset_state(Session & s, const Model & m, bool fill_caches) {
    s.stream_pcm.clear();
    s.stream_pcm_at_last_pass = 0;
    s.pcm_dropped = 0;
    // ring_base is the encoder position held in ring slot 0 and enc_frames_done the position of
    // the next frame. Throughout the stream, ring_base + ring_write_slot equals enc_frames_done.
    s.ring_write_slot = s.ring_base = s.enc_frames_done = 0;
    s.conv0_cache.clear();
    s.conv1_cache.clear();
    // The caches hold what precedes the next chunk: two mel frames for the first convolution and
    // one row of width enc_d_model for the second. Zeros stand in for the frames before the start.
    // stream_reset passes false, since no chunk follows until the next begin.
    if (fill_caches) {
        s.conv0_cache.assign(static_cast<size_t>(2 * m.hp.enc_num_mel_bins), 0.0f);
        s.conv1_cache.assign(static_cast<size_t>(m.hp.enc_d_model), 0.0f);
    }
    s.mel_frames_done = 0;
    s.stream_embeds.clear();
    // embeds_base is the position of the first embedding still in stream_embeds, while n_embeds
    // counts all that were ever produced.
    s.embeds_base = s.n_embeds = 0;
    s.prefilled = false;
    s.dec_pos = s.last_token = 0;
    s.eos_seen = false;
    s.generated.clear();
    // -1 means no cap; the final pass sets the real value.
    s.final_token_cap = -1;
}

// The most encoder frames one chunk graph takes: a multiple of the
// projector's downsample factor.
int32_t encoder_chunk_frames(const HParams & hp) {
    const int32_t ds = hp.proj_downsample_factor;
    // Rounds the limit down to a multiple of the factor, but never below the factor itself: a
    // limit of 50 gives 48 for a factor of 4, and 64 for a factor of 64, where rounding down would
    // give 0.
    return std::max(ds, k_max_encoder_chunk - k_max_encoder_chunk % ds);
}

// The shared checks of stream_validate and stream_begin; the chosen delay
// and step.
transcribe_status check_stream(const Session & s, const transcribe_stream_params * stream, int32_t & delay,
                               int32_t & step_ms) {
    if (!s.model) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const auto & m = static_cast<const Model &>(*s.model);
    if (m.plan.backends.empty()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const void * ext = stream ? stream->ext : nullptr;
    // The extension is cast to its concrete type further down, so its kind is checked before a
    // field is read.
    const transcribe_status st = transcribe_ext_check(ext, TRANSCRIBE_EXT_KIND_VRST, 24);
    if (st) return st;
    delay = m.hp.time_default_num_delay_tokens;
    step_ms = 1000;
    if (ext) {
        const auto * e = static_cast<const transcribe_voxtral_realtime_stream_ext *>(ext);
        const int32_t d = e->num_delay_tokens;
        // -1 keeps the default in either field. Otherwise the delay must be 30 or from 1 to 15. A
        // step of 0 is allowed and makes each feed run a pass.
        if (!(d == -1 || d == 30 || (d >= 1 && d <= 15)) || e->step_ms < -1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
        if (d != -1) delay = d;
        if (e->step_ms != -1) step_ms = e->step_ms;
    }
    // The stream's decoder attends to the last decoder.sliding_window
    // positions; without any it would attend to nothing.
    if (m.hp.dec_sliding_window < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime stream: decoder.sliding_window must be positive for streaming");
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    // The prompt is the left padding, the delay and one more token, prefilled
    // at once into the decoder cache that stream_begin makes ready; a delay
    // from the file may leave it empty or longer than that cache.
    const int64_t prompt = static_cast<int64_t>(m.sp.n_left_pad) + delay + 1;
    // stream_begin replaces the cache only when it is smaller than the window, so the larger of
    // the two is the size the stream will have.
    const int32_t cache = std::max(s.dec_kv.n_ctx, m.hp.dec_sliding_window);
    if (prompt < 1 || prompt > cache) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "voxtral_realtime stream: a delay of %d audio tokens gives a %lld-token prompt; the decoder cache "
                "holds 1 to %d",
                delay, static_cast<long long>(prompt), cache);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    return TRANSCRIBE_STATUS_OK;
}

// Fills the caller's update, which may be null. A final update always reports changed text and
// counts all received audio as committed; otherwise the committed time comes from the session.
void fill_update(const Session & s, const Model & m, bool changed, bool final, transcribe_stream_update * u) {
    if (!u) return;
    const int64_t audio_ms = kit::samples_ms(total_samples(s), m.hp.sample_rate);
    u->text_changed = changed || final ? 1 : 0;
    u->revision = s.stream_revision;
    u->audio_ms = audio_ms;
    u->committed_ms = final ? audio_ms : s.stream_committed_us / 1000;
    u->pending_ms = 0;
}

}  // namespace

// Places one graph, sets its inputs and computes it. The inputs come through a callback because
// the tensors have memory only after allocation. The callback runs before this returns, so it may
// capture local variables by reference. The measured time covers the compute alone and is written
// even when that fails.
transcribe_status stream_run_graph(Session & s, const Model & m, ggml_cgraph * graph,
                                   const std::function<void()> & set_inputs, int64_t * compute_us) {
    if (!ensure_session_sched(s, m.plan, 16384, k_tag)) return TRANSCRIBE_STATUS_BACKEND_ERROR;
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, graph, k_tag, 1305, -1)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime: stream graph allocation failed — out of memory.");
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    set_inputs();
    configure_session_threads(s, s.n_threads);
    const int64_t t0 = now_us();
    const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, graph);
    if (compute_us) *compute_us = now_us() - t0;
    if (cs != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime: stream graph compute failed (%d)", static_cast<int>(cs));
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    return TRANSCRIBE_STATUS_OK;
}

// Replaces the session's result with a single segment holding the whole transcript, so repeated
// calls in a stream do not pile up segments.
void publish_stream_text(Session & s, const std::string & text, int64_t end_ms) {
    s.full_text = text;
    s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
    s.has_result = true;
    transcribe_session::SegmentEntry seg;
    seg.text = text;
    seg.t1_ms = end_ms;
    s.segments.assign(1, seg);
}

// One pass over the audio received so far; F marks the last one, which also adds the closing
// silence. Each stage records its progress in the session once its work has succeeded, so a later
// pass goes on from there. Too little audio is no error: the pass returns OK early and publishes
// nothing.
transcribe_status stream_process(Session & s, const Model & m, bool F, bool * changed) {
    if (changed) *changed = false;
    const bool dumps = debug::enabled();
    // Kept to tell at the end whether the pass changed the transcript.
    const std::string before = s.full_text;
    if (!m.mel) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (!F && s.stream_pcm.empty()) return TRANSCRIBE_STATUS_OK;
    const HParams & hp = m.hp;
    const int64_t L = m.sp.n_left_pad, T = hp.token_samples(), hop = hp.hop_length;
    const int32_t D = s.stream_delay_tokens, P = m.sp.n_left_pad + D + 1, ds = hp.proj_downsample_factor;
    const int32_t H = hp.dec_hidden, M = hp.enc_num_mel_bins, d = hp.enc_d_model;

    // 1. The window of padded signal this pass computes mel frames for.
    const int64_t total = total_samples(s);
    // The window begins up to four frames before the first new one, and those frames are computed
    // again and skipped through c0. With 100 frames done it starts at 96 and c0 is 4; with 2 done
    // it starts at 0.
    const int32_t start_frame = std::max(s.mel_frames_done, 4) - 4;
    const int64_t start = static_cast<int64_t>(start_frame) * hop;
    // Positions count from the start of the left padding. The last pass rounds the audio up to a
    // whole token and adds the same padding as forward_buffer; other passes end at the last
    // received sample. With T = 1000 and 2500 samples, the final pass counts 3000 before the
    // padding.
    const int64_t end = F ? (total + T - 1) / T * T + (L + D + k_tail_tokens) * T : total + L * T;
    if (end <= start) return TRANSCRIBE_STATUS_OK;
    std::vector<float> buf(static_cast<size_t>(end - start), 0.0f);
    for (int64_t i = 0; i < static_cast<int64_t>(s.stream_pcm.size()); ++i) {
        // Maps a retained sample to its place in the window. With L * T = 8000, 500 samples
        // dropped and a start of 8600, sample 100 lands at 0 and earlier ones are skipped.
        const int64_t at = L * T + s.pcm_dropped + i - start;
        if (at >= 0 && at < end - start) buf[static_cast<size_t>(at)] = s.stream_pcm[static_cast<size_t>(i)];
    }
    // Samples before the window are not needed again, since the count of finished frames only
    // grows and the start never moves back. They are dropped after the copy above, so this pass is
    // not affected, and pcm_dropped rises by the same amount to keep later positions right.
    if (start > L * T + s.pcm_dropped) {
        const int64_t drop = std::min<int64_t>(start - L * T - s.pcm_dropped, static_cast<int64_t>(s.stream_pcm.size()));
        s.stream_pcm.erase(s.stream_pcm.begin(), s.stream_pcm.begin() + static_cast<ptrdiff_t>(drop));
        s.pcm_dropped += drop;
    }
    const int64_t t_mel = now_us();
    int32_t bins = 0, frames = 0;
    transcribe_status st = m.mel->compute(buf.data(), buf.size(), s.mel, bins, frames, s.n_threads, 0);
    if (st) return st;
    s.mel_stage_us += now_us() - t_mel;
    if (bins != M) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;

    // 2. Frames usable now: all of them at the end, else those whose whole
    // analysis window lies in the received audio.
    int64_t t;
    if (F) {
        t = static_cast<int64_t>(frames) + start_frame;
        // The number of audio tokens the whole padded signal yields, which bounds the decoder in
        // the final pass.
        s.final_token_cap = conv_frames(static_cast<int32_t>(t)) / ds;
    } else {
        // With end = 8000, a hop of 160 and a window of 400, 7600 / 160 gives 47, so 48 frames are
        // usable; the last one covers samples 7520 to 7920. Later frames would take in audio that
        // has not arrived yet.
        t = std::min<int64_t>(static_cast<int64_t>(frames) + start_frame,
                              std::max<int64_t>((end - hp.win_length) / hop, -1) + 1);
    }
    if (t < 5) return TRANSCRIBE_STATUS_OK;
    // The convolution front halves the frames and the projector joins ds of the results, so only
    // multiples of 2 * ds make whole tokens. With ds = 4, 21 new frames give 16, which become 8
    // encoder frames and 2 tokens. The other 5 wait for the next pass.
    const int32_t n_new = static_cast<int32_t>((t - s.mel_frames_done) / (2 * ds)) * 2 * ds;

    if (n_new >= 1) {
        // A stop is taken here, before the pass takes its frames: once the
        // convolution front has consumed them, the encoder chunks run to the
        // end, else the frames not yet encoded would be lost to the stream.
        if (stop_asked(s)) return TRANSCRIBE_STATUS_ABORTED;
        // 3. Convolution front over the new frames.
        const int32_t first = s.enc_frames_done, c0 = s.mel_frames_done - start_frame;
        const int64_t t_conv = now_us();
        if (!new_compute_ctx(s, 64)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        EmbedderChunkGraph eg = build_embedder_chunk_graph(s.compute_ctx, m.w, hp, n_new);
        if (!eg.graph || !eg.out) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        // As in forward_buffer, the mel values go from one row per bin to one row per frame, here
        // starting at column c0.
        std::vector<float> chunk(static_cast<size_t>(n_new) * M);
        for (int32_t j = 0; j < n_new; ++j)
            for (int32_t b = 0; b < M; ++b)
                chunk[static_cast<size_t>(j) * M + b] = s.mel[static_cast<size_t>(b) * frames + c0 + j];
        st = stream_run_graph(s, m, eg.graph, [&] {
            ggml_backend_tensor_set(eg.mel_in, chunk.data(), 0, chunk.size() * sizeof(float));
            ggml_backend_tensor_set(eg.conv0_cache_in, s.conv0_cache.data(), 0, s.conv0_cache.size() * sizeof(float));
            ggml_backend_tensor_set(eg.conv1_cache_in, s.conv1_cache.data(), 0, s.conv1_cache.size() * sizeof(float));
        }, nullptr);
        // A failure here leaves the caches and mel_frames_done as they were, so the same frames
        // are still due in the next pass.
        if (st) return st;
        std::vector<float> conv(static_cast<size_t>(eg.n_out) * d);
        ggml_backend_tensor_get(eg.out, conv.data(), 0, conv.size() * sizeof(float));
        // The last two mel frames become the left context of the next chunk. At least two are
        // present, because n_new is a positive multiple of 2 * ds.
        std::copy(chunk.end() - 2 * M, chunk.end(), s.conv0_cache.begin());
        ggml_backend_tensor_get(eg.conv1_cache_next, s.conv1_cache.data(), 0, s.conv1_cache.size() * sizeof(float));
        s.mel_frames_done += n_new;
        s.conv_us += now_us() - t_conv;

        // 4. Encoder in chunks against the ring.
        const int64_t t_enc = now_us();
        const int32_t C = s.enc_ring.n_ctx, W = hp.enc_sliding_window;
        const int32_t max_chunk = encoder_chunk_frames(hp);
        // A multiple of ds, like max_chunk, so each chunk taken below is one too and projects to
        // whole tokens.
        int32_t remaining = n_new / 2;
        while (remaining >= 1) {
            const int32_t n = std::min(remaining, max_chunk);
            // When the chunk does not fit, the last W frames move to the front and the base rises
            // by the number given up. With C = 1000, W = 750, 960 slots written and a chunk of 48,
            // 750 are kept, the base rises by 210 and writing goes on at slot 750. stream_begin
            // makes the ring large enough for a window and a chunk, so the chunk then fits.
            if (s.ring_write_slot + n > C) {
                const int32_t keep = std::min(W, s.ring_write_slot);
                compact_enc_ring(s, m, keep, s.ring_write_slot);
                s.ring_base += s.ring_write_slot - keep;
                s.ring_write_slot = keep;
            }
            const int32_t pos0 = s.enc_frames_done;
            if (!new_compute_ctx(s, 256)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
            // The chunk's first frame sees W frames including itself, and later frames see none
            // older. With W = 750, 800 slots written and a chunk of 48, reading starts at slot 51
            // and spans 797 slots.
            const int32_t read_start = std::max(s.ring_write_slot - W + 1, 0);
            const int32_t read_len = s.ring_write_slot + n - read_start;
            EncoderChunkGraph cg = build_encoder_chunk_graph(s.compute_ctx, m.w, hp, s.enc_ring, n, s.ring_write_slot,
                                                             read_start, read_len, s.enc_flash);
            if (!cg.graph || !cg.proj_out) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
            std::vector<int32_t> positions(static_cast<size_t>(n));
            for (int32_t i = 0; i < n; ++i) positions[static_cast<size_t>(i)] = pos0 + i;
            std::vector<ggml_fp16_t> mask;
            // The mask compares absolute encoder positions. Since slot 0 moves when the ring is
            // compacted, the first column's position is the base plus the slot, not the slot
            // alone.
            fill_sliding_mask(mask, n, read_len, pos0, static_cast<int64_t>(s.ring_base) + read_start, W);
            int64_t compute_us = 0;
            st = stream_run_graph(s, m, cg.graph, [&] {
                // conv holds only this pass's frames, so the absolute position is taken relative
                // to the pass's first frame.
                ggml_backend_tensor_set(cg.embed_in, conv.data() + static_cast<size_t>(pos0 - first) * d, 0,
                                        static_cast<size_t>(n) * d * sizeof(float));
                ggml_backend_tensor_set(cg.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
                ggml_backend_tensor_set(cg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
            }, &compute_us);
            if (st) return st;
            s.enc_compute_us += compute_us;
            const size_t old = s.stream_embeds.size();
            s.stream_embeds.resize(old + static_cast<size_t>(cg.n_tokens) * H);
            ggml_backend_tensor_get(cg.proj_out, s.stream_embeds.data() + old, 0,
                                    static_cast<size_t>(cg.n_tokens) * H * sizeof(float));
            // Progress moves on only after the embeddings have been copied out. The ring slot and
            // the frame count must rise together, or the mask above would no longer match the
            // ring's contents.
            s.ring_write_slot += n;
            s.enc_frames_done += n;
            s.n_embeds += cg.n_tokens;
            remaining -= n;
        }
        s.enc_us += now_us() - t_enc;
    }

    // 5. Decoder: the prefix once, then one position per new embedding.
    const int64_t t_dec = now_us();
    const int32_t V = hp.dec_vocab_size;
    // The prompt covers the left padding and the delay, so the prefill waits until P embeddings
    // exist. Until then a pass runs the encoder only.
    if (!s.prefilled && s.n_embeds >= P) {
        if (stop_asked(s)) return TRANSCRIBE_STATUS_ABORTED;
        ggml_backend_buffer_clear(s.dec_kv.buffer, 0);
        s.dec_kv.n_past = s.dec_kv.n_aux = 0;
        std::vector<int32_t> tokens(static_cast<size_t>(P), m.sp.streaming_pad);
        tokens[0] = m.sp.bos;
        if (!new_compute_ctx(s, 64)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        PrefillGraph pg = build_prefill_graph(s.compute_ctx, m.w, hp, s.dec_kv, s.ada_scales, P, s.dec_flash, false);
        if (!pg.graph || !pg.logits) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        std::vector<int32_t> positions(static_cast<size_t>(P));
        for (int32_t i = 0; i < P; ++i) positions[static_cast<size_t>(i)] = i;
        std::vector<ggml_fp16_t> mask;
        fill_sliding_mask(mask, P, P, 0, 0, P);
        st = stream_run_graph(s, m, pg.graph, [&] {
            ggml_backend_tensor_set(pg.ids, tokens.data(), 0, tokens.size() * sizeof(int32_t));
            // Nothing has been erased from stream_embeds before the prefill, because dec_pos is
            // still 0, so its first P rows belong to positions 0 to P - 1.
            ggml_backend_tensor_set(pg.audio, s.stream_embeds.data(), 0, static_cast<size_t>(P) * H * sizeof(float));
            ggml_backend_tensor_set(pg.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
            ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        }, nullptr);
        if (st) return st;
        s.dec_kv.n_past = s.dec_kv.n_aux = P;
        std::vector<float> logits(static_cast<size_t>(V));
        ggml_backend_tensor_get(pg.logits, logits.data(), 0, logits.size() * sizeof(float));
        if (dumps) s.logits_raw = logits;
        // max_element returns the first of equal values, the same choice first_max makes in the
        // offline run.
        const int32_t tok = static_cast<int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
        s.generated.push_back(tok);
        s.last_token = tok;
        s.dec_pos = P;
        // Set last, so a prefill that was stopped or failed is done again from the start in the
        // next pass.
        s.prefilled = true;
    }
    if (s.prefilled && !s.eos_seen && s.dec_pos < s.n_embeds) {
        const int32_t n_kv = s.dec_kv.n_ctx;
        if (!new_compute_ctx(s, 64)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        // Built for the whole cache, not for the number of audio positions as offline: the length
        // of a stream is unknown and the slots are used in rotation.
        StepGraph g = build_step_graph(s.compute_ctx, m.w, hp, s.dec_kv, s.ada_scales, n_kv, s.dec_flash);
        if (!g.graph || !g.argmax) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        if (!ensure_session_sched(s, m.plan, 16384, k_tag)) return TRANSCRIBE_STATUS_BACKEND_ERROR;
        ggml_backend_sched_reset(s.sched);
        // Placed once for all steps of the pass. Going through stream_run_graph would allocate the
        // same graph again for each token.
        if (!alloc_sched_graph(s.sched, g.graph, k_tag, 1741, -1)) {
            log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime: stream step graph allocation failed — out of memory.");
            return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        }
        configure_session_threads(s, s.n_threads);
        // The final pass does not decode past the tokens the padded signal yields, even if more
        // embeddings exist.
        const int32_t limit = F && s.final_token_cap >= 0 ? std::min(s.final_token_cap, s.n_embeds) : s.n_embeds;
        const int32_t stop = std::min(hp.dec_max_position_embeddings, limit);
        const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f), ninf = ggml_fp32_to_fp16(-INFINITY);
        std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv));
        while (s.dec_pos < stop && !s.eos_seen) {
            if (stop_asked(s)) return TRANSCRIBE_STATUS_ABORTED;
            const int32_t pos = s.dec_pos;
            // The cache works as a ring: once it is full, a new position takes the slot of the
            // oldest one.
            const int64_t slot = pos % n_kv;
            std::fill(mask.begin(), mask.end(), ninf);
            // Rebuilt at each step because slots also close when they leave the window. With a
            // window of 100, 128 slots and position 130, positions 31 to 130 are open, which are
            // slots 31 to 127 and 0 to 2. The cache is at least as long as the window, so no two
            // open positions share a slot.
            for (int32_t i = std::max(pos - hp.dec_sliding_window, -1) + 1; i <= pos; ++i) mask[static_cast<size_t>(i % n_kv)] = zero;
            ggml_backend_tensor_set(g.id, &s.last_token, 0, sizeof(int32_t));
            // Rows of consumed embeddings have been erased, so the position is taken relative to
            // the first row still held.
            ggml_backend_tensor_set(g.audio, s.stream_embeds.data() + static_cast<size_t>(pos - s.embeds_base) * H, 0,
                                    static_cast<size_t>(H) * sizeof(float));
            ggml_backend_tensor_set(g.position, &pos, 0, sizeof pos);
            ggml_backend_tensor_set(g.kv_idx, &slot, 0, sizeof slot);
            ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
            if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
                return TRANSCRIBE_STATUS_BACKEND_ERROR;
            }
            // The same position that the offline dump writes as gen8. The logits must be read now,
            // since the next step overwrites them.
            if (dumps && pos == P + 7) {
                s.logits_gen8.resize(static_cast<size_t>(V));
                ggml_backend_tensor_get(g.logits, s.logits_gen8.data(), 0, s.logits_gen8.size() * sizeof(float));
            }
            int32_t tok = 0;
            ggml_backend_tensor_get(g.argmax, &tok, 0, sizeof tok);
            s.last_token = tok;
            // Token and position advance together after each step, so a stop between two steps
            // lets the next pass go on with the following position.
            s.dec_pos += 1;
            // The count stops growing at the cache size, and n_aux is the slot the next step
            // writes. With 128 slots, after position 130 they are 128 and 3.
            s.dec_kv.n_past = std::min(n_kv, s.dec_pos + 1);
            s.dec_kv.n_aux = s.dec_pos % n_kv;
            // The end token is not stored. eos_seen stays set until the stream is reset or begun
            // again, so later passes skip the decoder.
            if (tok == m.sp.eos) {
                s.eos_seen = true;
                break;
            }
            s.generated.push_back(tok);
        }
        // Warns only if the context limit, not the end of the audio, stopped the decoder. The flag
        // keeps the warning from being repeated in later passes.
        if (hp.dec_max_position_embeddings < limit && !s.eos_seen && s.dec_pos >= hp.dec_max_position_embeddings &&
            !s.output_truncated) {
            s.output_truncated = true;
            log_msg(TRANSCRIBE_LOG_WARN,
                    "voxtral_realtime: output truncated at the %d-token context cap before end-of-stream; transcript "
                    "may be incomplete.",
                    hp.dec_max_position_embeddings);
        }
    }
    s.dec_us += now_us() - t_dec;

    // 6. Embeddings the decoder has consumed are not needed again.
    if (!dumps && s.dec_pos > s.embeds_base) {
        s.stream_embeds.erase(s.stream_embeds.begin(),
                              s.stream_embeds.begin() + static_cast<ptrdiff_t>(s.dec_pos - s.embeds_base) * H);
        s.embeds_base = s.dec_pos;
    }

    // The overhead is the encoder stage's time outside the graph compute: compacting the ring,
    // building and allocating graphs, and copying data.
    if (F && switches::voxtral_realtime_stream_timing.on()) {
        const double mel = s.mel_stage_us / 1000.0, cv = s.conv_us / 1000.0, enc = s.enc_us / 1000.0;
        const double cmp = s.enc_compute_us / 1000.0, dec = s.dec_us / 1000.0, sum = mel + cv + enc + dec;
        auto pct = [&](double v) { return sum > 0 ? v * 100.0 / sum : 0.0; };
        log_msg(TRANSCRIBE_LOG_DEBUG,
                "[stream-timing] mel=%.0fms (%.1f%%)  conv=%.0fms (%.1f%%)  enc=%.0fms (%.1f%%) [compute=%.0f "
                "overhead=%.0f]  dec=%.0fms (%.1f%%)  sum=%.0fms",
                mel, pct(mel), cv, pct(cv), enc, pct(enc), cmp, enc - cmp, dec, pct(dec), sum);
        log_msg(TRANSCRIBE_LOG_DEBUG, "[stream-mem] retained PCM=%zu samples (%.1fs)  audio-embeds=%zu frames  (vs %d total tokens)",
                s.stream_pcm.size(), hp.sample_rate > 0 ? static_cast<double>(s.stream_pcm.size()) / hp.sample_rate : 0.0,
                s.stream_embeds.size() / static_cast<size_t>(H), s.n_embeds);
    }
    if (F && dumps) {
        if (s.n_embeds >= 1) {
            const int64_t shape[2] = {H, s.n_embeds};
            debug::dump_host_f32("proj.out", s.stream_embeds.data(), static_cast<int64_t>(s.stream_embeds.size()), shape, 2,
                                 "proj");
        }
        const int64_t vshape[1] = {V};
        if (!s.logits_raw.empty()) debug::dump_host_f32("stream.logits_raw", s.logits_raw.data(), V, vshape, 1, "stream");
        if (!s.logits_gen8.empty()) {
            debug::dump_host_f32("stream.logits_raw.gen8", s.logits_gen8.data(), V, vshape, 1, "stream");
        }
    }

    // 7. Publish the whole transcript so far.
    const std::string text = detok_generated(m, s.generated);
    publish_stream_text(s, text, kit::samples_ms(total, hp.sample_rate));
    // The final pass always counts as a change, even when the text is the same.
    if (changed) *changed = F || text != before;
    return TRANSCRIBE_STATUS_OK;
}

bool accepts_ext_kind(const transcribe_model * model, transcribe_ext_slot slot, uint32_t kind) {
    (void)model;
    return slot == TRANSCRIBE_EXT_SLOT_STREAM && kind == TRANSCRIBE_EXT_KIND_VRST;
}

// Runs the same checks as stream_begin and discards the chosen delay and step. It changes nothing
// in the session.
transcribe_status stream_validate(const transcribe_session * session, const transcribe_run_params * params,
                                  const transcribe_stream_params * stream) {
    (void)params;
    if (!session) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    int32_t delay = 0, step = 0;
    return check_stream(static_cast<const Session &>(*session), stream, delay, step);
}

// Prepares the session for a new stream: state, encoder ring, decoder cache and delay
// conditioning. These must all be ready before the first feed, because stream_process uses them
// without creating them.
transcribe_status stream_begin(transcribe_session * session, const transcribe_run_params * params,
                               const transcribe_stream_params * stream) {
    (void)params;
    if (!session) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto & s = static_cast<Session &>(*session);
    int32_t delay = 0, step = 0;
    transcribe_status st = check_stream(s, stream, delay, step);
    if (st) return st;
    const auto & m = static_cast<const Model &>(*s.model);
    const HParams & hp = m.hp;
    // Comes after the checks, so a refused begin leaves the session's stream state as it was.
    reset_state(s, m, true);
    s.mel_stage_us = s.conv_us = s.enc_us = s.enc_compute_us = s.dec_us = 0;
    s.stream_delay_tokens = delay;
    s.stream_step_ms = step;
    s.enc_ring.free();
    // When the ring is full it keeps the last window of frames and writes the
    // next chunk after them: it must hold a window and a chunk.
    const int64_t ring = std::max<int64_t>(k_ring_positions, static_cast<int64_t>(hp.enc_sliding_window) +
                                                                 encoder_chunk_frames(hp));
    // The size is worked out in 64 bits and tested before it is narrowed, as a large window from
    // the model file could exceed 32 bits.
    if (ring > INT32_MAX ||
        !causal_lm::kv_init(s.enc_ring, m.plan.primary, static_cast<int32_t>(ring), hp.enc_n_heads, hp.enc_head_dim,
                            hp.enc_n_layers, GGML_TYPE_F32)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime stream_begin: encoder KV cache allocation failed — out of memory.");
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    ggml_backend_buffer_clear(s.enc_ring.buffer, 0);
    // The cache is shared with offline runs. A larger one left by such a run is kept and just
    // gives the ring more slots; the mask still limits attention to the window.
    if (s.dec_kv.n_ctx < hp.dec_sliding_window) {
        s.dec_kv.free();
        if (!causal_lm::kv_init(s.dec_kv, m.plan.primary, hp.dec_sliding_window, hp.dec_n_kv_heads, hp.dec_head_dim,
                                hp.dec_n_layers, s.kv_type == TRANSCRIBE_KV_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16)) {
            log_msg(TRANSCRIBE_LOG_ERROR,
                    "voxtral_realtime stream_begin: decoder KV cache allocation failed — out of memory.");
            return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        }
    }
    ggml_backend_buffer_clear(s.dec_kv.buffer, 0);
    s.dec_kv.n_past = s.dec_kv.n_aux = 0;
    // The conditioning depends on the delay, and the decoder graphs of the passes take its result,
    // so it is computed again for each stream.
    if ((st = compute_ada_scales(s, m, delay))) return st;
    debug::init();
    return TRANSCRIBE_STATUS_OK;
}

// Adds the samples and runs a pass once a full step of new audio has gathered. The update is
// filled either way, so the caller sees the audio time advance even when no pass ran.
transcribe_status stream_feed(transcribe_session * session, const float * samples, int32_t n_samples,
                              transcribe_stream_update * update) {
    if (!session || !session->model) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto & s = static_cast<Session &>(*session);
    const auto & m = static_cast<const Model &>(*s.model);
    if (m.plan.backends.empty()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // Tested before the samples are added, so audio handed to a call that is stopped here is not
    // taken in.
    if (stop_asked(s)) return TRANSCRIBE_STATUS_ABORTED;
    // A null pointer or a count below one adds nothing, but the step test below still runs.
    if (samples && n_samples >= 1) s.stream_pcm.insert(s.stream_pcm.end(), samples, samples + n_samples);
    const int32_t rate = m.hp.sample_rate;
    s.stream_audio_us = rate > 0 ? total_samples(s) * 1000000 / rate : 0;
    bool changed = false;
    const int64_t need = static_cast<int64_t>(rate) * s.stream_step_ms / 1000;
    // Both sides count samples still held, after trimming. If the last pass left 3000 and a step
    // is 16000 samples, the next pass runs when 19000 are held.
    if (static_cast<int64_t>(s.stream_pcm.size()) - s.stream_pcm_at_last_pass >= need) {
        const transcribe_status st = stream_process(s, m, false, &changed);
        if (st) return st;
        // Read after the pass, because the pass itself may have dropped samples from the front.
        s.stream_pcm_at_last_pass = static_cast<int64_t>(s.stream_pcm.size());
    }
    fill_update(s, m, changed, false, update);
    return TRANSCRIBE_STATUS_OK;
}

// Runs the last pass whatever the step size, so audio that had not yet filled a step is still
// transcribed. The added silence lets the decoder produce the tokens held back by the delay.
transcribe_status stream_finalize(transcribe_session * session, transcribe_stream_update * update) {
    if (!session || !session->model) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto & s = static_cast<Session &>(*session);
    const auto & m = static_cast<const Model &>(*s.model);
    if (m.plan.backends.empty()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (stop_asked(s)) return TRANSCRIBE_STATUS_ABORTED;
    bool changed = false;
    const transcribe_status st = stream_process(s, m, true, &changed);
    if (st) return st;
    fill_update(s, m, true, true, update);
    return TRANSCRIBE_STATUS_OK;
}

// Clears the stream state and frees the encoder ring, so stream_begin must run before the next
// feed. The decoder cache stays allocated for reuse by the next stream or offline run.
transcribe_status stream_reset(transcribe_session * session) {
    if (!session || !session->model) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto & s = static_cast<Session &>(*session);
    const auto & m = static_cast<const Model &>(*s.model);
    reset_state(s, m, false);
    s.stream_delay_tokens = -1;
    s.enc_ring.free();
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::voxtral_realtime
