// What the family test programs share: a model and a session through the
// flat interface, one run with its texts, a two-tone test signal, and a
// made-up GPU device whose back end is really the CPU (so that the
// step-graph and batched paths of a GPU run here).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backend/transcribe_backend.h"
#include "engine_test_support.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "products/paths.h"
#include "transcribe.h"

namespace engine_test {

// Loads made while it lives take `paths` instead of the defaults.
class LoadPaths {
public:
    explicit LoadPaths(const transcribe::products::Paths & paths) {
        transcribe::products::testing::set_load_paths(&paths);
    }
    ~LoadPaths() { transcribe::products::testing::set_load_paths(nullptr); }
    LoadPaths(const LoadPaths &) = delete;
    LoadPaths & operator=(const LoadPaths &) = delete;
};

// The default paths (the environment's switches included) with the
// in-place Q8_0 product on through the widest kernels this processor has
// (plain code where it has no byte dot products, which would otherwise keep
// ggml's product), so that every fast path runs on every processor.
inline transcribe::products::Paths fast_paths() {
    transcribe::products::Paths p = transcribe::products::default_paths();
    p.q8 = {true, transcribe::products::q8_kernels()};
    p.step_products = true;
    p.fixed_steps = true;
    return p;
}

// The same products, but a decoder graph built for every step on CPU-class
// back ends.
inline transcribe::products::Paths per_step_paths() {
    transcribe::products::Paths p = fast_paths();
    p.fixed_steps = false;
    return p;
}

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

// A session that must open (a failure is reported); null when it does not.
inline SessionPtr session(transcribe_model * m, int32_t threads = 1, int32_t kv_type = 0, int32_t n_ctx = 0) {
    transcribe_session_params p;
    transcribe_session_params_init(&p);
    p.n_threads = threads;
    p.kv_type = kv_type;
    p.n_ctx = n_ctx;
    transcribe_session * s = nullptr;
    const transcribe_status st = transcribe_session_init(m, &p, &s);
    EXPECT_EQ(st, TRANSCRIBE_STATUS_OK);
    return SessionPtr(st == TRANSCRIBE_STATUS_OK ? s : nullptr);
}

// A family's own session entry point `init` refuses a model of another
// family (with default session parameters) and hands out no session.
template <class Init>
void expect_no_session_for(Init && init, transcribe_model * other) {
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    transcribe_session * s = nullptr;
    EXPECT_EQ(init(other, &sp, &s), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(s, nullptr);
}

// A session of one of a model's side tables `ops` (language id, voice
// activity …) that must open (a refusal is reported), on `threads` threads.
template <class Session, class Ops>
std::unique_ptr<Session> table_session(const Ops * ops, transcribe_model * model, int32_t threads) {
    Session * s = nullptr;
    EXPECT_EQ(ops->new_session(model, &s), TRANSCRIBE_STATUS_OK);
    std::unique_ptr<Session> out(s);
    out->n_threads = threads;
    return out;
}

// A session's abort callback that counts its polls and asks to stop at poll
// `stop_at` (0: never); it must outlive the session's runs.
struct AbortAt {
    int calls = 0, stop_at = 0;

    void attach(transcribe_session * s) {
        transcribe_session_set_abort_callback(
            s,
            [](void * p) {
                auto * c = static_cast<AbortAt *>(p);
                return ++c->calls == c->stop_at;
            },
            this);
    }
};

// The values of an F32 tensor; a failure (and zeros) for another type.
inline std::vector<float> f32_values(const ggml_tensor * t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    EXPECT_EQ(t->type, GGML_TYPE_F32);
    if (t->type == GGML_TYPE_F32) ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// The cross keys, then the cross values, that a decoder's cache holds.
template <class Cache>
std::vector<float> cross_values(const Cache & cache) {
    std::vector<float> out = f32_values(cache.cross_k);
    const std::vector<float> v = f32_values(cache.cross_v);
    out.insert(out.end(), v.begin(), v.end());
    return out;
}

// A deterministic test signal at 16 kHz: two tones with a slow envelope.
inline std::vector<float> signal(int32_t n, float f0 = 220.0f) {
    std::vector<float> v(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        const float t = static_cast<float>(i) / 16000.0f;
        v[static_cast<size_t>(i)] = 0.3f * std::sin(6.2831853f * f0 * t) +
                                    0.2f * std::sin(6.2831853f * 3.1f * f0 * t) * std::sin(6.2831853f * 2.0f * t);
    }
    return v;
}

// A run of the `n` samples at `pcm` on `s` ends with `status` and logs
// `line` at `level` (an error unless another level is named).
inline void expect_run_logs(transcribe_session * s, const float * pcm, int32_t n, transcribe_status status,
                            const std::string & line, int level = TRANSCRIBE_LOG_ERROR) {
    LogCapture log;
    EXPECT_EQ(transcribe_run(s, pcm, n, nullptr), status) << log.all();
    EXPECT_TRUE(log.has_line(level, line)) << log.all();
}

struct Outcome {
    transcribe_status status = TRANSCRIBE_STATUS_OK;
    std::string full, raw;
    int32_t segments = 0;
};

inline Outcome run_once(transcribe_session * s, const std::vector<float> & pcm,
                        const transcribe_run_params * params = nullptr) {
    Outcome o;
    o.status = transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), params);
    o.full = transcribe_full_text(s);
    o.raw = transcribe_raw_text(s);
    o.segments = transcribe_n_segments(s);
    return o;
}

// How one run ends: a model whose head always picks `forced`, a session of
// `n_ctx` positions (0: the model's), the status, the full text and, when
// not empty, a warning line the run must log.
struct RunEnd {
    const char * what;
    int32_t forced;
    int32_t n_ctx;
    transcribe_status status;
    std::string full;
    std::string warning;
};

// Runs `pcm` once for every row on the model `forcing(row.forced)` loads
// and checks how the run ended (a text gives one segment, none gives none).
inline void expect_run_ends(const std::vector<RunEnd> & rows, const std::function<ModelPtr(int32_t)> & forcing,
                            const std::vector<float> & pcm) {
    for (const RunEnd & c : rows) {
        SCOPED_TRACE(c.what);
        ModelPtr m = forcing(c.forced);
        ASSERT_NE(m, nullptr);
        SessionPtr s = session(m.get(), 1, 0, c.n_ctx);
        ASSERT_NE(s, nullptr);
        LogCapture log;
        const Outcome o = run_once(s.get(), pcm);
        EXPECT_EQ(o.status, c.status) << log.all();
        EXPECT_EQ(o.full, c.full);
        EXPECT_EQ(o.segments, c.full.empty() ? 0 : 1);
        if (!c.warning.empty()) {
            EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_WARN, c.warning)) << log.all();
        }
    }
}

