#include "platform/http_client.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/socket_owner.h"
#include "platform/url.h"

namespace platform {

namespace {

struct Sink {
    std::string body;
    std::size_t max = 0;
    bool too_long = false;
};

std::size_t on_data(char * data, std::size_t size, std::size_t count, void * user) {
    auto * sink = static_cast<Sink *>(user);
    const std::size_t n = size * count;
    if (sink->body.size() + n > sink->max) {
        sink->too_long = true;
        return 0;  // ends the transfer
    }
    sink->body.append(data, n);
    return n;
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using List = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// One configured handle with the lists it points into.
struct Handle {
    Easy curl{nullptr, curl_easy_cleanup};
    List connect_to{nullptr, curl_slist_free_all};
    List headers{nullptr, curl_slist_free_all};
    char error[CURL_ERROR_SIZE] = {0};
    bool other_users_server = false;  // the connection was dropped before anything was sent

    std::string failure(CURLcode rc) const {
        if (other_users_server) return std::string(kOtherUsersServer);
        return error[0] ? std::string(error) : std::string(curl_easy_strerror(rc));
    }
};

// Called once a connection stands, before the request goes out on it: a
// server on the loopback must be a program of this user or of root.
int check_loopback_server(void * user, char * server_ip, char * own_ip, int server_port, int own_port) {
    auto * h = static_cast<Handle *>(user);
    if (!server_ip || !own_ip || !loopback_address(server_ip)) return CURL_PREREQFUNC_OK;
    const auto owner = loopback_server_owner(server_ip, static_cast<std::uint16_t>(server_port), own_ip,
                                             static_cast<std::uint16_t>(own_port), std::chrono::seconds(2));
    if (owner && *owner && (**owner == ::geteuid() || **owner == 0)) return CURL_PREREQFUNC_OK;
    h->other_users_server = true;
    return CURL_PREREQFUNC_ABORT;
}

// Why the request cannot go out, or nothing once the handle is set up.
// libcurl gets the address as our parser serialises it, never the caller's
// text, so the host that the caller's checks saw is the one it connects to.
std::optional<std::string> configure_base(Handle & h, const HttpRequest & r) {
    const auto address = parse_web_address(r.url);
    if (!address) return "The address cannot be used: " + address.error() + ".";
    global_init();
    h.curl.reset(curl_easy_init());
    if (!h.curl) return "the HTTP client could not start";
    CURL * c = h.curl.get();
    const std::string href = address->href();
    curl_easy_setopt(c, CURLOPT_URL, href.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, h.error);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, r.follow_redirects ? 1L : 0L);
    if (r.max_redirects >= 0) curl_easy_setopt(c, CURLOPT_MAXREDIRS, r.max_redirects);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, r.https_only ? "https" : "http,https");
    // A request made over https follows no redirect to plain http: what it
    // asked for (a deployment record, a catalogue) would then come from
    // whoever is on the way.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, r.https_only || address->scheme == "https" ? "https" : "http,https");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(r.connect_timeout.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(r.total_timeout.count()));
    if (r.read_timeout.count() > 0) {
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(r.read_timeout.count()));
    }
    // An empty proxy name turns proxies off, also those of the environment.
    if (!r.env_proxy) curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!r.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, r.user_agent.c_str());
    if (!r.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, r.ca_file.c_str());

    for (const auto & entry : r.connect_to) h.connect_to.reset(curl_slist_append(h.connect_to.release(), entry.c_str()));
    if (h.connect_to) curl_easy_setopt(c, CURLOPT_CONNECT_TO, h.connect_to.get());
    for (const auto & [name, value] : r.headers) h.headers.reset(curl_slist_append(h.headers.release(), (name + ": " + value).c_str()));
    if (h.headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, h.headers.get());
    if (r.own_loopback_server) {
        curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &check_loopback_server);
        curl_easy_setopt(c, CURLOPT_PREREQDATA, &h);
    }

    if (r.method == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    } else if (r.method != "GET") {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        if (!r.body.empty()) {
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body.data());
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
        }
    }
    return std::nullopt;
}

// The state of one streamed transfer, shared with libcurl's callbacks.
struct Streaming {
    CURL * curl = nullptr;
    HttpStream * stream = nullptr;
    std::chrono::steady_clock::time_point started;
    std::chrono::seconds head_timeout{0};
    bool head_called = false;
    bool head_begun = false;  // a header line arrived
    bool enough = false;
    std::optional<std::string> failure;  // a handler's failure or our own stop

