/*
 * Adds the nodes for the norms, rotary positions, projections and feed-forward of a decoder layer
 * to a ggml graph; nothing is computed at this point, and the fused or separate weight layout is
 * chosen by which layer tensors are set.
 */
#include "decoder/layers.h"

#include "model/graph.h"

ggml_tensor * cohere_v2_rms(ggml_context * g, ggml_tensor * x, ggml_tensor * w, float eps) {
    ggml_tensor * y = ggml_rms_norm(g, x, eps);
    return w ? ggml_mul(g, y, w) : y;
}

ggml_tensor * cohere_v2_rope(ggml_context * g, ggml_tensor * x, ggml_tensor * pos, int head_dim, float theta) {
    return ggml_rope_ext(g, x, pos, nullptr, head_dim, GGML_ROPE_TYPE_NEOX, 0, theta, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
}

void cohere_v2_self_qkv(ggml_context * g, const cohere_v2_dec_layer & L, ggml_tensor * h, int64_t n, int64_t hd, int64_t H,
                        int64_t Hkv, ggml_tensor *& q, ggml_tensor *& k, ggml_tensor *& v) {
    if (L.attn_qkv) {
        ggml_tensor * qkv = ggml_mul_mat(g, L.attn_qkv, h);
        const size_t es = ggml_element_size(qkv);
        q = ggml_view_2d(g, qkv, H * hd, n, qkv->nb[1], 0);
        // A fused row holds Q, then K, then V. With H = 8, Hkv = 2 and hd = 64, Q takes values
        // 0–511, K 512–639 and V 640–767.
        k = ggml_view_2d(g, qkv, Hkv * hd, n, qkv->nb[1], static_cast<size_t>(H * hd) * es);
        v = ggml_view_2d(g, qkv, Hkv * hd, n, qkv->nb[1], static_cast<size_t>((H + Hkv) * hd) * es);
        // The views skip over each other's values, and callers reshape them, which ggml allows
        // only on contiguous tensors.
        q = ggml_cont(g, q);
        k = ggml_cont(g, k);
        v = ggml_cont(g, v);
    } else {
        q = ggml_mul_mat(g, L.attn_q, h);
        k = ggml_mul_mat(g, L.attn_k, h);
        v = ggml_mul_mat(g, L.attn_v, h);
    }
}

ggml_tensor * cohere_v2_dec_ffn(ggml_context * g, const cohere_v2_dec_layer & L, ggml_tensor * h) {
    ggml_tensor * act;
    if (L.ffn_gate_up) {
        // ggml_swiglu splits the row in half and multiplies SiLU of the first half by the second.
        act = ggml_swiglu(g, cohere_v2_matmul(g, L.ffn_gate_up, h));
    } else {
        act = ggml_mul(g, ggml_silu(g, cohere_v2_matmul(g, L.ffn_gate, h)), cohere_v2_matmul(g, L.ffn_up, h));
    }
    return cohere_v2_matmul(g, L.ffn_down, act);
}
