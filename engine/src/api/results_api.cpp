// Result getters of the flat interface.
#include <cstring>

#include "core/model.h"
#include "core/results.h"
#include "transcribe.h"

namespace {

// The getters below, except the timings, go through this flag, so vectors left in a session
// without a result are not exposed.
bool has(const transcribe_session * s) { return s && s->has_result; }

// Returns a pointer into the session's own vector, or null when there is no result or the index is
// out of range. It is good only until that vector changes.
template <typename V>
const typename V::value_type * entry(const transcribe_session * s, const V & v, int32_t index) {
    if (!has(s) || index < 0 || static_cast<size_t>(index) >= v.size()) return nullptr;
    return &v[static_cast<size_t>(index)];
}

// Zeroes bytes [8, end) of a caller record, keeping its struct_size.
void zero_body(void * record, size_t end) {
    // The offset 8 skips the head with the caller's struct_size. With an end of 48, 40 bytes are
    // cleared.
    std::memset(static_cast<unsigned char *>(record) + 8, 0, end - 8);
}

int32_t count(const transcribe_session * s, size_t n) { return has(s) ? static_cast<int32_t>(n) : 0; }

}  // namespace

extern "C" {

// Text getters return an empty string, never null, when there is no result. Otherwise the pointer
// belongs to the session and must be copied if it is to outlive the current result.
const char * transcribe_full_text(const transcribe_session * s) { return has(s) ? s->full_text.c_str() : ""; }
const char * transcribe_raw_text(const transcribe_session * s) { return has(s) ? s->raw_text.c_str() : ""; }
const char * transcribe_detected_language(const transcribe_session * s) { return has(s) ? s->language.c_str() : ""; }
int32_t transcribe_returned_timestamp_kind(const transcribe_session * s) { return has(s) ? s->timestamp_kind : 0; }
// The session is tested here although count tests it too, because s->segments.size() is evaluated
// before count is entered.
int32_t transcribe_n_segments(const transcribe_session * s) { return s ? count(s, s->segments.size()) : 0; }
int32_t transcribe_n_words(const transcribe_session * s) { return s ? count(s, s->words.size()) : 0; }
int32_t transcribe_n_tokens(const transcribe_session * s) { return s ? count(s, s->tokens.size()) : 0; }
int32_t transcribe_n_speaker_segments(const transcribe_session * s) {
    return s ? count(s, s->speaker_segments.size()) : 0;
}

transcribe_status transcribe_get_segment(const transcribe_session * s, int32_t index, transcribe_segment * out) {
    if (!out) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (out->struct_size < 48) return TRANSCRIBE_STATUS_BAD_STRUCT_SIZE;
    // The smaller of the caller's size and this build's size bounds all writes. A 48-byte caller
    // gets bytes 8 to 47 and nothing beyond; a caller with a larger record keeps its extra tail
    // untouched.
    const size_t end = out->struct_size < sizeof(transcribe_segment) ? size_t(out->struct_size) : sizeof(transcribe_segment);
    zero_body(out, end);
    const auto * e = s ? entry(s, s->segments, index) : nullptr;
    // An index out of range or a missing result is not an error: the call returns OK with a zeroed
    // body. Callers tell the cases apart through transcribe_n_segments.
    if (!e) return TRANSCRIBE_STATUS_OK;
    // Filled as a complete local record first, because assigning straight to out could write past
    // the end of a shorter caller record.
    transcribe_segment r;
    transcribe_segment_init(&r);
    r.t0_ms = e->t0_ms;
    r.t1_ms = e->t1_ms;
    r.first_word = e->first_word;
    r.n_words = e->n_words;
    r.first_token = e->first_token;
    r.n_tokens = e->n_tokens;
    r.text = e->text.c_str();
    r.speaker = e->speaker;
    // Copies the body only, cut at end, so the caller's struct_size survives.
    std::memcpy(reinterpret_cast<unsigned char *>(out) + 8, reinterpret_cast<const unsigned char *>(&r) + 8, end - 8);
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status transcribe_get_word(const transcribe_session * s, int32_t index, transcribe_word * out) {
    if (!out) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (out->struct_size < 48) return TRANSCRIBE_STATUS_BAD_STRUCT_SIZE;
    // Unlike a segment, a word is always written as exactly 48 bytes, whatever larger size the
    // caller states.
    zero_body(out, 48);
    const auto * e = s ? entry(s, s->words, index) : nullptr;
    if (!e) return TRANSCRIBE_STATUS_OK;
    out->t0_ms = e->t0_ms;
    out->t1_ms = e->t1_ms;
    out->segment = e->segment;
    out->first_token = e->first_token;
    out->n_tokens = e->n_tokens;
    // Borrowed from the session's word entry, not copied for the caller.
    out->text = e->text.c_str();
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status transcribe_get_token(const transcribe_session * s, int32_t index, transcribe_token * out) {
    if (!out) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (out->struct_size < 48) return TRANSCRIBE_STATUS_BAD_STRUCT_SIZE;
    zero_body(out, 48);
    const auto * e = s ? entry(s, s->tokens, index) : nullptr;
    // As with words and segments, a token that is not there gives OK and a zeroed body.
    if (!e) return TRANSCRIBE_STATUS_OK;
    out->id = e->id;
    out->p = e->p;
    out->t0_ms = e->t0_ms;
    out->t1_ms = e->t1_ms;
    out->segment = e->segment;
    out->word = e->word;
    out->text = e->text.c_str();
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status transcribe_get_speaker_segment(const transcribe_session * s, int32_t index,
                                                 transcribe_speaker_segment * out) {
    return transcribe::fill_speaker_segment(s ? entry(s, s->speaker_segments, index) : nullptr, out);
}

transcribe_status transcribe_get_timings(const transcribe_session * s, transcribe_timings * out) {
    // Needs no result, unlike the other getters, so timings can be read after a run that failed. A
    // null session is an error here.
    if (!s || !out) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (out->struct_size < 24) return TRANSCRIBE_STATUS_BAD_STRUCT_SIZE;
    // Microseconds are divided as double and narrowed afterwards, so fractions survive: 1500 gives
    // 1.5. The load time comes from the model, so sessions sharing one model report the same
    // value.
    out->load_ms = s->model ? static_cast<float>(s->model->load_us / 1000.0) : 0.0f;
    out->mel_ms = static_cast<float>(s->mel_us / 1000.0);
    out->encode_ms = static_cast<float>(s->encode_us / 1000.0);
    out->decode_ms = static_cast<float>(s->decode_us / 1000.0);
    return TRANSCRIBE_STATUS_OK;
}

}  // extern "C"
