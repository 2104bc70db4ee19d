// Looking at a pipe's reading end beside the thread that reads it.
#pragma once

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "platform/owned_fd.h"

namespace platform {

// A second descriptor of a pipe's reading end, taken before the reader gets
// the pipe (the reader closes its own at the end), only to look at it:
// whether every writer has let go of the pipe, so that its reader will come
// to the end however late it runs. A pipe that has not ended is still held
// by a writer, whether that writer sends anything or not.
class PipeWatch {
public:
    explicit PipeWatch(int pipe) : fd_(pipe >= 0 ? ::fcntl(pipe, F_DUPFD_CLOEXEC, 0) : -1) {}

    // No writer holds the pipe any more: what is left in it, then its end,
    // waits for the reader. False when the descriptor could not be taken.
    bool ended() const {
        if (fd_.get() < 0) return false;
        pollfd p{fd_.get(), POLLIN, 0};
        for (;;) {
            const int n = ::poll(&p, 1, 0);
            if (n < 0 && errno == EINTR) continue;
            return n > 0 && (p.revents & POLLHUP) != 0;
        }
    }

private:
    OwnedFd fd_;
};

// Waits for the readers of a child's output pipes once its process group
// has ended. `finished(bound)` waits at most `bound` for every reader and
// says whether all finished; past the bound the wait goes on only while
// `ended_unread()` (a pipe whose reader is unfinished has no writer left,
// see PipeWatch), as that reader reaches the end however late it runs. A
// pipe still held, by a process that left the group, gives no more time.
// `passed` is called each time the bound passes with a reader unfinished.
// True when every reader finished.
template <class Finished, class EndedUnread, class Passed>
bool wait_readers(std::chrono::milliseconds bound, Finished finished, EndedUnread ended_unread, Passed passed) {
    for (;;) {
        if (finished(bound)) return true;
        const bool more = ended_unread();
        passed();
        if (!more) return finished(std::chrono::milliseconds(0));
    }
}

}  // namespace platform
