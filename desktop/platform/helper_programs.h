// The worker programs shipped beside the running executable (the refine
// steps' workers, the separation and on-device model workers): where one is.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace platform {

// The worker program of that name beside the running executable: the name
// itself, then "<name>-aarch64-apple-darwin", then
// "<name>-x86_64-apple-darwin"; the first regular file (links followed).
// Writes no log line.
std::optional<std::filesystem::path> find_helper(std::string_view name);

namespace testing {
// The folder find_helper looks in instead of the executable's (none: the
// executable's own folder).
void set_helper_folder(std::optional<std::filesystem::path> folder);
}  // namespace testing

}  // namespace platform
