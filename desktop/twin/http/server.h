// A small threaded HTTP/1.1 server on a loopback socket. One accepting
// thread; every connection gets a thread of its own that reads its requests
// one after the other (keep-alive) and hands each to the handler, so a slow
// request never holds up another connection. Nothing is pooled.
//
// Limits: the request head (request line and header fields) and the body
// have size limits; a head beyond its limit gets 400, a body beyond the
// limit its reader asked for gets 413. The head (from its first byte) and
// the whole body each have a time limit (408 when it runs out); a reply may
// have one too (`answer`: the connection is closed when the client has not
// taken the whole reply by then). The body bytes that all requests hold at
// once are bounded: a reader waits for room before it reads (a body larger
// than the whole bound goes alone), and gets 503 when no room comes within
// the body time; a body of a declared length takes its room only once its
// first bytes arrive (or once the client is asked to send them), so a
// client that sends a head and nothing more holds none. A small body
// (`small_body`) takes no room and never waits. Room kept by a request that
// waits on a person is set aside: it never keeps a body from going alone.
// A connection whose thread cannot be started, or one past the connection
// cap, gets 503 and the server goes on accepting. A request the handler
// leaves unanswered gets 500 with an empty body.
//
// The owner check (`others_refused`): the kernel is asked once per
// connection, for exactly that client's socket, which user's program holds
// it (platform/socket_owner.h); another user, an owner that cannot be named
// and a client that already closed its socket all get 403 before anything
// is read, and the connection is closed.
//
// A refusal that leaves a body unread (a refused head, a handler that
// answers before it reads, a body over its limit) closes the connection
// gently: the answer goes out, the server stops sending, and it reads and
// drops what the client still sends (at most `linger_bytes`, for at most
// `linger`) before it closes. A client that sends its whole body before it
// reads the answer then reads the answer instead of a reset connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "twin/http/head.h"

namespace twin::http {

struct Limits {
    std::size_t max_head = 64 * 1024;           // request line and header fields
    std::size_t max_headers = 128;              // header fields per request
    std::size_t max_body = 64u * 1024 * 1024;   // default for Exchange::read_body()
    std::chrono::milliseconds idle{5000};       // keep-alive wait for the next request
    std::chrono::milliseconds io{30000};        // a head to arrive, and each read or write
    std::chrono::milliseconds body{120000};     // a whole body to arrive
    // A whole reply to go out, from its first byte; none: only each write
    // within `io` (a media player that reads a recording as it plays).
    std::optional<std::chrono::milliseconds> answer;
    std::size_t max_connections = 1024;         // open connections at once
    std::size_t bodies_in_flight = 128u << 20;  // body bytes held by all requests at once
    // A body up to this size takes no room in that bound and never waits
    // for it: no more than a connection may hold of a head anyway.
    std::size_t small_body = 16 * 1024;
    std::chrono::milliseconds linger{2000};     // reading what a refused client still sends
    std::size_t linger_bytes = 16u << 20;       // the most of it that is read and dropped
};

// The bound on body bytes held at once, shared by every connection of a
// server. Room is taken before a body is read and given back when its
// exchange ends. Room set aside (by an exchange that waits on a person)
// still counts against the bound, but never keeps a body larger than the
// whole bound from going alone.
class BodyBudget {
public:
    explicit BodyBudget(std::size_t limit) : limit_(limit) {}
    // Takes `n` more bytes for a reader that already holds `held`; waits
    // until they fit (or until this reader would be alone beside the room
    // set aside) or `deadline`.
    bool take(std::size_t n, std::size_t held, std::chrono::steady_clock::time_point deadline);
    // Gives back `n` bytes, `aside` of them set aside.
    void give(std::size_t n, std::size_t aside = 0);
    void set_aside(std::size_t n);
    std::size_t used() const;

private:
    const std::size_t limit_;
    mutable std::mutex mu_;
    std::condition_variable room_;
    std::size_t used_ = 0;
    std::size_t aside_ = 0;
};

class Connection;

// One request and its reply.
class Exchange {
public:
    Exchange(Connection & conn, RequestHead head, Framing framing);
    ~Exchange();  // gives back the body's room in the budget
    Exchange(const Exchange &) = delete;
    Exchange & operator=(const Exchange &) = delete;

    const std::string & method() const { return head_.method; }
    const std::string & target() const { return head_.target; }
    // The target up to the first "?", and the text after it.
    std::string_view path() const;
    std::optional<std::string_view> query() const;
    const std::vector<Header> & headers() const { return head_.headers; }
    std::optional<std::string> header(std::string_view name) const { return first_header(head_.headers, name); }

