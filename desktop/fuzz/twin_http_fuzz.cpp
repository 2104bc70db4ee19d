// Fuzzes the browser view's loopback HTTP server with whatever a client may
// send on one connection: request lines, header fields, Content-Length and
// chunked bodies, several requests in a row. The same bytes are also read
// by the pure readers the routes use on a request: the head, the body's
// framing, the Host check, query values, cookies and the Range header.
//
// The server runs once per process on a free loopback port; each input is
// sent on a connection of its own, whose sending side is then closed, and
// every byte of the answer is read until the server closes it. A server
// that keeps the connection past a generous bound has hung.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "twin/http/head.h"
#include "twin/http/server.h"
#include "twin/request.h"

namespace {

using namespace std::chrono_literals;
namespace http = twin::http;

void check_range(std::optional<std::string_view> header) {
    for (std::uint64_t length : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{1000}, UINT64_MAX}) {
        const auto r = twin::parse_range(header, length);
        if (r.kind == twin::ByteRange::Part && (r.start > r.end || r.end >= length)) std::abort();
    }
}

// What a route reads of a request, and an answer that shows it.
void handle(http::Exchange & ex) {
    const auto & body = ex.read_body(64 * 1024);
    if (!body.ok()) {
        (void)ex.reply(body.status, {}, body.error);
        return;
    }
    const auto cookie = ex.header("Cookie").value_or("");
    std::string out = std::string(ex.path()) + "\n" + twin::percent_decode(ex.path()) + "\n";
    out += twin::query(ex.target(), "token").value_or("-") + (twin::query_has_key(ex.target(), "a") ? "+" : "-");
    out += twin::cookie_matches(cookie, "ossler-view", "secret") ? "+" : "-";
    out += twin::page_locale(cookie).value_or("-");
    check_range(ex.header("Range"));
    out += "\n" + std::to_string(body.bytes.size());
    (void)ex.reply(200, {{"Content-Type", "text/plain"}}, out);
}

// Connections are served by a few threads that stay, instead of a new
// thread each: starting a thread costs more than most inputs.
bool spawn_on_pool(std::function<void()> work) {
    struct Pool {
        std::mutex mu;
        std::condition_variable wake;
        std::deque<std::function<void()>> queue;
        Pool() {
            for (int i = 0; i < 4; ++i)
                std::thread([this] {
                    for (;;) {
                        std::function<void()> w;
                        {
                            std::unique_lock lock(mu);
                            wake.wait(lock, [&] { return !queue.empty(); });
                            w = std::move(queue.front());
                            queue.pop_front();
                        }
                        w();
                    }
                }).detach();
        }
    };
    static Pool * pool = new Pool();
    {
        std::lock_guard lock(pool->mu);
        pool->queue.push_back(std::move(work));
    }
    pool->wake.notify_one();
    return true;
}

std::uint16_t server_port() {
    static std::unique_ptr<http::Server> server;
    static const std::uint16_t port = [] {
        auto fd = http::listen_loopback(0);
        if (!fd) std::abort();
        http::Server::Options o;
        o.limits.idle = 10s;
        o.limits.io = 10s;
        o.limits.body = 10s;
        o.limits.max_head = 8 * 1024;
        o.limits.linger = 1s;
        o.log = [](const std::string &) {};
        o.spawn = spawn_on_pool;
        server = std::make_unique<http::Server>(*fd, handle, std::move(o));
        if (!server->start()) std::abort();
        return server->port();
    }();
    return port;
}

// The pure readers over the head at the start of the input.
void read_head(std::string_view text) {
    const auto end = text.find("\r\n\r\n");
    const auto parsed = http::parse_head(text.substr(0, end), 128);
    const auto * head = std::get_if<http::RequestHead>(&parsed);
    if (!head) {
        const auto & refusal = std::get<http::Refusal>(parsed);
        if (refusal.status < 400 || refusal.message.empty()) std::abort();
        return;
    }
    if (head->method.empty() || head->target.empty() || head->minor < 0 || head->minor > 1) std::abort();
    const auto framing = http::body_framing(*head);
    if (const auto * f = std::get_if<http::Framing>(&framing); f && f->kind == http::Framing::Length && f->length == 0)
        std::abort();
    (void)http::keeps_alive(*head);
    if (const auto host = http::first_header(head->headers, "Host")) {
        // Only the loopback names pass, whatever the port's digits look like.
        const std::string_view h = *host;
        if (http::own_host(h, 8080) && !h.starts_with("127.0.0.1:") && !h.starts_with("[::1]:") &&
            !http::iequals(h.substr(0, 10), "localhost:"))
            std::abort();
    }
    check_range(http::first_header(head->headers, "Range"));
}

// The input on one connection; the whole answer read until the server
// closes. Aborts when the server is still silent after the bound.
void exchange(std::string_view bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) std::abort();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server_port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Refused only while the machine is out of loopback ports or the
    // fuzzer's timer cut in: tried again for a while.
    for (int tries = 0; ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0; ++tries) {
        if (errno == EISCONN) break;
        if (tries > 2000 || (errno != EINTR && errno != EADDRNOTAVAIL && errno != EAGAIN && errno != EALREADY)) {
            std::perror("connect");
            std::abort();
        }
        std::this_thread::sleep_for(5ms);
    }
    // A server that answers and closes early may leave part of the input
    // unsent: that is its right.
    for (std::size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char buf[16384];
    const auto bound = std::chrono::steady_clock::now() + 30s;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(bound - std::chrono::steady_clock::now());
        if (left.count() <= 0) std::abort();  // the server hung on this input
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;  // the fuzzer's own timer
        if (r < 0) std::abort();
        if (r == 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
    }
    // Closed with a reset: a closed connection keeps no loopback port for
    // the next minute, which a long run would otherwise run out of.
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    read_head(bytes);
    exchange(bytes);
    return 0;
}
