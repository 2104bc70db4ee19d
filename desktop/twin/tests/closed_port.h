// A loopback port that nothing listens on now: one the kernel hands out as
// free, let go of again at once.
#pragma once

#include <unistd.h>

#include <cstdint>

#include "twin/http/server.h"

namespace ossler_test {

inline std::uint16_t closed_port() {
    auto fd = twin::http::listen_loopback(0);
    const auto port = *twin::http::local_port(*fd);
    ::close(*fd);
    return port;
}

}  // namespace ossler_test