    struct Body {
        int status = 0;     // 0: read; else 400, 408, 413 or 503
        std::string error;  // the reason when not read
        std::string bytes;
        bool ok() const { return status == 0; }
    };
    // The whole body, read into memory once (later calls answer the same),
    // straight into one buffer of its declared length. An interim 100
    // (Continue) goes out first when the client asked for it. `room_per_byte`
    // is what the reader will make of each byte while the exchange lasts
    // (a parsed copy, say): that much room is taken in the budget before
    // anything is read.
    const Body & read_body();
    const Body & read_body(std::size_t limit, std::size_t room_per_byte = 1);
    // Frees the body's bytes once a reader has taken what it needs (its room
    // in the budget stays taken until the exchange ends, for what was made
    // of it).
    void drop_body_bytes();
    // Gives back the room this exchange holds in the budget beyond `n` bytes
    // (a reader that kept only part of what it made of the body, and may
    // wait long before it replies).
    void keep_room(std::size_t n);
    // The exchange now waits on something outside the server (a person in
    // a dialog): the room it keeps is set aside, so that no body waits
    // behind it for the bound to empty.
    void wait_aside();
    // The most body bytes this exchange held.
    std::size_t body_room() const { return reserved_; }

    // The reply: written at once, one per exchange. The body is left out for
    // HEAD. Content-Length and Connection are set here. Fails with the
    // socket's error text when the client went away.
    platform::Status reply(int status, const std::vector<Header> & headers, std::string_view body);
    // A reply whose body is `length` bytes of the open file `fd` from `offset`.
    platform::Status reply_file(int status, const std::vector<Header> & headers, int fd, std::uint64_t offset,
                                std::uint64_t length);
    // A header field that goes out with this exchange's reply, whichever
    // reply that is (the server's own 500 for a request left unanswered too).
    void add_reply_header(Header header) { reply_headers_.push_back(std::move(header)); }
    bool replied() const { return replied_; }

    // Whether the connection can take another request after this one.
    bool reusable() const;
    // Whether the request had a body that was not read whole.
    bool body_left_unread() const;

    // The user whose program holds the client's socket open
    // (platform/socket_owner.h); nothing when the kernel names none or the
    // client already closed it. Looked up once per connection.
    std::optional<uid_t> peer_uid();

private:
    platform::Status write_head(int status, const std::vector<Header> & headers, std::uint64_t length);

    Connection & conn_;
    RequestHead head_;
    Framing framing_;
    bool keep_alive_;
    bool replied_ = false;
    bool body_read_ = false;
    Body body_;
    std::vector<Header> reply_headers_;
    std::size_t reserved_ = 0;  // room taken in the budget
    bool aside_ = false;        // all of it set aside
};

using Handler = std::function<void(Exchange &)>;
// Starts `work` on a new detached thread; false when that failed.
using Spawner = std::function<bool(std::function<void()> work)>;
bool spawn_thread(std::function<void()> work);

// Binds a listening TCP socket on 127.0.0.1 at `port` (0: any free port).
// The system's error text on failure.
platform::Result<int> listen_loopback(std::uint16_t port);
// The local port of a bound socket.
platform::Result<std::uint16_t> local_port(int fd);

class Server {
public:
    struct Options {
        Limits limits;
        Spawner spawn = spawn_thread;
        // Where the server reports what went wrong outside a handler
        // (a failed accept, a reply that could not be written).
        std::function<void(const std::string &)> log;
        // When set, a connection from a program of another user than the
        // one this process runs as (or one whose owner cannot be read, or
        // whose client already closed its socket: the kernel names no owner
        // for it) is answered 403 with this message before any of it is
        // read, and closed: such a client holds no place while it sends.
        // The owner is asked of the kernel for this one socket, once.
        std::optional<std::string> others_refused;
    };

    // Takes over a listening socket (see listen_loopback).
    Server(int listen_fd, Handler handler, Options options);
    ~Server();  // stop()
    Server(const Server &) = delete;
    Server & operator=(const Server &) = delete;

    // Starts the accepting thread; the system's text when it cannot start.
    platform::Status start();
    // Stops accepting, closes the listener and ends open connections (a
    // handler that is running finishes on its own).
    void stop();

    std::uint16_t port() const { return port_; }
    // Connections open right now.
    std::size_t open_connections() const;

    struct State;

private:
    std::shared_ptr<State> state_;
    std::uint16_t port_ = 0;
};

}  // namespace twin::http
