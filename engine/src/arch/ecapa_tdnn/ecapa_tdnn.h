// The ecapa_tdnn family: spoken-language identification with an ECAPA-TDNN
// network. It serves the language-identification role only and gives one
// raw score (logit) per label of the file's label table.
//
// For an utterance of T feature frames (M mel bands, C block channels,
// C4 = 3 C, w = C / 8):
//   log-mel (the engine's front end, "sentence_mean")
//   block 0: time-delay layer (kernel k0, dilation d0) as one product over a
//            host-built im2col of the reflect-padded features       [C, T]
//   blocks 1..3: 1x1 -> Res2Net (8 groups, dilated, reflect-padded) -> 1x1
//            -> squeeze-excitation -> + input                       [C, T]
//   MFA: one 1x1 layer over the three block outputs (three products) [C4, T]
//   attentive statistics pooling with global context               [2 C4]
//   embedding, two-layer classifier with leaky ReLU                 [L]
// Every layer applies y = BN(ReLU(W x + b)) with the batch norm folded into
// a scale and a shift. Activations are laid out channel-fastest ([ch, T]).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backend/transcribe_backend.h"
#include "core/model.h"
#include "frontend/mel_frontend.h"
#include "gguf.h"
#include "loader/weights.h"

namespace transcribe {
class Loader;
}

namespace transcribe::ecapa_tdnn {

extern const ArchOps arch;

constexpr const char * k_name = "ecapa_tdnn";
constexpr const char * k_default_variant = "lang-id-voxlingua107-ecapa";
constexpr int32_t k_groups = 8;
constexpr int32_t k_graph_nodes = 2048;

struct HParams {
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t hop_length = 0;
    int32_t win_length = 0;
    int32_t num_mels = 0;
    std::string window;
    std::string pad_mode;
    float log_clamp_min = 0.0f;
    float top_db = 0.0f;
    std::string normalize;
    std::array<int32_t, 5> channels{};
    std::array<int32_t, 5> kernel_sizes{};
    std::array<int32_t, 5> dilations{};
    int32_t res2net_scale = 0;
    int32_t se_channels = 0;
    int32_t attention_channels = 0;
    float asp_eps = 0.0f;
    int32_t embedding_dim = 0;
    int32_t classifier_hidden = 0;
    float classifier_leaky_slope = 0.0f;
    int32_t n_labels = 0;

    // pad(s) = d(s) (k(s) - 1) / 2.
    int32_t pad(int s) const { return dilations[s] * (kernel_sizes[s] - 1) / 2; }
    // k(0) M rounded up to a multiple of 32.
    int64_t k0_cols() const { return (int64_t(kernel_sizes[0]) * num_mels + 31) / 32 * 32; }
};

// One 1x1 time-delay layer.
struct TdnnLayer {
    ggml_tensor * weight = nullptr; // [in, out]
    ggml_tensor * bias = nullptr;
    ggml_tensor * bn_scale = nullptr;
    ggml_tensor * bn_shift = nullptr;
};

struct SeRes2Block {
    TdnnLayer tdnn1;
    std::array<TdnnLayer, 7> res2; // weight [w, w, k]
    TdnnLayer tdnn2;
    ggml_tensor * se_w1 = nullptr; // [C, S]
    ggml_tensor * se_b1 = nullptr;
    ggml_tensor * se_w2 = nullptr; // [S, C]
    ggml_tensor * se_b2 = nullptr;
};

struct Weights {
    ggml_tensor * mel_filterbank = nullptr; // [n_fft / 2 + 1, M]
    ggml_tensor * blk0_w = nullptr;         // [M, C, k0]
    ggml_tensor * blk0_w_im2col = nullptr;  // [K0, C] (derived)
    ggml_tensor * blk0_b = nullptr;
    ggml_tensor * blk0_scale = nullptr;
    ggml_tensor * blk0_shift = nullptr;
    std::array<SeRes2Block, 3> blocks;
    std::array<ggml_tensor *, 3> mfa_w{}; // [C, C4] for the outputs of blocks 1, 2, 3
    ggml_tensor * mfa_b = nullptr;
    ggml_tensor * mfa_scale = nullptr;
    ggml_tensor * mfa_shift = nullptr;
    ggml_tensor * asp_x_w = nullptr;    // [C4, A]
    ggml_tensor * asp_mean_w = nullptr; // [C4, A]
    ggml_tensor * asp_std_w = nullptr;  // [C4, A]
    ggml_tensor * asp_b = nullptr;
    ggml_tensor * asp_scale = nullptr;
    ggml_tensor * asp_shift = nullptr;
    ggml_tensor * attn_w = nullptr; // [A, C4]
    ggml_tensor * attn_b = nullptr;
    ggml_tensor * fc_w = nullptr;   // [2 C4, E]
    ggml_tensor * fc_b = nullptr;
    ggml_tensor * cls1_w = nullptr; // [E, Hc]
    ggml_tensor * cls1_b = nullptr;
    ggml_tensor * cls_out_w = nullptr; // [Hc, L]
    ggml_tensor * cls_out_b = nullptr;
};

struct Model : transcribe_model {
    ~Model() override;

