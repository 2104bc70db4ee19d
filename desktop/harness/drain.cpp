/*
 * Empties a child's output pipes and waits for that to finish. drain_pipe appends blocks to a
 * shared Drain under its mutex and sets done at the end; wait_drained polls those flags, with a
 * bound for pipes still held. The test hooks share one lock.
 */
#include "harness/drain.h"

#include <algorithm>
#include <cerrno>
#include <thread>
#include <unistd.h>

namespace harness {

namespace {

constexpr auto kDrainBound = std::chrono::seconds(1);

std::mutex g_test_lock;
std::optional<std::chrono::milliseconds> g_bound;
std::function<void()> g_passed;
std::function<void()> g_hold;
std::atomic<bool> g_holding{false};

void hold_for_test() {
    // The atomic flag spares each block the lock when no hook is set. The hook is copied and
    // called outside the lock, so it can block without holding up the others.
    if (!g_holding.load()) return;
    std::function<void()> hold;
    {
        std::lock_guard lock(g_test_lock);
        hold = g_hold;
    }
    if (hold) hold();
}

}  // namespace

std::chrono::milliseconds drain_bound() {
    std::lock_guard lock(g_test_lock);
    return g_bound.value_or(std::chrono::duration_cast<std::chrono::milliseconds>(kDrainBound));
}

void drain_bound_passed() {
    std::function<void()> passed;
    {
        std::lock_guard lock(g_test_lock);
        passed = g_passed;
    }
    if (passed) passed();
}

bool wait_drained(std::initializer_list<Watched> pipes) {
    using Clock = std::chrono::steady_clock;
    const auto all_done = [&] {
        return std::all_of(pipes.begin(), pipes.end(), [](const Watched & p) { return p.drain->done.load(); });
    };
    const auto finished = [&](std::chrono::milliseconds bound) {
        const auto until = Clock::now() + bound;
        while (!all_done()) {
            if (Clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    };
    const auto ended_unread = [&] {
        // Picks out pipes whose writers are gone but whose drain still has bytes to read.
        return std::any_of(pipes.begin(), pipes.end(), [](const Watched & p) { return !p.drain->done && p.watch->ended(); });
    };
    return platform::wait_readers(drain_bound(), finished, ended_unread, drain_bound_passed);
}

namespace testing {

void set_drain_wait(std::optional<std::chrono::milliseconds> bound, std::function<void()> passed) {
    std::lock_guard lock(g_test_lock);
    g_bound = bound;
    g_passed = std::move(passed);
}

void set_drain_hold(std::function<void()> hold) {
    std::lock_guard lock(g_test_lock);
    g_holding = static_cast<bool>(hold);
    g_hold = std::move(hold);
}

}  // namespace testing

void drain_pipe(int fd, const std::shared_ptr<Drain> & into) {
    char block[8192];
    for (;;) {
        const ssize_t got = ::read(fd, block, sizeof block);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        hold_for_test();
        std::lock_guard lock(into->m);
        // The min keeps the subtraction from wrapping. With 5 bytes of room and 8192 read, 5 are
        // kept and cut is set.
        const std::size_t room = kKeptOutput - std::min(kKeptOutput, into->bytes.size());
        const auto n = static_cast<std::size_t>(got);
        into->bytes.append(block, std::min(n, room));
        if (n > room) into->cut = true;
    }
    ::close(fd);
    // Set last, so whoever sees done finds all kept bytes in place.
    into->done = true;
}

}  // namespace harness
