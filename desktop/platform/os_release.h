// Reading the system's identification file, /etc/os-release.
#pragma once

#include <optional>
#include <string_view>

namespace platform {

// What follows "<key>=" on the first line of os-release text that starts so,
// with one pair of matching quotes around it taken off and nothing else
// changed; nothing when no line gives the key.
std::optional<std::string_view> os_release_field(std::string_view text, std::string_view key);

}  // namespace platform
