// Who holds the other end of a TCP connection made on this computer: the
// kernel is asked (sock_diag over netlink) for exactly the client's socket,
// by the connection's four addresses, never for a whole table. The answer
// counts only while a program still holds that socket open: a client that
// already closed it leaves a socket that belongs to no one (the kernel
// reports it under user 0, with no file), and that is no owner at all.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform {

// What the kernel says of one TCP socket: its state (the kernel's TCP_*
// numbers: 1 established ... 6 time-wait, 7 close, 10 listen), the user it
// belongs to, and the inode of its file (0: no program holds it).
struct SocketRecord {
    std::uint8_t state = 0;
    uid_t uid = 0;
    std::uint32_t inode = 0;
};

// The owner that `record` shows, or nothing when it shows none: no record
// (the kernel knows no such socket), a socket without a file (closed by its
// program, or one the kernel keeps only to finish the connection), or one
// in time-wait, close or listen.
std::optional<uid_t> owner_of(const std::optional<SocketRecord> & record);

// The record of the TCP socket whose own end is `local` and whose other end
// is `remote` (IPv4 addresses and ports in network byte order); nothing
// when the kernel knows none; the failure when it cannot be asked. Reaches
// sockets of IPv6 programs that use the IPv4 address too. Waits at most
// one second for the kernel.
struct Endpoint4 {
    std::uint32_t addr = 0;  // network byte order
    std::uint16_t port = 0;  // network byte order
};
Result<std::optional<SocketRecord>> find_tcp_socket(Endpoint4 local, Endpoint4 remote);

// The user whose program holds the other end of the connected TCP socket
// `fd`, when that end is a socket of this computer that is still open; the
// failure when the kernel cannot be asked. Nothing for a peer on another
// computer, one that is gone, or one no program holds any more.
Result<std::optional<uid_t>> connected_peer_uid(int fd);

// Whether `ip` (an IPv4 or IPv6 address in its usual form) is an address of
// this computer's loopback: 127.0.0.0/8, ::1, or 127/8 mapped into IPv6.
bool loopback_address(std::string_view ip);

// The user whose program took the connection this program made from
// `own_ip`:`own_port` to a server at the loopback address
// `server_ip`:`server_port` (ports in host byte order): the kernel is asked
// for the server's end of exactly this connection, again for at most `wait`
// while the server has not taken it yet. Nothing when the server's address
// is no loopback address, when the kernel knows no such socket, or when no
// program took it in time; the failure when the kernel cannot be asked.
Result<std::optional<uid_t>> loopback_server_owner(std::string_view server_ip, std::uint16_t server_port,
                                                   std::string_view own_ip, std::uint16_t own_port,
                                                   std::chrono::milliseconds wait);

}  // namespace platform
