// Whether the program a summary command starts is on this computer, found
// the way the command runs: through the login shell with the summary
// engines' search path, in the command workspace.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace summarize {

// The command's first word when the shell takes it as it stands: only
// ASCII letters, digits and "_./-+,@%:" (no quotes, expansions, variable
// assignments or other shell syntax). Nothing otherwise: then the program
// cannot be told without running the command.
std::optional<std::string> plain_program(std::string_view command);

// The program of the command when it is plainly not on this computer: a
// word with "/" that names no executable file (relative to the workspace),
// or a word the login shell's `command -v` does not find (programs,
// built-ins, aliases and functions count as found). Nothing when it is
// found, or when that cannot be told (shell syntax in the first word, the
// look-up did not finish). Starts a shell for a word without "/".
std::optional<std::string> missing_program(std::string_view command);

}  // namespace summarize
