// The door state: one grant slot per meeting-service address, the door
// generation that every applied pairing raises, and the door's revoked
// flag. One process-wide instance behind one lock (the door-state lock),
// held only for short steps without network traffic.
//
// Lock order of the link: minting lock, then door-state lock, then the
// launch-pairing lock (inside bridge_state); the deployment cache lock may
// be taken briefly under the door-state lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mcp {

using Clock = std::chrono::steady_clock;

struct Grant {
    std::string id;      // the service's identifier; may be empty (then never revoked)
    std::string token;   // the access token
    Clock::time_point expiry;  // minting time + 12 h - 5 min
};

struct GrantSlot {
    std::string service;  // exactly as service_url gives it
    std::optional<Grant> grant;
    std::uint64_t generation = 0;  // rises when a grant is stored, taken or dropped
};

struct DoorState {
    std::vector<GrantSlot> slots;  // in order of creation; never removed
    std::uint64_t generation = 0;  // rises with every applied pairing change
    bool revoked = false;          // the account revoked this device's access

    // The slot of that service (byte for byte), created empty when missing.
    GrantSlot & slot(const std::string & service);
};

// The door state with its lock held.
class Door {
public:
    Door();
    DoorState * operator->() { return state_; }
    DoorState & operator*() { return *state_; }
    void unlock() { lock_.unlock(); }

private:
    std::unique_lock<std::mutex> lock_;
    DoorState * state_;
};

Door door();

// What a caller gets to make one call: the token and the two generations
// read when it was handed out (the refusal handling compares them).
struct HeldGrant {
    std::string token;
    std::uint64_t slot_generation = 0;
    std::uint64_t door_generation = 0;
};

}  // namespace mcp
