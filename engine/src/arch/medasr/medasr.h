// The medasr family: a Conformer CTC recogniser. Log-mel frames (filterbank
// and window from the model file) go through a dense layer and two valid
// stride-2 convolutions (time / 4), a stack of Conformer layers with rotary
// self-attention and weighted residuals, a final norm and a linear CTC head
// decoded greedily on the host.
//
// Shapes innermost first (ggml order), T mel frames, B utterances:
//   mel.in [num_mels, T, B] -> subsampling [hidden, T_enc, B]
//   per layer: FF, RoPE attention, conv module, FF, norm [hidden, T_enc, B]
//   out norm, CTC projection [ctc_vocab_size, T_enc, B]
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arch/kit/decoded_text.h"
#include "arch/kit/loaded_model.h"
#include "backend/transcribe_backend.h"
#include "blocks/conv.h"
#include "core/model.h"
#include "frontend/mel_frontend.h"
#include "gguf.h"
#include "products/registry.h"
#include "loader/loader.h"
#include "loader/weights.h"
#include "text/tokenizer.h"
#include "transcribe.h"

namespace transcribe::medasr {

extern const ArchOps arch;

inline constexpr const char * k_name = "medasr";
inline constexpr const char * k_default_variant = "medasr";
inline constexpr int32_t k_graph_nodes = 8192;
inline constexpr size_t k_compute_ctx_bytes = 4194304;
inline constexpr int64_t k_token_ms = 40;  // token times when the frame length is unknown

struct MedAsrHParams {
    int32_t n_layers = 0, hidden = 0, n_heads = 0, n_kv_heads = 0, head_dim = 0, intermediate = 0;
    std::string hidden_act;
    int32_t conv_kernel = 0;
    float conv_residual_w0 = 0, conv_residual_w1 = 0, ff_residual_w0 = 0, ff_residual_w1 = 0;
    float layer_norm_eps = 0;
    int32_t max_pos_emb = 0;
    float batch_norm_momentum = 0, rope_theta = 0;
    std::string rope_type;
    int32_t num_mel_bins = 0, sub_kernel = 0, sub_stride = 0, sub_channels = 0, sub_n_layers = 0;
    int32_t ctc_vocab_size = 0, ctc_blank_id = 0;
    std::string frontend_type;
    int32_t sample_rate = 0, num_mels = 0, n_fft = 0, win_length = 0, hop_length = 0;
    std::string window, normalize, pad_mode, mel_norm;
    float log_clamp_min = 0, mel_lower_hz = 0, mel_upper_hz = 0;
};

struct MedAsrBlock {
    ggml_tensor * norm_ff1 = nullptr, * ff1_up = nullptr, * ff1_down = nullptr;
    ggml_tensor * norm_attn = nullptr, * attn_q = nullptr, * attn_k = nullptr, * attn_v = nullptr, * attn_o = nullptr;
    ggml_tensor * norm_conv = nullptr, * conv_pw1 = nullptr, * conv_dw = nullptr, * conv_pw2 = nullptr;
    ggml_tensor * norm_ff2 = nullptr, * ff2_up = nullptr, * ff2_down = nullptr;
    ggml_tensor * norm_post = nullptr;
};

// One layer's raw batch-norm tensors, from the catalogue to the folding.
struct RawBnTensors {
    ggml_tensor * weight = nullptr, * bias = nullptr, * running_mean = nullptr, * running_var = nullptr;
};

struct MedAsrWeights {
    ggml_tensor * mel_filterbank = nullptr;  // [num_mels, n_fft / 2 + 1]
    ggml_tensor * window = nullptr;          // [win_length]
    ggml_tensor * dense_0_w = nullptr, * dense_0_b = nullptr;  // [num_mel_bins, hidden]
    ggml_tensor * conv_0_w = nullptr, * conv_0_b = nullptr;    // [sub_kernel, hidden, hidden]
    ggml_tensor * conv_1_w = nullptr, * conv_1_b = nullptr;    // [sub_kernel, hidden, sub_channels]
    ggml_tensor * dense_1_w = nullptr, * dense_1_b = nullptr;  // [sub_channels, hidden]
    std::vector<MedAsrBlock> blocks;
    ggml_tensor * out_norm = nullptr;
    ggml_tensor * ctc_w = nullptr, * ctc_b = nullptr;  // [1, hidden, V], [V]
    // Kept with this model's weights rather than in a process-wide list, so
    // that two loads may run at once.
    std::vector<RawBnTensors> raw_bn;
    std::vector<std::vector<float>> bn_scale, bn_shift;  // per layer, `hidden` values
};

// `packed` holds the encoder's Q8_0 and F16 products.
struct MedAsrModel : kit::LoadedModel {
    MedAsrHParams hp;
    MedAsrWeights w;
    std::optional<MelFrontend> mel;
    bool flash = true;  // flash attention for unmasked builds; the engine's switches, read at load
};

struct MedAsrSession : transcribe_session {
    void on_scratch_released() override { output = nullptr; }

