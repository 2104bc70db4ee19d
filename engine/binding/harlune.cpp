/*
 * Binds the speech engine's C interface to owned C++ values and typed errors. A model is loaded
 * only after the version check passes, and it hands out sessions that share ownership of it. A run
 * first turns its options into engine parameters backed by heap copies of each text, then computes
 * under the model's lock, then copies the results out of the session. Engine statuses other than
 * OK become errors whose kind comes from one table, and texts read from the engine are repaired to
 * valid UTF-8 on the way.
 */
#include "harlune.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>

namespace harlune {

// ---------------------------------------------------------------- text

std::string lossy_utf8(const char * text) {
    if (!text) return {};
    const auto * s = reinterpret_cast<const unsigned char *>(text);
    const size_t n = std::strlen(text);
    std::string out;
    out.reserve(n);
    size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        size_t len = 0;
        // Bounds for the second byte only; later bytes of a sequence use the full 0x80 to 0xBF.
        unsigned char lo = 0x80, hi = 0xBF;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            // 0xC0 and 0xC1 match no branch, as they could only start overlong forms; len stays 0
            // and the byte is replaced.
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            // After 0xE0 a second byte below 0xA0 would be an overlong form; after 0xED one above
            // 0x9F would encode a surrogate.
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            // After 0xF0 a second byte below 0x90 would be overlong; after 0xF4 one above 0x8F
            // would pass U+10FFFF.
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        // The longest valid start of a sequence is replaced by one U+FFFD.
        size_t k = 1;
        if (len) {
            // Counts the bytes that fit so far and stops at the first misfit or the end of the
            // text, so a sequence cut off at the end is never read past.
            while (k < len && i + k < n) {
                const unsigned char b = s[i + k];
                const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
                if (b < l || b > h) break;
                ++k;
            }
        }
        // Complete sequences are copied unchanged. For E2 82 41, k stops at 2 of 3: one U+FFFD
        // replaces E2 82, i advances by 2, and 41 is then read afresh as "A".
        if (len && k == len) {
            out.append(text + i, len);
        } else {
            out += "\xEF\xBF\xBD";
        }
        i += k;
    }
    return out;
}

// ---------------------------------------------------------------- errors

std::string Error::display() const {
    // Other has no prefix of its own, so it leaves the switch and returns the bare message.
    switch (kind_) {
        case ErrorKind::InvalidArgument: return "invalid argument: " + message_;
        case ErrorKind::NotImplemented: return "not implemented by this model: " + message_;
        case ErrorKind::FileNotFound: return "model file not found: " + message_;
        case ErrorKind::ModelLoad: return "model load failed: " + message_;
        case ErrorKind::OutOfMemory: return "out of memory: " + message_;
        case ErrorKind::Backend: return "backend error: " + message_;
        case ErrorKind::Unsupported: return "unsupported request: " + message_;
        case ErrorKind::AbiStructSize: return "ABI struct-size mismatch: " + message_;
        case ErrorKind::InputTooLong: return "input too long: " + message_;
        case ErrorKind::Aborted: return "operation aborted: " + message_;
        case ErrorKind::OutputTruncated: return "output truncated before end-of-stream: " + message_;
        case ErrorKind::OutputRepetition: return "output began repeating before end-of-stream: " + message_;
        case ErrorKind::UnsupportedRole: return "unsupported role: " + message_;
        case ErrorKind::InputTooShort: return "input too short: " + message_;
        case ErrorKind::VersionMismatch: return "native library version mismatch: " + message_;
        case ErrorKind::Nul: return "string contains an interior NUL byte: " + message_;
        case ErrorKind::ModelBusy: return "model busy: " + message_;
        case ErrorKind::Other: break;
    }
    return message_;
}

