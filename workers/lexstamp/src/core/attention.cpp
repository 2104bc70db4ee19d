/*
 * Adds scaled-dot-product attention to a ggml graph, either as one fused node or as separate
 * multiply, softmax and multiply nodes, both ending in the same result shape. A process-wide
 * setting is combined with the caller's flag on each call. Nothing is computed here; the nodes run
 * when the graph does.
 */
#include "core/attention.h"

#include <cstdlib>
#include <string_view>

#include "core/env_switch.h"

namespace core_attention {

namespace {

// follow_flash leaves the choice to each call's `flash` argument; the other two override it.
enum class Form { follow_flash, fused, eager };

Form form() {
    static const Form f = [] {
        const char * v = std::getenv("BRENVOX_CORE_ATTN_EAGER_F32");
        if (!v || !*v) return Form::follow_flash;
        return std::string_view(v) == "0" ? Form::fused : Form::eager;
    }();
    return f;
}

}  // namespace

bool kv_read_f32() {
    static const bool on = core_env::on("BRENVOX_KV_READ_F32");
    return on;
}

ggml_tensor * attend(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, ggml_tensor * causal_mask,
                     float scale, bool flash, int64_t Lk) {
    GGML_ASSERT(!causal_mask || causal_mask->ne[0] == Lk);
    const Form f = form();
    const bool fused = f == Form::fused || (f == Form::follow_flash && flash);
    if (fused) {
        if (k->type != GGML_TYPE_F16) k = ggml_cast(ctx, k, GGML_TYPE_F16);
        if (v->type != GGML_TYPE_F16) v = ggml_cast(ctx, v, GGML_TYPE_F16);
        ggml_tensor * mask = causal_mask;
        if (mask && mask->type != GGML_TYPE_F16) mask = ggml_cast(ctx, mask, GGML_TYPE_F16);
        ggml_tensor * out = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);
        ggml_prec_set_acc(out, GGML_PREC_F32);
        return out;  // [head_dim, n_heads, n_tok]
    }
    // ggml_mul_mat repeats k across query heads: with 8 query heads and 2 key heads, heads 0 to 3
    // read key head 0.
    ggml_tensor * scores = ggml_mul_mat(ctx, k, q);  // [Lk, n_tok, n_heads]
    ggml_prec_set_acc(scores, GGML_PREC_F32);
    scores = ggml_soft_max_ext(ctx, scores, causal_mask, scale, 0.0f);
    // ggml_mul_mat refuses a transposed first operand, so the permuted view is made contiguous
    // first.
    ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [Lk, head_dim, n_kv]
    ggml_tensor * out = ggml_mul_mat(ctx, vt, scores);                    // [head_dim, n_tok, n_heads]
    return ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));            // [head_dim, n_heads, n_tok]
}

}  // namespace core_attention
