/*
 * Downloads pinned files over HTTPS and moves them into place once their content has been checked.
 * `fetch` and `fetch_files` check the free space and then call `fetch_file`, which looks at the
 * destination, then the part file, then the network. During the transfer `http_stream` calls back
 * into a `Receiver`, which writes the part file and keeps its own error for `fetch_file` to read
 * afterwards. Errors travel as `FetchError` until `fetch` turns them into localized messages. The
 * caller's cancel flag is shared by all these steps and is read between blocks.
 */
#include "models/fetch.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include "i18n/i18n.h"
#include "models/host.h"
#include "platform/atomic_file.h"
#include "platform/http_client.h"
#include "platform/os_error.h"

namespace models {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBlock = 65536;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The comparison itself cannot wrap, because kMax - b is never negative. A wrapped sum would look
// small and pass the space check; here kMax - 10 plus 64 gives kMax.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

// An open file descriptor, closed when dropped.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    // Two owners would close the same number twice, and the second close could hit a descriptor
    // opened since.
    Fd(const Fd &) = delete;
    Fd & operator=(const Fd &) = delete;
    ~Fd() { close(); }
    void reset(int fd) {
        close();
        fd_ = fd;
    }
    int get() const { return fd_; }
    bool open() const { return fd_ >= 0; }
    // 0, or the errno of a failed close.
    int close() {
        if (fd_ < 0) return 0;
        const int rc = ::close(fd_);
        // Cleared even when the close failed, so the destructor does not close the number again.
        fd_ = -1;
        return rc == 0 ? 0 : errno;
    }

private:
    int fd_ = -1;
};

FetchError os_failure(int err) { return FetchError::failed(platform::os_error_text(err)); }

