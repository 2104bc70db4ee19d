#include "refine/temp_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/os_error.h"

namespace refine {

namespace fs = std::filesystem;

namespace {

constexpr const char * kPrefix = "ossler-refine-";

// The folder opened for its lock (a flock on the folder itself, held by the
// job for as long as the folder lives), or -1 with errno set.
int open_folder(const fs::path & p) { return ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }

}  // namespace

platform::Result<TempFolder> TempFolder::make() {
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) return platform::fail(platform::os_error_text(ec.value()));
    // A sweep of another program may take the folder between its making and
    // its lock; then it is made again.
    for (int attempt = 0;; ++attempt) {
        std::string pattern = (base / (std::string(kPrefix) + "XXXXXX")).string();
        if (!::mkdtemp(pattern.data())) return platform::fail(platform::os_error_text(errno));
        const int fd = open_folder(pattern);
        if (fd < 0 && errno == ENOENT && attempt < 10) continue;
        if (fd < 0) {
            const int err = errno;
            ::rmdir(pattern.c_str());
            return platform::fail(platform::os_error_text(err));
        }
        if (::flock(fd, LOCK_EX) != 0) {
            const int err = errno;
            ::close(fd);
            ::rmdir(pattern.c_str());
            return platform::fail(platform::os_error_text(err));
        }
        struct stat held {}, named {};
        if (::fstat(fd, &held) == 0 && ::lstat(pattern.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino)
            return TempFolder(fs::path(pattern), fd);
        ::close(fd);
        if (attempt >= 10) return platform::fail(platform::os_error_text(ENOENT));
    }
}

TempFolder::~TempFolder() {
    if (!path_) return;
    std::error_code ec;
    fs::remove_all(*path_, ec);
    if (lock_ >= 0) ::close(lock_);
}

void sweep_temp_folders() {
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) return;
    fs::directory_iterator it(base, ec);
    if (ec) return;
    const uid_t me = ::geteuid();
    for (const auto & entry : it) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(kPrefix)) continue;
        const int fd = open_folder(entry.path());
        if (fd < 0) continue;
        struct stat st {};
        // Held: a job of a running program still uses it.
        if (::fstat(fd, &st) == 0 && st.st_uid == me && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            std::error_code removed;
            fs::remove_all(entry.path(), removed);
            if (removed)
                std::fprintf(stderr, "[refine] could not remove %s, left by an earlier run: %s\n", entry.path().c_str(),
                             removed.message().c_str());
            else
                std::fprintf(stderr, "[refine] removed %s, left by an earlier run\n", entry.path().c_str());
        }
        ::close(fd);
    }
}

}  // namespace refine
