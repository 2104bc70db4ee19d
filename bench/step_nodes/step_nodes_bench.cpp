// The nodes of a one-token decoder step, one graph of many copies of one node
// each (as a step runs them, one after the other), on the CPU back end's own
// thread pool with sleeping workers as the sessions use it:
// - the cross attention over encoder rows (F16 or F32 cache rows);
// - a product of an F16 or Q8_0 weight with one activation row, ggml's and
//   the step product node's, interleaved;
// - a small node, which shows what a node's barrier costs, and a graph of
//   a few started after other work, which shows what waking the workers costs.
// Prints microseconds a node.
//
//   bench_step_nodes [--threads 1] [--rows 1500] [--d 512] [--heads 8] [--n 51865] [--reps 20]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "arch/encdec/step_attention.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "products/q8_blocks.h"
#include "products/step_product.h"

namespace {

double now_us() {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void fill(ggml_tensor * t, std::mt19937 & rng) {
    std::normal_distribution<float> d(0.0f, 0.5f);
    if (t->type == GGML_TYPE_F16) {
        auto * p = static_cast<ggml_fp16_t *>(t->data);
        for (int64_t i = 0; i < ggml_nelements(t); ++i) p[i] = ggml_fp32_to_fp16(d(rng));
    } else {
        auto * p = static_cast<float *>(t->data);
        for (int64_t i = 0; i < ggml_nelements(t); ++i) p[i] = d(rng);
    }
}

struct Runner {
    int threads;
    ggml_threadpool_t pool = nullptr;
    explicit Runner(int n) : threads(n) {
        ggml_threadpool_params tp = ggml_threadpool_params_default(n);
        tp.poll = 0;
        if (n > 1) pool = ggml_threadpool_new(&tp);
    }
    ~Runner() {
        if (pool) ggml_threadpool_free(pool);
    }
    // Best microseconds a node over `reps` runs of the graph.
    double time(ggml_context * ctx, ggml_cgraph * g, int nodes, int reps) {
        ggml_cplan plan = ggml_graph_plan(g, threads, pool);
        std::vector<uint8_t> work(plan.work_size + 64);
        plan.work_data = work.data();
        double best = 1e30;
        for (int r = 0; r <= reps; ++r) {
            const double t0 = now_us();
            ggml_graph_compute(g, &plan);
            const double t = now_us() - t0;
            if (r > 0 && t < best) best = t;
        }
        (void)ctx;
        return best / nodes;
    }
};

}  // namespace

int main(int argc, char ** argv) {
    int threads = 1, reps = 20;
    int64_t rows = 1500, d = 512, heads = 8, n = 51865;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const long v = std::atol(argv[i + 1]);
        if (a == "--threads") threads = static_cast<int>(v);
        else if (a == "--rows") rows = v;
        else if (a == "--d") d = v;
        else if (a == "--heads") heads = v;
        else if (a == "--n") n = v;
        else if (a == "--reps") reps = static_cast<int>(v);
        else {
            std::fprintf(stderr, "usage: %s [--threads T] [--rows R] [--d D] [--heads H] [--n N] [--reps N]\n", argv[0]);
            return 2;
        }
    }
    std::mt19937 rng(1);
    Runner run(threads);
    constexpr int kLayers = 6;
    const size_t bytes = static_cast<size_t>(kLayers) * 2 * rows * d * (4 + 2) + static_cast<size_t>(n) * d * (2 + 2) +
                         (256u << 20);
    ggml_init_params ip{bytes, nullptr, false};
    ggml_context * ctx = ggml_init(ip);
    // Q8_0 weights through the widest kernels this processor has.
    const transcribe::products::Q8InPlace q8{true, transcribe::products::q8_kernels()};

