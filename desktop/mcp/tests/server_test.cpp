// The endpoint's HTTP side through the tests' own client: every refusal
// with its status and body, the body limits, the in-flight limit, clients
// that send or read slowly, other users (also ones gone at once), starting
// once, and that many requests leave no thread or socket behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "../../platform/tests/view_client.h"
#include "../../twin/tests/held_by_another_user.h"
#include "endpoint_fixture.h"
#include "services/config.h"
#include "twin/http/server.h"

namespace {

using namespace std::chrono_literals;
using mcp_test::RawClient;
using mcp_test::Reply;
using Json = nlohmann::ordered_json;

std::string refusal(const std::string & message) {
    return R"({"error":{"code":-32000,"message":")" + message + R"("},"id":null,"jsonrpc":"2.0"})";
}

const std::string kBusy = refusal("The Ossler is busy. Try again.");
const std::string kOrigin = refusal("Browser origins are not allowed. This MCP server accepts local agent requests only.");
const std::string kNotServed = refusal("Send MCP requests to /mcp.");
const std::string kPostOnly = refusal("Send JSON-RPC messages with POST. This MCP server is stateless.");
const std::string kTooLarge = refusal("The request is larger than 4 MiB. Send a smaller request.");
const std::string kTooSlow = refusal("The request body did not arrive in time. Send the request again.");
const std::string kUnreadable = refusal("The request body could not be read.");

std::size_t entries(const char * dir) {
    std::size_t n = 0;
    if (DIR * d = ::opendir(dir)) {
        while (const dirent * e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

class EndpointHttp : public mcp_test::Endpoint {};

TEST_F(EndpointHttp, EveryRefusalHasItsStatusAndBody) {
    struct Case {
        const char * method;
        const char * target;
        std::vector<std::string> headers;
        int status;
        std::string body;
    } cases[] = {
        {"POST", "/mcp", {"Origin: http://localhost:3000"}, 403, kOrigin},
        {"POST", "/", {"origin: null"}, 403, kOrigin},
        {"GET", "/elsewhere", {"ORIGIN: x"}, 403, kOrigin},  // before the path is looked at
        {"GET", "/elsewhere", {}, 404, kNotServed},
        {"POST", "/mcp/", {}, 404, kNotServed},
        {"POST", "/MCP", {}, 404, kNotServed},
        {"POST", "/mcp/run", {}, 404, kNotServed},
        {"POST", "/mcpx", {}, 404, kNotServed},
        {"GET", "/mcp", {}, 405, kPostOnly},
        {"OPTIONS", "/", {}, 405, kPostOnly},
        {"DELETE", "/mcp/run/abc", {}, 405, kPostOnly},
        {"GET", "/mcp?x=1", {}, 405, kPostOnly},
    };
    for (const auto & c : cases) {
        RawClient client(port_);
        client.send_head(c.method, c.target, c.headers, std::string(c.method) == "POST" ? 0 : -1);
        const Reply r = client.read();
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
        EXPECT_EQ(r.header("content-type"), "application/json");
        EXPECT_EQ(r.header("cache-control"), "no-store");
    }
    // The query is not part of the path; an empty body is no JSON.
    const Reply r = post("", "/mcp?x=1");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"error":{"code":-32700,"message":"parse error: expected a JSON-RPC message"},"id":null,"jsonrpc":"2.0"})");
    // Nothing to answer: 202, an empty body, no-store.
    const Reply none = post("[]", "/");
    EXPECT_EQ(none.status, 202);
    EXPECT_EQ(none.body, "");
    EXPECT_EQ(none.header("cache-control"), "no-store");
}

TEST_F(EndpointHttp, BodiesUpTo4MiBAreReadAndLargerOnesRefused) {
    // Exactly 4 MiB: an empty batch padded with blanks.
    std::string exact(mcp::kMaxBody, ' ');
    exact.front() = '[';
    exact.back() = ']';
    const Reply fits = post(exact);
    EXPECT_EQ(fits.status, 202);

    // One byte more, declared: refused before anything is read.
    {
        RawClient c(port_);
        c.send_head("POST", "/mcp", {}, static_cast<long long>(mcp::kMaxBody) + 1);
        const Reply r = c.read();
        EXPECT_EQ(r.status, 413);
        EXPECT_EQ(r.body, kTooLarge);
    }
    // One byte more without a declared length: refused once counted.
    {
        RawClient c(port_);
        c.send_head("POST", "/mcp", {"Transfer-Encoding: chunked"}, -1);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", mcp::kMaxBody);
        std::string chunk = size;
        chunk.append(mcp::kMaxBody, ' ');
        chunk.append("\r\n");
        c.send(chunk);
        c.send("1\r\n]\r\n0\r\n\r\n");
        const Reply r = c.read();
        EXPECT_EQ(r.status, 413);
        EXPECT_EQ(r.body, kTooLarge);
    }
    // A chunked body that is malformed cannot be read.
    {
        RawClient c(port_);
        c.send_head("POST", "/mcp", {"Transfer-Encoding: chunked"}, -1);
        c.send("zz\r\n[]\r\n0\r\n\r\n");
        const Reply r = c.read();
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, kUnreadable);
    }
    // A client that asks before it sends gets the interim answer first.
    {
        RawClient c(port_);
        c.send_head("POST", "/mcp", {"Expect: 100-continue"}, 2);
        ASSERT_TRUE(c.answers_within(5s));
        c.send("[]");
        EXPECT_EQ(c.read().status, 202);
    }
}

TEST_F(EndpointHttp, BodiesThatDoNotArriveIn10SecondsGet408) {
    // Eight slow clients each send a part of their body and stop.
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 8; ++i) {
        slow.push_back(std::make_unique<RawClient>(port_));
        slow.back()->send_head("POST", "/mcp", {}, 2);
        slow.back()->send("[");
    }
    const auto began = std::chrono::steady_clock::now();
    for (auto & c : slow) {
        const Reply r = c->read(40s);
        EXPECT_EQ(r.status, 408);
        EXPECT_EQ(r.body, kTooSlow);
    }
    // One body time for all eight at once, never one after another (that
    // would take 80 s); the upper bound is wide, as a busy machine answers
    // late.
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, 9500ms);
    EXPECT_LT(took, 40s);
    // The endpoint takes requests as before.
    EXPECT_EQ(post("[]").status, 202);
}

