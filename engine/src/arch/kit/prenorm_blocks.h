// The tensors of the pre-norm transformer blocks the moonshine families
// store, and their lookup: every lookup goes through one TensorLookup, so the
// first missing or misshapen tensor stops the rest.
#pragma once

#include <cstdint>
#include <cstdio>

#include "arch/kit/tensor_lookup.h"
#include "arch/kit/tensor_types.h"
#include "ggml.h"

namespace transcribe::kit {

// An encoder block's handles into the model's weight context.
struct PrenormEncoderBlock {
    ggml_tensor * norm_attn = nullptr;  // [width]
    ggml_tensor * q = nullptr;          // [width, attn]
    ggml_tensor * k = nullptr;
    ggml_tensor * v = nullptr;
    ggml_tensor * out = nullptr;        // [attn, width]
    ggml_tensor * norm_ffn = nullptr;
    ggml_tensor * fc1 = nullptr;        // [width, ffn]
    ggml_tensor * fc1_b = nullptr;
    ggml_tensor * fc2 = nullptr;        // [ffn, width]
    ggml_tensor * fc2_b = nullptr;
};

// A decoder block's handles into the model's weight context.
struct PrenormDecoderBlock {
    ggml_tensor * norm_self = nullptr;
    ggml_tensor * self_q = nullptr;     // [width, width]
    ggml_tensor * self_k = nullptr;
    ggml_tensor * self_v = nullptr;
    ggml_tensor * self_out = nullptr;
    ggml_tensor * norm_cross = nullptr;
    ggml_tensor * cross_q = nullptr;
    ggml_tensor * cross_k = nullptr;
    ggml_tensor * cross_v = nullptr;
    ggml_tensor * cross_out = nullptr;
    ggml_tensor * norm_ffn = nullptr;
    ggml_tensor * fc1 = nullptr;        // [width, 2 ffn]: value half first, gate half second
    ggml_tensor * fc1_b = nullptr;
    ggml_tensor * fc2 = nullptr;        // [ffn, width]
    ggml_tensor * fc2_b = nullptr;
};

// Encoder block i ("enc.blocks.<i>."): norm_attn.weight [width]; attn.q, k,
// v [width, attn] and attn.out [attn, width]; norm_ffn.weight [width];
// ffn.fc1 [width, ffn] and ffn.fc2 [ffn, width], each with its bias.
inline void find_encoder_block(TensorLookup & get, int i, int64_t width, int64_t attn, int64_t ffn,
                               PrenormEncoderBlock & b) {
    const auto & m = matrix_types();
    const auto & f = f32_types();
    char name[128];
    auto at = [&](const char * leaf) {
        std::snprintf(name, sizeof name, "enc.blocks.%d.%s", i, leaf);
        return name;
    };
    get(b.norm_attn, at("norm_attn.weight"), f, {width});
    get(b.q, at("attn.q.weight"), m, {width, attn});
    get(b.k, at("attn.k.weight"), m, {width, attn});
    get(b.v, at("attn.v.weight"), m, {width, attn});
    get(b.out, at("attn.out.weight"), m, {attn, width});
    get(b.norm_ffn, at("norm_ffn.weight"), f, {width});
    get(b.fc1, at("ffn.fc1.weight"), m, {width, ffn});
    get(b.fc1_b, at("ffn.fc1.bias"), f, {ffn});
    get(b.fc2, at("ffn.fc2.weight"), m, {ffn, width});
    get(b.fc2_b, at("ffn.fc2.bias"), f, {width});
}

// Decoder block i ("dec.blocks.<i>."): norm_self.weight, the self-attention
// q, k, v, out [width, width], norm_cross.weight, the cross-attention q, k,
// v, out [width, width], norm_ffn.weight; ffn.fc1 [width, 2 ffn] (the value
// half, then the gate half) and ffn.fc2 [ffn, width], each with its bias.
inline void find_decoder_block(TensorLookup & get, int i, int64_t width, int64_t ffn, PrenormDecoderBlock & b) {
    const auto & m = matrix_types();
    const auto & f = f32_types();
    char name[128];
    auto at = [&](const char * leaf) {
        std::snprintf(name, sizeof name, "dec.blocks.%d.%s", i, leaf);
        return name;
    };
    get(b.norm_self, at("norm_self.weight"), f, {width});
    get(b.self_q, at("self_attn.q.weight"), m, {width, width});
    get(b.self_k, at("self_attn.k.weight"), m, {width, width});
    get(b.self_v, at("self_attn.v.weight"), m, {width, width});
    get(b.self_out, at("self_attn.out.weight"), m, {width, width});
    get(b.norm_cross, at("norm_cross.weight"), f, {width});
    get(b.cross_q, at("cross_attn.q.weight"), m, {width, width});
    get(b.cross_k, at("cross_attn.k.weight"), m, {width, width});
    get(b.cross_v, at("cross_attn.v.weight"), m, {width, width});
    get(b.cross_out, at("cross_attn.out.weight"), m, {width, width});
    get(b.norm_ffn, at("norm_ffn.weight"), f, {width});
    get(b.fc1, at("ffn.fc1.weight"), m, {width, 2 * ffn});
    get(b.fc1_b, at("ffn.fc1.bias"), f, {2 * ffn});
    get(b.fc2, at("ffn.fc2.weight"), m, {ffn, width});
    get(b.fc2_b, at("ffn.fc2.bias"), f, {width});
}

}  // namespace transcribe::kit
