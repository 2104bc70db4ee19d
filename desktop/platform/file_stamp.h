// A file as it stands: device, inode, size and the times of its last
// change, so that something worked out from a file (a look at its header,
// its decoded length) is worked out again once the file is replaced or
// edited.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace platform {

struct FileStamp {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t modified_ns = 0;
    int64_t changed_ns = 0;
    bool operator==(const FileStamp &) const = default;
};

inline FileStamp stamp_from(const struct stat & st) {
    const auto ns = [](const timespec & t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
    return FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                     static_cast<int64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

// The stamp of the file at `path` (links followed); none when it cannot be
// read.
inline std::optional<FileStamp> stamp_of(const std::filesystem::path & path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return stamp_from(st);
}

}  // namespace platform
