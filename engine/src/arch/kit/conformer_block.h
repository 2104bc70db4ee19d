// The file tensors of one relative-position conformer block, as the
// FastConformer-style families store it under "enc.blocks.<i>.", and the one
// walk that binds them:
//
//     norm_ff1.{weight,bias}           [D]
//     ff1.linear1.{weight,bias}        [D, F], [F]
//     ff1.linear2.{weight,bias}        [F, D], [D]
//     norm_attn.{weight,bias}          [D]
//     attn.linear_{q,k,v,out}.{weight,bias}  [D, D], [D]
//     attn.linear_pos.weight           [D, D]
//     attn.pos_bias_{u,v}              [D / heads, heads]
//     norm_conv.{weight,bias}          [D]
//     conv.pointwise1.{weight,bias}    [1, D, 2D], [2D]
//     conv.depthwise.{weight,bias}     [K, 1, D], [D]
//     conv.pointwise2.{weight,bias}    [1, D, D], [D]
//     conv.bn.{weight,bias}            [D]
//     conv.bn.running_{mean,var}       [D]
//     norm_ff2, ff2.linear1, ff2.linear2 as norm_ff1, ff1.linear1, ff1.linear2
//     norm_out.{weight,bias}           [D]
//
// Matrices take matrix_types(), the convolution kernels kernel_types(), the
// rest F32. What a family may leave out is said by ConformerBlockParts; how a
// missing or misshapen tensor is reported is the family's own lookup.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "arch/kit/tensor_types.h"
#include "blocks/conformer.h"
#include "ggml.h"
#include "loader/pack_weights.h"

namespace transcribe::kit {

// One block's tensors in file order; absent optional tensors are null. The
// pointers do not own.
struct ConformerBlock {
    ggml_tensor * norm_ff1_w = nullptr, * norm_ff1_b = nullptr;
    ggml_tensor * ff1_linear1_w = nullptr, * ff1_linear1_b = nullptr;  // [D, F], [F]
    ggml_tensor * ff1_linear2_w = nullptr, * ff1_linear2_b = nullptr;  // [F, D], [D]
    ggml_tensor * norm_attn_w = nullptr, * norm_attn_b = nullptr;
    ggml_tensor * q_w = nullptr, * q_b = nullptr;
    ggml_tensor * k_w = nullptr, * k_b = nullptr;
    ggml_tensor * v_w = nullptr, * v_b = nullptr;
    ggml_tensor * out_w = nullptr, * out_b = nullptr;
    ggml_tensor * pos_w = nullptr;                               // [D, D], no bias
    ggml_tensor * pos_bias_u = nullptr, * pos_bias_v = nullptr;  // [D / heads, heads]
    ggml_tensor * norm_conv_w = nullptr, * norm_conv_b = nullptr;
    ggml_tensor * pw1_w = nullptr, * pw1_b = nullptr;  // [1, D, 2D], [2D]
    ggml_tensor * dw_w = nullptr, * dw_b = nullptr;    // [K, 1, D], [D]
    ggml_tensor * pw2_w = nullptr, * pw2_b = nullptr;  // [1, D, D], [D]
    ggml_tensor * bn_w = nullptr, * bn_b = nullptr, * bn_mean = nullptr, * bn_var = nullptr;
    ggml_tensor * bn_scale = nullptr, * bn_shift = nullptr;  // folded at load: x * scale + shift
    ggml_tensor * norm_ff2_w = nullptr, * norm_ff2_b = nullptr;
    ggml_tensor * ff2_linear1_w = nullptr, * ff2_linear1_b = nullptr;
    ggml_tensor * ff2_linear2_w = nullptr, * ff2_linear2_b = nullptr;
    ggml_tensor * norm_out_w = nullptr, * norm_out_b = nullptr;

