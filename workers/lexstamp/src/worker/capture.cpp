/*
 * Replaces descriptor 2 with a pipe and runs LibraryLines::pump on a thread at its read end, which
 * writes to a duplicate of the original descriptor. active_ makes a second end, such as the
 * destructor's, do nothing.
 */
#include "worker/capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

namespace lexstamp {

bool StderrCapture::begin() {
    protocol_fd_ = ::dup(2);
    if (protocol_fd_ < 0) return false;
    int p[2];
    if (::pipe(p) != 0) return false;
    std::fflush(stderr);
    if (::dup2(p[1], 2) < 0) {
        ::close(p[0]);
        ::close(p[1]);
        return false;
    }
    ::close(p[1]);
    read_fd_ = p[0];
    active_ = true;
    lines_ = std::make_unique<LibraryLines>(read_fd_, protocol_fd_, 0.0);
    try {
        reader_ = std::thread([this] { lines_->pump(); });
    } catch (const std::system_error &) {
        end();
        return false;
    }
    return true;
}

void StderrCapture::end() {
    if (!active_) return;
    active_ = false;
    std::fflush(stderr);
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Either way the pipe loses its write end here; without that the reader would wait for more
    // input and the join would hang.
    if (null_fd < 0 || ::dup2(null_fd, 2) < 0) ::close(2);
    if (null_fd >= 0) ::close(null_fd);
    if (reader_.joinable()) reader_.join();
    ::close(read_fd_);
    read_fd_ = -1;
}

}  // namespace lexstamp