    ggml_tensor * output = nullptr;  // raw logits of the last single run
    std::vector<float> mel;          // frame-major features (B blocks of T_max x num_mels in a batch)
    std::vector<float> enc_out;      // for dumps only
    std::vector<float> logits;       // T_enc x V (x B)
};

struct EncoderBuild {
    ggml_tensor * mel_in = nullptr;     // [num_mels, T, 1, B]
    ggml_tensor * positions = nullptr;  // I32 [T_enc]
    std::vector<ggml_tensor *> bn_scale, bn_shift;  // per layer, [hidden]
    ggml_tensor * attn_mask = nullptr;  // [T_enc, 1, 1, B], masked batches only
    ggml_tensor * conv_mask = nullptr;  // [T_enc, 1, B, 1], masked batches only
    ggml_tensor * out = nullptr;        // "enc.ctc_logits.raw" [V, T_enc, B]
    ggml_cgraph * graph = nullptr;
    std::vector<ggml_tensor *> relu_taps;  // the three subsampling ReLU outputs
    ggml_tensor * sub_out = nullptr;
    ggml_tensor * post_ff1 = nullptr, * post_attn = nullptr, * post_conv = nullptr, * post_ff2 = nullptr;
    std::vector<ggml_tensor *> block_out;
    ggml_tensor * out_norm = nullptr;
    ggml_tensor * logits_tm = nullptr;  // "enc.ctc_logits" [T_enc, V, B]
    bool flash = false;                 // the attention kernel the layers use
};

// ---- loading (medasr_load.cpp)

void apply_family_invariants(MedAsrModel & m);
transcribe_status read_medasr_hparams(const gguf_context * ctx, MedAsrHParams & hp);
transcribe_status build_medasr_weights(ggml_context * ctx, const MedAsrHParams & hp, MedAsrWeights & w);
transcribe_status fuse_batch_norm(const MedAsrHParams & hp, MedAsrWeights & w);
// Packs the encoder's matrix products (and the pointwise kernels when the
// graph multiplies them as matrices) for the int8 / bf16 products.
transcribe_status pack_encoder_products(MedAsrModel & m);
int64_t medasr_max_audio_ms(const MedAsrHParams & hp);
int64_t medasr_ms_per_encoder_frame(const MedAsrHParams & hp);
transcribe_status load(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out);

// ---- network (medasr_graph.cpp)

// Encoder frames of T mel frames: two valid convolutions (0 when too short).
int32_t encoder_frames(const MedAsrHParams & hp, int32_t T);
// `flash`: the model's flash switch; a masked batch always takes the explicit
// attention.
EncoderBuild build_encoder_graph(ggml_context * ctx, const MedAsrWeights & w, const MedAsrHParams & hp, int32_t T,
                                 const char * backend_name, const conformer::ConvSwitches & conv_switches, bool flash,
                                 int32_t batch, bool masks);

// ---- decoding (medasr_decode.cpp)

// Greedy CTC over T rows of V logits; classes 1, 2 and 3 are never emitted.
void decode_ctc_greedy(const float * logits, int32_t T, int32_t V, int32_t blank_id, std::vector<int32_t> & ids,
                       std::vector<int32_t> & frames);
// Texts, token entries and the result flags of the session from the ids.
void fill_result(transcribe_session & s, const MedAsrModel & m, const std::vector<int32_t> & ids,
                 const std::vector<int32_t> & frames);
// The decoded text without one leading space.
using kit::strip_leading_space;

// ---- sessions and runs (medasr_run.cpp)

transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out);
transcribe_status run(transcribe_session * session, const float * samples, int32_t n_samples,
                      const transcribe_run_params * params);
transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int32_t * n_samples,
                            int32_t n_items, const transcribe_run_params * params);

}  // namespace transcribe::medasr
