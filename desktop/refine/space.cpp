#include "refine/space.h"

namespace refine {

// Stand-in until the download engine lands.
std::optional<std::string> no_room_for(const std::filesystem::path &, uint64_t) { return std::nullopt; }

}  // namespace refine
