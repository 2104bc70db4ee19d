// A small threaded HTTP/1.1 server on a loopback socket. One accepting
// thread; every connection gets a thread of its own that reads its requests
// one after the other (keep-alive) and hands each to the handler, so a slow
// request never holds up another connection. Nothing is pooled.
//
// Limits: the request head (request line and header fields) and the body
// have size limits; a head beyond its limit gets 400, a body beyond the
// limit its reader asked for gets 413. A connection whose thread cannot be
// started, or one past the connection cap, gets 503 and the server goes on
// accepting. A request the handler leaves unanswered gets 500 with an empty
// body.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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
    std::size_t max_connections = 1024;         // open connections at once
};

class Connection;

// One request and its reply.
class Exchange {
public:
    Exchange(Connection & conn, RequestHead head, Framing framing);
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
        int status = 0;     // 0: read; else 400 or 413
        std::string error;  // the reason when not read
        std::string bytes;
        bool ok() const { return status == 0; }
    };
    // The whole body, read into memory once (later calls answer the same).
    // An interim 100 (Continue) goes out first when the client asked for it.
    const Body & read_body();
    const Body & read_body(std::size_t limit);

    // The reply: written at once, one per exchange. The body is left out for
    // HEAD. Content-Length and Connection are set here. Fails with the
    // socket's error text when the client went away.
    platform::Status reply(int status, const std::vector<Header> & headers, std::string_view body);
    // A reply whose body is `length` bytes of the open file `fd` from `offset`.
    platform::Status reply_file(int status, const std::vector<Header> & headers, int fd, std::uint64_t offset,
                                std::uint64_t length);
    bool replied() const { return replied_; }

    // Whether the connection can take another request after this one.
    bool reusable() const;

private:
    platform::Status write_head(int status, const std::vector<Header> & headers, std::uint64_t length);

    Connection & conn_;
    RequestHead head_;
    Framing framing_;
    bool keep_alive_;
    bool replied_ = false;
    bool body_read_ = false;
    Body body_;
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
