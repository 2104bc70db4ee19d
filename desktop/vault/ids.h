// The rule every session and section id passes before a path is built.
#pragma once

#include <string_view>

namespace vault {

// Non-empty, without "..", and made only of letters and digits of any
// script (Unicode Alphabetic, or Numeric of the categories Nd, Nl, No)
// and "-", "." and "_". Invalid UTF-8 fails.
bool safe(std::string_view id);

// A session id: safe, and not one whose sidecar, .tavelle/<id>.json, is the
// refine record of another session (.tavelle/<other>.refine.json).
bool session_safe(std::string_view id);

// The character test of the rule, for one code point.
bool id_char(char32_t c);

}  // namespace vault
