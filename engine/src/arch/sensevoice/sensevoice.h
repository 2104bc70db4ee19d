// The sensevoice family: a non-autoregressive SAN-M recogniser. Kaldi
// filterbank frames stacked at a low frame rate (LFR) and normalised with the
// file's CMVN vectors follow four learned query frames (spoken language,
// event, emotion, text-normalisation choice); a SAN-M encoder and a linear
// CTC head give per-frame log-probabilities, decoded greedily on the host.
//
// For L LFR frames of d_input values and B utterances (shapes innermost
// first):
//   queries ++ features                               [d_input, L + 4, B]
//   x sqrt(d_model) + sinusoidal positions
//   first SAN-M block (projects d_input -> d_model, no residual)
//   n_blocks - 1 SAN-M blocks, after-norm
//   tp_blocks SAN-M blocks, tp-norm                   [d_model, L + 4, B]
//   CTC head, log-softmax                             [vocab, L + 4, B]
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "arch/kit/fbank_keys.h"
#include "arch/kit/loaded_model.h"
#include "backend/transcribe_backend.h"
#include "blocks/sanm.h"
#include "core/model.h"
#include "frontend/kaldi_fbank.h"
#include "gguf.h"
#include "products/registry.h"
#include "loader/loader.h"
#include "loader/weights.h"
#include "text/tokenizer.h"
#include "transcribe.h"

namespace transcribe::sensevoice {

extern const ArchOps arch;

inline constexpr const char * k_name = "sensevoice";
inline constexpr const char * k_default_variant = "sensevoice-small";
inline constexpr int32_t k_query_rows = 16;      // rows of enc.embed.weight
inline constexpr int32_t k_query_frames = 4;     // language, event, emotion, text normalisation
inline constexpr int32_t k_event_row = 1;
inline constexpr int32_t k_emotion_row = 2;
inline constexpr int32_t k_trained_window_s = 30;
inline constexpr int32_t k_graph_nodes = 8192;
// Blocks of both stacks that one graph holds: the scheduler keeps the graph's
// nodes and leaves in one table of k_graph_nodes entries; a block of a ragged
// batch takes 54 nodes and 13 leaves, the rest of the graph about 35.
inline constexpr int32_t k_max_blocks = (k_graph_nodes - 128) / 72;
inline constexpr size_t k_compute_ctx_bytes = 8388608;

// The front end's keys (the base struct) with the family's own.
struct SenseVoiceHParams : kit::FbankKeys {
    int32_t n_blocks = 0;
    int32_t tp_blocks = 0;
    int32_t d_model = 0;
    int32_t d_input = 0;
    int32_t n_heads = 0;
    int32_t d_ff = 0;
    int32_t kernel_size = 0;
    int32_t sanm_shift = 0;
    std::string attention_type;
    bool normalize_before = true;
    int32_t vocab_size = 0;  // tokenizer entries, set by load
    std::string frontend_type;  // then the shared front-end keys
    int32_t lang_auto = 0;
    int32_t lang_zh = 0;
    int32_t lang_en = 0;
    int32_t lang_yue = 0;
    int32_t lang_ja = 0;
    int32_t lang_ko = 0;
    int32_t lang_nospeech = 0;
    int32_t withitn = 0;
    int32_t woitn = 0;
};

// The 13 tensors of one block, in file order.
using SenseVoiceBlock = sanm::SanmBlockView;

struct SenseVoiceWeights {
    ggml_tensor * cmvn_shift = nullptr;  // [d_input]
    ggml_tensor * cmvn_scale = nullptr;  // [d_input]
    ggml_tensor * embed = nullptr;       // [d_input, 16]
    SenseVoiceBlock first;               // "enc.encoders0.0", d_in = d_input
    std::vector<SenseVoiceBlock> blocks; // "enc.encoders.%d", n_blocks - 1
    ggml_tensor * after_norm_w = nullptr, * after_norm_b = nullptr;
    std::vector<SenseVoiceBlock> tp_blocks;  // "enc.tp_encoders.%d"
    ggml_tensor * tp_norm_w = nullptr, * tp_norm_b = nullptr;
    ggml_tensor * ctc_w = nullptr;  // [d_model, vocab]
    ggml_tensor * ctc_b = nullptr;  // [vocab]
};

// `packed` holds the encoder's Q8_0 and F16 products.
struct SenseVoiceModel : kit::LoadedModel {
    SenseVoiceHParams hp;
    SenseVoiceWeights w;
    std::unique_ptr<KaldiFbankFrontend> fbank;  // set when load finishes
};

struct SenseVoiceSession : transcribe_session {
    std::vector<float> features;   // T_lfr x d_input of the last utterance
    std::vector<float> positions;  // (T_lfr + 4) x d_input
    std::vector<float> log_probs;  // frames x vocab
    std::vector<int32_t> token_ids;
};

// The graph of one run; members are null when the graph lacks them (the masks
// exist only for a ragged batch).
struct EncoderGraph {
    ggml_tensor * features = nullptr;     // [d_input, L, B]
    ggml_tensor * lid_idx = nullptr;      // I32 [1]
    ggml_tensor * event_emo_idx = nullptr;  // I32 [2]
    ggml_tensor * textnorm_idx = nullptr;   // I32 [1]
    ggml_tensor * positions = nullptr;    // [d_input, L + 4]
    ggml_tensor * attn_pad_mask = nullptr;  // [L + 4, 1, 1, B]
    ggml_tensor * frame_mask = nullptr;     // [1, L + 4, B]
    ggml_tensor * out = nullptr;          // log-probabilities [vocab, L + 4, B]
    // Named intermediates for the debug dumps: tensor and stage.
    std::vector<std::pair<ggml_tensor *, const char *>> dumps;
    ggml_cgraph * graph = nullptr;
};

// ---- loading (sensevoice_load.cpp)

void apply_family_invariants(SenseVoiceModel & m);
transcribe_status read_sensevoice_hparams(const gguf_context * ctx, SenseVoiceHParams & hp);
transcribe_status build_sensevoice_weights(ggml_context * ctx, const SenseVoiceHParams & hp, SenseVoiceWeights & w);
transcribe_status load_block(ggml_context * ctx, const char * prefix, int32_t d_in, int32_t d_model, int32_t d_ff,
                             int32_t kernel_size, SenseVoiceBlock & block);
transcribe_status load(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out);
transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out);

// ---- recognition (sensevoice_graph.cpp, sensevoice_decode.cpp, sensevoice_run.cpp)

EncoderGraph build_encoder_graph(ggml_context * ctx, const SenseVoiceWeights & w, const SenseVoiceHParams & hp,
                                 int32_t n_lfr_frames, int32_t n_batch, bool use_masks);
// Query row of a language code (null, "", "auto" and unknown codes: lang_auto).
int32_t resolve_lid_idx(const SenseVoiceHParams & hp, const char * language);
// Query row of the text-normalisation choice: woitn for itn OFF, else withitn.
int32_t resolve_textnorm_idx(const SenseVoiceHParams & hp, const transcribe_run_params * params);
// Greedy CTC over `frames` rows of `vocab` log-probabilities into the session
// result; `language` is the requested code (null: none).
void decode_and_populate(SenseVoiceSession & s, const SenseVoiceModel & m, const transcribe_run_params * params,
                         const float * log_probs, int32_t frames, int32_t vocab, const char * language,
                         int32_t n_samples);
transcribe_status run(transcribe_session * session, const float * samples, int32_t n_samples,
                      const transcribe_run_params * params);
transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int32_t * n_samples,
                            int32_t n_items, const transcribe_run_params * params);

}  // namespace transcribe::sensevoice
