/*
 * Derives the signing key pair from a seed in the keychain each time it is needed and hands out
 * only the public key or a signature. Signing and showing the identity both go through key_pair,
 * which reads the seed or draws and stores one; the peek follows a path of its own that never
 * creates anything. Work on the stored seed runs under one lock, and seed and secret key buffers
 * are wiped after use.
 */
#include "services/identity.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "settings/settings.h"

namespace services {

const char * const kSeedRefused = "agent seed must be 32 bytes, base64url";

namespace {

constexpr const char * kSeedName = "agent-identity-seed";
constexpr const char * kSeedLabel = "Tavelle Ossler meeting-agent identity";

using Seed = std::array<unsigned char, crypto_sign_SEEDBYTES>;

// Allocated once and never deleted, so the mutex outlives static destruction and a thread still
// running at exit can lock it.
std::mutex & seed_lock() {
    static auto * m = new std::mutex;
    return *m;
}

std::string base64url(const unsigned char * bytes, std::size_t n) {
    // The length libsodium reports includes a terminating zero: 32 bytes take 44 characters here,
    // and 43 remain after the resize.
    std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes, n, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    out.resize(out.size() - 1);  // the terminating zero
    return out;
}

// Leaves `seed` untouched on failure. The "=" check comes first because from_base64url would strip
// padding and accept it.
bool seed_of(std::string_view text, Seed & seed) {
    if (text.find('=') != std::string_view::npos) return false;  // stored without padding
    auto bytes = from_base64url(text);
    const bool ok = bytes && bytes->size() == seed.size();
    if (ok) std::copy_n(bytes->begin(), seed.size(), seed.begin());
    if (bytes) sodium_memzero(bytes->data(), bytes->size());
    return ok;
}

// The key pair of the stored seed, drawing and storing a seed when none is.
// `pk` and `sk` are filled on success; the caller wipes `sk`.
platform::Status key_pair(unsigned char * pk, unsigned char * sk) {
    // A repeated sodium_init returns 1, so only a negative result is a failure.
    if (sodium_init() < 0) return platform::fail("the signing library could not start");
    std::lock_guard lock(seed_lock());
    // Only a use the person started comes here (an attach, a signature, showing the identity).
    auto stored = platform::keychain::get(agent_seed_item(), {}, platform::keychain::Ask::Again);
    if (!stored) return platform::fail(stored.error());
    Seed seed{};
    if (*stored) {
        const bool ok = seed_of(**stored, seed);
        sodium_memzero((*stored)->data(), (*stored)->size());
        // A malformed stored seed is an error and is not replaced, since a new seed would silently
        // change the identity.
        if (!ok) return platform::fail(kSeedRefused);
    } else {
        randombytes_buf(seed.data(), seed.size());
        std::string text = base64url(seed.data(), seed.size());
        // The seed is stored before any key is made from it; if storing fails, the caller gets no
        // identity that the next call could not reproduce.
        auto saved = platform::keychain::set(agent_seed_item(), kSeedLabel, text);
        sodium_memzero(text.data(), text.size());
        if (!saved) {
            sodium_memzero(seed.data(), seed.size());
            return saved;
        }
    }
    crypto_sign_seed_keypair(pk, sk, seed.data());
    sodium_memzero(seed.data(), seed.size());
    return {};
}

}  // namespace

platform::keychain::Item agent_seed_item() { return settings::keychain_item(kSeedName); }

platform::Result<std::string> agent_identity() {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    auto made = key_pair(pk, sk);
    // Wiped before the result is checked, so the success and failure paths are both covered.
    sodium_memzero(sk, sizeof sk);
    if (!made) return platform::fail(made.error());
    return base64url(pk, sizeof pk);
}

platform::Result<AgentSignature> agent_sign(std::string_view bytes) {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    auto made = key_pair(pk, sk);
    if (!made) {
        sodium_memzero(sk, sizeof sk);
        return platform::fail(made.error());
    }
    unsigned char sig[crypto_sign_BYTES];
    // The length output can be null because a detached Ed25519 signature always has 64 bytes.
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), sk);
    sodium_memzero(sk, sizeof sk);
    return AgentSignature{base64url(pk, sizeof pk), base64url(sig, sizeof sig)};
}

platform::Result<IdentityPeek> agent_identity_peek() {
    if (sodium_init() < 0) return platform::fail("the signing library could not start");
    std::lock_guard lock(seed_lock());
    auto seen = platform::keychain::peek(agent_seed_item());
    if (!seen) return platform::fail(seen.error());
    IdentityPeek out;
    switch (seen->state) {
        case platform::keychain::Peeked::State::Absent: out.state = IdentityPeek::State::None; return out;
        case platform::keychain::Peeked::State::Locked: out.state = IdentityPeek::State::Locked; return out;
        case platform::keychain::Peeked::State::Present: break;
    }
    Seed seed{};
    const bool ok = seed_of(*seen->secret, seed);
    sodium_memzero(seen->secret->data(), seen->secret->size());
    if (!ok) return platform::fail(kSeedRefused);
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    // libsodium derives both halves together, so the secret key is produced even though only the
    // public one is wanted here, and is wiped at once.
    crypto_sign_seed_keypair(pk, sk, seed.data());
    sodium_memzero(seed.data(), seed.size());
    sodium_memzero(sk, sizeof sk);
    out.state = IdentityPeek::State::Ready;
    out.identity = base64url(pk, sizeof pk);
    return out;
}

std::optional<std::string> from_base64url(std::string_view text) {
    if (sodium_init() < 0) return std::nullopt;
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    // Room for the decoded bytes with some to spare: 43 characters give 35, of which `len` then
    // keeps 32.
    std::string out(text.size() * 3 / 4 + 3, '\0');
    std::size_t len = 0;
    const char * end = nullptr;
    // With an end pointer given, the decoder may stop at a foreign character and still return 0,
    // so the end must also be compared: "AAAA!" would otherwise pass as three bytes.
    if (sodium_base642bin(reinterpret_cast<unsigned char *>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &len, &end, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(len);
    return out;
}

platform::Status agent_seed_forget() {
    // The same lock as key_pair, so a removal cannot fall between its reading and its storing of a
    // seed.
    std::lock_guard lock(seed_lock());
    return platform::keychain::remove(agent_seed_item());
}

}  // namespace services
