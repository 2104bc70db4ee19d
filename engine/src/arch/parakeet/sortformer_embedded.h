// The speaker-activity model a parakeet file may embed: its keys, its
// conformer and transformer tensors under a name prefix, and the folding of
// its batch norms. Loaded with the recogniser; run by multi-speaker decoding.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/kit/frame_keys.h"
#include "arch/parakeet/parakeet_hparams.h"
#include "arch/parakeet/parakeet_weights.h"
#include "backend/transcribe_backend.h"
#include "frontend/mel_frontend.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "transcribe.h"

struct gguf_context;

namespace transcribe::sortformer {

// The front end's frame keys (the base struct) with the model's own.
struct SortformerHParams : kit::FrameKeys {
    int32_t max_speakers = 0;
    int32_t frame_hop = 0;
    int32_t enc_n_layers = 0, enc_d_model = 0, enc_n_heads = 0, enc_d_ff = 0, enc_conv_kernel = 0;
    int32_t enc_subsampling_factor = 0, enc_subsampling_channels = 0, enc_feat_in = 0, enc_pos_emb_max_len = 0;
    std::string enc_conv_norm_type;
    int32_t tf_n_layers = 0, tf_d_model = 0, tf_n_heads = 0, tf_d_ff = 0;
    std::string tf_activation;
    bool tf_pre_ln = false;
    int32_t stream_chunk_len = 0, stream_spkcache_len = 0, stream_fifo_len = 0, stream_spkcache_update_period = 0;
};

struct SortformerTfBlock {
    ggml_tensor * norm1_w = nullptr, * norm1_b = nullptr;
    ggml_tensor * q_w = nullptr, * q_b = nullptr;
    ggml_tensor * k_w = nullptr, * k_b = nullptr;
    ggml_tensor * v_w = nullptr, * v_b = nullptr;
    ggml_tensor * out_w = nullptr, * out_b = nullptr;
    ggml_tensor * norm2_w = nullptr, * norm2_b = nullptr;
    ggml_tensor * ff_in_w = nullptr, * ff_in_b = nullptr;
    ggml_tensor * ff_out_w = nullptr, * ff_out_b = nullptr;
};

struct SortformerWeights {
    ggml_tensor * encoder_proj_w = nullptr, * encoder_proj_b = nullptr;
    std::vector<SortformerTfBlock> blocks;
    ggml_tensor * fc1_w = nullptr, * fc1_b = nullptr;
    ggml_tensor * single_spk_head_w = nullptr, * single_spk_head_b = nullptr;
    ggml_tensor * spk_head_w = nullptr, * spk_head_b = nullptr;
};

struct SortformerEmbedded {
    SortformerHParams hp;
    parakeet::ParakeetHParams enc_hp;  // the conformer encoder, derived from hp
    parakeet::ParakeetWeights enc;
    SortformerWeights w;
};

// Every key is type-checked: a missing key logs "sortformer: missing KV %s",
// a key of another type "sortformer: KV %s has wrong type"; both give GGUF_LOAD_ERROR.
// So do a frame hop below 1 and an encoder the streaming loop cannot step
// through (no block, or a subsampling factor other than 8), for a stand-alone
// file and an embedded one.
transcribe_status read_sortformer_hparams(const gguf_context * ctx, SortformerHParams & hp);

// The conformer settings the diarizer's encoder runs with.
void derive_encoder_hparams(const SortformerHParams & hp, parakeet::ParakeetHParams & out);

transcribe_status build_sortformer_weights(ggml_context * meta, const SortformerHParams & hp, SortformerWeights & w,
                                           const char * prefix);

// Keys, conformer tensors and diarizer tensors: INVALID_ARGUMENT when a context is absent,
// else the first failure's status.
transcribe_status init_embedded_diarizer(const gguf_context * gguf, ggml_context * meta, const char * prefix,
                                         SortformerEmbedded & out);

// Folds each block's batch norm into a scale and a shift tensor on the
// plan's last back end, in a context and buffer the caller owns and frees
// (also after a failure): OK or OUT_OF_MEMORY.
transcribe_status fuse_conformer_bn_core(std::vector<parakeet::ParakeetBlock> & blocks, int32_t d_model,
                                         const BackendPlan & plan, ggml_context *& out_ctx,
                                         ggml_backend_buffer_t & out_buffer);

// The diarizer's log-mel front end: the file's sizes, 0 to 8000 Hz,
// constant padding, symmetric Hann window, ceil(samples / hop) frames.
MelConfig diarizer_mel_config(const SortformerHParams & hp);

transcribe_status fuse_embedded_diar_bn(SortformerEmbedded & diar, const BackendPlan & plan, ggml_context *& out_ctx,
                                        ggml_backend_buffer_t & out_buffer);

}  // namespace transcribe::sortformer
