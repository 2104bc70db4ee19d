// Reads one JSON object as its members in document order, each with its key
// and the exact source text of its value. Used where the vault copies a
// session document member by member without re-serialising it.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vault {

struct RawMember {
    std::string key;        // decoded
    std::string_view value; // the value's source text, first to last character
};

// The members of text when it is exactly one JSON object (white space
// around it allowed, nothing else), duplicates included; nothing otherwise.
// The views point into text.
std::optional<std::vector<RawMember>> raw_members(std::string_view text);

// Drops a UTF-8 byte-order mark from the start of the text. A text editor
// may save a JSON file with one; it is no part of the JSON text, and a
// reader that takes it in (the page's own) refuses the whole document.
void drop_byte_order_mark(std::string & text);

// A key re-encoded as a JSON string: quotation mark and backslash escaped,
// control characters as \b \t \n \f \r or \u00xx, all else unchanged.
std::string json_key(std::string_view key);

// The object rebuilt from its members in order, each value as its exact
// source text, without every member whose key is in `drop` (duplicates
// included), and with `tail` (one or more members as JSON text) last.
// Nothing when text is not exactly one JSON object.
std::optional<std::string> with_members_replaced(std::string_view text, std::initializer_list<std::string_view> drop,
                                                 std::string_view tail);

}  // namespace vault
