// minisign public keys and signatures, checked with libsodium (Ed25519; the
// "ED" form signs the BLAKE2b-512 digest of the file).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace updates::minisign {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 digest
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};  // over signature + trusted comment
};

// The key as the application configuration holds it: the base64 text of the
// whole public-key file ("untrusted comment: ..." line, then the key line).
platform::Result<PublicKey> read_public_key(std::string_view config_text);
// The key line alone (what `minisign -G` prints as the public key).
platform::Result<PublicKey> read_key_line(std::string_view line);

// A signature as the update manifest carries it: the base64 text of the
// whole .minisig file.
platform::Result<Signature> read_signature(std::string_view manifest_text);
// The .minisig file itself.
platform::Result<Signature> parse_signature_file(std::string_view file);

// Checks the file against the signature and the key, trusted comment
// included.
platform::Status verify(std::string_view data, const Signature & signature, const PublicKey & key);

// The version the trusted comment names ("version:<v>" among its words),
// if any.
std::optional<std::string> signed_version(const Signature & signature);

}  // namespace updates::minisign
