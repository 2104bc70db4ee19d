#include "core/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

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
    // Slots are never freed while the process runs, since a reader on another
    // thread may still hold one; a pair installed again reuses its slot.
    static std::mutex mutex;
    static std::vector<std::unique_ptr<LogSlot>> slots;
    const LogSlot * next = nullptr;
    if (callback) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto & s : slots) {
            if (s->callback == callback && s->user_data == user_data) next = s.get();
        }
        if (!next) {
            slots.push_back(std::make_unique<LogSlot>(LogSlot{callback, user_data}));
            next = slots.back().get();
        }
    }
    g_slot.store(next, std::memory_order_release);
}

namespace transcribe {

void log_msg(transcribe_log_level level, const char * fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    log_vmsg(level, fmt, ap);
    va_end(ap);
}

void log_vmsg(transcribe_log_level level, const char * fmt, va_list ap, size_t cut) {
    char buf[1024];
    std::vsnprintf(buf, cut >= 1 && cut < sizeof buf ? cut : sizeof buf, fmt, ap);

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
