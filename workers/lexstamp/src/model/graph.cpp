/*
 * Builds the model's compute graphs and places them on back ends. A graph is laid out in a context
 * over the model's metadata buffer, using the shared attention and feed-forward blocks, and
 * cohere_v2_alloc_graph then assigns its nodes and reserves their memory. The scheduler is kept in
 * cohere_v2_context, made on first use and reset for each later graph, so it holds one allocated
 * graph at a time. Graphs and scheduler share one node limit.
 */
#include "model/graph.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "core/metal_cache.h"
#include "ggml-cpu.h"

namespace {
constexpr int kGraphNodes = 32768;
}

bool cohere_v2_sched_room() {
    // ggml's scheduler reserves room for one split per node up front (30
    // inputs of two tensor records each, beside four index arrays of as
    // many entries) and stops the process when that reservation fails; try
    // the same reservations, with room to spare, first.
    const size_t records = size_t(kGraphNodes) * 30 * 2 * sizeof(ggml_tensor) + ggml_graph_overhead_custom(kGraphNodes, false);
    // 32768 × 61 entries × 4 bytes × 4 arrays is 31,981,568 bytes, and the 16 MiB margin brings it
    // to 48,758,784. Both blocks are held before either is freed, so they must fit at the same
    // time.
    const size_t indices = size_t(kGraphNodes) * (1 + 30 * 2) * sizeof(int) * 4 + (size_t(16) << 20);
    void * a = std::malloc(indices);
    void * b = std::malloc(records);
    std::free(b);
    std::free(a);
    return a && b;
}

bool cohere_v2_graph_supported(ggml_cgraph * graph, ggml_backend_t a, ggml_backend_t b, const char * name) {
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
        ggml_tensor * node = ggml_graph_node(graph, i);
        if (node->op == GGML_OP_NONE || ggml_backend_supports_op(a, node) || (b && ggml_backend_supports_op(b, node))) continue;
        std::fprintf(stderr, "%s: %s graph: no back end runs %s on %s\n", "cohere_v2", name, ggml_op_desc(node),
                     ggml_type_name(node->src[0] ? node->src[0]->type : node->type));
        return false;
    }
    return true;
}

bool cohere_v2_alloc_graph(cohere_v2_context * ctx, ggml_cgraph * graph, const char * name) {
    // List order is the scheduler's priority, earlier first, and ggml wants a CPU back end last.
    // The list is fixed at creation, so a later change to the context's back ends doesn't reach an
    // existing scheduler.
    if (!ctx->sched) {
        ggml_backend_t list[2];
        int n = 0;
        if (ctx->backend_blas) {
            list[n++] = ctx->backend_blas;
            list[n++] = ctx->backend_cpu;
        } else if (ctx->backend == ctx->backend_cpu || ggml_backend_is_cpu(ctx->backend)) {
            list[n++] = ctx->backend;
        } else {
            list[n++] = ctx->backend;
            list[n++] = ctx->backend_cpu;
        }
        if (!cohere_v2_sched_room()) {
            std::fprintf(stderr, "%s: %s graph alloc failed\n", "cohere_v2", name);
            return false;
        }
        ctx->sched = ggml_backend_sched_new(list, nullptr, n, kGraphNodes, false, false);
        if (!ctx->sched) return false;
    }
    // A node no back end can run would stop the scheduler; such a graph
    // (from a model file with unusual tensor types) fails instead.
    if (!cohere_v2_graph_supported(graph, ctx->backend, ctx->backend_cpu, name)) {
        std::fprintf(stderr, "%s: %s graph alloc failed\n", "cohere_v2", name);
        return false;
    }
    // The reset drops the previous graph's placements, so it must come before the pins below,
    // which it would otherwise wipe. Tensors of the earlier graph can't be read after it.
    ggml_backend_sched_reset(ctx->sched);
    if (!ggml_backend_is_cpu(ctx->backend)) {
        if (ggml_tensor * mel = ggml_graph_get_tensor(graph, "mel_t"); mel && ggml_backend_supports_op(ctx->backend, mel))
            ggml_backend_sched_set_tensor_backend(ctx->sched, mel, ctx->backend);
    }
    if (ctx->backend_blas) {
        for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
            ggml_tensor * node = ggml_graph_node(graph, i);
            ggml_backend_t target = ctx->backend_cpu;
            // BLAS gets float products with at least 32 rows in src[1]; a quantised weight or a
            // product over a single row stays on the CPU. Each node is pinned, so the scheduler
            // has no choice left in this mode.
            if (node->op == GGML_OP_MUL_MAT && (node->src[0]->type == GGML_TYPE_F32 || node->src[0]->type == GGML_TYPE_F16) &&
                node->src[1]->ne[1] >= 32 && ggml_backend_supports_op(ctx->backend_blas, node))
                target = ctx->backend_blas;
            ggml_backend_sched_set_tensor_backend(ctx->sched, node, target);
        }
    }
    if (!ggml_backend_sched_alloc_graph(ctx->sched, graph)) {
        std::fprintf(stderr, "%s: %s graph alloc failed\n", "cohere_v2", name);
        return false;
    }
    return true;
}

