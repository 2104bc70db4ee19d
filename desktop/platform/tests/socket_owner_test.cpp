// Who holds the other end of a loopback connection: what a kernel record
// shows, real connections over IPv4 and over an IPv6 socket, a client that
// closed its socket at once, and one of another user (as root); a server
// whose listening socket root made for another user's program; which
// loopback servers a request to an address the program picked may reach.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <sys/prctl.h>
#include <thread>
#include <vector>

#include "child_http_server.h"
#include "platform/http_client.h"
#include "platform/socket_owner.h"

namespace {

using platform::SocketRecord;

TEST(SocketOwner, OnlyAnOpenSocketNamesItsOwner) {
    const struct {
        std::optional<SocketRecord> record;
        std::optional<uid_t> owner;
    } cases[] = {
        {SocketRecord{TCP_ESTABLISHED, 1000, 4711}, 1000},
        {SocketRecord{TCP_ESTABLISHED, 0, 4711}, 0},      // root's own program
        {SocketRecord{TCP_FIN_WAIT1, 1000, 4711}, 1000},  // sent all it had, still holds the socket
        {SocketRecord{TCP_FIN_WAIT2, 1000, 4711}, 1000},
        {SocketRecord{TCP_CLOSE_WAIT, 1000, 4711}, 1000},
        // Closed by its program: the kernel keeps the connection going alone
        // and reports user 0, which is nobody.
        {SocketRecord{TCP_FIN_WAIT1, 0, 0}, std::nullopt},
        {SocketRecord{TCP_FIN_WAIT2, 0, 0}, std::nullopt},
        {SocketRecord{TCP_ESTABLISHED, 1000, 0}, std::nullopt},
        {SocketRecord{TCP_TIME_WAIT, 0, 4711}, std::nullopt},
        {SocketRecord{TCP_CLOSE, 1000, 4711}, std::nullopt},
        {SocketRecord{TCP_LISTEN, 1000, 4711}, std::nullopt},
        {SocketRecord{0, 1000, 4711}, std::nullopt},
        {std::nullopt, std::nullopt},  // the kernel knows no such socket
    };
    for (const auto & c : cases) {
        const std::string what = c.record ? std::to_string(c.record->state) + "/" + std::to_string(c.record->uid) + "/" +
                                                std::to_string(c.record->inode)
                                          : "none";
        EXPECT_EQ(platform::owner_of(c.record), c.owner) << what;
    }
}

struct Listener {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::uint16_t port = 0;
    Listener() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && ::listen(fd, 64) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd); }
    int accept() const { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
};

// Connects to 127.0.0.1:`port` from a socket of `family` (AF_INET6 reaches
// it as ::ffff:127.0.0.1); -1 when that fails.
int connect_to(std::uint16_t port, int family) {
    const int c = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int r = -1;
    if (family == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        r = ::connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a);
    } else {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr);
        r = ::connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    if (r != 0) {
        ::close(c);
        return -1;
    }
    return c;
}

std::string shown(const platform::Result<std::optional<uid_t>> & r) {
    if (!r) return "failed: " + r.error();
    return *r ? std::to_string(**r) : "nobody";
}

