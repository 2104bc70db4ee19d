#include "harness/drain.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace harness {

void drain_pipe(int fd, const std::shared_ptr<Drain> & into) {
    char block[8192];
    for (;;) {
        const ssize_t got = ::read(fd, block, sizeof block);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        std::lock_guard lock(into->m);
        const std::size_t room = kKeptOutput - std::min(kKeptOutput, into->bytes.size());
        const auto n = static_cast<std::size_t>(got);
        into->bytes.append(block, std::min(n, room));
        if (n > room) into->cut = true;
    }
    ::close(fd);
    into->done = true;
}

}  // namespace harness
