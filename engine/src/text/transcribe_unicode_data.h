// Code-point category data of the tokenizer: the general categories of
// Unicode 15.1 as runs of equal flags, and the White_Space code points.
// The table itself is generated (tools/unicode/gen_unicode_data.py).
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_set>

namespace transcribe::unicode {

// Flags hold from `start` up to the next entry's start.
struct RangeFlags {
    uint32_t start;
    uint16_t flags;
};

// Sorted by start, from U+0000 to the closing entry {0x110000, 0}.
inline constexpr size_t k_range_flags_count = 2273;
extern const RangeFlags k_range_flags[k_range_flags_count];

// The 25 code points of the White_Space property.
extern const std::unordered_set<uint32_t> k_whitespace;

}  // namespace transcribe::unicode