TEST(SocketOwner, AClientIsOwnedWhileItHoldsItsSocket) {
    Listener l;
    ASSERT_NE(l.port, 0);
    const std::string me = std::to_string(::geteuid());
    for (int family : {AF_INET, AF_INET6}) {
        const int client = connect_to(l.port, family);
        ASSERT_GE(client, 0) << family;
        const int server_end = l.accept();
        ASSERT_GE(server_end, 0);
        EXPECT_EQ(shown(platform::connected_peer_uid(server_end)), me) << family;
        // The client sends its request and closes at once: its socket
        // belongs to no program any more.
        ASSERT_EQ(::send(client, "GET / HTTP/1.1\r\n\r\n", 18, 0), 18);
        ::close(client);
        for (int i = 0; i < 100 && shown(platform::connected_peer_uid(server_end)) != "nobody"; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(shown(platform::connected_peer_uid(server_end)), "nobody") << family;
        ::close(server_end);
    }
    // A socket that is not a TCP connection has no peer.
    EXPECT_EQ(shown(platform::connected_peer_uid(l.fd)), "nobody");
}

TEST(SocketOwner, AnotherUsersClientIsTheirsAndAClosedOneIsNobodys) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    Listener l;
    ASSERT_NE(l.port, 0);
    // A child that becomes "nobody" connects, sends a request and, when asked
    // to, closes at once; it waits until the owner was looked up.
    const auto owner_seen = [&](bool closes) {
        int ready[2], done[2];
        if (::pipe(ready) != 0 || ::pipe(done) != 0) return std::string("no pipe");
        const pid_t pid = ::fork();
        if (pid == 0) {
            char ok = 0;
            if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0) {
                const int c = connect_to(l.port, AF_INET);
                if (c >= 0 && ::send(c, "GET / HTTP/1.1\r\n\r\n", 18, 0) == 18) ok = 1;
                if (closes) ::close(c);
            }
            (void)!::write(ready[1], &ok, 1);
            (void)!::read(done[0], &ok, 1);
            ::_exit(0);
        }
        char ok = 0;
        (void)!::read(ready[0], &ok, 1);
        std::string seen = ok ? "" : "the child could not connect";
        if (ok) {
            const int server_end = l.accept();
            seen = shown(platform::connected_peer_uid(server_end));
            ::close(server_end);
        }
        (void)!::write(done[1], "x", 1);
        ::waitpid(pid, nullptr, 0);
        for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
        return seen;
    };
    EXPECT_EQ(owner_seen(false), "65534");
    for (int i = 0; i < 20; ++i) EXPECT_EQ(owner_seen(true), "nobody") << "try " << i;
}

