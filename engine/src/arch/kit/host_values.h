// The values of a loaded F32 tensor, copied back from its buffer to the
// host (for the tables a family derives at load), and the front end's
// stored F32 tables read from the file into host memory.
#pragma once

#include <cstddef>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "loader/loader.h"
#include "loader/tagged_keys.h"
#include "loader/weights.h"
#include "transcribe.h"

namespace transcribe::kit {

inline std::vector<float> host_f32(const ggml_tensor * t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// One F32 table of exactly `count` values the file may leave out: absent
// gives an empty `out` and OK; one of another size or type, or a file that
// cannot be read, is TRANSCRIBE_STATUS_GGUF_LOAD_ERROR (the reader names why
// in `tag`'s words).
inline transcribe_status read_optional_f32_table(const Loader & loader, const char * tag, const char * name,
                                                 size_t count, std::vector<float> & out) {
    const transcribe_status st =
        load_common::read_f32_tensor_checked(loader.gguf, loader.path.c_str(), name, count, tag, out);
    if (st == TRANSCRIBE_STATUS_INVALID_ARGUMENT) {
        out.clear();
        return TRANSCRIBE_STATUS_OK;
    }
    return st == TRANSCRIBE_STATUS_OK ? st : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

// The same for a table the file must hold: absent logs
// "<tag>: missing tensor "<name>"" and is TRANSCRIBE_STATUS_GGUF_LOAD_ERROR.
inline transcribe_status read_required_f32_table(const Loader & loader, const char * tag, const char * name,
                                                 size_t count, std::vector<float> & out) {
    const transcribe_status st =
        load_common::read_f32_tensor_checked(loader.gguf, loader.path.c_str(), name, count, tag, out);
    if (st == TRANSCRIBE_STATUS_INVALID_ARGUMENT) return tagged_keys::fail("%s: missing tensor \"%s\"", tag, name);
    return st == TRANSCRIBE_STATUS_OK ? st : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace transcribe::kit
