// The model-hosting service as this run reaches it. Pinned addresses name the
// public service; the variable OSSLER_MODEL_HOST (an address such as
// "https://models.example:8443") sends every request to another host of the
// same layout instead, and OSSLER_TEST_MODEL_CA names a CA file to trust in
// place of the system's store (tests serve from a loopback host).
#pragma once

#include <string>
#include <string_view>

namespace models {

// The public service's address, the prefix of every pinned address.
inline constexpr std::string_view kModelHost = "https://huggingface.co";

// The address to request for a pinned address: with OSSLER_MODEL_HOST set to
// an https address, the pinned host part is replaced by it.
std::string request_url(std::string_view pinned);

// OSSLER_TEST_MODEL_CA, or empty.
std::string trusted_ca();

}  // namespace models