    for (ggml_type type : {GGML_TYPE_F16, GGML_TYPE_F32}) {
        ggml_cgraph * g = ggml_new_graph(ctx);
        ggml_tensor * q = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, d);
        fill(q, rng);
        for (int l = 0; l < kLayers; ++l) {
            ggml_tensor * k = ggml_new_tensor_2d(ctx, type, d, rows);
            ggml_tensor * v = ggml_new_tensor_2d(ctx, type, d, rows);
            fill(k, rng);
            fill(v, rng);
            ggml_build_forward_expand(g, transcribe::encdec::attention_over_rows(ctx, q, k, v, nullptr,
                                                                                 static_cast<int32_t>(heads)));
        }
        std::printf("threads %d  cross attention %s over %lld rows of %lld: %8.1f us a node\n", threads,
                    ggml_type_name(type), static_cast<long long>(rows), static_cast<long long>(d),
                    run.time(ctx, g, kLayers, reps));
    }
    for (ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
        ggml_tensor * w = ggml_new_tensor_2d(ctx, type, d, n);
        ggml_tensor * x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, d);
        if (type == GGML_TYPE_Q8_0) {
            std::vector<float> v(static_cast<size_t>(d * n));
            std::normal_distribution<float> nd(0.0f, 0.5f);
            for (float & e : v) e = nd(rng);
            ggml_quantize_chunk(type, v.data(), w->data, 0, n, d, nullptr);
        } else {
            fill(w, rng);
        }
        fill(x, rng);
        // Interleaved, so that both see the same machine.
        double best[2] = {1e30, 1e30};
        for (int round = 0; round < 3; ++round) {
            for (int which = 0; which < 2; ++which) {
                ggml_cgraph * g = ggml_new_graph(ctx);
                ggml_build_forward_expand(g, which ? transcribe::products::step_product(ctx, w, x, nullptr, nullptr, q8)
                                                   : ggml_mul_mat(ctx, w, x));
                best[which] = std::min(best[which], run.time(ctx, g, 1, reps));
            }
        }
        std::printf("threads %d  %s product %lld x %lld: ggml %8.1f us, step node %8.1f us (%.1f GB/s)\n", threads,
                    ggml_type_name(type), static_cast<long long>(n), static_cast<long long>(d), best[0], best[1],
                    static_cast<double>(ggml_nbytes(w)) / best[1] * 1e-3);
    }
    {
        ggml_cgraph * g = ggml_new_graph(ctx);
        ggml_tensor * x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, d);
        fill(x, rng);
        constexpr int kNodes = 200;
        for (int i = 0; i < kNodes; ++i) x = ggml_scale(ctx, x, 1.0f);
        ggml_build_forward_expand(g, x);
        std::printf("threads %d  small node (scale of %lld values):       %8.1f us a node\n", threads,
                    static_cast<long long>(d), run.time(ctx, g, kNodes, reps));
    }
    {
        // The products of a whisper-base-like step, F16, in one graph: per layer
        // six d x d, one 4d x d and one d x 4d, then the head.
        ggml_cgraph * g = ggml_new_graph(ctx);
        ggml_tensor * x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, d);
        fill(x, rng);
        size_t bytes_read = 0;
        auto weight = [&](int64_t k, int64_t rows_out) {
            ggml_tensor * w = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, k, rows_out);
            fill(w, rng);
            bytes_read += ggml_nbytes(w);
            return w;
        };
        int nodes = 0;
        for (int l = 0; l < kLayers; ++l) {
            for (int i = 0; i < 6; ++i, ++nodes) x = transcribe::products::step_product(ctx, weight(d, d), x, nullptr, x, q8);
            ggml_tensor * u = transcribe::products::step_product(ctx, weight(d, 4 * d), x, nullptr, nullptr, q8);
            x = transcribe::products::step_product(ctx, weight(4 * d, d), u, nullptr, x, q8);
            nodes += 2;
        }
        x = transcribe::products::step_product(ctx, weight(d, n), ggml_scale(ctx, x, 0.01f), nullptr, nullptr, q8);
        ggml_build_forward_expand(g, x);
        const double us = run.time(ctx, g, 1, reps);
        std::printf("threads %d  a step's F16 products (%d nodes, %.1f MiB):  %8.1f us (%.1f GB/s)\n", threads,
                    nodes + 1, bytes_read / 1048576.0, us, bytes_read / us * 1e-3);
    }
    {
        // A graph started after the caller's own work between steps (the
        // workers asleep by then): what waking them adds to a step.
        ggml_cgraph * g = ggml_new_graph(ctx);
        ggml_tensor * x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, d);
        fill(x, rng);
        for (int i = 0; i < 10; ++i) x = ggml_scale(ctx, x, 1.0f);
        ggml_build_forward_expand(g, x);
        ggml_cplan plan = ggml_graph_plan(g, threads, run.pool);
        std::vector<uint8_t> work(plan.work_size + 64);
        plan.work_data = work.data();
        double sum = 0;
        for (int r = 0; r < reps; ++r) {
            const double until = now_us() + 500;
            while (now_us() < until) {
            }
            const double t0 = now_us();
            ggml_graph_compute(g, &plan);
            sum += now_us() - t0;
        }
        std::printf("threads %d  10 small nodes after 0.5 ms of other work:  %8.1f us a graph\n", threads, sum / reps);
    }
    ggml_free(ctx);
    return 0;
}
