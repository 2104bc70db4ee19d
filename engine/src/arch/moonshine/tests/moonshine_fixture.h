// Shared pieces of the moonshine tests: tiny model files from the model
// writer, a fake GPU-class device (a CPU back end under another name, so the
// GPU-class paths run here) and signals.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "arch/moonshine/moonshine.h"
#include "backend/transcribe_backend.h"
#include "engine_test_support.h"
#include "ggml-cpu.h"
#include "modelwriter.h"
#include "profiles/moonshine.h"
#include "transcribe.h"

namespace moonshine_test {

using engine_test::TempDir;

// The shared log capture under the name these tests use for an exact line.
class LogCapture : public engine_test::LogCapture {
public:
    bool has(int level, const std::string & text) { return has_line(level, text); }
};

// Writes a tiny model; `edit` may change keys after the profile wrote them.
inline std::string write_tiny(const TempDir & dir, const std::string & name, const modelwriter::MoonshineTiny & spec = {},
                              const std::function<void(modelwriter::GgufBuilder &)> & edit = {}, uint64_t seed = 7) {
    modelwriter::GgufBuilder b(seed);
    modelwriter::build_moonshine_tiny(b, spec);
    if (edit) edit(b);
    const std::string path = dir.file(name);
    if (!b.write(path)) return {};
    return path;
}

using engine_test::ModelPtr;
using engine_test::SessionPtr;

inline ModelPtr load(const std::string & path, transcribe_status * status = nullptr,
                     int32_t backend = TRANSCRIBE_BACKEND_AUTO) {
    transcribe_model_load_params p;
    transcribe_model_load_params_init(&p);
    p.backend = backend;
    transcribe_model * m = nullptr;
    const transcribe_status st = transcribe_model_load_file(path.c_str(), &p, &m);
    if (status) *status = st;
    return ModelPtr(m);
}

inline SessionPtr session(transcribe_model * m, int32_t threads = 1, int32_t kv_type = 0) {
    transcribe_session_params p;
    transcribe_session_params_init(&p);
    p.n_threads = threads;
    p.kv_type = kv_type;
    transcribe_session * s = nullptr;
    if (transcribe_session_init(m, &p, &s) != TRANSCRIBE_STATUS_OK) return nullptr;
    return SessionPtr(s);
}

// A deterministic test signal: a few tones with a slow envelope.
inline std::vector<float> signal(int32_t n, float f0 = 220.0f) {
    std::vector<float> v(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        const float t = static_cast<float>(i) / 16000.0f;
        v[static_cast<size_t>(i)] = 0.3f * std::sin(6.2831853f * f0 * t) + 0.2f * std::sin(6.2831853f * 3.1f * f0 * t) *
                                                                              std::sin(6.2831853f * 2.0f * t);
    }
    return v;
}

// One made-up Vulkan GPU whose back end is really the CPU, then the CPU.
class FakeGpu : public transcribe::DeviceProvider {
public:
    FakeGpu() { transcribe::testing::set_device_provider(this); }
    ~FakeGpu() override { transcribe::testing::set_device_provider(nullptr); }
    std::vector<transcribe::DeviceInfo> devices() override {
        transcribe::DeviceInfo gpu;
        gpu.handle = reinterpret_cast<ggml_backend_dev_t>(this);
        gpu.name = "Fake GPU";
        gpu.reg_name = "Vulkan";
        gpu.type = GGML_BACKEND_DEVICE_TYPE_GPU;
        return {gpu};
    }
    ggml_backend_t init(const transcribe::DeviceInfo &) override { return ggml_backend_cpu_init(); }
    ggml_backend_t init_cpu() override { return ggml_backend_cpu_init(); }
    bool metal_supports_apple7(ggml_backend_t) override { return true; }
    bool works_in_host_memory(ggml_backend_t) override { return true; }
};

inline transcribe::moonshine::MoonshineSession & family_session(transcribe_session * s) {
    return static_cast<transcribe::moonshine::MoonshineSession &>(*s);
}

}  // namespace moonshine_test
