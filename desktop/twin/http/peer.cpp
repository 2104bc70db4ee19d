#include "twin/http/peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/atomic_file.h"

namespace twin::http {

namespace {

// The blank-separated fields of one line.
std::string_view next_field(std::string_view & line) {
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    const auto end = line.find(' ');
    std::string_view field = line.substr(0, end);
    line = end == std::string_view::npos ? std::string_view() : line.substr(end);
    return field;
}

// An IPv4 end as /proc/net/tcp writes it: the address's four bytes read as
// one number of this machine, and the port, in upper-case hexadecimal.
std::string v4_text(const sockaddr_in & a) {
    char out[16];
    std::snprintf(out, sizeof out, "%08X:%04X", static_cast<unsigned>(a.sin_addr.s_addr), ntohs(a.sin_port));
    return out;
}

// The same end as /proc/net/tcp6 writes it for an IPv6 socket: the
// IPv4-mapped address (::ffff:a.b.c.d) as four such numbers.
std::string v4_mapped_text(const sockaddr_in & a) {
    in6_addr mapped{};
    mapped.s6_addr[10] = 0xff;
    mapped.s6_addr[11] = 0xff;
    std::memcpy(&mapped.s6_addr[12], &a.sin_addr.s_addr, 4);
    std::uint32_t words[4];
    std::memcpy(words, mapped.s6_addr, sizeof words);
    char out[48];
    std::snprintf(out, sizeof out, "%08X%08X%08X%08X:%04X", static_cast<unsigned>(words[0]), static_cast<unsigned>(words[1]),
                  static_cast<unsigned>(words[2]), static_cast<unsigned>(words[3]), ntohs(a.sin_port));
    return out;
}

}  // namespace

std::optional<uid_t> owner_in_table(std::string_view table, std::string_view local, std::string_view remote) {
    // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ..."
    while (!table.empty()) {
        const auto nl = table.find('\n');
        std::string_view line = table.substr(0, nl);
        table = nl == std::string_view::npos ? std::string_view() : table.substr(nl + 1);
        next_field(line);  // sl
        if (next_field(line) != local || next_field(line) != remote) continue;
        for (int i = 0; i < 4; ++i) next_field(line);  // st, queues, timer, retransmits
        const std::string_view uid = next_field(line);
        uid_t value = 0;
        const auto [end, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), value);
        if (ec != std::errc() || end != uid.data() + uid.size() || uid.empty()) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

std::optional<uid_t> loopback_peer_uid(int fd) {
    sockaddr_in own{}, peer{};
    socklen_t own_len = sizeof own, peer_len = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&own), &own_len) != 0 || own.sin_family != AF_INET) return std::nullopt;
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peer_len) != 0 || peer.sin_family != AF_INET) return std::nullopt;
    // The client's socket: its local end is our peer, its remote end is us.
    std::error_code ec;
    const std::string v4 = platform::read_file("/proc/net/tcp", ec);
    if (!ec)
        if (auto uid = owner_in_table(v4, v4_text(peer), v4_text(own))) return uid;
    const std::string v6 = platform::read_file("/proc/net/tcp6", ec);
    if (!ec)
        if (auto uid = owner_in_table(v6, v4_mapped_text(peer), v4_mapped_text(own))) return uid;
    return std::nullopt;
}

}  // namespace twin::http
