// Shared graph pieces, the sliding-window mask, the head and rotary rules,
// and the decoder caches.
#include "arch/moonshine_streaming/graph_common.h"

#include <cmath>
#include <limits>

#include "arch/kit/flat_cache.h"
#include "blocks/conformer.h"
#include "blocks/flat_kv.h"
#include "blocks/rotary_decoder.h"
#include "core/log.h"

namespace transcribe::moonshine_streaming {

namespace graph {

ggml_tensor * name_of(ggml_tensor * t, const char * name) { return conformer::named(t, name); }

// The null argument is the missing bias; these norms carry only a weight.
ggml_tensor * norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w) {
    return conformer::layer_norm(ctx, x, w, nullptr);
}

ggml_tensor * rope(ggml_context * ctx, ggml_tensor * x, ggml_tensor * pos, const MoonshineStreamingHParams & hp,
                   int32_t hd) {
    return blocks::partial_rope(ctx, x, pos, rotary_dims(hd, hp.partial_rotary_factor), hp.rope_theta);
}

ggml_tensor * attend(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, ggml_tensor * mask,
                     int32_t h, int32_t h_pad, bool flash) {
    return blocks::attend_padded_heads(ctx, q, k, v, mask, h, h_pad, flash, false);
}

}  // namespace graph

// The left width counts the frame itself and the right width is exclusive. With T = 4, left = 2
// and right = 2, row 1 admits columns 0, 1 and 2, while column 3 is at distance 2 and gets
// -infinity. A right width of 0 or 1 admits no future frame.
void build_sliding_window_mask(int32_t T, int32_t left, int32_t right, float * out) {
    if (T <= 0 || !out) return;
    const float neg_inf = -std::numeric_limits<float>::infinity();
    for (int32_t i = 0; i < T; ++i) {
        for (int32_t j = 0; j < T; ++j) {
            const bool past = j <= i && i - j < left;
            const bool future = j > i && j - i < right;
            // The index is computed in size_t so that T * T cannot overflow 32 bits for long
            // inputs.
            out[static_cast<size_t>(i) * static_cast<size_t>(T) + static_cast<size_t>(j)] =
                (past || future) ? 0.0f : neg_inf;
        }
    }
}

namespace {

// Sum over encoder layers of max(value, 1) - 1 for one side of the windows,
// saturated so that absurd windows cannot overflow (they then simply cover
// any input).
int32_t context_sum(const MoonshineStreamingHParams & hp, size_t side) {
    // One layer reaches w - 1 frames beyond its own, and stacked layers add their reaches. Windows
    // (16, 4) and (16, 1) give 15 + 15 = 30 on the left and 3 + 0 = 3 on the right.
    int64_t sum = 0;
    // The pairs are stored flat as left, right, left, right, so side 0 or 1 picks the element
    // within a pair.
    for (size_t l = 0; 2 * l + side < hp.sliding_windows.size(); ++l) {
        const int64_t w = hp.sliding_windows[2 * l + side];
        sum += (w > 1 ? w : 1) - 1;
        if (sum > (1 << 24)) return 1 << 24;
    }
    return static_cast<int32_t>(sum);
}

}  // namespace

int32_t attention_left_context(const MoonshineStreamingHParams & hp) { return context_sum(hp, 0); }
int32_t attention_right_context(const MoonshineStreamingHParams & hp) { return context_sum(hp, 1); }

int32_t rotary_dims(int32_t head_dim, float partial_rotary_factor) {
    // Rotation acts on pairs of components, hence the even count: a head of 39 with factor 0.8
    // gives 31.2, then 31, then 30.
    int32_t r = static_cast<int32_t>(std::floor(partial_rotary_factor * static_cast<float>(head_dim)));
    r -= r % 2;
    return r < 0 ? 0 : r;
}

int32_t padded_head_dim(const MoonshineStreamingHParams & hp, int32_t hd) {
    const int32_t m = hp.pad_head_dim_to_multiple_of;
    // This rounds up to the next multiple: hd = 52 with m = 8 gives 59 / 8 = 7 and so 56. The sum
    // is 64-bit so that it cannot overflow, and a multiple of 0 or less turns padding off.
    if (m > 0 && hd > 0) return static_cast<int32_t>((int64_t(hd) + m - 1) / m * m);
    return hd;
}

bool dump_block_index(int32_t i, int32_t n) {
    if (n <= 8 || i == 0 || i == n - 1) return true;
    // Long stacks tap the ends and the quartiles. For n = 12 the products 2.75, 5.5 and 8.25 round
    // to 3, 6 and 8 in the default rounding mode, so blocks 0, 3, 6, 8 and 11 are tapped.
    const double last = static_cast<double>(n - 1);
    for (double f : {0.25, 0.5, 0.75}) {
        if (i == static_cast<int32_t>(std::nearbyint(last * f))) return true;
    }
    return false;
}

// ---------------------------------------------------------------- caches

void MoonshineStreamingKvCache::free() {
    blocks::release_flat_kv(*this);
    // The fill counts and sizes are cleared together with the buffer, so that no later step trusts
    // entries that are gone.
    n_filled = n_filled_2 = 0;
    T = 0;
    n_ctx = 0;
    B = 1;
    cross_ready = false;
}

namespace {

bool cache_alloc(MoonshineStreamingKvCache & c, ggml_backend_t backend, int32_t n_ctx, int32_t T, int32_t D,
                 int32_t n_layers, int32_t B, ggml_type type) {
    // The sizes are recorded only after the allocation succeeds. The new cache starts with no
    // filled positions and cross_ready false, so the cross keys and values must be written before
    // decoding.
    if (!kit::alloc_flat_cache(c, backend, "moonshine_streaming", {n_layers, D, n_ctx, T, B}, type)) return false;
    c.n_ctx = n_ctx;
    c.T = T;
    c.B = B;
    c.n_filled = c.n_filled_2 = 0;
    c.cross_ready = false;
    return true;
}

}  // namespace

bool kv_cache_init(MoonshineStreamingKvCache & cache, ggml_backend_t backend, int32_t n_ctx, int32_t T, int32_t D,
                   int32_t n_layers, ggml_type type) {
    // The type is checked before anything is allocated, so an unsupported type leaves the cache
    // untouched.
    if (!kit::flat_cache_type_ok(type, "moonshine_streaming",
                                 "moonshine_streaming kv_cache: unsupported kv_type=%d (only F16/F32)", false)) {
        return false;
    }
    return cache_alloc(cache, backend, n_ctx, T, D, n_layers, 1, type);
}

bool kv_cache_init_batched(MoonshineStreamingKvCache & cache, ggml_backend_t backend, int32_t n_ctx, int32_t T,
                           int32_t D, int32_t n_layers, int32_t B, ggml_type type) {
    // A batch of one or less takes the unbatched path, and B is then stored as 1, even on failure,
    // so the layout formulas never see a B below 1 from here.
    if (B <= 1) {
        const bool ok = kv_cache_init(cache, backend, n_ctx, T, D, n_layers, type);
        cache.B = 1;
        return ok;
    }
    if (!kit::flat_cache_type_ok(type, "moonshine_streaming", nullptr, true)) return false;
    return cache_alloc(cache, backend, n_ctx, T, D, n_layers, B, type);
}

}  // namespace transcribe::moonshine_streaming
