// Reading a browser-view request: query values, percent-decoding, the
// admission cookie, JSON bodies and byte ranges.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/json.h"
#include "commands/strict_json.h"
#include "twin/http/server.h"

namespace twin {

// "+" becomes a blank, "%" and two hex digits that byte; a "%" without two
// hex digits stays. The bytes are read as UTF-8, ill-formed parts U+FFFD.
std::string percent_decode(std::string_view text);

// The decoded value of the first query piece "name=value" (the key compared
// exactly, undecoded); pieces without "=" are skipped. Nothing when the
// target has no "?" or no piece matches.
std::optional<std::string> query(std::string_view target, std::string_view name);

// Whether some query piece has the key `name`, with or without a value.
bool query_has_key(std::string_view target, std::string_view name);

// Whether the Cookie header holds the piece name=value (pieces split on
// ";" and trimmed; value compared in constant time).
bool cookie_matches(std::string_view cookie_header, std::string_view name, std::string_view value);

// The page's language from its Cookie header: the "tavelle-locale" cookie
// the interface writes on this host, percent-decoded, trimmed and
// lower-cased, when it is "en", "de", "de-x-sie" (or "de-x-du", read as
// "de"); nothing otherwise.
std::optional<std::string> page_locale(std::string_view cookie_header);

// Equal length and bytes, compared in constant time.
bool same_secret(std::string_view a, std::string_view b);

// "+"? digits, at most 64 bits; nothing for anything else.
std::optional<std::uint64_t> unsigned_decimal(std::string_view text);

// A body read as one JSON value, with the keys it gives twice. The failure
// carries its status (400, or 413 beyond the size limit) and message ("The
// request contains invalid JSON: {}" with the parser's words when it is no
// JSON).
struct JsonBody {
    int status = 0;
    std::string error;
    commands::StrictJson read;
    bool ok() const { return status == 0; }
};
JsonBody body_json(http::Exchange & ex);

// The byte range of a Range header over a file of `length` bytes.
struct ByteRange {
    enum Kind { Whole, Unsatisfiable, Part } kind = Whole;
    std::uint64_t start = 0, end = 0;  // Part: end inclusive
};
ByteRange parse_range(std::optional<std::string_view> header, std::uint64_t length);

}  // namespace twin
