// A decoded text without the blanks around it: spaces, tabs, carriage
// returns and line feeds. Every other byte stays, vertical tabs and form
// feeds among them.
#pragma once

#include <string>

namespace transcribe::kit {

inline std::string trim_blanks(const std::string & text) {
    const char * blanks = " \t\r\n";
    const size_t a = text.find_first_not_of(blanks);
    if (a == std::string::npos) return {};
    return text.substr(a, text.find_last_not_of(blanks) - a + 1);
}

}  // namespace transcribe::kit
