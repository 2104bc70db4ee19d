// One conformer layer (d_model 1024, d_ff 4096, 8 heads, 125 frames: 10 s of
// audio after 8x subsampling) on the CPU back end, F16 and Q8_0 weights, 1
// and 8 threads. Prints the achieved rate of the matrix products beside the
// peak of a plain FMA loop measured in the same run.
//
//   bench_conformer_layer [--flash 0|1] [--reps N] [--threads a,b,...] [--profile 1] [--poll -1|0..100]
//
// ggml's workers meet at a spin barrier after every node, so on a machine
// whose cores are busy with other work a multi-threaded layer waits for
// descheduled workers and its figure says nothing about the kernels. There,
// run it as `chrt -r 50 bench_conformer_layer` (the FMA peak is measured
// under the same priority).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "blocks/conformer.h"
#include "fma_peak.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace {

using transcribe::conformer::BlockParams;
using transcribe::conformer::BlockView;

constexpr int D = 1024, DFF = 4096, HEADS = 8, T = 125, KERNEL = 9;

// Matrix-product FLOPs of one layer (2 per multiply-add).
double layer_flops(int n_pos) {
    const double d = D, ff = DFF, t = T, dh = D / HEADS;
    double f = 0;
    f += 2 * (2 * d * ff * t) * 2;       // two feed-forwards, up and down
    f += 4 * (2 * d * d * t);            // q, k, v, out
    f += 2 * d * d * n_pos;              // position projection
    f += 2 * d * 2 * d * t + 2 * d * d * t;  // pointwise convolutions
    f += 3 * (2 * dh * t * t * HEADS);   // content scores, position scores (Tq x Tkv), values
    return f;
}

struct Layer {
    ggml_context * ctx = nullptr;
    ggml_backend_buffer_t buf = nullptr;
    BlockView v;
};

void fill(ggml_tensor * t, std::mt19937 & rng, float scale, float offset = 0) {
    std::uniform_real_distribution<float> u(-scale, scale);
    std::vector<float> vals(ggml_nelements(t));
    for (auto & x : vals) x = u(rng) + offset;
    if (t->type == GGML_TYPE_F32) {
        ggml_backend_tensor_set(t, vals.data(), 0, ggml_nbytes(t));
        return;
    }
    std::vector<char> q(ggml_nbytes(t));
    if (t->type == GGML_TYPE_F16) {
        ggml_fp32_to_fp16_row(vals.data(), (ggml_fp16_t *) q.data(), (int64_t) vals.size());
    } else {
        ggml_quantize_chunk(t->type, vals.data(), q.data(), 0, ggml_nrows(t), t->ne[0], nullptr);
    }
    ggml_backend_tensor_set(t, q.data(), 0, q.size());
}

Layer make_layer(ggml_backend_t backend, ggml_type wt) {
    Layer L;
    ggml_init_params ip = {ggml_tensor_overhead() * 64, nullptr, true};
    L.ctx = ggml_init(ip);
    auto mat = [&](int64_t a, int64_t b) { return ggml_new_tensor_2d(L.ctx, wt, a, b); };
    auto vec = [&](int64_t a) { return ggml_new_tensor_1d(L.ctx, GGML_TYPE_F32, a); };
    BlockView & v = L.v;
    v.ff1_norm_w = vec(D), v.ff1_norm_b = vec(D), v.ff1_w1 = mat(D, DFF), v.ff1_b1 = vec(DFF);
    v.ff1_w2 = mat(DFF, D), v.ff1_b2 = vec(D);
    v.ff2_norm_w = vec(D), v.ff2_norm_b = vec(D), v.ff2_w1 = mat(D, DFF), v.ff2_b1 = vec(DFF);
    v.ff2_w2 = mat(DFF, D), v.ff2_b2 = vec(D);
    v.att_norm_w = vec(D), v.att_norm_b = vec(D);
    v.q_w = mat(D, D), v.q_b = vec(D), v.k_w = mat(D, D), v.k_b = vec(D), v.v_w = mat(D, D), v.v_b = vec(D);
    v.out_w = mat(D, D), v.out_b = vec(D), v.pos_w = mat(D, D);
    v.pos_bias_u = ggml_new_tensor_2d(L.ctx, GGML_TYPE_F32, D / HEADS, HEADS);
    v.pos_bias_v = ggml_new_tensor_2d(L.ctx, GGML_TYPE_F32, D / HEADS, HEADS);
    v.conv_norm_w = vec(D), v.conv_norm_b = vec(D);
    v.pw1_w = mat(D, 2 * D), v.pw1_b = vec(2 * D);
    v.dw_w = ggml_new_tensor_3d(L.ctx, GGML_TYPE_F32, KERNEL, 1, D), v.dw_b = vec(D);
    v.pw2_w = mat(D, D), v.pw2_b = vec(D);
    v.bn_scale = vec(D), v.bn_shift = vec(D);
    v.out_norm_w = vec(D), v.out_norm_b = vec(D);
    L.buf = ggml_backend_alloc_ctx_tensors(L.ctx, backend);
    std::mt19937 rng(42);
    for (ggml_tensor * t = ggml_get_first_tensor(L.ctx); t; t = ggml_get_next_tensor(L.ctx, t)) {
        const bool norm = t == v.ff1_norm_w || t == v.ff2_norm_w || t == v.att_norm_w || t == v.conv_norm_w ||
                          t == v.out_norm_w || t == v.bn_scale;
        fill(t, rng, norm ? 0.1f : 0.03f, norm ? 1.0f : 0.0f);
    }
    return L;
}

// Node by node through a scheduler whose observer sees every node: where
// the time goes, summed per operation.
struct OpClock {
    std::map<std::string, double> per_op;
    std::chrono::steady_clock::time_point last;
};

