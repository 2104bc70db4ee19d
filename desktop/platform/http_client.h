// A blocking HTTP client over libcurl that verifies certificates against the
// system's trust store (or a given CA file). One request per call; the body
// is kept in memory (http_request) or handed on block by block as it arrives
// (http_stream, for downloads too large to hold).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace platform {

struct HttpRequest {
    // An http or https address. It is parsed here and libcurl gets its
    // serialised form; an address that two readers could read apart
    // (parse_web_address) fails the request before anything is sent.
    std::string url;
    std::string method = "GET";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::seconds connect_timeout{60};
    // The transfer fails when no byte arrives for this long (0: never).
    std::chrono::seconds read_timeout{60};
    // The transfer fails when the response head has not begun this long
    // after the request went out (0: no such limit).
    std::chrono::seconds head_timeout{0};
    std::chrono::milliseconds total_timeout{std::chrono::seconds(900)};
    // A request with an "Authorization" header follows only redirects within
    // its origin (scheme, host, port); one to another origin fails before
    // anything is sent there (http_request and HttpClient::request).
    bool follow_redirects = false;
    // At most this many redirects are followed (negative: libcurl's limit).
    long max_redirects = -1;
    // false: a followed redirect never carries the "Authorization" header,
    // also not to the same host (http_request and HttpClient::request).
    bool authorization_on_redirect = true;
    // false: no proxy is used, whatever the environment's proxy variables say.
    bool env_proxy = true;
    // The User-Agent header; empty sends none.
    std::string user_agent = "ossler-desktop";
    bool https_only = false;
    // A CA bundle to trust instead of the system's (tests).
    std::string ca_file;
    // curl "connect to" entries, "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT"
    // (tests reach a loopback server under the real host name).
    std::vector<std::string> connect_to;
    // The body may be at most this long; a longer one fails the request.
    std::size_t max_body = std::size_t(1) << 30;
    // For an address the program picked itself, not the user: a connection
    // to this computer's loopback goes on only when the program that took it
    // belongs to this user (or to the system's administrator). Any user may
    // listen on a free port of the loopback; another user's program there
    // is sent nothing, and the request fails with kOtherUsersServer.
    bool own_loopback_server = false;
};

// The failure of a request with own_loopback_server whose connection was
// taken by a program of another user.
inline constexpr std::string_view kOtherUsersServer =
    "the server at this address is a program of another user of this computer; nothing was sent to it";

struct HttpResponse {
    long status = 0;
    std::string body;
};

// Fails with libcurl's description of the transport error; any HTTP status
// is a response.
Result<HttpResponse> http_request(const HttpRequest & request);

// The failure of a request whose body passed `max_body` bytes; callers
// compare with it to tell that case apart.
std::string answer_too_long(std::size_t max_body);

// What a streaming handler wants next: more of the body, or no more (the
// transfer ends there and the call still succeeds).
enum class Flow { More, Enough };

struct HttpStream {
    // The final response's status (redirects followed), before its first
    // body byte, or once the transfer ended when it has no body. Called at
    // most once.
    std::function<Result<Flow>(long status)> head;
    // One block of the body, in order; never called before `head`.
    std::function<Result<Flow>(std::string_view block)> body;
    // Polled while the transfer runs, also while nothing arrives; true ends
    // it at once with the failure "cancelled".
    std::function<bool()> stop;
};

// One request whose answer goes to `stream`. Answers the final status. A
// handler's failure ends the transfer and is answered unchanged; otherwise
// the failure is libcurl's description of the transport error. When the
// transfer fails before `head` was called, `head` is not called at all.
Result<long> http_stream(const HttpRequest & request, HttpStream & stream);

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
