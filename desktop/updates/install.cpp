#include "updates/install.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/os_error.h"
#include "platform/process.h"

namespace updates {

namespace fs = std::filesystem;

namespace {

std::string random_suffix() {
    unsigned char bytes[6];
    randombytes_buf(bytes, sizeof bytes);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// A member name the install accepts: one plain file name.
bool plain_name(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    });
}

void sync_path(const fs::path & p, int flags) {
    const int fd = ::open(p.c_str(), flags | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

struct Staging {
    fs::path dir;
    ~Staging() {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
};

platform::Result<std::vector<std::string>> list_members(const fs::path & archive) {
    auto listed = platform::run_captured({"tar", {"-tzf", archive.string()}, {}, {}}, std::chrono::seconds(120));
    if (!listed) return platform::fail(listed.error());
    if (!listed->exited || listed->code != 0)
        return platform::fail("the update archive cannot be read: " + listed->err.substr(0, 300));
    std::vector<std::string> names;
    std::string_view out = listed->out;
    while (!out.empty()) {
        const auto nl = out.find('\n');
        std::string_view name = out.substr(0, nl);
        if (name.starts_with("./")) name.remove_prefix(2);
        if (!name.empty()) {
            if (!plain_name(name)) return platform::fail("the update archive holds more than program files: " + std::string(name));
            names.emplace_back(name);
        }
        if (nl == std::string_view::npos) break;
        out.remove_prefix(nl + 1);
    }
    if (names.empty()) return platform::fail("the update archive is empty");
    std::sort(names.begin(), names.end());
    if (std::adjacent_find(names.begin(), names.end()) != names.end())
        return platform::fail("the update archive names a file twice");
    return names;
}

}  // namespace

fs::path program_dir() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fs::current_path(ec);
    return exe.parent_path();
}

platform::Status install_archive(std::string_view archive, const fs::path & dir) {
    Staging staging;
    staging.dir = dir / (".ossler-update-" + random_suffix());
    if (::mkdir(staging.dir.c_str(), 0700) != 0) {
        const int err = errno;
        staging.dir.clear();
        return platform::fail(platform::os_error_text(err));
    }
    const fs::path packed = staging.dir / "update.tar.gz";
    const fs::path files = staging.dir / "files";
    if (auto w = platform::write_file_atomic(packed, archive, 0600); !w) return w;
    if (::mkdir(files.c_str(), 0700) != 0) return platform::fail(platform::os_error_text(errno));

    auto names = list_members(packed);
    if (!names) return platform::fail(names.error());
    auto unpacked = platform::run_captured(
        {"tar", {"-xzf", packed.string(), "-C", files.string(), "--no-same-owner", "--no-same-permissions"}, {}, {}},
        std::chrono::seconds(300));
    if (!unpacked) return platform::fail(unpacked.error());
    if (!unpacked->exited || unpacked->code != 0)
        return platform::fail("the update archive cannot be unpacked: " + unpacked->err.substr(0, 300));

    for (const auto & name : *names) {
        struct stat st {};
        if (::lstat((files / name).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return platform::fail("the update archive holds more than program files: " + name);
        sync_path(files / name, O_RDONLY);
    }

    // Replace file by file; keep a hard link to each old file until all are in.
    struct Replaced {
        fs::path target, backup;  // backup empty: the file is new
    };
    std::vector<Replaced> done;
    const auto roll_back = [&] {
        for (auto it = done.rbegin(); it != done.rend(); ++it) {
            if (it->backup.empty()) ::unlink(it->target.c_str());
            else ::rename(it->backup.c_str(), it->target.c_str());
        }
        sync_path(dir, O_RDONLY | O_DIRECTORY);
    };
    for (const auto & name : *names) {
        const fs::path target = dir / name;
        Replaced r{target, {}};
        struct stat st {};
        if (::lstat(target.c_str(), &st) == 0) {
            r.backup = dir / ("." + name + ".previous-" + random_suffix());
            if (::link(target.c_str(), r.backup.c_str()) != 0) {
                const int err = errno;
                roll_back();
                return platform::fail(name + ": " + platform::os_error_text(err));
            }
        }
        if (::rename((files / name).c_str(), target.c_str()) != 0) {
            const int err = errno;
            if (!r.backup.empty()) ::unlink(r.backup.c_str());
            roll_back();
            return platform::fail(name + ": " + platform::os_error_text(err));
        }
        done.push_back(std::move(r));
    }
    for (const auto & r : done)
        if (!r.backup.empty()) ::unlink(r.backup.c_str());
    sync_path(dir, O_RDONLY | O_DIRECTORY);
    return {};
}

}  // namespace updates
