/*
 * Turns a weight matrix into the panels that the product's kernels read. pack_weight checks the
 * tensor, has the tile library size one panel, then walks the columns in groups of kPanel. Each
 * group is read as floats, converted to the chosen kind in a plain buffer and handed to
 * pack_panel. For int8 the scale and sum of each column are kept beside the panels, since the
 * product needs them to turn its integer sums back into floats.
 */
#include "products/packed_weight.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ggml-backend.h"
#include "products/round.h"
#include "products/tile_product.h"

namespace transcribe::products {

namespace {

// Row j of `w` (k values) as floats.
void row_as_float(const ggml_tensor * w, int64_t k, int64_t j, float * out) {
    // The stride comes from the type and k, not from the tensor's nb, so higher outer axes read as
    // one flat run of rows; this relies on the contiguity packable checks.
    const size_t row_bytes = ggml_row_size(w->type, k);
    const char * row = static_cast<const char *>(w->data) + static_cast<size_t>(j) * row_bytes;
    if (w->type == GGML_TYPE_F32) {
        std::memcpy(out, row, static_cast<size_t>(k) * sizeof(float));
        return;
    }
    ggml_get_type_traits(w->type)->to_float(row, out, k);
}

}  // namespace

bool packable(const ggml_tensor * w) {
    if (!w || !w->data || !ggml_is_contiguous(w)) return false;
    if (w->type != GGML_TYPE_F32 && w->type != GGML_TYPE_F16 && w->type != GGML_TYPE_Q8_0) return false;
    if (w->buffer && !ggml_backend_buffer_is_host(w->buffer)) return false;
    return true;
}

// A row {0.5, -1.27} has amax 1.27 and scale 0.01, giving q {50, -127} and sum -77. A row of zeros
// gets scale 0 and all-zero q, without a division by zero.
void quantise_columns(const float * rows, int64_t k, int64_t n, int8_t * q, float * scale, int32_t * column_sum) {
    for (int64_t j = 0; j < n; ++j) {
        const float * r = rows + j * k;
        int8_t * out = q + j * k;
        float amax = 0.0f;
        for (int64_t i = 0; i < k; ++i) amax = std::max(amax, std::fabs(r[i]));
        const float s = amax / 127.0f;
        const float inv = s > 0.0f ? 1.0f / s : 0.0f;
        int32_t sum = 0;
        for (int64_t i = 0; i < k; ++i) {
            // |r * inv| <= 127: rounds half to even like the activations' rows.
            const int v = static_cast<int>(round_even(r[i] * inv));
            out[i] = static_cast<int8_t>(v);
            sum += v;
        }
        scale[j] = s;
        column_sum[j] = sum;
    }
}

std::unique_ptr<PackedWeight> pack_weight(const ggml_tensor * w, int64_t k, int64_t n, Kind kind,
                                          std::string & error) {
    // Rows must hold whole blocks: a Q8_0 row with k not a multiple of 32 has no byte size of its
    // own.
    if (!packable(w) || k <= 0 || n <= 0 || k * n != ggml_nelements(w) || k % ggml_blck_size(w->type) != 0) {
        error = "the weight cannot be packed";
        return nullptr;
    }
    auto p = std::make_unique<PackedWeight>();
    p->kind = kind;
    p->k = k;
    p->n = n;
    // Sets panel_bytes, which both the allocation and every panel offset below depend on.
    if (!prepare_width(k, kind, p->panel_bytes, error)) return nullptr;
    if (kind == Kind::int8) {
        p->scale.assign(static_cast<size_t>(n), 0.0f);
        p->column_sum.assign(static_cast<size_t>(n), 0);
    }
    const int64_t panels = p->panel_count();
    p->panels.reset(new (std::nothrow) int8_t[static_cast<size_t>(panels) * p->panel_bytes]);
    if (!p->panels) {
        error = "out of memory";
        return nullptr;
    }
    thread_local std::vector<float> rows;
    thread_local std::vector<uint8_t> plain;
    const size_t vb = value_bytes(kind);
    rows.resize(static_cast<size_t>(kPanel * k));
    plain.resize(static_cast<size_t>(kPanel * k) * vb);
    for (int64_t c = 0; c < panels; ++c) {
        const int64_t j0 = c * kPanel;
        const int64_t cols = std::min(kPanel, n - j0);
        for (int64_t j = 0; j < cols; ++j) row_as_float(w, k, j0 + j, rows.data() + j * k);
        // The last panel may be short: with n = 100 it holds 36 columns. The buffer still has
        // values from an earlier panel or call, so the other 28 are zeroed before the whole panel
        // is packed.
        if (cols < kPanel) std::fill(plain.begin() + static_cast<ptrdiff_t>(cols * k * vb), plain.end(), uint8_t{0});
        if (kind == Kind::int8) {
            quantise_columns(rows.data(), k, cols, reinterpret_cast<int8_t *>(plain.data()), p->scale.data() + j0,
                             p->column_sum.data() + j0);
        } else if (kind == Kind::bf16) {
            ggml_fp32_to_bf16_row(rows.data(), reinterpret_cast<ggml_bf16_t *>(plain.data()), cols * k);
        } else {
            std::memcpy(plain.data(), rows.data(), static_cast<size_t>(cols * k) * sizeof(float));
        }
        if (!pack_panel(plain.data(), k, kind, p->panels.get() + static_cast<size_t>(c) * p->panel_bytes, error))
            return nullptr;
    }
    return p;
}

}  // namespace transcribe::products
