// Keeping the machine awake while a session holds: one idle lock, taken when
// the hold turns on and released when it turns off.
#pragma once

#include <functional>
#include <memory>

#include "platform/inhibit.h"

namespace awake {

inline constexpr const char * kReason = "The Ossler listens to a meeting.";

// Opens the lock when on and none is open; closes it when off and one is
// open; otherwise nothing. Any thread.
void hold(bool on);

// Whether a lock is open now.
bool holding();

namespace platform {

// Takes the system's idle lock; none (with a line on standard error) when
// the system gives none. The next hold asks again.
std::unique_ptr<::platform::InhibitLock> begin();

// Replaces how a lock is taken (tests); nullptr restores the system's.
using Begin = std::function<std::unique_ptr<::platform::InhibitLock>()>;
void set_begin(Begin begin);

}  // namespace platform

}  // namespace awake
