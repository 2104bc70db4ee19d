// Tensor-name helpers of core_gguf: layer numbers, split predicates,
// formatted names and map lookups.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/gguf_loader.h"

namespace core_gguf {

namespace {

// The base-10 number right after `rest`'s start, when it is not negative and
// is followed by "."; else -1. No digits read as 0.
int layer_after(const char * rest) {
    char * end = nullptr;
    const long n = std::strtol(rest, &end, 10);
    // `end` stops at the first character that is no digit: "12.attn" gives 12, while "12attn"
    // gives -1.
    if (n < 0 || !end || *end != '.') return -1;
    return static_cast<int>(n);
}

}  // namespace

int blk_layer_of(const char * name) { return blk_layer_of_with_prefix(name, "blk."); }

// The prefix has to reach up to the number, its dot included: with "blk.", the name "blk.7.attn"
// gives 7.
int blk_layer_of_with_prefix(const char * name, const char * prefix) {
    if (!name || !prefix) return -1;
    const size_t n = std::strlen(prefix);
    if (std::strncmp(name, prefix, n) != 0) return -1;
    return layer_after(name + n);
}

// True means GPU. `user` points to an int, the number of leading layers for the GPU; null counts
// as 0. With 20, "blk.19." goes to the GPU and "blk.20." to the CPU.
bool is_gpu_tensor_blk(const char * name, void * user) {
    if (!name || std::strncmp(name, "blk.", 4) != 0) return true;
    const int n = user ? *static_cast<const int *>(user) : 0;
    const int layer = layer_after(name + 4);
    // A name without a layer number yields -1, which is below any count from 0 up, so it stays on
    // the GPU.
    return layer < n;
}

// Like is_gpu_tensor_blk, but `user` is a LayerPrefix, and without one every tensor goes to the
// GPU.
bool is_gpu_tensor_with_prefix(const char * name, void * user) {
    const auto * lp = static_cast<const LayerPrefix *>(user);
    if (!name || !lp || !lp->prefix) return true;
    const size_t n = std::strlen(lp->prefix);
    if (std::strncmp(name, lp->prefix, n) != 0) return true;
    const int layer = layer_after(name + n);
    if (layer < 0) return true;
    return layer < lp->n;
}

// The format must take exactly one int. A result longer than 255 characters is cut.
std::string format_layer_name(const char * format, int i) {
    char buf[256];
    std::snprintf(buf, sizeof buf, format, i);
    return buf;
}

std::string format_layer_name(const char * format, int i, int j) {
    char buf[256];
    std::snprintf(buf, sizeof buf, format, i, j);
    return buf;
}

ggml_tensor * try_get(const std::map<std::string, ggml_tensor *> & tensors, const char * name) {
    if (!name) return nullptr;
    auto it = tensors.find(name);
    return it == tensors.end() ? nullptr : it->second;
}

// Reports a missing tensor but still returns null, so the caller has to check.
ggml_tensor * require(const std::map<std::string, ggml_tensor *> & tensors, const char * name, const char * who) {
    ggml_tensor * t = try_get(tensors, name);
    if (!t) std::fprintf(stderr, "%s: required tensor '%s' not found in GGUF\n", who ? who : "core_gguf", name ? name : "");
    return t;
}

}  // namespace core_gguf
