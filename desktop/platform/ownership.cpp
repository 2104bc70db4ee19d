#include "platform/ownership.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <system_error>

#include "platform/text.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

// Whether the group is the user's own: the user's group with the user's name.
bool own_group(gid_t gid) {
    if (gid != ::getegid()) return false;
    const passwd * user = ::getpwuid(::geteuid());
    const group * g = ::getgrgid(gid);
    return user && g && std::string_view(user->pw_name) == g->gr_name;
}

std::string shown(const fs::path & p) { return lossy_utf8(p.string()); }

// Why others may change the entry described by `st` at `at` itself (not
// the folders above it); `leaf`: the entry is what the path names.
std::optional<std::string> entry_problem(const struct stat & st, const fs::path & at, bool leaf) {
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return shown(at) + " belongs to another user";
    const bool sticky_folder = !leaf && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
    const bool group_writes = (st.st_mode & S_IWGRP) && !own_group(st.st_gid);
    if (!sticky_folder && ((st.st_mode & S_IWOTH) || group_writes)) return "others may write to " + shown(at);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> others_may_change(const fs::path & path) {
    std::error_code ec;
    fs::path at = fs::weakly_canonical(path, ec);
    if (ec) at = path.lexically_normal();
    if (at.is_relative()) at = fs::current_path(ec) / at;
    for (bool leaf = true;; leaf = false) {
        struct stat st {};
        if (::stat(at.c_str(), &st) == 0) {
            if (auto why = entry_problem(st, at, leaf)) return why;
        }
        const fs::path up = at.parent_path();
        if (up.empty() || up == at) return std::nullopt;
        at = up;
    }
}

std::optional<std::string> others_may_change(int fd) {
    std::error_code ec;
    const fs::path at = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    struct stat st {};
    if (ec || !at.is_absolute() || ::fstat(fd, &st) != 0) return "the opened file cannot be looked at";
    if (auto why = entry_problem(st, at, true)) return why;
    return others_may_change(at.parent_path());
}

}  // namespace platform
