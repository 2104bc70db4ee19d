#include "engine/model_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "file_open.h"
#include "gguf.h"
#include "i18n/i18n.h"
#include "platform/os_error.h"
#include "platform/ownership.h"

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

// The end of the last tensor's data, from the header and the tensor table
// of the GGUF file open at `f`.
std::optional<uint64_t> gguf_data_end(FILE * f) {
    gguf_init_params params{/*no_alloc =*/true, /*ctx =*/nullptr};
    gguf_context * ctx = gguf_init_from_file_ptr(f, params);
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

// Whether the legacy ggml .bin file open at `f` (of `size` bytes, read up to
// its magic) reads whole: eleven int32 settings; the mel filter bank (int32
// rows, int32 columns, rows x columns floats); the vocabulary (int32 count,
// then per entry a uint32 length and its bytes); then tensor records up to
// the very end of the file (int32 dimensions, int32 name length, int32
// element type, one int32 size per dimension, the name, then the data its
// type and sizes call for), at least one. Every count and size read is held
// against the bytes that are left before anything is skipped by it. A
// voice-activity model of this form (its tag after the magic) has another
// layout and is left to the engine.
bool legacy_reads_whole(FILE * f, uint64_t size) {
    uint64_t at = 4;
    const auto left = [&] { return size - at; };
    const auto i32 = [&](int32_t & v) {
        if (left() < 4 || std::fread(&v, 1, 4, f) != 4) return false;
        at += 4;
        return true;
    };
    // Short stretches (vocabulary entries, names) are read through the
    // stream's buffer; long ones (weights) are sought past.
    char scratch[256];
    const auto skip = [&](uint64_t n) {
        if (n > left()) return false;
        if (n <= sizeof scratch ? std::fread(scratch, 1, n, f) != n : ::fseeko(f, static_cast<off_t>(at + n), SEEK_SET) != 0)
            return false;
        at += n;
        return true;
    };
    int32_t settings[11] = {};
    for (int32_t & v : settings)
        if (!i32(v)) return false;
    if (settings[0] == 10) {
        char tag[10] = {};
        if (::fseeko(f, 8, SEEK_SET) == 0 && std::fread(tag, 1, 10, f) == 10 && std::memcmp(tag, "silero-16k", 10) == 0)
            return true;
        if (::fseeko(f, static_cast<off_t>(at), SEEK_SET) != 0) return false;
    }
    int32_t rows = 0, columns = 0, words = 0;
    if (!i32(rows) || !i32(columns) || rows < 1 || columns < 1) return false;
    uint64_t bank = 0;
    if (__builtin_mul_overflow(uint64_t(rows) * uint64_t(columns), uint64_t{4}, &bank) || !skip(bank)) return false;
    if (!i32(words) || words < 0 || uint64_t(words) * 4 > left()) return false;
    for (int32_t i = 0; i < words; ++i) {
        int32_t length = 0;
        if (!i32(length) || !skip(static_cast<uint32_t>(length))) return false;
    }
    int tensors = 0;
    while (left() > 0) {
        int32_t dims = 0, name = 0, type = 0;
        if (!i32(dims) || !i32(name) || !i32(type)) return false;
        if (dims < 1 || dims > 4 || name < 1 || type < 0 || type >= GGML_TYPE_COUNT) return false;
        const auto t = static_cast<ggml_type>(type);
        const int64_t block = ggml_blck_size(t);
        const uint64_t type_size = ggml_type_size(t);
        if (block < 1 || type_size == 0) return false;
        uint64_t elements = 1;
        for (int32_t d = 0; d < dims; ++d) {
            int32_t n = 0;
            if (!i32(n) || n < 1 || __builtin_mul_overflow(elements, uint64_t(n), &elements)) return false;
        }
        uint64_t bytes = 0;
        if (elements % uint64_t(block) != 0 || __builtin_mul_overflow(elements / uint64_t(block), type_size, &bytes))
            return false;
        if (!skip(uint64_t(name)) || !skip(bytes)) return false;
        ++tensors;
    }
    return tensors > 0;
}

std::optional<std::string> look(const fs::path & path) {
    const file_open::Opened o = file_open::open_regular(path.c_str());
    if (o.not_regular()) return i18n::text("native.engine.notAFile");
    if (!o.ok()) return i18n::message("native.engine.fileUnreadable", {{"reason", platform::os_error_text(o.error)}});
    FILE * f = ::fdopen(o.fd, "rb");
    if (!f) {
        const int e = errno;
        ::close(o.fd);
        return i18n::message("native.engine.fileUnreadable", {{"reason", platform::os_error_text(e)}});
    }
    const auto size = static_cast<uint64_t>(o.st.st_size);
    char head[4] = {};
    const std::size_t got = std::fread(head, 1, sizeof head, f);
    const auto is = [&](const char (&magic)[4]) { return got == 4 && std::equal(head, head + 4, magic); };
    std::optional<std::string> problem;
    if (is(kBinMagic)) {
        if (!legacy_reads_whole(f, size)) problem = i18n::text("native.engine.legacyDamaged");
    } else if (!is(kGgufMagic)) {
        problem = i18n::text("native.engine.fileNotModel");
    } else if (std::rewind(f); const auto end = gguf_data_end(f)) {
        if (*end > size)
            problem = i18n::message("native.engine.fileCutShort", {{"present", megabytes(size)}, {"needed", megabytes(*end)}});
    } else {
        problem = i18n::text("native.engine.fileHeaderDamaged");
    }
    std::fclose(f);
    return problem;
}

struct Looked {
    std::optional<std::string> problem;
    std::string locale;
};

StampedAnswers<Looked> & looked() {
    static StampedAnswers<Looked> l;
    return l;
}

}  // namespace

std::optional<std::string> model_file_problem(const fs::path & path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return i18n::message("native.engine.fileUnreadable", {{"reason", platform::os_error_text(errno)}});
    if (!S_ISREG(st.st_mode)) return i18n::text("native.engine.notAFile");
    const std::optional<FileStamp> stamp = stamp_of(path);
    const std::string locale = i18n::active();
    if (auto seen = looked().find(path, stamp); seen && seen->locale == locale) return seen->problem;
    // Looked at outside the lock: a large header takes a moment, and two
    // callers looking at once only do the same work twice.
    auto problem = look(path);
    looked().keep(path, stamp, Looked{problem, locale});
    return problem;
}

OpenedModel::~OpenedModel() {
    if (fd_ >= 0) ::close(fd_);
}

std::string OpenedModel::load_name() const { return file_open::fd_path(fd_); }

platform::Result<OpenedModel> open_model_file(const fs::path & path, bool only_if_own) {
    const file_open::Opened o = file_open::open_regular(path.c_str());
    if (o.not_regular()) return platform::fail(i18n::text("native.engine.notAFile"));
    if (!o.ok())
        return platform::fail(i18n::message("native.engine.fileUnreadable", {{"reason", platform::os_error_text(o.error)}}));
    OpenedModel opened(o.fd, platform::stamp_from(o.st));
    if (only_if_own) {
        if (auto why = platform::others_may_change(o.fd)) return platform::fail(*why);
    }
    return opened;
}

}  // namespace engine
