// Readers of the model file's keys (prefix "cohere_transcribe_v2."), tables
// and small tensors, and the filter of the CPU repack load.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "ggml.h"
#include "gguf.h"

inline constexpr const char * kCohereV2Prefix = "cohere_transcribe_v2.";

// Overwrite the field only with a value found in the file (any integer type,
// kept as its low 32 bits; FLOAT32 or FLOAT64).
void cohere_v2_kv_u32(const gguf_context * g, const char * suffix, uint32_t & field);
void cohere_v2_kv_f32(const gguf_context * g, const char * suffix, float & field);
// An ARRAY of UINT32, INT32, UINT64 or INT64 (full key), widened to 64 bits;
// anything else gives an empty list.
std::vector<int64_t> cohere_v2_kv_int_list(const gguf_context * g, const char * key);
// Inserts code point i -> text i for every i below the shorter of the two
// arrays, keeping an existing entry.
void cohere_v2_load_char_map(const gguf_context * g, const char * cp_suffix, const char * to_suffix,
                             std::unordered_map<uint32_t, std::string> & map);
// The tensor's values as floats (converted from its stored type).
std::vector<float> cohere_v2_read_floats(const ggml_tensor * t);
// Weights the CPU repack load may place in the repack buffer type.
bool cohere_v2_repack_filter(const char * name, void * user);
