/*
 * Reads typed values out of a GGUF model file: scalars that keep their default when absent,
 * integer lists widened to 64 bits, paired arrays turned into character maps, and tensors copied
 * to host floats. The loader uses the key readers while the metadata is open, and the repack
 * filter and float reader once it turns to the weights.
 */
#include "model/keys.h"

#include <cstring>
#include <string_view>

#include "core/gguf_loader.h"
#include "ggml-backend.h"

namespace {

// Returns a temporary that callers use through c_str() within the same full expression, which
// keeps it alive for the call.
std::string prefixed(const char * suffix) { return std::string(kCohereV2Prefix) + suffix; }

}  // namespace

void cohere_v2_kv_u32(const gguf_context * g, const char * suffix, uint32_t & field) {
    field = core_gguf::kv_u32(g, prefixed(suffix).c_str(), field);
}

void cohere_v2_kv_f32(const gguf_context * g, const char * suffix, float & field) {
    field = core_gguf::kv_f32(g, prefixed(suffix).c_str(), field);
}

std::vector<int64_t> cohere_v2_kv_int_list(const gguf_context * g, const char * key) {
    std::vector<int64_t> out;
    const int64_t k = g && key ? gguf_find_key(g, key) : -1;
    if (k < 0 || gguf_get_kv_type(g, k) != GGUF_TYPE_ARRAY) return out;
    const size_t n = gguf_get_arr_n(g, k);
    const void * data = gguf_get_arr_data(g, k);
    // Each case reads at the file's own element width before widening, so an INT32 of -1 stays -1
    // and a UINT32 of 4294967295 stays positive.
    switch (gguf_get_arr_type(g, k)) {
        case GGUF_TYPE_UINT32:
            for (size_t i = 0; i < n; ++i) out.push_back(static_cast<const uint32_t *>(data)[i]);
            break;
        case GGUF_TYPE_INT32:
            for (size_t i = 0; i < n; ++i) out.push_back(static_cast<const int32_t *>(data)[i]);
            break;
        case GGUF_TYPE_UINT64:
            for (size_t i = 0; i < n; ++i) out.push_back(static_cast<int64_t>(static_cast<const uint64_t *>(data)[i]));
            break;
        case GGUF_TYPE_INT64:
            for (size_t i = 0; i < n; ++i) out.push_back(static_cast<const int64_t *>(data)[i]);
            break;
        default: break;
    }
    return out;
}

void cohere_v2_load_char_map(const gguf_context * g, const char * cp_suffix, const char * to_suffix,
                             std::unordered_map<uint32_t, std::string> & map) {
    // An absent code-point array reads as an empty list, which makes n zero and leaves the map
    // untouched.
    const auto cps = cohere_v2_kv_int_list(g, prefixed(cp_suffix).c_str());
    const auto tos = core_gguf::kv_str_array(g, prefixed(to_suffix).c_str());
    const size_t n = std::min(cps.size(), tos.size());
    for (size_t i = 0; i < n; ++i) map.emplace(static_cast<uint32_t>(cps[i]), tos[i]);
}

std::vector<float> cohere_v2_read_floats(const ggml_tensor * t) {
    const int64_t n = ggml_nelements(t);
    std::vector<float> out(static_cast<size_t>(n));
    if (t->type == GGML_TYPE_F32) {
        ggml_backend_tensor_get(t, out.data(), 0, n * sizeof(float));
        return out;
    }
    // Quantised types pack values in blocks, so the byte count comes from ggml_nbytes and not from
    // n. The get call also fetches data that sits in device memory.
    std::vector<uint8_t> raw(ggml_nbytes(t));
    ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
    const auto * traits = ggml_get_type_traits(t->type);
    if (traits && traits->to_float) traits->to_float(raw.data(), out.data(), n);
    return out;
}

// Block weights match by suffix, leading dot included: enc.blk.3.attn.q.weight passes,
// enc.blk.3.attn.q_norm.weight doesn't. conv.dw.weight is not listed; fold_batch_norm in the
// loader later reads and rewrites that tensor as plain floats.
bool cohere_v2_repack_filter(const char * name, void *) {
    if (!name) return false;
    const std::string_view n(name);
    if (n == "enc.pre.out.weight" || n == "enc.bridge.weight") return true;
    if (n.rfind("enc.blk.", 0) != 0 && n.rfind("dec.blk.", 0) != 0) return false;
    static constexpr std::string_view kSuffixes[] = {
        ".ff1.gate.weight", ".ff1.up.weight",     ".ff1.down.weight",  ".ff1.gate_up.weight", ".ff2.gate.weight",
        ".ff2.up.weight",   ".ff2.down.weight",   ".ff2.gate_up.weight", ".attn.q.weight",    ".attn.k.weight",
        ".attn.v.weight",   ".attn.qkv.weight",   ".attn.out.weight",  ".conv.pw1.weight",    ".conv.pw2.weight",
        ".attn_q.weight",   ".attn_k.weight",     ".attn_v.weight",    ".attn_qkv.weight",    ".attn_o.weight",
        ".cross_q.weight",  ".cross_k.weight",    ".cross_v.weight",   ".cross_o.weight",     ".ffn_gate.weight",
        ".ffn_up.weight",   ".ffn_down.weight",   ".ffn_gate_up.weight",
    };
    // The size test comes first so that the subtraction can't wrap below zero for a name shorter
    // than the suffix.
    for (std::string_view s : kSuffixes)
        if (n.size() > s.size() && n.substr(n.size() - s.size()) == s) return true;
    return false;
}
