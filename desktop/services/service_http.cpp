#include "services/service_http.h"

#include <algorithm>

#include "agents/services.h"
#include "platform/url.h"

namespace services {

namespace {

// Whether a connection to the address stays on this computer. A name with a
// final "." is not: the resolver asks the network for "localhost." where
// libcurl answers "localhost" and its subdomains itself.
bool connects_here(const platform::Url & u) {
    return u.host && !u.host->ends_with('.') && agents::is_this_computer(u);
}

}  // namespace

bool is_loopback(const std::string & url) {
    const auto u = platform::parse_web_address(url);
    return u && connects_here(*u);
}

bool may_carry_secret(const platform::Url & u) { return u.scheme == "https" || connects_here(u); }

platform::Result<platform::HttpResponse> send(const ServiceRequest & rq) {
    // One reading: the checks below and the connection both use this one.
    const auto u = platform::parse_web_address(rq.url);
    if (!u) return platform::fail("The Ossler does not use this address for the meeting service: " + u.error() + ".");
    if (rq.bearer && !may_carry_secret(*u))
        return platform::fail("The Ossler does not send your account over plain http to " + u->origin() +
                              ". Use an https address for the meeting service.");
    platform::HttpRequest r;
    r.url = u->href();
    r.method = rq.method;
    if (rq.bearer) r.headers.emplace_back("Authorization", "Bearer " + *rq.bearer);
    if (rq.json) {
        r.headers.emplace_back("Content-Type", "application/json");
        r.body = *rq.json;
    }
    r.connect_timeout = std::chrono::seconds(30);
    r.read_timeout = std::chrono::seconds(0);
    r.total_timeout = std::max(rq.limit, std::chrono::milliseconds(1));
    r.follow_redirects = true;
    r.max_redirects = 10;
    r.authorization_on_redirect = false;
    r.env_proxy = false;
    r.max_body = std::size_t(64) << 20;
    return platform::http_request(r);
}

bool timed_out(const std::string & failure) { return failure.find("timed out") != std::string::npos; }

}  // namespace services
