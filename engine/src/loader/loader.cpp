/*
 * Opens a GGUF model file and reads its keys into plain C++ values. Loader::open fills the
 * contexts, the two identifying strings and the map of string keys; the free readers work on the
 * gguf context it holds, so a successful open comes first. They build up in layers: find_key
 * locates a key, the plain readers check its type and answer with a KvResult, and the required and
 * optional forms turn that answer into a status. The last two readers walk small key tables to
 * fill capability flags and a model's language lists.
 */
#include "loader/loader.h"

#include <filesystem>
#include <system_error>

#include "core/log.h"
#include "core/model.h"
#include "file_open.h"

namespace transcribe {

namespace {

// Key id and its scalar type, or -1 when the key is absent.
int64_t find_key(const gguf_context * ctx, const char * key) {
    // A null context or key counts as an absent key, so required readers refuse it and optional
    // ones fall back to their default.
    if (!ctx || !key) return -1;
    return gguf_find_key(ctx, key);
}

// The error_code overload gives false on a lookup error instead of throwing, so open reports such
// a path as not found.
bool path_exists(const char * path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::u8path(path), ec);
}

}  // namespace

Loader::~Loader() {
    if (gguf) gguf_free(gguf);
    if (meta) ggml_free(meta);
}

transcribe_status Loader::open(const char * file) {
    if (!file) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    path = file;
    if (!path_exists(file)) return TRANSCRIBE_STATUS_FILE_NOT_FOUND;
    // A Loader can be opened again: what the last file left is freed and cleared first, or the old
    // contexts would leak and emplace would keep old values.
    if (gguf) { gguf_free(gguf); gguf = nullptr; }
    if (meta) { ggml_free(meta); meta = nullptr; }
    kv.clear();
    architecture.clear();
    variant.clear();

    // With no_alloc set, ggml builds the tensor shapes and types in meta and leaves the payload
    // unread, so the stream can be closed as soon as the call returns.
    gguf_init_params gp = {/*no_alloc =*/true, /*ctx =*/&meta};
    FILE * f = file_open::fopen_regular(file);
    gguf = f ? gguf_init_from_file_ptr(f, gp) : nullptr;
    if (f) std::fclose(f);
    if (!gguf) {
        meta = nullptr;
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    // Only KV_READ will do here, whereas the variant below is refused only for a wrong type: when
    // absent, it stays the empty string set above. After either refusal the Loader still owns the
    // contexts.
    if (read_string_kv(gguf, "general.architecture", architecture) != KV_READ) {
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    if (read_string_kv(gguf, "stt.variant", variant) == KV_WRONG_TYPE) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;

    const int64_t n = gguf_get_n_kv(gguf);
    for (int64_t i = 0; i < n; ++i) {
        if (gguf_get_kv_type(gguf, i) != GGUF_TYPE_STRING) continue;
        kv.emplace(gguf_get_key(gguf, i), gguf_get_val_str(gguf, i));  // the first entry of a key wins
    }
    return TRANSCRIBE_STATUS_OK;
}

namespace {

// A scalar of the wanted type, read by `get` once its type is checked.
template <typename T, typename Get>
KvResult read_typed_kv(const gguf_context * ctx, const char * key, gguf_type want, Get get, T & out) {
    const int64_t id = find_key(ctx, key);
    if (id < 0) return KV_ABSENT;
    if (gguf_get_kv_type(ctx, id) != want) return KV_WRONG_TYPE;
    // Reached only after both checks, so a failed read leaves out alone. For a string, the
    // assignment copies the characters, so the value does not depend on the context's lifetime.
    out = get(ctx, id);
    return KV_READ;
}

}  // namespace

KvResult read_string_kv(const gguf_context * ctx, const char * key, std::string & out) {
    return read_typed_kv(ctx, key, GGUF_TYPE_STRING, gguf_get_val_str, out);
}

KvResult read_uint32_kv(const gguf_context * ctx, const char * key, uint32_t & out) {
    return read_typed_kv(ctx, key, GGUF_TYPE_UINT32, gguf_get_val_u32, out);
}

KvResult read_float32_kv(const gguf_context * ctx, const char * key, float & out) {
    return read_typed_kv(ctx, key, GGUF_TYPE_FLOAT32, gguf_get_val_f32, out);
}

KvResult read_bool_kv(const gguf_context * ctx, const char * key, bool & out) {
    return read_typed_kv(ctx, key, GGUF_TYPE_BOOL, gguf_get_val_bool, out);
}

KvResult read_int32_kv(const gguf_context * ctx, const char * key, int32_t & out) {
    return read_typed_kv(ctx, key, GGUF_TYPE_INT32, gguf_get_val_i32, out);
}

KvResult read_token_id_kv(const gguf_context * ctx, const char * key, int32_t & out) {
    const int64_t id = find_key(ctx, key);
    if (id < 0) return KV_ABSENT;
    switch (gguf_get_kv_type(ctx, id)) {
        case GGUF_TYPE_INT32: out = gguf_get_val_i32(ctx, id); return KV_READ;
        // An id above INT32_MAX comes out negative: 4294967295 becomes -1.
        case GGUF_TYPE_UINT32: out = static_cast<int32_t>(gguf_get_val_u32(ctx, id)); return KV_READ;
        default: return KV_WRONG_TYPE;
    }
}

KvResult read_string_array_kv(const gguf_context * ctx, const char * key, std::vector<std::string> & out) {
    const int64_t id = find_key(ctx, key);
    if (id < 0) return KV_ABSENT;
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(ctx, id) != GGUF_TYPE_STRING) {
        return KV_WRONG_TYPE;
    }
    const size_t n = gguf_get_arr_n(ctx, id);
    // The strings gather in a local vector, so a null element found halfway leaves the caller's
    // vector as it was.
    std::vector<std::string> v;
    v.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const char * s = gguf_get_arr_str(ctx, id, i);
        if (!s) return KV_WRONG_TYPE;
        v.emplace_back(s);
    }
    out = std::move(v);
    return KV_READ;
}

