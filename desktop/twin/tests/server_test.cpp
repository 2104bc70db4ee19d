// The loopback HTTP/1.1 server on its own: framing, limits, keep-alive,
// interim replies, and refusals when a connection cannot get a thread.
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "../../platform/tests/view_client.h"
#include "twin/http/server.h"

namespace {

using namespace std::chrono_literals;
using twin::http::Exchange;
using twin_test::connect_loopback;
using twin_test::raw_exchange;
using twin_test::raw_status;

// What comes on `fd` until the server closes it or stays silent for 3 s.
std::string read_until_closed(int fd) {
    std::string out;
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 3000) == 1) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

struct Running {
    std::unique_ptr<twin::http::Server> server;
    std::vector<std::string> log;
    std::mutex log_mu;

    explicit Running(twin::http::Handler h, twin::http::Limits limits = {}, twin::http::Spawner spawn = twin::http::spawn_thread) {
        auto fd = twin::http::listen_loopback(0);
        EXPECT_TRUE(fd) << fd.error();
        twin::http::Server::Options o;
        o.limits = limits;
        o.spawn = std::move(spawn);
        o.log = [this](const std::string & s) {
            std::lock_guard lock(log_mu);
            log.push_back(s);
        };
        server = std::make_unique<twin::http::Server>(*fd, std::move(h), std::move(o));
        EXPECT_TRUE(server->start());
    }
    std::uint16_t port() const { return server->port(); }
};

// Answers "<method> <target> <body bytes>" after reading the body.
void echo(Exchange & ex) {
    const auto & b = ex.read_body();
    if (!b.ok()) {
        (void)ex.reply(b.status, {{"Content-Type", "application/json"}}, "{\"error\":\"" + b.error + "\"}");
        return;
    }
    (void)ex.reply(200, {{"Content-Type", "text/plain"}}, ex.method() + " " + ex.target() + " " + b.bytes);
}

// A handler that reads the body of each request and hands it to `on_body`;
// a refused body is answered with its refusal instead.
twin::http::Handler with_body(std::function<void(Exchange &, const Exchange::Body &)> on_body) {
    return [on_body = std::move(on_body)](Exchange & ex) {
        const auto & b = ex.read_body();
        if (!b.ok()) return (void)ex.reply(b.status, {}, b.error);
        on_body(ex, b);
    };
}

// Holds the calling handler until the test lets it go.
void wait_for(const std::atomic<bool> & release) {
    while (!release) std::this_thread::sleep_for(10ms);
}

// A request of `size` bytes of `fill` (a PUT to "/" unless told otherwise),
// closing its connection after.
std::string put(std::size_t size, char fill, const std::string & target = "/", const std::string & method = "PUT") {
    return method + " " + target + " HTTP/1.1\r\nContent-Length: " + std::to_string(size) +
           "\r\nConnection: close\r\n\r\n" + std::string(size, fill);
}

// Waits (a second at most) for the server to close its last connection.
void wait_until_closed(const Running & r) {
    for (int i = 0; i < 200 && r.server->open_connections() != 0; ++i) std::this_thread::sleep_for(5ms);
}

// Limits whose bodies share a bound of 1000 bytes: one up to `small_body`
// takes no room, any other waits up to `body` for its room.
twin::http::Limits body_bound(std::size_t small_body, std::chrono::milliseconds body = twin::http::Limits{}.body) {
    twin::http::Limits limits;
    limits.bodies_in_flight = 1000;
    limits.small_body = small_body;
    limits.body = body;
    return limits;
}

// A 900-byte upload sent in the background, given the time to take its room.
std::future<std::string> upload_in_background(std::uint16_t port) {
    auto sent = std::async(std::launch::async, [port] { return raw_exchange(port, put(900, 'a')); });
    std::this_thread::sleep_for(100ms);
    return sent;
}

