// The granite_speech family (architecture "granite_speech"): a conformer
// audio encoder whose self-attention works inside fixed blocks of frames with
// learned relative positions (the engine's Shaw block attention), with a
// self-conditioning CTC branch at mid depth and optional concatenation of
// earlier block outputs; a windowed query-transformer projector that turns
// each window of encoder frames into a few audio embeddings; and a Granite
// causal language model (the shared decoder of audio_lm/, with its
// embedding, attention, residual and logits factors) that reads them inside
// a chat prompt and writes a transcript, a translation, a transcript with
// word-end tags or a speaker-attributed transcript.
//
// Shapes are innermost first (ggml order). For T encoder frames:
//   stacked mel input, two mel frames a row          [input_dim, T]
//   input linear, n_layers conformer blocks          [E, T]
//   concatenation of remembered block outputs        [S, T]
//   projector: windows of w frames, q queries each   [P, q, n_windows]
//   projector linear                                 [D, n_windows * q]
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "arch/kit/mel_keys.h"
#include "audio_lm/decoder.h"
#include "audio_lm/family.h"
#include "audio_lm/load_keys.h"
#include "audio_lm/model.h"
#include "audio_lm/session.h"
#include "core/model.h"
#include "ggml.h"
#include "gguf.h"
#include "products/registry.h"
#include "loader/loader.h"
#include "transcribe.h"

namespace transcribe::granite_speech {
extern const ArchOps arch;
}

namespace transcribe::granite {

using granite_speech::arch;
const audio_lm::Family & family();

inline constexpr const char * k_tag = "granite";
inline constexpr const char * k_default_variant = "granite-speech";
inline constexpr float k_enc_norm_eps = 1e-5f;
// Positions kept free for prompt and output when the longest audio is worked out.
inline constexpr int32_t k_reserved_positions = 320;
inline constexpr int32_t k_output_floor = 256;  // output room every prompt must leave

// The decoder keys and the front end's (the base structs) with the family's
// own.
struct GraniteHParams : audio_lm::DecoderHParams, kit::MelFilterKeys {
    std::string variant;  // "stt.variant", empty when absent
    int32_t enc_n_layers = 0;
    int32_t enc_hidden = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_head_dim = 0;
    int32_t enc_input_dim = 0;
    int32_t enc_output_dim = 0;
    int32_t enc_ff_mult = 0;
    int32_t enc_conv_kernel = 0;
    int32_t enc_conv_expansion = 0;
    int32_t enc_max_pos_emb = 0;
    int32_t enc_context_size = 0;
    std::vector<int32_t> cat_hidden_layers;
    int32_t prj_n_layers = 0;
    int32_t prj_hidden = 0;
    int32_t prj_intermediate = 0;
    int32_t prj_n_heads = 0;
    int32_t prj_encoder_hidden = 0;
    int32_t prj_cross_attn_frequency = 0;
    std::string prj_hidden_act;
    float prj_layer_norm_eps = 0.0f;
    int32_t prj_max_pos_emb = 0;
    std::string prj_position_embedding_type;
    float dec_embedding_multiplier = 0.0f;
    float dec_logits_scaling = 0.0f;
    float dec_attention_multiplier = 0.0f;
    float dec_residual_multiplier = 0.0f;
    int32_t audio_token_id = 0;
    int32_t downsample_rate = 0;
    int32_t window_size = 0;
    std::string frontend_type;  // then the front end's shared keys
    // From the tokenizer after the keys.
    int32_t bos_token_id = -1;
    int32_t eos_token_id = -1;  // the decoder's stop token
    int32_t pad_token_id = -1;
    int32_t n_vocab_tokenizer = 0;

