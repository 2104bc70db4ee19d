// addresses.json: the addresses the user sets in place of the built-in ones,
// {"authUrl", "serviceUrl", "syncUrl", "shareBase"} (account server, meeting
// service, live-share sync server, live-share page), each member present only
// when set.
//
// The program keeps them, not the page: a page's web storage can be written
// by whatever served that page's address before, and the browser view's
// address is a loopback port that any program of any user can take while the
// Ossler is not running. Only the settings commands write this file, one
// write at a time, atomically and for this user only (see settings.h).
//
// Every value is read once, by platform::parse_web_address: an http or https
// address, and for the sync server a ws or wss one; it is kept serialised,
// without a trailing "/" in its path.
#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace settings {

inline constexpr std::array<std::string_view, 4> kAddressKeys = {"authUrl", "serviceUrl", "syncUrl", "shareBase"};

// The one reading of `text` as the address of `key` (trimmed; ws or wss for
// "syncUrl", http or https for the others), or nothing when it is refused.
std::optional<std::string> address_reading(std::string_view key, std::string_view text);

// Every key with its stored address, or null when none is stored (a stored
// value that the reading refuses counts as none). Never writes.
nlohmann::json local_addresses();

// Stores the reading of `value` for `key`; a blank value removes the entry.
// Refused, with nothing changed: a key that is none of the four
// (native.settings.addressKeyUnknown) and a value that the reading refuses
// (native.settings.addressRefused, which does not repeat the value: it may
// hold a password).
platform::Status local_address_set(std::string_view key, std::string_view value);

}  // namespace settings
