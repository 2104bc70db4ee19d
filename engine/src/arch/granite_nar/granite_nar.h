// The granite_nar family (architecture "granite_speech_nar"): a
// non-autoregressive recogniser. A Conformer encoder with block-local Shaw
// attention feeds a character CTC head back into itself halfway up the stack
// (self-conditioning) and ends in a BPE head over windows of frames, pooled
// with the middle layer's non-blank probability; the BPE windows collapse into
// a first-pass hypothesis. A windowed-query projector turns captured encoder
// layers into audio embeddings, and a Granite text decoder runs once,
// bidirectionally, over the audio embeddings followed by the hypothesis with
// insertion slots; its per-position argmax, collapsed, is the transcript.
//
// Shapes innermost first (ggml order). T encoder frames (stacked mel pairs):
//   mel_in [enc_input_dim, T] -> encoder [H, T] -> BPE windows [W]
//   captured layers [H x L, T] -> projector [prj_llm_dim, nb x q]
//   audio + slotted text [dec_hidden, n_audio + n_text] -> argmax [n_text]
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arch/kit/loaded_model.h"
#include "backend/transcribe_backend.h"
#include "core/model.h"
#include "frontend/mel_frontend.h"
#include "gguf.h"
#include "products/registry.h"
#include "loader/loader.h"
#include "loader/weights.h"
#include "text/tokenizer.h"
#include "transcribe.h"

namespace transcribe::granite_speech_nar {
extern const ArchOps arch;
}

namespace transcribe::granite_nar {

using granite_speech_nar::arch;

inline constexpr const char * k_name = "granite_nar";
inline constexpr const char * k_default_variant = "granite-speech-nar";
inline constexpr int32_t k_encoder_nodes = 16384;
inline constexpr int32_t k_projector_nodes = 4096;
inline constexpr int32_t k_decoder_nodes = 16384;
inline constexpr int32_t k_sched_nodes = 32768;
inline constexpr size_t k_encoder_ctx_bytes = 33554432;
inline constexpr size_t k_projector_ctx_bytes = 16777216;
inline constexpr size_t k_decoder_ctx_bytes = 134217728;
inline constexpr int32_t k_argmax_run = 256;  // positions per device argmax
inline constexpr float k_norm_eps = 1e-5f;
inline constexpr int32_t k_text_reserve = 256;  // decoder positions kept for text

struct GraniteNarHParams {
    // Encoder.
    int32_t enc_n_layers = 0, enc_hidden = 0, enc_n_heads = 0, enc_head_dim = 0, enc_input_dim = 0;
    int32_t enc_output_dim = 0;      // character CTC classes
    int32_t enc_bpe_output_dim = 0;  // BPE classes; 0 = no BPE head
    int32_t enc_bpe_pool_window = 0, enc_bpe_blank_id = 0, enc_self_cond_layer = 0;
    int32_t enc_feedforward_mult = 0, enc_conv_kernel_size = 0, enc_conv_expansion = 0;
    int32_t enc_max_pos_emb = 0, enc_context_size = 0;
    std::vector<int32_t> enc_layer_indices = {-1};
    // Projector.
    int32_t prj_n_layers = 0, prj_hidden = 0, prj_mlp_ratio = 0, prj_n_heads = 0, prj_encoder_dim = 0;
    int32_t prj_num_encoder_layers = 0, prj_block_size = 0, prj_downsample_rate = 0, prj_llm_dim = 0;
    float prj_layernorm_eps = 0.0f;
    bool prj_attn_bias = true, prj_mlp_bias = true, scale_projected_embeddings = true;
    // Decoder.
    int32_t dec_n_layers = 0, dec_hidden = 0, dec_intermediate = 0, dec_n_heads = 0, dec_n_kv_heads = 0;
    int32_t dec_head_dim = 0;
    std::string dec_hidden_act;
    float dec_rms_norm_eps = 0.0f, dec_rope_theta = 0.0f;
    int32_t dec_max_position_embeddings = 0;
    bool dec_tie_word_embeddings = true;
    int32_t dec_vocab_size = 0;
    float dec_embedding_multiplier = 0.0f, dec_logits_scaling = 0.0f, dec_attention_multiplier = 0.0f;
    float dec_residual_multiplier = 0.0f;
    int32_t dec_bos_id = 0, dec_eos_id = 0, dec_pad_id = 0;
    // Front end.
    std::string type;
    int32_t sample_rate = 0, num_mels = 0, n_fft = 0, win_length = 0, hop_length = 0;
    std::string window, normalize, pad_mode, mel_norm;
    std::vector<std::string> ctc_chars;