// `lstat` does not follow links, so a dangling link counts as an entry and gets replaced instead
// of being overlooked.
bool exists_entry(const fs::path & p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// Deletes whatever is at `p`; 0 or the errno.
int remove_entry(const fs::path & p) {
    struct stat st {};
    // A link to a folder is seen as a link here and merely unlinked; the folder it points to keeps
    // its content.
    if (::lstat(p.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
    if (S_ISDIR(st.st_mode)) {
        std::error_code ec;
        fs::remove_all(p, ec);
        return ec ? ec.value() : 0;
    }
    // An entry that vanished in the meantime counts as deleted.
    return ::unlink(p.c_str()) == 0 || errno == ENOENT ? 0 : errno;
}

// The body of one request goes into the part file.
struct Receiver {
    // The references are borrowed, so their targets must outlive the request.
    const PinnedFile & file;
    const fs::path & part;
    std::uint64_t offset;
    const std::atomic<bool> & cancel;
    const Progress & progress;

    Fd out;
    std::uint64_t received = 0;
    std::uint64_t budget = 0;  // bytes still accepted: what the file should still have, plus one
    // Set when the receiver itself ended the transfer, which tells its reasons apart from
    // transport failures.
    std::optional<FetchError> error;
    // When the last block (or, before it, the request) was seen.
    std::chrono::steady_clock::time_point last_byte = std::chrono::steady_clock::now();

    platform::Result<platform::Flow> head(long status) {
        if (status >= 400 && status <= 599) return stop(FetchError::failed("http status: " + std::to_string(status)));
        bool append = false;
        // Appending needs both a 206 and a range that was asked for. A 200 in answer to a range
        // request carries the whole file, so the part file is truncated and counting restarts at
        // 0.
        if (status == 206 && offset > 0) append = true;
        else if (status != 200) return stop(FetchError::failed("HTTP " + std::to_string(status)));
        const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
        out.reset(::open(part.c_str(), flags, 0666));
        if (!out.open()) return stop(os_failure(errno));
        const std::uint64_t start = append ? offset : 0;
        received = start;
        // For a file of 1000 bytes resumed at 400 the budget is 601, and from the start it is
        // 1001. The extra byte exposes a body that is too long: the part file then has the wrong
        // size, where a cut at exactly 1000 could pass.
        budget = (file.bytes > start ? file.bytes - start : 0) + 1;
        return platform::Flow::More;
    }

    platform::Result<platform::Flow> body(std::string_view block) {
        if (cancel.load()) return stop(FetchError::cancelled());
        last_byte = std::chrono::steady_clock::now();
        if (block.size() > budget) block = block.substr(0, budget);
        if (const int err = platform::write_all(out.get(), block)) return stop(os_failure(err));
        budget -= block.size();
        received += block.size();
        // `received` can end one byte past the pinned size, so the report is capped.
        if (progress) progress(std::min(received, file.bytes), file.bytes);
        return budget == 0 ? platform::Flow::Enough : platform::Flow::More;
    }

    // The text "stopped" does not reach the user, because `fetch_file` returns `error` before it
    // looks at the stream's result.
    platform::Failure stop(FetchError e) {
        error = std::move(e);
        return platform::fail("stopped");
    }
};

}  // namespace

std::string FetchError::no_space_message(std::uint64_t need) {
    // Rounds up to whole decimal megabytes: 67,108,865 bytes become 68. Adding the remainder as a
    // separate step avoids the overflow that adding 999,999 first could cause near the maximum.
    std::uint64_t mb = need / 1000000 + (need % 1000000 ? 1 : 0);
    if (mb == 0) mb = 1;
    const std::string text = std::to_string(mb);
    return i18n::message("native.models.noSpace", {{"need", text}});
}

platform::Result<fs::path> safe_subpath(const fs::path & folder, std::string_view relative) {
    const std::string shown(relative);
    if (relative.empty() || relative.front() == '/') return platform::fail("invalid relative path: " + shown);
    std::size_t i = 0;
    // The loop also runs at i == size, so "a/" yields a last empty component and is refused.
    // Without a further slash, i ends at size + 1 and the loop stops.
    while (i <= relative.size()) {
        std::size_t end = relative.find('/', i);
        if (end == std::string_view::npos) end = relative.size();
        const std::string_view part = relative.substr(i, end - i);
        // A NUL would cut the path short once it is passed to the system as a C string.
        if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos)
            return platform::fail("unsafe relative path: " + shown);
        i = end + 1;
    }
    return folder / fs::path(std::string(relative));
}

fs::path part_path(const fs::path & path) {
    fs::path p = path;
    p += ".part";
    return p;
}

std::uint64_t file_length(const fs::path & path) {
    struct stat st {};
    // A failed `stat` also gives 0, so `fetch_files` then counts the whole file as missing.
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

std::optional<std::uint64_t> free_space_bytes(const fs::path & path) {
    if (path.native().find('\0') != std::string::npos) return std::nullopt;
    fs::path p = path;
    for (;;) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) break;
        const fs::path parent = p.parent_path();
        // Climbing ends at the root, which is its own parent, or when a relative path has no
        // parent left.
        if (parent.empty() || parent == p) return std::nullopt;
        p = parent;
    }
    struct statvfs v {};
    if (::statvfs(p.c_str(), &v) != 0) return std::nullopt;
    const auto avail = static_cast<std::uint64_t>(v.f_bavail);
    const auto frag = static_cast<std::uint64_t>(v.f_frsize);
    // Tested by division because the product itself could wrap to a small number.
    if (frag != 0 && avail > kMax / frag) return kMax;
    return avail * frag;
}

std::optional<FetchError> check_space(const fs::path & folder, std::uint64_t missing) {
    // With nothing to download the spare room is not demanded either, so a full disk does not
    // block files that are already there.
    if (missing == 0) return std::nullopt;
    const auto free = free_space_bytes(folder);
    // Space that cannot be measured does not stop the download; a full disk then shows up as a
    // write error.
    if (!free) return std::nullopt;
    const std::uint64_t need = add_saturating(missing, kSpareBytes);
    // For 100,000,000 missing bytes the need is 167,108,864, and exactly that much free is enough.
    if (*free < need) return FetchError::no_space(need, *free);
    return std::nullopt;
}

