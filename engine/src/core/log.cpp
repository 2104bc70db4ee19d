#include "core/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {

struct LogSlot {
    transcribe_log_callback callback;
    void * user_data;
};

// The slot is replaced as a whole so that a reader never pairs one callback
// with another callback's user data.
std::atomic<const LogSlot *> g_slot{nullptr};

void deliver(const LogSlot * slot, transcribe_log_level level, const char * message) {
    try {
        slot->callback(level, message, slot->user_data);
    } catch (...) {
        std::fprintf(stderr, "transcribe: log callback threw; message dropped: %s\n", message);
    }
}

}  // namespace

extern "C" void transcribe_log_disabled(transcribe_log_level, const char *, void *) {}

extern "C" void transcribe_log_set(transcribe_log_callback callback, void * user_data) {
    const LogSlot * next = callback ? new LogSlot{callback, user_data} : nullptr;
    // Old slots are kept alive: a reader on another thread may still hold one.
    g_slot.exchange(next, std::memory_order_acq_rel);
}

namespace transcribe {

void log_msg(transcribe_log_level level, const char * fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);

    const LogSlot * slot = g_slot.load(std::memory_order_acquire);
    if (slot && slot->callback == &transcribe_log_disabled) return;
    if (slot) {
        deliver(slot, level, buf);
        return;
    }
    std::fprintf(stderr, "%s\n", buf);
}

void log_to_callback_only(transcribe_log_level level, const char * message) {
    const LogSlot * slot = g_slot.load(std::memory_order_acquire);
    if (!slot || slot->callback == &transcribe_log_disabled) return;
    deliver(slot, level, message);
}

bool log_callback_installed() {
    const LogSlot * slot = g_slot.load(std::memory_order_acquire);
    return slot && slot->callback != &transcribe_log_disabled;
}

}  // namespace transcribe
