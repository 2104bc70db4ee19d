// The agent identity that the program shows meeting hosts: an Ed25519 key
// made from a 32-byte seed. The seed lives in the keychain and never leaves
// this process: the interface (in the window or in a browser) asks for the
// public key and for signatures, and gets nothing else.
//
// Threads: any. One lock serialises reading and drawing the seed, so two
// first uses make one identity.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/keychain.h"
#include "platform/result.h"

namespace services {

// "agent seed must be 32 bytes, base64url": a stored seed of another form.
extern const char * const kSeedRefused;

// The keychain item of the seed: base64url text of 32 bytes, no padding.
platform::keychain::Item agent_seed_item();

// The public key, base64url without padding (the "x" of its JWK form). A
// seed is drawn from the system's random source and stored when none is.
platform::Result<std::string> agent_identity();

// The identity as far as the keyring tells it without asking anybody: none
// made yet, a locked keyring, or the public key. Nothing is drawn or stored,
// so showing it never brings up a keyring question.
struct IdentityPeek {
    enum class State { None, Locked, Ready } state = State::None;
    std::string identity;  // with Ready
};
platform::Result<IdentityPeek> agent_identity_peek();

struct AgentSignature {
    std::string identity;   // the key that signed, as agent_identity gives it
    std::string signature;  // Ed25519 over the bytes, base64url without padding
};

// Signs the bytes with the identity's key (drawing a seed as above).
platform::Result<AgentSignature> agent_sign(std::string_view bytes);

// The bytes of base64url text (trailing "=" allowed); nothing for any other text.
std::optional<std::string> from_base64url(std::string_view text);

// Deletes the seed: the next use makes a new identity. None stored is success.
platform::Status agent_seed_forget();

}  // namespace services
