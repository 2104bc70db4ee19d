// Model and session objects shared by every architecture, and the operation
// table through which the engine reaches an architecture.
//
// An architecture defines one static `const transcribe::ArchOps arch` in its
// own namespace (transcribe::<name>::arch) and derives its model class from
// transcribe_model and its session class from transcribe_session (or, for the
// diarization, language-identification and voice-activity roles, from the
// matching *_session below).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "core/conv_switches.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "transcribe.h"

namespace transcribe {

class Loader;
class Tokenizer;
struct ArchOps;

// One speaker's activity span; times in milliseconds from the audio start.
struct SpeakerSegmentEntry {
    int64_t t0_ms = 0;
    int64_t t1_ms = 0;
    int32_t speaker = 0;     // counted from 1
    float confidence = 0.0f; // NaN when unknown
};

// Speaker activity of a diarization run: frames x speakers, row-major.
struct SpeakerActivity {
    std::vector<float> probs;
    int32_t frames = 0;
    int32_t speakers = 0;
    double ms_per_frame = 0.0;
};

// Labels of a language-identification model (see build_langid_labels).
struct LangidLabels {
    std::vector<std::string> codes; // index = label
    std::vector<std::string> names; // same length
    std::map<std::string, int32_t> index; // every code and alias -> label
};

// Decoder-context figures some architectures publish about themselves; the
// engine core never reads them.
struct DecoderContext {
    bool present = false;
    bool cross_attention = false;  // the decoder attends to the encoder output
    int32_t max_positions = 0;
    int32_t prompt_reserve = 0;
    int32_t output_reserve = 0;
    double audio_ms_per_token = 0.0;
    int64_t kv_values_per_token = 0;
};

}  // namespace transcribe

// Base of every model class.
struct transcribe_model {
    virtual ~transcribe_model();
    // The model's tokenizer, or null.
    virtual const transcribe::Tokenizer * tokenizer() const { return nullptr; }

    const transcribe::ArchOps * ops = nullptr; // set by load
    uint32_t roles = 0;                        // TRANSCRIBE_ROLE_* bits
    std::string variant;                       // "stt.variant" or the architecture's default
    std::map<std::string, std::string> kv;     // the file's string metadata
    std::string backend_name;                  // name of the primary back end
    ggml_backend_t backend = nullptr;          // the primary back end (owned by the architecture's plan)
    transcribe::conformer::ConvSwitches conv_switches;  // read with the back ends, for the encoder graphs
    transcribe_capabilities caps{};
    transcribe::DecoderContext decoder_context;
    int64_t load_us = 0;

    std::vector<std::string> language_store;
    std::vector<const char *> language_ptrs;
    std::vector<std::string> target_store;
    std::vector<const char *> target_ptrs;
    std::vector<std::string> translation_pairs; // "src>dst"

    void set_languages(std::vector<std::string> && languages);
    void set_translate_target_languages(std::vector<std::string> && targets);
    void set_translation_pairs(std::vector<std::string> && pairs);
    // An empty pair list allows every pair.
    bool allows_translation_pair(const char * source, const char * target) const;
};

namespace transcribe {

// Root of every session class.
struct SessionCore {
    virtual ~SessionCore();
    // Called after release_scratch has freed the scheduler and compute context.
    virtual void on_scratch_released() {}

    transcribe_model * model = nullptr; // not owned unless owns_model
    int32_t n_threads = 0;
    int64_t mel_us = 0;
    int64_t encode_us = 0;
    int64_t decode_us = 0;
    transcribe_abort_callback abort_callback = nullptr;
    void * abort_user_data = nullptr;
    bool aborted = false;
    ggml_backend_sched_t sched = nullptr;
    ggml_context * compute_ctx = nullptr;
    bool owns_model = false;
    int32_t n_ctx = 0;
    int32_t kv_type = 0;
    // The session's own CPU back end and its persistent thread pool
    // (runtime/session_compute.h); they outlive the scheduler.
    ggml_backend_t cpu_backend = nullptr;
    ggml_threadpool_t cpu_pool = nullptr;
    int32_t cpu_pool_threads = 0;

