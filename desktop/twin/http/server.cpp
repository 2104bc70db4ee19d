#include "twin/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/socket_owner.h"

namespace twin::http {

namespace {

using Clock = std::chrono::steady_clock;

std::string os_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

std::string error_body(std::string_view message) {
    return nlohmann::json{{"error", message}}.dump();
}

}  // namespace

// The socket of one connection and the bytes read from it but not used yet.
class Connection {
public:
    Connection(int fd, const Limits & limits, BodyBudget & budget) : fd_(fd), limits_(limits), budget_(budget) {}

    // Reads more bytes before `deadline` (and before the body's deadline
    // while a body is read). 1: got some; 0: the peer closed; -1: time-out
    // or error.
    int fill(Clock::time_point deadline) {
        char tmp[16384];
        const ssize_t n = receive(tmp, sizeof tmp, deadline);
        if (n > 0) {
            // What was used goes first: framing read through the buffer
            // (empty lines, chunk lines and their extensions) would
            // otherwise stay until the request ends.
            if (pos_ >= sizeof tmp && pos_ >= buf_.size() / 2) {
                buf_.erase(0, pos_);
                pos_ = 0;
            }
            buf_.append(tmp, static_cast<std::size_t>(n));
        }
        return n > 0 ? 1 : static_cast<int>(n);
    }

    // Fills `out` exactly: first from the bytes already read, then straight
    // from the socket, each read within the io time and the body's deadline.
    bool read_exact(char * out, std::size_t n) {
        const auto p = pending();
        const std::size_t have = std::min(p.size(), n);
        std::memcpy(out, p.data(), have);
        consume(have);
        for (std::size_t got = have; got < n;) {
            const ssize_t r = receive(out + got, n - got, Clock::now() + limits_.io);
            if (r <= 0) return false;
            got += static_cast<std::size_t>(r);
        }
        return true;
    }

