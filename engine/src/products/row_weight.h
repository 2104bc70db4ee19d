// Weights of one-row products: a decoder step multiplies one vector at a
// time, so it is bound by the bytes of weights it reads, not by arithmetic.
// Each output's k values are kept as one contiguous row in the file's own
// precision (Q8_0 as signed bytes with a float scale per block of 32, F16 as
// halves, F32 as floats; other types widened to floats) and multiplied with
// float activations: a step reads about a quarter of the bytes of F32 copies
// for Q8_0 weights, and the result is the float product of the stored values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"

namespace transcribe::products {

struct RowWeight {
    ggml_type type = GGML_TYPE_F32;  // Q8_0, F16 or F32
    int64_t k = 0;                   // values per row
    int64_t n = 0;                   // rows (outputs)
    size_t row_bytes = 0;
    std::vector<uint8_t> values;  // n rows of row_bytes: int8 (Q8_0), halves (F16) or floats
    std::vector<float> scales;    // Q8_0: n rows of k / 32 block scales

    const uint8_t * row(int64_t j) const { return values.data() + static_cast<size_t>(j) * row_bytes; }
    const float * row_scales(int64_t j) const { return scales.data() + static_cast<size_t>(j) * (k / 32); }
    size_t bytes() const { return values.size() + scales.size() * sizeof(float); }
};

// Takes a copy of `w` (contiguous; k = ne[0] values per row, every other axis
// counting rows) in its own precision. False with `error` for a tensor
// without data or of a type that cannot be widened.
bool make_row_weight(const ggml_tensor * w, RowWeight & out, std::string & error);

// The same from n rows of k host floats, kept as F32.
void row_weight_from_floats(const float * v, int64_t k, int64_t n, RowWeight & out);

// y[j] = sum over i of w[j][i] * x[i], for rows j0 <= j < j1 (y indexed by j),
// through the widest kernels the processor has.
void row_products(const RowWeight & w, const float * x, int64_t j0, int64_t j1, float * y);

// The same for F16 rows read where they lie (a tensor's own data): row j of
// k halves at rows + j * stride bytes.
void half_row_products(const void * rows, size_t stride, int64_t k, const float * x, int64_t j0, int64_t j1,
                       float * y);

// The kernels row_products can take: plain code, AVX2 or AVX-512.
enum class RowKernels { plain, avx2, avx512 };

// The widest this processor runs.
RowKernels row_kernels();

// row_products through the given kernels (no wider than row_kernels()).
void row_products_with(RowKernels kernels, const RowWeight & w, const float * x, int64_t j0, int64_t j1, float * y);

// The weights of one row-product node: out = first · x1 (+ second · x2).
// Must outlive every graph built on it.
struct RowProductWeights {
    const RowWeight * first = nullptr;
    const RowWeight * second = nullptr;
};

// A graph node: F32 [n] = w.first · x1 (+ w.second · x2) (+ bias), x1 and x2
// F32 vectors of the weights' k values, bias (F32, n values) or null. The
// worker threads share the rows.
ggml_tensor * row_product(ggml_context * ctx, const RowProductWeights & w, ggml_tensor * x1, ggml_tensor * x2,
                          ggml_tensor * bias);

}  // namespace transcribe::products
