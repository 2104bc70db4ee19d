// Back-end choice: the allowed-back-end mask, device classification and the
// decisions of init_backends over an injected device list (only the CPU
// exists on this machine), weight placement on such devices, and teardown
// that never throws.
#include <gtest/gtest.h>

#include <map>

#include "backend/transcribe_backend.h"
#include "engine_test_support.h"
#include "ggml-cpu.h"
#include "loader/loader.h"
#include "loader/weights.h"
#include "modelwriter.h"

namespace {

using engine_test::LogCapture;
using engine_test::ScopedFault;
using namespace transcribe;

// A null or empty value allows each class, and matching ignores case. Commas, spaces and tabs
// separate names, and an empty item as in "metal,,cpu" is skipped without an error. An unknown
// name is dropped and reported while the valid ones still count. For "gpu" the mask is 0 yet the
// message says cpu is allowed: the CPU bit is not added to the mask, so callers must not read a
// mask without it as a ban on the CPU.
TEST(BackendMask, ParsesClassNames) {
    const struct {
        const char * value;
        uint32_t mask;
        const char * error; // null: none
    } cases[] = {
        {nullptr, 0xFFFFFFFFu, nullptr},
        {"", 0xFFFFFFFFu, nullptr},
        {"Metal", BACKEND_CLASS_METAL, nullptr},
        {"METAL", BACKEND_CLASS_METAL, nullptr},
        {"metal,,cpu", BACKEND_CLASS_METAL | BACKEND_CLASS_CPU, nullptr},
        {" cpu\tcuda ", BACKEND_CLASS_CPU | BACKEND_CLASS_CUDA, nullptr},
        {"all", 0xFFFFFFFFu, nullptr},
        {"gpu", 0,
         "TRANSCRIBE_BACKENDS='gpu': unknown backend name(s) ignored; it now allows: cpu (valid: cpu, metal, vulkan, "
         "cuda, rocm, other, all)"},
        {"rocm,bogus,other", BACKEND_CLASS_ROCM | BACKEND_CLASS_OTHER,
         "TRANSCRIBE_BACKENDS='rocm,bogus,other': unknown backend name(s) ignored; it now allows: cpu,rocm,other "
         "(valid: cpu, metal, vulkan, cuda, rocm, other, all)"},
        {"all,nope", 0xFFFFFFFFu,
         "TRANSCRIBE_BACKENDS='all,nope': unknown backend name(s) ignored; it now allows: all (valid: cpu, metal, "
         "vulkan, cuda, rocm, other, all)"},
    };
    for (const auto & c : cases) {
        // A fresh string for each row, so a row without an error also proves that nothing was
        // written to it.
        std::string error;
        EXPECT_EQ(parse_backend_mask(c.value, &error), c.mask) << (c.value ? c.value : "(null)");
        EXPECT_EQ(error, c.error ? c.error : "") << (c.value ? c.value : "(null)");
    }
}

// The class is what the mask filters on, so BLAS and ZenDNN count as CPU and stay allowed by
// "cpu". The whole name must match: "cpux" falls to the other class, as do an empty and a null
// name.
TEST(BackendMask, RegistryClasses) {
    const struct {
        const char * name;
        uint32_t cls;
    } cases[] = {{"CPU", BACKEND_CLASS_CPU},       {"BLAS", BACKEND_CLASS_CPU},      {"ZenDNN", BACKEND_CLASS_CPU},
                 {"Metal", BACKEND_CLASS_METAL},   {"vulkan", BACKEND_CLASS_VULKAN}, {"CUDA", BACKEND_CLASS_CUDA},
                 {"HIP", BACKEND_CLASS_ROCM},      {"SYCL", BACKEND_CLASS_OTHER},    {"", BACKEND_CLASS_OTHER},
                 {nullptr, BACKEND_CLASS_OTHER},   {"cpux", BACKEND_CLASS_OTHER}};
    for (const auto & c : cases) EXPECT_EQ(backend_class_of_registry(c.name), c.cls) << (c.name ? c.name : "(null)");
}

// The mask is read once per process: each setting runs in a child process.
TEST(BackendMaskDeathTest, FilterAllowsTheCpuAlways) {
    // With "gpu" the parsed mask is 0, so metal and cuda are refused while the CPU still passes.
    // The empty value allows all three.
    const struct {
        const char * env;
        bool metal, cuda, cpu;
    } cases[] = {
        {"metal", true, false, true}, {"gpu", false, false, true}, {"", true, true, true}, {"metal,,cpu", true, false, true}};
    for (const auto & c : cases) {
        // The child reports through its exit code, 0 when all three answers match the row, because
        // a failed expectation inside it would not reach the parent. The environment change ends
        // with the child too.
        EXPECT_EXIT(
            {
                setenv("TRANSCRIBE_BACKENDS", c.env, 1);
                const bool ok = backend_registry_allowed("metal") == c.metal &&
                                backend_registry_allowed("cuda") == c.cuda && backend_registry_allowed("CPU") == c.cpu;
                std::exit(ok ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << c.env;
    }
    // A refusal reaches only an installed callback, at debug level.
    EXPECT_EXIT(
        {
            setenv("TRANSCRIBE_BACKENDS", "cpu", 1);
            LogCapture log;
            const bool refused = !backend_registry_allowed("Vulkan");
            std::exit(refused && log.has_line(TRANSCRIBE_LOG_DEBUG,
                                              "backend 'Vulkan' not registered: excluded by allowed-backend mask")
                          ? 0
                          : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The device type decides first: a CPU or accelerator device gets its kind with no regard to a
// misleading registry name. For GPUs the registry name picks the kind, and an unmatched or null
// name gives the generic GPU kind. Unlike the mask, this match is case sensitive: "metal" ends as
// a generic GPU, where "Metal" and "MTL" are Metal.
TEST(BackendKinds, Classification) {
    EXPECT_EQ(classify_backend_type(GGML_BACKEND_DEVICE_TYPE_CPU, "anything"), BACKEND_KIND_CPU);
    EXPECT_EQ(classify_backend_type(GGML_BACKEND_DEVICE_TYPE_ACCEL, "BLAS"), BACKEND_KIND_ACCEL);
    const struct {
        const char * reg;
        BackendKind kind;
    } gpus[] = {{"MTL", BACKEND_KIND_METAL},   {"Metal", BACKEND_KIND_METAL}, {"Vulkan0", BACKEND_KIND_VULKAN},
                {"CUDA", BACKEND_KIND_CUDA},   {"ROCm", BACKEND_KIND_ROCM},   {"SYCL", BACKEND_KIND_SYCL},
                {"metal", BACKEND_KIND_GPU},   {nullptr, BACKEND_KIND_GPU}};
    // Discrete and integrated GPUs must classify alike; the difference between them matters for
    // the probe order below.
    for (const auto & g : gpus) {
        EXPECT_EQ(classify_backend_type(GGML_BACKEND_DEVICE_TYPE_GPU, g.reg), g.kind);
        EXPECT_EQ(classify_backend_type(GGML_BACKEND_DEVICE_TYPE_IGPU, g.reg), g.kind);
    }
    EXPECT_EQ(classify_backend_type(GGML_BACKEND_DEVICE_TYPE_META, "x"), BACKEND_KIND_UNKNOWN);
    EXPECT_EQ(classify_device(nullptr), BACKEND_KIND_UNKNOWN);
    EXPECT_EQ(classify_device(ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU)), BACKEND_KIND_CPU);
    EXPECT_STREQ(kind_name(BACKEND_KIND_ROCM), "rocm");
    EXPECT_STREQ(kind_name(99), "unknown");
    // A registry name may carry a suffix, so "MTL0" counts as "MTL". "Metal" does not, which is
    // why the classification has to know both spellings.
    EXPECT_TRUE(reg_name_is("Metal", "MTL") == false && reg_name_is("MTL0", "MTL") && !reg_name_is(nullptr, "x"));
    // The result holds indexes into this list, not types. Discrete GPUs come first in list order
    // (2, 4), then the integrated one (0); the CPU at 1 and the accelerator at 3 are left out.
    const std::vector<enum ggml_backend_dev_type> types = {GGML_BACKEND_DEVICE_TYPE_IGPU, GGML_BACKEND_DEVICE_TYPE_CPU,
                                                      GGML_BACKEND_DEVICE_TYPE_GPU, GGML_BACKEND_DEVICE_TYPE_ACCEL,
                                                      GGML_BACKEND_DEVICE_TYPE_GPU};
    EXPECT_EQ(gpu_probe_order(types), (std::vector<size_t>{2, 4, 0}));
}

// A device list with made-up GPUs and accelerators; every device it starts
// is really a CPU back end, so graphs and weights still work.
class FakeDevices : public DeviceProvider {
public:
    // The last two fields steer failures: `apple7` is the answer given for the device's simdgroup
    // support, and `starts` set to false makes init return null. Both default to true, so a plain
    // row is a working device.
    struct Device {
        std::string name;
        std::string reg;
        enum ggml_backend_dev_type type;
        bool apple7 = true;
        bool starts = true;
    };
    explicit FakeDevices(std::vector<Device> devices) : devices_(std::move(devices)) {}

    // Handles are built from positions in devices_, so a test can name the device at row i by
    // handle(i) without asking for this list first.
    std::vector<DeviceInfo> devices() override {
        std::vector<DeviceInfo> out;
        for (size_t i = 0; i < devices_.size(); ++i) {
            out.push_back({handle(i), devices_[i].name, devices_[i].reg, devices_[i].type});
        }
        return out;
    }
    // Records which made-up device the CPU back end stands for, since the pointer alone cannot
    // tell. The assignment overwrites an older entry, which matters when an address is reused
    // after a back end was freed.
    ggml_backend_t init(const DeviceInfo & d) override {
        const Device & dev = devices_[index(d.handle)];
        if (!dev.starts) return nullptr;
        ggml_backend_t b = ggml_backend_cpu_init();
        started_[b] = dev.name;
        return b;
    }
    ggml_backend_t init_cpu() override {
        if (cpu_fails) return nullptr;
        ggml_backend_t b = ggml_backend_cpu_init();
        started_[b] = "CPU";  // a freed device's address may come back as the CPU
        return b;
    }
    // Goes from the back end to its recorded name and from there to the device row, so two devices
    // in one list should not share a name: the first would answer for both. A back end that was
    // not started here counts as capable.
    bool metal_supports_apple7(ggml_backend_t b) override {
        for (const auto & d : devices_) {
            if (started_.count(b) && started_[b] == d.name) return d.apple7;
        }
        return true;
    }
    // The CPU works in host memory whatever the flag says; any other started device, accelerators
    // included, follows gpu_host_memory.
    bool works_in_host_memory(ggml_backend_t b) override { return name_of(b) == "CPU" || gpu_host_memory; }

    // The handle is just the address of the list element, used as an identity and not as a real
    // ggml device. It stays valid as long as devices_ is not resized, and nothing here resizes it
    // after construction.
    ggml_backend_dev_t handle(size_t i) { return reinterpret_cast<ggml_backend_dev_t>(&devices_[i]); }
    // The count check keeps a lookup of an unknown back end from inserting an empty name into the
    // map.
    std::string name_of(ggml_backend_t b) { return started_.count(b) ? started_[b] : "CPU"; }

    bool cpu_fails = false;
    bool gpu_host_memory = true;

private:
    // An unknown handle falls back to row 0, so a bad handle has to be rejected before init is
    // called with it.
    size_t index(ggml_backend_dev_t h) {
        for (size_t i = 0; i < devices_.size(); ++i) {
            if (handle(i) == h) return i;
        }
        return 0;
    }
    std::vector<Device> devices_;
    // Entries are not removed when a back end is freed, so a name is meaningful just for back ends
    // that are still alive.
    std::map<ggml_backend_t, std::string> started_;
};

// The provider is installed as a pointer to a list local to the test body, so TearDown takes it
// out again before another test chooses a back end. The plan is reset there as well, which covers
// tests that leave early on a failed assertion.
class DeviceChoice : public ::testing::Test {
protected:
    void use(FakeDevices & d) { transcribe::testing::set_device_provider(&d); }
    void TearDown() override {
        plan.reset();
        transcribe::testing::set_device_provider(nullptr);
    }
    // Keeps the order of plan.backends, so comparing the whole vector checks priority as well as
    // membership: a missing, extra or misplaced back end fails.
    std::vector<std::string> names(FakeDevices & d) {
        std::vector<std::string> v;
        for (ggml_backend_t b : plan.backends) v.push_back(d.name_of(b));
        return v;
    }
    BackendPlan plan;
};

// The two Metal rows differ, apart from the name, in `apple7` alone, so any change in the choice
// between them comes from that answer.
const FakeDevices::Device k_old_metal = {"Apple M0", "MTL", GGML_BACKEND_DEVICE_TYPE_GPU, false};
const FakeDevices::Device k_metal = {"Apple M3", "MTL", GGML_BACKEND_DEVICE_TYPE_GPU, true};
const FakeDevices::Device k_igpu = {"iGPU", "Vulkan", GGML_BACKEND_DEVICE_TYPE_IGPU};
const FakeDevices::Device k_accel = {"BLAS", "BLAS", GGML_BACKEND_DEVICE_TYPE_ACCEL};
const FakeDevices::Device k_cpu = {"CPU", "CPU", GGML_BACKEND_DEVICE_TYPE_CPU};

// The integrated GPU is listed before the Metal one but loses, since discrete GPUs are probed
// first. One GPU is taken, so "iGPU" does not appear in the plan at all, and the CPU closes the
// list as the fallback.
TEST_F(DeviceChoice, AutoPrefersAGpuThenAcceleratorsThenTheCpu) {
    FakeDevices d({k_cpu, k_igpu, k_accel, k_metal});
    use(d);
    LogCapture log;
    ASSERT_EQ(load_common::init_backends(TRANSCRIBE_BACKEND_AUTO, nullptr, "fam", plan), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(plan.primary_kind, BACKEND_KIND_METAL);
    EXPECT_EQ(names(d), (std::vector<std::string>{"Apple M3", "BLAS", "CPU"}));
    EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_INFO, "fam: using metal backend: Apple M3")) << log.all();
    EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_INFO, "fam: using accel backend: BLAS"));
}

// The same device gives two outcomes: under auto it is passed over with a warning and the CPU
// becomes primary, while an explicit request for Metal is honoured with a stronger warning.
TEST_F(DeviceChoice, OldMetalIsSkippedUnderAutoButUsedWhenAskedFor) {
    FakeDevices d({k_cpu, k_old_metal});
    use(d);
    {
        LogCapture log;
        ASSERT_EQ(load_common::init_backends(TRANSCRIBE_BACKEND_AUTO, nullptr, "fam", plan), TRANSCRIBE_STATUS_OK);
        EXPECT_EQ(plan.primary_kind, BACKEND_KIND_CPU);
        EXPECT_EQ(names(d), (std::vector<std::string>{"CPU"}));
        EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_WARN,
                                 "fam: skipping Metal device \"Apple M0\": no simdgroup matrix multiply (pre-Apple7 GPU)"))
            << log.all();
    }
    // Gives back the first plan's back ends before the same plan object is filled again. The first
    // log capture has already ended with its block, so the next one starts empty.
    plan.reset();
    LogCapture log;
    ASSERT_EQ(load_common::init_backends(TRANSCRIBE_BACKEND_METAL, nullptr, "fam", plan), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(plan.primary_kind, BACKEND_KIND_METAL);
    EXPECT_EQ(names(d), (std::vector<std::string>{"Apple M0", "CPU"}));
    EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_WARN,
                             "fam: Metal device \"Apple M0\" has no simdgroup matrix multiply (pre-Apple7 GPU); "
                             "transcription may be incorrect and very slow"));

    // Its weights are copied, never mapped.
    engine_test::TempDir dir;
    // A minimal file: the architecture key and one tensor of 8 floats are enough to reach weight
    // placement.
    modelwriter::GgufBuilder b;
    b.str("general.architecture", "x").tensor("w", GGML_TYPE_F32, {8});
    ASSERT_TRUE(b.write(dir.file("m.gguf")));
    Loader loader;
    ASSERT_EQ(loader.open(dir.file("m.gguf").c_str()), TRANSCRIBE_STATUS_OK);
    load_common::WeightStorage storage;
    // The fake device still claims to work in host memory here, as gpu_host_memory is left true,
    // so that answer is not what keeps the weights from being mapped.
    ASSERT_EQ(load_common::load_weights(dir.file("m.gguf").c_str(), loader.gguf, loader.meta, plan, nullptr, "fam",
                                        storage),
              TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(storage.mapped_buffer, nullptr);
    EXPECT_TRUE(log.contains("(device keeps weights in its own memory)")) << log.all();
}

// "M3" is a part of "Apple M3", which is enough for the switch to hit it. The device itself
// reports full support, so falling back to the CPU shows that the switch overrides that answer.
TEST_F(DeviceChoice, SimdgroupSwitchNamesDevices) {
    FakeDevices d({k_cpu, k_metal});
    use(d);
    ScopedFault<const char *> fault(transcribe::testing::deny_simdgroup_mm, "M3");
    ASSERT_EQ(load_common::init_backends(TRANSCRIBE_BACKEND_AUTO, nullptr, "fam", plan), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(plan.primary_kind, BACKEND_KIND_CPU);
}

// The "*" hits the GPU and the accelerator alike, yet the CPU still starts. A throwing device is
// contained and costs auto that one device, whereas an explicit Metal request has nothing to fall
// back to and fails.
TEST_F(DeviceChoice, DeviceStartFailuresAreSkipped) {
    FakeDevices d({k_cpu, k_metal, k_accel});
    use(d);
    ScopedFault<const char *> fault(transcribe::testing::throw_at_device_start, "*");
    LogCapture log;
    ASSERT_EQ(load_common::init_backends(TRANSCRIBE_BACKEND_AUTO, nullptr, "fam", plan), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(names(d), (std::vector<std::string>{"CPU"}));
    EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_WARN,
                             "fam: device \"Apple M3\" init threw: injected device start fault - "
                             "skipping it"))
        << log.all();
    plan.reset();
    EXPECT_EQ(load_common::init_backends(TRANSCRIBE_BACKEND_METAL, nullptr, "fam", plan),
              TRANSCRIBE_STATUS_BACKEND_ERROR);
    EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR, "fam: metal backend requested but not available"));
    // A failed choice must leave the plan empty, with no half-built list for the caller to clean
    // up.
    EXPECT_EQ(plan.primary, nullptr);
    EXPECT_TRUE(plan.backends.empty());
}

