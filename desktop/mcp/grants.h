// Grants: the pairing token never reaches the meeting service. It is traded
// at the account web app for a short-lived account token (cached 600 s),
// and that for a grant of the service, held almost 12 hours in the slot of
// its service address and presented as the bearer of every call. Minting is
// serialised process-wide; generation counters fence every mint, so a grant
// minted while the pairing changed is never used (it is revoked instead).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/bridge.h"
#include "mcp/door.h"
#include "platform/result.h"

namespace mcp {

// Messages that callers compare against.
extern const char * const kRevokedAccess;   // "The account revoked this Ossler's MCP access. ..."
extern const char * const kPairingChanged;  // "The Ossler's pairing changed while it renewed MCP access. Try again."
extern const char * const kTooLate;         // "The Ossler could not reach the meeting service in time. Nothing was changed."

// The grant for a call to the service of `config`, minted when none is
// held: nothing when not paired, the held grant, or the message.
platform::Result<std::optional<HeldGrant>> grant_held(const BridgeConfig & config, Clock::time_point deadline);

// The grant held for the service of `config`, without minting.
std::optional<HeldGrant> current_grant(const BridgeConfig & config);

// The minting lock, taken before the deadline (polled every 5 ms), or kTooLate.
platform::Result<std::unique_lock<std::mutex>> minting_by(Clock::time_point deadline);

// The gate before a mint: access not revoked, no pairing change since the
// door generation `generation` was read, the deadline not passed.
platform::Status may_mint(const BridgeConfig & config, std::uint64_t generation, Clock::time_point deadline);

std::uint64_t slot_generation(const BridgeConfig & config);

// The short-lived account token (cached 600 s for the pairing in force);
// nothing when the account web app gives none, or the refusal to send the
// pairing token over plain http.
platform::Result<std::optional<std::string>> fresh_jwt(const BridgeConfig & config, Clock::time_point deadline);
// Empties that cache (every applied pairing does).
void forget_account_token();

// Asks the service of `config` for a new grant.
platform::Result<Grant> mint(const BridgeConfig & config, Clock::time_point deadline);

// Stores a minted grant when the slot's generation is still `expected` and
// the pairing is unchanged and not revoked; otherwise revokes the grant in
// the background and answers kPairingChanged.
platform::Result<HeldGrant> publish(const BridgeConfig & config, std::uint64_t expected, Grant grant);

// Before a room join: renews a held grant with less than 4 hours left.
platform::Status renew_grant_if_short(const BridgeConfig & config, bool skip);

// Ends a grant at its service; only logged when that fails.
void revoke(const BridgeConfig & config, const std::string & grant_id, const std::string & configured_service);

// Drops, without telling the service, every grant held for a service of
// that origin (given byte for byte).
void drop_grants_at(std::string_view origin);

// "YYYY-MM-DDTHH:MM:SSZ" of a Unix time.
std::string iso_utc(std::uint64_t seconds);

// 32 lower-case hex digits: SipHash-1-3 (zero key) over 0x00 T 0xFF, then
// over 0x01 T 0xFF. Stable everywhere; shortens identifiers, no security.
std::string digest(std::string_view text);

// The device name in a grant's label: `hostname -s`, else "this computer".
std::string device_name();

// Tests: the grant lifetime's clock, and the device name.
void set_clock_for_tests(std::function<Clock::time_point()> now);

}  // namespace mcp