namespace {

// Several statuses share a kind, so the kind alone can't tell them apart; error_for_status keeps
// the number in the message. Numbers not listed become Other.
ErrorKind kind_of(transcribe_status st) {
    switch (st) {
        case 1: case 9: return ErrorKind::InvalidArgument;
        case 2: return ErrorKind::NotImplemented;
        case 3: return ErrorKind::FileNotFound;
        case 4: case 5: case 6: return ErrorKind::ModelLoad;
        case 7: return ErrorKind::OutOfMemory;
        case 8: return ErrorKind::Backend;
        case 10: case 11: case 12: case 15: case 16: return ErrorKind::Unsupported;
        case 13: return ErrorKind::Aborted;
        case 14: return ErrorKind::AbiStructSize;
        case 17: return ErrorKind::InputTooLong;
        case 18: return ErrorKind::OutputTruncated;
        case 19: return ErrorKind::OutputRepetition;
        case 20: return ErrorKind::UnsupportedRole;
        case 21: return ErrorKind::InputTooShort;
        default: return ErrorKind::Other;
    }
}

Error length_error(uint64_t n) {
    return Error(ErrorKind::InvalidArgument, "length " + std::to_string(n) + " exceeds i32::MAX");
}

// A NUL-terminated copy, or the Nul error for an interior NUL.
Result<std::unique_ptr<std::string>> c_copy(const std::string & s) {
    // The engine reads these texts up to the first NUL, so an interior one would silently shorten
    // them. The position counts from 0: for "ab", NUL, "c" it is 2.
    const size_t at = s.find('\0');
    if (at != std::string::npos) {
        return Error(ErrorKind::Nul, "nul byte found in provided data at position: " + std::to_string(at));
    }
    // On the heap because callers keep c_str() pointers while the owner moves. A short string
    // stored inline would change address if the string object itself were moved.
    return std::make_unique<std::string>(s);
}

std::atomic<size_t> g_vocabulary_size_override{0};

}  // namespace

Error error_for_status(transcribe_status status, const std::string & context) {
    const char * t = transcribe_status_string(status);
    // A status without a text still gets a readable message: 99 with context "run" gives "run:
    // status 99 (status 99)".
    const std::string text = t ? lossy_utf8(t) : "status " + std::to_string(status);
    std::string msg = context.empty() ? text + " (status " + std::to_string(status) + ")"
                                      : context + ": " + text + " (status " + std::to_string(status) + ")";
    return Error(kind_of(status), std::move(msg));
}

// ---------------------------------------------------------------- version

namespace version {

// "0.4.1-rc2" stops at the dash and gives "0.4.1"; "0.4." gives "0.4"; a text starting with a
// letter gives the empty string.
std::string base_of(const std::string & v) {
    size_t n = 0;
    while (n < v.size() && ((v[n] >= '0' && v[n] <= '9') || v[n] == '.')) ++n;
    while (n > 0 && v[n - 1] == '.') --n;
    return v.substr(0, n);
}

Result<Unit> check(const char * engine_version) {
    const std::string engine = lossy_utf8(engine_version);
    const std::string mine = base_of(k_binding);
    // Bases are compared as text, not as numbers: "0.4.1+x" matches "0.4.1", while "0.4" and
    // "0.4.10" don't. A null version reads as empty and so mismatches.
    if (base_of(engine) != mine) {
        return Error(ErrorKind::VersionMismatch, "loaded transcribe library is " + engine +
                                                     ", but these bindings were generated for " + mine +
                                                     " (base versions must match pre-1.0)");
    }
    return Unit{};
}

Result<Unit> ensure_compatible() {
    // Initialised on the first call, with concurrent callers waiting for it. A mismatch is kept
    // just like a success.
    static const Result<Unit> outcome = check(transcribe_version());
    return outcome;
}

}  // namespace version

// ---------------------------------------------------------------- run parameters

