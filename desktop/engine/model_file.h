// What a model file looks like from outside: its stamp, so that a file
// replaced or edited after the load is noticed before the next
// transcription, and a quick look at its header, so that a file that cannot
// be a speech model is named as such before anything tries to load it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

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

// Why the file at `path` cannot be a speech model, in the active locale:
// not a regular file, unreadable, neither a GGUF file nor a legacy ggml
// .bin file, or a GGUF file whose tensor data runs past its end. Nothing
// when it looks whole. Reads the header and the tensor table only, never
// the weights; a file that passes can still fail to load (an unknown model
// family, damaged weights). The answer for a file is kept until the file
// changes.
std::optional<std::string> model_file_problem(const std::filesystem::path & path);

}  // namespace engine