std::size_t count(const std::string & hay, const std::string & needle) {
    std::size_t n = 0;
    for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

TEST(Server, RefusesMalformedAndOversizedRequests) {
    twin::http::Limits limits;
    limits.max_head = 1024;
    limits.max_body = 100;
    Running r(echo, limits);
    const struct {
        std::string bytes;
        int status;
    } cases[] = {
        {"GET / HTTP/1.1\r\nX: " + std::string(2000, 'a') + "\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\n" + std::string(1100, 'A') + "\r\n", 400},  // a head that never ends
        {"NOT A REQUEST\r\n\r\n", 400},
        {"GET / HTTP/3.0\r\n\r\n", 505},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
        {"POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabc", 400},
        {"POST / HTTP/1.1\r\nContent-Length: 101\r\n\r\n", 413},  // refused before the body arrives
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" + std::string(64, 'x') + "\r\n40\r\n" +
             std::string(64, 'x') + "\r\n0\r\n\r\n",
         413},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n0\r\n\r\n", 400},
    };
    for (const auto & c : cases) {
        const std::string reply = raw_exchange(r.port(), c.bytes);
        EXPECT_EQ(raw_status(reply), c.status) << c.bytes.substr(0, 60);
        EXPECT_NE(reply.find("Connection: close"), std::string::npos) << c.bytes.substr(0, 60);
        EXPECT_NE(reply.find("{\"error\":"), std::string::npos) << c.bytes.substr(0, 60);
    }
    // The server still answers afterwards.
    EXPECT_EQ(raw_status(raw_exchange(r.port(), "GET /ok HTTP/1.1\r\nConnection: close\r\n\r\n")), 200);
}