    // Sends every byte, each write within the io time and, while a reply
    // has a deadline, the whole of it before that.
    platform::Status send_all(std::string_view data) {
        while (!data.empty()) {
            if (send_deadline_) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(*send_deadline_ - Clock::now()).count();
                if (left <= 0) {
                    broken = true;
                    return platform::fail("the client did not take the reply in time");
                }
                pollfd p{fd_, POLLOUT, 0};
                const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, limits_.io.count())));
                if (r < 0 && errno != EINTR) {
                    broken = true;
                    return platform::fail(os_text(errno));
                }
                if (r <= 0) continue;  // look at the clock again
            }
            const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | (send_deadline_ ? MSG_DONTWAIT : 0));
            if (n < 0) {
                if (errno == EINTR || (send_deadline_ && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
                broken = true;
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    return platform::fail("the client did not take the reply in time");
                return platform::fail(os_text(errno));
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }
    // While a reply goes out, it goes out whole by this time.
    void send_deadline(std::optional<Clock::time_point> at) { send_deadline_ = at; }

    // Bytes not consumed yet.
    std::string_view pending() const { return std::string_view(buf_).substr(pos_); }
    void consume(std::size_t n) { pos_ += n; }
    void compact() {
        buf_.erase(0, pos_);
        pos_ = 0;
        // A buffer that grew for one request does not stay that large.
        if (buf_.capacity() > 2 * limits_.max_head) buf_.shrink_to_fit();
    }

    // While a body is read, no read goes past its deadline.
    void body_deadline(std::optional<Clock::time_point> at) { body_deadline_ = at; }
    bool body_late() const { return body_deadline_ && Clock::now() >= *body_deadline_; }

    int fd() const { return fd_; }
    const Limits & limits() const { return limits_; }
    BodyBudget & budget() { return budget_; }

    bool broken = false;  // the stream cannot carry another request
    bool continue_sent = false;
    std::optional<std::optional<uid_t>> peer_uid;  // looked up once

private:
    // One recv into `out` before the deadline: the byte count, 0 when the
    // peer closed, -1 on time-out or error.
    ssize_t receive(char * out, std::size_t n, Clock::time_point deadline) {
        if (body_deadline_ && *body_deadline_ < deadline) deadline = *body_deadline_;
        for (;;) {
            const auto now = Clock::now();
            if (now >= deadline) return -1;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            pollfd p{fd_, POLLIN, 0};
            const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
            if (r < 0 && errno != EINTR) return -1;
            if (r <= 0) continue;  // look at the clock again
            const ssize_t got = ::recv(fd_, out, n, 0);
            if (got >= 0) return got;
            if (errno == EINTR || errno == EAGAIN) continue;
            return -1;
        }
    }

    int fd_;
    const Limits & limits_;
    BodyBudget & budget_;
    std::string buf_;
    std::size_t pos_ = 0;
    std::optional<Clock::time_point> body_deadline_;
    std::optional<Clock::time_point> send_deadline_;
};

// ---------------------------------------------------------------- BodyBudget

bool BodyBudget::take(std::size_t n, std::size_t held, Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    // A reader that holds everything in flight (beside the room set aside)
    // goes on, however large its body: otherwise a body above the limit
    // could never be read.
    const auto fits = [&] { return used_ + n <= limit_ || used_ - aside_ == held; };
    if (!room_.wait_until(lock, deadline, fits)) return false;
    used_ += n;
    return true;
}

void BodyBudget::give(std::size_t n, std::size_t aside) {
    if (n == 0) return;
    {
        std::lock_guard lock(mu_);
        aside_ -= std::min(aside, aside_);
        used_ -= std::min(n, used_);
        aside_ = std::min(aside_, used_);
    }
    room_.notify_all();
}

void BodyBudget::set_aside(std::size_t n) {
    if (n == 0) return;
    {
        std::lock_guard lock(mu_);
        aside_ = std::min(aside_ + n, used_);
    }
    room_.notify_all();
}

std::size_t BodyBudget::used() const {
    std::lock_guard lock(mu_);
    return used_;
}

// ---------------------------------------------------------------- Exchange

Exchange::Exchange(Connection & conn, RequestHead head, Framing framing)
    : conn_(conn), head_(std::move(head)), framing_(framing), keep_alive_(keeps_alive(head_)) {}

std::string_view Exchange::path() const {
    const std::string_view t = head_.target;
    return t.substr(0, t.find('?'));
}

std::optional<std::string_view> Exchange::query() const {
    const std::string_view t = head_.target;
    const auto q = t.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    return t.substr(q + 1);
}

const Exchange::Body & Exchange::read_body() { return read_body(conn_.limits().max_body); }

const Exchange::Body & Exchange::read_body(std::size_t limit, std::size_t room_per_byte) {
    if (body_read_) return body_;
    body_read_ = true;
    const auto fail = [&](int status, std::string message) -> const Body & {
        conn_.broken = true;  // the rest of the body is still in the stream
        conn_.body_deadline(std::nullopt);
        body_.status = status;
        body_.error = std::move(message);
        body_.bytes = std::string();
        return body_;
    };
    const auto ended = [&]() -> const Body & {
        if (conn_.body_late()) return fail(408, "The request body did not arrive in time.");
        return fail(400, "The request body ended early.");
    };
    // Room in the budget for a body of `total` bytes so far; a reader
    // waits for it at most as long as a whole body may take. A small body
    // takes none.
    std::size_t charged = 0;  // body bytes the room taken covers
    const auto take = [&](std::size_t total) {
        if (total <= conn_.limits().small_body || total <= charged) return true;
        const std::size_t n = total - charged;
        const std::size_t room = n > SIZE_MAX / room_per_byte ? SIZE_MAX : n * room_per_byte;
        if (!conn_.budget().take(room, reserved_, Clock::now() + conn_.limits().body)) return false;
        reserved_ += room;
        charged = total;
        return true;
    };
    if (framing_.kind == Framing::None) return body_;
    if (framing_.kind == Framing::Length && framing_.length > limit)
        return fail(413, "The request body is too large.");
    const bool asks_continue = !conn_.continue_sent && head_.minor == 1 && [&] {
        auto e = header("Expect");
        return e && iequals(*e, "100-continue");
    }();
    conn_.body_deadline(Clock::now() + conn_.limits().body);
    const auto n = framing_.kind == Framing::Length ? static_cast<std::size_t>(framing_.length) : std::size_t{0};
    // A declared body takes its room once it starts to come: a client that
    // waits to be asked is asked first; any other sends its first bytes.
    if (n > 0 && !asks_continue && conn_.pending().empty() && conn_.fill(Clock::now() + conn_.limits().io) <= 0)
        return ended();
    if (n > 0 && !take(n)) return fail(503, "The server is busy. Try again.");
    if (asks_continue) {
        conn_.continue_sent = true;
        if (!conn_.send_all("HTTP/1.1 100 Continue\r\n\r\n")) return fail(400, "The request body could not be read.");
    }
    if (framing_.kind == Framing::Length) {
        body_.bytes.resize(n);
        if (!conn_.read_exact(body_.bytes.data(), n)) return ended();
        conn_.body_deadline(std::nullopt);
        return body_;
    }
    // Chunked: size line, data, CRLF ... a zero size, then trailer lines.
    constexpr std::size_t kMaxLine = 4096;
    const auto line = [&](std::string & out) -> bool {
        for (;;) {
            const auto p = conn_.pending();
            const auto nl = p.find('\n');
            if (nl != std::string_view::npos) {
                out.assign(p.substr(0, nl));
                if (!out.empty() && out.back() == '\r') out.pop_back();
                conn_.consume(nl + 1);
                return true;
            }
            if (p.size() > kMaxLine) return false;
            if (conn_.fill(Clock::now() + conn_.limits().io) <= 0) return false;
        }
    };
    std::string size_line;
    for (;;) {
        if (!line(size_line)) return ended();
        std::string_view digits = size_line;
        digits = digits.substr(0, digits.find(';'));
        while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t')) digits.remove_suffix(1);
        std::uint64_t size = 0;
        const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
        if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size())
            return fail(400, "The chunked request body is malformed.");
        if (size == 0) break;
        if (size > limit || body_.bytes.size() + size > limit) return fail(413, "The request body is too large.");
        const auto n = static_cast<std::size_t>(size);
        if (!take(body_.bytes.size() + n)) return fail(503, "The server is busy. Try again.");
        const std::size_t at = body_.bytes.size();
        body_.bytes.resize(at + n);
        if (!conn_.read_exact(body_.bytes.data() + at, n)) return ended();
        std::string end;
        if (!line(end)) return ended();
        if (!end.empty()) return fail(400, "The chunked request body is malformed.");
    }
    std::string trailer;
    std::size_t trailer_bytes = 0;
    do {
        if (!line(trailer)) return ended();
        trailer_bytes += trailer.size();
        if (trailer_bytes > conn_.limits().max_head) return fail(400, "The request trailer is too large.");
    } while (!trailer.empty());
    conn_.body_deadline(std::nullopt);
    return body_;
}

