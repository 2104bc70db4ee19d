// Status texts, the version and the initialisers of the caller-owned records.
#include <cstring>

#include "core/records.h"
#include "transcribe.h"

// These asserts pin the layout of records that callers allocate themselves, so a member that moves
// or changes size stops the build instead of shifting what a caller wrote. They need 8-byte
// pointers: in transcribe_run_params, prompt at 88 and prefix at 96 leave exactly 8 bytes for each
// within the 104.
static_assert(sizeof(transcribe_model_load_params) == 32);
static_assert(offsetof(transcribe_model_load_params, device) == 16);
static_assert(offsetof(transcribe_model_load_params, no_mmap) == 24);
static_assert(sizeof(transcribe_session_params) == 24);
static_assert(offsetof(transcribe_session_params, n_ctx) == 16);
static_assert(sizeof(transcribe_run_params) == 104);
static_assert(offsetof(transcribe_run_params, language) == 32);
static_assert(offsetof(transcribe_run_params, keep_special_tokens) == 48);
static_assert(offsetof(transcribe_run_params, ext) == 56);
static_assert(offsetof(transcribe_run_params, draft_tokens) == 64);
static_assert(offsetof(transcribe_run_params, vocabulary) == 72);
static_assert(offsetof(transcribe_run_params, n_vocabulary) == 80);
static_assert(offsetof(transcribe_run_params, prompt) == 88);
static_assert(offsetof(transcribe_run_params, prefix) == 96);
static_assert(sizeof(transcribe_capabilities) == 64);
static_assert(offsetof(transcribe_capabilities, max_audio_ms) == 32);
static_assert(offsetof(transcribe_capabilities, features) == 56);
static_assert(sizeof(transcribe_segment) == 56);
static_assert(offsetof(transcribe_segment, text) == 40);
static_assert(offsetof(transcribe_segment, speaker) == 48);
static_assert(sizeof(transcribe_word) == 48 && offsetof(transcribe_word, text) == 40);
static_assert(sizeof(transcribe_token) == 48 && offsetof(transcribe_token, t0_ms) == 16);
static_assert(offsetof(transcribe_token, word) == 36 && offsetof(transcribe_token, text) == 40);
// fill_speaker_segment relies on this size when it clears the 24 bytes that follow the first 8.
static_assert(sizeof(transcribe_speaker_segment) == 32 && offsetof(transcribe_speaker_segment, confidence) == 28);
static_assert(sizeof(transcribe_timings) == 24);
static_assert(sizeof(transcribe_stream_update) == 40 && offsetof(transcribe_stream_update, revision) == 12);
static_assert(sizeof(transcribe_whisper_run_ext) == 80);
static_assert(offsetof(transcribe_whisper_run_ext, n_prompt_tokens) == 32);
static_assert(offsetof(transcribe_whisper_run_ext, condition_on_prev_tokens) == 44);
static_assert(offsetof(transcribe_whisper_run_ext, max_prompt_tokens) == 48);
static_assert(offsetof(transcribe_whisper_run_ext, seed) == 72);
static_assert(offsetof(transcribe_whisper_run_ext, max_initial_timestamp) == 76);
static_assert(sizeof(transcribe_whisper_chunk_trace) == 48);
static_assert(offsetof(transcribe_whisper_chunk_trace, temperature_index) == 44);
// The macro and the named constants must give the same number, because transcribe_ext_check
// compares kinds as plain 32-bit values.
static_assert(TRANSCRIBE_EXT_KIND('W', 'H', 'R', 'N') == TRANSCRIBE_EXT_KIND_WHRN);
static_assert(TRANSCRIBE_EXT_KIND('P', 'K', 'S', 'T') == TRANSCRIBE_EXT_KIND_PKST);
static_assert(TRANSCRIBE_EXT_KIND('P', 'K', 'B', 'S') == TRANSCRIBE_EXT_KIND_PKBS);
static_assert(TRANSCRIBE_EXT_KIND('V', 'R', 'S', 'T') == TRANSCRIBE_EXT_KIND_VRST);
static_assert(TRANSCRIBE_EXT_KIND('M', 'S', 'S', 'T') == TRANSCRIBE_EXT_KIND_MSST);
static_assert(TRANSCRIBE_EXT_KIND('S', 'F', 'D', 'R') == TRANSCRIBE_EXT_KIND_SFDR);

