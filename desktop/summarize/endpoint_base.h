// The endpoint used when the summary settings hold no base: a model server
// on this computer at LM Studio's default address.
#pragma once

#include <string_view>

namespace summarize {

inline constexpr std::string_view kDefaultBase = "http://localhost:1234/v1";

}  // namespace summarize