// The three products of cohere_v2_glu_ffn pass through here and so follow the switch, while
// cohere_v2_flash_attn asks for F32 whatever the switch says.
ggml_tensor * cohere_v2_matmul(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x) {
    ggml_tensor * y = ggml_mul_mat(ctx, w, x);
    if (cohere_v2_matmul_f32) ggml_prec_set_acc(y, GGML_PREC_F32);
    return y;
}

ggml_tensor * cohere_v2_glu_ffn(ggml_context * ctx, ggml_tensor * x, ggml_tensor * gate, ggml_tensor * gate_b,
                                ggml_tensor * up, ggml_tensor * up_b, ggml_tensor * down, ggml_tensor * down_b) {
    ggml_tensor * g = cohere_v2_matmul(ctx, gate, x);
    if (gate_b) g = ggml_add(ctx, g, gate_b);
    ggml_tensor * u = cohere_v2_matmul(ctx, up, x);
    if (up_b) u = ggml_add(ctx, u, up_b);
    ggml_tensor * y = cohere_v2_matmul(ctx, down, ggml_mul(ctx, ggml_silu(ctx, g), u));
    if (down_b) y = ggml_add(ctx, y, down_b);
    return y;
}

ggml_tensor * cohere_v2_flash_attn(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, float scale) {
    if (k->type != GGML_TYPE_F16) k = ggml_cast(ctx, k, GGML_TYPE_F16);
    if (v->type != GGML_TYPE_F16) v = ggml_cast(ctx, v, GGML_TYPE_F16);
    ggml_tensor * out = ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f);
    ggml_prec_set_acc(out, GGML_PREC_F32);
    // ggml returns [head_dim, heads, tokens], so joining the first two dimensions gives one row
    // per token: 64 × 8 heads over 100 tokens becomes [512, 100].
    return ggml_reshape_2d(ctx, out, out->ne[0] * out->ne[1], out->ne[2]);
}

// The tensor records live in compute_meta, which the model context owns. A new ggml context over
// it overwrites the previous one's records, so finish with one graph before starting the next.
ggml_context * cohere_v2_graph_context(cohere_v2_context * ctx) {
    ggml_init_params p = {ctx->compute_meta.size(), ctx->compute_meta.data(), /*no_alloc =*/true};
    return ggml_init(p);
}

ggml_cgraph * cohere_v2_new_graph(ggml_context * gctx) { return ggml_new_graph_custom(gctx, kGraphNodes, false); }

int64_t cohere_v2_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double cohere_v2_ms_since(int64_t start_ns) { return static_cast<double>(cohere_v2_now_ns() - start_ns) / 1e6; }
