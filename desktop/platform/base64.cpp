/*
 * Wraps libsodium for Base64 both ways. The string encoder goes through the span one. Decoding
 * lets libsodium judge the text first, and only a refused text is walked again to word the reason.
 */
#include "platform/base64.h"

#include <sodium.h>

namespace platform {

namespace {

bool standard_symbol(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Expects a symbol that standard_symbol accepts; any other byte would also come out as 63.
int symbol_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return c == '+' ? 62 : 63;
}

// What is wrong with a text the decoder refused, in the order a reader
// meets it: a foreign symbol, then the length, the padding and stray bits.
std::string refusal(std::string_view in) {
    const auto symbol = [&](const char * what, std::size_t offset) {
        return std::string(what) + std::to_string(static_cast<unsigned char>(in[offset])) + ", offset " +
               std::to_string(offset) + ".";
    };
    // Symbols run up to the first "="; only "=" may follow.
    std::size_t symbols = in.find('=');
    if (symbols == std::string_view::npos) symbols = in.size();
    for (std::size_t i = 0; i < in.size(); ++i) {
        const auto c = static_cast<unsigned char>(in[i]);
        // A foreign character after the first "=" is reported at that "=": "QQ=A" gives symbol 61,
        // offset 2.
        if (i < symbols ? !standard_symbol(c) : c != '=') return symbol("Invalid symbol ", i < symbols ? i : symbols);
    }
    const std::size_t rem = symbols % 4;
    if (rem == 1) return "Invalid input length: " + std::to_string(in.size());
    if (in.size() - symbols != (4 - rem) % 4) return "Invalid padding";
    if (rem != 0) {
        // Two symbols carry 12 bits for one byte, three carry 18 for two, so the low 4 or 2 bits
        // must be zero: in "QR==" R is 17, 17 & 15 is 1, and the message names symbol 82, offset
        // 1.
        const int last = symbol_value(static_cast<unsigned char>(in[symbols - 1]));
        if ((rem == 2 && (last & 0x0F) != 0) || (rem == 3 && (last & 0x03) != 0))
            return symbol("Invalid last symbol ", symbols - 1);
    }
    return "Invalid padding";
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    base64_encode_into({reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size()}, out);
    return out;
}

void base64_encode_into(std::span<const unsigned char> bytes, std::string & out) {
    // This length counts the NUL that libsodium writes: 2 bytes give 5, cut to 4 below.
    const std::size_t len = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(len);
    sodium_bin2base64(out.data(), len, bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(len - 1);  // the terminating NUL
}

Result<std::string> base64_decode(std::string_view text) {
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t len = 0;
    const char * end = nullptr;
    // With `end` passed, libsodium can return success after stopping early at a foreign character,
    // so the stop position is checked too.
    if (sodium_base642bin(reinterpret_cast<unsigned char *>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return fail(refusal(text));
    }
    out.resize(len);
    return out;
}

}  // namespace platform
