#include "commands/runtime.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "cpus.h"

namespace commands {

// A task queue served by between `min` and `max` worker threads; workers
// above `min` leave after `idle` without work.
class Runtime::Pool {
public:
    Pool(std::size_t min, std::size_t max, std::chrono::seconds idle) : min_(min), max_(std::max(max, min)), idle_(idle) {
        std::lock_guard lock(mu_);
        while (threads_ < min_) start_worker();
    }

    ~Pool() {
        std::unique_lock lock(mu_);
        stopping_ = true;
        cv_.notify_all();
        done_.wait(lock, [&] { return threads_ == 0; });
    }

    void submit(std::function<void()> task) {
        std::unique_lock lock(mu_);
        queue_.push_back(std::move(task));
        if (idle_count_ < queue_.size() && threads_ < max_) start_worker();
        if (threads_ == 0) {
            // No worker runs and none could start: the task would wait
            // forever. It is dropped instead (after the lock), and a call's
            // task answers when it is dropped.
            std::function<void()> dropped = std::move(queue_.back());
            queue_.pop_back();
            lock.unlock();
            return;
        }
        cv_.notify_one();
    }

private:
    void start_worker() {  // mu_ held
        ++threads_;
        try {
            std::thread([this] { work(); }).detach();
        } catch (const std::system_error & e) {
            --threads_;
            std::fprintf(stderr, "[commands] could not start a worker thread: %s\n", e.what());
        }
    }

    void work() {
        std::unique_lock lock(mu_);
        for (;;) {
            ++idle_count_;
            const bool got = cv_.wait_for(lock, idle_, [&] { return !queue_.empty() || stopping_; });
            --idle_count_;
            if (!queue_.empty()) {
                auto task = std::move(queue_.front());
                queue_.pop_front();
                lock.unlock();
                try {
                    task();  // tasks answer their own failures (see Dispatcher)
                } catch (...) {
                    std::fputs("[commands] a task ended with an exception\n", stderr);
                }
                lock.lock();
                continue;
            }
            if (stopping_ || (!got && threads_ > min_)) break;
        }
        --threads_;
        done_.notify_all();
    }

    const std::size_t min_, max_;
    const std::chrono::seconds idle_;
    std::mutex mu_;
    std::condition_variable cv_, done_;
    std::deque<std::function<void()>> queue_;
    std::size_t threads_ = 0, idle_count_ = 0;
    bool stopping_ = false;
};

Runtime::Runtime(std::size_t core_threads, std::size_t blocking_max) {
    // One worker per processor this process may use (at least two): the
    // tasks mostly wait, and the engine's own threads do the computing.
    if (core_threads == 0) core_threads = std::max<std::size_t>(2, static_cast<std::size_t>(cpus::usable(cpus::now())));
    core_ = std::make_unique<Pool>(core_threads, core_threads, std::chrono::seconds(3600));
    blocking_ = std::make_unique<Pool>(0, blocking_max, std::chrono::seconds(10));
}

Runtime::~Runtime() = default;

void Runtime::spawn(std::function<void()> task) { core_->submit(std::move(task)); }
void Runtime::spawn_blocking(std::function<void()> task) { blocking_->submit(std::move(task)); }

Runtime & Runtime::shared() {
    static Runtime * rt = new Runtime();
    return *rt;
}

}  // namespace commands
