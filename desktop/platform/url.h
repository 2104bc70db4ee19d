// Web addresses by the WHATWG URL Standard: absolute addresses without a base.
// Special schemes (http, https, ws, wss, ftp) are parsed fully and written
// back in their normalised form; other schemes are only recognised (the
// program opens and trusts web addresses alone).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform {

struct Url {
    std::string scheme;                // lower case, without ":"
    bool special = false;              // http, https, ws, wss or ftp
    std::string username, password;    // percent-encoded
    std::optional<std::string> host;   // serialised host; special URLs always have one
    std::optional<std::uint16_t> port; // none for the scheme's default port
    std::string path;                  // special: begins with "/"; others: the rest after ":"
    std::optional<std::string> query;  // without "?"
    std::optional<std::string> fragment;  // without "#"

    // The serialised address ("href").
    std::string href() const;
    // scheme "://" host [":" port], for special URLs.
    std::string origin() const;
};

// Parses an absolute address; nothing when it is not valid.
std::optional<Url> parse_url(std::string_view input);

// An address the program connects to, or keeps to connect to later: parse_url's
// reading of an http or https address, refused when another reader could take
// the same text for another host. libcurl, for one, reads a backslash as part of
// a user name where this parser ends the host, so "http://127.0.0.1\@other"
// names two different hosts. Refused: a backslash anywhere, a control character
// or a blank inside (surrounding blanks and controls are trimmed), and any "@"
// before the host (a user name or password). The failure is a clause for a
// message ("it holds a backslash"). Whatever connects gets the href() of the
// result, never the text.
Result<Url> parse_web_address(std::string_view input);

// The value of one hexadecimal digit, or -1 for any other character.
int hex_digit(char c);

// Decodes every "%" followed by two hexadecimal digits into its byte; any
// other "%" stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace platform
