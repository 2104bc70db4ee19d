/*
 * Converts between bytes and padded standard base64 with libsodium.
 */
#include <sodium.h>

#include "vault/recordings.h"

namespace vault {

std::optional<std::string> base64_decode(std::string_view text) {
    // Four characters carry three bytes, and the extra 3 cover the rounding: 10 characters give 2
    // * 3 + 3 = 9.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    size_t len = 0;
    // No characters are set to be ignored, so even a line break makes decoding fail.
    if (sodium_base642bin(reinterpret_cast<unsigned char *>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
        return std::nullopt;
    }
    out.resize(len);
    return out;
}

std::string base64_encode(std::string_view bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

}  // namespace vault
