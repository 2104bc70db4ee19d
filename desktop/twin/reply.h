// Writing browser-view replies: JSON with Content-Type "application/json"
// and Cache-Control "no-store"; failures as {"error": message}.
#pragma once

#include <string_view>

#include "commands/json.h"
#include "platform/result.h"
#include "twin/http/server.h"

namespace twin {

platform::Status json(http::Exchange & ex, int status, std::string_view text);
// Status 200 with the value as compact JSON.
platform::Status ok_json(http::Exchange & ex, const commands::Json & value);
// A status with the value as compact JSON (records sent as failure bodies).
platform::Status json_value(http::Exchange & ex, int status, const commands::Json & value);
platform::Status err(http::Exchange & ex, int status, std::string_view message);

// Compact JSON; ill-formed UTF-8 inside strings becomes U+FFFD.
std::string dump(const commands::Json & value);

}  // namespace twin
