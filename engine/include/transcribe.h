/* transcribe.h: the speech engine's flat C interface.
 *
 * Every entry point returns a transcribe_status (or a plain value for the
 * getters). Every caller-owned record begins with a 64-bit struct_size that
 * the caller sets, normally through the record's *_init function. The engine
 * refuses a record whose struct_size is below the record's minimum with
 * TRANSCRIBE_STATUS_BAD_STRUCT_SIZE, reads only the first struct_size bytes
 * (never more than the full size it knows) and uses the defaults beyond them.
 * Byte offsets of the records are part of the interface.
 *
 * Strings are NUL-terminated UTF-8. Caller strings are read during the call
 * only. Text returned by the result getters points into the session and stays
 * valid until the session's next run, the clearing of its result, or its
 * destruction. No exception ever leaves an entry point.
 */
#ifndef TRANSCRIBE_H
#define TRANSCRIBE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ status */

typedef int32_t transcribe_status;

enum {
    TRANSCRIBE_STATUS_OK = 0,
    TRANSCRIBE_STATUS_INVALID_ARGUMENT = 1,
    TRANSCRIBE_STATUS_NOT_IMPLEMENTED = 2,
    TRANSCRIBE_STATUS_FILE_NOT_FOUND = 3,
    TRANSCRIBE_STATUS_GGUF_LOAD_ERROR = 4,
    TRANSCRIBE_STATUS_UNSUPPORTED_ARCHITECTURE = 5,
    TRANSCRIBE_STATUS_UNSUPPORTED_VARIANT = 6,
    TRANSCRIBE_STATUS_OUT_OF_MEMORY = 7,
    TRANSCRIBE_STATUS_BACKEND_ERROR = 8,
    TRANSCRIBE_STATUS_SAMPLE_RATE_MISMATCH = 9,
    TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE = 10,
    TRANSCRIBE_STATUS_UNSUPPORTED_TASK = 11,
    TRANSCRIBE_STATUS_UNSUPPORTED_TIMESTAMPS = 12,
    TRANSCRIBE_STATUS_ABORTED = 13,
    TRANSCRIBE_STATUS_BAD_STRUCT_SIZE = 14,
    TRANSCRIBE_STATUS_PNC_UNSUPPORTED = 15, /* reserved, never returned */
    TRANSCRIBE_STATUS_ITN_UNSUPPORTED = 16, /* reserved, never returned */
    TRANSCRIBE_STATUS_INPUT_TOO_LONG = 17,
    TRANSCRIBE_STATUS_OUTPUT_TRUNCATED = 18,
    TRANSCRIBE_STATUS_OUTPUT_REPETITION = 19,
    TRANSCRIBE_STATUS_ROLE_NOT_SERVED = 20,
    TRANSCRIBE_STATUS_INPUT_TOO_SHORT = 21
};

/* Constant text of a status; "unknown status" for any other value. Never null. */
const char * transcribe_status_string(transcribe_status status);

/* The constant version string "0.4.1". */
const char * transcribe_version(void);

/* ------------------------------------------------------------------ log */

typedef int32_t transcribe_log_level;
enum {
    TRANSCRIBE_LOG_INFO = 1,  /* back-end choice, weight placement */
    TRANSCRIBE_LOG_WARN = 2,  /* ignored or degraded requests */
    TRANSCRIBE_LOG_ERROR = 3, /* failures */
    TRANSCRIBE_LOG_DEBUG = 4  /* timings, scratch sizes */
};

/* A log callback may be called from any engine thread, compute workers
 * included; it must be thread-safe. The message is valid during the call. */
typedef void (*transcribe_log_callback)(transcribe_log_level level, const char * message, void * user_data);

/* A callback that does nothing: installing it drops every engine message. */
void transcribe_log_disabled(transcribe_log_level level, const char * message, void * user_data);

/* Installs the process-wide log callback and its user data. Null restores
 * the default: every message goes to standard error with a line feed. */
void transcribe_log_set(transcribe_log_callback callback, void * user_data);

/* ------------------------------------------------------------------ enums */

