// The single-sequence caches: the self-attention cache and the per-layer
// cross-attention keys and values of one chunk.
#include <cstdio>

#include "core/sched_prof.h"
#include "decoder/decoder.h"
#include "decoder/layers.h"
#include "model/graph.h"

namespace {

// The key projection's output width is head size times head count, so a width of 512 with heads of
// 64 gives 8.
int64_t cross_heads(const cohere_v2_context * ctx) {
    return ctx->model.dec.empty() ? 0 : ctx->model.dec[0].cross_k->ne[1] / ctx->model.hp.dec_head_dim;
}

}  // namespace

// Allocates the cache on the first call; later calls return at once because kv_k doubles as the
// "ready" mark. A failed allocation therefore resets both tensor pointers, so that the next call
// tries again.
bool cohere_v2_ensure_kv_cache(cohere_v2_context * ctx) {
    if (ctx->kv_k) return true;
    const auto & h = ctx->model.hp;
    ggml_init_params p = {2 * ggml_tensor_overhead() + 256, nullptr, /*no_alloc =*/true};
    ctx->kv_ctx = ggml_init(p);
    if (!ctx->kv_ctx) return false;
    const int64_t ne[4] = {h.dec_head_dim, cohere_v2_lmax(ctx), h.dec_n_kv_heads, h.dec_n_layers};
    ctx->kv_k = ggml_new_tensor(ctx->kv_ctx, GGML_TYPE_F16, 4, ne);
    ctx->kv_v = ggml_new_tensor(ctx->kv_ctx, GGML_TYPE_F16, 4, ne);
    ggml_set_name(ctx->kv_k, "self_k");
    ggml_set_name(ctx->kv_v, "self_v");
    ctx->kv_buf = ggml_backend_alloc_ctx_tensors(ctx->kv_ctx, ctx->backend);
    if (!ctx->kv_buf) {
        ggml_free(ctx->kv_ctx);
        ctx->kv_ctx = nullptr;
        ctx->kv_k = ctx->kv_v = nullptr;
        return false;
    }
    ggml_backend_buffer_clear(ctx->kv_buf, 0);
    return true;
}

// Replaces the cross-attention tensors with ones sized for T frames and fills them in one graph:
// the encoder output goes through the bridge once, then through the layers' key and value
// projections. enc must hold enc_d_model * T floats.
bool cohere_v2_prepare_cross(cohere_v2_context * ctx, const float * enc, int T) {
    const auto & m = ctx->model;
    const auto & h = m.hp;
    const int n_layers = static_cast<int>(m.dec.size());
    const int64_t hd = h.dec_head_dim, Hc = cross_heads(ctx);

    // 1. New tensors for T frames in one buffer.
    if (ctx->cross_buf) ggml_backend_buffer_free(ctx->cross_buf);
    if (ctx->cross_ctx) ggml_free(ctx->cross_ctx);
    ctx->cross_buf = nullptr;
    // The old pointers led into the context just freed.
    ctx->cross_k.assign(n_layers, nullptr);
    ctx->cross_v.assign(n_layers, nullptr);
    ggml_init_params p = {(2 * static_cast<size_t>(n_layers) + 1) * ggml_tensor_overhead(), nullptr, /*no_alloc =*/true};
    ctx->cross_ctx = ggml_init(p);
    if (!ctx->cross_ctx) return false;
    const ggml_type type = ctx->cross_f16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    for (int il = 0; il < n_layers; ++il) {
        ctx->cross_k[il] = ggml_new_tensor_3d(ctx->cross_ctx, type, hd, T, Hc);
        // Flash attention takes values laid out like the keys; the plain path multiplies by them
        // directly and needs frames first. The permute in the graph below must match this choice.
        ctx->cross_v[il] = ctx->flash ? ggml_new_tensor_3d(ctx->cross_ctx, type, hd, T, Hc)
                                      : ggml_new_tensor_3d(ctx->cross_ctx, type, T, hd, Hc);
    }
    ctx->cross_buf = ggml_backend_alloc_ctx_tensors(ctx->cross_ctx, ctx->backend);
    if (!ctx->cross_buf) return false;
    ctx->cross_len = T;
    // Advances as soon as the tensors have been replaced, even if the compute below fails, so a
    // changed number means that earlier tensor pointers are stale.
    ctx->cross_gen += 1;

    // 2. The "cross-kv" graph.
    ggml_context * g = cohere_v2_graph_context(ctx);
    ggml_cgraph * gf = cohere_v2_new_graph(g);
    ggml_tensor * in = cohere_v2_input(ggml_new_tensor_2d(g, GGML_TYPE_F32, h.enc_d_model, T), "enc");
    ggml_tensor * e = ggml_mul_mat(g, m.bridge, in);  // [Dd, T]
    for (int il = 0; il < n_layers; ++il) {
        const auto & L = m.dec[il];
        ggml_tensor * k = ggml_reshape_3d(g, ggml_mul_mat(g, L.cross_k, e), hd, Hc, T);
        k = cohere_v2_rms(g, k, L.cross_k_norm, h.dec_rms_norm_eps);
        // The copy also converts to half precision when cross_f16 is set.
        ggml_tensor * kc = ggml_cpy(g, ggml_permute(g, k, 0, 2, 1, 3), ctx->cross_k[il]);
        // Layers share the label, so the profile sums them in one row: 8 layers give "cross.k" a
        // count of 8.
        core_sched_prof::section(kc, "cross.k");
        ggml_build_forward_expand(gf, kc);
        ggml_tensor * v = ggml_reshape_3d(g, ggml_mul_mat(g, L.cross_v, e), hd, Hc, T);
        v = ctx->flash ? ggml_permute(g, v, 0, 2, 1, 3) : ggml_permute(g, v, 1, 2, 0, 3);
        ggml_tensor * vc = ggml_cpy(g, v, ctx->cross_v[il]);
        core_sched_prof::section(vc, "cross.v");
        ggml_build_forward_expand(gf, vc);
    }
    bool ok = cohere_v2_alloc_graph(ctx, gf, "cross-kv");
    if (ok) {
        ggml_backend_tensor_set(in, enc, 0, static_cast<size_t>(h.enc_d_model) * T * sizeof(float));
        if (core_sched_prof::compute(ctx->sched, gf, "cross-kv", nullptr) != GGML_STATUS_SUCCESS) {
            std::fprintf(stderr, "%s: %s compute failed\n", "cohere_v2", "cross-kv");
            ok = false;
        }
    }
    // Frees the graph's descriptors on success and failure alike; the results live in cross_buf
    // and outlast it.
    ggml_free(g);
    return ok;
}
