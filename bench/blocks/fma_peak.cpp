#include "fma_peak.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

typedef float v16 __attribute__((vector_size(64)));
constexpr int kChains = 16;  // independent accumulators hide the FMA latency

double run_chains(long iters, float seed) {
    v16 acc[kChains];
    const v16 mul = v16{} + 0.999999f;
    const v16 add = v16{} + 1e-7f * seed;
    for (int c = 0; c < kChains; ++c) acc[c] = v16{} + seed * (c + 1);
    for (long i = 0; i < iters; ++i) {
#pragma GCC unroll 16
        for (int c = 0; c < kChains; ++c) acc[c] = acc[c] * mul + add;
    }
    v16 s = v16{};
    for (int c = 0; c < kChains; ++c) s += acc[c];
    double r = 0;
    for (int l = 0; l < 16; ++l) r += s[l];
    return r;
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
    const double flops = 2.0 * 16 * kChains * (double) iters * threads;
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