    HParams hp;
    Weights w;
    ggml_context * weights_ctx = nullptr;
    load_common::WeightStorage storage;
    BackendPlan plan;
    ggml_context * derived_ctx = nullptr;
    ggml_backend_buffer_t derived_buffer = nullptr;
    LangidLabels labels;
    std::unique_ptr<MelFrontend> mel;
};

struct Session : transcribe_langid_session {
    std::vector<float> mel_band_major;  // M x T
    std::vector<float> mel_frame_major; // T x M
    std::vector<float> im2col;          // T x K0
    std::array<std::vector<int32_t>, 3> reflect_idx;
};

// The graph of one run, with its inputs and the tensors named for dumps.
struct Graph {
    ggml_cgraph * graph = nullptr;
    ggml_tensor * im2col = nullptr;                  // [K0, T]
    std::array<ggml_tensor *, 3> reflect_idx{};      // [T + 2 pad(b)] I32
    ggml_tensor * logits = nullptr;                  // [L]
    std::vector<std::pair<ggml_tensor *, const char *>> dumps; // tensor, stage
};

transcribe_status read_hparams(const gguf_context * ctx, HParams & hp);
transcribe_status build_weights(ggml_context * ctx, const HParams & hp, Weights & w);
transcribe_status load_tdnn(ggml_context * ctx, const std::string & prefix, int64_t n_in, int64_t n_out,
                            TdnnLayer & layer);
// Every Q8_0 tensor header becomes F16; gives the number changed.
int32_t widen_q8_0_weights(ggml_context * ctx);
transcribe_status stream_weights(const char * path, const gguf_context * gguf, ggml_context * weights,
                                 load_common::WeightStorage & storage);
transcribe_status build_derived_weights(Model & m);
// Row t: for tap j, the M features of frame r(t - pad(0) + j d(0)) at
// columns j M onward; r reflects without repeating the edge.
void build_blk0_im2col(const HParams & hp, const float * frames, int32_t T, std::vector<float> & out);
Graph build_graph(ggml_context * ctx, const Model & m, int32_t T);
// y = BN(ReLU(W x + b)).
ggml_tensor * tdnn_1x1(ggml_context * ctx, const TdnnLayer & layer, ggml_tensor * x);

transcribe_status load(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out);
const LangidLabels & langid_labels(const transcribe_model * model);
transcribe_status langid_new_session(transcribe_model * model, transcribe_langid_session ** out);
transcribe_status langid_run(transcribe_langid_session * session, const float * samples, int32_t n_samples,
                             std::vector<float> & scores);

}  // namespace transcribe::ecapa_tdnn
