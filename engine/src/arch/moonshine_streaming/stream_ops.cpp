// Live streams. Audio arrives in pieces of any size; an encoder frame is
// committed as soon as its right-hand attention context has arrived, encoded
// from a slice that carries its full left and right receptive field (so it
// equals the frame of a whole-utterance encode), adapted, and projected once
// into per-layer cross keys and values kept on the host. Whenever enough new
// frames are committed, the whole committed audio is decoded again; a token
// prefix is stable once the last N hypotheses agree on it.
#include <algorithm>
#include <cstring>

#include "arch/moonshine_streaming/moonshine_streaming.h"
#include "core/stage_clock.h"
#include "arch/kit/out_of_memory.h"
#include "arch/kit/run_guard.h"
#include "core/log.h"
#include "debug/transcribe_debug.h"
#include "runtime/session_compute.h"

namespace transcribe::moonshine_streaming {

namespace {

using kit::k_mib;
// Must agree with the 4 that encode_pcm_to_host adds to its left context. flush_stable_frames uses
// it to widen a slice and trim_pcm_buffer to decide what to keep, so both have to change together.
constexpr int32_t k_conv_margin = 4;  // encoder frames the two convolutions reach back
// Applies when no extension is given or its interval field is -1; stream_begin turns it into
// encoder frames.
constexpr int32_t k_default_interval_ms = 240;
// Number of hypotheses that must agree when the session sets no positive stream_history_depth.
constexpr int32_t k_default_history = 3;

using stage_clock::now_us;

// Returns null for a session that is not ready. The stream entry points test for that; the helpers
// below them dereference the result directly and so may only be reached through a checked entry
// point.
const MoonshineStreamingModel * model_with_backends(const transcribe_session * s) {
    return kit::model_ready<MoonshineStreamingModel>(s, arch) ? static_cast<const MoonshineStreamingModel *>(s->model)
                                                              : nullptr;
}

using kit::oom;

// The extension checks shared by validate and begin; `interval_ms` receives
// the decode interval the stream asks for.
transcribe_status check_stream_ext(const transcribe_stream_params * stream, int32_t & interval_ms) {
    // Set first, so a missing extension and the value -1 both end up with the default.
    interval_ms = k_default_interval_ms;
    const void * ext = stream ? stream->ext : nullptr;
    // The size given here, 24 bytes, covers the field read below at offsets 16 to 19, so the check
    // has to come before the read.
    const transcribe_status st = transcribe_ext_check(ext, TRANSCRIBE_EXT_KIND_MSST, 24);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    if (!ext) return TRANSCRIBE_STATUS_OK;
    int32_t v = 0;
    // Copied bytewise because the extension arrives as an untyped pointer; this makes no demand on
    // its alignment.
    std::memcpy(&v, static_cast<const unsigned char *>(ext) + 16, sizeof v);
    // -1 means default and anything lower is an error. Zero is legal and becomes an interval of
    // one frame in stream_begin.
    if (v <= -2) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (v >= 0) interval_ms = v;
    return TRANSCRIBE_STATUS_OK;
}

// Converts the microsecond clocks to whole milliseconds. The pending time is divided from the
// exact difference, so it need not equal the difference of the other two: 2500 us fed and 1600 us
// committed report 2, 1 and 0 ms. A null update is allowed and skipped.
void write_update(transcribe_stream_update * u, bool text_changed, int32_t revision, int64_t fed_us,
                  int64_t committed_us) {
    if (!u) return;
    u->text_changed = text_changed ? 1 : 0;
    u->revision = revision;
    u->audio_ms = fed_us / 1000;
    u->committed_ms = committed_us / 1000;
    u->pending_ms = (fed_us - committed_us) / 1000;
}

// After a failed step of finalize: what the session holds.
void update_from_session(const MoonshineStreamingSession & s, transcribe_stream_update * u) {
    write_update(u, s.has_result, s.stream_revision, s.stream_audio_us, s.stream_committed_us);
}

// Empties the transcript only. The stream clocks, the revision counter, the stable counts and the
// timings carry on across partial decodes and must not be reset here.
void clear_stream_result(MoonshineStreamingSession & s) {
    s.tokens.clear();
    s.words.clear();
    s.segments.clear();
    s.full_text.clear();
    s.raw_text.clear();
    s.timestamp_kind = 0;
    s.has_result = false;
}

// Reads back the ids that store_result wrote. A decode that ended at once gives an empty list,
// which then counts as a hypothesis like any other.
std::vector<int32_t> token_ids_from_rows(const MoonshineStreamingSession & s) {
    std::vector<int32_t> ids;
    ids.reserve(s.tokens.size());
    for (const auto & t : s.tokens) ids.push_back(t.id);
    return ids;
}

// Projects n newly adapted frames into keys and values for each decoder layer and appends them to
// the host lists, so earlier frames are not projected again. The lists change only after the
// compute has succeeded; a failure before that leaves them matching the committed count.
transcribe_status project_cross_kv_window(MoonshineStreamingSession & s, const std::vector<float> & adapted,
                                          int32_t n) {
    if (stop_asked(s)) return TRANSCRIBE_STATUS_ABORTED;
    if (n <= 0) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const MoonshineStreamingModel & m = *model_with_backends(&s);
    const int32_t Ld = m.hp.dec_n_layers;
    StreamState & st = s.stream;
    // reset_stream_state creates one list per layer. A mismatch means the stream was not begun for
    // this model, and the loop below would index past the end.
    if (st.cross_k.size() != static_cast<size_t>(Ld) || st.cross_v.size() != static_cast<size_t>(Ld)) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "moonshine_streaming cross_kv_proj: per-layer buffer size mismatch (got K=%zu V=%zu, expected %d)",
                st.cross_k.size(), st.cross_v.size(), Ld);
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    const int64_t t0 = now_us();
    if (!ensure_sched(s)) return TRANSCRIBE_STATUS_BACKEND_ERROR;
    if (!kit::renew_compute_ctx(s, 8 * k_mib)) {
        return oom("moonshine_streaming cross_kv_proj: compute context allocation failed — out of memory.");
    }
    CrossKVProjectionBuild g = build_cross_kv_projection_graph(s.compute_ctx, m.w, m.hp, n);
    if (!g.graph || !g.frames) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, g.graph, "moonshine_streaming", __LINE__, -1)) {
        return oom("moonshine_streaming cross_kv_proj: graph allocation failed — out of memory.");
    }
    ggml_backend_tensor_set(g.frames, adapted.data(), 0, adapted.size() * sizeof(float));
    configure_session_threads(s, s.n_threads);
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming cross_kv_proj: compute failed");
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    const size_t count = static_cast<size_t>(n) * static_cast<size_t>(m.hp.dec_d_model);
    for (int32_t l = 0; l < Ld; ++l) {
        auto & k = st.cross_k[static_cast<size_t>(l)];
        auto & v = st.cross_v[static_cast<size_t>(l)];
        // The old size is where the new rows start. With dec_d_model = 320, a list of 16 frames
        // holds 5120 floats, and 8 more frames add 2560 behind them.
        const size_t at = k.size();
        k.resize(at + count);
        v.resize(at + count);
        ggml_backend_tensor_get(g.k[static_cast<size_t>(l)], k.data() + at, 0, count * sizeof(float));
        ggml_backend_tensor_get(g.v[static_cast<size_t>(l)], v.data() + at, 0, count * sizeof(float));
    }
    s.decode_us += now_us() - t0;
    return TRANSCRIBE_STATUS_OK;
}

