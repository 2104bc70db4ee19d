#include "runtime/node_share.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <thread>

namespace transcribe::node_share {

namespace {

static_assert(sizeof(ggml_tensor::op_params) >= (kLastSlot + 1) * sizeof(int32_t));

// A waiting thread spins at least this long past its own arrival, and for a
// quarter of what its own part took, before it sleeps: long enough that the
// threads of a node on a quiet machine, which end within microseconds of
// each other, never sleep (waking one costs tens of microseconds), short
// against the milliseconds a thread that lost its processor stays away.
constexpr int64_t kSpinMinUs = 50, kSpinMaxUs = 500;
// With the node's last duration known, the waiting thread also spins until
// the node has run a quarter longer than that, and never longer than this
// past its own arrival.
constexpr int64_t kSpinLongestUs = 2000;
// A sleeping thread looks again at least this often.
constexpr long kSleepNs = 1'000'000;

std::atomic<int> g_delay_worker{-1};
std::atomic<int64_t> g_delay_us{0};

// Microseconds on the monotonic clock, never 0 (0 marks "not started").
uint32_t now_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const auto us = static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000000u +
                                          static_cast<uint64_t>(ts.tv_nsec) / 1000u);
    return us == 0 ? 1 : us;
}

std::atomic_ref<int32_t> word(int32_t * p, int slot) { return std::atomic_ref<int32_t>(p[slot]); }

uint32_t as_u32(int32_t v) { return static_cast<uint32_t>(v); }

void futex_wait(int32_t * addr, int32_t expected) {
    timespec timeout{0, kSleepNs};
    syscall(SYS_futex, addr, FUTEX_WAIT_PRIVATE, expected, &timeout, nullptr, 0);
}

void futex_wake_all(int32_t * addr) { syscall(SYS_futex, addr, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0); }

}  // namespace

void reset(ggml_tensor * node) {
    for (int s : {kSleepersSlot, kClaimSlot, kDoneSlot, kStartSlot, kLastSlot}) node->op_params[s] = 0;
}

Share::Share(ggml_tensor * node, int ith, int nth) : p_(node->op_params), ith_(ith), nth_(std::max(nth, 1)) {
    if (nth_ > 1) {
        auto start = word(p_, kStartSlot);
        int32_t zero = 0;
        if (start.load(std::memory_order_relaxed) == 0) {
            start.compare_exchange_strong(zero, static_cast<int32_t>(now_us()), std::memory_order_relaxed);
        }
    }
}

int64_t Share::next() {
    const int32_t c = word(p_, kClaimSlot).fetch_add(1, std::memory_order_relaxed);
    if (!claimed_) {
        claimed_ = true;
        if (nth_ > 1 && ith_ == g_delay_worker.load(std::memory_order_relaxed)) {
            std::this_thread::sleep_for(std::chrono::microseconds(g_delay_us.load(std::memory_order_relaxed)));
        }
    }
    return c;
}

void Share::leave() {
    auto done = word(p_, kDoneSlot);
    const int32_t arrived = done.fetch_add(1, std::memory_order_acq_rel);
    if (arrived == nth_ - 1) {
        // The last one out: keep the duration, set the words back for the
        // next run, then let the waiting threads go.
        if (nth_ > 1) {
            const uint32_t start = as_u32(word(p_, kStartSlot).load(std::memory_order_relaxed));
            if (start != 0) {
                const uint32_t took = now_us() - start;
                const uint32_t last = as_u32(word(p_, kLastSlot).load(std::memory_order_relaxed));
                // A short run counts at once, a long one (a thread held up)
                // only in part.
                const uint32_t kept = last == 0 || took < last ? took : last + (took - last) / 8;
                word(p_, kLastSlot).store(static_cast<int32_t>(std::max<uint32_t>(kept, 1)), std::memory_order_relaxed);
            }
            word(p_, kStartSlot).store(0, std::memory_order_relaxed);
        }
        word(p_, kClaimSlot).store(0, std::memory_order_relaxed);
        done.store(0, std::memory_order_seq_cst);
        if (word(p_, kSleepersSlot).load(std::memory_order_seq_cst) > 0) futex_wake_all(&p_[kDoneSlot]);
        return;
    }
    // Wait for the last one: spin while it should be about to come, then
    // sleep.
    const uint32_t arrival = now_us();
    const uint32_t start = as_u32(word(p_, kStartSlot).load(std::memory_order_relaxed));
    const int64_t mine = start != 0 ? static_cast<int64_t>(arrival - start) : 0;
    int64_t spin = std::clamp<int64_t>(mine / 4, kSpinMinUs, kSpinMaxUs);
    const uint32_t last = as_u32(word(p_, kLastSlot).load(std::memory_order_relaxed));
    if (last != 0 && start != 0) {
        const int64_t until_expected = static_cast<int64_t>(last) * 5 / 4 - mine;
        spin = std::min(std::max(spin, until_expected), kSpinLongestUs);
    }
    for (int i = 0; done.load(std::memory_order_acquire) != 0; ++i) {
        if ((i & 63) == 63 && static_cast<int64_t>(now_us() - arrival) > spin) break;
        _mm_pause();
    }
    if (done.load(std::memory_order_acquire) == 0) return;
    auto sleepers = word(p_, kSleepersSlot);
    for (;;) {
        sleepers.fetch_add(1, std::memory_order_seq_cst);
        const int32_t seen = done.load(std::memory_order_seq_cst);
        if (seen != 0) futex_wait(&p_[kDoneSlot], seen);
        sleepers.fetch_sub(1, std::memory_order_seq_cst);
        if (done.load(std::memory_order_acquire) == 0) break;
    }
}

int64_t chunk_units(int64_t units, int nth, int64_t per_thread, int64_t min_units) {
    const int64_t parts = std::max<int64_t>(1, static_cast<int64_t>(std::max(nth, 1)) * std::max<int64_t>(per_thread, 1));
    return std::max<int64_t>(std::max<int64_t>(min_units, 1), (units + parts - 1) / parts);
}

void set_test_delay(int ith, std::chrono::microseconds delay) {
    g_delay_us.store(delay.count(), std::memory_order_relaxed);
    g_delay_worker.store(ith, std::memory_order_relaxed);
}

}  // namespace transcribe::node_share
