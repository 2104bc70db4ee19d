// Granite NAR model files (architecture "granite_speech_nar"): every key and
// tensor the granite_nar family reads, from a Plan so that tests can change
// any key, type, shape or value. No real weights are reachable, so all
// weights are random.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ggml.h"
#include "modelwriter.h"
#include "profiles/tensor_list.h"

namespace modelwriter::granite_nar {

struct Plan : ListedPlan {
    // Encoder.
    uint32_t enc_layers = 4, enc_hidden = 16, enc_heads = 2, enc_head_dim = 8, input_dim = 16, output_dim = 10;
    uint32_t bpe_output_dim = 21, bpe_pool_window = 4, self_cond_layer = 2, ff_mult = 2, conv_kernel = 5;
    uint32_t conv_expansion = 2, max_pos_emb = 8, context_size = 8;
    int64_t bpe_blank_id = 0;                  // < 0: key left out
    std::vector<int32_t> layer_indices = {2, -1};  // empty: key left out
    // Projector.
    uint32_t prj_layers = 1, prj_hidden = 16, mlp_ratio = 2, prj_heads = 2, encoder_dim = 16, num_encoder_layers = 2;
    uint32_t block_size = 6, downsample_rate = 3, llm_dim = 24;
    float prj_eps = 1e-5f;
    // Decoder.
    uint32_t dec_layers = 2, dec_hidden = 24, dec_intermediate = 32, dec_heads = 4, dec_kv_heads = 2, dec_head_dim = 8;
    float rms_eps = 1e-5f, rope_theta = 10000.0f;
    uint32_t max_positions = 512, vocab = 20;
    float embedding_multiplier = 2.0f, logits_scaling = 4.0f, attention_multiplier = 0.25f, residual_multiplier = 0.5f;
    uint32_t bos = 0, eos = 1, pad = 2;
    // Front end.
    uint32_t sample_rate = 16000, mels = 8, n_fft = 512, win = 400, hop = 160;
    std::string window = "hann_periodic", normalize = "per_utterance";
    bool frontend_tables = true;  // write "frontend.mel_filterbank" and "frontend.window"
    std::string variant;          // empty: key left out
    bool keep_values = true;
};

// The tiny vocabulary: "<s>", "</s>", "<pad>", then "Ġw3", "Ġw4", ... (byte-level pieces).
std::vector<std::string> vocabulary(uint32_t size);

// Real dimensions: a 16-layer width-1024 encoder, a two-layer projector and a
// 1B-class decoder (40 layers, width 2048), Q8_0 matrices.
Plan real_plan();

// Tiny widths that the 32-value blocks divide, Q8_0 matrices and F16
// point-wise convolution kernels: a file whose matrices the int8 product
// takes, kernels included.
Plan q8_plan();

void build(GgufBuilder & b, const Plan & plan);

}  // namespace modelwriter::granite_nar
