// The keychain layer: secrets of the user, kept by the desktop's Secret
// Service (libsecret). Nothing else in the program touches libsecret, and
// no secret ever goes to a file or a log line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform::keychain {

// One generic-password item, named by a service and an account.
struct Item {
    std::string service;
    std::string account;
};

// The stored secret, nothing when the item does not exist, or the Secret
// Service's error text.
Result<std::optional<std::string>> get(const Item & item);

// Stores the secret, replacing an earlier one. `label` is what keyring
// managers show for the item.
Status set(const Item & item, std::string_view label, std::string_view secret);

// Removes the item; a missing item is success.
Status remove(const Item & item);

}  // namespace platform::keychain
