#include "runtime/session_compute.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "backend/transcribe_backend.h"
#include "core/log.h"
#include "core/model.h"
#include "cpus.h"
#include "ggml-cpu.h"
#include "runtime/parallel.h"

namespace transcribe {

namespace {

std::atomic<bool> g_scheduler_fails{false};

void free_pool(SessionCore & s) {
    if (s.cpu_pool) ggml_threadpool_free(s.cpu_pool);
    s.cpu_pool = nullptr;
    s.cpu_pool_threads = 0;
}

}  // namespace

ggml_backend_t session_cpu_backend(SessionCore & s, int32_t n_threads) {
    int32_t n = configure_sched_n_threads(nullptr, n_threads);
    if (!s.cpu_backend) {
        s.cpu_backend = ggml_backend_cpu_init();
        if (!s.cpu_backend) return nullptr;
    }
    if (n > 1 && n > s.cpu_pool_threads) {
        // ggml ends the program when a worker of its pool cannot be
        // started, so the workers are tried first.
        const int32_t startable = cpus::startable(n);
        // Workers sleep between graphs rather than poll: a run's graphs are
        // long, and polling workers would take the cores from the decoder
        // loops that run between them.
        ggml_threadpool_params tp = ggml_threadpool_params_default(startable);
        tp.poll = 0;
        ggml_threadpool_t pool = startable > std::max(s.cpu_pool_threads, 1) ? ggml_threadpool_new(&tp) : nullptr;
        if (pool) {
            ggml_backend_cpu_set_threadpool(s.cpu_backend, pool);
            free_pool(s);
            s.cpu_pool = pool;
            s.cpu_pool_threads = startable;
        }
    }
    // Without a pool ggml would start the workers itself, for every graph.
    if (n > 1) n = s.cpu_pool ? std::min(n, s.cpu_pool_threads) : 1;
    // One thread needs no pool: ggml then runs the graph on the caller alone
    // without waking the workers.
    ggml_backend_cpu_set_threadpool(s.cpu_backend, n > 1 ? s.cpu_pool : nullptr);
    ggml_backend_cpu_set_n_threads(s.cpu_backend, n);
    return s.cpu_backend;
}

ggml_backend_sched_t ensure_session_sched(SessionCore & s, const BackendPlan & plan, size_t graph_size,
                                          const char * family, const char * failure) {
    if (s.sched) return s.sched;
    std::vector<ggml_backend_t> backends = plan.backends;
    for (ggml_backend_t & b : backends) {
        if (!b || !ggml_backend_is_cpu(b)) continue;
        ggml_backend_t own = session_cpu_backend(s, s.n_threads);
        if (!own) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s run: the session's CPU back end could not be started", family);
            return nullptr;
        }
        b = own;
    }
    if (!g_scheduler_fails.load(std::memory_order_acquire)) {
        s.sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), graph_size,
                                         false, true);
    }
    if (!s.sched) {
        if (failure) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s", failure);
        } else {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s run: ggml_backend_sched_new failed", family);
        }
    }
    return s.sched;
}

int32_t configure_session_threads(SessionCore & s, int32_t n_threads) {
    const int32_t n = configure_sched_n_threads(s.sched, n_threads);
    if (s.cpu_backend) session_cpu_backend(s, n);
    return n;
}

int32_t configure_step_threads(SessionCore & s, int64_t macs) {
    const int32_t budget = configure_sched_n_threads(nullptr, s.n_threads);
    return configure_session_threads(s, cpus::step_threads(macs, budget));
}

int64_t attention_step_macs(int64_t layers, int64_t d, int64_t ffn_weights, int64_t vocab) {
    return layers * (6 * d * d + ffn_weights) + vocab * d;
}

void free_session_cpu(SessionCore & s) {
    safe_backend_free(s.cpu_backend);
    s.cpu_backend = nullptr;
    free_pool(s);
}

void pause_session_cpu(SessionCore & s) {
    if (s.cpu_pool) ggml_threadpool_pause(s.cpu_pool);
}

namespace testing {

void fail_scheduler_creation(bool on) { g_scheduler_fails.store(on, std::memory_order_release); }

}  // namespace testing

// A session's compute resources are freed here, beside the code that makes
// them, so that the session records (core/model.h) need neither the back
// ends nor the thread pools.
SessionCore::~SessionCore() {
    release_compute_scratch(sched, compute_ctx);
    free_session_cpu(*this);
}

void SessionCore::release_scratch() {
    release_compute_scratch(sched, compute_ctx);
    pause_session_cpu(*this);
    on_scratch_released();
}

}  // namespace transcribe
