// The system Trash through GIO (the freedesktop.org Trash), and taking a
// file back out of it. GIO moves a file into the Trash but has no way back
// without a desktop's file services, so the way back reads the Trash's own
// records: for every entry files/<name> an info/<name>.trashinfo with the
// original path (escaped; relative to the volume for a volume's Trash) and
// the deletion time. Those records are no proof of anything: on a volume
// whose top folder others may write, anyone can put an entry with a record
// naming a file of the vault into a Trash folder there. So the way back
// takes only the very file or folder the Ossler moved (its device, inode,
// owner, type and size, read before the move), from a Trash folder that
// only this user can change.
#include <dirent.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vault/delete.h"
#include "vault/text.h"

namespace vault::del::platform {

namespace {

struct GFree {
    void operator()(gchar * p) const { g_free(p); }
};
using GText = std::unique_ptr<gchar, GFree>;

std::optional<dev_t> device_of(const fs::path & p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
    return st.st_dev;
}

// The mount point of the volume that holds `path`: its highest parent on
// the same device.
fs::path volume_top(const fs::path & path) {
    const auto dev = device_of(path.parent_path());
    fs::path top = path.parent_path();
    while (dev && top.has_parent_path() && top.parent_path() != top && device_of(top.parent_path()) == dev) top = top.parent_path();
    return top;
}

// The Trash folders a file from `original` may have gone to, each with the
// folder its relative paths start from (empty: paths are absolute).
std::vector<std::pair<fs::path, fs::path>> trash_folders(const fs::path & original) {
    std::vector<std::pair<fs::path, fs::path>> out;
    out.emplace_back(fs::path(g_get_user_data_dir()) / "Trash", fs::path());
    const fs::path top = volume_top(original);
    const std::string uid = std::to_string(::getuid());
    out.emplace_back(top / ".Trash" / uid, top);
    out.emplace_back(top / (".Trash-" + uid), top);
    return out;
}

struct Info {
    fs::path path;  // the original path, absolute
    std::string when;
};

std::optional<Info> read_info(const fs::path & file, const fs::path & base) {
    GKeyFile * key_file = g_key_file_new();
    std::optional<Info> out;
    if (g_key_file_load_from_file(key_file, file.c_str(), G_KEY_FILE_NONE, nullptr)) {
        GText path(g_key_file_get_string(key_file, "Trash Info", "Path", nullptr));
        GText when(g_key_file_get_string(key_file, "Trash Info", "DeletionDate", nullptr));
        GText plain(path ? g_uri_unescape_string(path.get(), nullptr) : nullptr);
        if (plain && *plain.get()) {
            fs::path p(plain.get());
            if (p.is_relative()) p = base.empty() ? fs::path() : base / p;
            if (!p.empty()) out = Info{p.lexically_normal(), when ? when.get() : ""};
        }
    }
    g_key_file_free(key_file);
    return out;
}

// A folder that only this user can change: a real folder (no link) of this
// user's, which neither the group nor others may write.
bool own_folder(const fs::path & folder) {
    struct stat st {};
    return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool same_item(const struct stat & st, const Identity & moved) {
    return st.st_dev == moved.device && st.st_ino == moved.inode && st.st_uid == moved.owner &&
           (st.st_mode & S_IFMT) == moved.type && (!S_ISREG(st.st_mode) || st.st_size == moved.size);
}

// The names GIO gives an entry of `name`: the name itself, or with ".N"
// before the part from its first full stop on.
bool may_be_named_for(std::string_view entry, std::string_view name) {
    const std::string_view stem = name.substr(0, name.find('.'));
    return entry.substr(0, stem.size()) == stem;
}

}  // namespace

std::optional<Identity> identity_of(const fs::path & path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return Identity{st.st_dev, st.st_ino, st.st_uid, static_cast<mode_t>(st.st_mode & S_IFMT), st.st_size};
}

std::optional<Trashed> find_moved(const fs::path & original, const Identity & moved) {
    const fs::path want = original.lexically_normal();
    const std::string name = want.filename().native();
    for (const auto & [folder, base] : trash_folders(want)) {
        (void)base;
        const fs::path files = folder / "files";
        if (!own_folder(folder) || !own_folder(files) || device_of(files) != moved.device) continue;
        DIR * dir = ::opendir(files.c_str());
        if (dir == nullptr) continue;
        std::optional<Trashed> found;
        while (const dirent * e = ::readdir(dir)) {
            const std::string_view entry = e->d_name;
            if (entry == "." || entry == "..") continue;
            if (e->d_ino != moved.inode && !may_be_named_for(entry, name)) continue;
            struct stat st {};
            if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !same_item(st, moved)) continue;
            found = Trashed{files / e->d_name, folder / "info" / (std::string(entry) + ".trashinfo")};
            break;
        }
        ::closedir(dir);
        if (found) return found;
    }
    return std::nullopt;
}
std::optional<std::string> trash(const fs::path & path) {
    if (path.native().find('\0') != std::string::npos) return std::string("a path with a NUL byte");
    GFile * file = g_file_new_for_path(path.c_str());
    if (file == nullptr) return std::string("no file manager");
    GError * error = nullptr;
    const gboolean ok = g_file_trash(file, nullptr, &error);
    g_object_unref(file);
    if (ok) return std::nullopt;
    std::string text = error != nullptr && error->message != nullptr ? utf8_lossy(error->message) : "unknown";
    if (error != nullptr) g_error_free(error);
    return text;
}

bool can_trash(const fs::path & path) {
    if (path.native().find('\0') != std::string::npos) return false;
    GFile * file = g_file_new_for_path(path.c_str());
    if (file == nullptr) return false;
    GFileInfo * info = g_file_query_info(file, G_FILE_ATTRIBUTE_ACCESS_CAN_TRASH, G_FILE_QUERY_INFO_NOFOLLOW_SYMLINKS, nullptr, nullptr);
    g_object_unref(file);
    if (info == nullptr) return false;
    bool can = g_file_info_get_attribute_boolean(info, G_FILE_ATTRIBUTE_ACCESS_CAN_TRASH) != FALSE;
    g_object_unref(info);
    // For a file on the home folder's volume GIO answers yes without
    // looking: the user's Trash must also be there, or be possible to make.
    const fs::path home_trash = fs::path(g_get_user_data_dir()) / "Trash";
    if (can && device_of(path.parent_path()) == device_of(fs::path(g_get_home_dir())))
        can = g_mkdir_with_parents((home_trash / "files").c_str(), 0700) == 0 &&
              g_mkdir_with_parents((home_trash / "info").c_str(), 0700) == 0;
    return can;
}

std::optional<Trashed> find_trashed(const fs::path & original) {
    const fs::path want = original.lexically_normal();
    std::optional<Trashed> best;
    std::string best_when;
    for (const auto & [folder, base] : trash_folders(want)) {
        std::error_code ec;
        for (fs::directory_iterator it(folder / "info", ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path info = it->path();
            if (info.extension() != ".trashinfo") continue;
            const auto read = read_info(info, base);
            if (!read || read->path != want) continue;
            // DeletionDate is YYYY-MM-DDThh:mm:ss: the text orders by time.
            if (best && read->when < best_when) continue;
            best = Trashed{folder / "files" / info.stem(), info};
            best_when = read->when;
        }
    }
    return best;
}

std::optional<std::string> restore(const Trashed & from, const fs::path & original, const Identity & moved) {
    if (device_of(original)) return std::string("something is at the original place again");
    const fs::path files = from.file.parent_path();
    if (!own_folder(files) || !own_folder(files.parent_path()))
        return std::string("the Trash folder is not this user's own any more");
    struct stat st {};
    if (::lstat(from.file.c_str(), &st) != 0) return std::string("the entry is no longer in the Trash");
    if (!same_item(st, moved)) return std::string("the entry in the Trash is not what the Ossler put there");
    // The item stays on its volume, so a rename takes it back; whatever came
    // to the original place meanwhile stays.
    if (::renameat2(AT_FDCWD, from.file.c_str(), AT_FDCWD, original.c_str(), RENAME_NOREPLACE) != 0) {
        int e = errno;
        if (e == EINVAL || e == ENOSYS) {  // a file system without the no-replace rename
            e = device_of(original) ? EEXIST : (::rename(from.file.c_str(), original.c_str()) == 0 ? 0 : errno);
        }
        if (e == EEXIST) return std::string("something is at the original place again");
        if (e != 0) return utf8_lossy(std::strerror(e));
    }
    ::unlink(from.info.c_str());
    const int fd = ::open(original.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
    }
    return std::nullopt;
}

}  // namespace vault::del::platform
