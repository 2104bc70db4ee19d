/*
 * Wraps the system's file calls for the vault and reports failures as error codes, with the first
 * error of an operation kept. Reads and copies go through open_regular, which refuses folders,
 * pipes and devices. Within resolves links to tell whether a path really lies in a vault, and
 * read_within uses it before it follows a link.
 */
#include "vault/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/atomic_file.h"
#include "vault/text.h"

namespace vault::files {

namespace {

std::error_code errno_code(int e) { return {e, std::generic_category()}; }

}  // namespace

// Truncates the file in place, so a failure can leave it empty or half written. A new file's name
// is made durable by flush_folder on its folder, not by the fsync here.
std::error_code write_synced(const fs::path & path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return errno_code(errno);
    std::error_code e = errno_code(platform::write_all(fd, bytes));
    if (!e && ::fsync(fd) != 0) e = errno_code(errno);
    // Some file systems report a failed write only on close, so its result counts too, unless an
    // earlier error is already held.
    if (::close(fd) != 0 && !e) e = errno_code(errno);
    return e;
}

std::error_code rename(const fs::path & from, const fs::path & to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return errno_code(errno);
    return {};
}

std::error_code make_folders(const fs::path & folder) {
    std::error_code e;
    fs::create_directories(folder, e);
    if (e) return e;
    // create_directories answers success for an existing non-folder in
    // some cases; make sure a folder stands there.
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return errno_code(errno);
    if (!S_ISDIR(st.st_mode)) return errno_code(ENOTDIR);
    return {};
}

bool is_file(const fs::path & path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::error_code copy(const fs::path & from, const fs::path & to) {
    std::error_code opened;
    // The source is opened first, so a source that cannot be read leaves an existing target
    // untouched.
    int in = open_regular(from, O_RDONLY, opened);
    if (in < 0) return opened;
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) {
        int e = errno;
        ::close(in);
        return errno_code(e);
    }
    std::error_code e;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            e = errno_code(errno);
            break;
        }
        if (n == 0) break;
        e = errno_code(platform::write_all(out, std::string_view(buf, static_cast<size_t>(n))));
        if (e) break;
    }
    ::close(in);
    if (::close(out) != 0 && !e) e = errno_code(errno);
    // Half a copy is no copy, and on a full disk it only takes the room.
    if (e) ::unlink(to.c_str());
    return e;
}

int open_regular(const fs::path & path, int flags, std::error_code & error) {
    error.clear();
    // Without O_NONBLOCK, opening a pipe for reading would wait until a writer appears; O_NOCTTY
    // keeps a terminal from becoming the controlling one.
    const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error = errno_code(errno);
        return -1;
    }
    struct stat st {};
    // Checks the open descriptor rather than the path, so the file that was checked is the one
    // later read, even if the name is replaced meanwhile.
    if (::fstat(fd, &st) != 0) error = errno_code(errno);
    else if (S_ISDIR(st.st_mode)) error = errno_code(EISDIR);
    else if (!S_ISREG(st.st_mode)) error = not_a_file();
    if (error) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string read_regular(const fs::path & path, std::error_code & error) {
    const int fd = open_regular(path, O_RDONLY, error);
    if (fd < 0) return {};
    std::string data = platform::read_all(fd, error);
    ::close(fd);
    return data;
}

std::error_code flush_folder(const fs::path & folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno_code(errno);
    std::error_code e;
    if (::fsync(fd) != 0) e = errno_code(errno);
    ::close(fd);
    return e;
}

std::string display(const fs::path & path) { return utf8_lossy(path.native()); }

namespace {

class OutsideCategory : public std::error_category {
public:
    const char * name() const noexcept override { return "vault"; }
    std::string message(int code) const override {
        return code == 2 ? "not a regular file (a pipe or a device stands there)"
                         : "a link leads out of the session folder";
    }
};

const OutsideCategory & vault_category() {
    // An error_code keeps only a pointer to its category, so the category has to be one object
    // that outlives them.
    static const OutsideCategory category;
    return category;
}

}  // namespace

std::error_code leads_out() { return {1, vault_category()}; }

std::error_code not_a_file() { return {2, vault_category()}; }

Within::Within(const fs::path & vault) {
    std::error_code e;
    root_ = fs::weakly_canonical(vault, e);
    // An empty root makes holds answer false for every path, so a vault that cannot be resolved
    // contains nothing.
    if (e) root_.clear();
}

bool Within::holds(const fs::path & path) const {
    if (root_.empty()) return false;
    std::error_code e;
    const fs::path real = fs::weakly_canonical(path, e);
    if (e) return false;
    auto p = real.begin();
    // Compares whole path parts: for the root /a/v, the path /a/v2/x fails at "v2", where a
    // comparison of text prefixes would accept it.
    for (const auto & part : root_) {
        if (part.empty()) continue;  // a trailing separator
        if (p == real.end() || *p != part) return false;
        ++p;
    }
    return true;
}

std::string read_within(const fs::path & vault, const fs::path & path, std::error_code & error) {
    struct stat st {};
    // Only a link needs resolving: the folders above it are the vault's own.
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && !Within(vault).holds(path)) {
        std::string line = "[vault] read " + display(path) + ": " + leads_out().message() + "\n";
        std::fputs(line.c_str(), stderr);
        // The caller sees a link that leads out as a missing file; the real reason goes only to
        // the log.
        error = std::make_error_code(std::errc::no_such_file_or_directory);
        return {};
    }
    return read_regular(path, error);
}

}  // namespace vault::files
