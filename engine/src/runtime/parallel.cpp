/*
 * Settles how many threads to use, passes that number to ggml back ends, and spreads an index
 * range over short-lived workers. The count helpers build on cpus::default_threads.
 * parallel_for_all shares one atomic counter and one success flag between its workers, so a slow
 * index holds up only the worker that took it.
 */
#include "runtime/parallel.h"

#include <algorithm>
#include <atomic>

#include "cpus.h"
#include "ggml-backend.h"

namespace transcribe {

int32_t available_threads() { return cpus::default_threads(); }

int32_t default_n_threads_for(int32_t requested, int32_t available) {
    const int32_t h = std::max<int32_t>(available, 1);
    return (requested > 0 && requested < h) ? requested : h;
}

int32_t default_n_threads(int32_t requested) {
    return default_n_threads_for(requested, available_threads());
}

int32_t configure_sched_n_threads(ggml_backend_sched * sched, int32_t n) {
    if (n < 1) {
        n = cpus::default_threads(8);
    }
    if (sched == nullptr) {
        return n;
    }
    const int n_backends = ggml_backend_sched_get_n_backends(sched);
    for (int i = 0; i < n_backends; ++i) {
        ggml_backend_t backend = ggml_backend_sched_get_backend(sched, i);
        if (backend == nullptr) {
            continue;
        }
        ggml_backend_dev_t dev = ggml_backend_get_device(backend);
        if (dev == nullptr) {
            continue;
        }
        ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(dev);
        if (reg == nullptr) {
            continue;
        }
        // Looked up by name at run time, so a back end whose registry lacks the setter is passed
        // over and keeps its own thread setting.
        auto set_n_threads = reinterpret_cast<ggml_backend_set_n_threads_t>(
            ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
        if (set_n_threads != nullptr) {
            set_n_threads(backend, n);
        }
    }
    return n;
}

bool parallel_for_all(int32_t n, int32_t n_threads, const std::function<bool(int32_t)> & fn) {
    if (n < 1) {
        return true;
    }
    if (n_threads < 1) {
        n_threads = available_threads();
    }
    const int32_t workers = std::min(n_threads, n);
    std::atomic<int64_t> next{0};  // 64-bit: each worker overshoots n once
    std::atomic<bool> all_ok{true};

    auto loop = [&] {
        // Two workers on n = 3 leave the counter at 5. With n near the int32_t maximum, such extra
        // draws would wrap a 32-bit counter to negative values that pass i < n again.
        for (int64_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
            if (!fn(static_cast<int32_t>(i))) {
                // Workers store nothing but false here, so racing stores cannot hide a failure.
                all_ok.store(false);
            }
        }
    };

    if (workers <= 1) {
        loop();
        return all_ok.load();
    }
    // A worker that throws stops itself; share_on_threads keeps its
    // exception while the remaining workers drain the counter.
    share_on_threads(workers, [&](int32_t) { loop(); });
    // All workers are joined by now, so the flag is final.
    return all_ok.load();
}

}  // namespace transcribe
