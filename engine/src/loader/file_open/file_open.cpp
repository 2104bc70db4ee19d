/*
 * Opens the name first and judges the descriptor afterwards, so the entry checked is the entry
 * read even if the name is replaced in between. open_regular does the work; fopen_regular wraps
 * its descriptor in a stream and turns a refusal into errno.
 */
#include "file_open.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace file_open {

Opened open_regular(const char * path) {
    Opened out;
    if (!path) {
        out.error = EINVAL;
        return out;
    }
    // O_NONBLOCK: opening a FIFO or a terminal returns at once instead of
    // waiting for the other side; O_NOCTTY: a terminal never becomes ours.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        out.error = errno;
        return out;
    }
    if (::fstat(fd, &out.st) != 0) {
        out.error = errno;
        ::close(fd);
        return out;
    }
    // error stays 0 on this path, which is what makes not_regular() true, and st stays filled so
    // that kind_of can name the entry.
    if (!S_ISREG(out.st.st_mode)) {
        ::close(fd);
        return out;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        out.error = errno;
        ::close(fd);
        return out;
    }
    out.fd = fd;
    return out;
}

FILE * fopen_regular(const char * path) {
    const Opened o = open_regular(path);
    if (!o.ok()) {
        errno = o.error ? o.error : S_ISDIR(o.st.st_mode) ? EISDIR : EINVAL;
        return nullptr;
    }
    FILE * f = ::fdopen(o.fd, "rb");
    if (!f) {
        // close may overwrite errno, so the error of fdopen is kept across it.
        const int e = errno;
        ::close(o.fd);
        errno = e;
    }
    return f;
}

std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

const char * kind_of(const struct stat & st) {
    if (S_ISDIR(st.st_mode)) return "a folder";
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    if (S_ISCHR(st.st_mode)) return "a character device";
    if (S_ISBLK(st.st_mode)) return "a block device";
    return "no regular file";
}

}  // namespace file_open
