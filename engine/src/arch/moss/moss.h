// The moss family: a whisper-style audio encoder (two convolutions, learned
// positions, pre-norm transformer blocks with GELU) run over fixed windows,
// an adaptor that folds consecutive encoder frames into one decoder
// embedding, and a Qwen-style causal language model (the shared decoder of
// audio_lm/, head tied to the token embedding). The prompt comes from the
// model file; its audio span interleaves placeholders with decimal time
// markers, so the audio rows enter the decoder through a keep mask. The
// decoder writes speaker tags and time markers among the words, which the
// transcript parser turns into speaker turns.
//
// Shapes are innermost first (ggml order).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/kit/mel_keys.h"
#include "audio_lm/decoder.h"
#include "audio_lm/encoder_block.h"
#include "audio_lm/family.h"
#include "audio_lm/load_keys.h"
#include "audio_lm/model.h"
#include "audio_lm/session.h"
#include "core/model.h"
#include "ggml.h"
#include "gguf.h"
#include "loader/loader.h"
#include "transcribe.h"

namespace transcribe::moss {

extern const ArchOps arch;
const audio_lm::Family & family();

inline constexpr const char * k_tag = "moss";
inline constexpr const char * k_default_variant = "moss-transcribe-diarize";
inline constexpr int32_t k_generation_reserve = 256;

// The encoder and decoder keys and the front end's (the base structs) with
// the family's own.
struct MossHParams : audio_lm::EncoderKeys, audio_lm::DecoderHParams, kit::MelWindowKeys {
    // adaptor
    int32_t adaptor_input_dim = 0;
    int32_t audio_merge_size = 0;
    // decoder: the shared keys
    // audio and prompt
    int32_t audio_token_id = 0;
    float audio_tokens_per_second = 0.0f;
    int32_t time_marker_every_seconds = 0;
    bool enable_time_marker = true;
    std::vector<int32_t> prompt_prefix_tokens;
    std::vector<int32_t> prompt_suffix_tokens;
    std::vector<int32_t> digit_tokens;  // the tokens of "0" .. "9"
    std::string prompt_instruction;
    std::vector<int32_t> prompt_instruction_head_tokens;
    std::vector<int32_t> prompt_instruction_tail_tokens;
    // from the tokenizer
    int32_t bos_token_id = -1;
    int32_t eos_token_id = -1;
    int32_t unused_token_id = -1;
    int32_t n_vocab_tokenizer = 0;
    // front end: the shared keys, after their type
    std::string fe_type;
};

using MossEncBlock = audio_lm::EncoderBlock;

using MossDecBlock = audio_lm::DecoderBlock;

struct MossWeights {
    ggml_tensor * conv0_w = nullptr, * conv0_b = nullptr;  // [3, bins, d], [d]
    ggml_tensor * conv1_w = nullptr, * conv1_b = nullptr;  // [3, d, d], [d]
    ggml_tensor * pos_emb = nullptr;                       // [d, max_source_positions]
    ggml_tensor * final_norm_w = nullptr, * final_norm_b = nullptr;
    std::vector<MossEncBlock> enc;
    ggml_tensor * ad_fc1_w = nullptr, * ad_fc1_b = nullptr;  // [input_dim, H], [H]
    ggml_tensor * ad_fc2_w = nullptr, * ad_fc2_b = nullptr;  // [H, H], [H]
    ggml_tensor * ad_norm_w = nullptr, * ad_norm_b = nullptr;
    ggml_tensor * token_embd = nullptr;  // [H, V], also the output head
    std::vector<MossDecBlock> dec;
    ggml_tensor * output_norm = nullptr;
};

struct MossModel : audio_lm::Model<MossHParams, MossWeights> {};

struct MossSession : audio_lm::Session {};

// ---- loading

transcribe_status read_moss_hparams(const gguf_context * ctx, MossHParams & hp);
transcribe_status read_required_i32_array(const gguf_context * ctx, const char * key, std::vector<int32_t> & out);
transcribe_status build_moss_weights(ggml_context * ctx, const MossHParams & hp, MossWeights & w);
bool moss_supports_hotwords(const MossModel & m);
void apply_family_invariants(transcribe_model & m);

// ---- audio encoder and adaptor

struct EncoderGraph {
    ggml_tensor * mel = nullptr;  // F32 [F, bins] "enc.mel.in"
    ggml_tensor * out = nullptr;  // [d, F / 2] "enc.ln_post.out"
    ggml_tensor * pos_add = nullptr, * block0 = nullptr, * block_last = nullptr, * final_norm = nullptr;
    ggml_cgraph * graph = nullptr;
};

struct AdaptorGraph {
    ggml_tensor * in = nullptr;   // F32 [d, T_trim] "enc.merge.in"
    ggml_tensor * out = nullptr;  // [H, T_trim / merge] "enc.adaptor.out"
    ggml_tensor * merged = nullptr, * adaptor = nullptr;
    ggml_cgraph * graph = nullptr;
    int32_t n_tokens = 0;
};

// Audio tokens of n samples: ceil(n / (hop * 2 * merge)); 0 for none.
int32_t audio_token_length(int64_t n_samples, const MossHParams & hp);
// Samples per encoder window.
int64_t window_samples(const MossHParams & hp);
EncoderGraph build_encoder_graph(ggml_context * ctx, const MossWeights & w, const MossHParams & hp,
                                 int32_t n_mel_frames, bool flash);
AdaptorGraph build_adaptor_graph(ggml_context * ctx, const MossWeights & w, const MossHParams & hp, int32_t T_trim);
// The utterance window by window through the encoder, the kept frames
// through the adaptor: T_enc embeddings of the decoder width into `out`.
transcribe_status encode_one(MossSession & s, const MossModel & m, const float * pcm, int32_t n_samples, bool dumps,
                             std::vector<float> & out, int32_t & T_enc, int64_t & mel_us, int64_t & enc_us);

// ---- transcript parsing and result policy

struct Turn {
    int64_t start = -1;  // milliseconds, -1 when not given
    int64_t end = -1;
    int32_t speaker = 0;
    std::string text;
};

bool try_time(const std::string & text, size_t i, int64_t & ms, size_t & next);
bool parse_diarized_transcript(const std::string & text, int64_t duration_ms,
                               std::vector<transcribe_session::SegmentEntry> & segments,
                               std::vector<SpeakerSegmentEntry> & speakers, std::string & full_text);
void apply_result_policy(const transcribe_run_params * params, std::vector<transcribe_session::SegmentEntry> & segments,
                         std::vector<SpeakerSegmentEntry> & speakers);
int32_t returned_timestamp_kind(const transcribe_run_params * params);
void install_transcript(transcribe_session & s, const transcribe_run_params * params, const std::string & text,
                        int64_t duration_ms);
// One utterance of a batch: the decoded ids (a final end id dropped) parsed
// as install_transcript does, status OK.
transcribe_session::ResultSet finalize_utterance(const MossModel & m, const transcribe_run_params * params,
                                                 std::vector<int32_t> ids, int32_t n_samples);

// ---- prompt

void build_audio_span(const MossHParams & hp, int32_t T_enc, std::vector<int32_t> & span,
                      std::vector<int32_t> & positions);
void build_prompt_tokens(const MossHParams & hp, int32_t T_enc, std::vector<int32_t> & prompt,
                         std::vector<int32_t> & positions, const std::vector<int32_t> * suffix = nullptr);
transcribe_status moss_prompt_suffix(const MossModel & m, const transcribe_run_params * params, int32_t budget,
                                     std::vector<int32_t> & suffix, uint64_t & term_tokens);
// Generated tokens allowed: min(max(2 T_enc, 128) + 128, n_ctx - T_prompt).
int32_t max_new_tokens(int32_t T_enc, int32_t n_ctx, int32_t T_prompt);

// ---- operation table

transcribe_status load(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out_model);
transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out_session);
transcribe_status run(transcribe_session * session, const float * samples, int32_t n_samples,
                      const transcribe_run_params * params);
transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int32_t * n_samples,
                            int32_t n_items, const transcribe_run_params * params);

}  // namespace transcribe::moss
