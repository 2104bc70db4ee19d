// The stream operations of the parakeet family: begin, feed, finalize and
// reset, the cache-aware feed that cuts the retained audio's features into
// chunks, and the session result rebuilt from the stream's raw tokens.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "arch/parakeet/parakeet_run.h"
#include "arch/parakeet/streaming.h"
#include "core/stage_clock.h"
#include "core/log.h"
#include "core/stop_asked.h"
#include "debug/transcribe_debug.h"

namespace transcribe::parakeet {

namespace {

using stage_clock::Clock;
using stage_clock::us_since;

// Turns counts of fed samples into microseconds: 8000 samples are 500000 us.
constexpr int64_t kStreamRate = 16000;

// Borrowed pointers, not owned. A non-null m implies a non-null s, so testing m alone covers both.
struct Target {
    ParakeetSession * s = nullptr;
    const ParakeetModel * m = nullptr;
};

// dynamic_cast turns a null session, or one of another family, into null, so each entry point can
// check the result instead of the argument.
Target target(transcribe_session * session) {
    Target t;
    t.s = dynamic_cast<ParakeetSession *>(session);
    t.m = t.s ? dynamic_cast<const ParakeetModel *>(t.s->model) : nullptr;
    return t;
}

// Runs of blanks become one; none at either end.
std::string normalise_spaces(const std::string & text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
        out.push_back(c);
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// The update is optional for callers, hence the null check. Pending time is taken from values
// already cut to milliseconds, which stream_feed replaces with a finer figure.
void fill_update(transcribe_stream_update * u, bool changed, int32_t revision, int64_t audio_ms, int64_t committed_ms) {
    if (!u) return;
    u->text_changed = changed ? 1 : 0;
    u->revision = revision;
    u->audio_ms = audio_ms;
    u->committed_ms = committed_ms;
    u->pending_ms = audio_ms - committed_ms;
}

// The begin call's run parameters, with the language copied: the caller's
// strings are only valid during the call, and chunks read the language later.
void keep_params(ParakeetStreamState & st, const transcribe_run_params * params) {
    // Initialising first gives a call without parameters the defaults.
    transcribe_run_params_init(&st.params);
    if (params) st.params = *params;
    st.language = st.params.language ? st.params.language : "";
    // A null language stays null although the stored copy is then empty, so set_stream_prompt can
    // still tell "none given" from a string. The pointer refers to st.language, which must stay
    // unchanged while the stream runs.
    st.params.language = st.params.language ? st.language.c_str() : nullptr;
    // The remaining pointers belong to the caller and may dangle once begin returns, so they are
    // cleared rather than kept.
    st.params.target_language = nullptr;
    st.params.ext = nullptr;
    st.params.vocabulary = nullptr;
    st.params.n_vocabulary = 0;
    st.params.prompt = nullptr;
    st.params.prefix = nullptr;
}

// n_mels rows of `width` columns; column c holds buffer frame first + c (or
// zeros before the buffer's start).
void chunk_matrix(std::vector<float> & out, const std::vector<float> & mel, int32_t n_mels, int32_t n_frames,
                  int64_t first, int32_t width) {
    out.assign(static_cast<size_t>(n_mels) * width, 0.0f);
    for (int32_t c = 0; c < width; ++c) {
        // Frames outside the buffer on either side are skipped and keep the zeros assigned above.
        // Both matrices store one mel row after another, but with different row lengths, so the
        // copy goes element by element.
        const int64_t f = first + c;
        if (f < 0 || f >= n_frames) continue;
        for (int32_t r = 0; r < n_mels; ++r) {
            out[static_cast<size_t>(r) * width + c] = mel[static_cast<size_t>(r) * n_frames + static_cast<size_t>(f)];
        }
    }
}

// Log-mel of the retained buffer: OK, INVALID_ARGUMENT when there is too
// little audio yet.
transcribe_status buffer_features(ParakeetSession & s, const ParakeetModel & m, int32_t & n_mels, int32_t & n_frames) {
    // The whole retained buffer is transformed again on each call, which is why cache_aware_feed
    // trims it. Only successful runs are added to mel_us.
    ParakeetStreamState & st = s.stream;
    if (st.pcm_buffer.empty()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const auto t0 = Clock::now();
    const transcribe_status rc =
        m.mel->compute(st.pcm_buffer.data(), st.pcm_buffer.size(), st.mel, n_mels, n_frames, s.n_threads, 0);
    if (rc == TRANSCRIBE_STATUS_OK) s.mel_us += us_since(t0);
    return rc;
}

// Expects the chunk's columns in s.stream.chunk_mel already, with width matching them. The time is
// counted whether or not the chunk succeeds.
transcribe_status emit_timed(ParakeetSession & s, const ParakeetModel & m, int32_t width, int32_t drop,
                             int32_t fresh) {
    const auto t0 = Clock::now();
    const transcribe_status rc = emit_streaming_chunk(s, m, s.stream.chunk_mel.data(), width, drop, fresh, nullptr,
                                                      nullptr, 0);
    s.encode_us += us_since(t0);
    return rc;
}

// Computes features once per feed, then emits chunks while enough settled frames remain, and last
// trims the audio. The mel cursor counts frames from the stream's start, whereas T counts from the
// start of the retained buffer. The loop does not move the cursor itself; it relies on
// emit_streaming_chunk for that.
transcribe_status cache_aware_feed(ParakeetSession & s, const ParakeetModel & m) {
    ParakeetStreamState & st = s.stream;
    ParakeetStreamingCaches & c = st.caches;
    const ParakeetHParams & hp = m.hp;
    const int64_t hop = hp.hop_length;
    int32_t n_mels = 0, T = 0;
    const transcribe_status rc = buffer_features(s, m, n_mels, T);
    // Too little audio is normal early in a stream: the samples stay buffered for the next feed.
    if (rc == TRANSCRIBE_STATUS_INVALID_ARGUMENT) return TRANSCRIBE_STATUS_OK;
    if (rc != TRANSCRIBE_STATUS_OK) return rc;
    // Whole hops are dropped at a time, so this division is exact. With 16000 samples dropped and
    // a hop of 160, base is 100 and cursor 116 is buffer frame 16.
    const int64_t base = c.samples_dropped / hop;
    // Half a transform window in hops, rounded up: n_fft 512 and hop 160 give (256 + 159) / 160 =
    // 2. The newest frames reach past the audio received so far and would change with the next
    // feed, so they are held back.
    const int64_t guard = (hp.n_fft / 2 + hop - 1) / hop;
    for (;;) {
        if (stop_asked(s)) return TRANSCRIBE_STATUS_ABORTED;
        const int32_t fresh = c.first_chunk ? c.new_first : c.new_next;
        const int32_t width = c.first_chunk ? c.width_first : c.width_next;
        const int32_t drop = c.first_chunk ? c.drop_first : c.drop_next;
        const int64_t cur = c.mel_cursor - base;
        if (T - cur < fresh + guard) break;
        // The matrix starts width - fresh columns before the cursor, so frames already encoded
        // come first as left context and the fresh ones follow.
        chunk_matrix(st.chunk_mel, st.mel, n_mels, T, cur - (width - fresh), width);
        // Cleared only after the sizes for this pass were read, so the next pass takes the steady
        // sizes.
        c.first_chunk = false;
        const transcribe_status es = emit_timed(s, m, width, drop, fresh);
        if (es != TRANSCRIBE_STATUS_OK) return es;
    }
    if (stop_asked(s)) return TRANSCRIBE_STATUS_ABORTED;
    // Keep what the next chunk's cache columns and the front end's half
    // window still need; the start stays on a hop so frames keep their numbers.
    const int64_t target_sample = (c.mel_cursor - (c.width_next - c.new_next)) * hop - hp.n_fft / 2;
    if (target_sample > c.samples_dropped) {
        // With hop 160, n_fft 512, cursor 168 and 9 cache columns, the target is 159 * 160 - 256 =
        // 25184 samples. Rounded down to whole hops, 157 * 160 = 25120 are dropped when nothing
        // was dropped before.
        const int64_t n = ((target_sample - c.samples_dropped) / hop) * hop;
        if (n >= 1 && n <= static_cast<int64_t>(st.pcm_buffer.size())) {
            st.pcm_buffer.erase(st.pcm_buffer.begin(), st.pcm_buffer.begin() + static_cast<std::ptrdiff_t>(n));
            c.samples_dropped += n;
        }
    }
    // Multiplying before dividing keeps the precision: cursor 56 with hop 160 at 16000 Hz is
    // 560000 us.
    st.committed_us = c.mel_cursor * 1000000 * hop / std::max(1, hp.sample_rate);
    return TRANSCRIBE_STATUS_OK;
}

// Emits windows for as long as the buffer holds enough audio past k.position. As in the
// cache-aware loop, the counters are not changed here, so progress depends on emit_buffered_chunk.
// An abort leaves committed_us at its earlier value.
transcribe_status buffered_feed(ParakeetSession & s, const ParakeetModel & m) {
    ParakeetStreamState & st = s.stream;
    BufferedStreamCounters & k = st.counters;
    bool ran = false;
    for (;;) {
        // Until the right context has been taken in, a window needs chunk plus right; afterwards
        // one more chunk is enough. With 32000 samples each, that is 64000 and then 32000.
        const int64_t need = k.chunk_samples + (k.right_included ? 0 : k.right_samples);
        if (k.position + need > static_cast<int64_t>(st.pcm_buffer.size())) break;
        const transcribe_status rc = emit_buffered_chunk(s, m, need, false, 0);
        if (rc != TRANSCRIBE_STATUS_OK) return rc;
        ran = true;
        if (stop_asked(s)) return TRANSCRIBE_STATUS_ABORTED;
    }
    // Samples still carried are not final yet: position 64000 with a carry of 32000 commits 2
    // seconds.
    if (ran) st.committed_us = (k.position - k.carry) * 1000000 / kStreamRate;
    return TRANSCRIBE_STATUS_OK;
}

// Sends whatever frames are left as one last chunk of irregular length. No guard frames are held
// back here, because no later audio can change them. Having no audio, or no frames left, is a
// success with nothing emitted.
transcribe_status cache_aware_finalize(ParakeetSession & s, const ParakeetModel & m) {
    ParakeetStreamState & st = s.stream;
    ParakeetStreamingCaches & c = st.caches;
    if (st.pcm_buffer.empty()) return TRANSCRIBE_STATUS_OK;
    int32_t n_mels = 0, T = 0;
    const transcribe_status rc = buffer_features(s, m, n_mels, T);
    if (rc == TRANSCRIBE_STATUS_INVALID_ARGUMENT) return TRANSCRIBE_STATUS_OK;
    if (rc != TRANSCRIBE_STATUS_OK) return rc;
    const int64_t cur = c.mel_cursor - c.samples_dropped / m.hp.hop_length;
    const int64_t remaining = T - cur;
    if (remaining < 1) return TRANSCRIBE_STATUS_OK;
    const int32_t fresh = c.first_chunk ? c.new_first : c.new_next;
    const int32_t width = c.first_chunk ? c.width_first : c.width_next;
    const int32_t drop = c.first_chunk ? c.drop_first : c.drop_next;
    const int32_t rest = static_cast<int32_t>(remaining);
    // The context columns keep their usual number and only the fresh part varies. With width 65,
    // fresh 56 and 20 frames left, w is 9 + 20 = 29.
    const int32_t w = (width - fresh) + rest;
    chunk_matrix(st.chunk_mel, st.mel, n_mels, T, cur - (width - fresh), w);
    c.first_chunk = false;
    return emit_timed(s, m, w, drop, rest);
}

}  // namespace

// Derives the visible result anew from all raw tokens of the stream, so repeated calls do not
// accumulate text. Words and segments are cleared and stay empty, as only token times are
// produced.
void rebuild_streaming_result_text(ParakeetSession & s, const ParakeetModel & m) {
    s.tokens.clear();
    s.words.clear();
    s.segments.clear();
    s.full_text.clear();
    s.raw_text.clear();
    // Without tokens there is no result, and stream_finalize passes that on as unchanged text.
    if (s.raw_tokens.empty()) {
        s.has_result = false;
        s.timestamp_kind = 0;
        return;
    }
    const Tokenizer & tok = m.tok;
    const double x = ms_per_encoder_frame(m.hp);
    const bool keep = s.stream.params.keep_special_tokens;
    std::vector<int32_t> kept, raw;
    for (const TdtToken & r : s.raw_tokens) {
        // Every id goes into the raw text; the filter below affects only the token list and the
        // cleaned text.
        raw.push_back(r.id);
        if (!keep && is_strippable_special(tok, r.id)) continue;
        transcribe_session::TokenEntry e;
        e.id = r.id;
        e.p = r.confidence;
        // At 80 ms per encoder frame, a token at frame 12 lasting 3 frames runs from 960 to 1200
        // ms.
        e.t0_ms = round_ms(x * r.frame);
        e.t1_ms = round_ms(x * (static_cast<double>(r.frame) + r.duration));
        e.word = -1;
        e.text = tok.decode(&r.id, 1);
        s.tokens.push_back(std::move(e));
        kept.push_back(r.id);
    }
    s.full_text = normalise_spaces(tok.decode(kept.data(), static_cast<int32_t>(kept.size())));
    s.raw_text = tok.decode(raw.data(), static_cast<int32_t>(raw.size()));
    if (s.stream.buffered) {
        // The last window is padded with silence: no time beyond the audio received.
        const int64_t limit = s.stream.audio_us / 1000;
        // The end is limited first and the start then follows it, so no token gets a negative
        // length. With 1000 ms received, a token at 1040 to 1120 ms becomes 1000 to 1000.
        for (auto & t : s.tokens) {
            t.t1_ms = std::min(t.t1_ms, limit);
            t.t0_ms = std::min(t.t0_ms, t.t1_ms);
        }
    }
    s.has_result = true;
    s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_TOKEN;
}

// Chooses the streaming kind from the model's attention style, resolves the sizes, clears what the
// last stream left and prepares the decoder. The sizes are resolved before the old audio and
// tokens are cleared, so a refused request leaves those in place.
transcribe_status stream_begin(transcribe_session * session, const transcribe_run_params * params,
                               const transcribe_stream_params * stream) {
    const Target t = target(session);
    if (!t.m || t.m->plan.backends.empty()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const ParakeetHParams & hp = t.m->hp;
    if (hp.att_context_style != ATT_CHUNKED_LIMITED && hp.att_context_style != ATT_CHUNKED_LIMITED_WITH_RC) {
        return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;
    }
    ParakeetSession & s = *t.s;
    const ParakeetModel & m = *t.m;
    ParakeetStreamState & st = s.stream;
    debug::init();
    // Set back to true only at the very end, so a begin that fails at any step leaves a stream
    // that feed and finalize refuse.
    st.begun = false;
    st.samples_fed = 0;
    st.audio_us = 0;
    st.committed_us = 0;

    if (hp.att_context_style == ATT_CHUNKED_LIMITED_WITH_RC) {
        int32_t left = 0, chunk = 0, right = 0;
        const transcribe_status rc = resolve_buffered_stream_geom(m, stream, left, chunk, right);
        if (rc != TRANSCRIBE_STATUS_OK) return rc;
        // Samples per encoder frame: 8 * 160 = 1280, so a left context of 70 frames is 89600
        // samples.
        const int64_t F = static_cast<int64_t>(hp.subsampling_factor) * hp.hop_length;
        st.counters = BufferedStreamCounters{};
        st.counters.left = left;
        st.counters.chunk = chunk;
        st.counters.right = right;
        st.counters.left_samples = left * F;
        st.counters.chunk_samples = chunk * F;
        st.counters.right_samples = right * F;
        st.buffered = true;
        st.pcm_buffer.clear();
        s.raw_tokens.clear();
        keep_params(st, params);
        reset_streaming_decoder_state(s, m);
    } else {
        st.buffered = false;
        int32_t left = 0, right = 0;
        transcribe_status rc = resolve_cache_aware_stream_geom(m, stream, left, right);
        if (rc != TRANSCRIBE_STATUS_OK) return rc;
        st.pcm_buffer.clear();
        s.raw_tokens.clear();
        keep_params(st, params);
        if (st.params.diarize == TRANSCRIBE_TOGGLE_ON && m.diarizer) {
            log_msg(TRANSCRIBE_LOG_WARN,
                    "parakeet: diarize=ON is not yet supported on the streaming API; the stream is decoded "
                    "single-speaker (use transcribe_run for multitalker)");
        }
        rc = init_streaming_caches(s, m);
        if (rc != TRANSCRIBE_STATUS_OK) return rc;
        ParakeetStreamingCaches & c = st.caches;
        // A new stream must not continue from the last one's context. Zeroed memory gives the
        // convolutions a silent past, while zero valid frames makes the mask hide the attention
        // cache.
        ggml_backend_buffer_clear(c.buffer, 0);
        c.valid_frames = 0;
        c.mel_cursor = 0;
        c.samples_dropped = 0;
        reset_streaming_decoder_state(s, m);
        const int32_t sub = hp.subsampling_factor;
        // Model values win when set. Otherwise a factor of 8 gives 9 cache columns and (9 - 1) / 8
        // + 1 = 2 frames to drop.
        const int32_t pre = hp.pre_encode_cache_size >= 1 ? hp.pre_encode_cache_size : sub + 1;
        const int32_t drop =
            hp.drop_extra_pre_encoded >= 1 ? hp.drop_extra_pre_encoded : (pre - 1) / std::max(sub, 1) + 1;
        const int32_t first = hp.sampling_frames_first >= 1 ? hp.sampling_frames_first : sub;
        c.left = left;
        c.right = right;
        // The first chunk has no earlier columns, so its width equals its fresh frames and nothing
        // is dropped. With a factor of 8, right 6 and 9 cache columns, later chunks have 56 fresh
        // frames and a width of 65.
        c.new_first = c.width_first = first + right * sub;
        c.new_next = sub + right * sub;
        c.width_next = c.new_next + pre;
        c.drop_first = 0;
        c.drop_next = drop;
        c.first_chunk = true;
        c.chunk_index = 0;
    }
    s.clear_result();
    st.begun = true;
    return TRANSCRIBE_STATUS_OK;
}

// Appends the audio, runs every chunk that has become possible, and rebuilds the text only if
// tokens were added. An abort keeps the stream open with the samples already stored, so feeding
// the same samples again would duplicate them.
transcribe_status stream_feed(transcribe_session * session, const float * samples, int32_t n_samples,
                              transcribe_stream_update * update) {
    const Target t = target(session);
    // A null pointer is accepted together with a count of 0, which lets a caller poll without new
    // audio.
    if (!t.s || n_samples < 0 || (n_samples > 0 && !samples)) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    ParakeetSession & s = *t.s;
    ParakeetStreamState & st = s.stream;
    if (stop_asked(s)) return TRANSCRIBE_STATUS_ABORTED;
    if (!st.begun) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    st.pcm_buffer.insert(st.pcm_buffer.end(), samples, samples + n_samples);
    st.samples_fed += n_samples;
    st.audio_us = st.samples_fed * 1000000 / kStreamRate;
    if (!t.m || t.m->plan.backends.empty() || !t.m->mel) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const size_t before = s.raw_tokens.size();
    const transcribe_status rc = st.buffered ? buffered_feed(s, *t.m) : cache_aware_feed(s, *t.m);
    if (rc != TRANSCRIBE_STATUS_OK) {
        // A chunk that failed part-way may have moved the caches on: the
        // stream cannot go on consistently.
        if (rc != TRANSCRIBE_STATUS_ABORTED) st.begun = false;
        return rc;
    }
    const bool changed = s.raw_tokens.size() != before;
    if (changed) {
        rebuild_streaming_result_text(s, *t.m);
        // All tokens listed so far are reported as stable; words and segments are 0 because the
        // rebuild makes none.
        st.stable_tokens = static_cast<int32_t>(s.tokens.size());
        st.stable_words = 0;
        st.stable_segments = 0;
        st.revision += 1;
    }
    fill_update(update, changed, st.revision, st.audio_us / 1000, st.committed_us / 1000);
    // Subtracting before cutting to milliseconds avoids a rounding step: 1000100 and 999900 us
    // differ by 200 us, which is 0 ms here but 1 ms when each is cut first.
    if (update) update->pending_ms = (st.audio_us - st.committed_us) / 1000;
    return TRANSCRIBE_STATUS_OK;
}

// Flushes the remaining audio, marks everything received as committed and closes the stream. On an
// error or abort it returns before begun is cleared. The revision rises even if no token was
// added.
transcribe_status stream_finalize(transcribe_session * session, transcribe_stream_update * update) {
    const Target t = target(session);
    if (!t.m || t.m->plan.backends.empty() || !t.m->mel) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    ParakeetSession & s = *t.s;
    const ParakeetModel & m = *t.m;
    ParakeetStreamState & st = s.stream;
    if (!st.begun) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const size_t before = s.raw_tokens.size();
    if (st.buffered) {
        const BufferedStreamCounters & k = st.counters;
        // Carried samples need a last window even if all audio was already read; the length passed
        // on is then 0.
        if (k.position < static_cast<int64_t>(st.pcm_buffer.size()) || k.carry >= 1) {
            if (stop_asked(s)) return TRANSCRIBE_STATUS_ABORTED;
            const transcribe_status rc = emit_buffered_chunk(
                s, m, static_cast<int64_t>(st.pcm_buffer.size()) - k.position, true, k.right_samples);
            if (rc != TRANSCRIBE_STATUS_OK) return rc;
        }
    } else {
        const transcribe_status rc = cache_aware_finalize(s, m);
        if (rc != TRANSCRIBE_STATUS_OK) return rc;
    }
    // Also rebuilds when no result exists yet, so a stream that produced no tokens still ends with
    // its fields in the empty state.
    if (s.raw_tokens.size() != before || !s.has_result) rebuild_streaming_result_text(s, m);
    st.committed_us = st.audio_us;
    st.stable_tokens = static_cast<int32_t>(s.tokens.size());
    st.stable_words = static_cast<int32_t>(s.words.size());
    st.stable_segments = static_cast<int32_t>(s.segments.size());
    st.revision += 1;
    // The changed flag here means that the stream has text at all, not that this call added some.
    fill_update(update, s.has_result, st.revision, st.audio_us / 1000, st.audio_us / 1000);
    st.begun = false;
    return TRANSCRIBE_STATUS_OK;
}

// Drops the audio and closes the stream, but leaves the tokens, the last result and the encoder
// caches, which stream_begin replaces.
transcribe_status stream_reset(transcribe_session * session) {
    auto * s = dynamic_cast<ParakeetSession *>(session);
    if (!s) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    s->stream.pcm_buffer.clear();
    s->stream.samples_fed = 0;
    s->stream.begun = false;  // a new stream needs a begin
    return TRANSCRIBE_STATUS_OK;
}

// The language prompt of one stream chunk: a one-hot row per frame.
transcribe_status set_stream_prompt(ParakeetSession & s, const ParakeetHParams & hp, ggml_tensor * prompt_in,
                                    int32_t T) {
    const char * lang = s.stream.params.language;
    const int32_t id = resolve_prompt_id(hp, lang);
    // An unknown language is an error here, so the chunk is not run with a wrong prompt.
    if (id < 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet stream: language %s%s%s not in prompt dictionary", lang ? "\"" : "",
                lang ? lang : "<null>", lang ? "\"" : "");
        return TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE;
    }
    const int32_t np = static_cast<int32_t>(prompt_in->ne[0]);
    if (!fill_prompt_one_hot(s.prompt_scratch, np, T, 1, {id})) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet stream: prompt_id %d out of range [0, %d)", id, np);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    // The byte count comes from the tensor, so T must be the frame count prompt_in was built with;
    // a smaller one would make this read past the scratch data.
    ggml_backend_tensor_set(prompt_in, s.prompt_scratch.data(), 0, ggml_nbytes(prompt_in));
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::parakeet