    // Frees the scheduler and compute context, lets the thread pool sleep,
    // then calls on_scratch_released().
    void release_scratch();
    // Polls the abort callback; true means stop (the caller sets `aborted`).
    bool abort_requested() const { return abort_callback && abort_callback(abort_user_data); }

    // Copies n_threads (capped by session_threads), kv_type and (when the
    // record reaches it) n_ctx from the caller's session parameters (null:
    // defaults).
    void apply_session_params(const transcribe_session_params * params);
};

// A session's thread count from the one asked for: no more than the
// processors of the machine, since every thread asked for is started (the
// session's pool, the front ends and batch fan-outs) and each graph waits
// for all of them; 0 stays 0 (the engine's default).
int32_t session_threads(int32_t asked);

}  // namespace transcribe

// The speech-recognition session.
struct transcribe_session : transcribe::SessionCore {
    struct TokenEntry {
        int32_t id = 0;
        std::string text;
        float p = 0.0f;
        int64_t t0_ms = 0;
        int64_t t1_ms = 0;
        int32_t segment = 0;
        int32_t word = -1;
    };
    struct WordEntry {
        std::string text;
        int64_t t0_ms = 0;
        int64_t t1_ms = 0;
        int32_t segment = 0;
        int32_t first_token = 0;
        int32_t n_tokens = 0;
    };
    struct SegmentEntry {
        std::string text;
        int64_t t0_ms = 0;
        int64_t t1_ms = 0;
        int32_t first_word = 0;
        int32_t n_words = 0;
        int32_t first_token = 0;
        int32_t n_tokens = 0;
        int32_t speaker = 0; // counted from 1, 0 when none
    };
    // The result of one utterance of a batch run.
    struct ResultSet {
        std::vector<TokenEntry> tokens;
        std::vector<WordEntry> words;
        std::vector<SegmentEntry> segments;
        std::vector<transcribe::SpeakerSegmentEntry> speaker_segments;
        std::string full_text;
        std::string raw_text;
        std::string language;
        int32_t timestamp_kind = 0;
        bool has_result = false;
        transcribe_status status = TRANSCRIBE_STATUS_OK;
        int64_t mel_us = 0;
        int64_t encode_us = 0;
        int64_t decode_us = 0;
    };

    // Result state.
    std::vector<TokenEntry> tokens;
    std::vector<WordEntry> words;
    std::vector<SegmentEntry> segments;
    std::vector<transcribe::SpeakerSegmentEntry> speaker_segments;
    std::string full_text;
    std::string raw_text; // as decoded, before clean-up
    std::vector<ResultSet> results; // one per utterance of the last batch run
    std::string language;           // detected language
    int32_t timestamp_kind = 0;     // granularity delivered
    bool has_result = false;        // set by the architecture when it delivers
    bool output_truncated = false;  // the run reports 18
    bool output_repetition = false; // the run reports 19
    int32_t stream_state = 0;       // 1 while streaming

    // Streaming state of the architectures.
    std::string committed_text;
    std::string pending_text;
    int32_t stream_revision = 0;
    int64_t stream_audio_us = 0;
    int64_t stream_committed_us = 0;
    int32_t stream_stable_tokens = 0;   // leading tokens of the result that no longer change
    int32_t stream_stable_words = 0;
    int32_t stream_stable_segments = 0;
    int32_t stream_history_depth = 0;   // hypotheses that must agree; 0: the family's default
    std::deque<std::string> text_queue;

    void clear_result();
    // The result cleared, and with it what the last run reported beside it:
    // its truncation and repetition stops and its stage times.
    void clear_run_outputs();
    ResultSet capture_result(transcribe_status status) const;
    // Makes a stored utterance result the current one (its status is not
    // part of the session's state).
    void restore_result(const ResultSet & r);
};

