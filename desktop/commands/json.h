// The JSON types of the command boundary. Replies keep their members in the
// order they were written (records have a fixed key order).
#pragma once

#include <nlohmann/json.hpp>

namespace commands {

using Json = nlohmann::ordered_json;

}  // namespace commands