// Encodes the slice [a - margin, b) of encoder frames and commits frames
// c ... e - 1 (all counts in encoder frames).
transcribe_status flush_stable_frames(MoonshineStreamingSession & s, int32_t a, int32_t b, int32_t c, int32_t e) {
    // The ranges must nest as 0 <= a <= c < e <= b: the frames to commit lie inside the slice,
    // with context on either side.
    if (c >= e || a < 0 || c < a || b < e) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const MoonshineStreamingModel & m = *model_with_backends(&s);
    StreamState & st = s.stream;
    const int64_t S = st.stride;
    // Near the start of the audio there are fewer than four earlier frames, or none, so the margin
    // shrinks with a and the slice start does not become negative.
    const int32_t margin = std::min(k_conv_margin, a);
    const int64_t first = S * (a - margin);
    // Sample positions are absolute while the buffer starts at pcm_start. A slice that begins
    // before that point needs samples already dropped, and the pointer below would lie in front of
    // the buffer.
    if (first < st.pcm_start) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming flush: slice underruns trimmed PCM (slice_start_abs=%lld, "
                "pcm_start=%lld)", static_cast<long long>(first), static_cast<long long>(st.pcm_start));
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    const int64_t last = S * b;
    // All samples up to frame b must have arrived; otherwise the encoder would read past the end
    // of the buffer.
    if (st.pcm_start + static_cast<int64_t>(st.pcm.size()) < last) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const int64_t length = last - first;
    if (length <= 0 || length % m.hp.enc_frame_len != 0) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;

    std::vector<float> frames;
    int32_t got = 0;
    transcribe_status status =
        encode_window_to_host(s, st.pcm.data() + (first - st.pcm_start), length, false, frames, got);
    if (status != TRANSCRIBE_STATUS_OK) return status;
    // Example with left context 16 and right context 4: to commit frames 40 to 43, a = 24, b = 48
    // and the margin is 4, so the slice holds frames 20 to 47 and 28 are expected.
    const int32_t expected = b - a + margin;
    if (got != expected) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming flush: slice T_enc mismatch (got %d, expected %d)", got,
                expected);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    const size_t E = static_cast<size_t>(m.hp.enc_d_model);
    const int32_t n = e - c;
    std::vector<float> adapted;
    // Steps over the margin and the left context, 20 frames in the example, to the first frame to
    // commit. Passing c as the start gives the frames their absolute positions in the stream.
    status = apply_adapter_window(s, frames.data() + static_cast<size_t>(c - a + margin) * E, n, c, false, adapted);
    if (status != TRANSCRIBE_STATUS_OK) return status;
    if (adapted.size() != static_cast<size_t>(n) * static_cast<size_t>(m.hp.dec_d_model)) {
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    status = project_cross_kv_window(s, adapted, n);
    if (status != TRANSCRIBE_STATUS_OK) return status;
    // Moved forward last, once the lists hold the new frames. This keeps the rule that
    // decode_partial checks: each list has committed * dec_d_model floats. After an error the
    // count is unchanged, and a later call can cover the same frames again.
    st.committed = e;
    return TRANSCRIBE_STATUS_OK;
}

