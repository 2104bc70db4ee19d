// A blocking HTTP client over libcurl that verifies certificates against the
// system's trust store (or a given CA file). One request per call; the body
// is kept in memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace platform {

struct HttpRequest {
    std::string url;
    std::string method = "GET";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::seconds connect_timeout{60};
    // The transfer fails when no byte arrives for this long.
    std::chrono::seconds read_timeout{60};
    std::chrono::milliseconds total_timeout{std::chrono::seconds(900)};
    bool follow_redirects = false;
    bool https_only = false;
    // A CA bundle to trust instead of the system's (tests).
    std::string ca_file;
    // curl "connect to" entries, "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT"
    // (tests reach a loopback server under the real host name).
    std::vector<std::string> connect_to;
    // The body may be at most this long; a longer one fails the request.
    std::size_t max_body = std::size_t(1) << 30;
};

struct HttpResponse {
    long status = 0;
    std::string body;
};

// Fails with libcurl's description of the transport error; any HTTP status
// is a response.
Result<HttpResponse> http_request(const HttpRequest & request);

// A client whose open requests another thread can end at once: shutdown()
// closes their connections, so they fail without waiting for a time limit,
// and every later request on it fails before it connects.
class HttpClient {
public:
    HttpClient() = default;
    HttpClient(const HttpClient &) = delete;
    HttpClient & operator=(const HttpClient &) = delete;

    Result<HttpResponse> request(const HttpRequest & request);
    void shutdown();
    bool is_shut_down() const;

private:
    friend struct HttpClientAccess;
    mutable std::mutex m_;
    bool down_ = false;
    std::set<int> sockets_;
};

}  // namespace platform
