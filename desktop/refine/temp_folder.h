// A fresh folder in the system's temporary folder that is removed, with
// everything in it, when the object goes.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/result.h"

namespace refine {

class TempFolder {
public:
    // The folder, or the system's error text.
    static platform::Result<TempFolder> make();

    TempFolder(TempFolder && other) noexcept : path_(std::move(other.path_)) { other.path_.reset(); }
    TempFolder & operator=(TempFolder &&) = delete;
    TempFolder(const TempFolder &) = delete;
    ~TempFolder();

    const std::filesystem::path & path() const { return *path_; }
    std::filesystem::path operator/(const char * name) const { return *path_ / name; }

private:
    explicit TempFolder(std::filesystem::path p) : path_(std::move(p)) {}
    std::optional<std::filesystem::path> path_;
};

}  // namespace refine