typedef int32_t transcribe_backend_request;
enum {
    TRANSCRIBE_BACKEND_AUTO = 0,
    TRANSCRIBE_BACKEND_CPU = 1,
    TRANSCRIBE_BACKEND_METAL = 2,
    TRANSCRIBE_BACKEND_VULKAN = 3,
    TRANSCRIBE_BACKEND_CPU_ACCEL = 4, /* the CPU as primary plus accelerator devices */
    TRANSCRIBE_BACKEND_CUDA = 5,
    TRANSCRIBE_BACKEND_ROCM = 6
};

enum {
    TRANSCRIBE_TASK_TRANSCRIBE = 0,
    TRANSCRIBE_TASK_TRANSLATE = 1,
    TRANSCRIBE_TASK_INSTRUCT = 2 /* a free instruction given in the prompt field */
};

enum {
    TRANSCRIBE_TIMESTAMPS_NONE = 0,
    TRANSCRIBE_TIMESTAMPS_AUTO = 1, /* whatever the model gives */
    TRANSCRIBE_TIMESTAMPS_SEGMENT = 2,
    TRANSCRIBE_TIMESTAMPS_WORD = 3,
    TRANSCRIBE_TIMESTAMPS_TOKEN = 4
};

/* Tri-state toggles for punctuation and capitalisation, inverse text
 * normalisation and diarization. */
enum {
    TRANSCRIBE_TOGGLE_DEFAULT = 0, /* the model's own behaviour */
    TRANSCRIBE_TOGGLE_OFF = 1,
    TRANSCRIBE_TOGGLE_ON = 2
};

typedef int32_t transcribe_ext_slot;
enum {
    TRANSCRIBE_EXT_SLOT_RUN = 0,     /* the ext field of the run parameters */
    TRANSCRIBE_EXT_SLOT_STREAM = 1,  /* the stream parameters */
    TRANSCRIBE_EXT_SLOT_DIARIZE = 2  /* the diarization parameters */
};

/* Feature bits of transcribe_capabilities.features. The low bits 0x01..0x08
 * are set by the architectures for their own use; no engine check reads them. */
#define TRANSCRIBE_FEATURE_PNC 0x10ull
#define TRANSCRIBE_FEATURE_ITN 0x20ull
#define TRANSCRIBE_FEATURE_DIARIZATION 0x40ull
#define TRANSCRIBE_FEATURE_VOCABULARY 0x80ull
#define TRANSCRIBE_FEATURE_CONTEXT_PROMPT 0x100ull
#define TRANSCRIBE_FEATURE_INSTRUCT 0x200ull
#define TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX 0x400ull

/* Roles a model serves (a bit set). */
#define TRANSCRIBE_ROLE_ASR 0x1u
#define TRANSCRIBE_ROLE_DIARIZE 0x2u
#define TRANSCRIBE_ROLE_LANGID 0x4u
#define TRANSCRIBE_ROLE_VAD 0x8u

/* ------------------------------------------------------------------ extensions */

/* Every extension record begins with this header; the architecture's fields
 * start at byte 16. kind is four letters stored so that its bytes in memory
 * are the letters in order (first letter in the lowest byte). */
typedef struct transcribe_ext_header {
    uint64_t struct_size;
    uint32_t kind;
    uint32_t reserved;
} transcribe_ext_header;

#define TRANSCRIBE_EXT_KIND(a, b, c, d) \
    ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) | ((uint32_t)(uint8_t)(d) << 24))

#define TRANSCRIBE_EXT_KIND_WHRN 0x4E524857u /* whisper run options, RUN, min 80 */
#define TRANSCRIBE_EXT_KIND_PKST 0x54534B50u /* cache-aware streaming, STREAM, min 24 */
#define TRANSCRIBE_EXT_KIND_PKBS 0x53424B50u /* buffered streaming, STREAM, min 32 */
#define TRANSCRIBE_EXT_KIND_VRST 0x54535256u /* realtime streaming, STREAM, min 24 */
#define TRANSCRIBE_EXT_KIND_MSST 0x5453534Du /* streaming moonshine, STREAM, min 24 */
#define TRANSCRIBE_EXT_KIND_SFDR 0x52444653u /* diarization, DIARIZE, min 24 */

