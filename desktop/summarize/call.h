// One running summary as every engine sees it: its cancel handle, the
// registry of child process groups, and its deadline (start + 180 s).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "harness/process_runner.h"
#include "platform/http_client.h"

namespace summarize {

using Clock = std::chrono::steady_clock;

// The overall limit of one summary; time-out messages always name it.
inline constexpr std::chrono::seconds kSummaryLimit{180};
inline constexpr const char * kLimitSeconds = "180";

struct Call {
    harness::ControlRef control;
    harness::Runs * runs = &harness::RUNS;
    Clock::time_point deadline;

    // The time left until the deadline, zero when it has passed.
    std::chrono::milliseconds time_left() const;

    // The HTTP client of this summary. Closing the control shuts it down,
    // which ends its open requests at once.
    std::shared_ptr<platform::HttpClient> agent() const;

    // One blocking exchange on a thread of its own, awaited in 50 ms slices
    // until `wait_deadline`; a closed control stops the wait at once. The
    // thread is never joined: a late result is dropped with it.
    enum class Waited { Done, Cancelled, TimedOut, NoResult };
    template <class T, class F>
    Waited request(Clock::time_point wait_deadline, F action, std::optional<T> & result) const;
};

template <class T, class F>
Call::Waited Call::request(Clock::time_point wait_deadline, F action, std::optional<T> & result) const {
    struct Channel {
        std::mutex m;
        std::condition_variable cv;
        std::optional<T> value;
        bool ended = false;
    };
    auto ch = std::make_shared<Channel>();
    std::thread([ch, wait_deadline, action = std::move(action)]() mutable {
        std::optional<T> value;
        if (Clock::now() < wait_deadline) value = action();
        std::lock_guard lock(ch->m);
        ch->value = std::move(value);
        ch->ended = true;
        ch->cv.notify_all();
    }).detach();
    std::unique_lock lock(ch->m);
    for (;;) {
        ch->cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return ch->ended; });
        if (control->closed()) return Waited::Cancelled;
        if (ch->value) {
            result = std::move(ch->value);
            return Waited::Done;
        }
        if (ch->ended) return Waited::NoResult;
        if (Clock::now() >= wait_deadline) return Waited::TimedOut;
    }
}

}  // namespace summarize
