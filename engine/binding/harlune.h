// harlune: the desktop program's binding to the speech engine. It owns the
// engine's handles, turns statuses into typed errors, serialises all compute
// on one model under that model's lock, and copies every result out of the
// session into owned values.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "transcribe.h"

namespace harlune {

struct Segment {
    std::string text;
    int64_t t0_ms = 0;
    int64_t t1_ms = 0;
    int32_t first_word = 0;
    int32_t n_words = 0;
    int32_t first_token = 0;
    int32_t n_tokens = 0;
    int32_t speaker = 0;
};

struct Word {
    std::string text;
    int64_t t0_ms = 0;
    int64_t t1_ms = 0;
    int32_t segment = 0;
    int32_t first_token = 0;
    int32_t n_tokens = 0;
};

struct Token {
    std::string text;
    int32_t id = 0;
    float p = 0.0f;
    int64_t t0_ms = 0;
    int64_t t1_ms = 0;
    int32_t segment = 0;
    int32_t word = 0;
};

struct SpeakerSegment {
    int64_t t0_ms = 0;
    int64_t t1_ms = 0;
    int32_t speaker = 0;
    float confidence = 0.0f;
};

struct Timings {
    float load_ms = 0.0f;
    float mel_ms = 0.0f;
    float encode_ms = 0.0f;
    float decode_ms = 0.0f;
};

// The result of a run.
struct Transcript {
    std::string text;
    std::string raw_text;
    std::optional<std::string> language; // absent when the engine reports none
    int32_t timestamp_kind = 0;          // 0, 2, 3 or 4
    std::vector<Segment> segments;
    std::vector<SpeakerSegment> speaker_segments;
    std::vector<Word> words;
    std::vector<Token> tokens;
    Timings timings;
};

enum class ErrorKind {
    InvalidArgument,
    NotImplemented,
    FileNotFound,
    ModelLoad,
    OutOfMemory,
    Backend,
    Unsupported,
    AbiStructSize,
    InputTooLong,
    Aborted,
    OutputTruncated,
    OutputRepetition,
    UnsupportedRole,
    InputTooShort,
    VersionMismatch,
    Nul,
    ModelBusy,
    Other,
};

class Error {
public:
    Error(ErrorKind kind, std::string message, std::shared_ptr<const Transcript> partial = nullptr)
        : kind_(kind), message_(std::move(message)), partial_(std::move(partial)) {}

