// Small rules on the values of the summary settings: mode names, model
// names, endpoint addresses, command names and the program search path
// given to commands and agent programs.
#pragma once

#include <string>
#include <string_view>

#include "harness/cli_path.h"
#include "settings/llm.h"

namespace summarize {

// The mode rules are the settings file's own (one implementation).
using settings::base_has_user_info;
using settings::known_mode;
using settings::model_name_ok;

using settings::endpoint_is_loopback;

// The address without query, fragment, user name and password, and without
// a lone trailing slash: safe to show.
std::string safe_endpoint_label(std::string_view address);

// The search path of commands and agent programs (harness/cli_path.h).
using harness::cli_path;

// The program name of a command: its program_word, after the last "/".
std::string cli_name(std::string_view command);

// The first white-space-separated word of a command, or the whole command
// when it has none.
std::string first_word(std::string_view command);

// The word that names the command's program where it is shown (the engine
// name of its answers, the data-handling statement): first_word, with the
// variable assignments before it ("KEY=sk-... llm") passed over, as they
// often hold a key. The empty text when nothing follows them or a value's
// quotes or expansions hide where the words end.
std::string program_word(std::string_view command);

}  // namespace summarize