    // In 64 bits: the loader refuses a product outside the 32-bit range.
    int64_t conv_channels() const { return int64_t(enc_hidden) * enc_conv_expansion; }
    // Audio tokens per projector window: block / rate (0 when undefined).
    int32_t queries_per_window() const {
        return prj_downsample_rate > 0 ? prj_block_size / prj_downsample_rate : 0;
    }
};

struct GraniteNarEncBlock {
    ggml_tensor * norm_ff1_w = nullptr, * norm_ff1_b = nullptr;
    ggml_tensor * ff1_up_w = nullptr, * ff1_up_b = nullptr;      // [H, F], [F]
    ggml_tensor * ff1_down_w = nullptr, * ff1_down_b = nullptr;  // [F, H], [H]
    ggml_tensor * norm_attn_w = nullptr, * norm_attn_b = nullptr;
    ggml_tensor * attn_q = nullptr;   // [H, A]
    ggml_tensor * attn_kv = nullptr;  // [H, 2A]: keys, then values
    ggml_tensor * attn_out_w = nullptr, * attn_out_b = nullptr;
    ggml_tensor * rel_pos_emb = nullptr;  // [head_dim, 2 max_pos_emb + 1]
    ggml_tensor * norm_conv_w = nullptr, * norm_conv_b = nullptr;
    ggml_tensor * pw1_w = nullptr, * pw1_b = nullptr;  // [1, H, 2C], [2C]
    ggml_tensor * dw_w = nullptr;                       // [K, 1, C]
    ggml_tensor * bn_w = nullptr, * bn_b = nullptr, * bn_mean = nullptr, * bn_var = nullptr;
    ggml_tensor * pw2_w = nullptr, * pw2_b = nullptr;        // [1, C, H], [H]
    ggml_tensor * bn_scale = nullptr, * bn_shift = nullptr;  // [C], folded at load
    ggml_tensor * norm_ff2_w = nullptr, * norm_ff2_b = nullptr;
    ggml_tensor * ff2_up_w = nullptr, * ff2_up_b = nullptr;
    ggml_tensor * ff2_down_w = nullptr, * ff2_down_b = nullptr;
    ggml_tensor * norm_post_w = nullptr, * norm_post_b = nullptr;
};

struct GraniteNarProjBlock {
    ggml_tensor * norm_attn_w = nullptr, * norm_attn_b = nullptr;
    ggml_tensor * q_w = nullptr, * q_b = nullptr;
    ggml_tensor * k_w = nullptr, * k_b = nullptr;
    ggml_tensor * v_w = nullptr, * v_b = nullptr;
    ggml_tensor * o_w = nullptr, * o_b = nullptr;
    ggml_tensor * norm_ffn_w = nullptr, * norm_ffn_b = nullptr;
    ggml_tensor * fc1_w = nullptr, * fc1_b = nullptr;  // [Pd, X], [X]
    ggml_tensor * fc2_w = nullptr, * fc2_b = nullptr;  // [X, Pd], [Pd]
};

struct GraniteNarDecBlock {
    ggml_tensor * norm_attn = nullptr, * norm_ffn = nullptr;
    ggml_tensor * q = nullptr, * k = nullptr, * v = nullptr, * o = nullptr;
    ggml_tensor * gate = nullptr, * up = nullptr, * down = nullptr;
};

struct GraniteNarWeights {
    ggml_tensor * input_w = nullptr, * input_b = nullptr;    // [input_dim, H]
    ggml_tensor * ctc_w = nullptr, * ctc_b = nullptr;        // [H, output_dim]
    ggml_tensor * bypass_w = nullptr, * bypass_b = nullptr;  // [output_dim, H]
    ggml_tensor * bpe_w = nullptr, * bpe_b = nullptr;        // [H, bpe_output_dim]; null without a BPE head
    std::vector<GraniteNarEncBlock> enc;
    std::vector<ggml_tensor *> layer_norm_w, layer_norm_b;  // per captured layer, [E]
    ggml_tensor * layer_proj_w = nullptr, * layer_proj_b = nullptr;  // [E L, Pd]
    ggml_tensor * out_norm_w = nullptr, * out_norm_b = nullptr;
    ggml_tensor * out_linear_w = nullptr, * out_linear_b = nullptr;  // [Pd, D]
    ggml_tensor * query = nullptr;             // [Pd, q]
    ggml_tensor * window_positions = nullptr;  // [Pd, block]
    std::vector<GraniteNarProjBlock> prj;
    ggml_tensor * token_embd = nullptr;  // [Hd, V]; also the output head
    std::vector<GraniteNarDecBlock> dec;
    ggml_tensor * output_norm = nullptr;
};

// `packed` holds the encoder's and projector's Q8_0 and F16 products.
struct GraniteNarModel : kit::LoadedModel {
    ~GraniteNarModel() override;

