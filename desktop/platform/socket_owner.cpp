#include "platform/socket_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/os_error.h"
#include "platform/owned_fd.h"

namespace platform {

namespace {

std::string asked_failure(const char * step, int err) { return std::string("the kernel's socket owners cannot be asked (") + step + "): " + os_error_text(err); }

}  // namespace

std::optional<uid_t> owner_of(const std::optional<SocketRecord> & record) {
    if (!record) return std::nullopt;
    // A socket without a file is one its program closed (or a half-made or
    // finishing connection the kernel keeps by itself): it reports user 0,
    // which is no owner.
    if (record->inode == 0) return std::nullopt;
    switch (record->state) {
        case TCP_TIME_WAIT:
        case TCP_CLOSE:
        case TCP_LISTEN:
        case 0:
            return std::nullopt;
        default:
            return record->uid;
    }
}

namespace {

// One address of either family as the kernel's records hold it: four words
// in network byte order, an IPv4 address in the first.
struct Address {
    std::uint8_t family = AF_INET;
    std::uint32_t words[4] = {0, 0, 0, 0};
};

Address v4(std::uint32_t addr) {
    Address a;
    a.words[0] = addr;
    return a;
}

Result<std::optional<SocketRecord>> find_socket(const Address & local, std::uint16_t local_port, const Address & remote,
                                                std::uint16_t remote_port) {
    // A netlink socket for one question, closed on every path.
    const OwnedFd s(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (s.get() < 0) return fail(asked_failure("socket", errno));
    timeval wait{1, 0};
    ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);

    struct {
        nlmsghdr head;
        inet_diag_req_v2 req;
    } ask{};
    ask.head.nlmsg_len = sizeof ask;
    ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.head.nlmsg_flags = NLM_F_REQUEST;  // one socket, not a dump
    ask.head.nlmsg_seq = 1;
    ask.req.sdiag_family = local.family;
    ask.req.sdiag_protocol = IPPROTO_TCP;
    ask.req.idiag_states = ~0u;
    for (int i = 0; i < 4; ++i) {
        ask.req.id.idiag_src[i] = local.words[i];
        ask.req.id.idiag_dst[i] = remote.words[i];
    }
    ask.req.id.idiag_sport = local_port;
    ask.req.id.idiag_dport = remote_port;
    ask.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    for (;;) {
        if (::sendto(s.get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) >= 0) break;
        if (errno != EINTR) return fail(asked_failure("send", errno));
    }

    alignas(nlmsghdr) char buf[8192];
    for (;;) {
        sockaddr_nl from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = ::recvfrom(s.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(asked_failure("answer", errno));
        }
        if (from.nl_pid != 0) continue;  // only the kernel answers
        std::size_t left = static_cast<std::size_t>(n);
        for (auto * h = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_seq != ask.head.nlmsg_seq) continue;
            if (h->nlmsg_type == NLMSG_ERROR) {
                if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return fail(asked_failure("answer", EPROTO));
                const auto * e = static_cast<const nlmsgerr *>(NLMSG_DATA(h));
                if (e->error == -ENOENT) return std::optional<SocketRecord>();
                if (e->error == 0) continue;  // an acknowledgement; the answer follows
                return fail(asked_failure("answer", -e->error));
            }
            if (h->nlmsg_type == NLMSG_DONE) return std::optional<SocketRecord>();
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
            const auto * m = static_cast<const inet_diag_msg *>(NLMSG_DATA(h));
            // Only the socket asked for: its own end is `local`, its other end `remote`.
            bool same = m->id.idiag_sport == local_port && m->id.idiag_dport == remote_port;
            if (local.family == AF_INET6) {
                same = same && m->idiag_family == AF_INET6;
                for (int i = 0; i < 4; ++i)
                    same = same && m->id.idiag_src[i] == local.words[i] && m->id.idiag_dst[i] == remote.words[i];
            } else {
                // An IPv4 question also reaches the socket of an IPv6 program
                // that uses the IPv4 address.
                const bool v4 = m->idiag_family == AF_INET;
                const bool mapped = m->idiag_family == AF_INET6 && m->id.idiag_src[0] == 0 && m->id.idiag_src[1] == 0 &&
                                    m->id.idiag_src[2] == htonl(0xffff) && m->id.idiag_dst[0] == 0 &&
                                    m->id.idiag_dst[1] == 0 && m->id.idiag_dst[2] == htonl(0xffff);
                const std::size_t at = v4 ? 0 : 3;
                same = same && (v4 || mapped) && m->id.idiag_src[at] == local.words[0] &&
                       m->id.idiag_dst[at] == remote.words[0];
            }
            if (!same) return std::optional<SocketRecord>();
            return std::optional<SocketRecord>(SocketRecord{m->idiag_state, static_cast<uid_t>(m->idiag_uid), m->idiag_inode});
        }
    }
}

// The address of `text` (an IPv4 or IPv6 address in its usual form), an
// IPv4 address mapped into IPv6 read as the IPv4 address; nothing for other
// text.
std::optional<Address> address_of(std::string_view text) {
    const std::string t(text);
    Address a;
    in_addr four{};
    if (::inet_pton(AF_INET, t.c_str(), &four) == 1) return v4(four.s_addr);
    in6_addr six{};
    if (::inet_pton(AF_INET6, t.c_str(), &six) != 1) return std::nullopt;
    std::memcpy(a.words, &six, sizeof a.words);
    if (a.words[0] == 0 && a.words[1] == 0 && a.words[2] == htonl(0xffff)) return v4(a.words[3]);
    a.family = AF_INET6;
    return a;
}

bool loopback(const Address & a) {
    if (a.family == AF_INET) return (ntohl(a.words[0]) >> 24) == 127;
    return a.words[0] == 0 && a.words[1] == 0 && a.words[2] == 0 && a.words[3] == htonl(1);
}

}  // namespace

