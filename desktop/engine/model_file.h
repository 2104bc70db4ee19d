// What a loaded model file looked like, so that a file replaced or edited
// after the load is noticed before the next transcription.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace engine {

struct FileStamp {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t modified_ns = 0;
    int64_t changed_ns = 0;
    bool operator==(const FileStamp &) const = default;
};

// The stamp of the file at `path` (links followed); none when it cannot be
// read.
std::optional<FileStamp> stamp_of(const std::filesystem::path & path);

}  // namespace engine
