// Drains that run behind the program they read, as on a busy machine.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "harness/drain.h"

namespace harness::testing {

// Shortens the drains' bound and holds every drain's thread before it keeps
// a block it read, until that bound has passed once with a drain unfinished.
struct LateDrains {
    std::mutex m;
    std::condition_variable changed;
    bool passed = false;

    LateDrains() {
        set_drain_wait(std::chrono::milliseconds(1), [this] {
            std::lock_guard lock(m);
            passed = true;
            changed.notify_all();
        });
        set_drain_hold([this] {
            std::unique_lock lock(m);
            changed.wait(lock, [&] { return passed; });
        });
    }
    ~LateDrains() {
        set_drain_hold({});
        set_drain_wait(std::nullopt);
    }
    LateDrains(const LateDrains &) = delete;
    LateDrains & operator=(const LateDrains &) = delete;
};

}  // namespace harness::testing
