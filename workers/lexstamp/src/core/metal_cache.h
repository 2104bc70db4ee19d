// Process-wide settings of the worker's compute back end:
// - core_metal_cache::apply: a once-per-process check, run before a Metal
//   device is created, that keeps the Metal back end from opening an
//   oversized compiled-pipeline archive (largest "*.archive" in the cache
//   folder above BRENVOX_METAL_PIPELINE_CACHE_MAX_MB, default 64 MiB, 0 = no
//   cap) by setting GGML_METAL_PIPELINE_CACHE_DISABLE=1.
// - the stored GPU preference (a back-end name and a device ordinal), which
//   nothing in the worker sets;
// - cohere_v2_matmul_f32, read once before main from
//   BRENVOX_COHERE_V2_MATMUL_F32 (set, non-empty, not exactly "0").
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace core_metal_cache {

// True when this process skips the pipeline archive because of the cap;
// later calls return the first call's verdict without further work.
bool apply();
// Size of the largest archive in the cache folder (0 when none); its path
// through `path` when given.
int64_t largest_archive(std::string * path);
// GGML_METAL_PIPELINE_CACHE, else HOME + "/Library/Caches/ggml-metal", else "".
std::string cache_dir();

namespace testing {
// Forgets the first call's verdict so that a test can run the check again.
void reset();
}  // namespace testing

}  // namespace core_metal_cache

namespace brenvox_gpu_pref {
std::mutex & pref_mutex();
char * pref_storage();  // 64 bytes, NUL-terminated
}  // namespace brenvox_gpu_pref

int32_t & brenvox_gpu_device_pref_storage();
std::string preferred_gpu_backend();

extern const bool cohere_v2_matmul_f32;