void Exchange::drop_body_bytes() { body_.bytes = std::string(); }

void Exchange::keep_room(std::size_t n) {
    if (reserved_ <= n) return;
    conn_.budget().give(reserved_ - n, aside_ ? reserved_ - n : 0);
    reserved_ = n;
}

void Exchange::wait_aside() {
    if (aside_) return;
    aside_ = true;
    conn_.budget().set_aside(reserved_);
}

Exchange::~Exchange() {
    conn_.budget().give(reserved_, aside_ ? reserved_ : 0);
    conn_.send_deadline(std::nullopt);
}

bool Exchange::reusable() const {
    if (!keep_alive_ || conn_.broken) return false;
    return !body_left_unread();
}

bool Exchange::body_left_unread() const { return framing_.kind != Framing::None && !(body_read_ && body_.ok()); }

std::optional<uid_t> Exchange::peer_uid() {
    if (!conn_.peer_uid) {
        auto found = platform::connected_peer_uid(conn_.fd());
        conn_.peer_uid = found ? *found : std::nullopt;
    }
    return *conn_.peer_uid;
}

platform::Status Exchange::write_head(int status, const std::vector<Header> & headers, std::uint64_t length) {
    if (replied_) return platform::fail("a reply was already sent for this request");
    replied_ = true;
    if (conn_.limits().answer) conn_.send_deadline(Clock::now() + *conn_.limits().answer);
    const bool reuse = reusable();
    if (!reuse) conn_.broken = true;
    std::string out;
    out.reserve(256);
    out += "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_phrase(status)) + "\r\n";
    for (const auto & h : headers) {
        if (iequals(h.name, "Content-Length") || iequals(h.name, "Connection")) continue;
        out += h.name + ": " + h.value + "\r\n";
    }
    for (const auto & h : reply_headers_) out += h.name + ": " + h.value + "\r\n";
    out += "Content-Length: " + std::to_string(length) + "\r\n";
    if (!reuse) out += "Connection: close\r\n";
    else if (head_.minor == 0) out += "Connection: keep-alive\r\n";
    out += "\r\n";
    return conn_.send_all(out);
}