// Strict CPU leaves the accelerator out, while the accelerated variant puts BLAS ahead of the CPU.
// A named GPU kind with no matching device is an error and does not fall back. The values 7 and -1
// sit just outside the valid range of 0 to 6.
TEST_F(DeviceChoice, RequestsWithoutADevice) {
    FakeDevices d({k_cpu, k_accel, k_metal});
    use(d);
    const struct {
        int32_t request;
        transcribe_status status;
        std::vector<std::string> backends;
        const char * message;
    } cases[] = {
        {TRANSCRIBE_BACKEND_CPU, TRANSCRIBE_STATUS_OK, {"CPU"}, "fam: using cpu backend (strict)"},
        {TRANSCRIBE_BACKEND_CPU_ACCEL, TRANSCRIBE_STATUS_OK, {"BLAS", "CPU"}, "fam: using cpu backend (with accel)"},
        {TRANSCRIBE_BACKEND_METAL, TRANSCRIBE_STATUS_OK, {"Apple M3", "BLAS", "CPU"}, "fam: using metal backend: Apple M3"},
        {TRANSCRIBE_BACKEND_CUDA, TRANSCRIBE_STATUS_BACKEND_ERROR, {}, "fam: cuda backend requested but not available"},
        {TRANSCRIBE_BACKEND_VULKAN, TRANSCRIBE_STATUS_BACKEND_ERROR, {}, "fam: vulkan backend requested but not available"},
        {7, TRANSCRIBE_STATUS_INVALID_ARGUMENT, {}, "fam: invalid transcribe_backend_request value 7"},
        {-1, TRANSCRIBE_STATUS_INVALID_ARGUMENT, {}, "fam: invalid transcribe_backend_request value -1"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.request);
        LogCapture log;
        EXPECT_EQ(load_common::init_backends(c.request, nullptr, "fam", plan), c.status);
        EXPECT_EQ(names(d), c.backends);
        EXPECT_TRUE(log.contains(c.message)) << log.all();
        // A valid request is remembered even when it fails, as with CUDA here; an invalid one is
        // stored as 0, so 7 and -1 both read back as 0.
        EXPECT_EQ(plan.request, c.request >= 0 && c.request <= 6 ? c.request : 0);
        plan.reset();
    }
    // The Metal device could still start, but a plan needs the CPU back end too, so the whole
    // choice fails and no back end stays in the plan.
    d.cpu_fails = true;
    LogCapture log;
    EXPECT_EQ(load_common::init_backends(TRANSCRIBE_BACKEND_AUTO, nullptr, "fam", plan), TRANSCRIBE_STATUS_BACKEND_ERROR);
    EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR, "fam: failed to initialize CPU backend"));
    EXPECT_TRUE(plan.backends.empty());
}

