// Reading a child's output pipe on a thread of its own.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace harness {

// One output pipe's bytes, shared with its drain thread (which may outlive
// the run when a stray process keeps the pipe open).
struct Drain {
    std::mutex m;
    std::string bytes;
    std::atomic<bool> done{false};

    std::string take() {
        std::lock_guard lock(m);
        return std::move(bytes);
    }
};

// Reads fd to its end into `into`, closes it and sets `done`.
void drain_pipe(int fd, const std::shared_ptr<Drain> & into);

}  // namespace harness