platform::Status Exchange::reply(int status, const std::vector<Header> & headers, std::string_view body) {
    if (auto s = write_head(status, headers, body.size()); !s) return s;
    if (head_.method == "HEAD") return {};
    return conn_.send_all(body);
}

platform::Status Exchange::reply_file(int status, const std::vector<Header> & headers, int fd, std::uint64_t offset,
                                      std::uint64_t length) {
    if (auto s = write_head(status, headers, length); !s) return s;
    if (head_.method == "HEAD") return {};
    std::string chunk(64 * 1024, '\0');
    while (length > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, chunk.size()));
        const ssize_t n = ::pread(fd, chunk.data(), want, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The promised length cannot be kept: the connection must end.
            conn_.broken = true;
            return platform::fail(n < 0 ? os_text(errno) : std::string("the file became shorter while it was sent"));
        }
        if (auto s = conn_.send_all(std::string_view(chunk.data(), static_cast<std::size_t>(n))); !s) return s;
        offset += static_cast<std::uint64_t>(n);
        length -= static_cast<std::uint64_t>(n);
    }
    return {};
}

// ---------------------------------------------------------------- sockets

bool spawn_thread(std::function<void()> work) {
    try {
        std::thread(std::move(work)).detach();
        return true;
    } catch (const std::system_error &) {
        return false;
    }
}

platform::Result<int> listen_loopback(std::uint16_t port) {
    // Non-blocking, so that the accepting thread can take every waiting
    // connection and then wait again.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return platform::fail(os_text(errno));
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd, 1024) != 0) {
        const int err = errno;
        ::close(fd);
        return platform::fail(os_text(err));
    }
    return fd;
}

platform::Result<std::uint16_t> local_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) return platform::fail(os_text(errno));
    return static_cast<std::uint16_t>(ntohs(a.sin_port));
}

// ---------------------------------------------------------------- Server

struct Server::State {
    int listen_fd = -1;
    int wake[2] = {-1, -1};
    Handler handler;
    Options options;
    std::atomic<bool> stopping{false};
    std::atomic<bool> told_owner_unknown{false};  // the kernel could not name a client's owner
    std::thread acceptor;

    std::mutex mu;
    std::condition_variable idle;
    std::set<int> open;  // sockets of running connections
    std::unique_ptr<BodyBudget> budget;

    void log(const std::string & text) const {
        if (options.log) options.log(text);
        else std::fprintf(stderr, "%s\n", text.c_str());
    }
};

