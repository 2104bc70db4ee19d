// Stream geometry: the context a cache-aware stream runs with, the left,
// chunk and right sizes of a buffered stream, their extension records, and
// the attention masks of both kinds of chunk.
#include <algorithm>
#include <cmath>
#include <string>

#include "arch/parakeet/streaming.h"
#include "core/log.h"

namespace transcribe::parakeet {

namespace {

const void * stream_ext(const transcribe_stream_params * stream) { return stream ? stream->ext : nullptr; }

bool in_list(const std::vector<int32_t> & v, int32_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// An empty list gives 0, which in_list then rejects for that same list, so a model without a
// buffered menu ends in INVALID_ARGUMENT.
int32_t largest(const std::vector<int32_t> & v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

std::string joined(const std::vector<int32_t> & v) {
    std::string s;
    for (int32_t x : v) s += std::to_string(x) + ",";
    return s;
}

}  // namespace

// Eight-fold subsampling with a hop of 160 at 16000 Hz gives 8 * 160 * 1000 / 16000 = 80 ms. The
// division truncates. The lower bound of 1 matters because resolve_buffered_stream_geom uses the
// result as a divisor.
int32_t stream_frame_ms(const ParakeetHParams & hp) {
    const int64_t rate = std::max(1, hp.sample_rate);
    const int64_t ms = static_cast<int64_t>(hp.subsampling_factor) * hp.hop_length * 1000 / rate;
    return static_cast<int32_t>(std::max<int64_t>(1, ms));
}

// The caller picks only the right context; the left one comes with it from the matching menu pair.
// Both outputs hold the model defaults from the start, so they are also set when the call fails,
// and the status has to be checked.
transcribe_status resolve_cache_aware_stream_geom(const ParakeetModel & m, const transcribe_stream_params * stream,
                                                  int32_t & left, int32_t & right) {
    const ParakeetHParams & hp = m.hp;
    left = hp.att_context_left;
    right = hp.att_context_right;
    const void * ext = stream_ext(stream);
    const transcribe_status st = transcribe_ext_check(ext, TRANSCRIBE_EXT_KIND_PKST, 24);
    // Leaves on a bad extension with its error, and on no extension with OK and the defaults.
    if (st != TRANSCRIBE_STATUS_OK || !ext) return st;
    const auto * e = static_cast<const transcribe_parakeet_stream_ext *>(ext);
    const int32_t want = e->att_context_right;
    if (want < -1) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "parakeet: att_context_right=%d is invalid; use -1 for the model default or >=0 to pick an entry from "
                "the model's training menu",
                want);
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    // Only -1 can reach this test, since smaller values were refused above.
    if (want < 0) return TRANSCRIBE_STATUS_OK;
    // The first pair with the wanted right context wins, so the menu's order decides the left
    // context if several pairs share it.
    for (const auto & choice : hp.att_context_size_choices) {
        if (choice.second == want) {
            left = choice.first;
            right = want;
            return TRANSCRIBE_STATUS_OK;
        }
    }
    std::string menu;
    for (const auto & choice : hp.att_context_size_choices) menu += std::to_string(choice.second) + " ";
    log_msg(TRANSCRIBE_LOG_ERROR, "parakeet: requested att_context_right=%d not in model's training menu; available: %s",
            want, menu.c_str());
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
}

// Each size starts as the largest menu entry, may be replaced by a millisecond request, and is
// then checked against the menu in encoder frames. The defaults go through the same check as
// requested values.
transcribe_status resolve_buffered_stream_geom(const ParakeetModel & m, const transcribe_stream_params * stream,
                                               int32_t & left, int32_t & chunk, int32_t & right) {
    const ParakeetHParams & hp = m.hp;
    left = largest(hp.att_chunk_left_choices);
    chunk = largest(hp.att_chunk_chunk_choices);
    right = largest(hp.att_chunk_right_choices);
    const void * ext = stream_ext(stream);
    const transcribe_status st = transcribe_ext_check(ext, TRANSCRIBE_EXT_KIND_PKBS, 32);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    if (ext) {
        const auto * e = static_cast<const transcribe_parakeet_buffered_ext *>(ext);
        const int32_t frame_ms = stream_frame_ms(hp);
        const int32_t ms[3] = {e->left_ms, e->chunk_ms, e->right_ms};
        int32_t * out[3] = {&left, &chunk, &right};
        for (int i = 0; i < 3; ++i) {
            if (ms[i] == -1) continue;
            // With an 80 ms frame, 2000 ms becomes 25 frames, while 2010 ms leaves a remainder of
            // 10 and is refused rather than rounded.
            if (ms[i] < 0 || ms[i] % frame_ms != 0) {
                log_msg(TRANSCRIBE_LOG_ERROR,
                        "parakeet buffered: requested (L, C, R)_ms = (%d, %d, %d) is invalid. Use -1 on any field to "
                        "select the model default; otherwise the value must be 0 or a positive exact multiple of the "
                        "%d ms encoder frame.",
                        ms[0], ms[1], ms[2], frame_ms);
                return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
            }
            *out[i] = ms[i] / frame_ms;
        }
    }
    // The three sizes are looked up separately, so any mix of listed values passes, not just
    // particular triples.
    if (!in_list(hp.att_chunk_left_choices, left) || !in_list(hp.att_chunk_chunk_choices, chunk) ||
        !in_list(hp.att_chunk_right_choices, right)) {
        const std::string allowed = "L=" + joined(hp.att_chunk_left_choices) + " C=" +
                                    joined(hp.att_chunk_chunk_choices) + " R=" + joined(hp.att_chunk_right_choices);
        log_msg(TRANSCRIBE_LOG_ERROR,
                "parakeet buffered: requested (L, C, R) = (%d, %d, %d) encoder frames not in model menu. Allowed %s",
                left, chunk, right, allowed.c_str());
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    // A menu listing 0 would get through the lookup above, but a chunk of 0 would leave
    // compute_chunked_limited_with_rc_mask with every position blocked.
    if (chunk < 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    return TRANSCRIBE_STATUS_OK;
}

// Runs the same resolver as stream_begin and throws the sizes away, so a request is judged without
// touching the session. A null session or one of another family fails the casts and gives
// INVALID_ARGUMENT.
transcribe_status stream_validate(const transcribe_session * session, const transcribe_run_params * params,
                                  const transcribe_stream_params * stream) {
    (void) params;
    const auto * s = dynamic_cast<const ParakeetSession *>(session);
    const auto * m = s ? dynamic_cast<const ParakeetModel *>(s->model) : nullptr;
    if (!m || m->plan.backends.empty()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    int32_t left = 0, chunk = 0, right = 0;
    switch (m->hp.att_context_style) {
        case ATT_CHUNKED_LIMITED: return resolve_cache_aware_stream_geom(*m, stream, left, right);
        case ATT_CHUNKED_LIMITED_WITH_RC: return resolve_buffered_stream_geom(*m, stream, left, chunk, right);
        default: return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;
    }
}

// Writes an additive mask of t rows by t_cache + t keys: 0 lets a key through, minus infinity
// blocks it. Frames are grouped into chunks of right + 1, counted from the first cache slot, and a
// row sees its own chunk plus the allowed number of earlier ones. Valid cached frames sit at the
// end of the cache, next to the new ones.
void compute_streaming_chunk_mask(float * buf, int32_t t_cache, int32_t t, int32_t valid_frames, int32_t left,
                                  int32_t right) {
    const int32_t K = t_cache + t;
    std::fill(buf, buf + static_cast<size_t>(K) * t, -INFINITY);
    // A negative right leaves everything blocked; -1 would otherwise make the chunk size 0 and the
    // divisions below invalid.
    if (right < 0) return;
    const int32_t cs = right + 1;
    // Left context counts in whole chunks, any remainder being lost: 70 frames with chunks of 7
    // give 10.
    const int32_t lc = left / cs;
    for (int32_t r = 0; r < t; ++r) {
        const int32_t q = t_cache + r;
        const int32_t c = q / cs;
        // With t_cache 70, t 7, left 70, right 6 and 14 valid frames, row 0 is position 70 in
        // chunk 10. The chunk limit allows key 0, but the empty cache slots raise lo to 56; hi is
        // 77.
        const int32_t lo = std::max({t_cache - valid_frames, std::max(c - lc, 0) * cs, 0});
        const int32_t hi = std::min(K, (c + 1) * cs);
        for (int32_t k = lo; k < hi; ++k) buf[static_cast<size_t>(r) * K + k] = 0.0f;
    }
}

void compute_chunked_limited_with_rc_mask(float * buf, int32_t T, int32_t left, int32_t chunk, int32_t right,
                                          int32_t valid) {
    std::fill(buf, buf + static_cast<size_t>(T) * T, -INFINITY);
    if (chunk < 1) return;
    for (int32_t i = 0; i < std::min(valid, T); ++i) {
        // All frames of a chunk share one window. With chunk 4, left 3 and right 2, frame 5 has s
        // = 4 and sees keys 1 to 9, cut short at the last real frame.
        const int32_t s = chunk * (i / chunk);
        const int32_t lo = std::max(0, s - left);
        const int32_t hi = std::min({s + chunk - 1 + right, T - 1, valid - 1});
        for (int32_t u = lo; u <= hi; ++u) buf[static_cast<size_t>(i) * T + u] = 0.0f;
    }
    // A padding row sees the first key only: a row with no key at all is
    // not a number after the soft-max of the graph without flash attention,
    // and would reach the real frames through the keys' values (0 x NaN).
    // No real row reads a padding row's result.
    for (int32_t i = std::max(valid, 0); i < T; ++i) buf[static_cast<size_t>(i) * T] = 0.0f;
}

}  // namespace transcribe::parakeet
