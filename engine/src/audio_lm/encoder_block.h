// The pre-norm transformer layer of the whisper-shaped audio encoders: layer
// norms with biases, the attention projections with biases (the key's only
// where a family stores one), a two-layer feed-forward with biases. Shapes
// are innermost first: d the encoder width, f the feed-forward width.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"
#include "loader/pack_weights.h"

namespace transcribe::audio_lm {

struct EncoderBlock {
    ggml_tensor * norm_attn_w = nullptr, * norm_attn_b = nullptr;  // [d]
    ggml_tensor * q_w = nullptr, * q_b = nullptr;                  // [d, d], [d]
    ggml_tensor * k_w = nullptr, * k_b = nullptr;                  // k_b null without a key bias
    ggml_tensor * v_w = nullptr, * v_b = nullptr;
    ggml_tensor * out_w = nullptr, * out_b = nullptr;
    ggml_tensor * norm_ffn_w = nullptr, * norm_ffn_b = nullptr;
    ggml_tensor * fc1_w = nullptr, * fc1_b = nullptr;  // [d, f], [f]
    ggml_tensor * fc2_w = nullptr, * fc2_b = nullptr;  // [f, d], [d]
};

// Binds "enc.blocks.<layer>.*" in the order norm_attn, attn.q, attn.k,
// attn.v, attn.out, norm_ffn, ffn.fc1, ffn.fc2 (each weight before its bias),
// with the shared shape and type checks (their messages name `tag`). False at
// the first missing or malformed tensor.
bool bind_encoder_block(ggml_context * meta, int32_t layer, int64_t d, int64_t f, bool key_bias, const char * tag,
                        EncoderBlock & b);

// `more` and every block's six matrices (attention q, k, v, out; fc1, fc2):
// what an encoder packs for the weight products.
inline std::vector<products::WeightToPack> encoder_products(const std::vector<EncoderBlock> & blocks,
                                                            std::vector<products::WeightToPack> more) {
    for (const EncoderBlock & b : blocks) more.insert(more.end(), {b.q_w, b.k_w, b.v_w, b.out_w, b.fc1_w, b.fc2_w});
    return more;
}

}  // namespace transcribe::audio_lm
