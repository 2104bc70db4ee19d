// Typed readers of GGUF metadata keys.
#include <cstdio>

#include <sys/stat.h>

#include "core/gguf_internal.h"
#include "core/gguf_loader.h"
#include "file_open.h"

namespace core_gguf {

// Opens the path once and takes both the size and the metadata from that same open file, so the
// two cannot come from different files if the path is replaced meanwhile. Returns null when
// opening, fstat or parsing fails. The caller owns the returned context.
gguf_context * detail::read_gguf(const char * path, gguf_init_params params, uint64_t * size) {
    FILE * f = file_open::fopen_regular(path);
    // This return leaves `*size` unwritten, so callers set it beforehand.
    if (!f) return nullptr;
    struct stat st {};
    gguf_context * g = ::fstat(::fileno(f), &st) == 0 ? gguf_init_from_file_ptr(f, params) : nullptr;
    std::fclose(f);
    if (size) *size = static_cast<uint64_t>(st.st_size);
    return g;
}

// Passes no ggml context, so only the key table and tensor table are read and no tensor objects
// are made. The result goes back through free_metadata.
gguf_context * open_metadata(const char * path) {
    gguf_init_params p = {/*no_alloc =*/true, /*ctx =*/nullptr};
    gguf_context * ctx = detail::read_gguf(path, p);
    if (!ctx) std::fprintf(stderr, "core_gguf: failed to open '%s' for metadata read\n", path ? path : "");
    return ctx;
}

void free_metadata(gguf_context * ctx) {
    if (ctx) gguf_free(ctx);
}

namespace {

// Folds a null context, a null key and an absent key into one negative result, which lets each
// reader below fall back with a single test.
int64_t find(const gguf_context * ctx, const char * key) {
    if (!ctx || !key) return -1;
    return gguf_find_key(ctx, key);
}

}  // namespace

// Reads an integer of any stored width and converts it modulo 2^32, without a range check. A
// stored INT8 of -1 gives 4294967295, and a UINT64 of 4294967301 gives 5. Other types, such as
// floats and strings, give the fallback.
uint32_t kv_u32(const gguf_context * ctx, const char * key, uint32_t fallback) {
    const int64_t k = find(ctx, key);
    if (k < 0) return fallback;
    switch (gguf_get_kv_type(ctx, k)) {
        case GGUF_TYPE_UINT8: return gguf_get_val_u8(ctx, k);
        case GGUF_TYPE_INT8: return static_cast<uint32_t>(static_cast<int32_t>(gguf_get_val_i8(ctx, k)));
        case GGUF_TYPE_UINT16: return gguf_get_val_u16(ctx, k);
        case GGUF_TYPE_INT16: return static_cast<uint32_t>(static_cast<int32_t>(gguf_get_val_i16(ctx, k)));
        case GGUF_TYPE_UINT32: return gguf_get_val_u32(ctx, k);
        case GGUF_TYPE_INT32: return static_cast<uint32_t>(gguf_get_val_i32(ctx, k));
        case GGUF_TYPE_UINT64: return static_cast<uint32_t>(gguf_get_val_u64(ctx, k));
        case GGUF_TYPE_INT64: return static_cast<uint32_t>(static_cast<uint64_t>(gguf_get_val_i64(ctx, k)));
        default: return fallback;
    }
}

// Accepts 32-bit and 64-bit integers; a key stored as an 8-bit or 16-bit type gives the fallback
// here, though kv_u32 reads it.
int32_t kv_i32(const gguf_context * ctx, const char * key, int32_t fallback) {
    const int64_t k = find(ctx, key);
    if (k < 0) return fallback;
    switch (gguf_get_kv_type(ctx, k)) {
        case GGUF_TYPE_UINT32: return static_cast<int32_t>(gguf_get_val_u32(ctx, k));
        case GGUF_TYPE_INT32: return gguf_get_val_i32(ctx, k);
        case GGUF_TYPE_UINT64: return static_cast<int32_t>(gguf_get_val_u64(ctx, k));
        case GGUF_TYPE_INT64: return static_cast<int32_t>(gguf_get_val_i64(ctx, k));
        default: return fallback;
    }
}

// Integer values are not converted: a key stored as the integer 1 gives the fallback, not 1.0.
float kv_f32(const gguf_context * ctx, const char * key, float fallback) {
    const int64_t k = find(ctx, key);
    if (k < 0) return fallback;
    switch (gguf_get_kv_type(ctx, k)) {
        case GGUF_TYPE_FLOAT32: return gguf_get_val_f32(ctx, k);
        case GGUF_TYPE_FLOAT64: return static_cast<float>(gguf_get_val_f64(ctx, k));
        default: return fallback;
    }
}

bool kv_bool(const gguf_context * ctx, const char * key, bool fallback) {
    const int64_t k = find(ctx, key);
    if (k < 0 || gguf_get_kv_type(ctx, k) != GGUF_TYPE_BOOL) return fallback;
    return gguf_get_val_bool(ctx, k);
}

// The value is copied into the returned string, so it outlives the context. A null fallback counts
// as an empty string.
std::string kv_str(const gguf_context * ctx, const char * key, const char * fallback) {
    const int64_t k = find(ctx, key);
    if (k < 0 || gguf_get_kv_type(ctx, k) != GGUF_TYPE_STRING) return fallback ? fallback : "";
    return gguf_get_val_str(ctx, k);
}

// An absent key, a non-array and an array of another element type all give an empty vector, the
// same as a stored empty array.
std::vector<std::string> kv_str_array(const gguf_context * ctx, const char * key) {
    std::vector<std::string> out;
    const int64_t k = find(ctx, key);
    if (k < 0 || gguf_get_kv_type(ctx, k) != GGUF_TYPE_ARRAY || gguf_get_arr_type(ctx, k) != GGUF_TYPE_STRING)
        return out;
    const size_t n = gguf_get_arr_n(ctx, k);
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) out.emplace_back(gguf_get_arr_str(ctx, k, i));
    return out;
}

// Copies the elements out, so the result stays valid after the context is freed. FLOAT64 arrays
// are not converted and give an empty vector.
std::vector<float> kv_f32_array(const gguf_context * ctx, const char * key) {
    const int64_t k = find(ctx, key);
    if (k < 0 || gguf_get_kv_type(ctx, k) != GGUF_TYPE_ARRAY || gguf_get_arr_type(ctx, k) != GGUF_TYPE_FLOAT32)
        return {};
    const size_t n = gguf_get_arr_n(ctx, k);
    const auto * data = static_cast<const float *>(gguf_get_arr_data(ctx, k));
    return std::vector<float>(data, data + n);
}

}  // namespace core_gguf
