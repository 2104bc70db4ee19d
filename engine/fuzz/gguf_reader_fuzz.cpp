// Fuzzes the GGUF path: opening, every typed key reader on every key, tensor
// lookup and weight placement (mapped and copied) on the CPU.
#include <cstdint>
#include <vector>

#include "backend/transcribe_backend.h"
#include "core/model.h"
#include "engine_fuzz.h"
#include "loader/loader.h"
#include "loader/weights.h"
#include "transcribe.h"

using namespace transcribe;

// Puts the input through loading in stages: first the whole load entry point, then the key
// readers, the tensor readers and weight placement one by one, with their results dropped. The key
// and tensor stages share one Loader, while placement opens the file again for each mode. An input
// the Loader refuses returns early, so the later stages see only files that open.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    quiet_log();
    FuzzFile file(data, size);
    load_and_free(file.path);

    Loader loader;
    if (loader.open(file.path.c_str()) != TRANSCRIBE_STATUS_OK) return 0;
    const int64_t n = gguf_get_n_kv(loader.gguf);
    for (int64_t i = 0; i < n; ++i) {
        const char * key = gguf_get_key(loader.gguf, i);
        std::string s;
        uint32_t u;
        float f;
        int32_t id;
        bool b;
        std::vector<std::string> strs;
        std::vector<int32_t> ints;
        std::vector<float> floats;
        // The key's stored type is not looked at first, so each key also goes through the readers
        // meant for other types.
        read_string_kv(loader.gguf, key, s);
        read_uint32_kv(loader.gguf, key, u);
        read_float32_kv(loader.gguf, key, f);
        read_token_id_kv(loader.gguf, key, id);
        read_bool_kv(loader.gguf, key, b);
        read_string_array_kv(loader.gguf, key, strs);
        read_int32_array_kv(loader.gguf, key, ints);
        read_float32_array_kv(loader.gguf, key, floats);
    }
    transcribe_model m;
    read_capability_kv(loader.gguf, m.caps);
    read_languages_kv(loader.gguf, m);

    for (ggml_tensor * t = ggml_get_first_tensor(loader.meta); t; t = ggml_get_next_tensor(loader.meta, t)) {
        weights::find_tensor(loader.meta, ggml_get_name(t), {t->type}, {t->ne[0], t->ne[1]}, "fuzz");
        std::vector<float> v;
        load_common::read_f32_tensor_checked(loader.gguf, file.path.c_str(), ggml_get_name(t), 0, "fuzz", v);
    }

    // Static, so the CPU back end is set up once and kept for later inputs; while primary is null,
    // the next input tries again.
    static BackendPlan plan;
    if (!plan.primary && load_common::init_backends(TRANSCRIBE_BACKEND_CPU, nullptr, "fuzz", plan) != 0) return 0;
    for (bool no_mmap : {false, true}) {
        Loader l;
        if (l.open(file.path.c_str()) != TRANSCRIBE_STATUS_OK) return 0;
        transcribe_model_load_params p;
        transcribe_model_load_params_init(&p);
        p.no_mmap = no_mmap;
        // Declared after l, so it is destroyed before the Loader whose contexts it was filled
        // from.
        load_common::WeightStorage storage;
        load_common::load_weights(file.path.c_str(), l.gguf, l.meta, plan, &p, "fuzz", storage);
    }
    return 0;
}