/* The shared check an architecture applies to an extension it receives:
 * null ext: OK; struct_size below 16: BAD_STRUCT_SIZE; another kind: INVALID_ARGUMENT;
 * struct_size below min_size: BAD_STRUCT_SIZE; otherwise OK (tests in that order). */
transcribe_status transcribe_ext_check(const void * ext, uint32_t kind, uint64_t min_size);

/* ------------------------------------------------------------------ records */

/* A ggml device handle (struct ggml_backend_device *). */
typedef struct ggml_backend_device transcribe_device;

/* Model load parameters: full size 32, minimum 24. */
typedef struct transcribe_model_load_params {
    uint64_t struct_size;               /*  0: 32 */
    transcribe_backend_request backend; /*  8: TRANSCRIBE_BACKEND_AUTO; 7 and above refused */
    int32_t reserved0;                  /* 12 */
    transcribe_device * device;         /* 16: explicit compute device or null */
    bool no_mmap;                       /* 24: copy weights instead of mapping them (any non-zero byte is true) */
} transcribe_model_load_params;

/* Decoder cache precision (transcribe_session_params.kv_type). */
typedef enum transcribe_kv_type {
    TRANSCRIBE_KV_TYPE_DEFAULT = 0, /* the family's choice: F16 */
    TRANSCRIBE_KV_TYPE_F32 = 1,
    TRANSCRIBE_KV_TYPE_F16 = 2
} transcribe_kv_type;

/* Session parameters: full size 24, minimum 16. With n_threads 0 the engine
 * picks the count at every call: the processors this process may use (its
 * affinity mask and CPU quota) that other programs leave free, at most 8. */
typedef struct transcribe_session_params {
    uint64_t struct_size; /*  0: 24 */
    int32_t n_threads;    /*  8: CPU threads; 0 the engine's default; negative refused */
    int32_t kv_type;      /* 12: decoder cache precision: transcribe_kv_type */
    int32_t n_ctx;        /* 16: decoder context in tokens; 0 the model's; read when struct_size >= 20 */
    int32_t reserved0;    /* 20 */
} transcribe_session_params;

/* Run parameters: full size 104, minimum 68. A 68-byte record ends with
 * draft_tokens; vocabulary, prompt and prefix then take their defaults. */
typedef struct transcribe_run_params {
    uint64_t struct_size;              /*   0: 104 */
    int32_t task;                      /*   8: TRANSCRIBE_TASK_* */
    int32_t timestamps;                /*  12: TRANSCRIBE_TIMESTAMPS_*, default AUTO */
    int32_t pnc;                       /*  16: toggle */
    int32_t itn;                       /*  20: toggle */
    int32_t diarize;                   /*  24: toggle */
    int32_t reserved0;                 /*  28 */
    const char * language;             /*  32: null means automatic */
    const char * target_language;      /*  40: target of a translation */
    bool keep_special_tokens;          /*  48: keep special and control tokens in results */
    uint8_t reserved1[7];              /*  49 */
    const void * ext;                  /*  56: one extension record for the RUN slot */
    int32_t draft_tokens;              /*  64: -1; 0 turns drafting off, else clamped to 1..8 */
    int32_t reserved2;                 /*  68 */
    const char * const * vocabulary;   /*  72: terms to favour */
    int32_t n_vocabulary;              /*  80 */
    int32_t reserved3;                 /*  84 */
    const char * prompt;               /*  88: context prompt or the instruction */
    const char * prefix;               /*  96: text the output is to continue */
} transcribe_run_params;

/* What a model can do. Held inside every model; the language arrays point
 * into storage owned by the model and live as long as the model. */
typedef struct transcribe_capabilities {
    uint64_t struct_size;                  /*  0 */
    int32_t sample_rate;                   /*  8: 16000 */
    int32_t n_languages;                   /* 12 */
    const char * const * languages;        /* 16: null when empty */
    int32_t max_timestamps;                /* 24: 0 NONE, 2 SEGMENT, 3 WORD, 4 TOKEN */
    bool lang_detect;                      /* 28 */
    bool translate;                        /* 29 */
    bool streaming;                        /* 30 */
    bool realtime;                         /* 31 */
    int64_t max_audio_ms;                  /* 32: 0 when the model states none */
    int32_t n_target_languages;            /* 40 */
    int32_t reserved0;                     /* 44 */
    const char * const * target_languages; /* 48: null when empty */
    uint64_t features;                     /* 56: TRANSCRIBE_FEATURE_* */
} transcribe_capabilities;

