// Web addresses by the WHATWG URL Standard: absolute addresses without a base.
// Special schemes (http, https, ws, wss, ftp) are parsed fully and written
// back in their normalised form; other schemes are only recognised (the
// program opens and trusts web addresses alone).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// The value of one hexadecimal digit, or -1 for any other character.
int hex_digit(char c);

// Decodes every "%" followed by two hexadecimal digits into its byte; any
// other "%" stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace platform
