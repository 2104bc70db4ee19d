// What the audio-language families share for their decoder, a causal
// transformer language model (grouped-query attention with rotary positions,
// RMS norms, gated feed-forward): the KV cache, the prefill mask and chunk
// length, the decoder layer as a graph in five variants, and the packing of
// gate and up projections into one matrix.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ggml-backend.h"
#include "ggml.h"
#include "products/paths.h"
#include "transcribe.h"

namespace transcribe::causal_lm {


// K and V of every layer: n_layers * n_seq * n_ctx * W elements each
// (W = head_dim * n_kv_heads), layer by layer, sequence by sequence,
// position by position. Type F32 (0) or F16 (1).
struct KvCache {
    ggml_tensor * k = nullptr;
    ggml_tensor * v = nullptr;
    ggml_context * ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    int32_t n_ctx = 0;
    int32_t n_past = 0;
    int32_t n_aux = 0;
    int32_t n_seq = 1;

    void free();
};

struct BlockView {
    ggml_tensor * attn_norm_w = nullptr;  // [d]
    ggml_tensor * ffn_norm_w = nullptr;   // [d]
    ggml_tensor * wq = nullptr;           // [d, heads*hd]
    ggml_tensor * wk = nullptr;           // [d, kv*hd]
    ggml_tensor * wv = nullptr;           // [d, kv*hd]
    ggml_tensor * wo = nullptr;           // [heads*hd, d]
    ggml_tensor * q_norm_w = nullptr;     // [hd], optional
    ggml_tensor * k_norm_w = nullptr;     // [hd], optional
    ggml_tensor * gate_up_w = nullptr;    // [d, 2*ff]: gate rows, then up rows
    ggml_tensor * down_w = nullptr;       // [ff, d]
    ggml_tensor * ffn_extra_w = nullptr;  // [d], optional, after the feed-forward norm
};

struct BlockParams {
    int32_t n_heads = 1;
    int32_t n_kv_heads = 1;  // divides n_heads
    int32_t head_dim = 1;
    int32_t rope_n_ctx_orig = 0;
    float rms_eps = 1e-6f;
    float rope_base = 10000.0f;
    float attn_scale = 0.0f;      // attention score factor; 0: 1 / sqrt(head_dim)
    float residual_scale = 1.0f;  // factor on the attention and feed-forward outputs before each residual add
    products::Q8InPlace q8;       // how the layer multiplies Q8_0 weights (the model's choice at load)
};

constexpr uint32_t kPrefillFlash = 1u << 0;     // flash attention
constexpr uint32_t kPrefillLastOnly = 1u << 8;  // keep only the last position after attention

struct BlockOpts {
    uint32_t flags = 0;
    int32_t seq = 0;    // sequence slot written
    int32_t n_seq = 1;  // sequence slots per layer in the cache
};

struct GateUpEntry {
    ggml_tensor * gate = nullptr;  // [d, ff]
    ggml_tensor * up = nullptr;    // [d, ff]
    ggml_tensor ** out = nullptr;  // receives the packed [d, 2*ff] tensor
};

// Where pack_gate_up puts a packed matrix: over gate and up where they lie
// one after the other in one buffer (else copied), or always copied.
enum class GateUpPlacement { AliasWhereAdjacent, Copy };

struct PackedGateUpHandles {
    ggml_context * ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;  // copied tensors, or null when all were aliased

    void free();
};

bool kv_init(KvCache & cache, ggml_backend_t backend, int32_t n_ctx, int32_t w_a, int32_t w_b, int32_t n_layers,
             int type);
bool kv_init_batched(KvCache & cache, ggml_backend_t backend, int32_t n_ctx, int32_t w_a, int32_t w_b,
                     int32_t n_layers, int32_t n_seq, int type);
// Replaces a single-sequence cache by a longer one, keeping the first n_past
// positions of every layer and both counters. False when nothing changed.
bool kv_grow(KvCache & cache, ggml_backend_t backend, int32_t new_n_ctx, int32_t w_a, int32_t w_b, int32_t n_layers);

// A cache length from a few fixed sizes (1024, 2048, 4096, then multiples of
// 4096), never above the cap.
int32_t pick_kv_cache_context(int32_t need, int32_t cap);

// Row i of T_chunk rows (max_n_kv F16 values each): 0 in columns 0..n_past+i,
// -inf elsewhere. False (logged) for a bad geometry, nothing written.
bool fill_prefill_chunk_mask(ggml_fp16_t * mask, int32_t max_n_kv, int32_t T_chunk, int32_t n_past);

// Decoder layers. x [d, T] (batched: [d, B] or [d, T, B]) -> same shape;
// prefill with kPrefillLastOnly -> [d, 1]. Null (logged) when the cache
// cannot hold the positions asked for, and for the batched forms without flash.
ggml_tensor * block_prefill(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x, const BlockView & w,
                            const BlockParams & p, const KvCache & cache, int32_t layer, int32_t T,
                            ggml_tensor * mask, ggml_tensor * positions, const BlockOpts & opts);
ggml_tensor * block_step(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x, const BlockView & w,
                         const BlockParams & p, const KvCache & cache, int32_t layer, int32_t n_kv, ggml_tensor * mask,
                         ggml_tensor * positions, ggml_tensor * rows, bool flash);
ggml_tensor * block_step_n(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x, const BlockView & w,
                           const BlockParams & p, const KvCache & cache, int32_t layer, int32_t T, int32_t n_kv,
                           ggml_tensor * mask, ggml_tensor * positions, ggml_tensor * rows, bool flash);
ggml_tensor * block_step_batched(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x, const BlockView & w,
                                 const BlockParams & p, const KvCache & cache, int32_t layer, int32_t n_kv, int32_t B,
                                 ggml_tensor * mask, ggml_tensor * positions, ggml_tensor * rows, bool flash);
ggml_tensor * block_prefill_batched(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x, const BlockView & w,
                                    const BlockParams & p, const KvCache & cache, int32_t layer, int32_t T, int32_t B,
                                    ggml_tensor * mask, ggml_tensor * positions, ggml_tensor * rows, bool flash);

// Packs each entry's gate and up into one [d, 2*ff] tensor, placed over the
// existing weights when they lie one after the other and `placement` allows
// it, else copied into a new buffer. Returns OK, GGUF_LOAD_ERROR (bad
// arguments or entries), OUT_OF_MEMORY, or BACKEND_ERROR when a packed tensor
// cannot be placed.
transcribe_status pack_gate_up(ggml_backend_t backend, int32_t d, int32_t ff, GateUpEntry * entries, size_t n_entries,
                 PackedGateUpHandles & handles, const char * log_name, GateUpPlacement placement);

}  // namespace transcribe::causal_lm
