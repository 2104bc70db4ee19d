// The packed int8 weight product of the encoders (activation quantisation,
// product over the packed panels, dequantisation with bias) against the bare
// oneDNN u8 x s8 matmul of the same shape made in one call, interleaved, so
// that what the graph op adds around the library shows directly.
//
//   product_bench [--rows 225] [--k 1024] [--n 4096] [--threads 1] [--reps 20]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <omp.h>

#include <oneapi/dnnl/dnnl.hpp>

#include "ggml-cpu.h"
#include "ggml.h"
#include "products/product_op.h"
#include "products/registry.h"

namespace {

double now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char ** argv) {
    int64_t rows = 225, k = 1024, n = 4096;
    int threads = 1, reps = 20;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const long v = std::atol(argv[i + 1]);
        if (a == "--rows") rows = v;
        else if (a == "--k") k = v;
        else if (a == "--n") n = v;
        else if (a == "--threads") threads = static_cast<int>(v);
        else if (a == "--reps") reps = static_cast<int>(v);
        else {
            std::fprintf(stderr, "usage: %s [--rows R] [--k K] [--n N] [--threads T] [--reps N]\n", argv[0]);
            return 2;
        }
    }
    std::mt19937 rng(1);
    std::normal_distribution<float> d(0.0f, 1.0f);

    // The graph: x [k, rows] times a packed F32 weight [k, n] with a bias.
    ggml_init_params ip{static_cast<size_t>(k * n + k * rows + n) * sizeof(float) + (64u << 20), nullptr, false};
    ggml_context * ctx = ggml_init(ip);
    ggml_tensor * w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, k, n);
    ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, k, rows);
    ggml_tensor * b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
    for (ggml_tensor * t : {w, x, b}) {
        auto * p = static_cast<float *>(t->data);
        for (int64_t i = 0; i < ggml_nelements(t); ++i) p[i] = d(rng) * 0.1f;
    }
    transcribe::products::PackedSet set;
    std::string error;
    if (!set.add(w, k, n, error)) {
        std::fprintf(stderr, "packing failed: %s\n", error.c_str());
        return 1;
    }
    ggml_tensor * y = transcribe::products::product(ctx, *transcribe::products::find(w), x, b);
    ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, y);

    // The bare call: one primitive for the whole shape, weights reordered once.
    using dt = dnnl::memory::data_type;
    using tag = dnnl::memory::format_tag;
    omp_set_num_threads(threads);
    dnnl::engine eng(dnnl::engine::kind::cpu, 0);
    dnnl::stream s(eng);
    dnnl::memory::desc src({rows, k}, dt::u8, tag::ab), dst({rows, n}, dt::s32, tag::ab),
        wany({k, n}, dt::s8, tag::any);
    dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(src, wany, dst), eng);
    dnnl::matmul prim(pd);
    std::vector<uint8_t> a(static_cast<size_t>(rows * k), 3);
    std::vector<int32_t> out(static_cast<size_t>(rows * n));
    std::vector<int8_t> wq(pd.weights_desc().get_size(), 1);
    dnnl::memory sm(src, eng, a.data()), dm(dst, eng, out.data()), wm(pd.weights_desc(), eng, wq.data());

    double best_op = 1e30, best_bare = 1e30;
    for (int r = 0; r < reps; ++r) {
        double t0 = now_ms();
        ggml_graph_compute_with_ctx(ctx, gf, threads);
        best_op = std::min(best_op, now_ms() - t0);
        t0 = now_ms();
        prim.execute(s, {{DNNL_ARG_SRC, sm}, {DNNL_ARG_WEIGHTS, wm}, {DNNL_ARG_DST, dm}});
        s.wait();
        best_bare = std::min(best_bare, now_ms() - t0);
    }
    const double gop = 2.0 * static_cast<double>(rows * k * n) / 1e9;
    std::printf("rows %lld k %lld n %lld threads %d: graph op %.3f ms (%.0f GOP/s), bare library call %.3f ms (%.0f GOP/s), "
                "ratio %.2f\n",
                static_cast<long long>(rows), static_cast<long long>(k), static_cast<long long>(n), threads, best_op,
                gop / best_op * 1e3, best_bare, gop / best_bare * 1e3, best_op / best_bare);
    ggml_free(ctx);
    return 0;
}
