// The choice of the compute back end. The worker never sets a preferred
// back-end name, so its choice is ggml's best back end (a GPU first); the
// preference rules stay testable through brenvox_plan_gpu over an injected
// device list.
#pragma once

#include <string>
#include <vector>

#include "ggml-backend.h"

struct GpuDevice {
    std::string name;      // device name
    std::string registry;  // name of the registry that lists it
    bool gpu = false;      // a GPU or integrated-GPU device
};

struct GpuPlan {
    bool use_cpu = false;   // a "c", "cp" or "cpu" preference selects the CPU back end
    bool check_cache = true; // run the pipeline-cache check before any GPU device is created
    std::string prefix;     // the preference after "metal" abbreviations became "mtl" (lower case)
    int by_name = -1;       // device index chosen by name prefix and ordinal
    int by_registry = -1;   // device index chosen by registry prefix and ordinal
};

GpuPlan brenvox_plan_gpu(const std::string & preference, int ordinal, const std::vector<GpuDevice> & devices,
                         bool cpu_legacy);

// The compute back end to use, or null.
ggml_backend_t brenvox_init_gpu_backend();
