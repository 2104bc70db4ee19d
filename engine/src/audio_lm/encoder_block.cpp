/*
 * Fills one encoder layer's tensor pointers by looking each one up by name in the loaded weights.
 * A table pairs every slot of the block with its name suffix, accepted types and expected extents,
 * and one loop walks it in order. The loop stops at the first lookup that fails, so a false result
 * can leave the block partly filled.
 */
#include "audio_lm/encoder_block.h"

#include <cstdio>
#include <vector>

#include "audio_lm/decoder.h"
#include "loader/tensor_types.h"
#include "loader/weights.h"

namespace transcribe::audio_lm {

bool bind_encoder_block(ggml_context * meta, int32_t layer, int64_t d, int64_t f, bool key_bias, const char * tag,
                        EncoderBlock & b) {
    const auto & f32 = weights::f32_types();
    const std::vector<ggml_type> & mat = matrix_types();
    struct Entry {
        ggml_tensor ** slot;  // null: not stored by this family
        const char * leaf;
        const std::vector<ggml_type> & types;
        std::vector<int64_t> ne;
    };
    // Matrix extents put the input width first, so fc1 is {d, f} and its bias has the output width
    // f.
    const Entry entries[] = {
        {&b.norm_attn_w, "norm_attn.weight", f32, {d}}, {&b.norm_attn_b, "norm_attn.bias", f32, {d}},
        {&b.q_w, "attn.q.weight", mat, {d, d}},         {&b.q_b, "attn.q.bias", f32, {d}},
        {&b.k_w, "attn.k.weight", mat, {d, d}},         {key_bias ? &b.k_b : nullptr, "attn.k.bias", f32, {d}},
        {&b.v_w, "attn.v.weight", mat, {d, d}},         {&b.v_b, "attn.v.bias", f32, {d}},
        {&b.out_w, "attn.out.weight", mat, {d, d}},     {&b.out_b, "attn.out.bias", f32, {d}},
        {&b.norm_ffn_w, "norm_ffn.weight", f32, {d}},   {&b.norm_ffn_b, "norm_ffn.bias", f32, {d}},
        {&b.fc1_w, "ffn.fc1.weight", mat, {d, f}},      {&b.fc1_b, "ffn.fc1.bias", f32, {f}},
        {&b.fc2_w, "ffn.fc2.weight", mat, {f, d}},      {&b.fc2_b, "ffn.fc2.bias", f32, {d}},
    };
    char name[128];
    for (const Entry & e : entries) {
        // The slot of a key bias the family lacks is skipped, not cleared: b.k_b keeps the value
        // it had.
        if (!e.slot) continue;
        // Layer 3 with leaf "attn.q.weight" gives "enc.blocks.3.attn.q.weight".
        std::snprintf(name, sizeof name, "enc.blocks.%d.%s", layer, e.leaf);
        *e.slot = weights::find_tensor(meta, name, e.types, e.ne, tag);
        if (!*e.slot) return false;
    }
    return true;
}

}  // namespace transcribe::audio_lm
