/*
 * Builds the nodes of scaled dot-product attention and of the tensors that feed it. `cache_heads`
 * reads one layer of a flat cache as separate heads without copying, in the axis order the two
 * attention functions take for keys and values. Both then use either ggml's flash attention or an
 * explicit product, softmax and product, and both end with the heads of a query joined into one
 * row.
 */
#include "blocks/heads_attention.h"

#include <cmath>

#include "blocks/graph_util.h"
#include "blocks/one_query_attention.h"
#include "ggml-backend.h"

namespace transcribe::blocks {

namespace {

// Whether t (or the tensor it views) lies in host memory the CPU computes on.
bool in_host_memory(const ggml_tensor * t) {
    // A view is judged by the tensor it looks into. A tensor that this graph has yet to compute
    // normally has no buffer at build time and so counts as not in host memory.
    const ggml_tensor * base = t->view_src ? t->view_src : t;
    return base->buffer && ggml_backend_buffer_is_host(base->buffer) && base->data;
}

}  // namespace

ggml_tensor * input(ggml_context * ctx, ggml_type type, const char * name, int64_t n0, int64_t n1, int64_t n2,
                    int64_t n3) {
    ggml_tensor * t = ggml_new_tensor_4d(ctx, type, n0, n1, n2, n3);
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

ggml_tensor * cache_heads(ggml_context * ctx, ggml_tensor * cache, int64_t hd, int64_t H, int64_t n, int64_t rows,
                          int64_t B, int32_t layer) {
    const size_t es = ggml_element_size(cache);
    const size_t row = static_cast<size_t>(hd * H) * es;
    const size_t slab = row * static_cast<size_t>(rows);
    // Positions are a row apart and heads hd values apart, so the view swaps these two axes by
    // strides alone. For F16 with hd = 64, H = 8, rows = 100, B = 2 and layer 3: a row is 1024
    // bytes, a slab 102400, and the view starts at 614400.
    return ggml_view_4d(ctx, cache, hd, n, H, B, row, static_cast<size_t>(hd) * es, slab,
                        slab * static_cast<size_t>(B) * static_cast<size_t>(layer));
}

ggml_tensor * attend_heads(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, ggml_tensor * mask,
                           bool flash) {
    const int64_t hd = q->ne[0], n_q = q->ne[1], H = q->ne[2], B = q->ne[3];
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    ggml_tensor * out;  // [hd, H, n_q, B]
    if (flash) {
        out = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);
        ggml_prec_set_acc(out, GGML_PREC_F32);
    } else {
        ggml_tensor * kq = matmul(ctx, k, q);  // [n_kv, n_q, H, B]
        kq = ggml_soft_max_ext(ctx, kq, mask, scale, 0.0f);
        // `ggml_mul_mat` sums over the first axis of both operands, so n_kv must come first here.
        // The copy is needed because it does not accept a transposed first operand.
        ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [n_kv, hd, H, B]
        out = ggml_cont(ctx, ggml_permute(ctx, matmul(ctx, vt, kq), 0, 2, 1, 3));
    }
    return ggml_reshape_3d(ctx, out, hd * H, n_q, B);
}

ggml_tensor * attend_padded_heads(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v,
                                  ggml_tensor * mask, int32_t hd, int32_t hd_pad, bool flash, bool one_query) {
    // Taken from hd, not hd_pad: the zeros add nothing to a dot product. Heads of 36 padded to 64
    // keep 1/6 instead of 1/8.
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    const int64_t n_q = q->ne[1];
    const int64_t H = q->ne[2];
    const int64_t B = q->ne[3];
    if (hd_pad > hd) {
        q = ggml_pad(ctx, q, hd_pad - hd, 0, 0, 0);
        k = ggml_pad(ctx, k, hd_pad - hd, 0, 0, 0);
        v = ggml_pad(ctx, v, hd_pad - hd, 0, 0, 0);
    }
    ggml_tensor * out;  // [hd_pad, H, n_q, B]
    // All conditions are tested while the graph is built; if one fails, the flash or explicit path
    // below gives the attention instead.
    if (one_query && flash && !mask && hd_pad == hd && in_host_memory(k) && in_host_memory(v) &&
        one_query_attention_fits(q, k, v)) {
        out = one_query_attention(ctx, q, k, v, scale);
    } else if (flash) {
        out = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);
    } else {
        ggml_tensor * kq = ggml_mul_mat(ctx, k, q);  // [n_kv, n_q, H, B]
        kq = ggml_soft_max_ext(ctx, kq, mask, scale, 0.0f);
        ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [n_kv, hd_pad, H, B]
        ggml_tensor * kqv = ggml_mul_mat(ctx, vt, kq);                        // [hd_pad, n_q, H, B]
        out = ggml_permute(ctx, kqv, 0, 2, 1, 3);
    }
    // Keeps the padded strides and narrows only the first axis, which leaves gaps between the
    // heads. The `ggml_cont` below closes them, as the reshape needs contiguous data.
    if (hd_pad > hd) out = ggml_view_4d(ctx, out, hd, H, n_q, B, out->nb[1], out->nb[2], out->nb[3], 0);
    out = ggml_cont(ctx, out);
    return ggml_reshape_3d(ctx, out, hd * H, n_q, B);
}

}  // namespace transcribe::blocks