// The diarization session: the last run's activity and its speaker segments.
struct transcribe_diarize_session : transcribe::SessionCore {
    transcribe::SpeakerActivity activity;
    std::vector<transcribe::SpeakerSegmentEntry> speaker_segments;
};
struct transcribe_langid_session : transcribe::SessionCore {};
struct transcribe_vad_session : transcribe::SessionCore {};

namespace transcribe {

struct DiarizeOps {
    int32_t (*max_speakers)(const transcribe_model * model);
    transcribe_status (*new_session)(transcribe_model * model, transcribe_diarize_session ** out);
    transcribe_status (*run_validate)(const transcribe_diarize_params * params);
    transcribe_status (*run)(transcribe_diarize_session * session, const float * samples, int32_t n_samples,
                             const transcribe_diarize_params * params, SpeakerActivity & activity);
};

struct LangidOps {
    const LangidLabels & (*labels)(const transcribe_model * model);
    transcribe_status (*new_session)(transcribe_model * model, transcribe_langid_session ** out);
    transcribe_status (*run)(transcribe_langid_session * session, const float * samples, int32_t n_samples,
                             std::vector<float> & scores);
};

// Voice activity. A session starts from silence after `reset` and keeps its
// stream state between `score` calls. `score` takes n_frames frames of
// frame_samples(model) samples each, back to back, and leaves one speech
// probability in [0, 1] per frame scored in `scores` (after an abort, those
// of the finished blocks); n_frames < 1 does nothing.
struct VadOps {
    int32_t (*frame_samples)(const transcribe_model * model);
    transcribe_status (*new_session)(transcribe_model * model, transcribe_vad_session ** out);
    void (*reset)(transcribe_vad_session * session);
    transcribe_status (*score)(transcribe_vad_session * session, const float * samples, int64_t n_frames,
                               std::vector<float> & scores);
};

// One architecture's operations. Any slot may be null; the engine answers
// TRANSCRIBE_STATUS_NOT_IMPLEMENTED for a slot it needs and finds null. A
// slot a family's table does not name is null.
struct ArchOps {
    const char * name = nullptr;
    transcribe_status (*load)(Loader & loader, const transcribe_model_load_params * params,
                              transcribe_model ** out_model) = nullptr;
    transcribe_status (*init_context)(transcribe_model * model, const transcribe_session_params * params,
                                      transcribe_session ** out_session) = nullptr;
    transcribe_status (*run)(transcribe_session * session, const float * samples, int32_t n_samples,
                             const transcribe_run_params * params) = nullptr;
    transcribe_status (*run_batch)(transcribe_session * session, const float * const * samples,
                                   const int32_t * n_samples, int32_t n_items,
                                   const transcribe_run_params * params) = nullptr;
    transcribe_status (*stream_validate)(const transcribe_session * session, const transcribe_run_params * params,
                                         const transcribe_stream_params * stream) = nullptr;
    transcribe_status (*stream_begin)(transcribe_session * session, const transcribe_run_params * params,
                                      const transcribe_stream_params * stream) = nullptr;
    transcribe_status (*stream_feed)(transcribe_session * session, const float * samples, int32_t n_samples,
                                     transcribe_stream_update * update) = nullptr;
    transcribe_status (*stream_finalize)(transcribe_session * session, transcribe_stream_update * update) = nullptr;
    transcribe_status (*stream_reset)(transcribe_session * session) = nullptr;
    bool (*accepts_ext_kind)(const transcribe_model * model, transcribe_ext_slot slot, uint32_t kind) = nullptr;
    transcribe_status (*run_validate)(const transcribe_session * session,
                                      const transcribe_run_params * params) = nullptr;
    const DiarizeOps * diarize_ops = nullptr;
    const LangidOps * langid_ops = nullptr;
    const VadOps * vad_ops = nullptr;
};

}  // namespace transcribe