Fetched<Digest> sha256_file(const fs::path & path, const std::atomic<bool> & cancel) {
    Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.open()) return os_failure(errno);
    // `sodium_init` returns 1 when the library is already set up, so only a negative value is a
    // failure.
    if (sodium_init() < 0) return FetchError::failed("the SHA-256 digest could not be computed");
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    std::vector<unsigned char> block(kBlock, 0);
    Digest d;
    if (cancel.load()) return FetchError::cancelled();
    for (;;) {
        const ssize_t n = ::read(in.get(), block.data(), block.size());
        if (n < 0) {
            // A signal interrupted the read before any data came, so it is simply repeated.
            if (errno == EINTR) continue;
            return os_failure(errno);
        }
        if (n == 0) break;
        crypto_hash_sha256_update(&state, block.data(), static_cast<unsigned long long>(n));
        // Counted from the bytes actually hashed, so size and digest describe the same content.
        d.bytes += static_cast<std::uint64_t>(n);
        if (cancel.load()) return FetchError::cancelled();
    }
    unsigned char out[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, out);
    static constexpr char kHex[] = "0123456789abcdef";
    d.hex.reserve(64);
    for (unsigned char b : out) {
        // High half first: 0x3f becomes "3f". The letters must be lower case because digests are
        // compared as text.
        d.hex.push_back(kHex[b >> 4]);
        d.hex.push_back(kHex[b & 15]);
    }
    return d;
}

Fetched<bool> verified(const fs::path & path, const PinnedFile & file, const std::atomic<bool> & cancel) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // A wrong size settles the answer without reading the file.
    if (static_cast<std::uint64_t>(st.st_size) != file.bytes) return false;
    auto digest = sha256_file(path, cancel);
    // A cancelled or failed read is passed on as an error, not as false, because `fetch_file`
    // deletes a destination that answers false.
    if (!digest) return digest.error();
    return digest->bytes == file.bytes && digest->hex == file.sha256;
}

bool pinned(const PinnedFile & file) {
    // 64 lower-case hexadecimal digits, and not the all-zero placeholder.
    const auto real_hex = [](std::string_view h, std::size_t n) {
        if (h.size() != n) return false;
        bool nonzero = false;
        for (char c : h) {
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
            nonzero = nonzero || c != '0';
        }
        return nonzero;
    };
    constexpr std::string_view kResolve = "/resolve/";
    const auto at = file.url.find(kResolve);
    if (at == std::string_view::npos) return false;
    // The order matters: `substr` throws when its start lies past the end, and the slash is looked
    // up only after 40 digits were found before it. A name such as "main" in their place fails the
    // digit test.
    return real_hex(file.sha256, 64) && real_hex(file.url.substr(at + kResolve.size(), 40), 40) &&
           file.url.substr(at + kResolve.size() + 40, 1) == "/";
}

std::string_view repository(const PinnedFile & file) {
    const auto at = file.url.find("/resolve/");
    return at == std::string_view::npos ? std::string_view{} : file.url.substr(0, at);
}