TEST_F(EndpointHttp, EightRequestsInFlightAndTheNinthIsRefusedAtOnce) {
    // Eight requests whose forward the service answers slowly hold every
    // place (the fake is not asked meanwhile: its threads are all waiting).
    fake_.script({{"method", "POST"}, {"path", "/mcp"}, {"status", 200}, {"delayMs", 6000}, {"times", 8},
                  {"json", {{"jsonrpc", "2.0"}, {"id", 1}, {"result", Json::object()}}}});
    const std::string call = mcp_test::call_tool(1, "room_state", Json::object());
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 8; ++i) {
        held.push_back(std::make_unique<RawClient>(port_));
        held.back()->send_head("POST", "/mcp", {}, static_cast<long long>(call.size()));
        held.back()->send(call);
    }
    // Each of them holds its place once its body is read; on a busy machine
    // that can take a while, and the service answers none of them for 6 s.
    for (int i = 0; i < 500 && mcp::testing::in_flight() < mcp::kMaxInFlight; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(mcp::testing::in_flight(), mcp::kMaxInFlight) << "the eight requests never held every place at once";
    // A ninth is refused at once.
    RawClient ninth(port_);
    ninth.send_head("POST", "/mcp", {}, 2);
    ninth.send("[]");
    const Reply busy = ninth.read(1s);
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body, kBusy);
    EXPECT_EQ(busy.header("cache-control"), "no-store");
    // The held requests were not disturbed, and their places take new requests again.
    for (auto & c : held) EXPECT_EQ(c->read(20s).status, 200);
    Reply next;
    for (int i = 0; i < 50 && next.status != 202; ++i) {
        if (i) std::this_thread::sleep_for(10ms);
        next = post("[]");
    }
    EXPECT_EQ(next.status, 202);
}

TEST_F(EndpointHttp, ClientsWhoseBodiesStallHoldNoPlace) {
    // Eight clients announce the largest body and send none of it; a ninth
    // that sends a small one is answered at once.
    std::vector<std::unique_ptr<RawClient>> stalled;
    for (int i = 0; i < 8; ++i) {
        stalled.push_back(std::make_unique<RawClient>(port_));
        stalled.back()->send_head("POST", "/mcp", {}, static_cast<long long>(mcp::kMaxBody));
    }
    std::this_thread::sleep_for(200ms);
    RawClient ninth(port_);
    ninth.send_head("POST", "/mcp", {}, 2);
    ninth.send("[]");
    EXPECT_EQ(ninth.read(5s).status, 202);
}

// A client that asks and then takes nothing of the answer: its receive
// buffer is small, so a large answer cannot go out.
int ask_and_never_read(std::uint16_t port, const std::string & body) {
    const int fd = twin_test::connect_loopback(port, 4096);
    if (fd < 0) return -1;
    const std::string rq = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string_view left = rq;
    while (!left.empty()) {
        const ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        left.remove_prefix(static_cast<std::size_t>(n));
    }
    return fd;
}

