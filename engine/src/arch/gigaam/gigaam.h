// The gigaam family: a conformer recogniser with rotary self-attention and
// either an RNN-T head (LSTM predictor and joint network) or a CTC head.
// It has a front end of its own whose analysis window and mel filter bank
// come from the model file, and decodes both heads on the host.
//
// For F mel frames of M bands and B utterances (shapes innermost first):
//   mel input                                          [F, M, B]
//   two stride-2 convolutions, ReLU                    [D, T, B], T = ((F - 1) >> 2) + 1
//   per block: ½ FF, rotary attention, conv module,
//   ½ FF, norm                                         [D, T, B]
//   "rnnt.encoded", read back frame-major              T rows of D per utterance
// One encoder frame is 40 ms in the results. Audio longer than 625 encoder
// frames is encoded in windows of at most 525 core frames with 50 frames of
// context on each side.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "arch/kit/frame_keys.h"
#include "arch/kit/loaded_model.h"
#include "backend/transcribe_backend.h"
#include "blocks/conv.h"
#include "core/model.h"
#include "gguf.h"
#include "products/registry.h"
#include "loader/loader.h"
#include "loader/weights.h"
#include "text/tokenizer.h"
#include "transcribe.h"

namespace transcribe::gigaam {

extern const ArchOps arch;

inline constexpr const char * k_name = "gigaam";
inline constexpr const char * k_default_variant = "gigaam-v3-e2e-rnnt";
inline constexpr int32_t k_graph_nodes = 8192;
inline constexpr size_t k_compute_ctx_bytes = 4194304;
inline constexpr size_t k_scratch_keep_bytes = 4194304;  // buffers up to this size survive a scratch release
inline constexpr int32_t k_ms_per_frame = 40;
inline constexpr int32_t k_max_symbols = 10;
inline constexpr int32_t k_single_pass_frames = 625;  // encoder frames encoded without windows
inline constexpr int32_t k_window_core = 525;
inline constexpr int32_t k_window_context = 50;
inline constexpr int32_t k_blank_chunk = 32;           // blank frames scored in one product
inline constexpr float k_rope_base = 5000.0f;

enum HeadKind : int32_t { HEAD_RNNT = 0, HEAD_CTC = 1 };

// The front end's frame keys and the encoder's first sizes (the base
// structs) with the family's own.
struct GigaamHParams : kit::FrameKeys, kit::ConformerSizes {
    HeadKind head_kind = HEAD_RNNT;
    int32_t subs_kernel_size = 0;
    int32_t pos_emb_max_len = 0;
    int32_t feat_in = 0;
    std::string self_attention_model;
    std::string conv_norm_type;
    int32_t pred_hidden = 0;
    int32_t pred_n_layers = 0;
    int32_t pred_vocab = 0;
    int32_t joint_hidden = 0;
    int32_t joint_num_classes = 0;
    std::string joint_activation;
    int32_t head_feat_in = 0;
    int32_t head_num_classes = 0;
    std::string frontend_type;  // then the shared frame keys
    float f_min = 0.0f;
    float f_max = 0.0f;
    bool center = false;
    std::string mel_norm;
    float log_clamp_min = 1e-9f;
    float log_clamp_max = 1e9f;

