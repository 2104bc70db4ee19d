// The refine record of a session, V/.tavelle/<id>.refine.json: rebuilt from
// a fixed set of members, stamped with version 1, written compactly with
// sorted keys.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vault/result.h"

namespace vault {

// The stored record built from the received object.
nlohmann::json refine_record_only(const nlohmann::json & received);

// vault_save_refine.
Status vault_save_refine(std::string_view id, std::string_view data);
// vault_load_refine: the stored text of the first read folder that has one
// (without a byte-order mark an editor may have put before it).
Result<std::optional<std::string>> vault_load_refine(std::string_view id);

}  // namespace vault