/* Stream parameters: families read only ext; a null record has no extension. */
typedef struct transcribe_stream_params {
    uint64_t struct_size; /* 0: 16 */
    const void * ext;     /* 8: one extension record for the STREAM slot */
} transcribe_stream_params;

/* What a stream operation reports (40 bytes); a null pointer means no update. */
typedef struct transcribe_stream_update {
    uint64_t struct_size;  /*  0: 40, not read */
    uint8_t text_changed;  /*  8 */
    uint8_t reserved0[3];  /*  9 */
    int32_t revision;      /* 12: the session's stream revision counter */
    int64_t audio_ms;      /* 16: audio fed */
    int64_t committed_ms;  /* 24: audio committed */
    int64_t pending_ms;    /* 32: audio pending */
} transcribe_stream_update;

/* Cache-aware streaming of the parakeet family (kind "PKST"), 24 bytes;
 * accepted by chunked_limited models only. */
typedef struct transcribe_parakeet_stream_ext {
    uint64_t struct_size;       /*  0: 24 */
    uint32_t kind;              /*  8: TRANSCRIBE_EXT_KIND_PKST */
    uint32_t reserved0;         /* 12 */
    int32_t att_context_right;  /* 16: -1 the model's; >= 0 picks the model's menu entry with that right context */
    int32_t reserved1;          /* 20 */
} transcribe_parakeet_stream_ext;

/* Buffered streaming of the parakeet family (kind "PKBS"), 32 bytes;
 * accepted by chunked_limited_with_rc models only. Each field is -1 for the
 * model's default, else 0 or a positive multiple of the encoder frame. */
typedef struct transcribe_parakeet_buffered_ext {
    uint64_t struct_size; /*  0: 32 */
    uint32_t kind;        /*  8: TRANSCRIBE_EXT_KIND_PKBS */
    uint32_t reserved0;   /* 12 */
    int32_t left_ms;      /* 16 */
    int32_t chunk_ms;     /* 20 */
    int32_t right_ms;     /* 24 */
    int32_t reserved1;    /* 28 */
} transcribe_parakeet_buffered_ext;

/* Realtime streaming of the voxtral_realtime family (kind "VRST"), 24 bytes. */
typedef struct transcribe_voxtral_realtime_stream_ext {
    uint64_t struct_size;     /*  0: 24 */
    uint32_t kind;            /*  8: TRANSCRIBE_EXT_KIND_VRST */
    uint32_t reserved0;       /* 12 */
    int32_t num_delay_tokens; /* 16: -1 the model's default; else 1..15 or 30 audio tokens */
    int32_t step_ms;          /* 20: new audio before a feed runs a pass; -1 gives 1000 */
} transcribe_voxtral_realtime_stream_ext;

/* Live streaming of the moonshine_streaming family (kind "MSST"), 24 bytes. */
typedef struct transcribe_moonshine_streaming_stream_ext {
    uint64_t struct_size;       /*  0: 24 */
    uint32_t kind;              /*  8: TRANSCRIBE_EXT_KIND_MSST */
    uint32_t reserved0;         /* 12 */
    int32_t decode_interval_ms; /* 16: least newly committed audio between partial decodes; -1 240 ms; -2 or below refused */
    int32_t reserved1;          /* 20 */
} transcribe_moonshine_streaming_stream_ext;

/* Diarization parameters: the diarizer reads only ext. */
typedef struct transcribe_diarize_params {
    uint64_t struct_size; /* 0: 16 */
    const void * ext;     /* 8: one extension record for the DIARIZE slot */
} transcribe_diarize_params;

/* Speaker-activity model options (kind "SFDR"), 24 bytes. */
typedef struct transcribe_sortformer_diarize_ext {
    uint64_t struct_size; /*  0: 24 */
    uint32_t kind;        /*  8: TRANSCRIBE_EXT_KIND_SFDR */
    uint32_t reserved0;   /* 12 */
    int32_t preset;       /* 16: transcribe_sortformer_preset */
    int32_t reserved1;    /* 20 */
} transcribe_sortformer_diarize_ext;

