// The free-space check before a refine step writes a large file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace refine {

// The "not enough free disk space" text when the folder's volume is known
// to hold fewer than `need` free bytes; none otherwise.
std::optional<std::string> no_room_for(const std::filesystem::path & folder, uint64_t need);

}  // namespace refine
