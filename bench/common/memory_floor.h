// The memory floor of a decoder step: one step reads every weight of the
// decoder once (each layer's matrices and norms, the final norm and the output
// head), so it cannot take less than those bytes over the memory bandwidth.
// The bandwidth is measured in the same run, at the step's thread count, by
// the triad a[i] = b[i] + 1.5 c[i] over three arrays far larger than the
// caches (the same probe as the peers' bw.c).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <thread>
#include <vector>

#include "audio_lm/decoder.h"
#include "fma_peak.h"
#include "ggml.h"

namespace bench {

inline double tensor_bytes(const ggml_tensor * t) { return t ? static_cast<double>(ggml_nbytes(t)) : 0.0; }

// Bytes of weights one step of the decoder `v` reads.
inline double step_weight_bytes(const transcribe::audio_lm::DecoderView & v) {
    double bytes = tensor_bytes(v.output_norm) + tensor_bytes(v.output ? v.output : v.token_embd);
    for (const auto & b : v.blocks) {
        for (const ggml_tensor * t : {b.attn_norm_w, b.ffn_norm_w, b.wq, b.wk, b.wv, b.wo, b.q_norm_w, b.k_norm_w,
                                      b.gate_up_w, b.down_w, b.ffn_extra_w})
            bytes += tensor_bytes(t);
    }
    return bytes;
}

// Memory bandwidth in bytes per second of `threads` threads running the
// triad five times over 3 x 256 MiB (the best pass of the five).
inline double triad_bytes_per_second(int threads) {
    constexpr size_t kN = size_t{1} << 26;  // floats per array
    threads = std::max(1, threads);
    std::unique_ptr<float[]> a(new float[kN]), b(new float[kN]), c(new float[kN]);
    auto over = [&](auto && body) {
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([&, t] {
                const size_t lo = kN / threads * t, hi = t + 1 == threads ? kN : kN / threads * (t + 1);
                body(lo, hi);
            });
        }
        for (std::thread & th : pool) th.join();
    };
    over([&](size_t lo, size_t hi) {  // first touch on the threads that use the pages
        for (size_t i = lo; i < hi; ++i) a[i] = 0.0f, b[i] = 1.0f, c[i] = 2.0f;
    });
    double best = 0;
    for (int pass = 0; pass < 5; ++pass) {
        const auto t0 = std::chrono::steady_clock::now();
        over([&](size_t lo, size_t hi) {
            float * __restrict pa = a.get();
            const float * __restrict pb = b.get();
            const float * __restrict pc = c.get();
            for (size_t i = lo; i < hi; ++i) pa[i] = pb[i] + 1.5f * pc[i];
        });
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::max(best, 3.0 * kN * sizeof(float) / s);
    }
    if (a[7] == 42.0f) best += 0;  // keeps the stores
    return best;
}

struct MemoryFloor {
    double weight_bytes = 0;     // read per step
    double bytes_per_second = 0;  // measured
    double step_ms() const { return bytes_per_second > 0 ? weight_bytes / bytes_per_second * 1000.0 : 0.0; }
};

inline MemoryFloor memory_floor(const transcribe::audio_lm::DecoderView & v, int threads) {
    return {step_weight_bytes(v), triad_bytes_per_second(threads)};
}

// Bytes of the listed tensors (null ones count nothing).
inline double tensors_bytes(std::initializer_list<const ggml_tensor *> ts) {
    double bytes = 0;
    for (const ggml_tensor * t : ts) bytes += tensor_bytes(t);
    return bytes;
}

// One line: the step time of `steps` steps in `steps_ms` beside the floor of
// a step that reads `weight_bytes` and the FMA peak, both measured now at
// `threads` threads.
inline void print_floor_of(const char * indent, double weight_bytes, int threads, double steps_ms, int steps) {
    const MemoryFloor floor{weight_bytes, triad_bytes_per_second(threads)};
    const double step_ms = steps > 0 ? steps_ms / steps : 0.0;
    std::printf("%sstep %.2f ms  memory floor %.2f ms (%.1f MiB of weights at %.1f GB/s)  %.2fx the floor  "
                "(FMA peak %.0f GFLOP/s)\n",
                indent, step_ms, floor.step_ms(), floor.weight_bytes / 1048576.0, floor.bytes_per_second / 1e9,
                floor.step_ms() > 0 ? step_ms / floor.step_ms() : 0.0, fma_peak_gflops(threads, 0.5));
}

// The same for the decoder `v` of an audio-language family.
inline void print_step_floor(const char * indent, const transcribe::audio_lm::DecoderView & v, int threads,
                             double steps_ms, int steps) {
    print_floor_of(indent, step_weight_bytes(v), threads, steps_ms, steps);
}

}  // namespace bench
