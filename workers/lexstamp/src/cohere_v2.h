// The word-timing library's flat C interface over one cohere-transcribe-v2
// model (GGUF, general.architecture "cohere-transcribe-v2").
//
// Lifetime: create one context with cohere_v2_init_from_file, call any stage
// or transcription function any number of times, release it with
// cohere_v2_free. Every function except cohere_v2_free needs a valid
// context.
//
// Ownership: every buffer a function returns is a fresh copy from the C
// allocator that the caller releases with free(); a result is released with
// cohere_v2_result_free. Text from cohere_v2_token_text belongs to the
// context and stays valid until cohere_v2_free.
//
// Threads: no function may run on one context while another runs on it (the
// decoder caches, the scheduler and the graph memory live in the context);
// separate contexts may be used from separate threads.
//
// Diagnostics: plain standard-error lines beginning with "cohere_v2: ",
// "core_gguf: ", "core_mel: " or "brenvox_init_gpu_backend: ".
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define COHERE_V2_API __attribute__((visibility("default")))

struct cohere_v2_context;

struct cohere_v2_context_params {
    int32_t n_threads;       // CPU back-end threads; 0 or negative means 4 (default 4)
    int32_t verbosity;       // > 0: load summary lines; > 1: one line per transcribed chunk (default 1)
    bool use_gpu;            // try a GPU back end before the CPU (default true)
    int32_t max_new_tokens;  // token budget per chunk; 0 or negative: the decoder's own limits (default 0)
    bool timestamps;         // word times wanted (default false)
    int32_t timing_method;   // 1: CTC frames only; other: CTC refined by the word-boundary head (default 0)
    int32_t beam_size;       // beam width; 1 means greedy (default 1)
};

// One timed word; times are seconds from the start of the buffer, rounded to
// the nearest hundredth.
struct cohere_v2_word {
    char * word;
    float start;
    float end;
};

struct cohere_v2_result {
    char * text;             // the whole transcript
    char language[16];       // the language argument ("auto" when absent), cut to 15 bytes
    int32_t n_tokens;
    int32_t * tokens;        // token ids of all chunks (room for at least one)
    float * token_logprobs;  // one natural-log probability per token
    int32_t n_words;         // 0 unless word times were wanted
    struct cohere_v2_word * words;
    char * error;            // word-timing failures, or null
};

COHERE_V2_API struct cohere_v2_context_params cohere_v2_context_default_params(void);
COHERE_V2_API struct cohere_v2_context * cohere_v2_init_from_file(const char * path, const struct cohere_v2_context_params * params);
COHERE_V2_API void cohere_v2_free(struct cohere_v2_context * ctx);
COHERE_V2_API void cohere_v2_set_beam_size(struct cohere_v2_context * ctx, int beam_size);
COHERE_V2_API int cohere_v2_is_supported_language(struct cohere_v2_context * ctx, const char * language);
COHERE_V2_API int cohere_v2_n_enc_layers(struct cohere_v2_context * ctx);
COHERE_V2_API int cohere_v2_n_mels(struct cohere_v2_context * ctx);
COHERE_V2_API int cohere_v2_d_enc(struct cohere_v2_context * ctx);
COHERE_V2_API int cohere_v2_d_dec(struct cohere_v2_context * ctx);
COHERE_V2_API int cohere_v2_vocab_size(struct cohere_v2_context * ctx);
COHERE_V2_API const char * cohere_v2_token_text(struct cohere_v2_context * ctx, int id);

// Log-mel frames (n_frames × n_mels) of the samples.
COHERE_V2_API float * cohere_v2_compute_mel(struct cohere_v2_context * ctx, const float * samples, int n_samples, int * n_frames);
// Encoder states (n_enc × d_enc); debug buffers (each n_enc × d_enc, may be
// null) receive d_pre, the four block-0 modules and each block's output.
COHERE_V2_API float * cohere_v2_run_encoder(struct cohere_v2_context * ctx, const float * mel, int n_frames, int * n_enc,
                                           int * d_enc, float ** debug, int n_debug);
// Encoder states projected to the decoder width (n_enc × d_dec).
COHERE_V2_API float * cohere_v2_bridge(struct cohere_v2_context * ctx, const float * enc, int n_enc);
// CTC logits (n_enc × n_classes).
COHERE_V2_API float * cohere_v2_ctc_logits(struct cohere_v2_context * ctx, const float * enc, int n_enc, int * n_classes);
// Prompt ids of a language and mode; returns their count (copies at most
// `capacity`) or -1 when the prompt cannot be built.
COHERE_V2_API int cohere_v2_build_prompt(struct cohere_v2_context * ctx, const char * language, const char * mode,
                                         int32_t * ids, int capacity);
// Greedy decode of one chunk's encoder states after the prompt.
COHERE_V2_API int32_t * cohere_v2_decode_greedy(struct cohere_v2_context * ctx, const float * enc, int n_enc,
                                                const int32_t * prompt, int n_prompt, int max_new_tokens, int * n_tokens,
                                                float ** logits, int * n_logit_rows);

COHERE_V2_API struct cohere_v2_result * cohere_v2_transcribe_with_timestamps(struct cohere_v2_context * ctx,
                                                                           const float * samples, int32_t n_samples,
                                                                           const char * language, const char * mode,
                                                                           int32_t want_words);
COHERE_V2_API struct cohere_v2_result * cohere_v2_transcribe_ex(struct cohere_v2_context * ctx, const float * samples,
                                                              int32_t n_samples, const char * language, const char * mode);
COHERE_V2_API char * cohere_v2_transcribe(struct cohere_v2_context * ctx, const float * samples, int32_t n_samples,
                                         const char * language);
COHERE_V2_API void cohere_v2_result_free(struct cohere_v2_result * result);

#ifdef __cplusplus
}
#endif
