#include "platform/socket_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/os_error.h"

namespace platform {

namespace {

// A netlink socket for one question, closed on every path.
class DiagSocket {
public:
    DiagSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
    ~DiagSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    DiagSocket(const DiagSocket &) = delete;
    DiagSocket & operator=(const DiagSocket &) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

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

Result<std::optional<SocketRecord>> find_tcp_socket(Endpoint4 local, Endpoint4 remote) {
    DiagSocket s;
    if (s.fd() < 0) return fail(asked_failure("socket", errno));
    timeval wait{1, 0};
    ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setsockopt(s.fd(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);

    struct {
        nlmsghdr head;
        inet_diag_req_v2 req;
    } ask{};
    ask.head.nlmsg_len = sizeof ask;
    ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.head.nlmsg_flags = NLM_F_REQUEST;  // one socket, not a dump
    ask.head.nlmsg_seq = 1;
    ask.req.sdiag_family = AF_INET;
    ask.req.sdiag_protocol = IPPROTO_TCP;
    ask.req.idiag_states = ~0u;
    ask.req.id.idiag_src[0] = local.addr;
    ask.req.id.idiag_sport = local.port;
    ask.req.id.idiag_dst[0] = remote.addr;
    ask.req.id.idiag_dport = remote.port;
    ask.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    for (;;) {
        if (::sendto(s.fd(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) >= 0) break;
        if (errno != EINTR) return fail(asked_failure("send", errno));
    }

    alignas(nlmsghdr) char buf[8192];
    for (;;) {
        sockaddr_nl from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = ::recvfrom(s.fd(), buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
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
            const bool v4 = m->idiag_family == AF_INET;
            const bool mapped = m->idiag_family == AF_INET6 && m->id.idiag_src[0] == 0 && m->id.idiag_src[1] == 0 &&
                                m->id.idiag_src[2] == htonl(0xffff) && m->id.idiag_dst[0] == 0 && m->id.idiag_dst[1] == 0 &&
                                m->id.idiag_dst[2] == htonl(0xffff);
            const std::size_t at = v4 ? 0 : 3;
            if ((!v4 && !mapped) || m->id.idiag_sport != local.port || m->id.idiag_dport != remote.port ||
                m->id.idiag_src[at] != local.addr || m->id.idiag_dst[at] != remote.addr)
                return std::optional<SocketRecord>();
            return std::optional<SocketRecord>(SocketRecord{m->idiag_state, static_cast<uid_t>(m->idiag_uid), m->idiag_inode});
        }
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
