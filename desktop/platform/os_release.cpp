/*
 * Walks the text line by line and returns a view into it, not a copy, so the result is valid only
 * as long as the caller's buffer.
 */
#include "platform/os_release.h"

namespace platform {

std::optional<std::string_view> os_release_field(std::string_view all, std::string_view key) {
    for (std::size_t from = 0; from < all.size();) {
        auto nl = all.find('\n', from);
        if (nl == std::string_view::npos) nl = all.size();
        std::string_view line = all.substr(from, nl - from);
        from = nl + 1;
        // Key "ID" skips "ID_LIKE=debian", as the character after the key is "_"; a bare "ID" line
        // gives an empty piece and is skipped too.
        if (!line.starts_with(key) || line.substr(key.size(), 1) != "=") continue;
        line.remove_prefix(key.size() + 1);
        if (line.size() >= 2 && (line.front() == '"' || line.front() == '\'') && line.back() == line.front())
            line = line.substr(1, line.size() - 2);
        return line;
    }
    return std::nullopt;
}

}  // namespace platform
