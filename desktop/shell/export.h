// Saving a markdown export through the native save dialog (the command
// export_markdown; the browser view's export route uses it too).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "commands/app.h"
#include "commands/routes.h"
#include "platform/result.h"

namespace shell {

// Asks where to save (suggested name `filename`, one filter "Markdown" with
// the extension "md") and writes the content's bytes there. Answers the
// saved path, none when the user cancelled, or the failure text.
platform::Result<std::optional<std::string>> save_markdown(const commands::AppHandle & app, std::string_view filename,
                                                           std::string_view content);

// The path of a local file address (empty host or "localhost"); nothing for
// any other address.
std::optional<std::string> file_uri_path(std::string_view uri);

// Binds export_markdown.
void install_commands(commands::Routes & routes);

}  // namespace shell