// The handles follow the list: 0 is the CPU, 1 the accelerator, 2 the Metal GPU, and 3 a CUDA
// device that refuses to start.
TEST_F(DeviceChoice, ExplicitDevices) {
    FakeDevices d({k_cpu, k_accel, k_metal, {"Dead GPU", "CUDA", GGML_BACKEND_DEVICE_TYPE_GPU, true, false}});
    use(d);
    // The address of a local is certain not to be an element of the device list, which makes it a
    // handle nobody registered.
    int unregistered = 0;
    // A handle that contradicts the request, cannot be a primary or is unknown is an invalid
    // argument; a proper choice that will not start is a back-end error. With a CPU handle the
    // request still decides about accelerators: BLAS joins under CPU_ACCEL and not under CPU.
    const struct {
        int32_t request;
        ggml_backend_dev_t device;
        transcribe_status status;
        std::vector<std::string> backends;
        const char * message;
    } cases[] = {
        {TRANSCRIBE_BACKEND_AUTO, d.handle(2), TRANSCRIBE_STATUS_OK, {"Apple M3", "BLAS", "CPU"},
         "fam: using selected metal device: Apple M3"},
        {TRANSCRIBE_BACKEND_CPU_ACCEL, d.handle(0), TRANSCRIBE_STATUS_OK, {"BLAS", "CPU"},
         "fam: using selected cpu device: CPU"},
        {TRANSCRIBE_BACKEND_CPU, d.handle(0), TRANSCRIBE_STATUS_OK, {"CPU"}, "fam: using selected cpu device: CPU"},
        {TRANSCRIBE_BACKEND_AUTO, d.handle(1), TRANSCRIBE_STATUS_INVALID_ARGUMENT, {},
         "fam: accelerator device BLAS cannot be a model primary"},
        {TRANSCRIBE_BACKEND_METAL, d.handle(0), TRANSCRIBE_STATUS_INVALID_ARGUMENT, {},
         "fam: selected cpu device does not match requested metal backend"},
        {TRANSCRIBE_BACKEND_CUDA, d.handle(3), TRANSCRIBE_STATUS_BACKEND_ERROR, {},
         "fam: failed to initialize selected device Dead GPU"},
        {TRANSCRIBE_BACKEND_AUTO, reinterpret_cast<ggml_backend_dev_t>(&unregistered), TRANSCRIBE_STATUS_INVALID_ARGUMENT,
         {}, "fam: device handle is not registered with this runtime"},
        {9, d.handle(0), TRANSCRIBE_STATUS_INVALID_ARGUMENT, {}, "fam: invalid transcribe_backend_request value 9"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.message);
        LogCapture log;
        EXPECT_EQ(load_common::init_backends(c.request, c.device, "fam", plan), c.status);
        EXPECT_EQ(names(d), c.backends);
        EXPECT_TRUE(log.contains(c.message)) << log.all();
        plan.reset();
    }
}

