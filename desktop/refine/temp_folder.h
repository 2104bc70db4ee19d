// A fresh folder in the system's temporary folder that is removed, with
// everything in it, when the object goes. While it lives, the folder is
// locked (flock), so that a sweep at another program's start never takes it;
// the lock ends with the process, however it ends.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/result.h"

namespace refine {

class TempFolder {
public:
    // The folder, or the system's error text.
    static platform::Result<TempFolder> make();

    TempFolder(TempFolder && other) noexcept : path_(std::move(other.path_)), lock_(other.lock_) {
        other.path_.reset();
        other.lock_ = -1;
    }
    TempFolder & operator=(TempFolder &&) = delete;
    TempFolder(const TempFolder &) = delete;
    ~TempFolder();

    const std::filesystem::path & path() const { return *path_; }
    std::filesystem::path operator/(const char * name) const { return *path_ / name; }

private:
    TempFolder(std::filesystem::path p, int lock) : path_(std::move(p)), lock_(lock) {}
    std::optional<std::filesystem::path> path_;
    int lock_ = -1;  // the folder, open and locked
};

// Removes what jobs of a program killed outright left in the system's
// temporary folder: each "ossler-refine-" folder of this user that no running
// program holds.
void sweep_temp_folders();

}  // namespace refine