/* Streaming latency presets of the speaker-activity model; other values are
 * refused with TRANSCRIBE_STATUS_INVALID_ARGUMENT. */
typedef int32_t transcribe_sortformer_preset;
enum {
    TRANSCRIBE_SORTFORMER_PRESET_MODEL = 0, /* the model file's own stream values */
    TRANSCRIBE_SORTFORMER_PRESET_VERY_HIGH_LATENCY = 1,
    TRANSCRIBE_SORTFORMER_PRESET_HIGH_LATENCY = 2,
    TRANSCRIBE_SORTFORMER_PRESET_LOW_LATENCY = 3
};

/* Whisper run options (kind "WHRN"), exactly 80 bytes. */
typedef struct transcribe_whisper_run_ext {
    uint64_t struct_size;                /*  0: 80 */
    uint32_t kind;                       /*  8: TRANSCRIBE_EXT_KIND_WHRN */
    uint32_t reserved0;                  /* 12 */
    const char * initial_prompt;         /* 16: text after <|startofprev|>; ignored with prompt_tokens */
    const int32_t * prompt_tokens;       /* 24: caller-tokenised prompt */
    uint64_t n_prompt_tokens;            /* 32 */
    int32_t prompt_condition;            /* 40: 0 first window only, 1 every window */
    bool condition_on_prev_tokens;       /* 44 */
    uint8_t reserved1[3];                /* 45 */
    int32_t max_prompt_tokens;           /* 48: 223; below 1 means (max positions / 2) - 1 */
    float temperature;                   /* 52: 0.0 */
    float temperature_increment;         /* 56: 0.2 */
    float compression_ratio_threshold;   /* 60: 2.4 */
    float logprob_threshold;             /* 64: -1.0 */
    float no_speech_threshold;           /* 68: 0.6 */
    uint32_t seed;                       /* 72: 0 draws one from the system random device */
    float max_initial_timestamp;         /* 76: 1.0 s; negative or non-finite means no limit */
} transcribe_whisper_run_ext;

enum {
    TRANSCRIBE_WHISPER_PROMPT_FIRST_SEGMENT = 0,
    TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS = 1
};

/* One decoded whisper window, exactly 48 bytes. */
typedef struct transcribe_whisper_chunk_trace {
    uint64_t struct_size;      /*  0: 48 */
    int64_t t0_ms;             /*  8 */
    int64_t t1_ms;             /* 16 */
    float temperature;         /* 24 */
    float compression_ratio;   /* 28 */
    float avg_logprob;         /* 32 */
    float no_speech_prob;      /* 36 */
    bool skipped;              /* 40 */
    uint8_t reserved0[3];      /* 41 */
    int32_t temperature_index; /* 44 */
} transcribe_whisper_chunk_trace;

/* Result records. */

/* One segment: full size 56, accepted from 48 (a 48-byte record has no speaker). */
typedef struct transcribe_segment {
    uint64_t struct_size; /*  0: 56 */
    int64_t t0_ms;        /*  8 */
    int64_t t1_ms;        /* 16 */
    int32_t first_word;   /* 24 */
    int32_t n_words;      /* 28 */
    int32_t first_token;  /* 32 */
    int32_t n_tokens;     /* 36 */
    const char * text;    /* 40 */
    int32_t speaker;      /* 48: counted from 1, 0 when none */
    int32_t reserved0;    /* 52 */
} transcribe_segment;

typedef struct transcribe_word {
    uint64_t struct_size; /*  0: 48 */
    int64_t t0_ms;        /*  8 */
    int64_t t1_ms;        /* 16 */
    int32_t segment;      /* 24 */
    int32_t first_token;  /* 28 */
    int32_t n_tokens;     /* 32 */
    int32_t reserved0;    /* 36: always 0 */
    const char * text;    /* 40 */
} transcribe_word;

