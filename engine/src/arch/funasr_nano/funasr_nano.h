// The funasr_nano family: a SAN-M audio encoder on Kaldi filterbank
// features stacked at a low frame rate, a small transformer adaptor into the
// decoder width, and a Qwen-style causal language model (the shared decoder
// of audio_lm/, its head tied to the token embedding) prompted with a chat
// whose user turn holds optional hotwords and a transcription instruction,
// the audio embeddings in place of placeholder tokens at its end.
//
// Shapes are innermost first (ggml order).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "arch/kit/fbank_keys.h"
#include "audio_lm/decoder.h"
#include "audio_lm/family.h"
#include "audio_lm/load_keys.h"
#include "audio_lm/model.h"
#include "audio_lm/session.h"
#include "blocks/sanm.h"
#include "core/model.h"
#include "frontend/kaldi_fbank.h"
#include "ggml.h"
#include "gguf.h"
#include "loader/loader.h"
#include "text/prompting.h"
#include "transcribe.h"

namespace transcribe::funasr_nano {

extern const ArchOps arch;
const audio_lm::Family & family();

inline constexpr const char * k_tag = "funasr_nano";
inline constexpr const char * k_default_variant = "fun-asr-nano-2512";
inline constexpr const char * k_itn_variant = "fun-asr-mlt-nano-2512";
// Tokens the prompt keeps free of audio: 48 for the prompt, 256 for the output.
inline constexpr int32_t k_prompt_reserve = 48;
inline constexpr int32_t k_output_reserve = 256;

// The decoder keys, the tokenizer's figures and the front end's keys (the
// base structs) with the family's own.
struct FunAsrNanoHParams : audio_lm::DecoderHParams, audio_lm::TokenizerIds, kit::FbankKeys {
    // encoder
    int32_t enc_n_blocks = 0;
    int32_t enc_tp_blocks = 0;
    int32_t enc_d_model = 0;
    int32_t enc_d_input = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_d_ff = 0;
    int32_t enc_kernel_size = 0;
    int32_t enc_sanm_shift = 0;
    std::string enc_attention_type;
    bool enc_normalize_before = true;
    // adaptor
    int32_t ad_n_blocks = 0;
    int32_t ad_encoder_dim = 0;
    int32_t ad_llm_dim = 0;
    int32_t ad_pre_ffn_dim = 0;
    int32_t ad_block_ffn_dim = 0;
    int32_t ad_n_heads = 0;
    int32_t ad_d_head = 0;
    float ad_layer_norm_eps = 0.0f;
    std::string ad_activation;
    int32_t ad_downsample_rate = 0;
    bool ad_use_low_frame_rate = true;
    // decoder: the shared keys ("activation" for the activation)
    // front end: the shared keys after their type, then
    std::string fe_type;
    bool apply_cmvn = false;
};

// The chat pieces: the first two are inserted by id, the others must exist.
using ChatTokens = audio_lm::ChatTokens;

// One SAN-M encoder block, in the order of sanm::SanmBlockView.
struct EncBlock {
    ggml_tensor * norm_attn_w = nullptr, * norm_attn_b = nullptr;  // [d_in]
    ggml_tensor * qkv_w = nullptr, * qkv_b = nullptr;              // [d_in, 3d], [3d]
    ggml_tensor * out_w = nullptr, * out_b = nullptr;              // [d, d], [d]
    ggml_tensor * fsmn_w = nullptr;                                // [K, 1, d]
    ggml_tensor * norm_ffn_w = nullptr, * norm_ffn_b = nullptr;    // [d]
    ggml_tensor * fc1_w = nullptr, * fc1_b = nullptr;              // [d, d_ff], [d_ff]
    ggml_tensor * fc2_w = nullptr, * fc2_b = nullptr;              // [d_ff, d], [d]
};

// One pre-norm transformer block of the adaptor (width llm_dim = L).
struct AdaptorBlock {
    ggml_tensor * norm_attn_w = nullptr, * norm_attn_b = nullptr;  // [L]
    ggml_tensor * q_w = nullptr, * q_b = nullptr;                  // [L, L], [L]
    ggml_tensor * k_w = nullptr, * k_b = nullptr;
    ggml_tensor * v_w = nullptr, * v_b = nullptr;
    ggml_tensor * out_w = nullptr, * out_b = nullptr;
    ggml_tensor * norm_ffn_w = nullptr, * norm_ffn_b = nullptr;
    ggml_tensor * fc1_w = nullptr, * fc1_b = nullptr;  // [L, F], [F]
    ggml_tensor * fc2_w = nullptr, * fc2_b = nullptr;  // [F, L], [L]
};

using DecBlock = audio_lm::DecoderBlock;

struct FunAsrNanoWeights {
    EncBlock first;                 // "enc.encoders0.0", input width d_input
    std::vector<EncBlock> encoders;  // n_blocks - 1
    ggml_tensor * after_norm_w = nullptr, * after_norm_b = nullptr;
    std::vector<EncBlock> tp_encoders;  // tp_blocks
    ggml_tensor * tp_norm_w = nullptr, * tp_norm_b = nullptr;
    ggml_tensor * ad_linear1_w = nullptr, * ad_linear1_b = nullptr;  // [encoder_dim, pre_ffn], [pre_ffn]
    ggml_tensor * ad_linear2_w = nullptr, * ad_linear2_b = nullptr;  // [pre_ffn, L], [L]
    std::vector<AdaptorBlock> adaptor;
    ggml_tensor * token_embd = nullptr;  // [H, V], also the output head
    std::vector<DecBlock> dec;
    ggml_tensor * output_norm = nullptr;
};

struct FunAsrNanoModel : audio_lm::Model<FunAsrNanoHParams, FunAsrNanoWeights> {
    std::unique_ptr<KaldiFbankFrontend> fbank;
    std::string chat_template;  // read, not used
    ChatTokens chat;
};

struct FunAsrNanoSession : audio_lm::Session {
    std::vector<float> feats;    // T_lfr x d_input
    std::vector<float> pe;       // T_lfr x d_input
    std::vector<float> enc_out;  // T_lfr x d_model
    // the adaptor output (T_lfr x llm_dim) is audio_lm::Session::audio
};

// ---- loading

transcribe_status read_funasr_nano_hparams(const gguf_context * ctx, FunAsrNanoHParams & hp);
transcribe_status build_funasr_nano_weights(ggml_context * ctx, const FunAsrNanoHParams & hp, FunAsrNanoWeights & w);
transcribe_status load_enc_block(ggml_context * ctx, const char * prefix, int64_t d_in, int64_t d_model, int64_t d_ff,
                                 int64_t kernel_size, EncBlock & b);
int64_t funasr_nano_max_audio_ms(const FunAsrNanoHParams & hp);
void apply_family_invariants(transcribe_model & m);

// ---- audio encoder and adaptor

struct EncoderGraph {
    ggml_tensor * feats = nullptr;  // F32 [d_input, T] "frontend.fbank.lfr.cmvn.out"
    ggml_tensor * pe = nullptr;     // F32 [d_input, T] "pe.in"
    ggml_tensor * out = nullptr;    // [d_model, T] "enc.tp_norm.out"
    ggml_cgraph * graph = nullptr;
    // for dumps
    ggml_tensor * embed = nullptr;
    ggml_tensor * first = nullptr;
    ggml_tensor * enc0 = nullptr, * enc_mid = nullptr, * enc_last = nullptr;
    ggml_tensor * after_norm = nullptr;
    ggml_tensor * tp0 = nullptr, * tp_mid = nullptr, * tp_last = nullptr;
    ggml_tensor * tp_norm = nullptr;
};

struct AdaptorGraph {
    ggml_tensor * in = nullptr;   // F32 [encoder_dim, T] "adaptor.enc_in"
    ggml_tensor * out = nullptr;  // [L, T] "adaptor.out"
    ggml_cgraph * graph = nullptr;
    ggml_tensor * linear1 = nullptr, * linear2 = nullptr, * block0 = nullptr;
};

EncoderGraph build_encoder_graph(ggml_context * ctx, const FunAsrNanoWeights & w, const FunAsrNanoHParams & hp,
                                 int32_t n_lfr_frames);
AdaptorGraph build_adaptor_graph(ggml_context * ctx, const FunAsrNanoWeights & w, const FunAsrNanoHParams & hp,
                                 int32_t n_frames);
// Audio tokens of T_lfr stacked frames: one per 8 with the low frame rate.
int32_t compute_fake_token_len(int32_t n_lfr_frames, bool use_low_frame_rate);

// Features (already in s.feats, T_lfr frames) through encoder and adaptor
// into s.audio; `n_audio` audio tokens. `verbose` false: no messages.
// Encoder and adaptor compute times go to `enc_us`.
transcribe_status encode_features(FunAsrNanoSession & s, const FunAsrNanoModel & m, int32_t n_lfr, int32_t & n_audio,
                                  int64_t & enc_us, bool verbose);

// ---- prompt

bool resolve_use_itn(const FunAsrNanoModel & m, const transcribe_run_params * params);
transcribe_status fit_hotwords(const Tokenizer & tok, const transcribe_run_params * params, int32_t budget,
                               const char * tag, prompting::FittedPrompt & out);
transcribe_status encode_with_chat_specials(const Tokenizer & tok, const ChatTokens & chat, const std::string & text,
                                            std::vector<int32_t> & ids);
transcribe_status build_funasr_nano_prompt(const Tokenizer & tok, const ChatTokens & chat,
                                           const std::string & hotword_text, const char * language, bool use_itn,
                                           int32_t n_audio, std::vector<int32_t> & ids, int32_t & prefix_len);

// ---- operation table

transcribe_status load(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out_model);
transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out_session);
transcribe_status run(transcribe_session * session, const float * samples, int32_t n_samples,
                      const transcribe_run_params * params);
transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int32_t * n_samples,
                            int32_t n_items, const transcribe_run_params * params);

}  // namespace transcribe::funasr_nano