Result<RunExtension::Materialized> RunExtension::materialize() const {
    Materialized m;
    // Heap-allocated so that the address stored in the run parameters stays valid when the
    // Materialized value is moved.
    m.record = std::make_unique<transcribe_whisper_run_ext>();
    transcribe_whisper_run_ext_init(m.record.get());
    const Whisper & w = whisper;
    if (w.initial_prompt) {
        auto copy = c_copy(*w.initial_prompt);
        if (!copy) return copy.error();
        m.prompt = std::move(copy.value());
        m.record->initial_prompt = m.prompt->c_str();
    }
    // Each override is tested for presence, not for its value, so an explicit false or 0 is passed
    // on, while an absent one keeps what the init call set.
    if (w.condition_on_prev_tokens) m.record->condition_on_prev_tokens = *w.condition_on_prev_tokens;
    if (w.max_prompt_tokens) m.record->max_prompt_tokens = *w.max_prompt_tokens;
    if (w.temperature) m.record->temperature = *w.temperature;
    if (w.temperature_increment) m.record->temperature_increment = *w.temperature_increment;
    if (w.compression_ratio_threshold) m.record->compression_ratio_threshold = *w.compression_ratio_threshold;
    if (w.logprob_threshold) m.record->logprob_threshold = *w.logprob_threshold;
    if (w.no_speech_threshold) m.record->no_speech_threshold = *w.no_speech_threshold;
    if (w.seed) m.record->seed = *w.seed;
    if (w.max_initial_timestamp) m.record->max_initial_timestamp = *w.max_initial_timestamp;
    return m;
}

namespace testing {
// Holds for the whole process until set back to 0.
void set_vocabulary_size_override(size_t size) { g_vocabulary_size_override = size; }
}  // namespace testing

// Fills the engine's parameters from the options and copies each text they point at into the
// keepalive. The caller must hold the returned value until the engine call is over, since the
// parameters own none of that memory.
Result<BuiltRunParams> build_run_params(const RunOptions & o) {
    BuiltRunParams b;
    transcribe_run_params_init(&b.params);
    b.params.task = o.task;
    b.params.timestamps = o.timestamps;
    b.params.pnc = o.pnc;
    b.params.itn = o.itn;
    b.params.diarize = o.diarize;
    b.params.keep_special_tokens = o.keep_special_tokens;
    b.params.draft_tokens = o.draft_tokens;
    // The keepalive sits on the heap, so moving BuiltRunParams out leaves the addresses taken
    // below unchanged.
    b.keepalive = std::make_unique<PromptingKeepalive>();
    PromptingKeepalive & k = *b.keepalive;

    // Copies one optional text and points the field at the copy. An absent text leaves the field
    // as it was; the returned value is empty on success and holds the error otherwise.
    auto copy_into = [](const std::optional<std::string> & src, std::unique_ptr<std::string> & dst,
                        const char *& field) -> std::optional<Error> {
        if (!src) return std::nullopt;
        auto c = c_copy(*src);
        if (!c) return c.error();
        dst = std::move(c.value());
        field = dst->c_str();
        return std::nullopt;
    };
    if (auto e = copy_into(o.language, k.language, b.params.language)) return *e;
    if (auto e = copy_into(o.target_language, k.target_language, b.params.target_language)) return *e;
    if (o.extension) {
        auto ext = o.extension->materialize();
        if (!ext) return ext.error();
        k.extension = std::move(ext.value());
        b.params.ext = k.extension->record.get();
    }
    k.vocabulary.reserve(o.vocabulary.size());
    for (const std::string & term : o.vocabulary) {
        auto c = c_copy(term);
        if (!c) return c.error();
        k.vocabulary.push_back(std::move(*c.value()));
    }
    // Unlike the languages, prompt and prefix go through locals that start null, so an absent one
    // is written as null rather than left at its initial value.
    const char * prompt = nullptr;
    const char * prefix = nullptr;
    if (auto e = copy_into(o.prompt, k.prompt, prompt)) return *e;
    if (auto e = copy_into(o.prefix, k.prefix, prefix)) return *e;
    b.params.prompt = prompt;
    b.params.prefix = prefix;

    // The override takes part in the limit check only; the count handed to the engine below is the
    // real size.
    const size_t n_terms = g_vocabulary_size_override ? g_vocabulary_size_override.load() : k.vocabulary.size();
    if (n_terms > static_cast<size_t>(INT32_MAX)) return length_error(n_terms);
    // Pointers are taken once all terms are in place, because a growing vector could move short
    // strings and leave earlier pointers dangling.
    for (const std::string & t : k.vocabulary) k.vocabulary_ptrs.push_back(t.c_str());
    b.params.vocabulary = k.vocabulary_ptrs.empty() ? nullptr : k.vocabulary_ptrs.data();
    b.params.n_vocabulary = static_cast<int32_t>(k.vocabulary.size());
    return b;
}