typedef struct transcribe_token {
    uint64_t struct_size; /*  0: 48 */
    int32_t id;           /*  8 */
    float p;              /* 12: the decoder's score, 0 where none */
    int64_t t0_ms;        /* 16 */
    int64_t t1_ms;        /* 24 */
    int32_t segment;      /* 32 */
    int32_t word;         /* 36: -1 for none */
    const char * text;    /* 40 */
} transcribe_token;

typedef struct transcribe_speaker_segment {
    uint64_t struct_size; /*  0: 32 */
    int64_t t0_ms;        /*  8 */
    int64_t t1_ms;        /* 16 */
    int32_t speaker;      /* 24: counted from 1 */
    float confidence;     /* 28: NaN when unknown */
} transcribe_speaker_segment;

/* Times in milliseconds. */
typedef struct transcribe_timings {
    uint64_t struct_size; /*  0: 24 */
    float load_ms;        /*  8: model load */
    float mel_ms;         /* 12: audio features of the last run */
    float encode_ms;      /* 16 */
    float decode_ms;      /* 20 */
} transcribe_timings;

/* ------------------------------------------------------------------ objects */

typedef struct transcribe_model transcribe_model;
typedef struct transcribe_session transcribe_session;

/* Initialisers write the defaults (all other bytes 0) and return the same
 * pointer; a null pointer is returned unchanged. */
transcribe_model_load_params * transcribe_model_load_params_init(transcribe_model_load_params * params);
transcribe_session_params * transcribe_session_params_init(transcribe_session_params * params);
transcribe_run_params * transcribe_run_params_init(transcribe_run_params * params);
transcribe_segment * transcribe_segment_init(transcribe_segment * record);
transcribe_word * transcribe_word_init(transcribe_word * record);
transcribe_token * transcribe_token_init(transcribe_token * record);
transcribe_speaker_segment * transcribe_speaker_segment_init(transcribe_speaker_segment * record);
transcribe_timings * transcribe_timings_init(transcribe_timings * record);
transcribe_whisper_run_ext * transcribe_whisper_run_ext_init(transcribe_whisper_run_ext * ext);
transcribe_whisper_chunk_trace * transcribe_whisper_chunk_trace_init(transcribe_whisper_chunk_trace * record);
transcribe_stream_params * transcribe_stream_params_init(transcribe_stream_params * params);
transcribe_stream_update * transcribe_stream_update_init(transcribe_stream_update * record);
transcribe_parakeet_stream_ext * transcribe_parakeet_stream_ext_init(transcribe_parakeet_stream_ext * ext);
transcribe_parakeet_buffered_ext * transcribe_parakeet_buffered_ext_init(transcribe_parakeet_buffered_ext * ext);
transcribe_diarize_params * transcribe_diarize_params_init(transcribe_diarize_params * params);
transcribe_sortformer_diarize_ext * transcribe_sortformer_diarize_ext_init(transcribe_sortformer_diarize_ext * ext);

/* Loads a GGUF or legacy .bin model file. params may be null (defaults). On
 * any failure *out_model is null. */
transcribe_status transcribe_model_load_file(const char * path, const transcribe_model_load_params * params,
                                             transcribe_model ** out_model);
void transcribe_model_free(transcribe_model * model);

/* Asks the model's operation table whether it takes an extension kind in a slot. */
bool transcribe_model_accepts_ext_kind(const transcribe_model * model, transcribe_ext_slot slot, uint32_t kind);

/* True when the model's capability record carries the feature bit. */
bool transcribe_model_supports(const transcribe_model * model, uint64_t feature);

/* The model's capability record (valid as long as the model), or null. */
const transcribe_capabilities * transcribe_model_capabilities(const transcribe_model * model);

