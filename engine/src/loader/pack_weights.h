// Packing a model's matrix-product weights at load: Q8_0 ones for the int8
// product, F16 ones for the bf16 product (the f32 one on processors without a
// bfloat16 unit; F32 weights keep their precision on the float path), and only on the CPU, where the packed products run. A
// model whose matrices are 8-bit can also send F16 kernels it keeps beside
// them (pointwise convolutions, say) through the int8 product.
#pragma once

#include <vector>
#include <memory>

#include "backend/transcribe_backend.h"
#include "ggml.h"
#include "products/registry.h"
#include "transcribe.h"

namespace transcribe::products {

// One weight to pack and the product its F16 form goes through: int8, or
// the float product (Kind::bf16: bf16 or f32, as the plan's paths choose;
// Kind::f32: f32 on every processor, for a weight whose bfloat16 rounding
// would cost a model its accuracy).
struct WeightToPack {
    const ggml_tensor * w = nullptr;
    Kind f16_as = Kind::bf16;
    // The product its Q8_0 form goes through: int8, or the float one
    // (Kind::bf16 or Kind::f32 as above, packed only while F16 weights
    // are) for a weight whose int8 product would cost a model its accuracy.
    Kind q8_as = Kind::int8;

    WeightToPack(const ggml_tensor * w_) : w(w_) {}  // NOLINT: a plain weight list reads naturally
    WeightToPack(const ggml_tensor * w_, Kind f16_as_, Kind q8_as_ = Kind::int8)
        : w(w_), f16_as(f16_as_), q8_as(q8_as_) {}
};

// Packs every Q8_0 and F16 weight of `weights` (null entries skipped) whose
// product the plan's paths switch on into a new set (an F16 weight asking for the int8
// product takes the float one when int8 is off), or leaves `out` empty when none is
// or the primary back end is not the CPU. Then releases the original bytes
// of what it packed: every use of a listed weight must go through
// blocks::matmul / blocks::linear. Status 7 (with a message naming `who`)
// when packing fails.
transcribe_status pack_weights(const BackendPlan & plan, const std::vector<WeightToPack> & weights,
                               const char * who, std::unique_ptr<PackedSet> & out);

}  // namespace transcribe::products
