// Fuzzes what the updater reads from the update endpoint: the release
// manifest (its version, its platform entry), the minisign signature it
// carries (checked against a key of this target's own, which no input can
// match unless it carries that key's signature) and version order, which
// must be a consistent order whatever the versions say. The same bytes are
// also read as a .minisig file and as a key line.
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "assets/config.h"
#include "updates/manifest.h"
#include "updates/minisign.h"

namespace {

namespace minisign = updates::minisign;

const minisign::PublicKey & own_key() {
    static const minisign::PublicKey key = [] {
        if (sodium_init() < 0) std::abort();
        std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret{};
        minisign::PublicKey k;
        crypto_sign_keypair(k.key.data(), secret.data());
        k.key_id = {1, 2, 3, 4, 5, 6, 7, 8};
        return k;
    }();
    return key;
}

int sign_of(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

void check_order(const assets::SemVer & a) {
    static const assets::SemVer others[] = {*assets::parse_semver("0.3.0"), *assets::parse_semver("0.3.0-rc.1"),
                                            *assets::parse_semver("0.3.0-rc.a.2"), *assets::parse_semver("1.0.0-1")};
    if (updates::compare(a, a) != 0) std::abort();
    for (const auto & b : others)
        if (sign_of(updates::compare(a, b)) != -sign_of(updates::compare(b, a))) std::abort();
}

void read_signature_file(std::string_view file) {
    const auto sig = minisign::parse_signature_file(file);
    if (!sig) return;
    (void)minisign::signed_version(*sig);
    if (minisign::verify("the update's bytes", *sig, own_key())) std::abort();  // a forged signature passed
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    const std::string_view body(reinterpret_cast<const char *>(data), size);
    if (const auto release = updates::read_manifest(body)) {
        const auto version = assets::parse_semver(release->version);
        if (!version) std::abort();  // the manifest takes only versions it can order
        check_order(*version);
        if (const auto sig = minisign::read_signature(release->signature)) {
            (void)minisign::signed_version(*sig);
            if (minisign::verify("the update's bytes", *sig, own_key())) std::abort();
        }
    }
    if (const auto v = assets::parse_semver(body)) check_order(*v);
    read_signature_file(body);
    (void)minisign::read_key_line(body);
    (void)minisign::read_public_key(body);
    return 0;
}
