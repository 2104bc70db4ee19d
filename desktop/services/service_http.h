// The one way the meeting-service link talks HTTP: one client per request,
// no proxy from the environment, a connection limit of 30 s, an overall
// limit set by the caller, redirects followed without the Authorization
// header, and any status read as an answer.
//
// The address is read once (platform::parse_web_address): an address that
// two readers could read apart is refused, and the request goes to the
// serialised form of the reading that the checks saw. A bearer token is sent
// only over https, or over plain http to this computer's loopback addresses;
// a plain http address of another host is refused before anything is sent.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/http_client.h"
#include "platform/result.h"
#include "platform/url.h"

namespace services {

struct ServiceRequest {
    std::string method = "GET";
    std::string url;
    std::optional<std::string> bearer;  // sent as "Authorization: Bearer <token>"
    std::optional<std::string> json;    // the body, sent as application/json
    std::chrono::milliseconds limit{20000};  // the whole call; at least 1 ms
};

// The answer whatever its status; a failure with the HTTP client's error
// text (or the refusal above).
platform::Result<platform::HttpResponse> send(const ServiceRequest & request);

// Whether a failure text of send() says that the time limit passed.
bool timed_out(const std::string & failure);

// Whether a connection to the address stays on this computer (loopback,
// "localhost" and its subdomains, without a final ".").
bool is_loopback(const std::string & url);

// Whether a secret of the user (a bearer token, an API key) may go to the
// address: over https, or over plain http only when the connection stays on
// this computer. Every client that sends one asks this.
bool may_carry_secret(const platform::Url & url);

}  // namespace services
