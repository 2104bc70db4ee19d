// Who owns the other end of a loopback connection: the rows of the kernel's
// socket tables, and real connections over IPv4 and over an IPv6 socket.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "twin/http/peer.h"
#include "twin/http/server.h"

namespace {

using twin::http::owner_in_table;

TEST(Peer, TheOwnerIsReadFromTheClientsRow) {
    // A listener on port 4561 (11D1), the server's end of a connection and
    // the client's end (port 41394, A1B2), as /proc/net/tcp writes them.
    const std::string table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:11D1 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1234 1 0 100 0 0 10 0\n"
        "   1: 0100007F:11D1 0100007F:A1B2 01 00000000:00000000 00:00000000 00000000     0        0 1235 1 0 20 4 30 10 -1\n"
        "   2: 0100007F:A1B2 0100007F:11D1 01 00000000:00000000 00:00000000 00000000  1000        0 1236 1 0 20 4 30 10 -1\n"
        "   3: 0100007F:A1B3 0100007F:11D1 01 00000000:00000000 00:00000000\n";
    EXPECT_EQ(owner_in_table(table, "0100007F:A1B2", "0100007F:11D1"), 1000u);
    EXPECT_EQ(owner_in_table(table, "0100007F:11D1", "0100007F:A1B2"), 0u);  // the other direction is the server's own
    EXPECT_FALSE(owner_in_table(table, "0100007F:A1B3", "0100007F:11D1"));   // a row cut short names nobody
    EXPECT_FALSE(owner_in_table(table, "0100007F:A1B4", "0100007F:11D1"));   // no row
    EXPECT_FALSE(owner_in_table("", "0100007F:A1B2", "0100007F:11D1"));
}

// Connects to 127.0.0.1:`port` from a socket of `family` (AF_INET6 reaches
// it as ::ffff:127.0.0.1); the server's end of that connection.
int accepted_from(int listener, std::uint16_t port, int family, int & client) {
    client = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (family == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(client, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return -1;
    } else {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr);
        if (::connect(client, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return -1;
    }
    for (int i = 0; i < 200; ++i) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return fd;
        ::usleep(5000);
    }
    return -1;
}

TEST(Peer, ARealClientIsOwnedByThisUser) {
    auto listener = twin::http::listen_loopback(0);
    ASSERT_TRUE(listener) << listener.error();
    const std::uint16_t port = *twin::http::local_port(*listener);
    for (int family : {AF_INET, AF_INET6}) {
        int client = -1;
        const int server_end = accepted_from(*listener, port, family, client);
        ASSERT_GE(server_end, 0) << family;
        EXPECT_EQ(twin::http::loopback_peer_uid(server_end), ::geteuid()) << family;
        ::close(server_end);
        ::close(client);
    }
    ::close(*listener);
}

}  // namespace
