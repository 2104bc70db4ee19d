// Weight placement: memory-mapped from the model file where the primary
// device can use the file's bytes in place, copied into a device buffer
// otherwise; tensor lookup with type and shape checks.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "backend/transcribe_backend.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "transcribe.h"

namespace transcribe {

// A read-only mapping of a whole file.
struct MappedFile {
    void * map = nullptr;
    size_t length = 0;

    MappedFile() = default;
    ~MappedFile() { reset(); }
    MappedFile(const MappedFile &) = delete;
    MappedFile & operator=(const MappedFile &) = delete;

    static bool supported();
    // Drops an earlier mapping, then maps `path`; on failure `reason` (when
    // given) receives why.
    bool open(const char * path, std::string * reason = nullptr);
    void reset();
};

namespace load_common {

// The weight memory of one model.
struct WeightStorage {
    MappedFile file;
    ggml_backend_buffer_t mapped_buffer = nullptr;
    ggml_backend_buffer_t copied_buffer = nullptr;

    WeightStorage() = default;
    ~WeightStorage() { reset(); }
    WeightStorage(const WeightStorage &) = delete;
    WeightStorage & operator=(const WeightStorage &) = delete;

    // Frees both buffers (safely), then unmaps the file.
    void reset();
    bool is_mapped(const ggml_tensor * tensor) const;
};

// A pointwise-convolution weight the model keeps at `ref`.
struct ConvPwF32Slot {
    ggml_tensor ** ref = nullptr;
    ggml_tensor * tensor = nullptr;
};

// allocate_weights, then stream_tensor_data.
transcribe_status load_weights(const char * path, const gguf_context * gguf, ggml_context * weights,
                               const BackendPlan & plan, const transcribe_model_load_params * params,
                               const char * name, WeightStorage & storage);
transcribe_status allocate_weights(const char * path, const gguf_context * gguf, ggml_context * weights,
                                   const BackendPlan & plan, const transcribe_model_load_params * params,
                                   const char * name, WeightStorage & storage);
transcribe_status allocate_copied_weights(ggml_context * weights, const BackendPlan & plan, const char * name,
                                          WeightStorage & storage);
transcribe_status stream_tensor_data(const char * path, const gguf_context * gguf, ggml_context * weights,
                                     const char * name, WeightStorage & storage);

// On a CPU primary, gives each F16 pointwise-convolution weight an F32 twin
// in a new context and buffer that the caller then owns.
transcribe_status promote_conv_pw_f16_to_f32_on_cpu(const BackendPlan & plan, std::vector<ConvPwF32Slot> & slots,
                                                    const char * name, ggml_context ** out_ctx,
                                                    ggml_backend_buffer_t * out_buffer);

// Reads one F32 tensor from the file: OK when read; INVALID_ARGUMENT when it
// is absent (no message); NOT_IMPLEMENTED when it is not F32;
// GGUF_LOAD_ERROR when its size is not the expected one or the file cannot
// be read.
transcribe_status read_f32_tensor_checked(const gguf_context * gguf, const char * path, const char * tensor_name,
                                          size_t expected_elements, const char * name, std::vector<float> & out);

}  // namespace load_common

namespace weights {

// The tensor `name` of the context when its type is one of `types` and its
// dimensions (ne[0] first, 1 to 4 values) match, with every further
// dimension 1; otherwise null with a message logged as TRANSCRIBE_LOG_ERROR.
ggml_tensor * find_tensor(ggml_context * ctx, const char * tensor_name, const std::vector<ggml_type> & types,
                          const std::vector<int64_t> & expected_ne, const char * name);

}  // namespace weights

}  // namespace transcribe
