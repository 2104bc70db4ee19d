// The rule every session and section id passes before a path is built.
#pragma once

#include <string>
#include <string_view>

namespace vault {

// Non-empty, without "..", and made only of letters and digits of any
// script (Unicode Alphabetic, or Numeric of the categories Nd, Nl, No)
// and "-", "." and "_". The decomposed form of such an id passes too: a
// letter or digit may be followed by the combining marks that canonical
// decompositions of letters and digits hold. Invalid UTF-8 fails.
bool safe(std::string_view id);

// A session id: safe, and not one whose sidecar, .tavelle/<id>.json, is the
// refine record of another session (.tavelle/<other>.refine.json).
bool session_safe(std::string_view id);

// The composed form (NFC) of an id. The decomposed and the composed form of
// one name are one session to the user: readers list it once.
std::string id_key(std::string_view id);

// The character test of the rule, for one code point.
bool id_char(char32_t c);
// A combining mark that may follow a letter or digit of an id.
bool id_mark(char32_t c);

}  // namespace vault