// A server in a child on a free port of `address` (127.0.0.1 or ::1) whose
// listening socket root makes before the child becomes nobody, as a service
// manager hands a socket to a service: it takes every connection at once and
// holds it until the client closes. The child dies with the test process.
class RootMadeNobodysServer {
public:
    explicit RootMadeNobodysServer(const char * address) : six_(std::string_view(address) == "::1") {
        int up[2];
        if (::pipe(up) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(up[0]);
            serve(address, up[1]);
            ::_exit(0);
        }
        ::close(up[1]);
        if (pid_ < 0 || ::read(up[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
        ::close(up[0]);
    }
    RootMadeNobodysServer(const RootMadeNobodysServer &) = delete;
    RootMadeNobodysServer & operator=(const RootMadeNobodysServer &) = delete;
    ~RootMadeNobodysServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    std::uint16_t port() const { return port_; }

private:
    void serve(const char * address, int up) const {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int l = ::socket(six_ ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        sockaddr_storage a{};
        socklen_t len = six_ ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        a.ss_family = six_ ? AF_INET6 : AF_INET;
        ::inet_pton(a.ss_family, address,
                    six_ ? static_cast<void *>(&reinterpret_cast<sockaddr_in6 *>(&a)->sin6_addr)
                         : static_cast<void *>(&reinterpret_cast<sockaddr_in *>(&a)->sin_addr));
        std::uint16_t port = 0;
        if (::bind(l, reinterpret_cast<sockaddr *>(&a), len) == 0 && ::listen(l, 64) == 0 &&
            ::getsockname(l, reinterpret_cast<sockaddr *>(&a), &len) == 0 && ::setgroups(0, nullptr) == 0 &&
            ::setgid(65534) == 0 && ::setuid(65534) == 0)
            port = ntohs(six_ ? reinterpret_cast<sockaddr_in6 *>(&a)->sin6_port : reinterpret_cast<sockaddr_in *>(&a)->sin_port);
        (void)!::write(up, &port, sizeof port);
        if (port == 0) return;
        std::vector<pollfd> fds{{l, POLLIN, 0}};
        for (;;) {
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;
            for (std::size_t i = fds.size(); i-- > 1;) {
                char b[64];
                if (fds[i].revents && ::recv(fds[i].fd, b, sizeof b, MSG_DONTWAIT) <= 0) {
                    ::close(fds[i].fd);
                    fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
                }
            }
            if (fds[0].revents & POLLIN) {
                const int c = ::accept(l, nullptr, nullptr);
                if (c >= 0) fds.push_back({c, POLLIN, 0});
            }
        }
    }

    bool six_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

// The kernel gives a connection the user of the program that accepts it only
// as that program takes it; until then it carries the user who made the
// listening socket. A server whose socket root made and handed to a program
// of another user is judged by that program, also at the instant it takes
// the connection: several threads connect at once, thousands of times, so
// that the instant is hit.
TEST(SocketOwner, AServerIsJudgedByTheProgramThatTookTheConnectionNotByWhoMadeItsSocket) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
    for (const char * address : {"127.0.0.1", "::1"}) {
        RootMadeNobodysServer server(address);
        ASSERT_NE(server.port(), 0) << address;
        const bool six = std::string_view(address) == "::1";
        std::atomic<int> nobody{0}, other{0};
        std::string first_other;
        std::mutex first_other_lock;
        const auto connect_many = [&] {
            for (int i = 0; i < 1000; ++i) {
                const int c = ::socket(six ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_storage to{}, own{};
                socklen_t to_len = six ? sizeof(sockaddr_in6) : sizeof(sockaddr_in), own_len = sizeof own;
                if (six) {
                    auto * a = reinterpret_cast<sockaddr_in6 *>(&to);
                    a->sin6_family = AF_INET6;
                    a->sin6_port = htons(server.port());
                    ::inet_pton(AF_INET6, address, &a->sin6_addr);
                } else {
                    auto * a = reinterpret_cast<sockaddr_in *>(&to);
                    a->sin_family = AF_INET;
                    a->sin_port = htons(server.port());
                    ::inet_pton(AF_INET, address, &a->sin_addr);
                }
                std::string seen = "could not connect";
                if (::connect(c, reinterpret_cast<sockaddr *>(&to), to_len) == 0 &&
                    ::getsockname(c, reinterpret_cast<sockaddr *>(&own), &own_len) == 0) {
                    const std::uint16_t own_port = ntohs(six ? reinterpret_cast<sockaddr_in6 *>(&own)->sin6_port
                                                             : reinterpret_cast<sockaddr_in *>(&own)->sin_port);
                    seen = shown(platform::loopback_server_owner(address, server.port(), address, own_port,
                                                                 std::chrono::seconds(30)));
                }
                ::close(c);
                if (seen == "65534") {
                    ++nobody;
                } else if (other++ == 0) {
                    std::lock_guard hold(first_other_lock);
                    first_other = seen;
                }
            }
        };
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) threads.emplace_back(connect_many);
        for (auto & t : threads) t.join();
        EXPECT_EQ(other.load(), 0) << address << ": " << nobody.load() << " judged nobody's, the first other: " << first_other;
    }
}

// A server in a child on a free port of `address`, run as `nobody` when
// asked: it answers "here" and reports "r" for every request it read.
platform_test::ChildHttpServer here_server(const char * address, bool as_nobody) {
    return platform_test::ChildHttpServer(address, as_nobody, [](std::string_view, std::size_t) {
        return platform_test::ChildHttpServer::Served{"r", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nhere"};
    });
}

TEST(SocketOwner, AnAddressTheProgramPickedReachesOnlyTheUsersOwnServer) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
    const struct {
        const char * address;  // where the server listens
        const char * host;     // the host of the address asked
        bool nobody, picked;
        bool reached;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", false, true, true},  // this user's server
        {"127.0.0.1", "127.0.0.1", true, true, false},  // another user's: nothing is sent
        {"127.0.0.1", "127.0.0.1", true, false, true},  // an address the user named is asked as it is
        {"::1", "[::1]", false, true, true},
        {"::1", "[::1]", true, true, false},
        {"::1", "[::1]", true, false, true},
        // A server for both families, reached over IPv4.
        {"::", "127.0.0.1", false, true, true},
        {"::", "127.0.0.1", true, true, false},
    };
    for (const auto & k : cases) {
        const std::string what = std::string(k.address) + " at " + k.host + (k.nobody ? " of nobody" : " of this user") +
                                 (k.picked ? ", picked by the program" : ", named by the user");
        auto server = here_server(k.address, k.nobody);
        ASSERT_NE(server.port(), 0) << what;
        platform::HttpRequest rq;
        const std::string host = k.host;
        rq.url = "http://" + host + ":" + std::to_string(server.port()) + "/v1/models";
        rq.headers.emplace_back("Authorization", "Bearer sk-of-the-user");
        rq.own_loopback_server = k.picked;
        rq.env_proxy = false;
        const auto answer = platform::http_request(rq);
        EXPECT_EQ(server.stop().size(), k.reached ? 1u : 0u) << what;
        if (k.reached) {
            ASSERT_TRUE(answer) << what << ": " << answer.error();
            EXPECT_EQ(answer->body, "here") << what;
        } else {
            ASSERT_FALSE(answer) << what;
            EXPECT_EQ(answer.error(), platform::kOtherUsersServer) << what;
        }
    }
}

}  // namespace