Result<std::optional<SocketRecord>> find_tcp_socket(Endpoint4 local, Endpoint4 remote) {
    return find_socket(v4(local.addr), local.port, v4(remote.addr), remote.port);
}

bool loopback_address(std::string_view ip) {
    const auto a = address_of(ip);
    return a && loopback(*a);
}

Result<std::optional<uid_t>> loopback_server_owner(std::string_view server_ip, std::uint16_t server_port,
                                                   std::string_view own_ip, std::uint16_t own_port,
                                                   std::chrono::milliseconds wait) {
    const auto server = address_of(server_ip), own = address_of(own_ip);
    if (!server || !own || server->family != own->family || !loopback(*server)) return std::optional<uid_t>();
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // The server's end of exactly this connection: its own end is the
        // server's address, its other end ours.
        auto found = find_socket(*server, htons(server_port), *own, htons(own_port));
        if (!found) return fail(found.error());
        // Until the server program takes the connection, its socket has no
        // file (and older kernels report it under user 0).
        const bool taken = *found && (*found)->inode != 0;
        if (taken) {
            // The kernel gives the socket the user of the program that takes
            // it in the same step that gives it its file, and may report the
            // file already with the user who made the listening socket (root,
            // for a socket a service manager made and handed on). Once the
            // file shows, the user is the taker's: ask again.
            auto settled = find_socket(*server, htons(server_port), *own, htons(own_port));
            if (!settled) return fail(settled.error());
            return owner_of(*settled);
        }
        if (std::chrono::steady_clock::now() >= until) return owner_of(*found);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

Result<std::optional<uid_t>> connected_peer_uid(int fd) {
    sockaddr_in own{}, peer{};
    socklen_t own_len = sizeof own, peer_len = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&own), &own_len) != 0 || own.sin_family != AF_INET)
        return std::optional<uid_t>();
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peer_len) != 0 || peer.sin_family != AF_INET)
        return std::optional<uid_t>();  // not connected any more, or not IPv4
    // The client's socket: its own end is our peer, its other end is us.
    auto found = find_tcp_socket({peer.sin_addr.s_addr, peer.sin_port}, {own.sin_addr.s_addr, own.sin_port});
    if (!found) return fail(found.error());
    return owner_of(*found);
}

}  // namespace platform
