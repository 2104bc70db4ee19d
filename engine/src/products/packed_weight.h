// A weight matrix repacked once for the weight product: quantised to signed
// 8-bit values with one scale per output column (int8), rounded to bfloat16
// (bf16) or kept as floats (f32). The columns are cut into panels of kPanel, each panel laid
// out as the product's kernels want it. The packed form lives only in memory;
// the model file keeps its format.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ggml.h"
#include "products/tile_product.h"

namespace transcribe::products {

// Output columns per packed panel (and per unit of work of the product).
constexpr int64_t kPanel = 64;

struct PackedWeight;

// One way a graph uses a packed weight: whether the product adds a bias, goes
// through SiLU, and lands on a residual as residual + scale * result.
struct ProductVariant {
    const PackedWeight * w = nullptr;
    bool bias = false, silu = false, residual = false;
    float scale = 1.0f;
};

struct PackedWeight {
    Kind kind = Kind::int8;
    int64_t k = 0;  // inner (reduction) width
    int64_t n = 0;  // output columns
    std::vector<float> scale;         // int8, per column: float value = q * scale
    std::vector<int32_t> column_sum;  // int8, per column: the sum of its q values
    size_t panel_bytes = 0;           // bytes of one packed panel
    std::unique_ptr<int8_t[]> panels;  // ceil(n / kPanel) panels back to back

    // The variants graphs have asked for, at stable addresses for the graph
    // nodes that point at them; a weight has one or two.
    mutable std::mutex variants_mutex;
    mutable std::vector<std::unique_ptr<ProductVariant>> variants;

    int64_t panel_count() const { return (n + kPanel - 1) / kPanel; }
    const int8_t * panel(int64_t i) const { return panels.get() + static_cast<size_t>(i) * panel_bytes; }
};

// True when `w` can be packed: a 2-D (or flat 3-D/4-D with one non-unit outer
// axis) matrix of F32, F16 or Q8_0 values whose data is on the host.
bool packable(const ggml_tensor * w);

// Quantises (int8), rounds (bf16) or copies (f32) and packs `w` seen as n rows of k values
// (ggml order: ne[0] is k). Returns null and sets `error` when the product
// library refuses.
std::unique_ptr<PackedWeight> pack_weight(const ggml_tensor * w, int64_t k, int64_t n, Kind kind,
                                          std::string & error);

// Quantises n rows of k float values (row j is output column j) the way
// pack_weight does: per row the largest magnitude maps to 127.
void quantise_columns(const float * rows, int64_t k, int64_t n, int8_t * q, float * scale, int32_t * column_sum);

}  // namespace transcribe::products
