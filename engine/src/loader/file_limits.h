// Checks of the numbers a model file gives that size what the loader builds.
// A model file is outside input: a count or size that no real model has is
// refused as a damaged file before anything is sized from it.
#pragma once

#include <cstdint>
#include <string>

#include "gguf.h"
#include "transcribe.h"

namespace transcribe {

// The most layers or blocks one stack of any model may have.
inline constexpr int64_t k_max_layer_count = 4096;

// A layer or block count read from the file, checked where it is read: a
// count that is negative, above the file's tensor count (every layer has at
// least one tensor) or above k_max_layer_count marks a damaged file. Logs
// "<name>: <key> = <count> ..." and gives GGUF_LOAD_ERROR; OK otherwise.
transcribe_status check_layer_count(const gguf_context * ctx, const char * name, const std::string & key,
                                    int64_t count);

// A size derived from the file's settings (a product or sum of them),
// computed in 64 bits: a result outside 0..INT32_MAX marks a damaged file.
// Logs "<name>: <what> = <value> ..." and gives GGUF_LOAD_ERROR; else stores
// the value in `out` and gives OK.
transcribe_status checked_size(const char * name, const char * what, int64_t value, int32_t & out);

}  // namespace transcribe