    GraniteNarHParams hp;
    GraniteNarWeights w;
    ggml_context * fusion_ctx = nullptr;  // folded batch-norm scale and shift
    ggml_backend_buffer_t fusion_buffer = nullptr;
    std::optional<MelFrontend> mel;
};

struct GraniteNarSession : transcribe_session {
    std::vector<float> features;    // T rows of 2 num_mels values
    std::vector<float> captured;    // T rows of H x L values
    std::vector<float> audio_embd;  // n_audio rows of prj_llm_dim values
    int32_t T = 0;
    int32_t n_audio = 0;
    bool enc_flash = false;  // accepted by the encoder graph, not used
    bool dec_flash = true;
};

struct GraniteNarEncoderGraph {
    ggml_tensor * mel_in = nullptr;      // [enc_input_dim, T]
    ggml_tensor * pos_rows = nullptr;    // I32 [2c - 1]
    ggml_tensor * block_mask = nullptr;  // [c, c, N]
    ggml_tensor * zero_pad = nullptr;    // [H, N c - T] when N c > T
    ggml_tensor * cat_out = nullptr;     // [H x captured, T]
    ggml_tensor * ctc_logits = nullptr;  // [enc_output_dim, T], the middle CTC
    ggml_tensor * blank_probs = nullptr; // [T]
    ggml_tensor * window_mass = nullptr; // [1, W]
    int32_t n_windows = 0;
    std::vector<ggml_tensor *> bpe_ids;  // I32, one per run of up to 256 windows
    ggml_cgraph * graph = nullptr;
    std::vector<ggml_tensor *> taps;     // inspection taps, named
    int32_t n_blocks = 0;
    int32_t t_last = 0;
};

struct GraniteNarProjectorGraph {
    ggml_tensor * enc_in = nullptr;       // [E L, T]
    ggml_tensor * t_pad_zero = nullptr;   // [Pd, pad] when pad > 0
    ggml_tensor * qformer_out = nullptr;  // [Pd, q, nb]
    ggml_tensor * out = nullptr;          // [D, nb q]
    ggml_cgraph * graph = nullptr;
    int32_t nb = 0, tokens = 0, pad = 0, q = 0;
};

struct GraniteNarDecoderGraph {
    ggml_tensor * audio_in = nullptr;     // [Hd, n_audio]
    ggml_tensor * text_ids = nullptr;     // I32 [n_text]
    ggml_tensor * positions = nullptr;    // I32 [n_audio + n_text]
    ggml_tensor * flat_embeds = nullptr;  // [Hd, n_audio + n_text]
    ggml_tensor * text_logits = nullptr;  // [V, n_text] when logits were asked for
    std::vector<ggml_tensor *> argmax_ids;  // otherwise: I32, runs of up to 256 positions
    ggml_cgraph * graph = nullptr;
    int32_t n_audio = 0, n_text = 0, n_total = 0;
};

// ---- loading (granite_nar_load.cpp)

void apply_family_invariants(GraniteNarModel & m);
transcribe_status read_granite_nar_hparams(const gguf_context * ctx, GraniteNarHParams & hp);
transcribe_status build_granite_nar_weights(ggml_context * ctx, const GraniteNarHParams & hp, GraniteNarWeights & w);
int64_t granite_nar_max_audio_ms(const GraniteNarHParams & hp);
transcribe_status fuse_batch_norm(GraniteNarModel & m);
// Packs the audio side's matrices (encoder and projector, not the text
// decoder's) for the CPU's weight products; the last load step.
transcribe_status pack_encoder_products(GraniteNarModel & m);
transcribe_status load(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out);

// ---- graphs (granite_nar_encoder.cpp, granite_nar_projector.cpp, granite_nar_decoder.cpp)

std::vector<int32_t> precompute_pos_rows(int32_t context_size, int32_t max_pos_emb);
std::vector<float> precompute_last_block_mask(int32_t context_size, int32_t valid);
GraniteNarEncoderGraph build_encoder_graph(ggml_context * ctx, const GraniteNarWeights & w,
                                           const GraniteNarHParams & hp, int32_t T, bool flash);
GraniteNarProjectorGraph build_projector_graph(ggml_context * ctx, const GraniteNarWeights & w,
                                               const GraniteNarHParams & hp, int32_t T);
GraniteNarDecoderGraph build_forward_graph(ggml_context * ctx, const GraniteNarWeights & w,
                                           const GraniteNarHParams & hp, int32_t n_audio, int32_t n_text, bool flash,
                                           bool want_logits);

// ---- host rules (granite_nar_rules.cpp)

transcribe_status compute_mel_encoder_input(const MelFrontend & mel, const float * samples, int32_t count,
                                            int32_t threads, std::vector<float> & out, int32_t & T);
bool collapse_bpe_window_ids(const std::vector<int32_t> & ids, const std::vector<float> & masses, int32_t blank_id,
                             std::vector<int32_t> & out);
void add_insertion_slots(const std::vector<int32_t> & hypothesis, int32_t slot, std::vector<int32_t> & out);
void collapse_drop_eos(const std::vector<int32_t> & ids, int32_t eos, std::vector<int32_t> & out);
void argmax_collapse_drop_eos(const float * logits, int32_t V, int32_t n, int32_t eos, std::vector<int32_t> & out);

// ---- sessions and the run (granite_nar_run.cpp)

transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out);
transcribe_status run(transcribe_session * session, const float * samples, int32_t n_samples,
                      const transcribe_run_params * params);

}  // namespace transcribe::granite_nar
