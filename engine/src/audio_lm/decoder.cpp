/*
 * Turns the decoder tensors of a loaded ggml context into the view that graph builders read.
 * Binding looks tensors up by name and checks them, packing then fills each block's gate_up from
 * its bound gate and up, and make_view finally copies the pointers and hyper-parameters out. That
 * order matters: the view is a snapshot, so a gate_up filled after make_view would stay null in
 * it. Blocks and view hold plain tensor pointers and own no tensor memory.
 */
#include "audio_lm/decoder.h"

#include <cstdio>

#include "audio_lm/load_keys.h"
#include "blocks/switches.h"
#include "loader/tensor_lookup.h"
#include "loader/tensor_types.h"
#include "loader/weights.h"

namespace transcribe::audio_lm {

DecoderView make_view(const DecoderShape & shape, ggml_tensor * token_embd, ggml_tensor * output_norm,
                      ggml_tensor * output, const std::vector<DecoderBlock> & blocks, const products::Q8InPlace & q8) {
    DecoderView v;
    v.token_embd = token_embd;
    v.output_norm = output_norm;
    v.output = output ? output : token_embd;
    v.hidden = shape.hidden;
    v.vocab = shape.vocab;
    v.params.n_heads = shape.n_heads;
    v.params.n_kv_heads = shape.n_kv_heads;
    v.params.head_dim = shape.head_dim;
    v.params.rope_n_ctx_orig = shape.max_positions;
    v.params.rms_eps = shape.rms_eps;
    v.params.rope_base = shape.rope_theta;
    v.params.attn_scale = shape.attn_scale;
    v.params.residual_scale = shape.residual_scale;
    v.params.q8 = q8;
    v.embed_scale = shape.embed_scale;
    v.logits_scale = shape.logits_scale;
    v.blocks.reserve(blocks.size());
    for (const DecoderBlock & b : blocks) {
        causal_lm::BlockView w;
        w.attn_norm_w = b.norm_attn;
        w.ffn_norm_w = b.norm_ffn;
        w.wq = b.q;
        w.wk = b.k;
        w.wv = b.v;
        w.wo = b.o;
        w.q_norm_w = b.q_norm;
        w.k_norm_w = b.k_norm;
        // Only the packed tensor reaches the view; the separate gate and up pointers stay behind
        // in the block.
        w.gate_up_w = b.gate_up;
        w.down_w = b.down;
        v.blocks.push_back(w);
    }
    return v;
}

bool bind_block(ggml_context * meta, const DecoderShape & shape, int32_t layer, bool qk_norm, const char * tag,
                DecoderBlock & b, const char * layers) {
    const auto & f32 = weights::f32_types();
    const int64_t H = shape.hidden, I = shape.intermediate, hd = shape.head_dim;
    // The head widths need not add up to H: with hd 128, 16 query heads and 8 key/value heads,
    // q_out is 2048 and kv_out 1024, whatever H is. The o projection maps q_out back to H.
    const int64_t q_out = hd * shape.n_heads, kv_out = hd * shape.n_kv_heads;
    char name[128];
    weights::TensorLookup find{meta, tag};
    auto get = [&](ggml_tensor *& slot, const char * leaf, const std::vector<ggml_type> & types,
                   const std::vector<int64_t> & ne) {
        // After the first failed lookup the remaining calls do nothing, so later slots keep their
        // null and the result reports that first failure.
        if (!find.ok) return;
        std::snprintf(name, sizeof name, "%s.%d.%s", layers, layer, leaf);
        find(slot, name, types, ne);
    };
    const auto & m = matrix_types();
    get(b.norm_attn, "norm_attn.weight", f32, {H});
    get(b.norm_ffn, "norm_ffn.weight", f32, {H});
    get(b.q, "attn.q.weight", m, {H, q_out});
    get(b.k, "attn.k.weight", m, {H, kv_out});
    get(b.v, "attn.v.weight", m, {H, kv_out});
    get(b.o, "attn.o.weight", m, {q_out, H});
    // Without these norms both slots stay null, and make_view passes the nulls on.
    if (qk_norm) {
        get(b.q_norm, "attn.q_norm.weight", f32, {hd});
        get(b.k_norm, "attn.k_norm.weight", f32, {hd});
    }
    get(b.gate, "ffn.gate.weight", m, {H, I});
    get(b.up, "ffn.up.weight", m, {H, I});
    get(b.down, "ffn.down.weight", m, {I, H});
    return find.ok;
}

transcribe_status bind_blocks(ggml_context * meta, const DecoderShape & shape, bool qk_norm, const char * tag,
                              const char * gate_up_mismatch, std::vector<DecoderBlock> & blocks, const char * layers) {
    // Replaces all earlier entries with null-filled blocks, so pointers into the old contents must
    // not be kept across a rebind.
    blocks.assign(static_cast<size_t>(shape.n_layers), DecoderBlock{});
    for (int32_t i = 0; i < shape.n_layers; ++i) {
        DecoderBlock & b = blocks[static_cast<size_t>(i)];
        if (!bind_block(meta, shape, i, qk_norm, tag, b, layers)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        // Runs after a successful bind, so gate and up are both non-null here. A null format skips
        // the comparison and accepts differing types.
        if (gate_up_mismatch && b.gate->type != b.up->type) {
            return load_fail(gate_up_mismatch, i, static_cast<int>(b.gate->type), static_cast<int>(b.up->type));
        }
    }
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status bind_token_embd(ggml_context * meta, const DecoderShape & shape, const char * tag,
                                  ggml_tensor *& out) {
    out = ggml_get_tensor(meta, "dec.token_embd.weight");
    if (!out) return load_fail("%s: missing tensor \"dec.token_embd.weight\"", tag);
    const int64_t want[2] = {shape.hidden, shape.vocab};
    for (int dim = 0; dim < 2; ++dim) {
        // ne[0] is the row width and ne[1] the row count, so a transposed table fails at dim 0
        // unless H equals V. On a mismatch `out` still points at the rejected tensor.
        if (out->ne[dim] != want[dim]) {
            return load_fail("%s: dec.token_embd.weight ne[%d]=%lld, expected %lld", tag, dim,
                             static_cast<long long>(out->ne[dim]), static_cast<long long>(want[dim]));
        }
    }
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status pack_gate_up(ggml_backend_t backend, const DecoderShape & shape, std::vector<DecoderBlock> & blocks,
                               causal_lm::PackedGateUpHandles & handles, const char * tag) {
    std::vector<causal_lm::GateUpEntry> entries;
    entries.reserve(blocks.size());
    // Each entry carries the address of the block's own gate_up slot, through which the packing
    // delivers its result; `blocks` must not be resized while those addresses are in use.
    for (DecoderBlock & b : blocks) entries.push_back({b.gate, b.up, &b.gate_up});
    return causal_lm::pack_gate_up(backend, shape.hidden, shape.intermediate, entries.data(), entries.size(), handles,
                                   tag, blocks::read_gate_up_placement());
}

}  // namespace transcribe::audio_lm
