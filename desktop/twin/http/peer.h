// Who is at the other end of a loopback connection: the account that owns
// the client's socket, as the kernel's socket tables name it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

namespace twin::http {

// The user id that owns the other end of the connected TCP socket `fd`, when
// that end is a socket of this computer: the row of /proc/net/tcp (or tcp6,
// for a client that reached the IPv4 address through an IPv6 socket) whose
// local address is the connection's peer and whose remote address is its
// own end. Nothing when no row names it (another computer, or a client that
// already closed its socket) or the tables cannot be read.
std::optional<uid_t> loopback_peer_uid(int fd);

// The owner of the socket whose local and remote addresses, in the tables'
// own hexadecimal form ("0100007F:1F90"), are `local` and `remote`, in the
// text of one table.
std::optional<uid_t> owner_in_table(std::string_view table, std::string_view local, std::string_view remote);

}  // namespace twin::http
