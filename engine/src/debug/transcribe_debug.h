// Tensor dumps for comparing intermediate values with a reference.
//
// With TRANSCRIBE_DUMP_DIR set (read once per process), each dump writes
// <dir>/<prefixed name>.f32 (raw float32 values, ne[0] fastest) and
// <dir>/<prefixed name>.json (name, optional stage, shape outermost first,
// dtype, layout, min, max, mean, source). Problems are warnings on standard
// error; a dump never fails the caller.
#pragma once

#include <cstdint>

#include "ggml.h"

namespace transcribe::debug {

void init();
bool enabled();

// The innermost pushed prefix is put directly before every dump name.
void push_name_prefix(const char * text);
void pop_name_prefix();

// Marks the tensor as a graph output while dumps are enabled, so that its
// values survive the computation; returns it.
ggml_tensor * mark_tensor_for_dump(ggml_tensor * tensor);

void dump_tensor(const char * name, const ggml_tensor * tensor, const char * stage);
void dump_host_f32(const char * name, const float * data, int64_t n_elem, const int64_t * shape, int32_t n_shape,
                   const char * stage);

// Per-block and sub-block dumps are not offered.
bool dump_all_blocks_requested();
const char * dump_sub_blocks_spec();

}  // namespace transcribe::debug
