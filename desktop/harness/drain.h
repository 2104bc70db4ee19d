// Reading a child's output pipe on a thread of its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

namespace harness {

// The most of one output pipe a run keeps: a program that writes more (a
// runaway command) must not take the memory of the Ossler with it.
inline constexpr std::size_t kKeptOutput = 32u << 20;  // 32 MiB

// One output pipe's bytes, shared with its drain thread (which may outlive
// the run when a stray process keeps the pipe open). Past `kKeptOutput` the
// pipe is still read to its end, so that the program is never blocked on
// it, but the rest is dropped and `cut` is set.
struct Drain {
    std::mutex m;
    std::string bytes;
    std::atomic<bool> done{false};
    std::atomic<bool> cut{false};

    std::string take() {
        std::lock_guard lock(m);
        return std::move(bytes);
    }
};

// Reads fd to its end into `into`, closes it and sets `done`.
void drain_pipe(int fd, const std::shared_ptr<Drain> & into);

}  // namespace harness
