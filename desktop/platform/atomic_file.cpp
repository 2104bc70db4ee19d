/*
 * Replaces files so that a reader sees either the old content or the whole new one, and also reads
 * files and makes folders, reporting failures as values. A write fills a temporary file beside the
 * target, syncs it, renames it over the target and then syncs the folder; a failure before the
 * rename takes effect removes the temporary file. The read and write loops work on an open
 * descriptor, which stays the caller's to close.
 */
#include "platform/atomic_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/os_error.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

// The process umask, read without changing it (umask() would race with
// other threads creating files).
mode_t current_umask() {
    // Filled once by the first caller, so a later change of the umask goes unnoticed. Without a
    // readable Umask line it stays 022.
    static mode_t mask = [] {
        mode_t m = 022;
        if (FILE * f = std::fopen("/proc/self/status", "r")) {
            char line[256];
            while (std::fgets(line, sizeof line, f)) {
                unsigned v = 0;
                if (std::sscanf(line, "Umask: %o", &v) == 1) {
                    m = static_cast<mode_t>(v);
                    break;
                }
            }
            std::fclose(f);
        }
        return m;
    }();
    return mask;
}

Status errno_status(int err) { return fail(os_error_text(err)); }

}  // namespace

Status create_dirs(const fs::path & dir, mode_t mode) {
    if (dir.empty()) return {};
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return errno_status(EEXIST);
    }
    const fs::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
        if (auto s = create_dirs(parent, mode); !s) return s;
    }
    // EEXIST is accepted because another thread or process may have made the folder since the
    // first stat; the stat below then rejects anything that is not a folder.
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return errno_status(errno);
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return errno_status(ENOTDIR);
    return {};
}

Status write_file_atomic(const fs::path & path, std::string_view bytes, mode_t mode) {
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    // The temporary file shares the target's folder because rename cannot cross file systems.
    std::string name = ".";
    name += path.filename().string();
    name += ".tmp-XXXXXX";
    std::string tmpl = (folder / name).string();
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return errno_status(errno);
    auto abandon = [&](int err) {
        ::close(fd);
        ::unlink(tmpl.c_str());
        return errno_status(err);
    };
    // mkostemp creates the file as 0600, so the mode is set here: 0666 under umask 022 gives 0644.
    if (::fchmod(fd, mode & ~current_umask()) != 0) return abandon(errno);
    if (const int err = write_all(fd, bytes)) return abandon(err);
    // The data must reach the disk before the rename, or a crash could leave the final name on
    // incomplete content.
    if (::fsync(fd) != 0) return abandon(errno);
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmpl.c_str());
        return errno_status(err);
    }
    if (::rename(tmpl.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmpl.c_str());
        return errno_status(err);
    }
    sync_folder(folder);  // makes the rename itself durable
    return {};
}

std::optional<std::string> read_file(const fs::path & path) {
    std::error_code error;
    std::string data = read_file(path, error);
    if (error) return std::nullopt;  // also a folder (EISDIR)
    return data;
}

std::string read_file(const fs::path & path, std::error_code & error) {
    error.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error.assign(errno, std::generic_category());
        return {};
    }
    std::string data = read_all(fd, error);
    ::close(fd);
    return data;
}

std::string read_all(int fd, std::error_code & error) {
    std::string data;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            error.assign(errno, std::generic_category());
            // Drops what was read so far, so an error never comes with partial data.
            data.clear();
            break;
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    return data;
}

// Returns 0 or the errno. A short write is continued from where it stopped.
int write_all(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// Best effort: failures are not reported, since the new file is already in place.
void sync_folder(const fs::path & folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

}  // namespace platform
