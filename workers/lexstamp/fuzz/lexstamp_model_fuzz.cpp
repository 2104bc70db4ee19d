// Fuzzes the worker's model loading on the CPU: the metadata view and every
// typed key reader on every key, then the whole load of a model file (keys,
// vocabulary, shapes, weight placement).
#include <cstdint>
#include <string>

#include "cohere_v2.h"
#include "core/gguf_loader.h"
#include "fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    FuzzFile file(data, size);
    if (gguf_context * g = core_gguf::open_metadata(file.path.c_str())) {
        const int64_t n = gguf_get_n_kv(g);
        for (int64_t i = 0; i < n; ++i) {
            const char * key = gguf_get_key(g, i);
            core_gguf::kv_u32(g, key, 0);
            core_gguf::kv_i32(g, key, 0);
            core_gguf::kv_f32(g, key, 0.0f);
            core_gguf::kv_bool(g, key, false);
            core_gguf::kv_str(g, key, "");
            core_gguf::kv_str_array(g, key);
            core_gguf::kv_f32_array(g, key);
        }
        core_gguf::free_metadata(g);
    }
    cohere_v2_context_params params = cohere_v2_context_default_params();
    params.use_gpu = false;
    params.n_threads = 1;
    cohere_v2_free(cohere_v2_init_from_file(file.path.c_str(), &params));
    return 0;
}
