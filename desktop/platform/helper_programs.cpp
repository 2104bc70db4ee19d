/*
 * Finds a worker program by trying a few file names in one folder. The folder is worked out anew
 * on each lookup: the override if one is set, otherwise the parent of what /proc/self/exe points
 * to.
 */
#include "platform/helper_programs.h"

#include <mutex>
#include <string>
#include <system_error>

namespace platform {

namespace fs = std::filesystem;

namespace {

std::mutex folder_lock;
std::optional<fs::path> folder_override;

std::optional<fs::path> helper_folder() {
    {
        // The lock guards only the override and is released before the file system is read.
        std::lock_guard<std::mutex> hold(folder_lock);
        if (folder_override) return folder_override;
    }
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return std::nullopt;
    return exe.parent_path();
}

}  // namespace

std::optional<fs::path> find_helper(std::string_view name) {
    const auto folder = helper_folder();
    if (!folder) return std::nullopt;
    const std::string base(name);
    for (const std::string & candidate : {base, base + "-aarch64-apple-darwin", base + "-x86_64-apple-darwin"}) {
        const fs::path path = *folder / candidate;
        std::error_code ec;
        // With `ec` a missing file or a failed look counts as no match instead of throwing, and
        // the next name is tried.
        if (fs::is_regular_file(path, ec)) return path;
    }
    return std::nullopt;
}

namespace testing {

void set_helper_folder(std::optional<fs::path> folder) {
    std::lock_guard<std::mutex> hold(folder_lock);
    folder_override = std::move(folder);
}

}  // namespace testing

}  // namespace platform
