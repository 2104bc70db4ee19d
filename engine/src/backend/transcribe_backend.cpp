/*
 * Chooses and starts the ggml back ends a model runs on, and frees them without letting an
 * exception escape. init_backends empties the plan, finds a primary back end from a given device
 * or from the request, then adds accelerators and the CPU; if a step fails, all that was started
 * is freed through the plan. Devices come from a provider that tests can replace, and the default
 * one drops registries the allowed-backend mask excludes. Separately, a locked table remembers
 * buffer sizes per scheduler so that graph allocation logs only changes, and freeing a scheduler
 * through safe_sched_free removes its entry.
 */
#include "backend/transcribe_backend.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "core/log.h"
#include "core/switches.h"
#include "core/test_fault.h"
#include "ggml-cpu.h"

namespace transcribe {

// Returns a string literal for any value, so the result can go straight into a %s and needs no
// freeing.
const char * kind_name(int32_t kind) {
    switch (kind) {
        case BACKEND_KIND_CPU: return "cpu";
        case BACKEND_KIND_METAL: return "metal";
        case BACKEND_KIND_VULKAN: return "vulkan";
        case BACKEND_KIND_CUDA: return "cuda";
        case BACKEND_KIND_ROCM: return "rocm";
        case BACKEND_KIND_SYCL: return "sycl";
        case BACKEND_KIND_ACCEL: return "accel";
        case BACKEND_KIND_GPU: return "gpu";
        default: return "unknown";
    }
}

// A prefix match that respects case, so "CUDA0" matches "CUDA" but "cuda" does not. A null on
// either side is no match.
bool reg_name_is(const char * name, const char * prefix) {
    return name && prefix && std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}

// The registry name matters only for GPU types, discrete or integrated; a GPU whose registry is
// not recognised, or has no name, still counts as a generic GPU.
BackendKind classify_backend_type(enum ggml_backend_dev_type type, const char * reg_name) {
    switch (type) {
        case GGML_BACKEND_DEVICE_TYPE_CPU: return BACKEND_KIND_CPU;
        case GGML_BACKEND_DEVICE_TYPE_ACCEL: return BACKEND_KIND_ACCEL;
        case GGML_BACKEND_DEVICE_TYPE_GPU:
        case GGML_BACKEND_DEVICE_TYPE_IGPU:
            if (reg_name_is(reg_name, "MTL") || reg_name_is(reg_name, "Metal")) return BACKEND_KIND_METAL;
            if (reg_name_is(reg_name, "Vulkan")) return BACKEND_KIND_VULKAN;
            if (reg_name_is(reg_name, "CUDA")) return BACKEND_KIND_CUDA;
            if (reg_name_is(reg_name, "ROCm")) return BACKEND_KIND_ROCM;
            if (reg_name_is(reg_name, "SYCL")) return BACKEND_KIND_SYCL;
            return BACKEND_KIND_GPU;
        default: return BACKEND_KIND_UNKNOWN;
    }
}

BackendKind classify_device(ggml_backend_dev_t device) {
    if (!device) return BACKEND_KIND_UNKNOWN;
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(device);
    return classify_backend_type(ggml_backend_dev_type(device), reg ? ggml_backend_reg_name(reg) : nullptr);
}

// Two passes put discrete GPUs ahead of integrated ones and keep the given order within each
// group; other types are left out. The types {IGPU, CPU, GPU, GPU} give {2, 3, 0}.
std::vector<size_t> gpu_probe_order(const std::vector<enum ggml_backend_dev_type> & types) {
    std::vector<size_t> order;
    for (size_t i = 0; i < types.size(); ++i) {
        if (types[i] == GGML_BACKEND_DEVICE_TYPE_GPU) order.push_back(i);
    }
    for (size_t i = 0; i < types.size(); ++i) {
        if (types[i] == GGML_BACKEND_DEVICE_TYPE_IGPU) order.push_back(i);
    }
    return order;
}

// ---------------------------------------------------------------- teardown

namespace {

// Faults that the testing functions at the end arm, to exercise failure paths without the hardware
// that would cause them.
TestFault g_teardown_throws;
TestFault g_device_start_throws;
TestFault g_no_simdgroup_mm;

// Whether a fault armed with a part of a device name ("*": every device) hits `device_name`.
bool names_device(const TestFault & fault, const char * device_name) {
    return fault.hits([&](const std::string & part) {
        // The part is searched for anywhere in the name, with case respected; a null name is hit
        // by "*" alone.
        return part == "*" || (device_name && std::strstr(device_name, part.c_str()));
    });
}

// Guards scratch_table, which is shared by all schedulers of the process.
std::mutex g_scratch_mutex;
// For each scheduler, the buffer size last seen on each of its back ends, in the scheduler's own
// back end order.
std::unordered_map<ggml_backend_sched_t, std::vector<size_t>> & scratch_table() {
    static std::unordered_map<ggml_backend_sched_t, std::vector<size_t>> t;
    return t;
}

// Runs one release and turns a throw into a warning, so that the caller goes on to release what
// remains.
template <typename Fn>
void contained_free(const char * what, Fn && fn) {
    try {
        fn();
        // Thrown after the real release, so a test of this path does not itself leak the resource.
        if (g_teardown_throws.armed()) throw std::runtime_error("injected teardown fault");
    } catch (const std::exception & e) {
        log_msg(TRANSCRIBE_LOG_WARN, "%s threw during teardown (contained; resource may leak): %s", what, e.what());
    } catch (...) {
        log_msg(TRANSCRIBE_LOG_WARN, "%s threw an unknown exception during teardown (contained; resource may leak)",
                what);
    }
}

}  // namespace

void safe_backend_free(ggml_backend_t backend) {
    if (!backend) return;
    contained_free("ggml_backend_free", [&] { ggml_backend_free(backend); });
}

void safe_buffer_free(ggml_backend_buffer_t buffer) {
    if (!buffer) return;
    contained_free("ggml_backend_buffer_free", [&] { ggml_backend_buffer_free(buffer); });
}

void safe_sched_free(ggml_backend_sched_t sched) {
    if (!sched) return;
    contained_free("ggml_backend_sched_free", [&] { ggml_backend_sched_free(sched); });
    std::lock_guard<std::mutex> lock(g_scratch_mutex);
    // Erased even when the release threw. A new scheduler may be given the same address and would
    // otherwise inherit these sizes, hiding its first changes from the log.
    scratch_table().erase(sched);
}

// Both references are nulled, so a second call on the same variables does nothing. The scheduler
// is released before the context that holds the graph's tensors.
void release_compute_scratch(ggml_backend_sched_t & sched, ggml_context *& ctx) {
    safe_sched_free(sched);
    sched = nullptr;
    if (ctx) ggml_free(ctx);
    ctx = nullptr;
}

// Frees the list from last to first. The primary back end is itself an entry of that list, so its
// pointer is only cleared; freeing it as well would free it twice. The request and paths are left
// alone.
void BackendPlan::reset() {
    for (auto it = backends.rbegin(); it != backends.rend(); ++it) safe_backend_free(*it);
    backends.clear();
    primary = nullptr;
    primary_kind = BACKEND_KIND_UNKNOWN;
}

// False for a null argument or a failed allocation. The bookkeeping after a successful allocation
// serves the log only and does not alter the result.
bool alloc_sched_graph(ggml_backend_sched_t sched, ggml_cgraph * graph, const char * name, int line,
                       long long extent) {
    if (!sched || !graph) return false;
    if (!ggml_backend_sched_alloc_graph(sched, graph)) return false;

    // Changes are collected under the lock and logged after it, so a slow log receiver does not
    // hold up other threads and one that frees a scheduler does not deadlock. Being thread_local,
    // the vector reuses its storage between calls.
    thread_local std::vector<std::pair<std::string, size_t>> changes;
    changes.clear();
    {
        std::lock_guard<std::mutex> lock(g_scratch_mutex);
        const int n = ggml_backend_sched_get_n_backends(sched);
        auto & sizes = scratch_table()[sched];
        // A scheduler not seen before starts from zeros, so its first allocation reports each back
        // end with a non-empty buffer.
        if (sizes.size() != static_cast<size_t>(n)) sizes.assign(static_cast<size_t>(n), 0);
        for (int i = 0; i < n; ++i) {
            ggml_backend_t b = ggml_backend_sched_get_backend(sched, i);
            const size_t now = ggml_backend_sched_get_buffer_size(sched, b);
            if (now != sizes[i]) {
                sizes[i] = now;
                changes.emplace_back(ggml_backend_name(b), now);
            }
        }
    }
    for (const auto & [backend, size] : changes) {
        // A negative extent means the caller has none to report. Megabytes are decimal here:
        // 1500000 bytes print as 1.5 MB.
        if (extent >= 0) {
            log_msg(TRANSCRIBE_LOG_DEBUG, "%s@%d: sched buffer %s -> %.1f MB (extent %lld)", name ? name : "", line,
                    backend.c_str(), size / 1000000.0, extent);
        } else {
            log_msg(TRANSCRIBE_LOG_DEBUG, "%s@%d: sched buffer %s -> %.1f MB", name ? name : "", line,
                    backend.c_str(), size / 1000000.0);
        }
    }
    return true;
}

// ---------------------------------------------------------------- mask and filter

namespace {

// Compares whole strings without regard to case. The casts matter because tolower is undefined for
// negative char values.
bool iequals(const std::string & a, const char * b) {
    const size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Low 32 bits: a mask of classes (all ones initially); bit 32: the filter has run.
std::atomic<uint64_t> g_mask_word{0xFFFFFFFFull};

uint32_t env_mask() {
    // Read and parsed once per process, so an error is logged once and a later change of the
    // switch has no effect.
    static const uint32_t mask = [] {
        std::string error;
        const uint32_t m = parse_backend_mask(switches::backends.value(), &error);
        if (!error.empty()) log_msg(TRANSCRIBE_LOG_ERROR, "%s", error.c_str());
        return m;
    }();
    return mask;
}

}  // namespace

// Turns a list separated by commas, spaces or tabs into class bits; null or empty allows
// everything. Unknown names are dropped and reported through `error`, while the known ones still
// count: "vulkan,foo" gives the Vulkan bit and a message. If no name is known the result is 0.
uint32_t parse_backend_mask(const char * value, std::string * error) {
    if (error) error->clear();
    if (!value || !*value) return 0xFFFFFFFFu;
    static const struct {
        const char * name;
        uint32_t bits;
    } names[] = {
        {"cpu", BACKEND_CLASS_CPU},   {"metal", BACKEND_CLASS_METAL}, {"vulkan", BACKEND_CLASS_VULKAN},
        {"cuda", BACKEND_CLASS_CUDA}, {"rocm", BACKEND_CLASS_ROCM},   {"other", BACKEND_CLASS_OTHER},
        {"all", 0xFFFFFFFFu},
    };
    uint32_t mask = 0;
    bool unknown = false;
    std::string piece;
    const std::string v = value;
    for (size_t i = 0; i <= v.size(); ++i) {
        // The loop runs one step past the end and sees a comma there, so the last name is
        // completed by the same branch as the others.
        const char c = i < v.size() ? v[i] : ',';
        if (c == ' ' || c == '\t' || c == ',') {
            // Adjacent separators, as in "cpu, metal", leave an empty piece, which is not an
            // unknown name.
            if (!piece.empty()) {
                bool hit = false;
                for (const auto & n : names) {
                    if (iequals(piece, n.name)) {
                        mask |= n.bits;
                        hit = true;
                    }
                }
                unknown = unknown || !hit;
                piece.clear();
            }
            continue;
        }
        piece += c;
    }
    if (unknown && error) {
        std::string allows;
        if (mask == 0xFFFFFFFFu) {
            allows = "all";
        } else {
            // The list starts with cpu whatever the mask holds, because backend_registry_allowed
            // adds the CPU class to any mask.
            allows = "cpu";
            const struct {
                uint32_t bit;
                const char * name;
            } order[] = {{BACKEND_CLASS_METAL, "metal"},
                         {BACKEND_CLASS_VULKAN, "vulkan"},
                         {BACKEND_CLASS_CUDA, "cuda"},
                         {BACKEND_CLASS_ROCM, "rocm"},
                         {BACKEND_CLASS_OTHER, "other"}};
            for (const auto & o : order) {
                if (mask & o.bit) allows += std::string(",") + o.name;
            }
        }
        char buf[512];
        std::snprintf(buf, sizeof buf,
                      "TRANSCRIBE_BACKENDS='%s': unknown backend name(s) ignored; it now allows: %s (valid: cpu, "
                      "metal, vulkan, cuda, rocm, other, all)",
                      value, allows.c_str());
        *error = buf;
    }
    return mask;
}

// Matches whole registry names, regardless of case. BLAS and ZenDNN compute on the processor and
// so follow the CPU class, and "hip" is the registry behind the ROCm class. Null, empty and
// unknown names fall under OTHER.
uint32_t backend_class_of_registry(const char * reg_name) {
    const std::string n = reg_name ? reg_name : "";
    if (iequals(n, "cpu") || iequals(n, "blas") || iequals(n, "zendnn")) return BACKEND_CLASS_CPU;
    if (iequals(n, "metal")) return BACKEND_CLASS_METAL;
    if (iequals(n, "vulkan")) return BACKEND_CLASS_VULKAN;
    if (iequals(n, "cuda")) return BACKEND_CLASS_CUDA;
    if (iequals(n, "hip")) return BACKEND_CLASS_ROCM;
    return BACKEND_CLASS_OTHER;
}

bool backend_registry_allowed(const char * reg_name) {
    // One atomic step marks the filter as having run and yields the word from before; the cast
    // below drops the mark and keeps the class bits.
    const uint64_t old = g_mask_word.fetch_or(1ull << 32);
    const uint32_t cls = backend_class_of_registry(reg_name);
    // A class must be allowed by both the environment and the process mask, except the CPU, which
    // is added afterwards: the plan needs a CPU back end, so a setting of "cuda" means cuda and
    // cpu.
    const uint32_t allowed_mask = (env_mask() & static_cast<uint32_t>(old)) | BACKEND_CLASS_CPU;
    const bool allowed = (allowed_mask & cls) != 0;
    if (!allowed) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "backend '%s' not registered: excluded by allowed-backend mask",
                      reg_name ? reg_name : "(null)");
        log_to_callback_only(TRANSCRIBE_LOG_DEBUG, buf);
    }
    return allowed;
}