TEST(SafeFree, TeardownNeverThrows) {
    safe_backend_free(nullptr);
    safe_buffer_free(nullptr);
    safe_sched_free(nullptr);
    // Stays set to the end of the test, so the scratch release further down runs under it as well.
    ScopedFault<bool> fault(transcribe::testing::throw_in_teardown, true);
    LogCapture log;
    safe_backend_free(ggml_backend_cpu_init());
    EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_WARN,
                             "ggml_backend_free threw during teardown (contained; resource may leak): "
                             "injected teardown fault"))
        << log.all();
    // A null scheduler next to a live context is a valid state to release. The context is passed
    // by reference and comes back null, so a second release would not free it twice.
    ggml_backend_sched_t sched = nullptr;
    ggml_init_params ip = {1024, nullptr, true};
    ggml_context * ctx = ggml_init(ip);
    release_compute_scratch(sched, ctx);
    EXPECT_EQ(ctx, nullptr);
}

// The first allocation makes the scheduler's buffer grow and logs one line; allocating the same
// graph again needs no growth and must stay silent.
TEST(SchedulerScratch, GrowthIsLoggedAtDebugLevel) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_sched_t sched = ggml_backend_sched_new(&cpu, nullptr, 1, 64, false, true);
    // Room for the bookkeeping of eight tensors and one graph, with data allocation off: the
    // scheduler provides the memory, and that is the growth being measured. The graph uses three
    // tensors.
    ggml_init_params ip = {ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
    ggml_context * ctx = ggml_init(ip);
    // 65536 floats take 262144 bytes, so the scheduler has real memory to reserve.
    ggml_tensor * a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1 << 16);
    ggml_tensor * s = ggml_scale(ctx, ggml_add(ctx, a, a), 2.0f);
    ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, s);
    LogCapture log;
    ASSERT_TRUE(alloc_sched_graph(sched, gf, "fam", 12, 40));
    ASSERT_EQ(log.lines().size(), 1u) << log.all();
    EXPECT_EQ(log.lines()[0].first, TRANSCRIBE_LOG_DEBUG);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The size itself is left unchecked, as it depends on how the scheduler lays out the graph.
    EXPECT_EQ(log.lines()[0].second.rfind("fam@12: sched buffer CPU -> ", 0), 0u) << log.all();
    EXPECT_NE(log.lines()[0].second.find(" MB (extent 40)"), std::string::npos);
    log.clear();
    // The scheduler must be reset before it can allocate a graph again. The reset drops the
    // assignments but keeps the buffers, which is why the second allocation finds enough room.
    ggml_backend_sched_reset(sched);
    ASSERT_TRUE(alloc_sched_graph(sched, gf, "fam", 12, -1));
    EXPECT_TRUE(log.lines().empty()) << log.all();  // no change, nothing logged
    // The scheduler refers to the CPU back end, so it has to go before that back end is freed.
    release_compute_scratch(sched, ctx);
    EXPECT_EQ(sched, nullptr);
    ggml_backend_free(cpu);
}

}  // namespace