Fetched<fs::path> fetch_file(const fs::path & folder, const PinnedFile & file, const std::atomic<bool> & cancel,
                             const Progress & progress, const Phase & phase, std::chrono::seconds stall_limit) {
    // Both callbacks may be empty, and calling an empty `std::function` throws.
    auto report = [&](std::uint64_t r, std::uint64_t t) {
        if (progress) progress(r, t);
    };
    auto checking = [&](bool on) {
        if (phase) phase(on);
    };
    if (cancel.load()) return FetchError::cancelled();
    if (!pinned(file)) return FetchError::unpinned();
    auto dest_or = safe_subpath(folder, file.path);
    if (!dest_or) return FetchError::failed(dest_or.error());
    const fs::path dest = *dest_or;

    if (exists_entry(dest)) {
        checking(true);
        auto ok = verified(dest, file, cancel);
        // The phase is switched off before the result is looked at, so a failure cannot leave it
        // on.
        checking(false);
        if (!ok) return ok.error();
        if (*ok) {
            report(file.bytes, file.bytes);
            return dest;
        }
        // Whatever failed the check is removed, even a folder, since a file cannot be renamed onto
        // a folder.
        if (const int err = remove_entry(dest)) return os_failure(err);
    }
    if (auto made = platform::create_dirs(dest.parent_path()); !made) return FetchError::failed(made.error());

    const fs::path part = part_path(dest);
    std::uint64_t offset = 0;
    {
        struct stat st {};
        if (::stat(part.c_str(), &st) == 0) {
            const auto len = static_cast<std::uint64_t>(st.st_size);
            // For a file of 1000 bytes, a part of 1200 is deleted and one of 400 resumes at 400. A
            // part of exactly 1000 keeps offset 0 and is fetched anew, since a range starting at
            // 1000 would hold no bytes.
            if (len > file.bytes) ::unlink(part.c_str());
            else if (len > 0 && len < file.bytes) offset = len;
        }
    }
    if (offset > 0) report(offset, file.bytes);

    platform::HttpRequest req;
    req.url = request_url(file.url);
    req.connect_timeout = std::chrono::seconds(30);
    req.head_timeout = std::chrono::seconds(60);
    // A host that stops sending ends the download after the stall limit
    // instead of holding it until the overall limit.
    req.read_timeout = std::max(stall_limit, std::chrono::seconds(1));
    req.total_timeout = std::chrono::hours(6);
    req.follow_redirects = true;
    req.max_redirects = 10;
    req.https_only = true;
    req.user_agent.clear();
    req.ca_file = trusted_ca();
    if (offset > 0) req.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");

    // The values follow the field order. `last_byte` is left to its default, so the stall clock
    // starts here, just before the request.
    Receiver rx{file, part, offset, cancel, progress, {}, 0, 0, std::nullopt};
    platform::HttpStream stream;
    stream.head = [&](long status) { return rx.head(status); };
    stream.body = [&](std::string_view block) { return rx.body(block); };
    stream.stop = [&] { return cancel.load(); };
    auto sent = platform::http_stream(req, stream);
    // `received` starts at the offset after a 206, so a part file resumed at 400 does not count as
    // empty and stays for the next try.
    if (!sent && !rx.error && rx.out.open() && rx.received == 0) {
        // Nothing arrived: no empty part file stays behind.
        rx.out.close();
        ::unlink(part.c_str());
    }
    // Checked first, since the stream's own error would hide the real reason.
    if (rx.error) return *rx.error;
    if (!sent) {
        // Cancelling also ends the stream with an error, so the flag is read before the failure is
        // explained in another way.
        if (cancel.load()) return FetchError::cancelled();
        if (std::chrono::steady_clock::now() - rx.last_byte >= req.read_timeout)
            return FetchError::failed("no data arrived for " + std::to_string(req.read_timeout.count()) + " seconds");
        return FetchError::failed(sent.error());
    }
    if (!rx.out.open()) return FetchError::failed("HTTP " + std::to_string(*sent));  // no head was seen
    // The data must be on disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (::fsync(rx.out.get()) != 0) return os_failure(errno);
    // A late write error may surface only at close, so its result counts.
    if (const int err = rx.out.close()) return os_failure(err);
    if (cancel.load()) return FetchError::cancelled();

    checking(true);
    // The whole part file is hashed, because a resumed one holds bytes from an earlier try.
    auto digest = sha256_file(part, cancel);
    checking(false);
    if (!digest) return digest.error();
    // The part file is deleted on a mismatch, otherwise a later try could resume on top of wrong
    // bytes.
    if (digest->bytes != file.bytes || digest->hex != file.sha256) {
        ::unlink(part.c_str());
        return FetchError::damaged();
    }
    if (cancel.load()) return FetchError::cancelled();
    // Both names are in the same folder, so the rename is atomic and a reader sees either no file
    // or the whole one.
    if (::rename(part.c_str(), dest.c_str()) != 0) return os_failure(errno);
    platform::sync_folder(dest.parent_path());
    return dest;
}

