// Tensors of a parakeet model file: names, shapes and allowed types, looked
// up in the file's tensor-metadata context. The pointers do not own; the data
// is placed later by the model load.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/kit/conformer_block.h"
#include "arch/parakeet/parakeet_hparams.h"
#include "blocks/conformer.h"
#include "blocks/pre_encode.h"
#include "ggml.h"

namespace transcribe::parakeet {

// One conformer block, in file order; absent optional tensors are null. Its
// view's convolution norm is the folded batch norm, or the layer norm from
// bn weight and bias for layer_norm models.
using ParakeetBlock = kit::ConformerBlock;

struct ParakeetPredictor {
    struct LstmLayer {
        ggml_tensor * wx = nullptr;
        ggml_tensor * wh = nullptr;
        ggml_tensor * bias = nullptr;
    };
    ggml_tensor * embed = nullptr;
    std::vector<LstmLayer> layers;
};

struct ParakeetJoint {
    ggml_tensor * enc_w = nullptr, * enc_b = nullptr;
    ggml_tensor * pred_w = nullptr, * pred_b = nullptr;
    ggml_tensor * out_w = nullptr, * out_b = nullptr;
};

struct ParakeetSpkKernel {
    int32_t layer = 0;
    ggml_tensor * w0 = nullptr, * b0 = nullptr, * w3 = nullptr, * b3 = nullptr;
    bool has_bg = false;
    ggml_tensor * bg_w0 = nullptr, * bg_b0 = nullptr, * bg_w3 = nullptr, * bg_b3 = nullptr;
};

struct ParakeetWeights {
    conformer::PreEncodeView pre_encode;
    std::vector<ParakeetBlock> blocks;
    ggml_tensor * ctc_w = nullptr, * ctc_b = nullptr;
    ParakeetPredictor predictor;
    ParakeetJoint joint;
    ggml_tensor * prompt_w0 = nullptr, * prompt_b0 = nullptr;
    ggml_tensor * prompt_w2 = nullptr, * prompt_b2 = nullptr;
    std::vector<ParakeetSpkKernel> spk_kernels;
    ggml_tensor * vad_proj_w = nullptr, * vad_proj_b = nullptr;
    ggml_tensor * vad_ctx_w = nullptr, * vad_ctx_b = nullptr;
    ggml_tensor * vad_out_w = nullptr, * vad_out_b = nullptr;
};

// Frequency bins after the subsampler for `num_mels` bands.
int64_t subsampled_bins(const ParakeetHParams & hp);

// Looks up every tensor with its type and shape checks; 0, 1 for a null
// context, 4 after the first failure's message. For ctc models it also sets
// hp.ctc_vocab from the head's shape.
transcribe_status build_parakeet_weights(ggml_context * meta, ParakeetHParams & hp, ParakeetWeights & w);

// The conformer tensors (subsampler and blocks) alone, with the same checks,
// under an optional name prefix; used for an embedded diarizer's encoder,
// whose absent tensors are reported as "<family>: missing conformer tensor".
transcribe_status build_conformer_weights(ggml_context * meta, const ParakeetHParams & hp, const char * prefix,
                                          const char * family, ParakeetWeights & w);

}  // namespace transcribe::parakeet
