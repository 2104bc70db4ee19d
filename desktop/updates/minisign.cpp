/*
 * Decodes minisign keys and signature files into fixed-size arrays and checks downloaded bytes
 * against them with libsodium. Keys and signatures arrive wrapped in a second layer of base64: the
 * outer layer yields a small text file, whose lines are then decoded one by one. verify needs both
 * parsed values and makes two checks, one over the data and one over the signature together with
 * its trusted comment. signed_version reads that comment without checking it, so its answer
 * carries weight only after verify has succeeded.
 */
#include "updates/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "platform/base64.h"

namespace updates::minisign {

namespace {

// Drops the decoder's own error so that each caller can report what it was reading, a key or a
// signature.
std::optional<std::string> base64(std::string_view text) {
    auto bytes = platform::base64_decode(text);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

std::string_view trim_line(std::string_view s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

// The lines are views into text and may still end in a carriage return. A final newline adds no
// empty line: "a\nb\n" gives two lines.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        out.push_back(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

platform::Result<PublicKey> read_key_line(std::string_view line) {
    const auto bytes = base64(trim_line(line));
    // 42 bytes are 2 of algorithm mark, 8 of key id and 32 of key; the copies below rely on this
    // size check.
    if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd')
        return platform::fail("The update key is not a minisign public key.");
    PublicKey k;
    std::memcpy(k.key_id.data(), bytes->data() + 2, 8);
    std::memcpy(k.key.data(), bytes->data() + 10, 32);
    return k;
}

platform::Result<PublicKey> read_public_key(std::string_view config_text) {
    if (config_text.empty()) return platform::fail("No update key is built into this program.");
    const auto file = base64(trim_line(config_text));
    if (!file) return platform::fail("The update key is not a minisign public key.");
    // The lines point into the decoded file, which therefore has to live until the key line is
    // read.
    const std::string_view text(*file);
    const auto lines = lines_of(text);
    if (lines.size() < 2 || !lines[0].starts_with(kUntrusted)) return platform::fail("The update key is not a minisign public key.");
    return read_key_line(lines[1]);
}

platform::Result<Signature> parse_signature_file(std::string_view file) {
    const auto malformed = [] { return platform::fail("The update signature is malformed."); };
    const auto lines = lines_of(file);
    if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) return malformed();
    const auto sig = base64(trim_line(lines[1]));
    // 74 bytes are 2 of algorithm mark, 8 of key id and 64 of signature. The second letter picks
    // the form: "d" signs the data itself, "D" its digest.
    if (!sig || sig->size() != 74 || (*sig)[0] != 'E' || ((*sig)[1] != 'd' && (*sig)[1] != 'D')) return malformed();
    const auto global = base64(trim_line(lines[3]));
    if (!global || global->size() != 64) return malformed();
    Signature s;
    s.prehashed = (*sig)[1] == 'D';
    std::memcpy(s.key_id.data(), sig->data() + 2, 8);
    std::memcpy(s.signature.data(), sig->data() + 10, 64);
    std::string_view comment = lines[2].substr(kTrusted.size());
    // Only the carriage return of a CRLF line end goes. Spaces stay, because the global signature
    // covers the comment byte for byte and trimming more would make verify fail.
    if (!comment.empty() && comment.back() == '\r') comment.remove_suffix(1);
    s.trusted_comment = std::string(comment);
    std::memcpy(s.global_signature.data(), global->data(), 64);
    return s;
}

platform::Result<Signature> read_signature(std::string_view manifest_text) {
    const auto file = base64(trim_line(manifest_text));
    if (!file) return platform::fail("The update signature is not valid base64.");
    return parse_signature_file(*file);
}

platform::Status verify(std::string_view data, const Signature & s, const PublicKey & key) {
    // sodium_init may be called repeatedly; it returns 1 when the library is already set up, so
    // only a negative result is a failure.
    if (sodium_init() < 0) return platform::fail("The update signature could not be checked.");
    // The id only tells which key was used and gives a clearer error; the proof is in the
    // signature checks below.
    if (s.key_id != key.key_id) return platform::fail("The update was signed with another key.");
    const auto * bytes = reinterpret_cast<const unsigned char *>(data.data());
    int ok;
    if (s.prehashed) {
        // The digest has to be the full 64 bytes without a key, as this is the exact message a
        // prehashed signature was made over.
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash(digest, sizeof digest, bytes, data.size(), nullptr, 0);
        ok = crypto_sign_verify_detached(s.signature.data(), digest, sizeof digest, key.key.data());
    } else {
        ok = crypto_sign_verify_detached(s.signature.data(), bytes, data.size(), key.key.data());
    }
    if (ok != 0) return platform::fail("The update signature does not match the downloaded file.");
    // The second signed message is the 64 signature bytes followed directly by the comment text,
    // which ties the comment to this one signature.
    std::vector<unsigned char> global(s.signature.begin(), s.signature.end());
    global.insert(global.end(), s.trusted_comment.begin(), s.trusted_comment.end());
    if (crypto_sign_verify_detached(s.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
        return platform::fail("The trusted comment of the update signature does not verify.");
    return {};
}

// Takes the first matching word: "file:a version:1.2.3" gives "1.2.3". A bare "version:" with
// nothing after it is passed over.
std::optional<std::string> signed_version(const Signature & s) {
    std::string_view rest = s.trusted_comment;
    constexpr std::string_view kVersion = "version:";
    while (!rest.empty()) {
        const auto start = rest.find_first_not_of(" \t");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        const auto end = rest.find_first_of(" \t");
        const std::string_view word = rest.substr(0, end);
        if (word.starts_with(kVersion) && word.size() > kVersion.size()) return std::string(word.substr(kVersion.size()));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end);
    }
    return std::nullopt;
}

}  // namespace updates::minisign
