#include "awake/awake.h"

#include <cstdio>
#include <mutex>

namespace awake {

namespace {

std::mutex g_mutex;  // awake::ACTIVITY
std::unique_ptr<::platform::InhibitLock> g_activity;  // none also when the system refused one
platform::Begin g_begin;

}  // namespace

namespace platform {

std::unique_ptr<::platform::InhibitLock> begin() {
    auto lock = ::platform::inhibit_idle(::platform::Bus::System, "Tavelle Ossler", kReason);
    if (!lock) {
        std::fprintf(stderr, "[awake] the system gave no idle lock (%s); idle sleep may interrupt the session\n",
                     lock.error().c_str());
        return nullptr;
    }
    return std::move(*lock);
}

void set_begin(Begin begin) {
    std::lock_guard lock(g_mutex);
    g_begin = std::move(begin);
}

}  // namespace platform

void hold(bool on) {
    std::lock_guard lock(g_mutex);
    if (!on && g_activity) {
        g_activity.reset();
    } else if (on && !g_activity) {
        // A refused lock is not kept: the next hold asks the system again.
        g_activity = g_begin ? g_begin() : platform::begin();
    }
}

bool holding() {
    std::lock_guard lock(g_mutex);
    return g_activity != nullptr;
}

}  // namespace awake