TEST(Server, BodiesByLengthChunksAndAfterContinue) {
    Running r(echo);
    EXPECT_NE(raw_exchange(r.port(), "POST /a HTTP/1.1\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello")
                  .find("\r\n\r\nPOST /a hello"),
              std::string::npos);
    EXPECT_NE(raw_exchange(r.port(),
                           "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                           "3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nTrailer: x\r\n\r\n")
                  .find("\r\n\r\nPOST /c abcde"),
              std::string::npos);

    // Expect: 100-continue: the interim reply comes before the body is sent.
    const int fd = connect_loopback(r.port());
    ASSERT_GE(fd, 0);
    const std::string head = "PUT /e HTTP/1.1\r\nContent-Length: 3\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 3000), 1);
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_EQ(::send(fd, "xyz", 3, 0), 3);
    const std::string rest = read_until_closed(fd);
    ::close(fd);
    EXPECT_EQ(raw_status(rest), 200);
    EXPECT_NE(rest.find("PUT /e xyz"), std::string::npos);

    // A large body through libcurl (which asks for 100-continue itself).
    twin_test::Client client(r.port());
    const std::string big(3 << 20, 'b');
    auto res = client.send({"POST", "/big", big, false, {"Content-Type: application/octet-stream"}});
    EXPECT_EQ(res.status, 200) << res.error;
    EXPECT_EQ(res.body.size(), std::string("POST /big ").size() + big.size());
}

TEST(Server, KeepAlivePipeliningAndHead) {
    Running r(echo);
    // Two requests in one write: two replies on one connection.
    const std::string two = raw_exchange(r.port(),
                                         "POST /1 HTTP/1.1\r\nContent-Length: 1\r\n\r\nx"
                                         "GET /2 HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(count(two, "HTTP/1.1 200 OK"), 2u) << two;
    EXPECT_NE(two.find("POST /1 x"), std::string::npos);
    EXPECT_NE(two.find("GET /2 "), std::string::npos);
    // HTTP/1.0 closes unless it asks to stay.
    EXPECT_NE(raw_exchange(r.port(), "GET / HTTP/1.0\r\n\r\n").find("Connection: close"), std::string::npos);
    const std::string kept = raw_exchange(r.port(), "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 500ms);
    EXPECT_NE(kept.find("Connection: keep-alive"), std::string::npos);
    // HEAD: the length of the body that GET would get, and no body.
    const std::string head = raw_exchange(r.port(), "HEAD /h HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_NE(head.find("Content-Length: 8\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "");
}

TEST(Server, BodyLeftUnreadClosesTheConnection) {
    Running r([](Exchange & ex) { (void)ex.reply(401, {}, "no"); });
    const std::string reply =
        raw_exchange(r.port(), "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nbodyGET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(count(reply, "HTTP/1.1 "), 1u) << reply;
    EXPECT_NE(reply.find("Connection: close"), std::string::npos);
}

TEST(Server, UnansweredOrFailedHandlerGets500) {
    Running quiet([](Exchange &) {});
    const std::string a = raw_exchange(quiet.port(), "GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(raw_status(a), 500);
    EXPECT_NE(a.find("Content-Length: 0\r\n"), std::string::npos);
    Running thrower([](Exchange &) { throw std::runtime_error("boom"); });
    EXPECT_EQ(raw_status(raw_exchange(thrower.port(), "GET / HTTP/1.1\r\nConnection: close\r\n\r\n")), 500);
    std::lock_guard lock(thrower.log_mu);
    ASSERT_EQ(thrower.log.size(), 1u);
    EXPECT_EQ(thrower.log[0], "a request stopped: boom");
}

TEST(Server, AConnectionWithoutAThreadIsRefusedAndTheServerGoesOn) {
    std::atomic<int> calls{0};
    Running r(echo, {}, [&](std::function<void()> work) {
        if (calls++ == 0) return false;  // the first connection gets no thread
        return twin::http::spawn_thread(std::move(work));
    });
    const std::string first = raw_exchange(r.port(), "GET /1 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(raw_status(first), 503) << first;
    EXPECT_NE(first.find("Connection: close"), std::string::npos);
    EXPECT_EQ(raw_status(raw_exchange(r.port(), "GET /2 HTTP/1.1\r\nConnection: close\r\n\r\n")), 200);
    EXPECT_EQ(r.server->open_connections(), 0u);
    std::lock_guard lock(r.log_mu);
    ASSERT_EQ(r.log.size(), 1u);
    EXPECT_EQ(r.log[0], "could not start a thread for a request; it was refused");
}

TEST(Server, ConnectionCapAndTimeOuts) {
    twin::http::Limits limits;
    limits.max_connections = 1;
    limits.idle = 300ms;
    limits.io = 300ms;
    Running r(echo, limits);
    // An idle connection holds the only place until its wait runs out.
    const int fd = connect_loopback(r.port());
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 100 && r.server->open_connections() == 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(raw_status(raw_exchange(r.port(), "GET / HTTP/1.1\r\n\r\n")), 503);
    char b;
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 3000), 1);
    EXPECT_EQ(::recv(fd, &b, 1, 0), 0);  // closed silently after the idle wait
    ::close(fd);
    wait_until_closed(r);
    // A head that stops half way gets 408 once its time is up.
    EXPECT_EQ(raw_status(raw_exchange(r.port(), "GET / HTTP/1.1\r\nHost: x")), 408);
    wait_until_closed(r);
    EXPECT_EQ(raw_status(raw_exchange(r.port(), "GET / HTTP/1.1\r\nConnection: close\r\n\r\n")), 200);
}

// Sends a head and then a body one byte per `gap`; the whole reply.
std::string trickle(std::uint16_t port, const std::string & head, const std::string & body,
                    std::chrono::milliseconds gap) {
    const int fd = connect_loopback(port);
    if (fd < 0) return "connect failed";
    (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    for (char c : body) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(gap.count())) == 1) break;  // the server answered early
        if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;
    }
    const std::string out = read_until_closed(fd);
    ::close(fd);
    return out;
}

TEST(Server, ABodyThatKeepsTricklingIsCutAtItsTimeLimit) {
    twin::http::Limits limits;
    limits.io = 2000ms;   // every single byte comes well within this
    limits.body = 400ms;  // but the whole body does not
    Running r(echo, limits);
    const auto started = std::chrono::steady_clock::now();
    const std::string head = "POST /slow HTTP/1.1\r\nContent-Length: 40\r\n\r\n";
    const std::string reply = trickle(r.port(), head, std::string(40, 'x'), 100ms);
    EXPECT_EQ(raw_status(reply), 408) << reply;
    EXPECT_NE(reply.find("The request body did not arrive in time."), std::string::npos);
    EXPECT_NE(reply.find("Connection: close"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2000ms);
    // Chunked bodies have the same limit.
    const std::string chunked = trickle(r.port(), "POST /slow HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
                                        "1\r\na\r\n1\r\nb\r\n1\r\nc\r\n1\r\nd\r\n1\r\ne\r\n0\r\n\r\n", 100ms);
    EXPECT_EQ(raw_status(chunked), 408) << chunked;
    wait_until_closed(r);
    EXPECT_EQ(r.server->open_connections(), 0u);
}

// Empty lines before a request line are skipped, but they are part of the
// head as far as its limits go: a client cannot hold a connection, or grow
// its buffer, by sending nothing else.
TEST(Server, BlankLinesBeforeARequestCountAgainstTheHeadLimits) {
    twin::http::Limits limits;
    limits.max_head = 1024;
    limits.idle = 300ms;
    limits.io = 300ms;
    Running r(echo, limits);
    // A few, as a client may send after a body, are passed over.
    EXPECT_EQ(raw_status(raw_exchange(r.port(), "\r\n\r\nGET / HTTP/1.1\r\nConnection: close\r\n\r\n")), 200);
    // More than a head may hold: the request is refused as too large.
    const std::string flood = raw_exchange(r.port(), std::string(4096, '\n') + "GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(raw_status(flood), 400) << flood;
    EXPECT_NE(flood.find("The request header is too large."), std::string::npos) << flood;
    // Empty lines that keep coming: the connection ends at the head time
    // from the first of them, long before the last one would have come.
    std::string lines;
    for (int i = 0; i < 40; ++i) lines += "\r\n";
    const auto started = std::chrono::steady_clock::now();
    const std::string trickled = trickle(r.port(), "", lines, 50ms);  // 40 lines over 2 s
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
    EXPECT_EQ(trickled, "");  // nothing was asked: closed without a word
    wait_until_closed(r);
    EXPECT_EQ(r.server->open_connections(), 0u);
}

// Bytes in use on the heap of this process, large blocks mapped on their
// own included.
std::size_t heap_in_use() {
    const auto m = ::mallinfo2();
    return m.uordblks + m.hblkhd;
}

// What the server reads of a chunked body besides its data (size lines,
// extensions) is not kept until the request ends: the memory a request
// holds stays bounded by its body, however much framing comes with it.
TEST(Server, ChunkFramingIsNotKeptWhileTheBodyIsRead) {
    std::atomic<std::size_t> got{0};
    Running r(with_body([&](Exchange & ex, const Exchange::Body & b) {
        got = b.bytes.size();
        (void)ex.reply(200, {}, "");
    }));
    const int fd = connect_loopback(r.port());
    ASSERT_GE(fd, 0);
    const std::string head = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    // 16,384 one-byte chunks, each with a 4,000-byte extension: 64 MiB of
    // framing around a 16 KiB body.
    const std::string chunk = "1;x=" + std::string(4000, 'e') + "\r\nz\r\n";
    std::string block;
    for (int i = 0; i < 256; ++i) block += chunk;
    const std::size_t before = heap_in_use();
    for (int i = 0; i < 64; ++i) {
        for (std::size_t sent = 0; sent < block.size();) {
            const ssize_t n = ::send(fd, block.data() + sent, block.size() - sent, MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            sent += static_cast<std::size_t>(n);
        }
    }
    std::this_thread::sleep_for(200ms);  // the server reads what is still on its way
    const std::size_t during = heap_in_use();
    EXPECT_LT(during, before + (8u << 20)) << "the request holds " << (during - before) << " bytes";
    ASSERT_EQ(::send(fd, "0\r\n\r\n", 5, MSG_NOSIGNAL), 5);
    const std::string reply = read_until_closed(fd);
    ::close(fd);
    EXPECT_EQ(raw_status(reply), 200) << reply;
    EXPECT_EQ(got.load(), 64u * 256);
}

TEST(Server, BodiesHeldAtOnceStayWithinTheirBound) {
    const auto limits = body_bound(0);  // every body takes its room here
    std::atomic<int> holding{0}, most{0};
    // Holds its body for a while, counting how many bodies are held at once.
    const auto hold = with_body([&](Exchange & ex, const Exchange::Body & b) {
        const int now = ++holding;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::sleep_for(100ms);
        --holding;
        (void)ex.reply(200, {}, std::to_string(b.bytes.size()));
    });
    Running r(hold, limits);
    // Four bodies of 600 bytes: they take turns, and every one is answered.
    std::vector<std::future<std::string>> sent;
    for (int i = 0; i < 4; ++i)
        sent.push_back(std::async(std::launch::async, [&] { return raw_exchange(r.port(), put(600, 'a')); }));
    for (auto & f : sent) EXPECT_EQ(raw_status(f.get()), 200);
    EXPECT_EQ(most.load(), 1);
    // A body above the whole bound is read when it is alone.
    const std::string big = raw_exchange(r.port(), put(1500, 'b'));
    EXPECT_EQ(raw_status(big), 200);
    EXPECT_NE(big.find("\r\n\r\n1500"), std::string::npos);
}

TEST(Server, ABodyThatFindsNoRoomInTimeGets503) {
    const auto limits = body_bound(0, 300ms);  // every body takes its room here
    std::atomic<bool> release{false};
    Running r(with_body([&](Exchange & ex, const Exchange::Body & b) {
                  if (b.bytes.size() > 100) wait_for(release);
                  (void)ex.reply(200, {}, "ok");
              }),
              limits);
    auto first = upload_in_background(r.port());
    const std::string second = raw_exchange(r.port(), put(200, 'b'));
    EXPECT_EQ(raw_status(second), 503) << second;
    EXPECT_NE(second.find("The server is busy. Try again."), std::string::npos);
    release = true;
    EXPECT_EQ(raw_status(first.get()), 200);
    // The room was given back: the same body now goes through.
    EXPECT_EQ(raw_status(raw_exchange(r.port(), put(200, 'b'))), 200);
}

TEST(Server, AReaderThatKeepsLessRoomLetsOtherBodiesIn) {
    // A request that read a large body and then waits long (on a person, say)
    // keeps only the room of what it still holds; other uploads go on.
    const auto limits = body_bound(0, 300ms);  // every body takes its room here
    std::atomic<bool> release{false};
    Running r(with_body([&](Exchange & ex, const Exchange::Body & b) {
                  if (b.bytes.size() > 600) {
                      ex.drop_body_bytes();
                      ex.keep_room(50);
                      wait_for(release);
                  }
                  (void)ex.reply(200, {}, "ok");
              }),
              limits);
    auto waiting = upload_in_background(r.port());
    const std::string upload = raw_exchange(r.port(), put(500, 'b'));
    EXPECT_EQ(raw_status(upload), 200) << upload;
    release = true;
    EXPECT_EQ(raw_status(waiting.get()), 200);
}

TEST(Server, SmallBodiesNeverWaitForRoom) {
    // While large bodies hold the whole bound, a small one (a poll, a call)
    // is read at once; a larger one waits for room and gets 503.
    const auto limits = body_bound(300, 300ms);
    std::atomic<bool> release{false};
    Running r(with_body([&](Exchange & ex, const Exchange::Body & b) {
                  if (b.bytes.size() > 800) wait_for(release);
                  (void)ex.reply(200, {}, "ok");
              }),
              limits);
    auto held = upload_in_background(r.port());
    const struct {
        std::size_t size;
        int status;
    } cases[] = {{300, 200}, {1, 200}, {301, 503}};
    for (const auto & c : cases) {
        const std::string reply = raw_exchange(r.port(), put(c.size, 'b'));
        EXPECT_EQ(raw_status(reply), c.status) << c.size << ": " << reply;
    }
    // A chunked body counts the same way once its chunks pass the size.
    EXPECT_EQ(raw_status(raw_exchange(r.port(), "PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                                                "96\r\n" + std::string(150, 'c') + "\r\n96\r\n" + std::string(150, 'c') +
                                                "\r\n0\r\n\r\n")),
              200);
    EXPECT_EQ(raw_status(raw_exchange(r.port(), "PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                                                "96\r\n" + std::string(150, 'c') + "\r\n97\r\n" + std::string(151, 'c') +
                                                "\r\n0\r\n\r\n")),
              503);
    release = true;
    EXPECT_EQ(raw_status(held.get()), 200);
}

TEST(Server, RoomSetAsideNeverHoldsUpABodyAboveTheBound) {
    // A request that waits on a person keeps its room set aside: a body
    // larger than the whole bound, which goes only when it is alone, is not
    // kept waiting for that person.
    const auto limits = body_bound(0, 300ms);
    std::atomic<bool> release{false};
    Running r(with_body([&](Exchange & ex, const Exchange::Body & b) {
                  if (ex.path() == "/dialog") {
                      ex.wait_aside();
                      wait_for(release);
                  }
                  (void)ex.reply(200, {}, std::to_string(b.bytes.size()));
              }),
              limits);
    auto waiting = std::async(std::launch::async, [&] { return raw_exchange(r.port(), put(400, 'a', "/dialog", "POST")); });
    std::this_thread::sleep_for(100ms);
    // Above the bound: alone beside the room set aside.
    const std::string upload = raw_exchange(r.port(), put(1500, 'b', "/upload"));
    EXPECT_EQ(raw_status(upload), 200) << upload;
    EXPECT_NE(upload.find("\r\n\r\n1500"), std::string::npos);
    release = true;
    EXPECT_EQ(raw_status(waiting.get()), 200);
}

TEST(Server, AClientThatDoesNotTakeItsAnswerIsLetGoAtTheAnswerTime) {
    // The answer must go out whole within its time: a client that never
    // reads holds the request's thread no longer than that (each write alone
    // would wait up to the io time, and again after every byte taken).
    twin::http::Limits limits;
    limits.answer = 300ms;
    std::promise<std::string> written;
    Running r(
        [&](Exchange & ex) {
            auto s = ex.reply(200, {{"Content-Type", "text/plain"}}, std::string(32 << 20, 'x'));
            written.set_value(s ? "sent" : s.error());
        },
        limits);
    const int fd = connect_loopback(r.port(), 4096);
    ASSERT_GE(fd, 0);
    const std::string rq = "GET / HTTP/1.1\r\n\r\n";
    ASSERT_EQ(::send(fd, rq.data(), rq.size(), 0), static_cast<ssize_t>(rq.size()));
    auto outcome = written.get_future();
    ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(outcome.get(), "the client did not take the reply in time");
    wait_until_closed(r);
    EXPECT_EQ(r.server->open_connections(), 0u);
    ::close(fd);
}

TEST(Server, AHeadWithoutItsBodyHoldsNoRoom) {
    const auto limits = body_bound(0, 2000ms);  // every body takes its room here
    Running r(echo, limits);
    // A client announces most of the bound and sends nothing more ...
    const int quiet = connect_loopback(r.port());
    ASSERT_GE(quiet, 0);
    const std::string head = "PUT /quiet HTTP/1.1\r\nContent-Length: 900\r\n\r\n";
    ASSERT_EQ(::send(quiet, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    std::this_thread::sleep_for(100ms);
    // ... and a body that needs room beside it is read, not refused for want of room.
    const std::string reply = raw_exchange(r.port(), put(200, 'b', "/b"));
    EXPECT_EQ(raw_status(reply), 200) << reply;
    ::close(quiet);
}

TEST(Server, ARefusedClientThatSendsItsWholeBodyFirstReadsTheAnswer) {
    // Most HTTP libraries send the whole request before they read. A request
    // refused before its body was read must still get its answer, not a
    // reset connection, whoever refused it.
    twin::http::Limits limits;
    limits.max_body = 1 << 20;
    Running r(
        [](Exchange & ex) {
            if (ex.path() == "/locked") return (void)ex.reply(401, {{"Content-Type", "text/plain"}}, "locked");
            echo(ex);
        },
        limits);
    const std::string body(8 << 20, 'x');
    const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
    const struct {
        std::string head;
        int status;
    } cases[] = {
        {"POST /locked HTTP/1.1\r\n" + length + "\r\n", 401},                                // the handler
        {"POST /big HTTP/1.1\r\n" + length + "\r\n", 413},                                   // the body limit
        {"POST /gz HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501},                       // the head
    };
    for (const auto & c : cases) {
        bool sent_all = false;
        const std::string reply = raw_exchange(r.port(), c.head + body, 3000ms, &sent_all);
        EXPECT_TRUE(sent_all) << c.status << ": reset while the body was sent";
        EXPECT_EQ(raw_status(reply), c.status) << reply.substr(0, 200);
        EXPECT_NE(reply.find("Connection: close"), std::string::npos) << c.status;
    }
    wait_until_closed(r);
    EXPECT_EQ(r.server->open_connections(), 0u);
}

TEST(Server, StopClosesTheListener) {
    auto r = std::make_unique<Running>(echo);
    const auto port = r->port();
    r->server->stop();
    EXPECT_EQ(raw_exchange(port, "GET / HTTP/1.1\r\n\r\n", 500ms), "connect failed");
}

}  // namespace
