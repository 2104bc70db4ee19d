// The canary family: a multilingual recogniser and speech translator on the
// shared encoder-decoder base (arch/encdec). Its own parts: the
// "stt.canary.*" keys and tensor names, an optional map from the encoder's
// width into the decoder's, an untied head, and a prompt of control tokens
// naming the source language, the task, the target language and the
// punctuation mode, in one of two layouts ("canary" and "canary2", which may
// carry a transcript prefix).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/encdec/encdec.h"
#include "arch/kit/mel_keys.h"
#include "gguf.h"
#include "loader/loader.h"

namespace transcribe::canary {

extern const ArchOps arch;

inline constexpr const char * k_default_variant = "canary";

// Filled from the GGUF keys by read_canary_hparams: the encoder's
// (encdec::EncoderKeys; use_bias is type-checked only), then in the order of
// the fields, then the front end's (kit::MelKeys); the decoder start id and
// the end id by load.
struct CanaryHParams : encdec::EncoderKeys<false>, kit::MelKeys {
    int32_t dec_n_layers = 0;
    int32_t dec_d_model = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_d_ff = 0;
    int32_t dec_max_position = 0;
    int32_t vocab_size = 0;
    std::string dec_activation;
    bool pre_ln = true;                      // type-checked only
    bool learn_positional_encodings = false;  // type-checked only
    bool encoder_decoder_proj = false;
    bool single_sp = false;
    std::vector<std::string> lang_codes;  // per-language tokenizer table: code i owns the ids
    std::vector<int32_t> lang_offsets;    // [offset i, offset i + size i)
    std::vector<int32_t> lang_sizes;
    int32_t decoder_start_id = -1;
    int32_t eos_id = -1;
    std::string prompt_format;
    int32_t startoftranscript_id = -1;
    int32_t startofcontext_id = -1;
    int32_t endoftext_id = -1;
    int32_t pad_id = -1;
    int32_t nospeech_id = -1;
    int32_t pnc_id = -1;
    int32_t nopnc_id = -1;
    int32_t itn_id = -1;
    int32_t noitn_id = -1;
    int32_t timestamp_id = -1;
    int32_t notimestamp_id = -1;
    int32_t diarize_id = -1;
    int32_t nodiarize_id = -1;
    int32_t spkchange_id = -1;
    int32_t audioseparator_id = -1;
    int32_t transcribe_id = -1;
    int32_t translate_id = -1;
    std::vector<std::string> language_codes;  // language table: codes with a "stt.canary.special.lang.<code>_id"
    std::vector<int32_t> language_ids;
    std::vector<std::string> translation_pairs;  // "src>dst"; empty: every pair
    std::string frontend_type;
};

using CanaryWeights = encdec::Weights;
using CanaryKvCache = encdec::KvCache;

struct CanaryModel : encdec::Model {
    CanaryHParams hp;
};

struct CanarySession : encdec::Session {};

const encdec::Texts & texts();

transcribe_status read_canary_hparams(const gguf_context * ctx, CanaryHParams & hp);
encdec::Geometry geometry(const CanaryHParams & hp);
transcribe_status build_canary_weights(ggml_context * ctx, const CanaryHParams & hp, CanaryWeights & w);
void apply_family_invariants(CanaryModel & model);
int64_t canary_max_audio_ms(const CanaryHParams & hp);
int32_t canary_predict_t_enc(int32_t n_mel_frames, int32_t factor);

// ---- prompts, languages and translation

// What the run parameters ask for: source and target language, the task name
// ("asr" or "translate") and punctuation.
struct Request {
    std::string source;
    std::string target;
    std::string task;
    bool translate = false;
    bool punctuation = true;
};
Request derive_request(const transcribe_run_params * params);

// The code's token id, or -1 (exact, case-sensitive match).
int32_t find_language_id(const CanaryHParams & hp, const char * code);
// True for an empty pair list; otherwise exactly when "source>target" is listed.
bool translation_pair_allowed(const CanaryHParams & hp, const char * source, const char * target);
// The transcript prefix's tokens in the language's own token range (or the
// whole vocabulary with a single tokenizer); empty for no prefix.
transcribe_status encode_canary2_prefix(const CanaryModel & m, const char * prefix, const std::string & language,
                                        std::vector<int32_t> & out);
// The "canary" layout (5 tokens) or the "canary2" layout (9, or 10 with a
// single tokenizer, then the prefix); empty when a needed id is missing.
std::vector<int32_t> build_prompt_canary(const CanaryHParams & hp, int32_t source_id, int32_t target_id,
                                         const std::string & task, bool punctuation);
std::vector<int32_t> build_prompt_canary2(const CanaryModel & m, const CanaryHParams & hp, int32_t source_id,
                                          int32_t target_id, const std::string & task, bool punctuation,
                                          const std::vector<int32_t> & prefix);

// ---- operation table slots

transcribe_status load(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out_model);
transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out_session);
transcribe_status run(transcribe_session * session, const float * samples, int32_t n_samples,
                      const transcribe_run_params * params);
transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int32_t * n_samples,
                            int32_t n_items, const transcribe_run_params * params);
// Refuses a transcript prefix that cannot be encoded or whose prompt does not
// fit the session's decoder context (canary2 models only).
transcribe_status run_validate(const transcribe_session * session, const transcribe_run_params * params);

}  // namespace transcribe::canary