namespace {

// T has to be the C++ type that matches want, since the raw array data is read through a T pointer
// and copied in one piece.
template <typename T>
KvResult read_scalar_array(const gguf_context * ctx, const char * key, gguf_type want, std::vector<T> & out) {
    const int64_t id = find_key(ctx, key);
    if (id < 0) return KV_ABSENT;
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(ctx, id) != want) return KV_WRONG_TYPE;
    const size_t n = gguf_get_arr_n(ctx, id);
    // An empty array counts as read. It is settled before the null test, which could otherwise
    // take an empty array's missing data for a wrong type.
    if (n == 0) {
        out.clear();
        return KV_READ;
    }
    const T * data = static_cast<const T *>(gguf_get_arr_data(ctx, id));
    if (!data) return KV_WRONG_TYPE;
    out.assign(data, data + n);
    return KV_READ;
}

}  // namespace

KvResult read_int32_array_kv(const gguf_context * ctx, const char * key, std::vector<int32_t> & out) {
    return read_scalar_array(ctx, key, GGUF_TYPE_INT32, out);
}

KvResult read_float32_array_kv(const gguf_context * ctx, const char * key, std::vector<float> & out) {
    return read_scalar_array(ctx, key, GGUF_TYPE_FLOAT32, out);
}

namespace {

// The reader comes in as a function, so one body serves several types. A null name or key is
// logged as an empty string because %s must not receive a null pointer.
template <typename T, typename Reader>
transcribe_status required(const gguf_context * ctx, const char * key, const char * name, T & out, Reader read) {
    if (read(ctx, key, out) != KV_READ) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: required KV \"%s\" missing or wrong type", name ? name : "", key ? key : "");
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    return TRANSCRIBE_STATUS_OK;
}

template <typename T, typename Reader>
transcribe_status optional(const gguf_context * ctx, const char * key, const char * name, const T & def, T & out,
                           Reader read) {
    switch (read(ctx, key, out)) {
        case KV_READ: return TRANSCRIBE_STATUS_OK;
        case KV_ABSENT: out = def; return TRANSCRIBE_STATUS_OK;
        default:
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: optional KV \"%s\" has wrong type", name ? name : "", key ? key : "");
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
}

}  // namespace

transcribe_status read_required_u32_kv(const gguf_context * ctx, const char * key, const char * name, uint32_t & out) {
    return required(ctx, key, name, out, read_uint32_kv);
}
transcribe_status read_required_f32_kv(const gguf_context * ctx, const char * key, const char * name, float & out) {
    return required(ctx, key, name, out, read_float32_kv);
}
transcribe_status read_required_string_kv(const gguf_context * ctx, const char * key, const char * name,
                                          std::string & out) {
    return required(ctx, key, name, out, read_string_kv);
}
transcribe_status read_optional_bool_kv(const gguf_context * ctx, const char * key, const char * name, bool def,
                                        bool & out) {
    return optional(ctx, key, name, def, out, read_bool_kv);
}
transcribe_status read_optional_int32_kv(const gguf_context * ctx, const char * key, const char * name, int32_t def,
                                         int32_t & out) {
    return optional(ctx, key, name, def, out, read_int32_kv);
}
transcribe_status read_optional_string_kv(const gguf_context * ctx, const char * key, const char * name,
                                          const std::string & def, std::string & out) {
    return optional(ctx, key, name, def, out, read_string_kv);
}

// An absent key leaves its flag as the caller set it, so defaults belong in caps beforehand. The
// keys are read in table order: if lang_detect has a wrong type, translate may already have been
// changed while streaming is untouched.
transcribe_status read_capability_kv(const gguf_context * ctx, transcribe_capabilities & caps) {
    if (!ctx) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const struct {
        const char * key;
        bool * field;
    } keys[] = {
        {"stt.capability.translate", &caps.translate},
        {"stt.capability.lang_detect", &caps.lang_detect},
        {"stt.capability.streaming", &caps.streaming},
    };
    for (const auto & k : keys) {
        if (read_bool_kv(ctx, k.key, *k.field) == KV_WRONG_TYPE) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status read_languages_kv(const gguf_context * ctx, transcribe_model & model) {
    if (!ctx) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const struct {
        const char * key;
        void (transcribe_model::*set)(std::vector<std::string> &&);
    } lists[] = {
        {.key = "general.languages", .set = &transcribe_model::set_languages},
        {.key = "stt.translation.target_languages", .set = &transcribe_model::set_translate_target_languages},
        {.key = "stt.translation.pairs", .set = &transcribe_model::set_translation_pairs},
    };
    for (const auto & l : lists) {
        std::vector<std::string> v;
        switch (read_string_array_kv(ctx, l.key, v)) {
            // A list that is present but empty still reaches the setter, while an absent key
            // leaves the model's list as it was.
            case KV_READ: (model.*l.set)(std::move(v)); break;
            case KV_WRONG_TYPE: return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
            default: break;
        }
    }
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe
