#include "platform/http_client.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>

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

}  // namespace

Result<HttpResponse> http_request(const HttpRequest & r) { return perform(r, nullptr); }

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

Result<HttpResponse> perform(const HttpRequest & r, HttpClient * client) {
    global_init();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return fail("the HTTP client could not start");
    CURL * c = curl.get();
    Sink sink;
    sink.max = r.max_body;
    char error[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(c, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, r.follow_redirects ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, r.https_only ? "https" : "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, r.https_only ? "https" : "http,https");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(r.connect_timeout.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(r.total_timeout.count()));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(r.read_timeout.count()));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "ossler-desktop");
    if (!r.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, r.ca_file.c_str());
    if (client) {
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

    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> connect_to(nullptr, curl_slist_free_all);
    for (const auto & entry : r.connect_to) connect_to.reset(curl_slist_append(connect_to.release(), entry.c_str()));
    if (connect_to) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get());

    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
    for (const auto & [name, value] : r.headers) headers.reset(curl_slist_append(headers.release(), (name + ": " + value).c_str()));
    if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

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

    const CURLcode rc = curl_easy_perform(c);
    if (sink.too_long) return fail("the answer is longer than " + std::to_string(r.max_body) + " bytes");
    if (rc != CURLE_OK) return fail(error[0] ? std::string(error) : std::string(curl_easy_strerror(rc)));
    HttpResponse out;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
    out.body = std::move(sink.body);
    return out;
}

}  // namespace

}  // namespace platform