    ErrorKind kind() const { return kind_; }
    const std::string & message() const { return message_; }
    // The transcript produced before an abort, a length cap or a repetition stop.
    const Transcript * partial() const { return partial_.get(); }
    // The message behind the kind's prefix, e.g. "model file not found: ...".
    std::string display() const;

private:
    ErrorKind kind_;
    std::string message_;
    std::shared_ptr<const Transcript> partial_;
};

// A value or an error.
template <typename T>
class Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error error) : v_(std::move(error)) {}
    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T & value() { return std::get<0>(v_); }
    const T & value() const { return std::get<0>(v_); }
    const Error & error() const { return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

struct Unit {};

// The error for an engine status: "{context}: {status text} (status {n})",
// or "{status text} (status {n})" without a context.
Error error_for_status(transcribe_status status, const std::string & context);

namespace version {
// The binding's own version.
constexpr const char * k_binding = "0.4.1";
// Longest prefix of digits and dots, trailing dots removed.
std::string base_of(const std::string & version);
// Compares an engine version with the binding's (no caching).
Result<Unit> check(const char * engine_version);
// Checks transcribe_version() once per process; every call returns that outcome.
Result<Unit> ensure_compatible();
}  // namespace version

// The whisper run extension: an initial prompt and optional overrides of the
// record's decoding fields (record order).
struct RunExtension {
    struct Whisper {
        std::optional<std::string> initial_prompt;
        std::optional<bool> condition_on_prev_tokens;
        std::optional<int32_t> max_prompt_tokens;
        std::optional<float> temperature;
        std::optional<float> temperature_increment;
        std::optional<float> compression_ratio_threshold;
        std::optional<float> logprob_threshold;
        std::optional<float> no_speech_threshold;
        std::optional<uint32_t> seed;
        std::optional<float> max_initial_timestamp;
    };
    Whisper whisper;

    struct Materialized {
        std::unique_ptr<transcribe_whisper_run_ext> record;
        std::unique_ptr<std::string> prompt; // owns the text record->initial_prompt points at
    };
    Result<Materialized> materialize() const;
};

struct RunOptions {
    int32_t task = TRANSCRIBE_TASK_TRANSCRIBE;
    int32_t timestamps = TRANSCRIBE_TIMESTAMPS_AUTO;
    int32_t pnc = TRANSCRIBE_TOGGLE_DEFAULT;
    int32_t itn = TRANSCRIBE_TOGGLE_DEFAULT;
    int32_t diarize = TRANSCRIBE_TOGGLE_DEFAULT;
    bool keep_special_tokens = false;
    int32_t draft_tokens = -1;
    std::optional<std::string> language;
    std::optional<std::string> target_language;
    std::vector<std::string> vocabulary;
    std::optional<std::string> prompt;
    std::optional<std::string> prefix;
    std::optional<RunExtension> extension;
};

// NUL-terminated copies of every text of one run, alive until the run returns.
struct PromptingKeepalive {
    std::unique_ptr<std::string> language;
    std::unique_ptr<std::string> target_language;
    std::vector<std::string> vocabulary;
    std::vector<const char *> vocabulary_ptrs;
    std::unique_ptr<std::string> prompt;
    std::unique_ptr<std::string> prefix;
    std::optional<RunExtension::Materialized> extension;
};

struct BuiltRunParams {
    transcribe_run_params params;
    std::unique_ptr<PromptingKeepalive> keepalive;
};

Result<BuiltRunParams> build_run_params(const RunOptions & options);

// Test hook: a vocabulary size to report instead of the real one when
// checking the 2^31 limit (0: the real size).
namespace testing {
void set_vocabulary_size_override(size_t size);
}

struct ModelInner {
    explicit ModelInner(transcribe_model * m) : model(m) {}
    ~ModelInner() { transcribe_model_free(model); }
    ModelInner(const ModelInner &) = delete;
    ModelInner & operator=(const ModelInner &) = delete;

    transcribe_model * model;
    std::mutex compute;         // serialises every run on this model
    bool stream_active = false; // guarded by `compute`
};

class Session;

// How a model is loaded.
struct LoadOptions {
    // Copy the weights into memory instead of mapping the file, so that a
    // file overwritten or cut short meanwhile cannot take them away.
    bool copy_weights = false;
};

// A shared handle to one loaded model.
class Model {
public:
    static Result<Model> load(const std::string & path);
    static Result<Model> load(const std::string & path, const LoadOptions & options);
    Result<Session> session() const;
    // A session whose runs use `n_threads` CPU threads (0: the engine's default).
    Result<Session> session(int32_t n_threads) const;
    transcribe_model * raw() const { return inner_->model; }
    const std::shared_ptr<ModelInner> & inner() const { return inner_; }

private:
    explicit Model(std::shared_ptr<ModelInner> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<ModelInner> inner_;
};

// One engine session; keeps its model alive.
class Session {
public:
    Session(Session && other) noexcept;
    Session & operator=(Session && other) noexcept;
    Session(const Session &) = delete;
    Session & operator=(const Session &) = delete;
    ~Session();

    // Runs 16 kHz mono audio; the model's compute lock is held for the run.
    Result<Transcript> run(std::span<const float> samples, const RunOptions & options);

    // Test hook: runs with a sample count as given (to reach the 2^31 check).
    Result<Transcript> run_with_count(const float * samples, uint64_t count, const RunOptions & options);

    transcribe_session * raw() const { return session_; }

private:
    friend class Model;
    Session(transcribe_session * s, Model model) : model_(std::move(model)), session_(s) {}
    Model model_;
    transcribe_session * session_ = nullptr;
};

// Texts of the engine as UTF-8 with invalid sequences replaced by U+FFFD;
// null becomes the empty text.
std::string lossy_utf8(const char * text);

}  // namespace harlune
