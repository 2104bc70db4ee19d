// Looking at a pipe's reading end beside the thread that reads it.
#pragma once

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace platform {

// A second descriptor of a pipe's reading end, taken before the reader gets
// the pipe (the reader closes its own at the end), only to look at it:
// whether the pipe still has something for its reader, data or its end.
// A pipe that has neither is held open by a writer that sends nothing.
class PipeWatch {
public:
    explicit PipeWatch(int pipe) : fd_(pipe >= 0 ? ::fcntl(pipe, F_DUPFD_CLOEXEC, 0) : -1) {}
    PipeWatch(const PipeWatch &) = delete;
    PipeWatch & operator=(const PipeWatch &) = delete;
    ~PipeWatch() {
        if (fd_ >= 0) ::close(fd_);
    }

    // Data or the end waits to be read. False when the descriptor could not
    // be taken.
    bool ready() const {
        if (fd_ < 0) return false;
        pollfd p{fd_, POLLIN, 0};
        for (;;) {
            const int n = ::poll(&p, 1, 0);
            if (n < 0 && errno == EINTR) continue;
            return n > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        }
    }

private:
    int fd_;
};

}  // namespace platform