    // The shared block's view. The convolution norm is the folded batch norm,
    // or, for `layer_norm_conv`, a layer norm with conv.bn's weight and bias.
    conformer::BlockView view(bool layer_norm_conv = false) const;
};

// Appends the blocks' weights for the packed products, for an encoder that
// takes every one of them through blocks::linear / blocks::matmul (a packed
// point-wise kernel always takes the product path of the convolution
// module): the nine matrices of each block, and its two point-wise kernels,
// which go the way of the block's matrices (Q8_0: int8, F16: bf16); beside
// matrices of other types they keep their float twins.
void add_block_products(const std::vector<ConformerBlock> & blocks, std::vector<products::WeightToPack> & weights);

// The block's sizes: width D, feed-forward F, attention heads, depth-wise
// kernel K.
struct ConformerBlockShape {
    int64_t width = 0;
    int64_t ff = 0;
    int64_t heads = 0;
    int64_t kernel = 0;
};

// The tensors a family's files may leave out. `biases`: the biases of the
// feed-forward and attention projections and of the three convolutions;
// `batch_norm_stats`: conv.bn.running_mean and running_var (absent where
// conv.bn is a layer norm).
struct ConformerBlockParts {
    bool biases = true;
    bool batch_norm_stats = true;
};

// Binds block `index` in file order through `find(slot, name, types, ne)`,
// the family's lookup: it reports a missing or misshapen tensor in the
// family's words and leaves every later call alone once one has failed.
template <class Find>
void bind_conformer_block(Find && find, int32_t index, const ConformerBlockShape & shape,
                          const ConformerBlockParts & parts, ConformerBlock & b) {
    const auto & M = matrix_types();
    const auto & K = kernel_types();
    const auto & F = f32_types();
    const int64_t D = shape.width, Ff = shape.ff, h = shape.heads, k = shape.kernel;
    char name[128];
    auto get = [&](ggml_tensor *& slot, const char * leaf, const std::vector<ggml_type> & types,
                   const std::vector<int64_t> & ne) {
        std::snprintf(name, sizeof name, "enc.blocks.%d.%s", index, leaf);
        find(slot, name, types, ne);
    };
    auto bias = [&](ggml_tensor *& slot, const char * leaf, const std::vector<int64_t> & ne) {
        if (parts.biases) get(slot, leaf, F, ne);
    };
    get(b.norm_ff1_w, "norm_ff1.weight", F, {D});
    get(b.norm_ff1_b, "norm_ff1.bias", F, {D});
    get(b.ff1_linear1_w, "ff1.linear1.weight", M, {D, Ff});
    bias(b.ff1_linear1_b, "ff1.linear1.bias", {Ff});
    get(b.ff1_linear2_w, "ff1.linear2.weight", M, {Ff, D});
    bias(b.ff1_linear2_b, "ff1.linear2.bias", {D});
    get(b.norm_attn_w, "norm_attn.weight", F, {D});
    get(b.norm_attn_b, "norm_attn.bias", F, {D});
    get(b.q_w, "attn.linear_q.weight", M, {D, D});
    bias(b.q_b, "attn.linear_q.bias", {D});
    get(b.k_w, "attn.linear_k.weight", M, {D, D});
    bias(b.k_b, "attn.linear_k.bias", {D});
    get(b.v_w, "attn.linear_v.weight", M, {D, D});
    bias(b.v_b, "attn.linear_v.bias", {D});
    get(b.out_w, "attn.linear_out.weight", M, {D, D});
    bias(b.out_b, "attn.linear_out.bias", {D});
    get(b.pos_w, "attn.linear_pos.weight", M, {D, D});
    get(b.pos_bias_u, "attn.pos_bias_u", F, {D / h, h});
    get(b.pos_bias_v, "attn.pos_bias_v", F, {D / h, h});
    get(b.norm_conv_w, "norm_conv.weight", F, {D});
    get(b.norm_conv_b, "norm_conv.bias", F, {D});
    get(b.pw1_w, "conv.pointwise1.weight", K, {1, D, 2 * D});
    bias(b.pw1_b, "conv.pointwise1.bias", {2 * D});
    get(b.dw_w, "conv.depthwise.weight", K, {k, 1, D});
    bias(b.dw_b, "conv.depthwise.bias", {D});
    get(b.pw2_w, "conv.pointwise2.weight", K, {1, D, D});
    bias(b.pw2_b, "conv.pointwise2.bias", {D});
    get(b.bn_w, "conv.bn.weight", F, {D});
    get(b.bn_b, "conv.bn.bias", F, {D});
    if (parts.batch_norm_stats) {
        get(b.bn_mean, "conv.bn.running_mean", F, {D});
        get(b.bn_var, "conv.bn.running_var", F, {D});
    }
    get(b.norm_ff2_w, "norm_ff2.weight", F, {D});
    get(b.norm_ff2_b, "norm_ff2.bias", F, {D});
    get(b.ff2_linear1_w, "ff2.linear1.weight", M, {D, Ff});
    bias(b.ff2_linear1_b, "ff2.linear1.bias", {Ff});
    get(b.ff2_linear2_w, "ff2.linear2.weight", M, {Ff, D});
    bias(b.ff2_linear2_b, "ff2.linear2.bias", {D});
    get(b.norm_out_w, "norm_out.weight", F, {D});
    get(b.norm_out_b, "norm_out.bias", F, {D});
}

}  // namespace transcribe::kit
