/*
 * Sizes a decode and manages the memory it runs in. The sizing rules are pure arithmetic:
 * context_cap bounds the positions, output_budget limits generation to what the prompt leaves, and
 * cache_span picks a cache length. The armed fault is one global shared by all sessions.
 */
#include "audio_lm/session.h"

#include <algorithm>
#include <climits>
#include <string>

#include "core/test_fault.h"

namespace transcribe::audio_lm {

Session::~Session() {
    kv.free();
    kv_batch.free();
}

bool reset_compute_ctx(SessionCore & s, size_t mib) {
    // Tensors and graphs made in the old context die here, so they must be rebuilt.
    if (s.compute_ctx) ggml_free(s.compute_ctx);
    ggml_init_params ip = {mib * 1024 * 1024, nullptr, true};
    s.compute_ctx = ggml_init(ip);
    return s.compute_ctx != nullptr;
}

ggml_type kv_type_of(const SessionCore & s) { return s.kv_type == TRANSCRIBE_KV_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16; }

int32_t context_cap(int32_t requested, int32_t max_positions) {
    return requested > 0 && requested < max_positions ? requested : max_positions;
}

int32_t output_budget(double ms_per_token, int32_t n_audio, int32_t n_ctx, int32_t T, int32_t floor) {
    int64_t b = 0;
    if (n_audio >= 1) {
        if (ms_per_token > 0.0) {
            const double d = ms_per_token * n_audio / 1000.0 * 12.0;
            // 750 tokens of 80 ms give 720; clamping first keeps the cast in range.
            b = d >= static_cast<double>(INT_MAX) ? INT_MAX : (d <= 0.0 ? 0 : static_cast<int64_t>(d));
        } else {
            b = n_audio;
        }
    }
    b = std::max<int64_t>(b, floor);
    // Applied after the floor, so the remaining room wins: n_ctx 300 with T 400 gives -100, then
    // 0.
    b = std::min<int64_t>(b, static_cast<int64_t>(n_ctx) - T);
    return static_cast<int32_t>(std::max<int64_t>(b, 0));
}

int32_t pow2_span(int64_t need, int32_t cap) {
    int64_t p = 1024;
    while (p < need) p *= 2;
    // Need 2256 with cap 3000 reaches 4096, then returns 3000.
    return static_cast<int32_t>(std::min<int64_t>(p, cap));
}

int32_t cache_span(CacheSizing rule, int64_t need, int32_t cap) {
    if (cap < 1) return 0;
    switch (rule) {
        case CacheSizing::Blocks4096:
            return causal_lm::pick_kv_cache_context(static_cast<int32_t>(std::min<int64_t>(need, INT_MAX)), cap);
        case CacheSizing::Multiple256:
            // Capping precedes rounding, so the result can exceed cap: need 1100, cap 1000 gives
            // 1024.
            return static_cast<int32_t>(std::min<int64_t>((std::min<int64_t>(need, cap) + 255) / 256 * 256, INT_MAX));
        case CacheSizing::PowerOfTwo:
            break;
    }
    return pow2_span(need, cap);
}

namespace {

TestFault g_decode_fault;

}  // namespace

bool injected_fault(const char * point) {
    return g_decode_fault.hits([&](const std::string & armed) { return armed == point; });
}

namespace testing {

void fail_decode_at(const char * point) { g_decode_fault.arm(point); }

}  // namespace testing

int32_t argmax(const float * v, int64_t n) {
    if (!v || n < 2) return 0;
    int64_t best = 0;
    for (int64_t i = 1; i < n; ++i)
        if (v[i] > v[best]) best = i;
    return static_cast<int32_t>(best);
}

}  // namespace transcribe::audio_lm