// Ends the intake of a stream at the model's frame limit. From then on stream_feed only advances
// the clocks, while the frames already committed can still be decoded.
void cap_stream(MoonshineStreamingSession & s, const MoonshineStreamingModel & m) {
    StreamState & st = s.stream;
    st.capped = true;
    s.output_truncated = true;
    log_msg(TRANSCRIBE_LOG_WARN,
            "moonshine_streaming stream: input reached the model's %d-frame limit (%.1f s of audio); later audio is "
            "ignored and the transcript ends there. See transcribe_capabilities.max_audio_ms.",
            m.hp.max_position_embeddings, static_cast<double>(m.caps.max_audio_ms) / 1000.0);
    // The start moves to the end of the received audio before the buffer is emptied, so the
    // absolute sample count survives. stream_finalize also relies on it being nonzero to see that
    // audio was received.
    st.pcm_start += static_cast<int64_t>(st.pcm.size());
    st.pcm.clear();
    st.pcm.shrink_to_fit();
}

// Called after each flush made by stream_feed. The capped flag makes the warning appear once per
// stream.
void mark_stream_input_capped_if_full(MoonshineStreamingSession & s, const MoonshineStreamingModel & m) {
    if (!s.stream.capped && s.stream.committed >= m.hp.max_position_embeddings) cap_stream(s, m);
}

// Drops the samples no later slice needs (it reaches back Lc' + 4 frames).
void trim_pcm_buffer(StreamState & st) {
    // This is exactly where the next slice can begin. With 44 frames committed and a left context
    // of 16, samples before frame 44 - 16 - 4 = 24 go; while fewer than 20 frames are committed,
    // the maximum with 0 keeps everything.
    const int64_t keep = static_cast<int64_t>(std::max(st.committed - st.left_ctx - k_conv_margin, 0)) * st.stride;
    // Trims only when there is something to drop and some samples remain afterwards.
    if (st.pcm_start < keep && keep - st.pcm_start < static_cast<int64_t>(st.pcm.size())) {
        st.pcm.erase(st.pcm.begin(), st.pcm.begin() + (keep - st.pcm_start));
        // Must follow the erase with the same amount, because each absolute position is turned
        // into a buffer index by subtracting it.
        st.pcm_start = keep;
    }
}

