// The JSON types of the command boundary. Replies keep their members in the
// order they were written (records have a fixed key order).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace commands {

using Json = nlohmann::ordered_json;

// The text of member `key` of `obj` (a Json or a plain nlohmann::json); none
// when `obj` is no object or the member is absent or no text.
template <class J>
std::optional<std::string> text_member(const J & obj, std::string_view key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->template get<std::string>();
}

}  // namespace commands
