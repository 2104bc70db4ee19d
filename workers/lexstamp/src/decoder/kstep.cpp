// K-step blocks: K greedy decoder steps chained in one graph, each step's
// argmax feeding the next, cached per 16-position key-length bucket.
#include <cstdio>
#include <limits>

#include "decoder/decoder.h"
#include "decoder/greedy.h"
#include "model/graph.h"

namespace {

constexpr const char * kWho = "cohere_v2";
constexpr int kGraphNodes = 32768;
constexpr int kWidth = 16;

// Resetting the entry leaves no stale handles behind, so an entry that was only partly built can
// be passed too.
void free_graph(cohere_v2_kstep_graph & k) {
    if (k.alloc) ggml_gallocr_free(k.alloc);
    if (k.ctx) ggml_free(k.ctx);
    k = cohere_v2_kstep_graph{};
}

bool build(cohere_v2_context * ctx, int p, int K, int Lk, cohere_v2_kstep_graph & out) {
    // Every failure in build goes through here, which frees what was made so far and clears
    // kstep_enabled. greedy tests that flag before each block, so a failed build is not tried
    // again at the next token.
    auto give_up = [&](const char * why) {
        std::fprintf(stderr, "%s: step-graph cache disabled at Lk=%d — %s; using the per-call path\n", kWho, Lk, why);
        free_graph(out);
        ctx->kstep_enabled = false;
        return false;
    };
    out.lk = Lk;
    // The arena holds only tensor and graph metadata, as the last field turns data allocation off;
    // the data is placed later through out.alloc.
    ggml_init_params ip = {ggml_graph_overhead_custom(kGraphNodes, false) + kGraphNodes * ggml_tensor_overhead(), nullptr, true};
    out.ctx = ggml_init(ip);
    if (!out.ctx) return give_up("arena init failed");
    ggml_context * g = out.ctx;
    out.graph = ggml_new_graph_custom(g, kGraphNodes, false);
    ggml_tensor * tok = cohere_v2_input(ggml_new_tensor_1d(g, GGML_TYPE_I32, 1), "tok0");
    for (int i = 0; i < K; ++i) {
        ggml_tensor * pos = ggml_new_tensor_1d(g, GGML_TYPE_I32, 1);
        ggml_format_name(pos, "pos_%d", i);
        ggml_set_input(pos);
        ggml_tensor * mask = ggml_new_tensor_2d(g, GGML_TYPE_F32, Lk, 1);
        ggml_format_name(mask, "mask_%d", i);
        ggml_set_input(mask);
        // Because Lk is above 0, the stack writes its cache rows at the pos input and ignores p +
        // i. Nothing in the graph depends on p, so it can be reused at any position that fits the
        // bucket.
        ggml_tensor * logits = cohere_v2_decoder_stack(ctx, g, out.graph, tok, pos, mask, 1, p + i, Lk, false);
        if (!logits) return give_up("graph build returned null");
        ggml_format_name(logits, "logits_%d", i);
        ggml_set_output(logits);
        tok = ggml_argmax(g, logits);
        ggml_format_name(tok, "tok_%d", i);
        ggml_set_output(tok);
        ggml_build_forward_expand(out.graph, tok);
    }
    if (const char * why = cohere_v2_reserve_cached_graph(ctx, out.graph, out.alloc)) return give_up(why);
    ctx->kstep_built += 1;
    std::fprintf(stderr, "%s: step-graph cache ACTIVE — built bucket Lk=%d (width=%d, %d built)\n", kWho, Lk, kWidth,
                 ctx->kstep_built);
    return true;
}

}  // namespace

bool cohere_v2_run_kstep(cohere_v2_context * ctx, int32_t t, int p, int K, cohere_v2_kstep_block & block) {
    // The graphs refer directly to the cross-attention tensors, which are rebuilt for each chunk.
    // A changed generation therefore makes every cached graph unusable.
    if (ctx->kstep_gen != ctx->cross_gen) {
        for (auto & k : ctx->kstep_graphs) free_graph(k);
        ctx->kstep_graphs.clear();
        ctx->kstep_gen = ctx->cross_gen;
    }
    // Rounds p + K up to a multiple of 16: p = 30 with K = 4 gives 48, and p = 28 gives 32. The
    // caller has checked p + K against Lmax, so the cap never cuts off a row the block needs.
    const int Lk = std::min((p + K + kWidth - 1) / kWidth * kWidth, cohere_v2_lmax(ctx));
    cohere_v2_kstep_graph * entry = nullptr;
    // The bucket alone is not enough for a match: a graph built with fewer than K steps has no
    // logits tensor for step K − 1 and is passed over.
    for (auto & k : ctx->kstep_graphs)
        if (k.lk == Lk && ggml_graph_n_nodes(k.graph) > 0 && ggml_graph_get_tensor(k.graph, ("logits_" + std::to_string(K - 1)).c_str()))
            entry = &k;
    if (!entry) {
        // Drops the graph built longest ago, not the one least recently used, to keep at most
        // four.
        while (ctx->kstep_graphs.size() >= 4) {
            free_graph(ctx->kstep_graphs.front());
            ctx->kstep_graphs.erase(ctx->kstep_graphs.begin());
        }
        cohere_v2_kstep_graph fresh;
        if (!build(ctx, p, K, Lk, fresh)) return false;
        ctx->kstep_graphs.push_back(fresh);
        // Taken after push_back, which may move the entries.
        entry = &ctx->kstep_graphs.back();
    }
    // Inputs can be set only after this call has placed the tensors. A failure here or in the
    // compute returns false but leaves k-step decoding on.
    if (!ggml_gallocr_alloc_graph(entry->alloc, entry->graph)) return false;
    ggml_backend_tensor_set(ggml_graph_get_tensor(entry->graph, "tok0"), &t, 0, sizeof t);
    for (int i = 0; i < K; ++i) {
        const int32_t pos = p + i;
        ggml_backend_tensor_set(ggml_graph_get_tensor(entry->graph, ("pos_" + std::to_string(i)).c_str()), &pos, 0, sizeof pos);
        // Each step has its own mask, hiding the rows after p + i. With p = 30, i = 1 and Lk = 48,
        // columns 32 to 47 are −∞, which also hides whatever older rows the cache still holds
        // there.
        const auto mask = cohere_v2_step_mask(1, p + i, Lk);
        ggml_backend_tensor_set(ggml_graph_get_tensor(entry->graph, ("mask_" + std::to_string(i)).c_str()), mask.data(), 0,
                                mask.size() * sizeof(float));
    }
    // Runs on the back end directly, without the scheduler, which is possible because the graph
    // was accepted only if all its nodes run there.
    if (ggml_backend_graph_compute(ctx->backend, entry->graph) != GGML_STATUS_SUCCESS) return false;
    const size_t V = ctx->model.hp.vocab_size;
    block.logits.assign(K, std::vector<float>(V));
    block.tokens.assign(K, 0);
    for (int i = 0; i < K; ++i) {
        ggml_backend_tensor_get(ggml_graph_get_tensor(entry->graph, ("logits_" + std::to_string(i)).c_str()), block.logits[i].data(), 0,
                                V * sizeof(float));
        ggml_backend_tensor_get(ggml_graph_get_tensor(entry->graph, ("tok_" + std::to_string(i)).c_str()), &block.tokens[i], 0,
                                sizeof(int32_t));
    }
    ctx->kstep_blocks += 1;
    return true;
}
