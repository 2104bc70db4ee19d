/*
 * Picks the compute back end in two steps. A planning step turns a preference, an ordinal and a
 * device list into a GpuPlan without touching a device; an init step lists the real ggml devices,
 * carries out the plan and opens a back end. The plan names devices by index, so the list must
 * keep ggml's own device order. Whatever the plan can't satisfy falls through to ggml's best back
 * end.
 */
#include "model/gpu_choice.h"

#include <cctype>
#include <cstdio>

#include "core/env_switch.h"
#include "core/metal_cache.h"
#include "ggml-cpu.h"

namespace {

constexpr const char * kWho = "brenvox_init_gpu_backend";

std::string lower(std::string s) {
    for (char & c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Only s is lowered here, so the prefix must already be in lower case, as the one from
// brenvox_plan_gpu is. A string shorter than the prefix compares unequal.
bool starts_with(const std::string & s, const std::string & prefix) {
    return lower(s).compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

GpuPlan brenvox_plan_gpu(const std::string & preference, int ordinal, const std::vector<GpuDevice> & devices,
                         bool cpu_legacy) {
    GpuPlan plan;
    std::string p = lower(preference);
    const bool cpu_words = p == "c" || p == "cp" || p == "cpu";
    // Cleared for a CPU word even in legacy mode, where the word goes on to be matched as a GPU
    // prefix: a legacy "c" can pick a device named CUDA0.
    plan.check_cache = !cpu_words;
    if (cpu_words && !cpu_legacy) {
        plan.use_cpu = true;
        return plan;
    }
    if (p == "met" || p == "meta" || p == "metal") p = "mtl";
    plan.prefix = p;
    if (p.empty()) return plan;
    int rank = 0;
    for (size_t i = 0; i < devices.size(); ++i) {
        // The rank counts matching GPU devices only. With CPU, CUDA0 and CUDA1 listed, prefix
        // "cuda" and ordinal 1, index 1 takes rank 0 and index 2 is chosen. An ordinal beyond the
        // matches leaves by_name at -1.
        if (!devices[i].gpu || !starts_with(devices[i].name, p)) continue;
        if (rank++ == ordinal) {
            plan.by_name = static_cast<int>(i);
            break;
        }
    }
    rank = 0;
    for (size_t i = 0; i < devices.size(); ++i) {
        if (!devices[i].gpu || !starts_with(devices[i].registry, p)) continue;
        if (rank++ == ordinal) {
            plan.by_registry = static_cast<int>(i);
            break;
        }
    }
    return plan;
}

ggml_backend_t brenvox_init_gpu_backend() {
    const std::string preference = preferred_gpu_backend();
    std::vector<GpuDevice> devices;
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t d = ggml_backend_dev_get(i);
        const auto type = ggml_backend_dev_type(d);
        ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(d);
        devices.push_back(GpuDevice{ggml_backend_dev_name(d), reg ? ggml_backend_reg_name(reg) : "",
                                    type == GGML_BACKEND_DEVICE_TYPE_GPU || type == GGML_BACKEND_DEVICE_TYPE_IGPU});
    }
    const GpuPlan plan = brenvox_plan_gpu(preference, brenvox_gpu_device_pref_storage(), devices,
                                          core_env::flag("BRENVOX_GPU_PREF_CPU_LEGACY", false));
    // The pipeline-cache check concerns the Metal back end only; builds
    // without one have no archive to skip.
    if (plan.check_cache && ggml_backend_reg_by_name("Metal")) core_metal_cache::apply();
    if (plan.use_cpu) {
        if (ggml_backend_t cpu = ggml_backend_cpu_init()) {
            std::fprintf(stderr, "%s: --gpu-backend cpu — using the CPU backend, no GPU device initialised\n", kWho);
            return cpu;
        }
    }
    // After a failed CPU init the prefix is still empty, since the plan returned early, so control
    // goes straight to the best back end.
    if (!plan.prefix.empty()) {
        if (plan.by_name >= 0) {
            ggml_backend_dev_t d = ggml_backend_dev_get(plan.by_name);
            if (ggml_backend_t b = ggml_backend_dev_init(d, nullptr)) {
                std::fprintf(stderr, "%s: using preferred GPU backend: %s\n", kWho, ggml_backend_dev_name(d));
                return b;
            }
            std::fprintf(stderr, "%s: preferred GPU device '%s' failed to init, trying fallback\n", kWho, ggml_backend_dev_name(d));
        }
        if (plan.by_registry >= 0) {
            ggml_backend_dev_t d = ggml_backend_dev_get(plan.by_registry);
            if (ggml_backend_t b = ggml_backend_dev_init(d, nullptr)) {
                std::fprintf(stderr, "%s: using preferred GPU backend: %s (via registry '%s')\n", kWho, ggml_backend_dev_name(d),
                             devices[plan.by_registry].registry.c_str());
                return b;
            }
        }
        std::fprintf(stderr, "%s: WARNING: --gpu-backend '%s' requested but no matching GPU device found, falling back to auto\n",
                     kWho, preference.c_str());
    }
    return ggml_backend_init_best();
}