// ---------------------------------------------------------------- model and session

Result<Model> Model::load(const std::string & path) { return load(path, LoadOptions{}); }

Result<Model> Model::load(const std::string & path, const LoadOptions & options) {
    // Comes before any parameter record is passed over, as a library with another base version may
    // lay those records out differently.
    auto v = version::ensure_compatible();
    if (!v) return v.error();
    auto c = c_copy(path);
    if (!c) return c.error();
    transcribe_model_load_params p;
    transcribe_model_load_params_init(&p);
    p.backend = TRANSCRIBE_BACKEND_AUTO;
    p.device = nullptr;
    p.no_mmap = options.copy_weights;
    transcribe_model * m = nullptr;
    const transcribe_status st = transcribe_model_load_file(c.value()->c_str(), &p, &m);
    if (st != TRANSCRIBE_STATUS_OK) {
        // m is handed back on failure as well, so a handle stored before the load failed is not
        // leaked.
        transcribe_model_free(m);
        return error_for_status(st, lossy_utf8(path.c_str()));
    }
    // ModelInner owns the handle from here on; the last Model or Session sharing it frees it.
    return Model(std::make_shared<ModelInner>(m));
}

Result<Session> Model::session() const { return session(0); }

Result<Session> Model::session(int32_t n_threads) const {
    transcribe_session_params p;
    transcribe_session_params_init(&p);
    p.n_threads = n_threads;
    p.kv_type = TRANSCRIBE_KV_TYPE_DEFAULT;
    p.n_ctx = 0;
    transcribe_session * s = nullptr;
    const transcribe_status st = transcribe_session_init(inner_->model, &p, &s);
    if (st != TRANSCRIBE_STATUS_OK) {
        transcribe_session_free(s);
        return error_for_status(st, "session init");
    }
    // The session stores its own copy of this handle, so the caller may drop the Model while the
    // session lives on.
    return Session(s, *this);
}

// The model handle is copied, not moved, so the emptied session still keeps the model loaded until
// it is destroyed or reassigned.
Session::Session(Session && other) noexcept : model_(other.model_), session_(other.session_) {
    other.session_ = nullptr;
}

Session & Session::operator=(Session && other) noexcept {
    if (this != &other) {
        // The old session is freed before model_ is replaced, since that assignment may release
        // the last reference to the old model. The self-check above keeps a session from freeing
        // itself here.
        transcribe_session_free(session_);
        session_ = other.session_;
        other.session_ = nullptr;
        model_ = other.model_;
    }
    return *this;
}

Session::~Session() {
    // The engine session goes first; the model handle is released after it.
    transcribe_session_free(session_);
    session_ = nullptr;
}