// A fresh greedy decode of all committed frames from the host lists.
transcribe_status decode_partial(MoonshineStreamingSession & s, bool dump, bool quiet) {
    StreamState & st = s.stream;
    const int32_t C = st.committed;
    if (C <= 0) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const MoonshineStreamingModel & m = *model_with_backends(&s);
    // Needed because a decode that yields no tokens stores nothing, and the previous hypothesis
    // would otherwise pass for the new one. It also means that a failure further down leaves the
    // session without a transcript.
    clear_stream_result(s);
    // Also clears cross_ready, so the lists have to be uploaded again for each decode even when
    // the cache memory is reused.
    transcribe_status status = ensure_kv_cache_for_T(s, C);
    if (status != TRANSCRIBE_STATUS_OK) return status;
    if (stop_asked(s)) return TRANSCRIBE_STATUS_ABORTED;
    const int32_t Ld = m.hp.dec_n_layers;
    if (st.cross_k.size() != static_cast<size_t>(Ld) || st.cross_v.size() != static_cast<size_t>(Ld)) {
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    const size_t expected = static_cast<size_t>(C) * static_cast<size_t>(m.hp.dec_d_model);
    // Checks all layers before anything is uploaded, since each upload reads `expected` floats
    // from its list.
    for (int32_t l = 0; l < Ld; ++l) {
        const size_t nk = st.cross_k[static_cast<size_t>(l)].size();
        const size_t nv = st.cross_v[static_cast<size_t>(l)].size();
        if (nk != expected || nv != expected) {
            log_msg(TRANSCRIBE_LOG_ERROR,
                    "moonshine_streaming cross_kv_commit: layer %d size mismatch (K=%zu V=%zu, expected %zu)", l, nk, nv,
                    expected);
            return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
        }
    }
    const int64_t t0 = now_us();
    if (!ensure_sched(s)) return TRANSCRIBE_STATUS_BACKEND_ERROR;
    if (!kit::renew_compute_ctx(s, 8 * k_mib)) {
        return oom("moonshine_streaming cross_kv_commit: compute context allocation failed — out of memory.");
    }
    // Copies ready keys and values into the cache. Unlike write_cross_kv it projects nothing, as
    // that work was done when the frames were committed.
    CrossKVCommitBuild g = build_cross_kv_commit_graph(s.compute_ctx, m.hp, s.cache, C);
    if (!g.graph) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, g.graph, "moonshine_streaming", __LINE__, -1)) {
        return oom("moonshine_streaming cross_kv_commit: graph allocation failed — out of memory.");
    }
    for (int32_t l = 0; l < Ld; ++l) {
        ggml_backend_tensor_set(g.k_in[static_cast<size_t>(l)], st.cross_k[static_cast<size_t>(l)].data(), 0,
                                expected * sizeof(float));
        ggml_backend_tensor_set(g.v_in[static_cast<size_t>(l)], st.cross_v[static_cast<size_t>(l)].data(), 0,
                                expected * sizeof(float));
    }
    configure_session_threads(s, s.n_threads);
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming cross_kv_commit: compute failed");
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    // Must be set before the decoder call below, which refuses to start without it.
    s.cache.cross_ready = true;
    s.decode_us += now_us() - t0;
    status = decode_from_kv_cache(s, C, dump, quiet);
    if (status != TRANSCRIBE_STATUS_OK) return status;
    // The decode has just cleared the flag, but a stream cut at the frame limit stays truncated
    // even if its last decode ended normally.
    if (st.capped) s.output_truncated = true;
    // Recorded only on success, so after a failed decode stream_finalize still sees undecoded
    // frames and tries again.
    st.decoded = C;
    s.cross_len = C;
    return TRANSCRIBE_STATUS_OK;
}