    long status() const {
        long s = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &s);
        return s;
    }
    // Calls `head` once; false when the transfer must end.
    bool call_head() {
        if (head_called) return !enough && !failure;
        head_called = true;
        if (!stream->head) return true;
        auto r = stream->head(status());
        if (!r) {
            failure = r.error();
            return false;
        }
        if (*r == Flow::Enough) enough = true;
        return !enough;
    }
};

std::size_t on_stream_data(char * data, std::size_t size, std::size_t count, void * user) {
    auto * s = static_cast<Streaming *>(user);
    const std::size_t n = size * count;
    if (!s->call_head()) return 0;
    if (!s->stream->body) return n;
    auto r = s->stream->body(std::string_view(data, n));
    if (!r) {
        s->failure = r.error();
        return 0;
    }
    if (*r == Flow::Enough) {
        s->enough = true;
        return 0;
    }
    return n;
}

std::size_t on_stream_header(char *, std::size_t size, std::size_t count, void * user) {
    static_cast<Streaming *>(user)->head_begun = true;
    return size * count;
}

int on_stream_progress(void * user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto * s = static_cast<Streaming *>(user);
    if (s->stream->stop && s->stream->stop()) {
        s->failure = "cancelled";
        return 1;
    }
    if (s->head_timeout.count() > 0 && !s->head_begun) {
        curl_off_t sent_us = 0;  // time from the start until the request was about to go out
        curl_easy_getinfo(s->curl, CURLINFO_PRETRANSFER_TIME_T, &sent_us);
        if (sent_us > 0) {
            const auto sent_at = s->started + std::chrono::microseconds(sent_us);
            if (std::chrono::steady_clock::now() - sent_at > s->head_timeout) {
                s->failure = "no response within " + std::to_string(s->head_timeout.count()) + " seconds";
                return 1;
            }
        }
    }
    return 0;
}

}  // namespace

// The socket hooks of a client: every connection it opens is known, so that
// shutdown() can end it from another thread.
struct HttpClientAccess {
    static curl_socket_t open(void * user, curlsocktype, curl_sockaddr * a) {
        auto * client = static_cast<HttpClient *>(user);
        std::lock_guard lock(client->m_);
        if (client->down_) return CURL_SOCKET_BAD;
        const int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
        if (fd >= 0) client->sockets_.insert(fd);
        return fd >= 0 ? fd : CURL_SOCKET_BAD;
    }
    static int close(void * user, curl_socket_t fd) {
        auto * client = static_cast<HttpClient *>(user);
        std::lock_guard lock(client->m_);
        client->sockets_.erase(fd);
        return ::close(fd);
    }
    static int progress(void * user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return static_cast<HttpClient *>(user)->is_shut_down() ? 1 : 0;
    }
};

namespace {

Result<HttpResponse> perform(const HttpRequest & r, HttpClient * client);

std::optional<std::string> configure(Handle & h, const HttpRequest & r, HttpClient * client) {
    if (auto refused = configure_base(h, r)) return refused;
    if (client) {
        CURL * c = h.curl.get();
        curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &HttpClientAccess::open);
        curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, client);
        curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, &HttpClientAccess::close);
        curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, client);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &HttpClientAccess::progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, client);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        // Connections are not kept between requests: each one is this client's alone.
        curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    }
    return std::nullopt;
}

}  // namespace

Result<HttpResponse> http_request(const HttpRequest & r) { return perform(r, nullptr); }

std::string answer_too_long(std::size_t max_body) {
    return "the answer is longer than " + std::to_string(max_body) + " bytes";
}

Result<HttpResponse> HttpClient::request(const HttpRequest & r) {
    if (is_shut_down()) return fail("the request was cancelled");
    return perform(r, this);
}