/* Threads. The engine takes no lock of its own around a session; the rule
 * for speech, diarization and voice-activity sessions alike:
 * - One session: one call at a time. Any call on a session (run, batch,
 *   stream, result getters, set_abort_callback, free) must not overlap
 *   another call on the same session. The calls may come from any thread,
 *   one after the other; a session is not tied to the thread that made it.
 *   Text a getter returns stays valid until the next call that changes the
 *   session's result (a run, a batch, a stream call, select_result) or its
 *   free.
 * - Different sessions of one model on the CPU back end may run at once from
 *   different threads: each session has its own scheduler, CPU back end and
 *   worker pool, and the model is read only after its load. On a GPU back end
 *   the model's device back end is shared by its sessions, so their runs
 *   must be one at a time (the caller's lock; the desktop binding holds one
 *   per model).
 * - The abort callback is polled during the session's calls, also from the
 *   engine's worker threads and from several at once: it must be
 *   thread-safe. The log callback likewise (see transcribe_log_set, which
 *   itself may be called at any time).
 * - Models load and free on any thread, several loads at once too; a model
 *   is freed only after all its sessions are freed and no call on it runs.
 * - With tensor dumps on (TRANSCRIBE_DUMP_DIR, a debugging switch) the dump
 *   state is one for the process: run one call at a time then. */

/* Sessions. params may be null (defaults). Free sessions before their model. */
transcribe_status transcribe_session_init(transcribe_model * model, const transcribe_session_params * params,
                                          transcribe_session ** out_session);
void transcribe_session_free(transcribe_session * session);

/* Polled before each item or decode step; returning true stops the run with
 * TRANSCRIBE_STATUS_ABORTED. */
typedef bool (*transcribe_abort_callback)(void * user_data);
void transcribe_session_set_abort_callback(transcribe_session * session, transcribe_abort_callback callback,
                                           void * user_data);

/* Transcribes 16 kHz mono float audio. params may be null (defaults). */
transcribe_status transcribe_run(transcribe_session * session, const float * samples, int32_t n_samples,
                                 const transcribe_run_params * params);

/* Transcribes n_items independent utterances (16 kHz mono float audio each)
 * in one call. The session's list of per-utterance results is emptied first
 * and then holds one result per utterance, in input order, unless the whole
 * batch failed. An utterance's own failure is its result's status; the call
 * then still returns OK. Refused (INVALID_ARGUMENT) while a stream is active. */
transcribe_status transcribe_run_batch(transcribe_session * session, const float * const * samples,
                                       const int32_t * n_samples, int32_t n_items,
                                       const transcribe_run_params * params);

/* Number of per-utterance results the last batch run left. */
int32_t transcribe_n_results(const transcribe_session * session);

/* Makes result `index` of the last batch run the session's current result,
 * so that the result getters below read it; its status goes to *item_status
 * when that is not null. TRANSCRIBE_STATUS_INVALID_ARGUMENT for an index out
 * of range. */
transcribe_status transcribe_select_result(transcribe_session * session, int32_t index,
                                           transcribe_status * item_status);

/* Streams. A stream begins on a session, takes audio in pieces of any
 * length and ends with finalize (or reset). While it is active the
 * session's current result is the transcript so far and transcribe_run is
 * refused. params (run parameters) and stream may be null (defaults).
 * Feeding or finalizing without an active stream is refused (INVALID_ARGUMENT); a feed
 * that fails other than by the abort callback ends the stream (what was
 * decoded before stays readable). Reset discards the buffered audio and ends
 * the stream; it may be called in any state (also after finalize or a
 * failed feed, when the audio is still held) and keeps the result. */
transcribe_status transcribe_stream_validate(const transcribe_session * session, const transcribe_run_params * params,
                                             const transcribe_stream_params * stream);
transcribe_status transcribe_stream_begin(transcribe_session * session, const transcribe_run_params * params,
                                          const transcribe_stream_params * stream);
transcribe_status transcribe_stream_feed(transcribe_session * session, const float * samples, int32_t n_samples,
                                         transcribe_stream_update * update);
transcribe_status transcribe_stream_finalize(transcribe_session * session, transcribe_stream_update * update);
transcribe_status transcribe_stream_reset(transcribe_session * session);

/* Result getters: every one tolerates a null session and reports nothing
 * (empty text, 0) unless the last run delivered a result. */
