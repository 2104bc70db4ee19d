// Shared pieces of the moonshine_streaming tests: tiny model files from the
// model writer, loading, sessions, signals and access to the family's state.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "arch/moonshine_streaming/moonshine_streaming.h"
#include "backend/transcribe_backend.h"
#include "ggml-cpu.h"
#include "engine_test_support.h"
#include "modelwriter.h"
#include "profiles/moonshine_streaming.h"
#include "transcribe.h"

namespace streaming_test {

using engine_test::LogCapture;
using engine_test::ModelPtr;
using engine_test::ScopedEnv;
using engine_test::SessionPtr;
using engine_test::TempDir;
using modelwriter::GgufBuilder;
using modelwriter::MoonshineStreamingTiny;
namespace mss = transcribe::moonshine_streaming;

// Writes a tiny model; `edit` may change keys after the profile wrote them.
inline std::string write_tiny(const TempDir & dir, const std::string & name, const MoonshineStreamingTiny & spec = {},
                              const std::function<void(GgufBuilder &)> & edit = {}, uint64_t seed = 11) {
    GgufBuilder b(seed);
    modelwriter::build_moonshine_streaming_tiny(b, spec);
    if (edit) edit(b);
    const std::string path = dir.file(name);
    return b.write(path) ? path : std::string();
}

inline ModelPtr load(const std::string & path, transcribe_status * status = nullptr) {
    transcribe_model * m = nullptr;
    const transcribe_status st = transcribe_model_load_file(path.c_str(), nullptr, &m);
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

// A deterministic test signal: two tones under a slow envelope, with a
// little of a third so frames differ.
inline std::vector<float> signal(int32_t n, float f0 = 440.0f) {
    std::vector<float> v(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        const float t = static_cast<float>(i) / 16000.0f;
        v[static_cast<size_t>(i)] = 0.3f * std::sin(6.2831853f * f0 * t) +
                                    0.2f * std::sin(6.2831853f * 2.7f * f0 * t) * std::sin(6.2831853f * 3.0f * t) +
                                    0.05f * std::sin(6.2831853f * 97.0f * t * t);
    }
    return v;
}

inline mss::MoonshineStreamingSession & family(transcribe_session * s) {
    return static_cast<mss::MoonshineStreamingSession &>(*s);
}
inline const mss::MoonshineStreamingModel & family(const transcribe_model * m) {
    return static_cast<const mss::MoonshineStreamingModel &>(*m);
}

// One made-up Vulkan GPU whose back end is really the CPU, then the CPU: a
// model loaded while it lives takes the GPU-class paths.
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

inline std::string text_of(const transcribe_session * s) { return static_cast<const transcribe_session *>(s)->full_text; }

}  // namespace streaming_test
