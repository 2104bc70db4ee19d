// Reading a child's output pipe on a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/pipe_watch.h"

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

// A drain and a look at its pipe, taken before the drain's thread got it.
struct Watched {
    const Drain * drain;
    const platform::PipeWatch * watch;
};

// Waits, once the program's group has ended, until every drain has read its
// pipe to the end. A pipe that no process holds any more waits for its
// drain however late that drain runs; a pipe still held (by a process that
// left the group) is waited for only within the bound, and no longer than
// the other pipes. True when every drain finished.
bool wait_drained(std::initializer_list<Watched> pipes);

// The drains' bound for a pipe still held.
std::chrono::milliseconds drain_bound();
// Tells a test that the drains' bound passed with one unfinished.
void drain_bound_passed();

namespace testing {
// Replaces the drains' bound (none: the real one), and calls `passed` each
// time it passes with a drain unfinished.
void set_drain_wait(std::optional<std::chrono::milliseconds> bound, std::function<void()> passed = {});
// Calls `hold` on a drain's thread before it keeps each block it read
// (none: no call).
void set_drain_hold(std::function<void()> hold);
}  // namespace testing

}  // namespace harness
