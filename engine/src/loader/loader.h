// One open GGUF model file and the typed readers of its keys.
//
// ggml's own getters abort on a type mismatch; every reader here checks the
// key's type first, so a model file with wrong key types gives a status.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"
#include "transcribe.h"

struct transcribe_model;

namespace transcribe {

class Loader {
public:
    Loader() = default;
    ~Loader();
    Loader(const Loader &) = delete;
    Loader & operator=(const Loader &) = delete;

    // Opens the file without tensor data: null path 1, missing file 3,
    // unreadable GGUF 4, "general.architecture" absent or not a string 4,
    // "stt.variant" present but not a string 4.
    transcribe_status open(const char * path);

    // Hands the tensor-metadata context to the caller (who then frees it with
    // ggml_free); an architecture keeps it as its weights context.
    ggml_context * take_meta() {
        ggml_context * m = meta;
        meta = nullptr;
        return m;
    }

    std::string path;
    std::string architecture;               // "general.architecture"
    std::string variant;                    // "stt.variant" or empty
    std::map<std::string, std::string> kv;  // every string-typed key
    gguf_context * gguf = nullptr;          // owned
    ggml_context * meta = nullptr;          // owned: the file's tensors, shapes and types only, no data
};

// Result of the plain readers.
enum KvResult : int {
    KV_ABSENT = 0,     // the key is absent
    KV_READ = 1,       // the value was read
    KV_WRONG_TYPE = 2  // present with another type; the output is untouched
};

KvResult read_string_kv(const gguf_context * ctx, const char * key, std::string & out);
KvResult read_uint32_kv(const gguf_context * ctx, const char * key, uint32_t & out);
KvResult read_float32_kv(const gguf_context * ctx, const char * key, float & out);
KvResult read_bool_kv(const gguf_context * ctx, const char * key, bool & out);
KvResult read_int32_kv(const gguf_context * ctx, const char * key, int32_t & out);
// INT32 or UINT32, stored as int32.
KvResult read_token_id_kv(const gguf_context * ctx, const char * key, int32_t & out);
// ARRAY of STRING; replaces the vector.
KvResult read_string_array_kv(const gguf_context * ctx, const char * key, std::vector<std::string> & out);
// ARRAY of INT32; replaces the vector.
KvResult read_int32_array_kv(const gguf_context * ctx, const char * key, std::vector<int32_t> & out);
// ARRAY of FLOAT32; replaces the vector.
KvResult read_float32_array_kv(const gguf_context * ctx, const char * key, std::vector<float> & out);

// Required keys: absent or wrong type logs
// "%s: required KV \"%s\" missing or wrong type" (name, key) and gives GGUF_LOAD_ERROR.
transcribe_status read_required_u32_kv(const gguf_context * ctx, const char * key, const char * name, uint32_t & out);
transcribe_status read_required_f32_kv(const gguf_context * ctx, const char * key, const char * name, float & out);
transcribe_status read_required_string_kv(const gguf_context * ctx, const char * key, const char * name,
                                          std::string & out);

// Optional keys: absent stores the default and gives OK; wrong type logs
// "%s: optional KV \"%s\" has wrong type" and gives GGUF_LOAD_ERROR.
transcribe_status read_optional_bool_kv(const gguf_context * ctx, const char * key, const char * name, bool def,
                                        bool & out);
transcribe_status read_optional_int32_kv(const gguf_context * ctx, const char * key, const char * name, int32_t def,
                                         int32_t & out);
transcribe_status read_optional_string_kv(const gguf_context * ctx, const char * key, const char * name,
                                          const std::string & def, std::string & out);

// "stt.capability.translate", ".lang_detect", ".streaming" into the flags; a
// key that is not BOOL gives 4 at once. Null context 1.
transcribe_status read_capability_kv(const gguf_context * ctx, transcribe_capabilities & caps);

// "general.languages", "stt.translation.target_languages",
// "stt.translation.pairs" into the model's lists; wrong type 4. Null context 1.
transcribe_status read_languages_kv(const gguf_context * ctx, transcribe_model & model);

}  // namespace transcribe
