/*
 * Keeps the times of the last capture heartbeat and the last finished decode in memory, each
 * behind its own lock. The note functions overwrite them, and capturing() copies both out and
 * reports whether either is recent enough.
 */
#include "engine/activity.h"

#include <mutex>

namespace engine {

namespace {

struct Stamp {
    std::mutex lock;
    std::optional<Clock::time_point> at;

    void set() {
        std::lock_guard<std::mutex> g(lock);
        at = Clock::now();
    }
    std::optional<Clock::time_point> get() {
        std::lock_guard<std::mutex> g(lock);
        return at;
    }
};

Stamp & last_capture() {
    static Stamp s;
    return s;
}

Stamp & last_decode() {
    static Stamp s;
    return s;
}

}  // namespace

void note_capture() { last_capture().set(); }

void note_decode() { last_decode().set(); }

// With no recorded time the answer is false. For a window of 10 seconds, an age of 9 counts and an
// age of 10 does not.
bool within(const std::optional<Clock::time_point> & last, Clock::time_point now, Clock::duration window) {
    return last && now - *last < window;
}

bool capturing(Clock::duration window) {
    // One record at a time, never both locks together.
    const auto capture = last_capture().get();
    const auto decode = last_decode().get();
    // Read after both copies, so neither recorded time can lie ahead of it.
    const auto now = Clock::now();
    return within(capture, now, window) || within(decode, now, window);
}

}  // namespace engine
