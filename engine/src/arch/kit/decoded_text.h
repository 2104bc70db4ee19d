// The ends of a decoded text: the blanks around it (spaces, tabs, carriage
// returns and line feeds; every other byte stays, vertical tabs and form
// feeds among them), and the one space a word-piece vocabulary puts before
// its first word.
#pragma once

#include <string>

namespace transcribe::kit {

inline std::string trim_blanks(const std::string & text) {
    const char * blanks = " \t\r\n";
    const size_t a = text.find_first_not_of(blanks);
    if (a == std::string::npos) return {};
    return text.substr(a, text.find_last_not_of(blanks) - a + 1);
}

// Only one space goes, and only a space.
inline std::string strip_leading_space(const std::string & text) {
    return !text.empty() && text[0] == ' ' ? text.substr(1) : text;
}

}  // namespace transcribe::kit
