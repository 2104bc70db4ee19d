#include "updates/install.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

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

// The journal of an install in progress, written beside the program before
// the first file is replaced and removed once the install has finished or
// been undone. It names the staging folder and, for each file, the hidden
// hard link that keeps the old file (none: the file is new), so that a
// start after a crash can put one whole version back in place.
constexpr const char * kJournal = ".ossler-update-journal";

struct JournalEntry {
    std::string name, backup;  // backup empty: the file is new
};

struct Journal {
    std::string staging;  // the staging folder's name
    std::vector<JournalEntry> files;
};

std::string journal_text(const Journal & j) {
    nlohmann::json files = nlohmann::json::array();
    for (const auto & f : j.files)
        files.push_back({{"name", f.name}, {"backup", f.backup.empty() ? nlohmann::json(nullptr) : nlohmann::json(f.backup)}});
    return nlohmann::json{{"staging", j.staging}, {"files", files}}.dump();
}

std::optional<Journal> read_journal(const std::string & text) {
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    if (!doc.is_object() || !doc.contains("staging") || !doc["staging"].is_string() || !doc.contains("files") ||
        !doc["files"].is_array())
        return std::nullopt;
    Journal j;
    j.staging = doc["staging"].get<std::string>();
    if (!j.staging.starts_with(".ossler-update-") || !plain_name(j.staging)) return std::nullopt;
    for (const auto & f : doc["files"]) {
        if (!f.is_object() || !f.contains("name") || !f["name"].is_string()) return std::nullopt;
        JournalEntry e{f["name"].get<std::string>(), {}};
        if (!plain_name(e.name)) return std::nullopt;
        if (f.contains("backup") && !f["backup"].is_null()) {
            if (!f["backup"].is_string()) return std::nullopt;
            e.backup = f["backup"].get<std::string>();
            if (!e.backup.starts_with("." + e.name + ".previous-") || !plain_name(e.backup)) return std::nullopt;
        }
        j.files.push_back(std::move(e));
    }
    return j;
}

bool present(const fs::path & p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// The program's folder, open and locked (flock) while an install or the
// start's recovery works in it, so that a second copy of the program never
// undoes an install that is still going on.
struct FolderLock {
    int fd = -1;
    ~FolderLock() {
        if (fd >= 0) ::close(fd);
    }
};

std::mutex hook_lock;
std::function<void(std::size_t)> replace_hook;

void before_replacing(std::size_t replaced) {
    std::function<void(std::size_t)> hook;
    {
        std::lock_guard hold(hook_lock);
        hook = replace_hook;
    }
    if (hook) hook(replaced);
}

std::function<void()> journal_hook;

void before_removing_journal() {
    std::function<void()> hook;
    {
        std::lock_guard hold(hook_lock);
        hook = journal_hook;
    }
    if (hook) hook();
}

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
    FolderLock held;
    held.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (held.fd < 0 || ::flock(held.fd, LOCK_EX) != 0) return platform::fail(platform::os_error_text(errno));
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

    // Replace file by file; keep a hard link to each old file until all are
    // in. The journal names every link before the first file is replaced.
    Journal journal{staging.dir.filename().string(), {}};
    for (const auto & name : *names) {
        JournalEntry e{name, {}};
        if (present(dir / name)) e.backup = "." + name + ".previous-" + random_suffix();
        journal.files.push_back(std::move(e));
    }
    const fs::path journal_path = dir / kJournal;
    if (auto w = platform::write_file_atomic(journal_path, journal_text(journal), 0600); !w) return w;
    // Once the files are settled the journal goes first: the next start
    // judges a journal by the staged files it finds, so a journal outliving
    // its staging folder would have an undone install taken for a finished
    // one. A staging folder left without a journal is removed at start.
    const auto end_journal = [&] {
        before_removing_journal();
        ::unlink(journal_path.c_str());
        sync_path(dir, O_RDONLY | O_DIRECTORY);
        std::error_code ec;
        fs::remove_all(staging.dir, ec);
        staging.dir.clear();
    };
    struct Replaced {
        fs::path target, backup;  // backup empty: the file is new
    };
    std::vector<Replaced> done;
    const auto roll_back = [&] {
        bool whole = true;
        for (auto it = done.rbegin(); it != done.rend(); ++it) {
            if (it->backup.empty()) {
                if (::unlink(it->target.c_str()) != 0 && errno != ENOENT) whole = false;
            } else if (::rename(it->backup.c_str(), it->target.c_str()) != 0) {
                std::fprintf(stderr, "[updates] the old %s cannot be put back: %s\n", it->target.c_str(),
                             platform::os_error_text(errno).c_str());
                whole = false;
            }
        }
        sync_path(dir, O_RDONLY | O_DIRECTORY);
        if (whole) return end_journal();
        // The journal and the staged files stay: the next start puts the
        // old version back, or tries again.
        std::fprintf(stderr, "[updates] the install was not undone whole; the next start tries again\n");
        staging.dir.clear();
    };
    for (const auto & entry : journal.files) {
        const std::string & name = entry.name;
        const fs::path target = dir / name;
        Replaced r{target, {}};
        if (!entry.backup.empty()) {
            r.backup = dir / entry.backup;
            if (::link(target.c_str(), r.backup.c_str()) != 0) {
                const int err = errno;
                roll_back();
                return platform::fail(name + ": " + platform::os_error_text(err));
            }
        }
        before_replacing(done.size());
        if (::rename((files / name).c_str(), target.c_str()) != 0) {
            const int err = errno;
            if (!r.backup.empty()) ::unlink(r.backup.c_str());
            roll_back();
            return platform::fail(name + ": " + platform::os_error_text(err));
        }
        done.push_back(std::move(r));
    }
    sync_path(dir, O_RDONLY | O_DIRECTORY);
    before_replacing(done.size());
    for (const auto & r : done)
        if (!r.backup.empty()) ::unlink(r.backup.c_str());
    end_journal();
    return {};
}

