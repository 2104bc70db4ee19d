#include "fma_peak.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <immintrin.h>

namespace {

// Independent accumulator chains hide the FMA latency; each variant keeps
// all of them in registers (16 vector registers with AVX2, 32 with
// AVX-512), so the loop is bound by the FMA units alone. The widest one the
// CPU has is the peak that ggml's kernels (built for this CPU) can reach.
__attribute__((target("avx2,fma"))) double chains_avx2(long iters, float seed) {
    constexpr int kChains = 12;
    __m256 acc[kChains];
    const __m256 mul = _mm256_set1_ps(0.999999f);
    const __m256 add = _mm256_set1_ps(1e-7f * seed);
    for (int c = 0; c < kChains; ++c) acc[c] = _mm256_set1_ps(seed * (c + 1));
    for (long i = 0; i < iters; ++i) {
#pragma GCC unroll 12
        for (int c = 0; c < kChains; ++c) acc[c] = _mm256_fmadd_ps(acc[c], mul, add);
    }
    __m256 s = acc[0];
    for (int c = 1; c < kChains; ++c) s = _mm256_add_ps(s, acc[c]);
    alignas(32) float out[8];
    _mm256_store_ps(out, s);
    double r = 0;
    for (float v : out) r += v;
    return r;
}

__attribute__((target("avx512f"))) double chains_avx512(long iters, float seed) {
    constexpr int kChains = 24;
    __m512 acc[kChains];
    const __m512 mul = _mm512_set1_ps(0.999999f);
    const __m512 add = _mm512_set1_ps(1e-7f * seed);
    for (int c = 0; c < kChains; ++c) acc[c] = _mm512_set1_ps(seed * (c + 1));
    for (long i = 0; i < iters; ++i) {
#pragma GCC unroll 24
        for (int c = 0; c < kChains; ++c) acc[c] = _mm512_fmadd_ps(acc[c], mul, add);
    }
    __m512 s = acc[0];
    for (int c = 1; c < kChains; ++c) s = _mm512_add_ps(s, acc[c]);
    alignas(64) float out[16];
    _mm512_store_ps(out, s);
    double r = 0;
    for (float v : out) r += v;
    return r;
}

// FLOP of one iteration of the chosen variant.
double flops_per_iter() { return __builtin_cpu_supports("avx512f") ? 2.0 * 16 * 24 : 2.0 * 8 * 12; }

double run_chains(long iters, float seed) {
    return __builtin_cpu_supports("avx512f") ? chains_avx512(iters, seed) : chains_avx2(iters, seed);
}

}  // namespace

namespace {

double measure(int threads, double seconds) {
    // Calibrate the iteration count on one thread.
    long iters = 1 << 20;
    for (;;) {
        const auto t0 = std::chrono::steady_clock::now();
        volatile double sink = run_chains(iters, 1.0f);
        (void) sink;
        const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (dt > seconds / 4) {
            iters = (long) (iters * seconds / dt);
            break;
        }
        iters *= 2;
    }
    // The caller is worker 0, so exactly `threads` threads run (and spin at
    // the start line) at once.
    std::atomic<int> ready{0};
    std::vector<std::thread> pool;
    std::vector<double> sink(threads);
    std::chrono::steady_clock::time_point t0;
    auto work = [&](int t) {
        ready.fetch_add(1);
        while (ready.load() < threads) {
        }
        if (t == 0) t0 = std::chrono::steady_clock::now();
        sink[t] = run_chains(iters, 1.0f + t);
    };
    for (int t = 1; t < threads; ++t) pool.emplace_back(work, t);
    work(0);
    for (auto & th : pool) th.join();
    const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double flops = flops_per_iter() * (double) iters * threads;
    return flops / dt / 1e9;
}

}  // namespace

double fma_peak_gflops(int threads, double seconds) {
    // The best of three: on a shared machine a single run can come out low,
    // which would flatter the ratio against it.
    double best = 0;
    for (int i = 0; i < 3; ++i) best = std::max(best, measure(threads, seconds / 3));
    return best;
}
