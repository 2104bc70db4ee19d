// Which meeting-service addresses may receive the paired account (the
// pairing's account token, the grants minted from it and every call made
// with them). An origin is trusted when it is the built-in service's, the
// configured service's, the one the account web app announced in its
// deployment record, or one the user approved. Approvals live in
// trusted-services.json {"approved": [origins in approval order]}, written
// only here; there is no cache, so a change counts at the next decision.
//
// Threads: any. file_lock() serialises approve and forget (forget also drops the
// grants of the origin while holding it); decisions take no lock of their
// own, and may wait up to 4 s for the deployment record when none is cached.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "commands/json.h"
#include "platform/result.h"

namespace trust {

// "The meeting names a service address that is not a web address."
extern const char * const kNotAWebAddress;

// The ASCII origin of an http or https address with a host ("https://host",
// "http://host:8080"), or kNotAWebAddress.
platform::Result<std::string> origin(std::string_view service);

// The trust decision with explicit inputs: the configured service address
// and the account web address (for its deployment record).
bool trusted_under(std::string_view service, std::string_view configured, std::string_view account);

// trusted_under with the pairing in force.
bool trusted(std::string_view service);

// The guard before the account goes anywhere: the origin's message, or
// "The Ossler does not send your account to the meeting service at
// {origin}. Approve that service in the Ossler first."
platform::Status check(std::string_view service);

struct ServiceTrust {
    std::string origin;
    bool trusted = false;
};
commands::Json to_json(const ServiceTrust & t);  // {"origin", "trusted"}

// The service_trust command: the origin and the decision.
platform::Result<ServiceTrust> service_trust(std::string_view service);

// The approved origins from the file; a missing or damaged file is empty.
std::vector<std::string> stored();

// Approve and forget keep a file that holds something yet reads as no record
// beside it as "trusted-services.json.damaged" before they write afresh.

// Approves the origin of the address (once); answers the origin.
platform::Result<std::string> approve(std::string_view service);

// Withdraws an approved origin, given exactly as stored, and drops the
// grants held for it; the file is rewritten even when nothing was removed.
platform::Status forget(std::string_view origin);
platform::Status service_trust_forget(std::string_view origin);

// The lock of the file's read-modify-write (FILE, renamed beside C's FILE).
std::mutex & file_lock();

}  // namespace trust
