/*
 * Hands out the process's single door state with its mutex held from a Door's construction until
 * unlock() or destruction.
 */
#include "mcp/door.h"

namespace mcp {

namespace {

struct Shared {
    std::mutex m;
    DoorState state;
};

Shared & shared() {
    static Shared * s = new Shared;  // lives as long as the process
    return *s;
}

}  // namespace

GrantSlot & DoorState::slot(const std::string & service) {
    for (auto & s : slots)
        if (s.service == service) return s;
    // Appending may move the slots, so references taken earlier for other services end here.
    slots.push_back(GrantSlot{service, std::nullopt, 0});
    return slots.back();
}

Door::Door() : lock_(shared().m), state_(&shared().state) {}

Door door() { return Door(); }

}  // namespace mcp