namespace {

void send_refusal(int fd, int status, std::string_view message) {
    const std::string body = error_body(message);
    const std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_phrase(status)) +
                            "\r\nContent-Type: application/json\r\nCache-Control: no-store\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Answers a connection that is not served, then lets it go.
void refuse_connection(int fd, int status, std::string_view message) {
    send_refusal(fd, status, message);
    ::shutdown(fd, SHUT_WR);
    char tmp[4096];
    while (::recv(fd, tmp, sizeof tmp, MSG_DONTWAIT) > 0) {
    }
    ::close(fd);
}

// Closes a connection whose client may still be sending a request the
// server did not read: stops sending (the answer already went out), then
// reads and drops what still comes, within the linger limits, so that the
// client is not reset before it reads the answer.
void linger_close(int fd, const Limits & limits) {
    ::shutdown(fd, SHUT_WR);
    const auto until = Clock::now() + limits.linger;
    std::size_t dropped = 0;
    char tmp[16384];
    while (dropped < limits.linger_bytes) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        const ssize_t n = ::recv(fd, tmp, sizeof tmp, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;  // the client closed, or the connection ended
        dropped += static_cast<std::size_t>(n);
    }
}

enum class HeadRead { Ok, Closed, TooLarge, TimedOut };

// Reads up to the blank line that ends a head; `text` gets the head.
HeadRead read_head(Connection & c, std::string & text) {
    const Limits & l = c.limits();
    std::optional<Clock::time_point> deadline;
    std::size_t scanned = 0;
    std::size_t skipped = 0;  // empty lines before the request line
    for (;;) {
        // Empty lines before a request line are skipped; they count as part
        // of the head for its size and its time.
        std::string_view p = c.pending();
        std::size_t lead = 0;
        while (lead < p.size() && (p[lead] == '\r' || p[lead] == '\n')) ++lead;
        if (lead) {
            c.consume(lead);
            skipped += lead;
            scanned = scanned > lead ? scanned - lead : 0;
            p = c.pending();
        }
        if ((skipped > 0 || !p.empty()) && !deadline) deadline = Clock::now() + l.io;
        for (std::size_t i = std::max<std::size_t>(scanned, 1); i < p.size(); ++i) {
            if (p[i] != '\n') continue;
            const bool blank = p[i - 1] == '\n' || (p[i - 1] == '\r' && i >= 2 && p[i - 2] == '\n');
            if (blank) {
                if (skipped + i + 1 > l.max_head) return HeadRead::TooLarge;
                text.assign(p.substr(0, i + 1));
                c.consume(i + 1);
                return HeadRead::Ok;
            }
        }
        scanned = p.size();
        if (skipped + p.size() > l.max_head) return HeadRead::TooLarge;
        const int r = c.fill(deadline ? *deadline : Clock::now() + l.idle);
        if (r == 0) return HeadRead::Closed;
        // Nothing but empty lines came: there is no request to answer.
        if (r < 0) return deadline && !c.pending().empty() ? HeadRead::TimedOut : HeadRead::Closed;
    }
}

// Bodies at least this large leave memory that the allocator keeps for
// itself unless asked to give it back.
constexpr std::size_t kTrimAfter = 4u << 20;

// Closes a connection of a client this server does not answer: the answer
// goes out, then what the client sent meanwhile is read for a moment so
// that it can read the answer (the place is held no longer than that).
void forget_connection(const std::shared_ptr<Server::State> & st, int fd, std::string_view message) {
    send_refusal(fd, 403, message);
    Limits brief = st->options.limits;
    brief.linger = std::min(brief.linger, std::chrono::milliseconds(250));
    brief.linger_bytes = std::min<std::size_t>(brief.linger_bytes, 64 * 1024);
    linger_close(fd, brief);
    std::lock_guard lock(st->mu);
    st->open.erase(fd);
    ::close(fd);
    st->idle.notify_all();
}

void serve_connection(const std::shared_ptr<Server::State> & st, int fd) {
    bool unread = false;  // the client may still be sending what was refused
    std::optional<std::optional<uid_t>> peer;
    if (st->options.others_refused) {
        // The owner of exactly this client's socket, asked once; a client
        // that is gone, or one the kernel cannot name, is nobody's.
        auto found = platform::connected_peer_uid(fd);
        if (!found && !st->told_owner_unknown.exchange(true)) st->log("connections are refused: " + found.error());
        peer = found ? *found : std::nullopt;
        if (!*peer || **peer != ::geteuid()) return forget_connection(st, fd, *st->options.others_refused);
    }
    {
        Connection conn(fd, st->options.limits, *st->budget);
        conn.peer_uid = peer;
        const auto refuse = [&](int status, std::string_view message) {
            send_refusal(fd, status, message);
            unread = true;
        };
        for (;;) {
            std::string text;
            const HeadRead hr = read_head(conn, text);
            if (hr == HeadRead::Closed) break;
            if (hr == HeadRead::TooLarge) {
                refuse(400, "The request header is too large.");
                break;
            }
            if (hr == HeadRead::TimedOut) {
                refuse(408, "The request did not arrive in time.");
                break;
            }
            auto parsed = parse_head(text, st->options.limits.max_headers);
            if (auto * r = std::get_if<Refusal>(&parsed)) {
                refuse(r->status, r->message);
                break;
            }
            auto & head = std::get<RequestHead>(parsed);
            auto framing = body_framing(head);
            if (auto * r = std::get_if<Refusal>(&framing)) {
                refuse(r->status, r->message);
                break;
            }
            bool reusable = false;
            std::size_t body_room = 0;
            {
                Exchange ex(conn, std::move(head), std::get<Framing>(framing));
                try {
                    st->handler(ex);
                } catch (const std::exception & e) {
                    st->log(std::string("a request stopped: ") + e.what());
                } catch (...) {
                    st->log("a request stopped");
                }
                if (!ex.replied()) {
                    if (auto s = ex.reply(500, {}, ""); !s) st->log(s.error());
                }
                reusable = ex.reusable();
                unread = ex.body_left_unread();
                body_room = ex.body_room();
            }
            if (body_room >= kTrimAfter) ::malloc_trim(0);
            if (!reusable || st->stopping) break;
            conn.compact();
            conn.continue_sent = false;
        }
    }
    if (unread && !st->stopping) linger_close(fd, st->options.limits);
    std::lock_guard lock(st->mu);
    st->open.erase(fd);
    ::close(fd);
    st->idle.notify_all();
}

// Gives an accepted connection its thread, or refuses it.
void take_connection(const std::shared_ptr<Server::State> & st, int fd) {
    const auto & limits = st->options.limits;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const auto ms = limits.io.count();
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    {
        std::unique_lock lock(st->mu);
        if (st->open.size() >= limits.max_connections) {
            lock.unlock();
            refuse_connection(fd, 503, "The server is busy. Try again.");
            return;
        }
        st->open.insert(fd);
    }
    if (!st->options.spawn([st, fd] { serve_connection(st, fd); })) {
        {
            std::lock_guard lock(st->mu);
            st->open.erase(fd);
            st->idle.notify_all();
        }
        st->log("could not start a thread for a request; it was refused");
        refuse_connection(fd, 503, "The server could not take this request. Try again.");
    }
}

void accept_loop(const std::shared_ptr<Server::State> & st) {
    bool told_full = false;
    while (!st->stopping) {
        pollfd p[2] = {{st->listen_fd, POLLIN, 0}, {st->wake[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            st->log("accept: " + os_text(errno));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        if (p[1].revents) break;
        // Take every connection that is waiting before sleeping again.
        for (int taken = 0; taken < 64 && !st->stopping; ++taken) {
            const int fd = ::accept4(st->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                const int err = errno;
                if (err == EINTR || err == ECONNABORTED) continue;
                if (err == EAGAIN || err == EWOULDBLOCK) break;
                // Out of descriptors or memory: wait a moment instead of spinning.
                if (!told_full) st->log("accept: " + os_text(err));
                told_full = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                break;
            }
            told_full = false;
            take_connection(st, fd);
        }
    }
}

}  // namespace

Server::Server(int listen_fd, Handler handler, Options options) : state_(std::make_shared<State>()) {
    state_->listen_fd = listen_fd;
    state_->handler = std::move(handler);
    state_->options = std::move(options);
    state_->budget = std::make_unique<BodyBudget>(state_->options.limits.bodies_in_flight);
    if (auto p = local_port(listen_fd)) port_ = *p;
}

Server::~Server() { stop(); }

platform::Status Server::start() {
    if (::pipe2(state_->wake, O_CLOEXEC) != 0) return platform::fail(os_text(errno));
    try {
        auto st = state_;
        state_->acceptor = std::thread([st] { accept_loop(st); });
    } catch (const std::system_error & e) {
        ::close(state_->wake[0]);
        ::close(state_->wake[1]);
        state_->wake[0] = state_->wake[1] = -1;
        return platform::fail(e.what());
    }
    return {};
}

void Server::stop() {
    auto & st = *state_;
    if (st.stopping.exchange(true)) return;
    if (st.acceptor.joinable()) {
        const char b = 1;
        (void)!::write(st.wake[1], &b, 1);
        st.acceptor.join();
    }
    for (int & w : st.wake)
        if (w >= 0) ::close(std::exchange(w, -1));
    if (st.listen_fd >= 0) ::close(std::exchange(st.listen_fd, -1));
    std::unique_lock lock(st.mu);
    for (int fd : st.open) ::shutdown(fd, SHUT_RDWR);
    // A handler that is still at work keeps its thread; the state stays
    // alive with it.
    st.idle.wait_for(lock, std::chrono::seconds(2), [&] { return st.open.empty(); });
}

std::size_t Server::open_connections() const {
    std::lock_guard lock(state_->mu);
    return state_->open.size();
}

}  // namespace twin::http
