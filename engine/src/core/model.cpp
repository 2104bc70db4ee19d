/*
 * Holds the state handling common to models and sessions: the language lists published through the
 * capabilities, the session parameters, and the clearing, capturing and restoring of results. The
 * capability arrays point into strings the model itself owns, so they last only until the same
 * list is set again or the model is destroyed. Results move between a session and its stored
 * utterances through one field-by-field copy, which serves both directions.
 */
#include "core/model.h"

#include <cstring>
#include <thread>

transcribe_model::~transcribe_model() = default;

namespace {

void rebuild(std::vector<std::string> & store, std::vector<const char *> & ptrs, std::vector<std::string> && values,
             int32_t & count, const char * const *& array) {
    // The pointers are taken only after the move, since a short string may keep its text inside
    // the object and so change address. An empty list publishes count 0 and a null array.
    store = std::move(values);
    ptrs.clear();
    ptrs.reserve(store.size());
    for (const auto & s : store) ptrs.push_back(s.c_str());
    count = static_cast<int32_t>(store.size());
    array = store.empty() ? nullptr : ptrs.data();
}

// The fields a session's current result and a stored utterance result share,
// copied either way.
template <typename To, typename From>
void copy_result_fields(To & to, const From & from) {
    // Copying leaves the source intact, so one stored result can be restored repeatedly. A new
    // result field has to be added here, or capture and restore will both drop it.
    to.tokens = from.tokens;
    to.words = from.words;
    to.segments = from.segments;
    to.speaker_segments = from.speaker_segments;
    to.full_text = from.full_text;
    to.raw_text = from.raw_text;
    to.language = from.language;
    to.timestamp_kind = from.timestamp_kind;
    to.has_result = from.has_result;
    to.mel_us = from.mel_us;
    to.encode_us = from.encode_us;
    to.decode_us = from.decode_us;
}

}  // namespace

void transcribe_model::set_languages(std::vector<std::string> && languages) {
    rebuild(language_store, language_ptrs, std::move(languages), caps.n_languages, caps.languages);
}

void transcribe_model::set_translate_target_languages(std::vector<std::string> && targets) {
    rebuild(target_store, target_ptrs, std::move(targets), caps.n_target_languages, caps.target_languages);
}

void transcribe_model::set_translation_pairs(std::vector<std::string> && pairs) { translation_pairs = std::move(pairs); }

bool transcribe_model::allows_translation_pair(const char * source, const char * target) const {
    // This test comes first, so without a pair list even a null or empty language is accepted.
    // With the list "en>de", en to de passes and de to en does not.
    if (translation_pairs.empty()) return true;
    if (!source || !*source || !target || !*target) return false;
    const std::string pair = std::string(source) + ">" + target;
    for (const auto & p : translation_pairs) {
        if (p == pair) return true;
    }
    return false;
}

namespace transcribe {

int32_t session_threads(int32_t asked) {
    const unsigned processors = std::thread::hardware_concurrency();
    // hardware_concurrency() may return 0 when the count is unknown, and the request then stands.
    // On 8 processors, 32 becomes 8 and 4 stays 4.
    if (processors > 0 && asked > 0 && static_cast<unsigned>(asked) > processors) return static_cast<int32_t>(processors);
    return asked;
}

void SessionCore::apply_session_params(const transcribe_session_params * params) {
    transcribe_session_params d;
    transcribe_session_params_init(&d);
    const transcribe_session_params * p = params ? params : &d;
    n_threads = session_threads(p->n_threads);
    kv_type = p->kv_type;
    n_ctx = p->struct_size >= 20 ? p->n_ctx : 0;
}

}  // namespace transcribe

void transcribe_session::clear_result() {
    tokens.clear();
    words.clear();
    segments.clear();
    speaker_segments.clear();
    full_text.clear();
    raw_text.clear();
    language.clear();
    timestamp_kind = 0;
    has_result = false;
    committed_text.clear();
    pending_text.clear();
    stream_revision = 0;
    stream_audio_us = 0;
    stream_committed_us = 0;
    // The batch results, stream_state and stream_history_depth are left alone, as are the stop
    // flags and stage times, which clear_run_outputs() resets.
    stream_stable_tokens = stream_stable_words = stream_stable_segments = 0;
    text_queue.clear();
}

void transcribe_session::clear_run_outputs() {
    clear_result();
    output_truncated = false;
    output_repetition = false;
    mel_us = encode_us = decode_us = 0;
}

transcribe_session::ResultSet transcribe_session::capture_result(transcribe_status status) const {
    ResultSet r;
    copy_result_fields(r, *this);
    r.status = status;
    return r;
}

// The streaming fields, output_truncated and output_repetition are not in the copy and keep their
// current values.
void transcribe_session::restore_result(const ResultSet & r) { copy_result_fields(*this, r); }
