// Compute back ends: which ggml back-end registries may be used, which
// devices a model runs on, graph allocation with scratch accounting, and
// teardown that never throws.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "products/paths.h"
#include "transcribe.h"

namespace transcribe {

enum BackendKind : int32_t {
    BACKEND_KIND_UNKNOWN = 0,
    BACKEND_KIND_CPU = 1,
    BACKEND_KIND_METAL = 2,
    BACKEND_KIND_VULKAN = 3,
    BACKEND_KIND_CUDA = 4,
    BACKEND_KIND_ROCM = 5,
    BACKEND_KIND_SYCL = 6,
    BACKEND_KIND_ACCEL = 7,
    BACKEND_KIND_GPU = 8, // any GPU
};

// "cpu", "metal", "vulkan", "cuda", "rocm", "sycl", "accel", "gpu", else "unknown".
const char * kind_name(int32_t kind);

// The back ends of one model, owned by the model.
struct BackendPlan {
    int32_t request = 0;                 // transcribe_backend_request; values above 6 stored as 0
    ggml_backend_t primary = nullptr;
    BackendKind primary_kind = BACKEND_KIND_UNKNOWN;
    std::vector<ggml_backend_t> backends; // scheduler order; the CPU back end is always last
    products::Paths paths;                // the fast paths the model's graphs take, chosen at load

    // Frees every back end (last first) with safe_backend_free and clears the plan.
    void reset();
};

BackendKind classify_backend_type(enum ggml_backend_dev_type type, const char * reg_name);
BackendKind classify_device(ggml_backend_dev_t device);
// True when both are non-null and name begins with prefix.
bool reg_name_is(const char * name, const char * prefix);
// Indices of all GPU devices in device order, then all integrated GPUs.
std::vector<size_t> gpu_probe_order(const std::vector<enum ggml_backend_dev_type> & types);

// Teardown: null is ignored; exceptions are contained and logged as warnings
// (TRANSCRIBE_LOG_WARN).
void safe_backend_free(ggml_backend_t backend);
void safe_buffer_free(ggml_backend_buffer_t buffer);
void safe_sched_free(ggml_backend_sched_t sched);
// Frees the scheduler (safely) and the graph context; sets both slots to null.
void release_compute_scratch(ggml_backend_sched_t & sched, ggml_context *& ctx);

// Allocates the graph on the scheduler; on success logs every change of the
// scheduler's per-back-end buffer sizes (TRANSCRIBE_LOG_DEBUG). extent < 0: none.
bool alloc_sched_graph(ggml_backend_sched_t sched, ggml_cgraph * graph, const char * name, int line,
                       long long extent);

// ---- allowed-back-end mask (TRANSCRIBE_BACKENDS) and the registration filter

constexpr uint32_t BACKEND_CLASS_CPU = 0x1;
constexpr uint32_t BACKEND_CLASS_METAL = 0x2;
constexpr uint32_t BACKEND_CLASS_VULKAN = 0x4;
constexpr uint32_t BACKEND_CLASS_CUDA = 0x8;
constexpr uint32_t BACKEND_CLASS_ROCM = 0x10;
constexpr uint32_t BACKEND_CLASS_OTHER = 0x80000000u;

// Parses a TRANSCRIBE_BACKENDS value (null or empty: all ones). When a piece
// names nothing known, *error receives the message to log as
// TRANSCRIBE_LOG_ERROR, else it is cleared.
uint32_t parse_backend_mask(const char * value, std::string * error);

// Class bit of a registry name (case-insensitive whole name).
uint32_t backend_class_of_registry(const char * reg_name);

// The registration filter: whether a ggml back-end registry may be used.
// Evaluated where the engine enumerates devices; the CPU is always allowed.
bool backend_registry_allowed(const char * reg_name);

// True when a Metal back end lacks simdgroup matrix multiply (pre-Apple7), or
// a test said so (testing::deny_simdgroup_mm).
bool metal_lacks_simdgroup_mm(ggml_backend_t backend, BackendKind kind, const char * device_name);

// Whether the back end's device can use the file's bytes in place: it can
// wrap a host pointer as a buffer and works in host memory.
bool backend_works_in_host_memory(ggml_backend_t backend);

// The device name of a back end ("-" when unknown).
std::string backend_device_name(ggml_backend_t backend);

namespace load_common {

// Chooses the compute devices for a model and fills the plan, with the fast
// paths of products::load_paths().
transcribe_status init_backends(int32_t request, transcribe_device * device, const char * name, BackendPlan & plan);

}  // namespace load_common

// ---- the device list, replaceable in tests

struct DeviceInfo {
    ggml_backend_dev_t handle = nullptr;
    std::string name;
    std::string reg_name;
    enum ggml_backend_dev_type type = GGML_BACKEND_DEVICE_TYPE_CPU;
};

class DeviceProvider {
public:
    virtual ~DeviceProvider() = default;
    // The usable devices in ggml's device order (registries refused by the
    // registration filter left out).
    virtual std::vector<DeviceInfo> devices() = 0;
    // Starts a device; may return null or throw.
    virtual ggml_backend_t init(const DeviceInfo & device) = 0;
    // Starts the CPU back end; null on failure.
    virtual ggml_backend_t init_cpu() = 0;
    // Whether a started Metal back end supports the Apple7 GPU family.
    virtual bool metal_supports_apple7(ggml_backend_t backend) = 0;
    // Whether a started back end can wrap host memory (see backend_works_in_host_memory).
    virtual bool works_in_host_memory(ggml_backend_t backend) = 0;
};

namespace testing {
// Replaces the device list (null restores ggml's). Not thread-safe; for tests.
void set_device_provider(DeviceProvider * provider);
// Faults for tests (null or false: off again). Each teardown through the
// safe_*_free functions throws after it freed; starting a device whose name
// contains `name_part` ("*": every device) throws; a Metal device whose name
// contains `name_part` ("*": every one) counts as lacking simdgroup matrix
// multiply.
void throw_in_teardown(bool on);
void throw_at_device_start(const char * name_part);
void deny_simdgroup_mm(const char * name_part);
}  // namespace testing

}  // namespace transcribe