// The same for a family whose forcing model `write(dir, forced)` writes into
// a scratch folder: each row's file loaded on the CPU and run on one second
// of the test signal.
template <class Write>
void expect_cpu_run_ends(const std::vector<RunEnd> & rows, Write && write) {
    TempDir dir;
    expect_run_ends(
        rows, [&](int32_t forced) { return load(write(dir, forced), nullptr, TRANSCRIBE_BACKEND_CPU); },
        signal(16000));
}

// One made-up GPU (Vulkan unless named otherwise) whose back end is really
// the CPU, then the CPU.
class FakeGpu : public transcribe::DeviceProvider {
public:
    explicit FakeGpu(std::string reg = "Vulkan") : reg_(std::move(reg)) {
        transcribe::testing::set_device_provider(this);
    }
    ~FakeGpu() override { transcribe::testing::set_device_provider(nullptr); }
    std::vector<transcribe::DeviceInfo> devices() override {
        transcribe::DeviceInfo gpu;
        gpu.handle = reinterpret_cast<ggml_backend_dev_t>(this);
        gpu.name = "Fake GPU";
        gpu.reg_name = reg_;
        gpu.type = GGML_BACKEND_DEVICE_TYPE_GPU;
        return {gpu};
    }
    ggml_backend_t init(const transcribe::DeviceInfo &) override { return ggml_backend_cpu_init(); }
    ggml_backend_t init_cpu() override { return ggml_backend_cpu_init(); }
    bool metal_supports_apple7(ggml_backend_t) override { return true; }
    bool works_in_host_memory(ggml_backend_t) override { return true; }

private:
    std::string reg_;
};

// One run of `pcm` on the made-up GPU: the model at `path` loaded while it
// is there, in a session of `threads` threads and `n_ctx` positions (0: the
// model's), with the run's log kept out of the test output.
inline Outcome gpu_run_once(const std::string & path, const std::vector<float> & pcm, int32_t threads = 1,
                            int32_t n_ctx = 0) {
    FakeGpu gpu;
    ModelPtr model = load(path);
    SessionPtr s = session(model.get(), threads, 0, n_ctx);
    LogCapture log;
    return run_once(s.get(), pcm);
}

// When a stop is asked: from the abort callback's `at`-th poll on.
struct StopAt {
    const char * name;
    int at;
};

// Answers the abort callback with a stop from its `at`-th poll on.
struct StopAtPoll {
    int polls = 0, at = 0;
};

inline bool stop_at_poll(void * user) {
    auto * c = static_cast<StopAtPoll *>(user);
    return ++c->polls >= c->at;
}

// For each row, `stopped(row)` runs `s` with a stop asked from the row's
// poll on and checks what the stopped run gave; the session is then marked
// aborted after exactly that many polls. With the stop taken away,
// `again(row)` runs the same session and checks its text. (A template, so
// that the session's fields come from the family's own headers.)
template <class Session>
void expect_each_stop_ends_the_run(Session * s, const std::vector<StopAt> & rows,
                                   const std::function<void(const StopAt &)> & stopped,
                                   const std::function<void(const StopAt &)> & again) {
    for (const StopAt & r : rows) {
        StopAtPoll stop{0, r.at};
        transcribe_session_set_abort_callback(s, stop_at_poll, &stop);
        stopped(r);
        EXPECT_TRUE(s->aborted) << r.name;
        EXPECT_EQ(stop.polls, r.at) << r.name;
        transcribe_session_set_abort_callback(s, nullptr, nullptr);
        again(r);
    }
}

}  // namespace engine_test
