#include "harness/drain.h"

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
        into->bytes.append(block, static_cast<std::size_t>(got));
    }
    ::close(fd);
    into->done = true;
}

}  // namespace harness