namespace {

// Copies the session's current results into owned values, so the transcript stays valid after the
// session runs again or is freed.
Transcript materialize(const transcribe_session * s) {
    Transcript t;
    t.text = lossy_utf8(transcribe_full_text(s));
    t.raw_text = lossy_utf8(transcribe_raw_text(s));
    const std::string lang = lossy_utf8(transcribe_detected_language(s));
    if (!lang.empty()) t.language = lang;
    const int32_t kind = transcribe_returned_timestamp_kind(s);
    // A kind outside 0 to 4 is stored as 0: 7 becomes 0, 3 stays 3.
    t.timestamp_kind = (kind >= 0 && kind <= 4) ? kind : 0;

    const int32_t n_seg = transcribe_n_segments(s);
    for (int32_t i = 0; i < n_seg; ++i) {
        transcribe_segment r;
        transcribe_segment_init(&r);
        transcribe_get_segment(s, i, &r);
        // The braces fill members by position, so their order must follow the struct's
        // declaration; the same holds for the lists below. No record is skipped, so a vector
        // position equals the engine's index.
        t.segments.push_back({lossy_utf8(r.text), r.t0_ms, r.t1_ms, r.first_word, r.n_words, r.first_token,
                              r.n_tokens, r.speaker});
    }
    const int32_t n_spk = transcribe_n_speaker_segments(s);
    for (int32_t i = 0; i < n_spk; ++i) {
        transcribe_speaker_segment r;
        transcribe_speaker_segment_init(&r);
        transcribe_get_speaker_segment(s, i, &r);
        t.speaker_segments.push_back({r.t0_ms, r.t1_ms, r.speaker, r.confidence});
    }
    const int32_t n_words = transcribe_n_words(s);
    for (int32_t i = 0; i < n_words; ++i) {
        transcribe_word r;
        transcribe_word_init(&r);
        transcribe_get_word(s, i, &r);
        t.words.push_back({lossy_utf8(r.text), r.t0_ms, r.t1_ms, r.segment, r.first_token, r.n_tokens});
    }
    const int32_t n_tok = transcribe_n_tokens(s);
    for (int32_t i = 0; i < n_tok; ++i) {
        transcribe_token r;
        transcribe_token_init(&r);
        transcribe_get_token(s, i, &r);
        t.tokens.push_back({lossy_utf8(r.text), r.id, r.p, r.t0_ms, r.t1_ms, r.segment, r.word});
    }
    transcribe_timings tm;
    transcribe_timings_init(&tm);
    transcribe_get_timings(s, &tm);
    t.timings = {tm.load_ms, tm.mel_ms, tm.encode_ms, tm.decode_ms};
    return t;
}

}  // namespace

Result<Transcript> Session::run(std::span<const float> samples, const RunOptions & options) {
    return run_with_count(samples.data(), samples.size(), options);
}

Result<Transcript> Session::run_with_count(const float * samples, uint64_t count, const RunOptions & options) {
    // Options and sample count are checked before the lock is taken, so a bad request fails
    // without waiting for another run.
    auto built = build_run_params(options);
    if (!built) return built.error();
    // Guards the narrowing cast to int32_t below: 2147483647 samples pass, 2147483648 are refused.
    if (count > static_cast<uint64_t>(INT32_MAX)) return length_error(count);

    transcribe_status st;
    {
        ModelInner & inner = *model_.inner();
        // Sessions of one model share this mutex, so their runs queue up. stream_active is read
        // under it and the lock is kept through the run. It is released before the results are
        // copied, so one session must not be run from two threads at once.
        std::lock_guard<std::mutex> lock(inner.compute);
        if (inner.stream_active) {
            return Error(ErrorKind::ModelBusy, "a stream is active on this model; finish or drop it before run()");
        }
        st = transcribe_run(session_, samples, static_cast<int32_t>(count), &built.value().params);
    }
    // The keep-alive copies are released only after the run has returned.
    if (st == TRANSCRIBE_STATUS_OK) return materialize(session_);
    // These three endings leave usable output, so the transcript so far travels with the error.
    if (st == TRANSCRIBE_STATUS_ABORTED || st == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED ||
        st == TRANSCRIBE_STATUS_OUTPUT_REPETITION) {
        auto partial = std::make_shared<const Transcript>(materialize(session_));
        const Error e = error_for_status(st, "run");
        // An Error can't be changed once built, so it is rebuilt with the same kind and message
        // plus the transcript. Copies of the error share that one transcript.
        return Error(e.kind(), e.message(), std::move(partial));
    }
    return error_for_status(st, "run");
}

}  // namespace harlune