    int32_t head_dim() const { return n_heads > 0 ? d_model / n_heads : 0; }
    // Output classes of the chosen head; the blank is the last one.
    int32_t num_classes() const { return head_kind == HEAD_CTC ? head_num_classes : joint_num_classes; }
};

// The 34 tensors of one conformer block.
struct GigaamBlock {
    ggml_tensor * norm_ff1_w = nullptr, * norm_ff1_b = nullptr;
    ggml_tensor * ff1_w1 = nullptr, * ff1_b1 = nullptr;  // [D, F], [F]
    ggml_tensor * ff1_w2 = nullptr, * ff1_b2 = nullptr;  // [F, D], [D]
    ggml_tensor * norm_conv_w = nullptr, * norm_conv_b = nullptr;
    ggml_tensor * pw1_w = nullptr, * pw1_b = nullptr;    // [1, D, 2D], [2D]
    ggml_tensor * dw_w = nullptr, * dw_b = nullptr;      // [K, 1, D], [D]
    ggml_tensor * conv_ln_w = nullptr, * conv_ln_b = nullptr;
    ggml_tensor * pw2_w = nullptr, * pw2_b = nullptr;    // [1, D, D], [D]
    ggml_tensor * norm_attn_w = nullptr, * norm_attn_b = nullptr;
    ggml_tensor * q_w = nullptr, * q_b = nullptr;        // [D, D], [D]
    ggml_tensor * k_w = nullptr, * k_b = nullptr;
    ggml_tensor * v_w = nullptr, * v_b = nullptr;
    ggml_tensor * out_w = nullptr, * out_b = nullptr;
    ggml_tensor * norm_ff2_w = nullptr, * norm_ff2_b = nullptr;
    ggml_tensor * ff2_w1 = nullptr, * ff2_b1 = nullptr;
    ggml_tensor * ff2_w2 = nullptr, * ff2_b2 = nullptr;
    ggml_tensor * norm_out_w = nullptr, * norm_out_b = nullptr;
};

struct GigaamPredictor {
    struct LstmLayer {
        ggml_tensor * wx = nullptr;    // [H, 4H]
        ggml_tensor * wh = nullptr;    // [H, 4H]
        ggml_tensor * bias = nullptr;  // [4H]
    };
    ggml_tensor * embed = nullptr;  // [H, P]
    std::vector<LstmLayer> lstm;
};

struct GigaamWeights {
    ggml_tensor * mel_filterbank = nullptr;  // [N/2 + 1, M]
    ggml_tensor * window = nullptr;          // [W]
    ggml_tensor * pre_conv0_w = nullptr, * pre_conv0_b = nullptr;  // [S, C, D], [D]
    ggml_tensor * pre_conv2_w = nullptr, * pre_conv2_b = nullptr;  // [S, D, D], [D]
    std::vector<GigaamBlock> blocks;
    GigaamPredictor predictor;
    ggml_tensor * joint_enc_w = nullptr, * joint_enc_b = nullptr;    // [D, J], [J]
    ggml_tensor * joint_pred_w = nullptr, * joint_pred_b = nullptr;  // [H, J], [J]
    ggml_tensor * joint_out_w = nullptr, * joint_out_b = nullptr;    // [J, V], [V]
    ggml_tensor * ctc_w = nullptr, * ctc_b = nullptr;                // [1, D, Vc], [Vc]
};

// ---- front end (gigaam_frontend.cpp)

// Spectrum X[k] = sum_j in[j] e^(-2 pi i j k / n) of n real values, written
// as n (re, im) pairs to out[0, 2n). Radix-2 decimation in time down to an
// odd length, then a direct DFT accumulated in double; twiddles are computed
// on the fly. `in` holds 2n floats (the samples, then scratch), `out` 8n
// floats (the result, then scratch); both scratch parts are overwritten.
void mixed_radix_fft(float * in, int32_t n, float * out);

// Log-mel features with the file's window and filter bank: no pre-emphasis,
// dither, centring or normalisation.
struct GigaamMelFrontend {
    int32_t bins = 0;  // n_fft / 2 + 1
    int32_t num_mels = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::vector<float> window;  // win_length values
    std::vector<float> filters; // num_mels rows of bins weights

    void init(const GigaamHParams & hp, const GigaamWeights & w);
    // Band-major features (all frames of band 0, then band 1, ...): OK;
    // INVALID_ARGUMENT when the samples are absent or fewer than win_length. threads < 1 means the
    // engine default (at most 8). Safe to call from several threads at once.
    transcribe_status compute(const float * samples, int32_t n, std::vector<float> & out, int32_t & frames,
                              int32_t threads) const;
};

// ---- host decoders (gigaam_decode.cpp)

// Head weights copied to host floats at load. A ggml tensor [a, b] becomes b
// rows of a floats.
struct HostDecoderWeights {
    std::vector<float> embed;                  // P rows of H
    std::vector<std::vector<float>> lstm_wx;   // per layer 4H rows of H (gates i, f, g, o)
    std::vector<std::vector<float>> lstm_wh;   // per layer 4H rows of H
    std::vector<std::vector<float>> lstm_bias; // per layer 4H
    std::vector<float> joint_enc_w, joint_enc_b;    // J rows of D, J
    std::vector<float> joint_pred_w, joint_pred_b;  // J rows of H, J
    std::vector<float> joint_out_w, joint_out_b;    // V rows of J, V
    std::vector<float> ctc_w, ctc_b;                // Vc rows of D, Vc
};

transcribe_status build_host_decoder_weights(const GigaamWeights & w, const GigaamHParams & hp,
                                             HostDecoderWeights & out);
// The tensor's values as floats; empty for no tensor or a type without a
// conversion (logged).
void readback_f32(const ggml_tensor * t, std::vector<float> & out);

// One LSTM cell step: gates = bias + Wx x + Wh h (rows i, f, g, o).
void lstm_step(const float * x, const float * h, const float * c, const float * wx, const float * wh,
               const float * bias, int32_t H, float * h_out, float * c_out, float * gates);

// Greedy decoders over enc (T rows of d_model floats). The outputs hold the
// token ids and the encoder frame of each.
transcribe_status decode_rnnt_greedy(const HostDecoderWeights & w, const GigaamHParams & hp, const float * enc,
                                     int32_t T, int32_t max_symbols, std::vector<int32_t> & ids,
                                     std::vector<int32_t> & frames);
transcribe_status decode_ctc_greedy(const HostDecoderWeights & w, const GigaamHParams & hp, const float * enc,
                                    int32_t T, std::vector<int32_t> & ids, std::vector<int32_t> & frames);

// ---- model and session

// `packed` holds the encoder's Q8_0 and F16 products.
struct GigaamModel : kit::LoadedModel {
    GigaamHParams hp;
    GigaamWeights w;
    GigaamMelFrontend mel;
    HostDecoderWeights host;
};

struct GigaamSession : transcribe_session {
    void on_scratch_released() override;

