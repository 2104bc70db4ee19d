#include "engine/turn.h"

#include <condition_variable>
#include <mutex>

namespace engine {

namespace {

// A ticket queue: each request draws the next number and waits until its
// number is served.
struct Queue {
    std::mutex lock;
    std::condition_variable served;
    uint64_t next = 0;
    uint64_t serving = 0;
};

Queue & queue() {
    static Queue q;
    return q;
}

}  // namespace

DecodeTurn decode_turn() {
    Queue & q = queue();
    std::unique_lock<std::mutex> g(q.lock);
    const uint64_t mine = q.next++;
    q.served.wait(g, [&] { return q.serving == mine; });
    return DecodeTurn();
}

DecodeTurn::~DecodeTurn() {
    if (!held_) return;
    Queue & q = queue();
    {
        std::lock_guard<std::mutex> g(q.lock);
        ++q.serving;
    }
    q.served.notify_all();
}

namespace testing {
std::size_t waiting_turns() {
    Queue & q = queue();
    std::lock_guard<std::mutex> g(q.lock);
    const uint64_t asked = q.next - q.serving;  // the holder, if any, and those waiting
    return asked > 0 ? static_cast<std::size_t>(asked - 1) : 0;
}
}  // namespace testing

}  // namespace engine
