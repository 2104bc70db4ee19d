// One decoder step of the single sequence: the step-graph cache, the cached
// graph and the per-call graph, tried in that order.
#include <cstdio>

#include "core/sched_prof.h"
#include "decoder/decoder.h"
#include "model/graph.h"

namespace {

constexpr const char * kWho = "cohere_v2";
constexpr int kGraphNodes = 32768;

// Copies the first vocab floats of the logits tensor and ignores what follows them. It fails when
// the graph has no such tensor or the tensor holds fewer values, which keeps the backend read
// within its bounds.
bool read_logits(ggml_cgraph * gf, std::vector<float> & logits, size_t vocab) {
    logits.resize(vocab);
    ggml_tensor * out = ggml_graph_get_tensor(gf, "logits");
    if (!out || static_cast<size_t>(ggml_nelements(out)) < vocab) return false;
    ggml_backend_tensor_get(out, logits.data(), 0, vocab * sizeof(float));
    return true;
}

void free_bucket(cohere_v2_step_bucket & b) {
    if (b.alloc) ggml_gallocr_free(b.alloc);
    if (b.ctx) ggml_free(b.ctx);
    b = cohere_v2_step_bucket{};
}

// Builds the bucket graph for Lk; null after the "disabled" message.
bool build_bucket(cohere_v2_context * ctx, int n_past, int Lk, cohere_v2_step_bucket & out) {
    // A failure turns the whole cache off, not just this length: with step_cache false,
    // cohere_v2_step_cache no longer tries buckets on later steps. The half-built bucket is freed
    // first, so the caller gets nothing to clean up.
    auto give_up = [&](const char * why) {
        std::fprintf(stderr, "%s: step-graph cache disabled at Lk=%d — %s; using the per-call path\n", kWho, Lk, why);
        free_bucket(out);
        ctx->step_cache = false;
        return false;
    };
    out.lk = Lk;
    // The arena holds only graph and tensor headers, since no_alloc is set; tensor data gets its
    // memory from the bucket's allocator. The null buffer makes ggml allocate the arena itself,
    // and ggml_free on the context gives it back.
    out.arena_bytes = ggml_graph_overhead_custom(kGraphNodes, false) + kGraphNodes * ggml_tensor_overhead();
    ggml_init_params p = {out.arena_bytes, nullptr, /*no_alloc =*/true};
    out.ctx = ggml_init(p);
    if (!out.ctx) return give_up("arena init failed");
    out.graph = ggml_new_graph_custom(out.ctx, kGraphNodes, false);
    if (!cohere_v2_build_step_graph(ctx, out.ctx, out.graph, 1, n_past, Lk)) return give_up("graph build returned null");
    if (const char * why = cohere_v2_reserve_cached_graph(ctx, out.graph, out.alloc)) return give_up(why);
    ctx->step_built += 1;
    std::fprintf(stderr, "%s: step-graph cache ACTIVE — built bucket Lk=%d (width=%d, %d built)\n", kWho, Lk,
                 ctx->step_cache_width, ctx->step_built);
    return true;
}

// 1. The step-graph cache; false when the call goes on with the next path.
bool step_bucketed(cohere_v2_context * ctx, int32_t token, int n_past, std::vector<float> & logits) {
    // Buckets count only for the cross_gen they were built under. When it moves, they all go
    // before the lookup, so a step cannot run on a graph of an earlier generation.
    if (ctx->cross_gen != ctx->step_flush_gen) {
        for (auto & b : ctx->step_buckets) free_bucket(b);
        ctx->step_buckets.clear();
        ctx->step_flush_gen = ctx->cross_gen;
    }
    const int Lmax = cohere_v2_lmax(ctx);
    if (!ctx->backend || n_past < 0 || n_past >= Lmax) return false;
    const int w = ctx->step_cache_width;
    // Rounds up to the multiple of w strictly above n_past, so the new token's position fits. With
    // w = 256, n_past 255 gives 256 and n_past 256 gives 512. The check above holds n_past under
    // Lmax, so the cap does not break this. w must be positive, since it divides.
    const int Lk = std::min(w * ((n_past + w) / w), Lmax);
    const int64_t t0 = cohere_v2_now_ns();
    cohere_v2_step_bucket * entry = nullptr;
    for (auto & b : ctx->step_buckets)
        if (b.lk == Lk) entry = &b;
    if (!entry) {
        // Evicts the bucket built first, which sits at the front; a hit does not move a bucket in
        // this order.
        while (static_cast<int>(ctx->step_buckets.size()) >= ctx->step_capacity) {
            free_bucket(ctx->step_buckets.front());
            ctx->step_buckets.erase(ctx->step_buckets.begin());
        }
        cohere_v2_step_bucket fresh;
        if (!build_bucket(ctx, n_past, Lk, fresh)) return false;
        ctx->step_buckets.push_back(fresh);
        // Taken after push_back, because growing the vector can move its elements.
        entry = &ctx->step_buckets.back();
    }
    // Comes before the inputs are written, since their tensors need memory first. A false from
    // here on leaves the cache enabled and sends just this step to the next path.
    if (!ggml_gallocr_alloc_graph(entry->alloc, entry->graph)) return false;
    cohere_v2_step_inputs(entry->graph, {token}, n_past, Lk);
    if (ggml_backend_graph_compute(ctx->backend, entry->graph) != GGML_STATUS_SUCCESS) return false;
    const bool ok = read_logits(entry->graph, logits, ctx->model.hp.vocab_size);
    ctx->t_compute += cohere_v2_ms_since(t0);
    ctx->n_steps += 1;
    return ok;
}

// 2. The cached graph with power-of-two key lengths from 64.
bool step_cached_graph(cohere_v2_context * ctx, int32_t token, int n_past, std::vector<float> & logits) {
    // The same strict bound by doubling: n_past 63 gives 64, 64 gives 128 and 200 gives 256, then
    // the cap.
    int c = 64;
    while (n_past >= c) c *= 2;
    const int Lk = std::min(c, cohere_v2_lmax(ctx));
    if (!ctx->cg_sched) {
        if (!cohere_v2_sched_room()) return false;
        ggml_backend_t list[2] = {ctx->backend, ctx->backend_cpu};
        const int n = ctx->backend == ctx->backend_cpu ? 1 : 2;
        ctx->cg_sched = ggml_backend_sched_new(list, nullptr, n, kGraphNodes, false, false);
        if (!ctx->cg_sched) return false;
        ctx->cg_arena.resize(ggml_graph_overhead_custom(kGraphNodes, false) + kGraphNodes * ggml_tensor_overhead());
    }
    if (!ctx->cg_graph || ctx->cg_lk != Lk || ctx->cg_gen != ctx->cross_gen) {
        // The old context must go before ggml_init lays a new one over the same cg_arena. The
        // arena belongs to the vector, so ggml_free leaves it in place.
        if (ctx->cg_ctx) ggml_free(ctx->cg_ctx);
        ggml_init_params p = {ctx->cg_arena.size(), ctx->cg_arena.data(), /*no_alloc =*/true};
        ctx->cg_ctx = ggml_init(p);
        ctx->cg_graph = ggml_new_graph_custom(ctx->cg_ctx, kGraphNodes, false);
        cohere_v2_build_step_graph(ctx, ctx->cg_ctx, ctx->cg_graph, 1, n_past, Lk);
        ggml_backend_sched_reset(ctx->cg_sched);
        if (!cohere_v2_graph_supported(ctx->cg_graph, ctx->backend, ctx->backend_cpu, "decoder-cached") ||
            !ggml_backend_sched_alloc_graph(ctx->cg_sched, ctx->cg_graph)) {
            std::fprintf(stderr, "%s: cached decoder graph alloc failed\n", kWho);
            // With cg_graph null, the next call rebuilds instead of running a graph that has no
            // memory.
            ggml_free(ctx->cg_ctx);
            ctx->cg_ctx = nullptr;
            ctx->cg_graph = nullptr;
            ctx->cg_lk = -1;
            return false;
        }
        ctx->cg_lk = Lk;
        ctx->cg_gen = ctx->cross_gen;
    }
    cohere_v2_step_inputs(ctx->cg_graph, {token}, n_past, Lk);
    if (core_sched_prof::compute(ctx->cg_sched, ctx->cg_graph, "decoder-cached", nullptr) != GGML_STATUS_SUCCESS) return false;
    return read_logits(ctx->cg_graph, logits, ctx->model.hp.vocab_size);
}

// 3. A graph per call.
bool step_per_call(cohere_v2_context * ctx, const std::vector<int32_t> & tokens, int n_past, std::vector<float> & logits) {
    const int n_tok = static_cast<int>(tokens.size());
    int64_t t = cohere_v2_now_ns();
    ggml_context * g = cohere_v2_graph_context(ctx);
    ggml_cgraph * gf = cohere_v2_new_graph(g);
    cohere_v2_build_step_graph(ctx, g, gf, n_tok, n_past, 0);
    ctx->t_build += cohere_v2_ms_since(t);
    t = cohere_v2_now_ns();
    if (!cohere_v2_alloc_graph(ctx, gf, "decoder")) {
        ggml_free(g);
        return false;
    }
    ctx->t_alloc += cohere_v2_ms_since(t);
    t = cohere_v2_now_ns();
    cohere_v2_step_inputs(gf, tokens, n_past, n_past + n_tok);
    ctx->t_inputs += cohere_v2_ms_since(t);
    t = cohere_v2_now_ns();
    if (core_sched_prof::compute(ctx->sched, gf, "decoder", nullptr) != GGML_STATUS_SUCCESS) {
        std::fprintf(stderr, "%s: %s compute failed\n", kWho, "decoder");
        ggml_free(g);
        return false;
    }
    ctx->t_compute += cohere_v2_ms_since(t);
    t = cohere_v2_now_ns();
    const bool ok = read_logits(gf, logits, ctx->model.hp.vocab_size);
    ctx->t_read += cohere_v2_ms_since(t);
    ctx->n_steps += 1;
    ggml_free(g);
    return ok;
}

}  // namespace