// ---------------------------------------------------------------- devices

namespace {

// The provider used unless a test sets another. It reads ggml's device registry and remembers the
// filter's verdict for each registry name.
class GgmlDevices final : public DeviceProvider {
public:
    // The list is built anew on each call, while the verdicts are reused. Devices of an excluded
    // registry are dropped here, so the selection code below does not see them.
    std::vector<DeviceInfo> devices() override {
        std::vector<DeviceInfo> out;
        const size_t n = ggml_backend_dev_count();
        for (size_t i = 0; i < n; ++i) {
            ggml_backend_dev_t d = ggml_backend_dev_get(i);
            ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(d);
            // A device without a registry gets an empty name rather than null, since the name is
            // stored as a string.
            const char * reg_name = reg ? ggml_backend_reg_name(reg) : "";
            if (!registry_allowed_once(reg_name)) continue;
            out.push_back({d, ggml_backend_dev_name(d), reg_name, ggml_backend_dev_type(d)});
        }
        return out;
    }
    ggml_backend_t init(const DeviceInfo & device) override { return ggml_backend_dev_init(device.handle, nullptr); }
    ggml_backend_t init_cpu() override { return ggml_backend_cpu_init(); }
    bool metal_supports_apple7(ggml_backend_t) override { return true; }  // no Metal back end in this build
    bool works_in_host_memory(ggml_backend_t backend) override {
        ggml_backend_dev_t d = backend ? ggml_backend_get_device(backend) : nullptr;
        if (!d) return false;
        ggml_backend_dev_props props{};
        ggml_backend_dev_get_props(d, &props);
        // Both abilities are required: buffers made over existing host memory, and support for
        // mapped files. A null back end or one without a device has answered false above.
        return props.caps.buffer_from_host_ptr && props.caps.mmap_support;
    }

private:
    // The filter decides once per registry, like a registration would.
    bool registry_allowed_once(const std::string & reg_name) {
        // Held across the decision as well as the lookup, so two threads asking about the same
        // registry do not both run the filter and log its refusal.
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = decided_.find(reg_name);
        if (it != decided_.end()) return it->second;
        const bool ok = backend_registry_allowed(reg_name.c_str());
        decided_.emplace(reg_name, ok);
        return ok;
    }
    std::mutex mutex_;
    std::unordered_map<std::string, bool> decided_;
};

GgmlDevices & ggml_devices() {
    static GgmlDevices d;
    return d;
}

// Borrowed, not owned; null selects the ggml provider. It is a plain pointer, so it has to be set
// before other threads start back ends.
DeviceProvider * g_provider = nullptr;

DeviceProvider & provider() { return g_provider ? *g_provider : ggml_devices(); }

// Starts a device; a throw or a null handle counts as unavailable.
ggml_backend_t dev_init_checked(const char * name, const DeviceInfo & device) {
    try {
        // Checked inside the try block, so that an injected fault takes the same path as a driver
        // that throws.
        if (names_device(g_device_start_throws, device.name.c_str())) {
            throw std::runtime_error("injected device start fault");
        }
        return provider().init(device);
    } catch (const std::exception & e) {
        log_msg(TRANSCRIBE_LOG_WARN, "%s: device \"%s\" init threw: %s - skipping it", name, device.name.c_str(),
                e.what());
    } catch (...) {
        log_msg(TRANSCRIBE_LOG_WARN, "%s: device \"%s\" init threw an unknown exception - skipping it", name,
                device.name.c_str());
    }
    return nullptr;
}

BackendKind class_of(const DeviceInfo & d) { return classify_backend_type(d.type, d.reg_name.c_str()); }

// A null back end means that nothing started. The kind is the class of the device found, which is
// more precise than a request for any GPU.
struct Started {
    ggml_backend_t backend = nullptr;
    BackendKind kind = BACKEND_KIND_UNKNOWN;
};

// Walks the GPUs in probe order and returns the first that starts and is acceptable; failures just
// move on to the next. A kind of GPU accepts every class, any other kind only its own. The caller
// owns the returned back end.
Started try_init_kind(const char * name, BackendKind kind, const std::vector<DeviceInfo> & devs) {
    std::vector<enum ggml_backend_dev_type> types;
    for (const auto & d : devs) types.push_back(d.type);
    for (size_t i : gpu_probe_order(types)) {
        const DeviceInfo & d = devs[i];
        const BackendKind cls = class_of(d);
        // Tested before the start, so devices of other classes are not initialised for nothing.
        if (kind != BACKEND_KIND_GPU && cls != kind) continue;
        ggml_backend_t b = dev_init_checked(name, d);
        if (!b) continue;
        if (metal_lacks_simdgroup_mm(b, cls, d.name.c_str())) {
            // When any GPU will do, such a device is passed over in favour of the next one or, in
            // the end, the CPU. When Metal was asked for by name it is kept, with a warning.
            if (kind == BACKEND_KIND_GPU) {
                log_msg(TRANSCRIBE_LOG_WARN,
                        "%s: skipping Metal device \"%s\": no simdgroup matrix multiply (pre-Apple7 GPU)", name,
                        d.name.c_str());
                // This back end is in no plan yet, so a later reset could not reach it and it has
                // to be freed here.
                safe_backend_free(b);
                continue;
            }
            log_msg(TRANSCRIBE_LOG_WARN,
                    "%s: Metal device \"%s\" has no simdgroup matrix multiply (pre-Apple7 GPU); transcription may be "
                    "incorrect and very slow",
                    name, d.name.c_str());
        }
        log_msg(TRANSCRIBE_LOG_INFO, "%s: using %s backend: %s", name, kind_name(cls), d.name.c_str());
        return {b, cls};
    }
    return {};
}

// Accelerators are optional: one that does not start is skipped and the plan stays valid without
// it.
void append_accel_backends(const char * name, const std::vector<DeviceInfo> & devs, BackendPlan & plan) {
    for (const auto & d : devs) {
        if (d.type != GGML_BACKEND_DEVICE_TYPE_ACCEL) continue;
        ggml_backend_t b = dev_init_checked(name, d);
        if (!b) continue;
        plan.backends.push_back(b);
        log_msg(TRANSCRIBE_LOG_INFO, "%s: using accel backend: %s", name, d.name.c_str());
    }
}

ggml_backend_t start_cpu(const char * name) {
    ggml_backend_t cpu = provider().init_cpu();
    if (!cpu) log_msg(TRANSCRIBE_LOG_ERROR, "%s: failed to initialize CPU backend", name);
    return cpu;
}

// Both CPU requests give the same kind, so whether accelerators join has to be read from the
// request itself. AUTO has no kind of its own and yields UNKNOWN.
BackendKind requested_kind(int32_t request) {
    switch (request) {
        case TRANSCRIBE_BACKEND_CPU:
        case TRANSCRIBE_BACKEND_CPU_ACCEL: return BACKEND_KIND_CPU;
        case TRANSCRIBE_BACKEND_METAL: return BACKEND_KIND_METAL;
        case TRANSCRIBE_BACKEND_VULKAN: return BACKEND_KIND_VULKAN;
        case TRANSCRIBE_BACKEND_CUDA: return BACKEND_KIND_CUDA;
        case TRANSCRIBE_BACKEND_ROCM: return BACKEND_KIND_ROCM;
        default: return BACKEND_KIND_UNKNOWN;
    }
}

// The back ends that follow the primary one: the accelerators, then the CPU
// for what the others cannot run. Without a primary yet (no GPU came up),
// the CPU is the primary one.
transcribe_status add_accel_and_cpu(const char * name, const std::vector<DeviceInfo> & devs, BackendPlan & plan) {
    append_accel_backends(name, devs, plan);
    ggml_backend_t cpu = start_cpu(name);
    // Accelerators or a GPU may already be in the plan at this point; init_backends frees them on
    // this error.
    if (!cpu) return TRANSCRIBE_STATUS_BACKEND_ERROR;
    if (!plan.primary) {
        plan.primary = cpu;
        plan.primary_kind = BACKEND_KIND_CPU;
    }
    // Last in the list on purpose: ggml's scheduler prefers earlier back ends and expects a CPU
    // one at the end.
    plan.backends.push_back(cpu);
    return TRANSCRIBE_STATUS_OK;
}

// AUTO settles for the CPU when no GPU starts, whereas a request for a particular GPU kind fails
// instead of falling back. An unknown request is refused before anything is started.
transcribe_status init_without_device(int32_t request, const char * name, BackendPlan & plan) {
    const std::vector<DeviceInfo> devs = provider().devices();
    switch (request) {
        case TRANSCRIBE_BACKEND_AUTO: {
            const Started gpu = try_init_kind(name, BACKEND_KIND_GPU, devs);
            if (gpu.backend) {
                plan.primary = gpu.backend;
                plan.primary_kind = gpu.kind;
                // Added before the CPU is started, so that a failure there still finds the GPU in
                // the list and frees it.
                plan.backends.push_back(gpu.backend);
            }
            return add_accel_and_cpu(name, devs, plan);
        }
        case TRANSCRIBE_BACKEND_CPU:
        case TRANSCRIBE_BACKEND_CPU_ACCEL: {
            // The CPU is started first but added last: a failure leaves nothing to free, and
            // accelerators still come ahead of it. With one accelerator the list is {accel, cpu}
            // and the primary is its second entry.
            ggml_backend_t cpu = start_cpu(name);
            if (!cpu) return TRANSCRIBE_STATUS_BACKEND_ERROR;
            const bool accel = request == TRANSCRIBE_BACKEND_CPU_ACCEL;
            log_msg(TRANSCRIBE_LOG_INFO, "%s: using cpu backend (%s)", name, accel ? "with accel" : "strict");
            plan.primary = cpu;
            plan.primary_kind = BACKEND_KIND_CPU;
            if (accel) append_accel_backends(name, devs, plan);
            plan.backends.push_back(cpu);
            return TRANSCRIBE_STATUS_OK;
        }
        case TRANSCRIBE_BACKEND_METAL:
        case TRANSCRIBE_BACKEND_VULKAN:
        case TRANSCRIBE_BACKEND_CUDA:
        case TRANSCRIBE_BACKEND_ROCM: {
            const BackendKind kind = requested_kind(request);
            const Started s = try_init_kind(name, kind, devs);
            if (!s.backend) {
                log_msg(TRANSCRIBE_LOG_ERROR, "%s: %s backend requested but not available", name, kind_name(kind));
                return TRANSCRIBE_STATUS_BACKEND_ERROR;
            }
            plan.primary = s.backend;
            plan.primary_kind = s.kind;
            plan.backends.push_back(s.backend);
            return add_accel_and_cpu(name, devs, plan);
        }
        default:
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: invalid transcribe_backend_request value %d", name, request);
            return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
}

// All refusals come before the device is started, so an invalid argument costs no initialisation
// and leaves the plan without back ends.
transcribe_status init_with_device(int32_t request, transcribe_device * device, const char * name,
                                   BackendPlan & plan) {
    // An explicit range check, because the code below only compares the request and has no default
    // branch to catch a bad value.
    if (request < 0 || request > TRANSCRIBE_BACKEND_ROCM) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: invalid transcribe_backend_request value %d", name, request);
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    const std::vector<DeviceInfo> devs = provider().devices();
    const DeviceInfo * chosen = nullptr;
    for (const auto & d : devs) {
        // Handles are compared by address within the provider's current list, so a device of an
        // excluded registry is reported as not registered. The pointer stays valid because `devs`
        // is not changed afterwards.
        if (d.handle == device) chosen = &d;
    }
    if (!chosen) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: device handle is not registered with this runtime", name);
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    const BackendKind cls = class_of(*chosen);
    if (cls == BACKEND_KIND_ACCEL) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: accelerator device %s cannot be a model primary", name,
                chosen->name.c_str());
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    // AUTO accepts the chosen device whatever its class. A SYCL or generic GPU passes with AUTO
    // only, since no request maps to those kinds.
    if (request != TRANSCRIBE_BACKEND_AUTO && cls != requested_kind(request)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: selected %s device does not match requested %s backend", name,
                kind_name(cls), kind_name(requested_kind(request)));
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    ggml_backend_t b = dev_init_checked(name, *chosen);
    if (!b) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: failed to initialize selected device %s", name, chosen->name.c_str());
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    log_msg(TRANSCRIBE_LOG_INFO, "%s: using selected %s device: %s", name, kind_name(cls), chosen->name.c_str());
    plan.primary = b;
    plan.primary_kind = cls;
    // The chosen device already is the CPU back end, so add_accel_and_cpu is not used; it would
    // start a second one. Accelerators join only if the request names them, and ahead of the CPU.
    if (cls == BACKEND_KIND_CPU) {
        if (request == TRANSCRIBE_BACKEND_CPU_ACCEL) append_accel_backends(name, devs, plan);
        plan.backends.push_back(b);
        return TRANSCRIBE_STATUS_OK;
    }
    // A device chosen by handle is kept despite the slow path, with a warning, just as
    // try_init_kind does for Metal requested by name.
    if (metal_lacks_simdgroup_mm(b, cls, chosen->name.c_str())) {
        log_msg(TRANSCRIBE_LOG_WARN,
                "%s: Metal device \"%s\" has no simdgroup matrix multiply (pre-Apple7 GPU); transcription may be "
                "incorrect and very slow",
                name, chosen->name.c_str());
    }
    plan.backends.push_back(b);
    return add_accel_and_cpu(name, devs, plan);
}

}  // namespace