TEST_F(EndpointHttp, ClientsThatSendOrReadSlowlyHoldNoPlace) {
    // A large answer that is quick to make: the meeting service's own, passed on.
    fake_.script({{"method", "POST"}, {"path", "/mcp"}, {"status", 200}, {"times", 9},
                  {"json", {{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"text", std::string(12u << 20, 'x')}}}}}});
    const std::string ask = mcp_test::call_tool(1, "room_state", Json::object());
    const Reply whole = post(ask);
    ASSERT_EQ(whole.status, 200);
    ASSERT_GT(whole.body.size(), 12u << 20) << "the answer must not fit in the sockets' buffers";

    // Eight clients send the first byte of the largest body and stop; eight
    // others ask for that answer and never read it.
    std::vector<std::unique_ptr<RawClient>> senders;
    for (int i = 0; i < 8; ++i) {
        senders.push_back(std::make_unique<RawClient>(port_));
        senders.back()->send_head("POST", "/mcp", {}, static_cast<long long>(mcp::kMaxBody));
        senders.back()->send("[");
    }
    std::vector<int> readers;
    for (int i = 0; i < 8; ++i) readers.push_back(ask_and_never_read(port_, ask));
    // Their work is done once their answers begin to come (looked at, not read).
    for (int fd : readers) {
        ASSERT_GE(fd, 0);
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 30000), 1) << "an answer did not begin";
    }
    // The user's own agent is answered every time, never told the Ossler is busy.
    const std::string local = mcp_test::call_tool(1, "vault_search", {{"query", " "}});
    int answered = 0;
    for (int i = 0; i < 20; ++i) {
        const Reply r = post(i % 2 ? "[]" : local);
        if (r.status == (i % 2 ? 202 : 200)) ++answered;
        else ADD_FAILURE() << "call " << i << ": " << r.status << " " << r.body;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(answered, 20);
    for (int fd : readers) ::close(fd);
}

TEST_F(EndpointHttp, OnlyItsOwnHostNamesAreAnswered) {
    const std::string port = std::to_string(port_);
    const std::string other = refusal("This MCP server answers only at its own address. Send MCP requests to http://127.0.0.1:" +
                                      port + "/mcp.");
    const struct {
        std::string host;  // "Host" alone: no Host header at all
        int status;
    } cases[] = {
        {"Host: 127.0.0.1:" + port, 202},
        {"Host: localhost:" + port, 202},
        {"Host: LOCALHOST:" + port, 202},
        {"Host: [::1]:" + port, 202},
        {"Host: attacker.example:" + port, 403},  // a name rebound to this computer
        {"Host: 127.0.0.1", 403},
        {"Host: 127.0.0.1:1" + port, 403},
        {"Host: localhost.attacker.example:" + port, 403},
        {"Host", 403},
    };
    for (const auto & c : cases) {
        RawClient client(port_);
        client.send_head("POST", "/mcp", {c.host}, 2);
        client.send("[]");
        const Reply r = client.read();
        EXPECT_EQ(r.status, c.status) << c.host;
        if (c.status == 403) {
            EXPECT_EQ(r.body, other) << c.host;
        }
    }
}

TEST_F(EndpointHttp, ProgramsOfAnotherUserAreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    // A child that becomes "nobody" asks with the same request a program of
    // this user sends; it reports the status it got through a pipe.
    const auto status_as = [&](uid_t uid, gid_t gid) {
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) return -1;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(pipe_fds[0]);
            int status = -2;
            if (::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0) {
                try {
                    const Reply r = mcp_test::request(port_, "POST", "/mcp", mcp_test::call_tool(1, "vault_search", {{"query", "x"}}));
                    status = r.status == 403 && r.body == refusal("This MCP server answers only programs of the user who runs the Ossler.")
                                 ? 403
                                 : r.status;
                } catch (...) {
                    status = -3;
                }
            }
            (void)!::write(pipe_fds[1], &status, sizeof status);
            ::_exit(0);
        }
        ::close(pipe_fds[1]);
        int status = -1;
        if (::read(pipe_fds[0], &status, sizeof status) != sizeof status) status = -1;
        ::close(pipe_fds[0]);
        ::waitpid(pid, nullptr, 0);
        return status;
    };
    EXPECT_EQ(status_as(65534, 65534), 403);
    EXPECT_EQ(status_as(::geteuid(), ::getegid()), 200);  // the same user through the same path
}

