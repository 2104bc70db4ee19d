// The operating system's error text in the one form the program shows:
// the system's description followed by " (os error N)".
#pragma once

#include <string>

namespace platform {

// Text for an errno value, e.g. "No such file or directory (os error 2)".
std::string os_error_text(int err);

}  // namespace platform
