// The pairing of this device with an account of the online service: the
// account web address, the pairing token (kept in the keychain, never in a
// file) and the meeting-service address. agent.json holds the stored
// pairing without its token: {"authUrl", "serviceUrl", "accessRevoked"}.
// When the launch fixes the account web address, the pairing of this run
// lives in memory only and the stored one is left alone.
//
// Other parts of the program ask the link for calls (calls.h), never for
// the token. Threads: any; apply_bridge is serialised by the door-state
// lock; nothing here holds a lock across a request.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/door.h"
#include "platform/result.h"

namespace mcp {

struct BridgeConfig {
    std::string authUrl;       // the account web address as the interface gave it
    std::string accountToken;  // the pairing token; empty: not paired
    std::string serviceUrl;    // the meeting-service address; empty: from the deployment record

    // The same pairing aimed at another service address (trimmed; a blank
    // text keeps this one's).
    BridgeConfig for_service(std::string_view service) const;
};

struct BridgeState {
    std::string authUrl;
    std::string accountToken;
    std::string serviceUrl;
    bool accessRevoked = false;

    BridgeConfig config() const { return {authUrl, accountToken, serviceUrl}; }
};

// agent.json and the keychain token. A token still found in an older
// agent.json is used, moved into the keychain and dropped from the file.
BridgeState stored_state();
// Stores a pairing: the token into the keychain (empty removes it), the
// rest into agent.json. The system's error text on failure.
platform::Status write_bridge_state(const BridgeState & state);

// The pairing in force: the stored one with the launch overrides applied.
BridgeState bridge_state();

// Refuses, with its message, a pairing made for another account server
// than the one the launch fixes.
platform::Status foreign_to_launch(const BridgeConfig & config);

// Applies a pairing handed over by the interface. At start (start true) the
// pairing this device holds wins over a different one. When the token
// changes, room agents and the desk job end (on_pairing_end) and the old
// grants are revoked at their services before this returns.
platform::Status apply_bridge(const BridgeConfig & config, bool start);

// With a token: apply_bridge at start; without: foreign_to_launch.
platform::Status bridge_set_at_start(const BridgeConfig & config);

// The agent_bridge_set command.
platform::Status agent_bridge_set(const BridgeConfig & config, bool start);

// Records that the account revoked this device's access; the caller holds
// the door-state lock.
platform::Status record_revoke(DoorState & door);

// Whether access is revoked for that pairing.
bool access_was_revoked(const BridgeConfig & config);

// The meeting-service address of a pairing: its own, else the service of
// the cached deployment record (or the fallback) of its account web
// address; trailing "/" removed. Never waits for the network.
std::string service_url(const BridgeConfig & config);
// service_url of the pairing in force, after reading its deployment record.
std::string service_base();
// The service a desk job or room run names, checked against the trusted
// services; the configured one when it names none.
platform::Result<std::string> service_or_configured(std::string_view service);

// The meeting-service addresses this device used in this run.
void note_meeting_service(std::string_view service);
std::vector<std::string> tavelle_services();

// What ends with a pairing whose token changed (unpaired or paired
// again), in this order, before the old grants are revoked: the room
// agents (ending with "unpaired"), then the desk job. The room runner and
// the desk add their work here.
enum class PairingEnd { Rooms = 1, Desk };
void on_pairing_end(PairingEnd step, std::function<void()> work);

// The keychain item of the pairing token ("pairing-token" of the program;
// a run with its own data folder keeps its own item).
std::string pairing_token_account();

}  // namespace mcp
