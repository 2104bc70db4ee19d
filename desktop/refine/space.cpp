/*
 * Refuses a large write only on a known shortage: an unknown free figure or exactly `need` bytes
 * pass.
 */
#include "refine/space.h"

#include "models/fetch.h"

namespace refine {

std::optional<std::string> no_room_for(const std::filesystem::path & folder, uint64_t need) {
    const auto free = models::free_space_bytes(folder);
    if (free && *free < need) return models::FetchError::no_space_message(need);
    return std::nullopt;
}

}  // namespace refine
