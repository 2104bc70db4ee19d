// The port the browser view asks for: derived from the web-view data-store
// identifier of this launch, so each data folder keeps its own stable
// browser origin (and with it the browser's page storage).
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace twin {

inline constexpr std::uint16_t kDefaultPort = 4546;

// 20000 + ((bytes 0-7 big-endian) XOR (bytes 8-15 big-endian)) mod 20000;
// 4546 without an identifier.
std::uint16_t preferred_port(const std::optional<std::array<std::uint8_t, 16>> & store);

}  // namespace twin
