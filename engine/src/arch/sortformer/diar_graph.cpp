// The diarizer's graphs: full-attention conformer blocks, the post-norm
// transformer and the speaker heads.
#include <cmath>

#include "arch/parakeet/encoder_graph.h"
#include "arch/sortformer/diar_streaming.h"
#include "blocks/conformer.h"
#include "blocks/conv.h"
#include "blocks/graph_util.h"
#include "core/env.h"

namespace transcribe::sortformer {

// No mask is applied, so each frame attends to all T frames. `I` must be a multiple of `n_heads`,
// or the reshape into heads would not match the element count.
ggml_tensor * tf_block(ggml_context * ctx, const SortformerTfBlock & b, ggml_tensor * x, int32_t I, int32_t n_heads,
                       int32_t T) {
    const int32_t h = n_heads, d = I / n_heads;
    // Queries and keys each take d^-1/4, so their product carries the usual 1/sqrt(d): with d = 16
    // both are scaled by 0.5 and the scores by 0.25. Scaling before the product keeps the
    // intermediate values small.
    const float scale = std::pow(static_cast<float>(d), -0.25f);
    auto heads = [&](ggml_tensor * w, ggml_tensor * bias) {
        ggml_tensor * y = blocks::linear(ctx, w, x, bias);              // [I, T]
        y = ggml_reshape_3d(ctx, y, d, h, T);                            // [d, h, T]
        return ggml_cont(ctx, ggml_permute(ctx, y, 0, 2, 1, 3));         // [d, T, h]
    };
    ggml_tensor * q = ggml_scale(ctx, heads(b.q_w, b.q_b), scale);
    ggml_tensor * k = ggml_scale(ctx, heads(b.k_w, b.k_b), scale);
    ggml_tensor * v = heads(b.v_w, b.v_b);
    // The softmax runs over the first dimension, the keys, so the weights of one query sum to 1.
    ggml_tensor * att = ggml_soft_max(ctx, blocks::matmul(ctx, k, q));  // [Tk, Tq, h]
    ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [Tk, d, h]
    ggml_tensor * o = blocks::matmul(ctx, vt, att);                       // [d, Tq, h]
    o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));                 // [d, h, Tq]
    o = ggml_reshape_2d(ctx, o, I, T);
    ggml_tensor * a = ggml_add(ctx, blocks::linear(ctx, b.out_w, o, b.out_b), x);
    a = conformer::layer_norm(ctx, a, b.norm1_w, b.norm1_b);
    ggml_tensor * f = blocks::linear(ctx, b.ff_out_w, ggml_relu(ctx, blocks::linear(ctx, b.ff_in_w, a, b.ff_in_b)), b.ff_out_b);
    return conformer::layer_norm(ctx, ggml_add(ctx, f, a), b.norm2_w, b.norm2_b);
}

ggml_tensor * build_forward_network(ggml_context * ctx, const SortformerHParams & hp, const SortformerWeights & w,
                                    ggml_tensor * encoded) {
    const int32_t T = static_cast<int32_t>(encoded->ne[1]);
    // The reshape drops the trailing dimensions, which works only for a batch of one.
    ggml_tensor * x = blocks::linear(ctx, w.encoder_proj_w, ggml_reshape_2d(ctx, encoded, encoded->ne[0], T),
                                     w.encoder_proj_b);
    x = conformer::named(x, "enc.encoder_proj.out");
    for (const SortformerTfBlock & b : w.blocks) x = tf_block(ctx, b, x, hp.tf_d_model, hp.tf_n_heads, T);
    x = conformer::named(x, "enc.transformer.out");
    x = ggml_relu(ctx, x);
    x = ggml_relu(ctx, blocks::linear(ctx, w.fc1_w, x, w.fc1_b));
    x = blocks::linear(ctx, w.single_spk_head_w, x, w.single_spk_head_b);
    // A sigmoid scores each speaker on its own, where a softmax would make them compete, so
    // several speakers can be active in one frame.
    return ggml_sigmoid(ctx, x);
}

ggml_tensor * build_full_attention_encoder(ggml_context * ctx, const parakeet::ParakeetHParams & enc_hp,
                                           const parakeet::ParakeetWeights & enc, ggml_tensor * x, ggml_tensor * pos,
                                           const parakeet::EncoderChoices & choices) {
    conformer::BlockParams p =
        parakeet::block_params(enc_hp, blocks::KvCast::Auto, choices.conv, choices.flash);
    // Replaces whatever context limits block_params set, so it must come after that call; -1 on
    // both sides lifts the limit.
    p.att_left = p.att_right = -1;
    const bool layer_norm_conv = enc_hp.conv_norm_type == parakeet::CONV_NORM_LAYER;
    for (const parakeet::ParakeetBlock & blk : enc.blocks) {
        x = conformer::build_conformer_block(ctx, x, pos, blk.view(layer_norm_conv), p, nullptr);
        // The caller must check for null before it builds the heads on the result.
        if (!x) return nullptr;
    }
    return x;
}

}  // namespace transcribe::sortformer
