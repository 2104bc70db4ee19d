// The language-model decoder of the audio-language families: a causal
// transformer (grouped-query attention with rotary positions, RMS norms,
// gated feed-forward, optional per-head query and key norms) whose input rows
// are token embeddings, some of them replaced by audio embeddings.
//
// Every family of this kind names its decoder tensors the same way
// ("dec.token_embd.weight", "dec.blocks.%d.*", "dec.output_norm.weight"), so
// the binding, the gate/up packing and the view the graph builders read live
// here once. A family keeps a std::vector<DecoderBlock> in its weights and
// builds one DecoderView after loading.
//
// Shapes are innermost first (ggml order): H hidden width, I feed-forward
// width, V vocabulary, hd head size, nh query heads, nkv key/value heads.
#pragma once

#include <cstdint>
#include <vector>

#include "blocks/causal_lm.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "loader/tensor_types.h"
#include "transcribe.h"

namespace transcribe::audio_lm {

// The matrix types a model file may store a projection in.
using weights::matrix_types;

// One decoder layer.
struct DecoderBlock {
    ggml_tensor * norm_attn = nullptr;  // [H] F32
    ggml_tensor * norm_ffn = nullptr;   // [H] F32
    ggml_tensor * q = nullptr;          // [H, hd*nh]
    ggml_tensor * k = nullptr;          // [H, hd*nkv]
    ggml_tensor * v = nullptr;          // [H, hd*nkv]
    ggml_tensor * o = nullptr;          // [hd*nh, H]
    ggml_tensor * q_norm = nullptr;     // [hd] F32, or null
    ggml_tensor * k_norm = nullptr;     // [hd] F32, or null
    ggml_tensor * gate = nullptr;       // [H, I]
    ggml_tensor * up = nullptr;         // [H, I], the gate's type
    ggml_tensor * down = nullptr;       // [I, H]
    ggml_tensor * gate_up = nullptr;    // [H, 2I]: gate rows then up rows, made at load
};

// The decoder's hyper-parameters, as the families read them.
struct DecoderShape {
    int32_t n_layers = 0;
    int32_t hidden = 0;        // H
    int32_t intermediate = 0;  // I
    int32_t n_heads = 0;
    int32_t n_kv_heads = 0;
    int32_t head_dim = 0;
    int32_t vocab = 0;          // V
    int32_t max_positions = 0;  // rotary context length and context cap
    float rms_eps = 1e-6f;
    float rope_theta = 10000.0f;
    // Factors of decoders that scale their streams (1 and 0 leave a plain
    // decoder): on the input rows (token and audio embeddings), on the
    // attention scores (0: 1 / sqrt(head_dim)), on each layer's attention and
    // feed-forward outputs before the residual add, and on the logits.
    float embed_scale = 1.0f;
    float attn_scale = 0.0f;
    float residual_scale = 1.0f;
    float logits_scale = 1.0f;
};

// What the graph builders read: per-layer views with the packed gate/up, the
// block parameters, the embedding and the output head (the embedding itself
// when the model ties them).
struct DecoderView {
    ggml_tensor * token_embd = nullptr;   // [H, V]
    ggml_tensor * output_norm = nullptr;  // [H]
    ggml_tensor * output = nullptr;       // [H, V]
    std::vector<causal_lm::BlockView> blocks;
    causal_lm::BlockParams params;
    int32_t hidden = 0;
    int32_t vocab = 0;
    float embed_scale = 1.0f;   // on every input row
    float logits_scale = 1.0f;  // on the logits

    int32_t n_layers() const { return static_cast<int32_t>(blocks.size()); }
};

// `output` null means the head is the token embedding. `q8`: how the graphs
// multiply Q8_0 matrices (the plan's paths).
DecoderView make_view(const DecoderShape & shape, ggml_tensor * token_embd, ggml_tensor * output_norm,
                      ggml_tensor * output, const std::vector<DecoderBlock> & blocks, const products::Q8InPlace & q8);

// Binds "<layers>.<layer>.*" ("dec.blocks" unless a family names its
// layers otherwise) in the order norm_attn, norm_ffn, attn.q, attn.k, attn.v,
// attn.o, [attn.q_norm, attn.k_norm,] ffn.gate, ffn.up, ffn.down with the
// shared shape and type checks (their messages name `tag`). False at the
// first missing or malformed tensor.
bool bind_block(ggml_context * meta, const DecoderShape & shape, int32_t layer, bool qk_norm, const char * tag,
                DecoderBlock & block, const char * layers = "dec.blocks");

// Binds shape.n_layers blocks into `blocks` as bind_block does. With
// `gate_up_mismatch` (a printf format of (layer, gate type, up type)), a layer
// whose gate and up differ in type is refused with that message. The first
// failure gives TRANSCRIBE_STATUS_GGUF_LOAD_ERROR.
transcribe_status bind_blocks(ggml_context * meta, const DecoderShape & shape, bool qk_norm, const char * tag,
                              const char * gate_up_mismatch, std::vector<DecoderBlock> & blocks,
                              const char * layers = "dec.blocks");

// "dec.token_embd.weight" in any type, checked by its first two sizes only
// ([H, V]); the messages name `tag`.
transcribe_status bind_token_embd(ggml_context * meta, const DecoderShape & shape, const char * tag,
                                  ggml_tensor *& out);

// Packs every block's gate and up into gate_up at load (placed over
// the stored bytes where they are adjacent, else copied; always copied under
// TRANSCRIBE_NO_GATE_UP_ALIAS). The status of the packing; on failure the
// handles are freed.
transcribe_status pack_gate_up(ggml_backend_t backend, const DecoderShape & shape, std::vector<DecoderBlock> & blocks,
                               causal_lm::PackedGateUpHandles & handles, const char * tag);

}  // namespace transcribe::audio_lm
