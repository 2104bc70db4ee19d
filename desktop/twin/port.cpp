/*
 * Folds the two halves of an identifier into one repeatable port number.
 */
#include "twin/port.h"

namespace twin {

std::uint16_t preferred_port(const std::optional<std::array<std::uint8_t, 16>> & store) {
    if (!store) return kDefaultPort;
    std::uint64_t hi = 0, lo = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        hi = (hi << 8) | (*store)[i];
        lo = (lo << 8) | (*store)[8 + i];
    }
    // At most 39999, so the cast loses nothing; equal halves give 20000.
    return static_cast<std::uint16_t>(20000 + (hi ^ lo) % 20000);
}

}  // namespace twin
