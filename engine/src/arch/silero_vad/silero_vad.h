// The silero_vad family: a small voice-activity network that gives one
// speech probability per frame of 16 kHz audio (512 samples in the standard
// model). It serves the voice-activity role only.
//
// Per frame: the last `context_samples` of the previous frame are put in
// front of the frame, the window is reflect-padded at its end and cut into a
// few STFT frames; STFT magnitude -> four kernel-3 convolutions with ReLU ->
// one LSTM cell step -> ReLU -> linear head -> sigmoid.
//
// Two file forms load into the same model: a GGUF file (architecture
// "silero_vad") and the legacy ggml `.bin` file whose header names
// "silero-16k" (versions 5.1.2 and 6.2.0).
//
// Scoring is streaming: a session keeps the recurrent state and the tail of
// the previous frame between calls. The encoder of a block of up to 256
// frames is one ggml graph of dense products (each convolution is unrolled
// at load into a dense matrix over the frame's few time steps); the
// recurrent step runs on the host, frame after frame (decoder.h).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "backend/transcribe_backend.h"
#include "core/model.h"
#include "gguf.h"
#include "loader/weights.h"

namespace transcribe {
class Loader;
}

namespace transcribe::silero_vad {

extern const ArchOps arch;

constexpr const char * k_name = "silero_vad";
constexpr const char * k_default_variant = "silero-vad-v6.2";
// Frames per graph evaluation, and the smallest batch a graph is built for.
constexpr int32_t k_block_frames = 256;
constexpr int32_t k_min_batch = 4;

struct HParams {
    int32_t sample_rate = 16000;
    int32_t n_fft = 256;
    int32_t hop_length = 128;
    int32_t frame_samples = 512;
    int32_t context_samples = 64;
    int32_t reflect_pad = 64;
    std::array<int32_t, 5> encoder_channels{}; // input of layer 0, then outputs of layers 0..3
    std::array<int32_t, 4> encoder_strides{};
    int32_t lstm_hidden = 128;
    // Derived.
    int32_t n_bins = 0;        // n_fft / 2 + 1
    int32_t n_bins_padded = 0; // n_bins rounded up to a multiple of 8
    int32_t window_samples = 0; // context + frame
    int32_t padded_samples = 0; // window + reflect pad
    std::array<int32_t, 5> enc_steps{}; // STFT frames per scored frame, then steps after each layer
};

// The 15 tensors of the file.
struct Weights {
    ggml_tensor * stft_basis = nullptr;        // [n_fft, 2 * n_bins]: real rows, then imaginary rows
    std::array<ggml_tensor *, 4> conv_w{};     // [3, C[l], C[l+1]]
    std::array<ggml_tensor *, 4> conv_b{};     // [C[l+1]]
    ggml_tensor * lstm_w_ih = nullptr;         // [C[4], 4H], gates i, f, g, o
    ggml_tensor * lstm_w_hh = nullptr;         // [H, 4H]
    ggml_tensor * lstm_b_ih = nullptr;         // [4H]
    ggml_tensor * lstm_b_hh = nullptr;         // [4H]
    ggml_tensor * head_w = nullptr;            // [H]
    ggml_tensor * head_b = nullptr;            // [1]
};

struct Model : transcribe_model {
    ~Model() override;

    HParams hp;
    Weights w;
    // Derived at load (build_derived_weights).
    ggml_tensor * stft_basis_padded = nullptr; // [n_fft, 2 * Pb]
    std::array<ggml_tensor *, 4> enc_dense{};  // [N * Tin, Cout * Tout]
    std::array<ggml_tensor *, 4> enc_bias{};   // [Cout * Tout]
    ggml_tensor * lstm_bias = nullptr;         // [4H] = bias_ih + bias_hh

    ggml_context * weights_ctx = nullptr; // headers of the file tensors
    load_common::WeightStorage storage;
    ggml_context * derived_ctx = nullptr;
    ggml_backend_buffer_t derived_buffer = nullptr;
    BackendPlan plan;

    // Host copies for the recurrent step.
    std::vector<float> w_hh_t; // H x 4H: element k * 4H + g = weight of hidden unit k in gate row g
    std::vector<float> head_w_host; // H
    float head_b_host = 0.0f;
};

// Per-frame values collected while debug dumps are on, written at reset.
struct DumpTrace {
    std::vector<float> stft_mag; // frames x T(0) x n_bins
    std::array<std::vector<float>, 4> enc; // frames x T(l+1) x C[l+1]
    std::vector<float> lstm_h;   // frames x H
    std::vector<float> lstm_c;   // frames x H
    std::vector<float> probs;    // frames
};

struct Session : transcribe_vad_session {
    ~Session() override;
    void on_scratch_released() override;

    std::vector<float> lstm_h;
    std::vector<float> lstm_c;
    std::vector<float> context;
    std::vector<float> window;     // padded_samples
    std::vector<float> win_batch;  // batch x T(0) x n_fft
    std::vector<float> gates_in;   // batch x 4H
    std::vector<float> gates;      // 4H
    // The cached graph and its tensors.
    ggml_cgraph * graph = nullptr;
    ggml_tensor * in_windows = nullptr;
    ggml_tensor * stft_mag = nullptr;
    std::array<ggml_tensor *, 4> enc_out{};
    ggml_tensor * gates_out = nullptr;
    int32_t graph_batch = 0;
    DumpTrace trace;
    int64_t trace_frames = 0;
};

// GGUF keys -> hyper-parameters, with every check; 0 or 4.
transcribe_status read_hparams(const gguf_context * ctx, HParams & hp);
// Checks the values of `hp` and sets the derived fields; 0 or 4.
transcribe_status check_hparams(HParams & hp);
// Finds the 15 tensors with their types and shapes; 0 or 4.
transcribe_status bind_weights(ggml_context * ctx, const HParams & hp, Weights & w);
// Derived tensors and host copies from the loaded file weights; 0 or 7.
transcribe_status build_derived_weights(Model & m);

transcribe_status load(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out);
transcribe_status load_from_bin(const char * path, const transcribe_model_load_params * params,
                                transcribe_model ** out_model);

// Backends and weight placement shared by both load paths (gguf null: the
// legacy path, copied weights).
transcribe_status init_storage(Model & m, const transcribe_model_load_params * params, const char * path,
                               const gguf_context * gguf);

// The voice-activity operations (silero_vad_score.cpp).
int32_t vad_frame_samples(const transcribe_model * model);
transcribe_status vad_new_session(transcribe_model * model, transcribe_vad_session ** out);
void vad_reset(transcribe_vad_session * session);
transcribe_status vad_score(transcribe_vad_session * session, const float * samples, int64_t n_frames,
                            std::vector<float> & scores);

}  // namespace transcribe::silero_vad