    // Audio embeddings per window: window_size / downsample_rate (0 when the
    // rate is 0).
    int32_t queries_per_window() const { return downsample_rate > 0 ? window_size / downsample_rate : 0; }
    // The shared shape with the factors above.
    audio_lm::DecoderShape decoder_shape() const;
};

struct GraniteEncBlock {
    ggml_tensor * norm_ff1_w = nullptr, * norm_ff1_b = nullptr;
    ggml_tensor * ff1_up_w = nullptr, * ff1_up_b = nullptr;      // [E, F], [F]
    ggml_tensor * ff1_down_w = nullptr, * ff1_down_b = nullptr;  // [F, E], [E]
    ggml_tensor * norm_attn_w = nullptr, * norm_attn_b = nullptr;
    ggml_tensor * attn_q = nullptr;                              // [E, H]
    ggml_tensor * attn_kv = nullptr;                             // [E, 2H]: keys, then values
    ggml_tensor * attn_out_w = nullptr, * attn_out_b = nullptr;  // [H, E], [E]
    ggml_tensor * rel_pos_emb = nullptr;                         // [head_dim, 2 max_pos_emb + 1]
    ggml_tensor * norm_conv_w = nullptr, * norm_conv_b = nullptr;
    ggml_tensor * pw1_w = nullptr, * pw1_b = nullptr;  // [1, E, 2G], [2G]
    ggml_tensor * dw_w = nullptr;                       // [kernel, 1, G]
    ggml_tensor * bn_w = nullptr, * bn_b = nullptr, * bn_mean = nullptr, * bn_var = nullptr;  // [G]
    ggml_tensor * pw2_w = nullptr, * pw2_b = nullptr;        // [1, G, E], [E]
    ggml_tensor * bn_scale = nullptr, * bn_shift = nullptr;  // [G] F32, folded at load
    ggml_tensor * norm_ff2_w = nullptr, * norm_ff2_b = nullptr;
    ggml_tensor * ff2_up_w = nullptr, * ff2_up_b = nullptr;
    ggml_tensor * ff2_down_w = nullptr, * ff2_down_b = nullptr;
    ggml_tensor * norm_post_w = nullptr, * norm_post_b = nullptr;
};

struct GraniteProjBlock {
    ggml_tensor * sa_q_w = nullptr, * sa_q_b = nullptr;  // [P, P], [P]
    ggml_tensor * sa_k_w = nullptr, * sa_k_b = nullptr;
    ggml_tensor * sa_v_w = nullptr, * sa_v_b = nullptr;
    ggml_tensor * sa_out_w = nullptr, * sa_out_b = nullptr;
    ggml_tensor * norm_sa_w = nullptr, * norm_sa_b = nullptr;
    ggml_tensor * ca_q_w = nullptr, * ca_q_b = nullptr;  // [P, P], [P]
    ggml_tensor * ca_k_w = nullptr, * ca_k_b = nullptr;  // [S, P], [P]
    ggml_tensor * ca_v_w = nullptr, * ca_v_b = nullptr;  // [S, P], [P]
    ggml_tensor * ca_out_w = nullptr, * ca_out_b = nullptr;
    ggml_tensor * norm_ca_w = nullptr, * norm_ca_b = nullptr;
    ggml_tensor * ffn_up_w = nullptr, * ffn_up_b = nullptr;      // [P, I], [I]
    ggml_tensor * ffn_down_w = nullptr, * ffn_down_b = nullptr;  // [I, P], [P]
    ggml_tensor * norm_ffn_w = nullptr, * norm_ffn_b = nullptr;
};

using GraniteDecBlock = audio_lm::DecoderBlock;

struct GraniteWeights {
    ggml_tensor * input_w = nullptr, * input_b = nullptr;    // [input_dim, E], [E]
    ggml_tensor * ctc_w = nullptr, * ctc_b = nullptr;        // [E, output_dim], [output_dim]
    ggml_tensor * bypass_w = nullptr, * bypass_b = nullptr;  // [output_dim, E], [E]
    std::vector<GraniteEncBlock> enc;
    ggml_tensor * query = nullptr;                                 // [P, 3, 1]
    ggml_tensor * proj_w = nullptr, * proj_b = nullptr;            // [P, D], [D]
    ggml_tensor * proj_norm_w = nullptr, * proj_norm_b = nullptr;  // [P]
    std::vector<GraniteProjBlock> proj;
    ggml_tensor * token_embd = nullptr;  // [D, V]
    std::vector<GraniteDecBlock> dec;
    ggml_tensor * output_norm = nullptr;  // [D]
    ggml_tensor * output = nullptr;       // [D, V]; null when tied
};

// Chat pieces of the tokenizer; -1 when absent.
struct ChatTokens {
    int32_t audio = -1;
    int32_t end_of_text = -1;
    int32_t pad = -1;
    int32_t start_of_role = -1;  // optional
    int32_t end_of_role = -1;    // optional
};

struct GraniteModel : audio_lm::Model<GraniteHParams, GraniteWeights> {
    ~GraniteModel() override;

    ggml_context * bn_ctx = nullptr;  // folded batch-norm scale and shift
    ggml_backend_buffer_t bn_buffer = nullptr;
    std::string chat_template;  // "tokenizer.chat_template", empty when absent
    ChatTokens chat;
};

struct GraniteSession : audio_lm::Session {
    GraniteSession() { enc_flash = false; }
    int32_t n_audio = 0;  // audio embeddings of the last run
};

// ---- loading and validation (granite_speech_load.cpp)

transcribe_status read_granite_hparams(const gguf_context * ctx, GraniteHParams & hp);
transcribe_status build_granite_weights(ggml_context * ctx, const GraniteHParams & hp, GraniteWeights & w);
transcribe_status resolve_chat_tokens(const Tokenizer & tok, ChatTokens & out);
transcribe_status fuse_batch_norm(GraniteModel & m);
// Packs the audio side's matrices (encoder and projector, not the language
// model's) for the CPU's weight products; the last load step.
transcribe_status pack_encoder_products(GraniteModel & m);
int64_t granite_max_audio_ms(const GraniteHParams & hp);
void apply_family_invariants(transcribe_model & m);
bool diarize_requested(const transcribe_model * m, const transcribe_run_params * params);

transcribe_status load(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out);
transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out);
transcribe_status run_validate(const transcribe_session * session, const transcribe_run_params * params);

// ---- audio encoder and projector (granite_speech_encoder.cpp)

