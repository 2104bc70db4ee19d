// A file descriptor that is closed with the object that holds it, on every
// path out of the scope; -1 (nothing to close) when the open failed.
#pragma once

#include <unistd.h>

namespace platform {

class OwnedFd {
public:
    explicit OwnedFd(int fd) : fd_(fd) {}
    ~OwnedFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    OwnedFd(const OwnedFd &) = delete;
    OwnedFd & operator=(const OwnedFd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace platform
