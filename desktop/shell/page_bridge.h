// Commands from the page: {"id", "cmd", "args"} posted to the script-message
// handler. A call is dispatched only when the posting page is the
// application's own (origin ossler://app) and the permission table allows
// the command; every call is answered exactly once with the envelope
// {"ok": true, "value"} or {"ok": false, "error"}.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "commands/app.h"
#include "commands/dispatcher.h"

namespace shell {

// Whether a page address belongs to the application's own origin.
bool own_page(std::string_view page_uri);

// The envelope texts.
std::string ok_envelope(std::string_view value_json);
std::string error_envelope(std::string_view error_json);

void handle_page_message(commands::Dispatcher & dispatcher, const commands::AppHandle & app, std::string_view message,
                         std::string_view page_uri, std::function<void(std::string)> reply);

}  // namespace shell
