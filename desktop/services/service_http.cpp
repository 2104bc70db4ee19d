#include "services/service_http.h"

#include <algorithm>

#include "agents/services.h"
#include "platform/url.h"

namespace services {

bool is_loopback(const std::string & url) {
    const auto u = platform::parse_url(url);
    return u && agents::is_this_computer(*u);
}

platform::Result<platform::HttpResponse> send(const ServiceRequest & rq) {
    if (rq.bearer) {
        const auto u = platform::parse_url(rq.url);
        if (!u || (u->scheme != "https" && !(u->scheme == "http" && agents::is_this_computer(*u))))
            return platform::fail("The Ossler does not send your account over plain http to " + (u ? u->origin() : rq.url) +
                                  ". Use an https address for the meeting service.");
    }
    platform::HttpRequest r;
    r.url = rq.url;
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
