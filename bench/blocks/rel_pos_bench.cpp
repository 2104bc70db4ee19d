// The relative-position attention node of one conformer layer alone, at the
// default family's real size (d_model 1024, 8 heads of 128, 225 frames: 18 s
// of audio after 8x subsampling), on 1, 2 and 8 threads. Prints the time of
// one node and the rate of its three products (content scores, the position
// scores a query reads, weights times values) beside the FMA peak. On a
// busy machine the best of the repetitions says more than the median.
//
//   bench_rel_pos [--frames 225] [--batch 1] [--reps 20] [--threads a,b,...] [--mask 0|1]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "blocks/rel_pos_cpu.h"
#include "fma_peak.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace {

constexpr int64_t D = 1024, HEADS = 8, DH = D / HEADS;

void fill(ggml_tensor * t, std::mt19937 & rng, float scale) {
    std::uniform_real_distribution<float> u(-scale, scale);
    auto * p = static_cast<float *>(t->data);
    for (int64_t i = 0; i < ggml_nelements(t); ++i) p[i] = u(rng);
}

}  // namespace

int main(int argc, char ** argv) {
    int64_t T = 225, B = 1;
    int reps = 20;
    bool masked = false;
    std::vector<int> thread_counts = {1, 2, 8};
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--frames") T = std::atoll(argv[i + 1]);
        else if (a == "--batch") B = std::atoll(argv[i + 1]);
        else if (a == "--reps") reps = std::atoi(argv[i + 1]);
        else if (a == "--mask") masked = std::atoi(argv[i + 1]) != 0;
        else if (a == "--threads") {
            thread_counts.clear();
            for (const char * s = argv[i + 1]; *s;) {
                thread_counts.push_back(std::atoi(s));
                while (*s && *s != ',') ++s;
                if (*s == ',') ++s;
            }
        } else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return 2;
        }
    }
    if (T < 1 || B < 1 || reps < 1) {
        std::fprintf(stderr, "frames, batch and reps must be positive\n");
        return 2;
    }

    const int64_t n_pos = 2 * T - 1;
    const size_t mem = static_cast<size_t>((4 * D * T * B + D * n_pos + T * T * B + 4 * D) * sizeof(float)) +
                       (size_t(64) << 20);
    ggml_init_params ip = {mem, nullptr, false};
    ggml_context * ctx = ggml_init(ip);
    std::mt19937 rng(7);
    ggml_tensor * q = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, D, T, B);
    ggml_tensor * k = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, D, T, B);
    ggml_tensor * v = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, D, T, B);
    ggml_tensor * pp = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, n_pos);
    ggml_tensor * u = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, DH, HEADS);
    ggml_tensor * w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, DH, HEADS);
    for (ggml_tensor * t : {q, k, v, pp, u, w}) fill(t, rng, 1.0f);
    ggml_tensor * mask = nullptr;
    if (masked) {
        // The last tenth of the keys of every batch item masked, as padding.
        mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, T, T, 1, B);
        auto * m = static_cast<float *>(mask->data);
        for (int64_t r = 0; r < T * B; ++r)
            for (int64_t j = 0; j < T; ++j) m[r * T + j] = j >= T - T / 10 ? -INFINITY : 0.0f;
    }
    // Head h of the positions at column h * DH of the projected rows, as the
    // layer passes them.
    ggml_tensor * positions = ggml_view_3d(ctx, pp, DH, n_pos, HEADS, pp->nb[1], DH * sizeof(float), 0);
    ggml_tensor * out = transcribe::conformer::channel_last::rel_pos_attention(ctx, q, k, v, positions, u, w, mask,
                                                                                1.0f / std::sqrt(float(DH)));
    if (!out) {
        std::fprintf(stderr, "the node does not take this shape\n");
        return 1;
    }
    ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, out);

    // Multiply-adds of the three products, counting only the T position
    // scores each query reads.
    const double flops = 3.0 * 2.0 * double(DH) * double(T) * double(T) * double(HEADS) * double(B);
    std::printf("frames %lld batch %lld%s: %.3f GFLOP per node\n", (long long) T, (long long) B,
                masked ? " masked" : "", flops * 1e-9);
    std::printf("%7s %10s %10s %10s %12s %8s\n", "threads", "ms/node", "best ms", "GFLOP/s", "FMA peak", "of peak");
    for (int threads : thread_counts) {
        const double peak = fma_peak_gflops(threads, 0.3);
        ggml_threadpool_params tpp = ggml_threadpool_params_default(threads);
        ggml_threadpool * pool = ggml_threadpool_new(&tpp);
        ggml_cplan plan = ggml_graph_plan(gf, threads, pool);
        std::vector<uint8_t> work(plan.work_size + 1);
        plan.work_data = work.data();
        ggml_graph_compute(gf, &plan);  // warm-up
        std::vector<double> ms;
        for (int r = 0; r < reps; ++r) {
            const auto t0 = std::chrono::steady_clock::now();
            ggml_graph_compute(gf, &plan);
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
        ggml_threadpool_free(pool);
        std::sort(ms.begin(), ms.end());
        const double med = ms[ms.size() / 2];
        const double rate = flops / (med * 1e-3) * 1e-9;
        std::printf("%7d %10.3f %10.3f %10.1f %12.1f %7.1f%%\n", threads, med, ms.front(), rate, peak, 100.0 * rate / peak);
    }
    ggml_free(ctx);
    return 0;
}