// Drops audio, projected frames and history, and creates one empty list for each of the Ld layers
// as project_cross_kv_window requires. The context sizes, stride and interval are left alone, as
// are the transcript and the clocks of the session.
void reset_stream_state(MoonshineStreamingSession & s, int32_t Ld) {
    StreamState & st = s.stream;
    st.pcm.clear();
    st.pcm.shrink_to_fit();
    st.pcm_start = 0;
    st.cross_k.assign(static_cast<size_t>(Ld), {});
    st.cross_v.assign(static_cast<size_t>(Ld), {});
    st.committed = 0;
    st.decoded = 0;
    st.capped = false;
    st.history.clear();
}

}  // namespace

// Returns how many leading tokens the last N hypotheses share, and adds this one to the history.
// With N = 3, the lists [5, 7, 9], [5, 7, 8, 2] and [5, 7, 8] share 2 tokens.
int32_t stable_token_prefix_from_history(MoonshineStreamingSession & s, const std::vector<int32_t> & tokens) {
    const int32_t N = s.stream_history_depth > 0 ? s.stream_history_depth : k_default_history;
    // With a depth of one, each hypothesis counts as stable at once and no history is kept.
    if (N == 1) return static_cast<int32_t>(tokens.size());
    auto & h = s.stream.history;
    h.push_back(tokens);
    while (h.size() > static_cast<size_t>(N)) h.pop_front();
    // Too few hypotheses to judge, so nothing is declared stable yet.
    if (h.size() < static_cast<size_t>(N)) return 0;
    // The first list sets the upper bound and each list can only lower it, so an empty hypothesis
    // brings the result to 0.
    size_t n = h.front().size();
    for (const auto & list : h) {
        size_t i = 0;
        while (i < n && i < list.size() && list[i] == h.front()[i]) ++i;
        n = i;
    }
    return static_cast<int32_t>(n);
}

bool accepts_ext_kind(const transcribe_model * model, transcribe_ext_slot slot, uint32_t kind) {
    (void)model;
    return slot == TRANSCRIBE_EXT_SLOT_STREAM && kind == TRANSCRIBE_EXT_KIND_MSST;
}

// Runs the same checks as stream_begin without touching the session; the interval it obtains is
// discarded.
transcribe_status stream_validate(const transcribe_session * session, const transcribe_run_params * params,
                                  const transcribe_stream_params * stream) {
    (void)params;
    if (!model_with_backends(session)) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    int32_t interval_ms = 0;
    return check_stream_ext(stream, interval_ms);
}

transcribe_status stream_begin(transcribe_session * session, const transcribe_run_params * params,
                               const transcribe_stream_params * stream) {
    (void)params;
    const MoonshineStreamingModel * m = model_with_backends(session);
    if (!m) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    int32_t interval_ms = 0;
    // All checks come before the first change, so a rejected call leaves the earlier stream state
    // in place.
    const transcribe_status checked = check_stream_ext(stream, interval_ms);
    if (checked != TRANSCRIBE_STATUS_OK) return checked;
    auto & s = static_cast<MoonshineStreamingSession &>(*session);
    debug::init();
    reset_stream_state(s, m->hp.dec_n_layers);
    StreamState & st = s.stream;
    st.left_ctx = attention_left_context(m->hp);
    st.right_ctx = attention_right_context(m->hp);
    // Samples per encoder frame, the same factor of four that encode_pcm_to_host uses.
    st.stride = 4 * m->hp.enc_frame_len;
    const int64_t per_frame = int64_t(st.stride) * 1000;  // samples per frame x ms per second
    // Rounds the interval up to whole frames. With enc_frame_len = 80 the stride is 320 samples or
    // 20 ms, so 240 ms gives 12 frames and 250 ms gives 13. An interval of 0 gives 0 here and is
    // raised to 1 below.
    const int64_t frames = (int64_t(interval_ms) * 16000 + per_frame - 1) / per_frame;
    st.interval = static_cast<int32_t>(std::clamp<int64_t>(frames, 1, INT32_MAX));
    // A stream's clocks and stable counts describe that stream: a second
    // stream on the session starts them again (the revision counter and the
    // last result stay).
    s.stream_audio_us = s.stream_committed_us = 0;
    s.stream_stable_tokens = s.stream_stable_words = s.stream_stable_segments = 0;
    s.cache.n_filled = s.cache.n_filled_2 = 0;
    // The cache may still hold cross entries from an earlier run or stream, and these must not be
    // decoded as part of this one.
    s.cache.cross_ready = false;
    s.mel_us = s.encode_us = s.decode_us = 0;
    return TRANSCRIBE_STATUS_OK;
}

