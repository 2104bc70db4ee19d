// The transducer and CTC heads, kept on the host: the prediction network
// (embedding and LSTM stack) and the joint network, their step matrices as
// row weights in the file's precision (read once per step) and the rest
// widened to F32 and uploaded once into CPU back-end buffers, or the CTC head
// as host arrays;
// and the greedy decoders that turn one utterance's encoder output into raw
// tokens with their encoder frame and duration.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/parakeet/parakeet_hparams.h"
#include "arch/parakeet/parakeet_weights.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "products/row_weight.h"
#include "transcribe.h"

namespace transcribe::parakeet {

struct HostLstmLayer {
    products::RowWeight wx, wh;      // 4H rows of H
    products::RowProductWeights gates{&wx, &wh};
    std::vector<float> bias;         // released after the upload
    ggml_tensor * t_bias = nullptr;  // [4H]

    HostLstmLayer() = default;
    HostLstmLayer(const HostLstmLayer &) = delete;
    HostLstmLayer & operator=(const HostLstmLayer &) = delete;
};

// Frees a host graph's buffer, context and owned back end, in that order,
// and nulls them.
void free_host_graph(ggml_context *& ctx, ggml_backend_t & backend, ggml_backend_buffer_t & buffer);

struct HostPredictor {
    int32_t hidden = 0;  // H
    int32_t vocab = 0;   // V, blank last
    std::vector<float> embedding;  // V x H
    std::vector<HostLstmLayer> layers;
    ggml_context * ctx = nullptr;
    ggml_backend_t backend = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    bool ready = false;

    HostPredictor() = default;
    ~HostPredictor() { release(); }
    HostPredictor(const HostPredictor &) = delete;
    HostPredictor & operator=(const HostPredictor &) = delete;
    void release();
};

struct HostJoint {
    int32_t d_enc = 0, hidden_pred = 0, hidden = 0, n_out = 0;
    std::string activation;
    std::vector<float> enc_w, enc_b, pred_b, out_b;  // released after the upload
    products::RowWeight pred_w;                      // hidden rows of hidden_pred
    products::RowWeight out_w;                       // n_out rows of hidden
    products::RowProductWeights pred_rows{&pred_w, nullptr}, out_rows{&out_w, nullptr};
    ggml_context * ctx = nullptr;
    ggml_backend_t backend = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    ggml_tensor * t_enc_w = nullptr, * t_enc_b = nullptr;
    ggml_tensor * t_pred_b = nullptr, * t_out_b = nullptr;
    bool ready = false;

    HostJoint() = default;
    ~HostJoint() { release(); }
    HostJoint(const HostJoint &) = delete;
    HostJoint & operator=(const HostJoint &) = delete;
    void release();
};

struct HostDecoderWeights {
    int32_t head_kind = HEAD_TDT;
    HostPredictor predictor;
    HostJoint joint;
    int32_t ctc_classes = 0;
    int32_t ctc_blank = 0;
    int32_t ctc_d_enc = 0;
    std::vector<float> ctc_w;  // classes x d_enc
    std::vector<float> ctc_b;  // classes
    std::vector<int32_t> durations;
    int32_t max_symbols = 0;
    bool global_budget = false;
    int32_t blank_id = 0;
};

// A raw decoder token.
struct TdtToken {
    int32_t id = 0;
    float confidence = 0.0f;
    int32_t frame = 0;
    int32_t duration = 1;
};

struct LstmState {
    std::vector<std::vector<float>> h, c;
    void reset(int32_t n_layers, int32_t hidden);
};

// Builds the host decoder from the placed tensors: OK, GGUF_LOAD_ERROR for a missing or mis-sized tensor, BACKEND_ERROR
// when a CPU back end, context or buffer cannot be made.
transcribe_status build_host_decoder_weights(const ParakeetHParams & hp, const ParakeetWeights & w,
                                             HostDecoderWeights & out);

// Copies any tensor into host floats, widening other types; false after an
// error-level message.
bool read_tensor_to_f32(const ggml_tensor * t, std::vector<float> & out);

// Where a transducer decode computes its step graphs: on the session's CPU
// back end (borrowed; its pool sleeps between graphs, so no thread spins
// while the loop does its host work), with every graph on the threads the
// step rule of the thread budget gives it within `n_threads` (the run's
// count; < 1: the engine's default). A bare thread count names no back end:
// the decoder then makes one of its own and runs every step on the calling
// thread alone.
struct StepCompute {
    StepCompute(int32_t threads, ggml_backend_t shared = nullptr) : n_threads(threads), backend(shared) {}
    int32_t n_threads = 0;
    ggml_backend_t backend = nullptr;
};

// Greedy decoders over enc (t_enc rows of d_enc floats). They append to
// `tokens` and return OK, INVALID_ARGUMENT for an invalid argument, BACKEND_ERROR for a back-end failure.
// The CTC head runs on the host and ignores `on`.
transcribe_status decode_tdt_greedy(const HostDecoderWeights & w, const float * enc, int32_t t_enc, int32_t d_enc,
                                    const StepCompute & on, std::vector<TdtToken> & tokens);
transcribe_status decode_rnnt_greedy(const HostDecoderWeights & w, const float * enc, int32_t t_enc, int32_t d_enc,
                                     const StepCompute & on, std::vector<TdtToken> & tokens);
transcribe_status decode_ctc_greedy(const HostDecoderWeights & w, const float * enc, int32_t t_enc, int32_t d_enc,
                                    const StepCompute & on, std::vector<TdtToken> & tokens);

// First index of the largest value (ties to the lowest index); 0 for n < 2.
int32_t argmax_first(const float * v, int32_t n);

// 1 - entropy / ln(n) of the softmax over n logits; 1 when ln(n) <= 0.
float token_confidence(const float * logits, int32_t n);

}  // namespace transcribe::parakeet
