/*
 * Gives the threads of a graph node their chunks through two counters kept in the node itself.
 * Each thread makes its own Share, calls next() until the number is past the last chunk, then
 * leave() once. The thread that leaves last clears both counters, so the graph can run again
 * without reset().
 */
#include "products/node_share.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace transcribe::node_share {

namespace {

static_assert(sizeof(ggml_tensor::op_params) >= (kDoneSlot + 1) * sizeof(int32_t));

std::atomic<int> g_delay_worker{-1};
std::atomic<int64_t> g_delay_us{0};

std::atomic_ref<int32_t> word(int32_t * p, int slot) { return std::atomic_ref<int32_t>(p[slot]); }

}  // namespace

void reset(ggml_tensor * node) { node->op_params[kClaimSlot] = node->op_params[kDoneSlot] = 0; }

Share::Share(ggml_tensor * node, int ith, int nth) : p_(node->op_params), ith_(ith), nth_(std::max(nth, 1)) {}

int64_t Share::next() {
    // The counter only has to give out distinct numbers, so relaxed order is enough. It
    // overshoots: 10 chunks and 4 threads leave it at 14.
    const int32_t c = word(p_, kClaimSlot).fetch_add(1, std::memory_order_relaxed);
    if (!claimed_) {
        claimed_ = true;
        if (nth_ > 1 && ith_ == g_delay_worker.load(std::memory_order_relaxed)) {
            // Until the others have left the node: on a loaded machine they
            // may not even have started within any fixed time.
            const auto until = std::chrono::steady_clock::now() +
                               std::chrono::microseconds(g_delay_us.load(std::memory_order_relaxed));
            auto done = word(p_, kDoneSlot);
            while (done.load(std::memory_order_acquire) < nth_ - 1 && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        }
    }
    return c;
}

void Share::leave() {
    auto done = word(p_, kDoneSlot);
    // fetch_add returns the count before adding, so of 4 threads the last one sees 3.
    if (done.fetch_add(1, std::memory_order_acq_rel) == nth_ - 1) {
        word(p_, kClaimSlot).store(0, std::memory_order_relaxed);
        done.store(0, std::memory_order_release);
    }
}

int64_t chunk_units(int64_t units, int nth, int64_t per_thread, int64_t min_units) {
    // 1000 units, 4 threads, 4 chunks each and a minimum of 8 give 63 units a chunk; 0 units still
    // give 8, so callers can divide by the result.
    const int64_t parts = std::max<int64_t>(1, static_cast<int64_t>(std::max(nth, 1)) * std::max<int64_t>(per_thread, 1));
    return std::max<int64_t>(std::max<int64_t>(min_units, 1), (units + parts - 1) / parts);
}

void set_test_delay(int ith, std::chrono::microseconds delay) {
    g_delay_us.store(delay.count(), std::memory_order_relaxed);
    g_delay_worker.store(ith, std::memory_order_relaxed);
}

}  // namespace transcribe::node_share