std::optional<FetchError> fetch_files(std::span<const PinnedFile> files, const fs::path & folder,
                                      const std::atomic<bool> & cancel, const Progress & progress, const Phase & phase) {
    for (const auto & f : files)
        if (!pinned(f)) return FetchError::unpinned();
    std::uint64_t total = 0;
    for (const auto & f : files) total = add_saturating(total, f.bytes);
    std::uint64_t missing = 0;
    for (const auto & f : files) {
        auto dest = safe_subpath(folder, f.path);
        if (!dest) return FetchError::failed(dest.error());
        struct stat st {};
        // Only sizes are compared here, which keeps the estimate quick; `fetch_file` does the
        // hashing.
        if (::stat(dest->c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == f.bytes) continue;
        // The minimum keeps the subtraction from wrapping: of 1000 bytes, a part of 400 leaves 600
        // and a part of 1200 leaves 0.
        missing = add_saturating(missing, f.bytes - std::min(file_length(part_path(*dest)), f.bytes));
    }
    if (auto e = check_space(folder, missing)) return e;

    std::uint64_t done = 0;
    for (const auto & f : files) {
        // Shifts one file's progress by the files before it: with sizes 300 and 700, byte 350 of
        // the second reports 650 of 1000.
        auto mapped = [&](std::uint64_t r, std::uint64_t b) {
            if (progress) progress(std::min(total, add_saturating(done, std::min(r, b))), total);
        };
        auto got = fetch_file(folder, f, cancel, mapped, phase);
        // The first failure ends the list. Files already in place stay, and a later call finds
        // them.
        if (!got) return got.error();
        done = add_saturating(done, f.bytes);
        if (progress) progress(std::min(total, done), total);
    }
    return std::nullopt;
}

platform::Result<fs::path> fetch(const ModelEntry & entry, const fs::path & folder, const Progress & progress,
                                 const Phase & phase) {
    const PinnedFile & file = entry.file;
    if (!pinned(file)) return platform::fail(i18n::text(entry.unpinned_key));
    std::uint64_t missing = file.bytes;
    // A bad path is passed over here, because `fetch_file` makes the same check and reports it.
    if (auto dest = safe_subpath(folder, file.path)) {
        struct stat st {};
        if (::stat(part_path(*dest).c_str(), &st) == 0)
            missing = file.bytes - std::min(static_cast<std::uint64_t>(st.st_size), file.bytes);
    }
    std::optional<FetchError> error = check_space(folder, missing);
    if (!error) {
        const std::atomic<bool> never{false};  // this download cannot be cancelled
        auto got = fetch_file(folder, file, never, progress, phase);
        if (got) return *got;
        error = got.error();
    }
    switch (error->kind) {
        case FetchError::Kind::Failed:
            return platform::fail(i18n::message(entry.failure_key, {{"reason", error->reason}}));
        case FetchError::Kind::Damaged: return platform::fail(i18n::text(entry.damage_key));
        case FetchError::Kind::NoSpace: return platform::fail(FetchError::no_space_message(error->need));
        case FetchError::Kind::Cancelled: return platform::fail(i18n::text("native.models.cancelled"));
        case FetchError::Kind::Unpinned: return platform::fail(i18n::text(entry.unpinned_key));
    }
    // Reached only if `kind` holds none of the values listed above.
    return platform::fail(i18n::text("native.models.cancelled"));
}

}  // namespace models
