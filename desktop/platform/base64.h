// Standard Base64 (RFC 4648 alphabet, "=" padding), the one encoder and
// decoder of the desktop program, over libsodium.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform {

std::string base64_encode(std::string_view bytes);

// The same into `out`, whose storage is reused (one string can serve a
// stream of blocks).
void base64_encode_into(std::span<const unsigned char> bytes, std::string & out);

// Strict decoding: the standard alphabet only, canonical "=" padding, no
// stray bits in the last symbol, nothing else. Failures: "Invalid symbol
// {byte}, offset {offset}.", "Invalid input length: {length}", "Invalid last
// symbol {byte}, offset {offset}." and "Invalid padding".
Result<std::string> base64_decode(std::string_view text);

}  // namespace platform
