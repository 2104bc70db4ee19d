#include "engine/model_file.h"

#include <sys/stat.h>

namespace engine {

std::optional<FileStamp> stamp_of(const std::filesystem::path & path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    const auto ns = [](const timespec & t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
    return FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
                     ns(st.st_mtim), ns(st.st_ctim)};
}

}  // namespace engine