// Only a live Metal back end can lack the feature; the rest answer false. The injected fault is
// asked before the provider, so a test can force the answer for a device that has the feature.
bool metal_lacks_simdgroup_mm(ggml_backend_t backend, BackendKind kind, const char * device_name) {
    if (kind != BACKEND_KIND_METAL || !backend) return false;
    if (names_device(g_no_simdgroup_mm, device_name)) return true;
    return !provider().metal_supports_apple7(backend);
}

bool backend_works_in_host_memory(ggml_backend_t backend) { return provider().works_in_host_memory(backend); }

// Falls back from the device's name to the back end's own name, and to "-" for null, so there is
// always something to print.
std::string backend_device_name(ggml_backend_t backend) {
    ggml_backend_dev_t d = backend ? ggml_backend_get_device(backend) : nullptr;
    if (d) return ggml_backend_dev_name(d);
    return backend ? ggml_backend_name(backend) : "-";
}

namespace load_common {

// Entry point for loading a model. `plan` should hold no live back ends on entry, because the list
// is cleared here without freeing them. On success the plan owns its back ends and releases them
// through reset; on failure it comes back with none.
transcribe_status init_backends(int32_t request, transcribe_device * device, const char * name, BackendPlan & plan) {
    plan.backends.clear();
    plan.primary = nullptr;
    plan.primary_kind = BACKEND_KIND_UNKNOWN;
    // A request out of range is stored as 0, but the original value is passed on below, so that it
    // is refused and the message shows it.
    plan.request = (request >= 0 && request <= TRANSCRIBE_BACKEND_ROCM) ? request : 0;
    plan.paths = products::load_paths();
    if (!name) name = "transcribe";
    const transcribe_status st =
        device ? init_with_device(request, device, name, plan) : init_without_device(request, name, plan);
    if (st != TRANSCRIBE_STATUS_OK) {
        // Nothing half-built stays behind: free what this call started.
        const int32_t req = plan.request;
        // This works because each helper puts a back end in the list before the next step that can
        // return an error; a new step has to keep to that or its back end is lost.
        plan.reset();
        plan.request = req;
    }
    return st;
}

}  // namespace load_common

namespace testing {
// Null brings the ggml provider back. The provider stays with the caller and must outlive its use
// here.
void set_device_provider(DeviceProvider * p) { g_provider = p; }
void throw_in_teardown(bool on) { g_teardown_throws.arm(on ? "on" : nullptr); }
// Takes part of a device name, or "*" for all devices; dev_init_checked then treats matching
// devices as unavailable.
void throw_at_device_start(const char * name_part) { g_device_start_throws.arm(name_part); }
void deny_simdgroup_mm(const char * name_part) { g_no_simdgroup_mm.arm(name_part); }
}  // namespace testing

}  // namespace transcribe