// Takes in any number of samples, commits the frames whose right context is now complete and
// decodes again once enough of them have gathered. Zero samples are accepted. The update is
// written on success only; after an error the caller's structure is left as it was.
transcribe_status stream_feed(transcribe_session * session, const float * samples, int32_t n_samples,
                              transcribe_stream_update * update) {
    const MoonshineStreamingModel * m = model_with_backends(session);
    if (!m) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto & s = static_cast<MoonshineStreamingSession &>(*session);
    if (stop_asked(s)) return TRANSCRIBE_STATUS_ABORTED;
    if (n_samples < 0 || (n_samples > 0 && !samples)) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    StreamState & st = s.stream;
    // Widened first, because a 32-bit product would overflow from 2148 samples on.
    s.stream_audio_us += int64_t(n_samples) * 1000000 / 16000;
    if (st.capped) {
        // Audio past the limit is ignored, so it is counted as committed; otherwise the pending
        // time would grow without end.
        s.stream_committed_us = s.stream_audio_us;
        write_update(update, false, s.stream_revision, s.stream_audio_us, s.stream_committed_us);
        return TRANSCRIBE_STATUS_OK;
    }
    st.pcm.insert(st.pcm.end(), samples, samples + n_samples);
    // Whole encoder frames received since the stream began, including those already trimmed from
    // the buffer.
    const int64_t A = (st.pcm_start + static_cast<int64_t>(st.pcm.size())) / st.stride;
    // The newest right_ctx frames must wait for their context. With 15360 samples, a stride of 320
    // and a right context of 4, A is 48 and frames below 44 can be committed. Early in a stream E
    // can be zero or negative, and then nothing happens.
    const int32_t E = static_cast<int32_t>(std::min<int64_t>(m->hp.max_position_embeddings, A - st.right_ctx));
    bool text_changed = false;
    if (E > st.committed) {
        transcribe_status status =
            flush_stable_frames(s, std::max(st.committed - st.left_ctx, 0), E + st.right_ctx, st.committed, E);
        if (status != TRANSCRIBE_STATUS_OK) return status;
        mark_stream_input_capped_if_full(s, *m);
        // Derived from the total each time and not added up, so rounding does not accumulate: 44
        // frames of 320 samples give 880000 us.
        s.stream_committed_us = int64_t(st.stride) * 1000000 * st.committed / 16000;
        trim_pcm_buffer(st);
        // Counts the frames since the last successful decode. Each decode covers all the audio
        // from the start, so a longer interval saves work but delays the text.
        if (st.committed > st.decoded && st.committed - st.decoded >= st.interval) {
            // Copied because decode_partial clears the text before writing the new one.
            const std::string before = s.full_text;
            status = decode_partial(s, false, true);
            if (status != TRANSCRIBE_STATUS_OK) return status;
            const int32_t stable = stable_token_prefix_from_history(s, token_ids_from_rows(s));
            // A later hypothesis may disagree with an earlier one and shorten the shared prefix.
            // The maximum keeps the reported count from going back.
            s.stream_stable_tokens = std::max(s.stream_stable_tokens, stable);
            text_changed = s.full_text != before;
            if (text_changed) s.stream_revision += 1;
        }
    }
    write_update(update, text_changed, s.stream_revision, s.stream_audio_us, s.stream_committed_us);
    return TRANSCRIBE_STATUS_OK;
}

