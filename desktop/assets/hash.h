// The hash of the embedded asset table: 32-bit FNV-1a with a seed mixed into
// the offset basis. The generator searches a seed that gives every path of
// the build its own slot, so lookups compare one path at most.
#pragma once

#include <cstdint>
#include <string_view>

namespace assets {

constexpr std::uint32_t path_hash(std::string_view path, std::uint32_t seed) {
    std::uint32_t h = 0x811c9dc5u ^ (seed * 0x9e3779b9u);
    for (const char c : path) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x01000193u;
    }
    // Final mix so that nearby seeds spread the low bits differently.
    h ^= h >> 16;
    h *= 0x7feb352du;
    h ^= h >> 15;
    return h;
}

}  // namespace assets
