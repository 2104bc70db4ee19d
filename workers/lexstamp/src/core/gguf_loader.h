// core_gguf: the only code of the worker that opens a GGUF file.
//
// Metadata: typed key readers over a metadata-only view of the file (no
// tensor data is read). Every reader returns the caller's default for an
// absent key or a type it does not accept; none fails.
//
// Weights: loaders that describe every tensor of the file in a ggml context
// (no data), place the tensors in back-end buffers and fill them from the
// file. The plain load maps the file copy-on-write and uses it in place on
// the CPU back end, makes the mapping a device buffer on a device that can
// address host memory, and otherwise allocates one buffer and copies (from a
// read-only mapping, or with plain reads when mapping fails). The repack
// load places matrix weights in the CPU's repacking buffer type; the split
// and fit loads place tensors on a GPU and the CPU back end in chunked
// buffers. Every loader returns true on success; on failure it has released
// what it made, `ctx` is null and `tensors` is empty. Diagnostics go to
// standard error, each line prefixed with the caller's component name and
// ": " ("core_gguf" when the name is null).
//
// Environment: BRENVOX_GGUF_MMAP starting with "0" turns the two mapping
// paths off; BRENVOX_GGUF_PRELOAD and BRENVOX_MLOCK (set, non-empty, not
// starting with "0") touch every page of a mapping, or lock it in memory;
// BRENVOX_GGUF_NO_FIT (set at all) keeps a GPU load from moving tensors to
// the CPU; BRENVOX_GGUF_MAX_ALLOC_CHUNK sets the largest buffer of a split
// load (default 1.5 GiB); BRENVOX_GGUF_REPACK starting with "0", "N" or "n"
// turns repacking off; BRENVOX_GGUF_EXTRA_BUFT names the extra buffer type
// used for repacking (default "CPU_REPACK", read once per process).
//
// Threads: loaders run on the caller's thread; two loads may run at once on
// different WeightLoad objects. The two process-wide registries (mapped
// files, chunk siblings) each have their own lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"

namespace core_gguf {

// The result of a weight load, owned by the caller. Destroying it destroys
// the map and the list only; buffers and context are released with
// free_weights (or by an owner that took them over).
struct WeightLoad {
    ggml_context * ctx = nullptr;               // one description per loaded tensor, no data
    ggml_backend_buffer_t buf = nullptr;        // primary buffer
    ggml_backend_buffer_t buf2 = nullptr;       // CPU side of a split load, default side of a repack load
    std::vector<ggml_backend_buffer_t> extra;   // further chunks of a split load (owned through buf/buf2)
    std::map<std::string, ggml_tensor *> tensors;
};

// Usage codes a policy returns per tensor name: 0 leave unmarked, 1 weight,
// 2 matrix weight (a two-dimensional, non-view weight becomes a repack
// candidate; anything else becomes a plain weight).
using UsageCallback = int (*)(const char * name, void * user);
struct WeightUsagePolicy {
    UsageCallback callback = nullptr;
    void * user = nullptr;
};

// Usage marks kept in the tensor's flag word (bits ggml leaves unused).
inline constexpr int32_t kMatrixWeightMark = 0x20;
inline constexpr int32_t kWeightMark = 0x40;

using TensorPredicate = bool (*)(const char * name, void * user);

// ---- metadata

gguf_context * open_metadata(const char * path);
void free_metadata(gguf_context * ctx);
// Any integer type (8 to 64 bits, signed or not), kept as its low 32 bits.
uint32_t kv_u32(const gguf_context * ctx, const char * key, uint32_t fallback);
// 32- or 64-bit integers only, converted to 32 bits.
int32_t kv_i32(const gguf_context * ctx, const char * key, int32_t fallback);
// FLOAT32, or FLOAT64 rounded to float.
float kv_f32(const gguf_context * ctx, const char * key, float fallback);
bool kv_bool(const gguf_context * ctx, const char * key, bool fallback);
// STRING; else the fallback, or "" when the fallback is null.
std::string kv_str(const gguf_context * ctx, const char * key, const char * fallback);
std::vector<std::string> kv_str_array(const gguf_context * ctx, const char * key);
std::vector<float> kv_f32_array(const gguf_context * ctx, const char * key);

// ---- weights

bool load_weights_filtered(const char * path, ggml_backend_t backend, TensorPredicate predicate, void * user,
                           const char * name, WeightLoad & load, WeightUsagePolicy policy = {});
// Every tensor onto one back end; on a GPU back end the tensors it cannot
// run stay in CPU memory, and the whole load is owned by `buf`.
bool load_weights(const char * path, ggml_backend_t backend, const char * name, WeightLoad & load,
                  WeightUsagePolicy policy = {});
bool load_weights_split(const char * path, ggml_backend_t gpu, ggml_backend_t cpu, TensorPredicate is_gpu,
                        void * user, const char * name, WeightLoad & load, WeightUsagePolicy policy = {});
bool load_weights_fit(const char * path, ggml_backend_t gpu, ggml_backend_t cpu, const char * name,
                      WeightLoad & load, int * cpu_count, WeightUsagePolicy policy = {});
bool load_weights_repack(const char * path, ggml_backend_t backend, TensorPredicate filter, void * user,
                         const char * name, WeightLoad & load, int * repacked_count);
// Whether the extra buffer type repacks a two-dimensional tensor of this type and shape.
bool repack_buft_accepts(ggml_type type, int64_t ne0, int64_t ne1);

void apply_weight_usage(ggml_tensor * tensor, WeightUsagePolicy policy);
// Frees a weight buffer with its siblings and its file mapping; nulls the handle.
void release_weight_buffer(ggml_backend_buffer_t & buffer);
void free_weights(WeightLoad & load);
void mmap_advise_random(ggml_backend_buffer_t buffer);

// ---- names

// n of "blk.<n>.…", else -1.
int blk_layer_of(const char * name);
int blk_layer_of_with_prefix(const char * name, const char * prefix);
// Split-load predicates keeping the first n layers on the GPU: user data is
// an int n, or a LayerPrefix.
bool is_gpu_tensor_blk(const char * name, void * user);
struct LayerPrefix {
    const char * prefix;
    int n;
};
bool is_gpu_tensor_with_prefix(const char * name, void * user);
std::string format_layer_name(const char * format, int i);
std::string format_layer_name(const char * format, int i, int j);
ggml_tensor * try_get(const std::map<std::string, ggml_tensor *> & tensors, const char * name);
ggml_tensor * require(const std::map<std::string, ggml_tensor *> & tensors, const char * name, const char * who);

namespace testing {
// Makes every file mapping of the loaders fail (to reach the read fallback).
void fail_mappings(bool fail);
}  // namespace testing

}  // namespace core_gguf