// Flushes the frames that were still waiting for right context, makes sure a transcript covers all
// committed frames, and marks everything as stable. On a failed flush or decode the update reports
// what the session holds at that moment.
transcribe_status stream_finalize(transcribe_session * session, transcribe_stream_update * update) {
    const MoonshineStreamingModel * m = model_with_backends(session);
    if (!m) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto & s = static_cast<MoonshineStreamingSession &>(*session);
    StreamState & st = s.stream;
    const int32_t P = m->hp.max_position_embeddings;
    // False only if no audio is buffered and none was trimmed or dropped. A nonzero start matters
    // for a capped stream, whose buffer is empty.
    if (!st.pcm.empty() || st.pcm_start != 0) {
        const size_t L = static_cast<size_t>(m->hp.enc_frame_len);
        // The encoder takes whole frames of L samples, so the tail is filled with zeros up to the
        // next multiple.
        if (st.pcm.size() % L != 0) st.pcm.resize(st.pcm.size() + (L - st.pcm.size() % L), 0.0f);
        const int64_t A = (st.pcm_start + static_cast<int64_t>(st.pcm.size())) / st.stride;
        const int32_t E = static_cast<int32_t>(std::min<int64_t>(P, A));
        if (st.committed < E) {
            // No more audio will come, so the right context is whatever is left. With A = 50 and P
            // larger, E and b are both 50; when P cuts E short, frames beyond P can still serve as
            // context.
            const int32_t b = static_cast<int32_t>(std::min<int64_t>(int64_t(E) + st.right_ctx, A));
            const transcribe_status status =
                flush_stable_frames(s, std::max(st.committed - st.left_ctx, 0), b, st.committed, E);
            if (status != TRANSCRIBE_STATUS_OK) {
                update_from_session(s, update);
                return status;
            }
        }
        // Audio that ends exactly at the limit lost nothing, so here the stream is capped only if
        // there were frames beyond it.
        if (A > P && !st.capped && st.committed >= P) cap_stream(s, *m);
        if (st.committed > 0) {
            // If the last partial decode already covered all committed frames, its result is kept
            // and no second decode is made.
            if (st.decoded < st.committed || !s.has_result) {
                const transcribe_status status = decode_partial(s, true, false);
                if (status != TRANSCRIBE_STATUS_OK) {
                    update_from_session(s, update);
                    return status;
                }
            } else if (s.output_truncated) {
                // The reused decode ran quietly and logged its early ending at debug level only,
                // so the warning is given here. For a capped stream cap_stream has already given
                // one.
                if (s.output_repetition) {
                    log_msg(TRANSCRIBE_LOG_WARN,
                            "moonshine_streaming stream: the final transcript %s before end-of-stream; it may be "
                            "incomplete.",
                            "stopped when the output began repeating");
                } else if (!st.capped) {
                    log_msg(TRANSCRIBE_LOG_WARN,
                            "moonshine_streaming stream: the final transcript %s before end-of-stream; it may be "
                            "incomplete.",
                            "reached the generation budget");
                }
            }
            s.stream_committed_us = s.stream_audio_us;
            // No further hypothesis can change the text, so all rows count as stable whatever the
            // history says.
            s.stream_stable_tokens = static_cast<int32_t>(s.tokens.size());
            s.stream_stable_words = static_cast<int32_t>(s.words.size());
            s.stream_stable_segments = static_cast<int32_t>(s.segments.size());
            st.history.clear();
            // Raised even if the text is the same as after the last feed, so finalizing always
            // shows as a new revision on success.
            s.stream_revision += 1;
            write_update(update, s.has_result, s.stream_revision, s.stream_audio_us, s.stream_committed_us);
            return TRANSCRIBE_STATUS_OK;
        }
    }
    // Reached when no frame was committed, because there was no audio or too little for one
    // encoder frame. The stream still ends normally, with all its time counted as committed.
    s.stream_committed_us = s.stream_audio_us;
    s.stream_revision += 1;
    write_update(update, false, s.stream_revision, s.stream_audio_us, s.stream_committed_us);
    return TRANSCRIBE_STATUS_OK;
}

// Discards the stream's audio and projected frames but leaves the last transcript, the revision
// counter and the clocks readable. Those clocks start again only in stream_begin.
transcribe_status stream_reset(transcribe_session * session) {
    if (!kit::session_of(session, arch)) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto & s = static_cast<MoonshineStreamingSession &>(*session);
    const auto & m = static_cast<const MoonshineStreamingModel &>(*s.model);
    reset_stream_state(s, m.hp.dec_n_layers);
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::moonshine_streaming
