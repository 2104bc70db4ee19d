// Products on Q8_0 weights read where they lie: the model file's blocks of 32
// signed bytes with a half-precision scale, one row after the other, multiplied
// with activations quantised the same way (32 values to bytes with a scale, as
// ggml's own Q8_0 product does). Nothing is packed or copied, so a decoder's
// one-row steps and its many-row prefill read the same bytes.
//
// One activation row (a step) runs through a kernel that walks four weight rows
// at once; many rows (a prefill) through one that holds the activations of 16
// rows in a vector per 4 columns, so that each weight byte loaded serves 16
// rows. Both use the processor's byte dot products (AVX-512 VNNI) where it has
// them, else plain code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace transcribe::products {

// n rows of k values (k a multiple of 32) in ggml's Q8_0 layout.
struct Q8Rows {
    const uint8_t * data = nullptr;
    int64_t k = 0;
    int64_t n = 0;
    size_t row_bytes() const { return static_cast<size_t>(k / 32) * 34; }
};

// m activation rows of k floats quantised for the products with Q8Rows: the
// byte values with their block scales, laid out for the kernels.
struct Q8Acts {
    int64_t k = 0;
    int64_t m = 0;
    std::vector<int8_t> q;      // m rows of k values
    std::vector<float> scale;   // m rows of k / 32 scales
    std::vector<uint8_t> tiled;  // many rows: groups of 16 rows, k / 4 vectors of 16 x 4 bytes (value + 128)
    std::vector<float> tiled_scale;  // per group and block: 16 scales
};

// Quantises m rows of k floats (row stride ldx floats) as ggml quantises the
// activations of its Q8_0 product.
void quantise_acts(const float * x, int64_t k, int64_t m, int64_t ldx, Q8Acts & out);

enum class Q8Kernels { plain, vnni };

// The widest kernels this processor runs.
Q8Kernels q8_kernels();

// y[r * ldy + j] = the product of activation row r with weight row j, for all
// rows r of `x` and weight rows j0 <= j < j1.
void q8_products(const Q8Rows & w, const Q8Acts & x, int64_t j0, int64_t j1, float * y, int64_t ldy);
void q8_products_with(Q8Kernels kernels, const Q8Rows & w, const Q8Acts & x, int64_t j0, int64_t j1, float * y,
                      int64_t ldy);

}  // namespace transcribe::products