struct EncoderGraph {
    ggml_tensor * mel = nullptr;         // "enc.mel_in" [input_dim, T]
    ggml_tensor * pos_rows = nullptr;    // I32 [2C - 1] "enc.pos_rows"
    ggml_tensor * block_mask = nullptr;  // [C, C, n_blocks] "enc.last_block_mask"
    ggml_tensor * zero_pad = nullptr;    // [E, T_pad - T] "enc.zero_pad", only when T < T_pad
    ggml_tensor * out = nullptr;         // [S, T] "enc.out"
    std::vector<ggml_tensor *> debug;    // input linear, block 0, middle and last block outputs
    ggml_cgraph * graph = nullptr;
    int32_t n_blocks = 0;
    int32_t rem = 0;  // real frames of the last block
};

struct ProjectorGraph {
    ggml_tensor * enc = nullptr;     // [S, T] "proj.enc_in"
    ggml_tensor * pad = nullptr;     // [S, pad] "proj.enc_pad", only when pad > 0
    ggml_tensor * qformer = nullptr;  // "proj.qformer.out"
    ggml_tensor * out = nullptr;     // [D, n_audio] "proj.out"
    ggml_cgraph * graph = nullptr;
    int32_t n_windows = 0;
    int32_t n_audio = 0;
    int32_t pad_frames = 0;
};

// Two mel frames per row (an odd last frame dropped): T x (2 n_mels) floats.
// 1 for no audio or fewer than two frames; the front end's status on its failure.
transcribe_status compute_mel_encoder_input(const MelFrontend & mel, const float * pcm, int32_t n_samples,
                                            int32_t threads, std::vector<float> & out, int32_t & T);
// Entry k = max_pos_emb + (C - 1 - k), k = 0 .. 2C - 2.
std::vector<int32_t> precompute_pos_rows(int32_t C, int32_t max_pos_emb);
// C x C floats: -inf in every row at columns rem .. C - 1 when 0 < rem < C, else zeros.
std::vector<float> precompute_last_block_mask(int32_t C, int32_t rem);

EncoderGraph build_encoder_graph(ggml_context * ctx, const GraniteWeights & w, const GraniteHParams & hp, int32_t T,
                                 bool flash);
ProjectorGraph build_projector_graph(ggml_context * ctx, const GraniteWeights & w, const GraniteHParams & hp,
                                     int32_t T);
// Multi-head attention without mask: q [hidden, Lq, B], k and v [hidden, Lk, B] -> [hidden, Lq, B].
ggml_tensor * qformer_attn(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, int32_t n_heads,
                           int32_t head_dim);

// The stacked input in s.mel (T rows) through encoder and projector into
// s.audio (n_audio rows of the decoder width). `who` names the caller in the
// messages ("granite run", "granite encode_one").
transcribe_status encode_audio(GraniteSession & s, const GraniteModel & m, int32_t T, const char * who);

// ---- transcript markup (granite_speech_text.cpp)

// Text with "[T:cs]" tags after words into words and one segment; returns the
// words joined by blanks.
std::string parse_granite_word_timestamps(const std::string & text, int64_t duration_ms,
                                          std::vector<transcribe_session::WordEntry> & words,
                                          std::vector<transcribe_session::SegmentEntry> & segments);
// Text with "[Speaker n]:" markers into one segment per turn; false (nothing
// changed) when the text holds no marker.
bool split_speaker_turns(const std::string & text, std::vector<transcribe_session::SegmentEntry> & segments,
                         std::vector<SpeakerSegmentEntry> & speakers, std::string & full_text);
// The result of one utterance from its decoded text.
void finalize_granite_result(const GraniteModel & m, const transcribe_run_params * params, const std::string & text,
                             int64_t duration_ms, transcribe_session & target);
void finalize_granite_result(const GraniteModel & m, const transcribe_run_params * params, const std::string & text,
                             int64_t duration_ms, transcribe_session::ResultSet & target);

// ---- prompts (granite_speech_prompt.cpp)

// The target-language name of a translation ("fr", "FRA", "french" -> "French"), or null.
const char * translation_target_name(const char * target);
// The token ids before and after the audio rows. `keyword_budget` caps the
// tokens of vocabulary keywords; `keyword_tokens` (optional) receives what they took.
transcribe_status build_granite_affixes(const GraniteModel & m, const transcribe_run_params * params,
                                        int32_t keyword_budget, std::vector<int32_t> & prefix,
                                        std::vector<int32_t> & suffix, int32_t * keyword_tokens = nullptr);
// Expected output length: twelve tokens per second of audio (tripled for word timestamps).
int32_t granite_predicted_tokens(const GraniteModel & m, const transcribe_run_params * params, int32_t n_audio);

// ---- runs (granite_speech_run.cpp, granite_speech_batch.cpp)

transcribe_status run(transcribe_session * session, const float * samples, int32_t n_samples,
                      const transcribe_run_params * params);
transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int32_t * n_samples,
                            int32_t n_items, const transcribe_run_params * params);
transcribe_status run_batch_serial(transcribe_session * session, const float * const * samples,
                                   const int32_t * n_samples, int32_t n_items, const transcribe_run_params * params);

}  // namespace transcribe::granite