// Returns null on success, otherwise the reason for the log. The cached graph runs on ctx->backend
// alone, with no scheduler to move an op to the CPU, so one unsupported op rules it out. alloc
// belongs to the caller even when the reserve fails; build_bucket then frees it with the bucket.
const char * cohere_v2_reserve_cached_graph(cohere_v2_context * ctx, ggml_cgraph * graph, ggml_gallocr_t & alloc) {
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
        ggml_tensor * node = ggml_graph_node(graph, i);
        if (node->op == GGML_OP_NONE || ggml_backend_supports_op(ctx->backend, node)) continue;
        std::fprintf(stderr, "%s: step-graph cache off — op %s unsupported on %s; using sched path\n", kWho, ggml_op_desc(node),
                     ggml_backend_name(ctx->backend));
        return "backend cannot run every op (reported above)";
    }
    alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(ctx->backend));
    if (!alloc) return "gallocr alloc failed";
    if (!ggml_gallocr_reserve(alloc, graph)) return "gallocr reserve failed";
    return nullptr;
}

bool cohere_v2_step_cache(cohere_v2_context * ctx, const std::vector<int32_t> & tokens, int n_past, std::vector<float> & logits) {
    const int n_tok = static_cast<int>(tokens.size());
    if (n_tok < 1 || n_past < 0 || n_past + n_tok > cohere_v2_lmax(ctx) || !ctx->kv_k || ctx->cross_k.empty()) return false;
    if (n_tok == 1 && ctx->step_cache && step_bucketed(ctx, tokens[0], n_past, logits)) return true;
    // A failed bucket step falls through to here, but this result is final: a failure does not go
    // on to step_per_call. Calls with several tokens skip both caches, whose graphs are built for
    // a single token.
    if (n_tok == 1 && ctx->graph_cache) return step_cached_graph(ctx, tokens[0], n_past, logits);
    return step_per_call(ctx, tokens, n_past, logits);
}