namespace {

// What an install killed before its first replacement left, without a
// journal: its staging folder, and the temporary file of a journal that was
// being written. The program's files are as they were.
void remove_staging_folders(const fs::path & dir) {
    std::error_code ec;
    // write_file_atomic's temporary file: "." + the file's name + ".tmp-" + six characters.
    constexpr std::string_view journal_temp = "..ossler-update-journal.tmp-";
    for (const auto & entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        struct stat st {};
        if (name == kJournal || ::lstat(entry.path().c_str(), &st) != 0) continue;
        const bool staging = name.starts_with(".ossler-update-") && S_ISDIR(st.st_mode);
        const bool temp = name.starts_with(journal_temp) && S_ISREG(st.st_mode);
        if (!staging && !temp) continue;
        std::error_code removed;
        fs::remove_all(entry.path(), removed);
    }
}

}  // namespace

void finish_interrupted_install(const fs::path & dir) {
    FolderLock held;
    held.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (held.fd < 0) return;
    // Held: another copy of the program is installing, or looking, right now.
    // Said nowhere: copies that start together would each print it.
    if (::flock(held.fd, LOCK_EX | LOCK_NB) != 0) return;
    const fs::path journal_path = dir / kJournal;
    std::error_code ec;
    const std::string text = platform::read_file(journal_path, ec);
    if (ec) {
        if (ec != std::errc::no_such_file_or_directory)
            std::fprintf(stderr, "[updates] the install journal %s cannot be read: %s\n", journal_path.c_str(), ec.message().c_str());
        else
            remove_staging_folders(dir);
        return;
    }
    const auto journal = read_journal(text);
    if (!journal) {
        std::fprintf(stderr, "[updates] the install journal %s is damaged; the program files are left as they are\n",
                     journal_path.c_str());
        return;
    }
    const fs::path files = dir / journal->staging / "files";
    // A file is in place once its staged copy has been renamed away; the
    // staged copies go only after every file is in.
    const bool all_in = std::none_of(journal->files.begin(), journal->files.end(),
                                     [&](const JournalEntry & f) { return present(files / f.name); });
    bool whole = true;
    for (const auto & f : journal->files) {
        const fs::path target = dir / f.name;
        const fs::path backup = f.backup.empty() ? fs::path() : dir / f.backup;
        if (all_in) {
            if (!backup.empty()) ::unlink(backup.c_str());
        } else if (present(files / f.name)) {
            // Not replaced: the old file (if any) is still in place; its
            // link, when made, names the same file.
            if (!backup.empty()) ::unlink(backup.c_str());
        } else if (backup.empty()) {
            if (::unlink(target.c_str()) != 0 && errno != ENOENT) whole = false;
        } else if (present(backup) && ::rename(backup.c_str(), target.c_str()) != 0) {
            std::fprintf(stderr, "[updates] the old %s cannot be put back: %s\n", target.c_str(),
                         platform::os_error_text(errno).c_str());
            whole = false;
        }
    }
    sync_path(dir, O_RDONLY | O_DIRECTORY);
    if (!whole) {
        // The journal and the staged files stay for the next start.
        std::fprintf(stderr, "[updates] an interrupted install was not undone whole; the next start tries again\n");
        return;
    }
    // The journal before the staging folder, as at the end of an install.
    before_removing_journal();
    ::unlink(journal_path.c_str());
    sync_path(dir, O_RDONLY | O_DIRECTORY);
    fs::remove_all(dir / journal->staging, ec);
    std::fprintf(stderr, "[updates] an interrupted install was %s\n", all_in ? "finished" : "undone");
}

namespace testing {

void before_each_replace(std::function<void(std::size_t)> hook) {
    std::lock_guard hold(hook_lock);
    replace_hook = std::move(hook);
}

void before_journal_removal(std::function<void()> hook) {
    std::lock_guard hold(hook_lock);
    journal_hook = std::move(hook);
}

}  // namespace testing

}  // namespace updates