void HttpClient::shutdown() {
    std::lock_guard lock(m_);
    down_ = true;
    for (const int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
}

bool HttpClient::is_shut_down() const {
    std::lock_guard lock(m_);
    return down_;
}

namespace {

Result<HttpResponse> perform_one(const HttpRequest & r, HttpClient * client, std::string * redirect);

bool is_authorization(const std::pair<std::string, std::string> & header) {
    const std::string & n = header.first;
    static constexpr std::string_view kName = "authorization";
    if (n.size() != kName.size()) return false;
    for (std::size_t i = 0; i < n.size(); ++i)
        if (static_cast<char>(std::tolower(static_cast<unsigned char>(n[i]))) != kName[i]) return false;
    return true;
}

// Redirects followed here rather than by libcurl when the request carries
// an Authorization header or must not carry it on: libcurl would re-send
// method and body (307, 308) to any host, and keep a custom Authorization
// header on a redirect to the same host. A request that carried credentials
// follows only redirects within its own origin (scheme, host and port): one
// to another origin, plain http included, fails before anything is sent
// there. Without `authorization_on_redirect` every hop after the first goes
// without the header. Methods change as libcurl changes them (303, and
// 301/302 after a POST, continue as GET without the body).
Result<HttpResponse> perform_following_redirects(HttpRequest r, HttpClient * client) {
    const auto started = std::chrono::steady_clock::now();
    const auto total = r.total_timeout;
    const long limit = r.max_redirects >= 0 ? r.max_redirects : 30;
    const bool credentials = std::ranges::any_of(r.headers, is_authorization);
    const auto first = parse_web_address(r.url);
    r.follow_redirects = false;
    for (long hops = 0;; ++hops) {
        std::string next;
        auto out = perform_one(r, client, &next);
        if (!out) return out;
        const long s = out->status;
        const bool redirected = (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && !next.empty();
        if (!redirected) return out;
        if (hops >= limit) return fail("Maximum (" + std::to_string(limit) + ") redirects followed");
        const auto to = parse_web_address(next);
        if (first && first->scheme == "https" && (!to || to->scheme != "https"))
            return fail("the server at " + first->origin() + " redirected to an address without https; nothing was sent there");
        if (credentials) {
            if (!first || !to || to->origin() != first->origin())
                return fail("the server at " + (first ? first->origin() : std::string("the address")) +
                            " redirected a request that carries credentials to " + (to ? to->origin() : std::string("another address")) +
                            "; it was not sent there");
        }
        r.url = std::move(next);
        if (!r.authorization_on_redirect) std::erase_if(r.headers, is_authorization);
        if (s == 303 ? r.method != "HEAD" : ((s == 301 || s == 302) && r.method == "POST")) {
            r.method = "GET";
            r.body.clear();
        }
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        if (spent >= total) return fail("Operation timed out after " + std::to_string(spent.count()) + " milliseconds");
        r.total_timeout = total - spent;
    }
}

Result<HttpResponse> perform(const HttpRequest & r, HttpClient * client) {
    if (r.follow_redirects && (!r.authorization_on_redirect || std::ranges::any_of(r.headers, is_authorization)))
        return perform_following_redirects(r, client);
    return perform_one(r, client, nullptr);
}

Result<HttpResponse> perform_one(const HttpRequest & r, HttpClient * client, std::string * redirect) {
    Handle h;
    if (auto refused = configure(h, r, client)) return fail(*refused);
    CURL * c = h.curl.get();
    Sink sink;
    sink.max = r.max_body;
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);

    const CURLcode rc = curl_easy_perform(c);
    if (sink.too_long) return fail(answer_too_long(r.max_body));
    if (rc != CURLE_OK) return fail(h.failure(rc));
    HttpResponse out;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
    out.body = std::move(sink.body);
    if (redirect) {
        char * to = nullptr;
        if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &to) == CURLE_OK && to) *redirect = to;
    }
    return out;
}

}  // namespace

Result<long> http_stream(const HttpRequest & r, HttpStream & stream) {
    Handle h;
    if (auto refused = configure(h, r, nullptr)) return fail(*refused);
    CURL * c = h.curl.get();
    Streaming s;
    s.curl = c;
    s.stream = &stream;
    s.head_timeout = r.head_timeout;
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 65536L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_stream_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &s);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_stream_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &s);
    if (stream.stop || r.head_timeout.count() > 0) {
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_stream_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &s);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    }

    s.started = std::chrono::steady_clock::now();
    const CURLcode rc = curl_easy_perform(c);
    if (s.failure) return fail(*s.failure);
    if (s.enough) return s.status();
    if (rc != CURLE_OK) return fail(h.failure(rc));
    if (!s.call_head() && s.failure) return fail(*s.failure);
    return s.status();
}

}  // namespace platform
