// Thread counts and the per-call fan-out used by the front ends and the
// model families.
//
// Nothing here keeps threads alive between calls: `run_on_threads`,
// `share_on_threads` and `parallel_for_all` start their workers, run the
// caller as worker 0, join every worker before returning and then rethrow
// the first failure on the caller.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

struct ggml_backend_sched;

namespace transcribe {

// The engine's default thread count now: the processors this process may
// use that other programs leave free, at least 1 (cpus.h decides it, also
// for live work on this thread).
int32_t available_threads();

// `requested` when 0 < requested < available, else available (available is
// clamped to at least 1). Callers pass 8 to mean "at most eight".
int32_t default_n_threads_for(int32_t requested, int32_t available);
int32_t default_n_threads(int32_t requested);

// Hands n threads to every back end of the scheduler whose registry exports
// "ggml_backend_set_n_threads" (in back-end order). n < 1 becomes
// min(available, 8). A null scheduler only computes n. Returns the n used.
int32_t configure_sched_n_threads(ggml_backend_sched * sched, int32_t n);

namespace detail {

// Starts one std::thread; tests swap it for one that fails on purpose.
struct StdThreadStarter {
    template <class F>
    std::thread operator()(F && f) const {
        return std::thread(std::forward<F>(f));
    }
};

// Runs worker(0) on the caller and worker(w), 0 < w < n_workers, on new
// threads, each worker's exception caught in its slot, until a thread cannot
// be started: then no further thread is started. With `start_may_fail` a
// thread the system could not start (std::system_error) is no failure, else
// a start failure keeps worker 0 from running. Every started thread is
// joined; then a start failure is rethrown first, else the exception of the
// lowest worker index. Answers the number of workers that ran.
template <class Worker, class Starter>
int32_t fan_out(int32_t n_workers, Worker & worker, Starter & start, bool start_may_fail) {
    if (n_workers < 2) {
        worker(int32_t{0});
        return 1;
    }
    std::vector<std::exception_ptr> slots(static_cast<size_t>(n_workers));
    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(n_workers) - 1);
    std::exception_ptr start_failure;
    for (int32_t w = 1; w < n_workers && !start_failure; ++w) {
        try {
            threads.push_back(start([&worker, &slots, w] {
                try {
                    worker(w);
                } catch (...) {
                    slots[static_cast<size_t>(w)] = std::current_exception();
                }
            }));
        } catch (...) {
            start_failure = std::current_exception();
        }
    }
    if (start_failure && start_may_fail) {
        try {
            std::rethrow_exception(start_failure);
        } catch (const std::system_error &) {
            start_failure = nullptr;
        } catch (...) {
        }
    }
    if (!start_failure) {
        try {
            worker(int32_t{0});
        } catch (...) {
            slots[0] = std::current_exception();
        }
    }
    for (auto & t : threads) {
        t.join();
    }
    if (start_failure) {
        std::rethrow_exception(start_failure);
    }
    for (auto & e : slots) {
        if (e) {
            std::rethrow_exception(e);
        }
    }
    return static_cast<int32_t>(threads.size()) + 1;
}

}  // namespace detail

// Runs worker(w) for w in [0, n_workers): worker 0 on the calling thread,
// the others on new threads. Every exception thrown by a worker is caught in
// that worker's own slot. If a thread cannot be started, no further threads
// are started and worker 0 does not run. All started threads are joined;
// then a start failure is rethrown first, else the exception of the lowest
// worker index, if any. n_workers < 2 runs worker(0) directly on the caller.
template <class Worker, class Starter = detail::StdThreadStarter>
void run_on_threads(int32_t n_workers, Worker && worker, Starter && start = Starter{}) {
    detail::fan_out(n_workers, worker, start, false);
}

// For work that the workers share from one counter (no part of it belongs
// to a given worker): runs worker(w) on the calling thread (w = 0) and on up
// to n_workers - 1 new threads. A thread that cannot be started (a limit on
// the tasks of a user or a container, no room for a stack) is no failure:
// no further threads are started and those that run share the work, the
// caller alone if need be. Every started thread is joined; then the
// exception of the lowest worker index, if any, is rethrown. Returns the
// number of workers that ran. n_workers < 2 runs worker(0) directly.
template <class Worker, class Starter = detail::StdThreadStarter>
int32_t share_on_threads(int32_t n_workers, Worker && worker, Starter && start = Starter{}) {
    return detail::fan_out(n_workers, worker, start, true);
}

// Calls fn(i) exactly once for every i in [0, n), spread over
// min(n_threads, n) workers that take indices from one shared counter
// (n_threads < 1 means available_threads()); threads that cannot be started
// leave their share to the others (share_on_threads). Returns true when
// every call returned true, and also for n < 1. A false result never stops
// the other indices. With one worker an exception leaves at once; with
// several, the throwing worker stops, the others finish the range, and the
// first exception (by worker index) is rethrown after the join.
bool parallel_for_all(int32_t n, int32_t n_threads, const std::function<bool(int32_t)> & fn);

}  // namespace transcribe
