// The activations of a packed product, converted once per input: int8 rows
// (unsigned 8-bit with one scale and zero point per row), bf16 rows or f32
// rows (copied into whole row blocks). Every
// product reading the same input shares one conversion, and an input that is
// a layer norm (norm, times a weight, plus a bias) is normalised inside the
// conversion instead of in nodes of its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ggml.h"
#include "products/tile_product.h"

namespace transcribe::products {

// Layout of the converted activations (one I8 tensor): padded rows of k
// values (bytes for int8, bfloat16 for bf16, floats for f32), then for int8 per padded row a
// float scale and an int32 zero point.
struct QuantisedLayout {
    int64_t rows = 0, padded = 0, k = 0;
    size_t row_bytes = 0, scale_at = 0, zero_at = 0, bytes = 0;

    QuantisedLayout(int64_t rows_, int64_t k_, Kind kind)
        : rows(rows_), padded(padded_rows(rows_)), k(k_), row_bytes(static_cast<size_t>(k_) * value_bytes(kind)) {
        scale_at = (static_cast<size_t>(padded) * row_bytes + 63) / 64 * 64;
        const bool scaled = kind == Kind::int8;
        zero_at = scale_at + (scaled ? static_cast<size_t>(padded) * sizeof(float) : 0);
        bytes = zero_at + (scaled ? static_cast<size_t>(padded) * sizeof(int32_t) : 0);
    }
};

inline int64_t rows_of(const ggml_tensor * t) { return t->ne[1] * t->ne[2] * t->ne[3]; }

// The converted form of x (F32 with unit stride along ne[0]) for products of
// `kind`, made once per x in `ctx`.
ggml_tensor * converted(ggml_context * ctx, ggml_tensor * x, Kind kind);

}  // namespace transcribe::products