TEST_F(EndpointHttp, AnotherUsersCallWhoseSocketClosedAtOnceNeverReachesTheService) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    // A whole call for the meeting service (a message into a room, under the
    // pairing's grant), sent by a program of another user that closes its
    // socket right after the send: the kernel then names no owner for the
    // socket, which is nobody's, not root's.
    fake_.script({{"method", "POST"}, {"path", "/mcp"}, {"status", 200}, {"times", 1000},
                  {"json", {{"jsonrpc", "2.0"}, {"id", 1}, {"result", Json::object()}}}});
    const std::string call = mcp_test::call_tool(1, "room_state", Json::object());
    const std::string request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                "\r\nContent-Length: " + std::to_string(call.size()) + "\r\n\r\n" + call;
    EXPECT_EQ(ossler_test::sent_and_closed_by_another_user(port_, request, 300), 300);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(count("POST", "/mcp"), 0u);
    // The user's own agent, with the same call, reaches the service.
    EXPECT_EQ(post(call).status, 200);
    EXPECT_EQ(count("POST", "/mcp"), 1u);
}

TEST_F(EndpointHttp, AnotherUsersConnectionsHoldNoPlace) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    // A child as another user opens more connections than the endpoint takes,
    // each with a request head that never ends, and holds them until told to go.
    const int places = static_cast<int>(twin::http::Limits{}.max_connections) + 8;
    Reply own;
    {
        ossler_test::HeldByAnotherUser held(port_, places, "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n");
        EXPECT_EQ(held.opened(), places);
        // Long enough for the endpoint to turn them away (a request's head may take 30 s to come).
        std::this_thread::sleep_for(1s);
        // The user's own agent is still answered, not told that the server is busy.
        own = post("[]");
    }
    EXPECT_EQ(own.status, 202) << own.body;
}

TEST_F(EndpointHttp, AClientThatSendsItsWholeBodyFirstReadsTheRefusal) {
    // As most HTTP libraries do: the whole request, then the answer. A body
    // over the limit is refused before it is read; the refusal must still
    // reach the client instead of a reset connection.
    const std::string body(mcp::kMaxBody + 8 * 1024 * 1024, ' ');
    const struct {
        std::vector<std::string> headers;
        int status;
        std::string answer;
    } cases[] = {
        {{}, 413, kTooLarge},
        {{"Origin: http://example.com"}, 403, kOrigin},
    };
    for (const auto & c : cases) {
        RawClient client(port_);
        client.send_head("POST", "/mcp", c.headers, static_cast<long long>(body.size()));
        EXPECT_TRUE(client.send(body)) << c.status << ": the connection was reset while the body was sent";
        const Reply r = client.read(10s);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.answer);
    }
}

TEST_F(EndpointHttp, AThousandRequestsLeaveNoThreadOrSocketBehind) {
    ASSERT_EQ(post("[]").status, 202);  // the server's own threads are up
    const auto settled = [](std::size_t threads, std::size_t fds) {
        for (int i = 0; i < 200; ++i) {
            if (entries("/proc/self/task") <= threads && entries("/proc/self/fd") <= fds) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };
    ASSERT_TRUE(settled(1000, 1000));
    const std::size_t threads = entries("/proc/self/task"), fds = entries("/proc/self/fd");
    const std::string local = mcp_test::call_tool(1, "vault_search", {{"query", " "}});
    for (int i = 0; i < 1000; ++i) {
        const Reply r = i % 2 ? post("[]") : post(local);
        ASSERT_EQ(r.status, i % 2 ? 202 : 200) << i;
    }
    EXPECT_TRUE(settled(threads, fds)) << "threads " << entries("/proc/self/task") << " (were " << threads << "), descriptors "
                                       << entries("/proc/self/fd") << " (were " << fds << ")";
}

TEST_F(EndpointHttp, AStartedEndpointIsNeverMoved) {
    auto again = mcp::start(nullptr, port_ == 4545 ? 4546 : 4545);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, port_);
    auto door = mcp::open_door(nullptr);
    ASSERT_TRUE(door);
    EXPECT_EQ(*door, port_);
}

// Without the fixture's start: the endpoint is not running yet.
TEST(EndpointStart, ATakenPortIsReportedAndALaterStartTriesAgain) {
    ossler_test::TempDir home;
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("TAVELLE_OSSLER_DATA_DIR", home.path().c_str(), 1);
    auto taken = twin::http::listen_loopback(0);
    ASSERT_TRUE(taken);
    const std::uint16_t port = *twin::http::local_port(*taken);
    const std::string text = "could not bind 127.0.0.1:" + std::to_string(port) + ": Address already in use (os error 98)";
    EXPECT_EQ(mcp::start(nullptr, port).error(), text);
    ASSERT_TRUE(services::services_config_set({false, true, port}));
    EXPECT_EQ(mcp::open_door(nullptr).error(), "The Ossler could not open its local agent door: " + text);
    ::close(*taken);
    auto started = mcp::start(nullptr, port);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(*started, port);
    EXPECT_EQ(mcp_test::request(port, "POST", "/mcp", "[]").status, 202);
}

}  // namespace