const char * transcribe_full_text(const transcribe_session * session);
const char * transcribe_raw_text(const transcribe_session * session);
const char * transcribe_detected_language(const transcribe_session * session);
int32_t transcribe_returned_timestamp_kind(const transcribe_session * session);
int32_t transcribe_n_segments(const transcribe_session * session);
int32_t transcribe_n_words(const transcribe_session * session);
int32_t transcribe_n_tokens(const transcribe_session * session);
int32_t transcribe_n_speaker_segments(const transcribe_session * session);
transcribe_status transcribe_get_segment(const transcribe_session * session, int32_t index, transcribe_segment * out);
transcribe_status transcribe_get_word(const transcribe_session * session, int32_t index, transcribe_word * out);
transcribe_status transcribe_get_token(const transcribe_session * session, int32_t index, transcribe_token * out);
transcribe_status transcribe_get_speaker_segment(const transcribe_session * session, int32_t index,
                                                 transcribe_speaker_segment * out);
transcribe_status transcribe_get_timings(const transcribe_session * session, transcribe_timings * out);

/* ------------------------------------------------------------------ diarization */

typedef struct transcribe_diarize_session transcribe_diarize_session;

/* Speaker slots of a model that serves the DIARIZE role; 0 for any other. */
int32_t transcribe_diarize_max_speakers(const transcribe_model * model);

/* Diarization sessions: TRANSCRIBE_STATUS_ROLE_NOT_SERVED for a model without
 * the DIARIZE role. params may be null (defaults); only n_threads is used.
 * Free sessions before their model. */
transcribe_status transcribe_diarize_session_init(transcribe_model * model, const transcribe_session_params * params,
                                                  transcribe_diarize_session ** out_session);
void transcribe_diarize_session_free(transcribe_diarize_session * session);
void transcribe_diarize_session_set_abort_callback(transcribe_diarize_session * session,
                                                   transcribe_abort_callback callback, void * user_data);

/* Finds who speaks when in 16 kHz mono float audio. params may be null. On
 * success the session holds per-frame speaker probabilities and the speaker
 * segments made from them (a speaker speaks where its probability is above
 * 0.5); on failure it holds no result. */
transcribe_status transcribe_diarize(transcribe_diarize_session * session, const float * samples, int32_t n_samples,
                                     const transcribe_diarize_params * params);

/* Result getters; a null session reports nothing. The probabilities are
 * frames x speakers, row-major, valid until the next run or the session's
 * destruction (null when there are none). */
int32_t transcribe_diarize_n_frames(const transcribe_diarize_session * session);
int32_t transcribe_diarize_n_speakers(const transcribe_diarize_session * session);
double transcribe_diarize_frame_ms(const transcribe_diarize_session * session);
const float * transcribe_diarize_probs(const transcribe_diarize_session * session);
int32_t transcribe_diarize_n_segments(const transcribe_diarize_session * session);
transcribe_status transcribe_diarize_get_segment(const transcribe_diarize_session * session, int32_t index,
                                                 transcribe_speaker_segment * out);
float transcribe_diarize_ms(const transcribe_diarize_session * session); /* time of the last run */

/* ------------------------------------------------------------------ voice activity */

typedef struct transcribe_vad_session transcribe_vad_session;

/* Samples each speech probability covers, for a model that serves the VAD
 * role (16 kHz audio); 0 for any other model or null. */
int32_t transcribe_vad_frame_samples(const transcribe_model * model);

/* Voice-activity sessions: TRANSCRIBE_STATUS_ROLE_NOT_SERVED for a model
 * without the VAD role. params may be null (defaults); only n_threads is
 * used. A new session starts from silence. Free sessions before their model. */
transcribe_status transcribe_vad_session_init(transcribe_model * model, const transcribe_session_params * params,
                                              transcribe_vad_session ** out_session);
void transcribe_vad_session_free(transcribe_vad_session * session);

/* Starts the stream again from silence. */
transcribe_status transcribe_vad_reset(transcribe_vad_session * session);

/* Scores n_frames frames of transcribe_vad_frame_samples() samples each,
 * back to back, continuing the session's stream: one speech probability in
 * [0, 1] per frame goes to probs (room for n_frames floats). n_frames below 1
 * does nothing. On a failure probs holds the frames scored before it. */
transcribe_status transcribe_vad_score(transcribe_vad_session * session, const float * samples, int64_t n_frames,
                                       float * probs);

#ifdef __cplusplus
}
#endif

#endif /* TRANSCRIBE_H */