bool observe(ggml_tensor * t, bool ask, void * user) {
    auto * c = static_cast<OpClock *>(user);
    if (ask) {
        c->last = std::chrono::steady_clock::now();
        return true;
    }
    std::string key = ggml_op_desc(t);
    if (t->op == GGML_OP_MUL_MAT) key += std::string(" ") + ggml_type_name(t->src[0]->type);
    c->per_op[key] += std::chrono::duration<double>(std::chrono::steady_clock::now() - c->last).count();
    return true;
}

void profile_ops(ggml_backend_t backend, ggml_cgraph * gf) {
    ggml_backend_sched_t sched = ggml_backend_sched_new(&backend, nullptr, 1, 8192, false, false);
    OpClock clock;
    ggml_backend_sched_set_eval_callback(sched, observe, &clock);
    ggml_backend_sched_graph_compute(sched, gf);
    double total = 0;
    for (const auto & [op, t] : clock.per_op) total += t;
    for (const auto & [op, t] : clock.per_op) {
        std::printf("    %-24s %8.2f ms %5.1f%%\n", op.c_str(), t * 1e3, 100 * t / total);
    }
    ggml_backend_sched_free(sched);
}

struct Result {
    double ms;
    double gflops;
    int nodes;
};

Result run(ggml_backend_t backend, const Layer & L, int threads, bool flash, int reps, bool profile, int poll) {
    ggml_backend_cpu_set_n_threads(backend, threads);
    // A persistent pool (as a session keeps one) instead of threads made per
    // evaluation; poll < 0 keeps ggml's default.
    ggml_threadpool_t pool = nullptr;
    if (poll >= 0) {
        ggml_threadpool_params tp = ggml_threadpool_params_default(threads);
        tp.poll = (uint32_t) poll;
        pool = ggml_threadpool_new(&tp);
        ggml_backend_cpu_set_threadpool(backend, pool);
    }
    ggml_init_params ip = {ggml_tensor_overhead() * 4096 + ggml_graph_overhead_custom(4096, false), nullptr, true};
    ggml_context * ctx = ggml_init(ip);
    const int n_pos = 2 * T - 1;
    ggml_tensor * x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, D, T, 1);
    ggml_tensor * pos = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, n_pos);
    ggml_set_input(x);
    ggml_set_input(pos);
    BlockParams p;
    p.d_model = D;
    p.n_heads = HEADS;
    p.conv_kernel = KERNEL;
    p.use_flash = flash;
    p.flash_kv_type = transcribe::blocks::KvCast::Auto;
    p.pointwise_matmul =
        transcribe::conformer::detect_direct_pw("CPU", transcribe::conformer::ConvSwitch::Default);
    p.depthwise_direct = true;
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 4096, false);
    p.graph = gf;
    ggml_tensor * out = transcribe::conformer::build_conformer_block(ctx, x, pos, L.v, p, nullptr);
    ggml_set_output(out);
    ggml_build_forward_expand(gf, out);
    const int nodes = ggml_graph_n_nodes(gf);
    ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
    ggml_gallocr_alloc_graph(galloc, gf);
    std::mt19937 rng(7);
    fill(x, rng, 1.0f);
    fill(pos, rng, 1.0f);

    ggml_backend_graph_compute(backend, gf);  // warm-up
    if (profile) profile_ops(backend, gf);
    std::vector<double> times;
    for (int r = 0; r < reps; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        ggml_backend_graph_compute(backend, gf);
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(times.begin(), times.end());
    const double best = times[0];  // fastest: the machine may be shared
    ggml_gallocr_free(galloc);
    ggml_free(ctx);
    if (pool) {
        ggml_backend_cpu_set_threadpool(backend, nullptr);
        ggml_threadpool_free(pool);
    }
    return {best * 1e3, layer_flops(n_pos) / best / 1e9, nodes};
}

}  // namespace

int main(int argc, char ** argv) {
    int flash = 1, reps = 20, profile = 0, poll = 50;
    std::vector<int> thread_counts = {1, 8};
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--flash")) flash = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--reps")) reps = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--profile")) profile = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--poll")) poll = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--threads")) {
            thread_counts.clear();
            for (char * s = argv[i + 1]; *s;) {
                thread_counts.push_back((int) std::strtol(s, &s, 10));
                if (*s == ',') ++s;
            }
        }
    }
    ggml_backend_t backend = ggml_backend_cpu_init();
    std::printf("conformer layer: d_model %d, d_ff %d, %d heads, %d frames, flash %d, poll %d; %.2f GFLOP of products\n",
                D, DFF, HEADS, T, flash, poll, layer_flops(2 * T - 1) / 1e9);
    std::printf("%-6s %7s %10s %10s %12s %8s %6s\n", "type", "threads", "ms/layer", "GFLOP/s", "FMA peak", "of peak",
                "nodes");
    const ggml_type types[] = {GGML_TYPE_F16, GGML_TYPE_Q8_0};
    for (int threads : thread_counts) {
        const double peak = fma_peak_gflops(threads, 0.5);
        for (ggml_type t : types) {
            Layer L = make_layer(backend, t);
            const Result r = run(backend, L, threads, flash != 0, reps, profile != 0, poll);
            std::printf("%-6s %7d %10.2f %10.1f %12.1f %7.1f%% %6d\n", ggml_type_name(t), threads, r.ms, r.gflops, peak,
                        100.0 * r.gflops / peak, r.nodes);
            ggml_backend_buffer_free(L.buf);
            ggml_free(L.ctx);
        }
    }
    ggml_backend_free(backend);
    return 0;
}
