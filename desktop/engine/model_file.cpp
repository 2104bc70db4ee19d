#include "engine/model_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>

#include "gguf.h"
#include "i18n/i18n.h"
#include "platform/os_error.h"

namespace engine {

namespace fs = std::filesystem;

namespace {

// The first bytes of the two file forms the engine reads.
constexpr char kGgufMagic[4] = {'G', 'G', 'U', 'F'};
constexpr char kBinMagic[4] = {'l', 'm', 'g', 'g'};  // 0x67676D6C, little-endian

std::string megabytes(uint64_t bytes) {
    // One decimal, so that a file a few bytes short still shows a difference
    // where it matters (small test models), without a wall of digits.
    const uint64_t tenths = (bytes + 50'000) / 100'000;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

// The end of the last tensor's data, from the header and the tensor table.
std::optional<uint64_t> gguf_data_end(const fs::path & path) {
    gguf_init_params params{/*no_alloc =*/true, /*ctx =*/nullptr};
    gguf_context * ctx = gguf_init_from_file(path.c_str(), params);
    if (!ctx) return std::nullopt;
    uint64_t end = gguf_get_data_offset(ctx);
    const int64_t n = gguf_get_n_tensors(ctx);
    for (int64_t i = 0; i < n; ++i) {
        const uint64_t last = gguf_get_data_offset(ctx) + gguf_get_tensor_offset(ctx, i) + gguf_get_tensor_size(ctx, i);
        if (last > end) end = last;
    }
    gguf_free(ctx);
    return end;
}

std::optional<std::string> look(const fs::path & path, int64_t size) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return i18n::message("native.engine.fileUnreadable", {{"reason", platform::os_error_text(errno)}});
    char head[4] = {};
    const ssize_t got = ::read(fd, head, sizeof head);
    ::close(fd);
    const auto is = [&](const char (&magic)[4]) { return got == 4 && std::equal(head, head + 4, magic); };
    if (is(kBinMagic)) return std::nullopt;
    if (!is(kGgufMagic)) return i18n::text("native.engine.fileNotModel");
    const auto end = gguf_data_end(path);
    if (!end) return i18n::text("native.engine.fileHeaderDamaged");
    if (*end > static_cast<uint64_t>(size)) {
        return i18n::message("native.engine.fileCutShort",
                             {{"present", megabytes(static_cast<uint64_t>(size))}, {"needed", megabytes(*end)}});
    }
    return std::nullopt;
}

struct Looked {
    std::optional<FileStamp> stamp;
    std::optional<std::string> problem;
    std::string locale;
};

struct LookedFiles {
    std::mutex lock;
    std::map<fs::path, Looked> files;
};

LookedFiles & looked() {
    static LookedFiles l;
    return l;
}

}  // namespace

std::optional<FileStamp> stamp_of(const fs::path & path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    const auto ns = [](const timespec & t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
    return FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
                     ns(st.st_mtim), ns(st.st_ctim)};
}

std::optional<std::string> model_file_problem(const fs::path & path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return i18n::message("native.engine.fileUnreadable", {{"reason", platform::os_error_text(errno)}});
    if (!S_ISREG(st.st_mode)) return i18n::text("native.engine.notAFile");
    const std::optional<FileStamp> stamp = stamp_of(path);
    const std::string locale = i18n::active();
    auto & l = looked();
    {
        std::lock_guard<std::mutex> g(l.lock);
        if (auto it = l.files.find(path); it != l.files.end() && it->second.stamp == stamp && it->second.locale == locale)
            return it->second.problem;
    }
    // Looked at outside the lock: a large header takes a moment, and two
    // callers looking at once only do the same work twice.
    auto problem = look(path, st.st_size);
    std::lock_guard<std::mutex> g(l.lock);
    l.files.insert_or_assign(path, Looked{stamp, problem, locale});
    return problem;
}

}  // namespace engine