extern "C" {

const char * transcribe_status_string(transcribe_status status) {
    // The status value is the index, so the texts must stay in the order of the status values: 0
    // gives "ok" and 21 gives "input audio too short". A new status needs its text at the matching
    // place.
    static const char * const texts[] = {
        "ok",
        "invalid argument",
        "not implemented",
        "file not found",
        "gguf load error",
        "unsupported architecture",
        "unsupported variant",
        "out of memory",
        "backend error",
        "sample rate mismatch",
        "unsupported language",
        "unsupported task",
        "unsupported timestamp granularity",
        "aborted by callback",
        "caller-owned struct missing or has bad struct_size",
        "model does not support runtime PNC control (reserved; not currently returned)",
        "model does not support runtime ITN control (reserved; not currently returned)",
        "input audio too long for model context",
        "output truncated: decode hit the context/generation cap before end-of-stream",
        "output repetition: decode stopped when the output began repeating itself",
        "model does not serve the requested role",
        "input audio too short",
    };
    // Both ends are checked before indexing. With 22 texts, -1 and 22 both give "unknown status".
    if (status < 0 || status >= static_cast<transcribe_status>(sizeof texts / sizeof texts[0])) return "unknown status";
    return texts[status];
}

const char * transcribe_version(void) { return "0.4.1"; }

transcribe_model_load_params * transcribe_model_load_params_init(transcribe_model_load_params * p) {
    // A null record leaves here, before a default could be written through it.
    if (!transcribe::zeroed_record(p)) return p;
    p->backend = TRANSCRIBE_BACKEND_AUTO;
    return p;
}

transcribe_session_params * transcribe_session_params_init(transcribe_session_params * p) {
    return transcribe::zeroed_record(p);
}

transcribe_run_params * transcribe_run_params_init(transcribe_run_params * p) {
    if (!transcribe::zeroed_record(p)) return p;
    p->timestamps = TRANSCRIBE_TIMESTAMPS_AUTO;
    // Zeroing alone would leave 0 here; -1 keeps an untouched record distinct from one where the
    // caller asked for 0.
    p->draft_tokens = -1;
    return p;
}

transcribe_segment * transcribe_segment_init(transcribe_segment * r) { return transcribe::zeroed_record(r); }
transcribe_word * transcribe_word_init(transcribe_word * r) { return transcribe::zeroed_record(r); }
transcribe_token * transcribe_token_init(transcribe_token * r) { return transcribe::zeroed_record(r); }
// Stamps 32, the least size fill_speaker_segment accepts. A record that was only zeroed would be
// refused there with BAD_STRUCT_SIZE.
transcribe_speaker_segment * transcribe_speaker_segment_init(transcribe_speaker_segment * r) {
    return transcribe::zeroed_record(r);
}
transcribe_timings * transcribe_timings_init(transcribe_timings * r) { return transcribe::zeroed_record(r); }
transcribe_whisper_chunk_trace * transcribe_whisper_chunk_trace_init(transcribe_whisper_chunk_trace * r) {
    return transcribe::zeroed_record(r);
}

transcribe_whisper_run_ext * transcribe_whisper_run_ext_init(transcribe_whisper_run_ext * e) {
    if (!transcribe::zeroed_record(e)) return e;
    // zeroed_record stamps only the size. With the kind left at 0, transcribe_ext_check would
    // answer INVALID_ARGUMENT when asked for this kind.
    e->kind = TRANSCRIBE_EXT_KIND_WHRN;
    e->max_prompt_tokens = 223;
    e->temperature = 0.0f;
    e->temperature_increment = 0.2f;
    e->compression_ratio_threshold = 2.4f;
    e->logprob_threshold = -1.0f;
    e->no_speech_threshold = 0.6f;
    e->seed = 0;
    e->max_initial_timestamp = 1.0f;
    return e;
}

// Checks an extension's header before anyone reads it as a concrete type. The size sits in bytes 0
// to 7 and the kind in bytes 8 to 11, both copied out with memcpy because the pointer is untyped.
// For a min_size of 80, a record of the right kind claiming 48 gives BAD_STRUCT_SIZE, and one of
// another kind claiming 48 gives INVALID_ARGUMENT.
transcribe_status transcribe_ext_check(const void * ext, uint32_t kind, uint64_t min_size) {
    // No extension is a valid choice, so OK does not promise a non-null pointer; the code that
    // uses it must still test for null.
    if (!ext) return TRANSCRIBE_STATUS_OK;
    uint64_t size = 0;
    std::memcpy(&size, ext, sizeof size);
    // This must come before the kind is read, since a smaller claim may not cover those bytes.
    if (size < 16) return TRANSCRIBE_STATUS_BAD_STRUCT_SIZE;
    uint32_t k = 0;
    std::memcpy(&k, static_cast<const unsigned char *>(ext) + 8, sizeof k);
    // The kind is compared before min_size, because that minimum only has meaning for a record of
    // the expected kind.
    if (k != kind) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (size < min_size) return TRANSCRIBE_STATUS_BAD_STRUCT_SIZE;
    return TRANSCRIBE_STATUS_OK;
}

}  // extern "C"
