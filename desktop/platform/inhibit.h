// Keeping the machine from going idle: logind's inhibitor lock of kind
// "idle" in mode "block" (automatic suspend on idle is held off; the screen
// may still blank). The lock is held as long as its descriptor is open.
#pragma once

#include <memory>
#include <string>

#include "platform/result.h"

namespace platform {

class InhibitLock {
public:
    virtual ~InhibitLock() = default;  // releases the lock
};

enum class Bus { System, Session };

// Asks org.freedesktop.login1 on `bus` (the system bus; tests use a fake on
// the session bus) for an idle lock. Fails with the reason when the system
// gives none.
Result<std::unique_ptr<InhibitLock>> inhibit_idle(Bus bus, const std::string & who, const std::string & why);

}  // namespace platform
