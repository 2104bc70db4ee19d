/*
 * Decides once per process whether ggml's Metal pipeline cache should be skipped because its
 * largest archive exceeds a size limit, and holds a few GPU preference values. apply() finds the
 * cache directory, measures the archives and, above the limit, sets the disabling environment
 * variable, so it has to run before that variable is read. The preference text is shared through
 * static storage guarded by a mutex.
 */
#include "core/metal_cache.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/env_switch.h"

namespace core_metal_cache {

namespace {

constexpr int64_t kDefaultCap = int64_t(64) << 20;
bool done = false;
bool disabled = false;

}  // namespace

namespace testing {
// Clears only the remembered decision; an environment variable that apply() has set stays set.
void reset() {
    done = false;
    disabled = false;
}
}  // namespace testing

std::string cache_dir() {
    if (const char * v = std::getenv("GGML_METAL_PIPELINE_CACHE"); v && *v) return v;
    if (const char * home = std::getenv("HOME"); home && *home) return std::string(home) + "/Library/Caches/ggml-metal";
    return "";
}

// Returns 0 for a missing directory or when no archive has any bytes, and then leaves *path
// untouched. path may be null.
int64_t largest_archive(std::string * path) {
    const std::string dir = cache_dir();
    if (dir.empty()) return 0;
    DIR * d = ::opendir(dir.c_str());
    if (!d) return 0;
    int64_t best = 0;
    while (const dirent * e = ::readdir(d)) {
        const size_t n = std::strlen(e->d_name);
        // The suffix has 8 characters, so a length of at least 9 demands a name before it.
        if (n < 9 || std::strcmp(e->d_name + n - 8, ".archive") != 0) continue;
        const std::string full = dir + "/" + e->d_name;
        struct stat st {};
        if (::stat(full.c_str(), &st) != 0) continue;
        if (static_cast<int64_t>(st.st_size) > best) {
            best = static_cast<int64_t>(st.st_size);
            if (path) *path = full;
        }
    }
    ::closedir(d);
    return best;
}

bool apply() {
    // Later calls repeat the first answer, whatever has changed in the environment or on disk.
    // True means that apply() itself turned the cache off.
    if (done) return disabled;
    done = true;
    if (core_env::on_unless_leading_zero("GGML_METAL_PIPELINE_CACHE_DISABLE")) return false;
    int64_t cap = kDefaultCap;
    if (const char * v = std::getenv("BRENVOX_METAL_PIPELINE_CACHE_MAX_MB"); v && *v) {
        char * end = nullptr;
        errno = 0;
        const long long mb = std::strtoll(v, &end, 10);
        // Text without leading digits, or a negative number, falls back to 64 MB, while "12abc"
        // counts as 12.
        if (end == v || mb < 0) {
            cap = kDefaultCap;
        } else if (mb == 0) {
            return false;
        } else {
            // Shifting by 20 turns MB into bytes, so 100 becomes 104857600. Larger values than the
            // shift can hold become INT64_MAX.
            cap = mb > (INT64_MAX >> 20) ? INT64_MAX : static_cast<int64_t>(mb) << 20;
        }
    }
    std::string path;
    const int64_t size = largest_archive(&path);
    if (size <= cap) return false;
    ::setenv("GGML_METAL_PIPELINE_CACHE_DISABLE", "1", 1);
    disabled = true;
    std::fprintf(stderr,
                 "brenvox: Metal pipeline-cache archive is %.0f MB (> %.0f MB cap) — skipping it; opening it costs ~1 ms/MB "
                 "of fixed init. Delete %s to reclaim the disk, or set BRENVOX_METAL_PIPELINE_CACHE_MAX_MB=0 to use it anyway.\n",
                 static_cast<double>(size) / double(1 << 20), static_cast<double>(cap) / double(1 << 20),
                 path.empty() ? "the archive" : path.c_str());
    return true;
}

}  // namespace core_metal_cache

namespace brenvox_gpu_pref {

std::mutex & pref_mutex() {
    static std::mutex m;
    return m;
}

char * pref_storage() {
    static char s[64] = {0};
    return s;
}

}  // namespace brenvox_gpu_pref

int32_t & brenvox_gpu_device_pref_storage() {
    static int32_t device = 0;
    return device;
}

std::string preferred_gpu_backend() {
    // The copy is made under the lock, so the caller's string is independent of later writes.
    // Writers must hold the same mutex and keep a terminating zero within the 64 bytes.
    std::lock_guard<std::mutex> hold(brenvox_gpu_pref::pref_mutex());
    return std::string(brenvox_gpu_pref::pref_storage());
}

// Evaluated during static initialisation, so changing the variable afterwards has no effect.
const bool cohere_v2_matmul_f32 = core_env::on("BRENVOX_COHERE_V2_MATMUL_F32");