    ggml_tensor * last_out = nullptr;  // output of the last encoder graph
    std::vector<float> mel;            // band-major features
    std::vector<float> slice;          // one window's features, or the packed batch
    std::vector<float> enc_out;        // frame-major encoder output
};

// ---- loading (gigaam_load.cpp)

transcribe_status read_gigaam_hparams(const gguf_context * ctx, GigaamHParams & hp);
void apply_family_invariants(GigaamModel & m);
transcribe_status build_gigaam_weights(ggml_context * ctx, const GigaamHParams & hp, GigaamWeights & w);
// Packs the encoder blocks' matrix products (and the pointwise kernels when
// the graphs multiply them as matrices) for the int8 / bf16 products.
transcribe_status pack_encoder_products(GigaamModel & m);
transcribe_status load(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out);
transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out);

// ---- encoder graph (gigaam_encoder.cpp)

struct EncoderGraph {
    ggml_tensor * mel_in = nullptr;        // "mel.in" [F, M, B]
    ggml_tensor * output = nullptr;        // what the graph is expanded to
    ggml_tensor * attn_pad_mask = nullptr; // "enc.attn_pad_mask" [T, 1, 1, B]
    ggml_tensor * conv_pad_mask = nullptr; // "enc.conv_pad_mask" [T, 1, B, 1]
    ggml_tensor * mask_s1 = nullptr;       // "enc.pre_encode.mask_s1" [T1, 1, B]
    ggml_tensor * mask_s2 = nullptr;       // "enc.pre_encode.mask_s2" [T2, 1, B]
    ggml_tensor * subsample_out = nullptr; // "enc.subsample.out" [D, T, B]
    ggml_tensor * positions = nullptr;     // "enc.positions" I32 [T]
    ggml_tensor * block0_out = nullptr;
    ggml_tensor * mid_out = nullptr;
    ggml_tensor * last_out = nullptr;
    ggml_tensor * dump_out = nullptr;      // "enc.out" [T, D, B], dumps only
    ggml_tensor * encoded = nullptr;       // "rnnt.encoded" [D, T, B]
    int32_t mid_index = -1;
    int32_t last_index = -1;
    std::vector<ggml_tensor *> block_outs;
    ggml_tensor * block0_after_attn = nullptr;
    ggml_tensor * block0_after_conv = nullptr;
    ggml_cgraph * graph = nullptr;
};

// `backend_name` picks fused attention (given and not a CPU back end, and
// no padding mask) and the pointwise convolution form. A batch below 2
// counts as 1; masks exist only for batch >= 2 with `masked` set.
EncoderGraph build_encoder_graph(ggml_context * ctx, const GigaamWeights & w, const GigaamHParams & hp,
                                 int32_t mel_frames, const char * backend_name,
                                 const conformer::ConvSwitches & conv_switches, int32_t batch, bool masked);

// ---- runs (gigaam_run.cpp, gigaam_batch.cpp)

// Encoder-frame boundaries of the windows; empty for one pass.
std::vector<int32_t> plan_windows(int32_t n_enc);
// Frees the session's compute context and makes an empty one of
// k_compute_ctx_bytes (its last output is forgotten).
transcribe_status fresh_compute_ctx(GigaamSession & s);
transcribe_status alloc_encoder_graph(GigaamSession & s, const GigaamModel & m, ggml_cgraph * graph);
transcribe_status encode_mel_slice(GigaamSession & s, const GigaamModel & m, const float * mel, int32_t frames,
                                   bool dump, std::vector<float> & out, int32_t & out_frames, int32_t & out_width);
// Decodes enc (T rows of width) with the model's head into the session's
// result; batch_index is -1 for a single run. No token ends after audio_ms,
// the length of the utterance.
transcribe_status decode_and_populate(GigaamSession & s, const GigaamModel & m, const float * enc, int32_t T,
                                      int32_t width, int32_t batch_index, int64_t audio_ms);
transcribe_status run(transcribe_session * session, const float * samples, int32_t n_samples,
                      const transcribe_run_params * params);
transcribe_status run_batch_encode(GigaamSession & s, const GigaamModel & m,
                                   const std::vector<std::vector<float>> & mels, const std::vector<int32_t> & frames,
                                   int32_t num_mels, int32_t T, int64_t mel_us, const int32_t * n_samples);
transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int32_t * n_samples,
                            int32_t n_items, const transcribe_run_params * params);

}  // namespace transcribe::gigaam
