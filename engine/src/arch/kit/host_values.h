// The values of a loaded F32 tensor, copied back from its buffer to the
// host (for the tables a family derives at load).
#pragma once

#include <cstddef>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::kit {

inline std::vector<float> host_f32(const ggml_tensor * t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

}  // namespace transcribe::kit
