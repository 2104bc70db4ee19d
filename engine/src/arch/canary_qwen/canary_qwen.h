// The canary_qwen family: a FastConformer audio encoder (convolutional
// subsampling by 8, conformer blocks with relative-position attention, the
// engine's shared conformer blocks), one linear projection into the decoder
// width, and a Qwen-style causal language model (the shared decoder of
// audio_lm/) prompted with a fixed chat prompt in which one placeholder token
// per audio frame is replaced by that frame's embedding.
//
// Shapes are innermost first (ggml order).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/kit/conformer_block.h"
#include "audio_lm/decoder.h"
#include "audio_lm/family.h"
#include "audio_lm/load_keys.h"
#include "audio_lm/model.h"
#include "audio_lm/session.h"
#include "blocks/conformer.h"
#include "blocks/pre_encode.h"
#include "core/model.h"
#include "ggml.h"
#include "gguf.h"
#include "loader/loader.h"
#include "transcribe.h"

namespace transcribe::canary_qwen {

extern const ArchOps arch;
const audio_lm::Family & family();

inline constexpr const char * k_default_variant = "canary-qwen-2.5b";
inline constexpr const char * k_tag = "canary_qwen";

// The decoder keys and the tokenizer's figures (the base structs) with the
// family's own.
struct CanaryQwenHParams : audio_lm::DecoderHParams, audio_lm::TokenizerIds {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_d_ff = 0;
    int32_t enc_conv_kernel = 0;
    int32_t enc_subsampling_factor = 0;
    int32_t enc_subsampling_channels = 0;
    int32_t enc_pos_emb_max_len = 0;
    int32_t output_dim = 0;  // perception.output_dim, 0 until read
    int32_t audio_locator_id = -1;
    int32_t sample_rate = 0;
    int32_t num_mels = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    float pre_emphasis = 0.0f;
    float f_min = 0.0f;
    float f_max = 0.0f;
    std::string pad_mode;
    std::string normalize;
};

// One conformer block's 41 tensors in file order, with the fused batch norm.
using EncBlockSlots = kit::ConformerBlock;

using DecBlockSlots = audio_lm::DecoderBlock;

struct CanaryQwenWeights {
    conformer::PreEncodeView pre;  // the twelve subsampling tensors
    std::vector<EncBlockSlots> enc;
    ggml_tensor * proj_w = nullptr, * proj_b = nullptr;  // [d, O], [O]
    ggml_tensor * token_embd = nullptr;                  // [H, V], also the output head
    std::vector<DecBlockSlots> dec;
    ggml_tensor * output_norm = nullptr;
};

struct ChatTokens {
    int32_t im_start = -1;
    int32_t im_end = -1;
    int32_t user = -1;
    int32_t assistant = -1;
};

struct CanaryQwenModel : audio_lm::Model<CanaryQwenHParams, CanaryQwenWeights> {
    ~CanaryQwenModel() override;

    ggml_context * bn_ctx = nullptr;  // fused batch-norm scale and shift
    ggml_backend_buffer_t bn_buffer = nullptr;
    ggml_context * conv_promo_ctx = nullptr;  // F32 copies of F16 convolution weights
    ggml_backend_buffer_t conv_promo_buffer = nullptr;
    ggml_context * linear_promo_ctx = nullptr;  // F32 copies of BF16 linear weights (CPU)
    ggml_backend_buffer_t linear_promo_buffer = nullptr;
    std::vector<int32_t> prefix_ids;  // <|im_start|> "user\nTranscribe the following: "
    std::vector<int32_t> suffix_ids;  // <|im_end|> "\n" <|im_start|> "assistant\n"
    ChatTokens chat;
};

struct CanaryQwenSession : audio_lm::Session {
    CanaryQwenSession() { enc_flash = false; }
    std::vector<float> relpos;    // (2T' - 1) rows of d
    std::vector<float> inv_freq;  // d / 2
};

// ---- audio encoder

struct EncoderGraph {
    ggml_tensor * mel = nullptr;     // "mel.in" [T, 128]
    ggml_tensor * pos = nullptr;     // "pos_emb.in" [d, 2T' - 1] (null without blocks)
    ggml_tensor * out = nullptr;     // "perception.proj.out" [O, T']
    ggml_tensor * mel_dbg = nullptr;
    ggml_tensor * pre = nullptr;     // subsampling output
    ggml_tensor * pos_dbg = nullptr;
    ggml_tensor * block0 = nullptr;
    ggml_tensor * block_mid = nullptr;
    ggml_tensor * block_last = nullptr;
    ggml_tensor * final_t = nullptr;  // "enc.final" [T', d]
    ggml_tensor * proj = nullptr;
    ggml_cgraph * graph = nullptr;
};

// Subsampled length of n mel frames: three times t -> (t - 1) / 2 + 1.
int32_t subsampled_frames(int32_t n_mel_frames);
EncoderGraph build_encoder_graph(ggml_context * ctx, const CanaryQwenWeights & w, const CanaryQwenHParams & hp,
                                 int32_t n_mel_frames, blocks::KvCast kv_cast, bool flash, const char * backend_name,
                                 const conformer::ConvSwitches & conv_switches);
// Row r: relative position T' - 1 - r; sin in even columns, cos in odd ones.
void build_relpos_emb_host(std::vector<float> & table, std::vector<float> & inv_freq, int32_t d, int32_t T);
// Features of the session (s.mel) through the encoder and projection into
// s.audio; n_audio rows of output_dim. `verbose` false: no messages of its own.
transcribe_status encoder_pass(CanaryQwenSession & s, const CanaryQwenModel & m, int32_t n_mel_frames,
                               int32_t & n_audio, bool verbose = true);

// ---- loading

transcribe_status read_canary_qwen_hparams(const gguf_context * ctx, CanaryQwenHParams & hp);
transcribe_status build_canary_qwen_weights(ggml_context * ctx, const CanaryQwenHParams & hp, CanaryQwenWeights & w);
int64_t canary_qwen_max_audio_ms(const CanaryQwenHParams & hp);
void apply_family_invariants(transcribe_model & m);
transcribe_status resolve_chat_tokens(const Tokenizer & tok, ChatTokens & out);
transcribe_status build_static_prompt_segments(CanaryQwenModel & m);
transcribe_status fuse_batch_norm(CanaryQwenModel & m);
// Packs the encoder's matrices and point-wise kernels for the CPU's weight
// products (before the promotions, which then skip what was packed).
transcribe_status pack_encoder_products(CanaryQwenModel & m);
transcribe_status promote_conv_pw_to_f32_on_cpu(CanaryQwenModel & m);
transcribe_status promote_linears_bf16_to_f32_on_cpu(CanaryQwenModel & m);

// The prompt of n audio frames: prefix, n locator ids, suffix.
std::vector<int32_t> build_prompt(const CanaryQwenModel & m, int32_t n_audio);

transcribe_status load(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out_model);
transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out_session);
transcribe_status run(transcribe_session * session, const float * samples, int32_t n_samples,
                      const transcribe_run_params * params);
transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int32_t * n_samples,
                            int32_t n_items, const transcribe_run_params * params);

}  // namespace transcribe::canary_qwen
