// Character classes of the Unicode 14.0 general categories, as the text
// normalisation of the word timing reads them. The table is generated
// (tools/unicode/gen_lexstamp_classes.py).
#pragma once

#include <cstddef>
#include <cstdint>

namespace cohere_v2_text {

enum CharClass : uint8_t {
    kNoClass = 0,      // Lo, Lm (not listed in the table)
    kUpper = 1,        // Lu, Lt
    kLower = 2,        // Ll
    kMark = 3,         // Mn, Mc, Me
    kNumber = 4,       // Nd, Nl, No
    kPunctuation = 5,  // P*, S*
    kSeparator = 6,    // Zs, Zl, Zp and U+0085
    kOther = 7,        // Cc, Cf, Cs, Co and unassigned code points
};

// Sorted, disjoint ranges covering U+007F and above, except Lo and Lm.
struct ClassRange {
    uint32_t first;
    uint32_t last;
    uint8_t cls;
};
inline constexpr size_t k_class_range_count = 2779;
extern const ClassRange k_class_ranges[k_class_range_count];

// Binary search over the table; kNoClass for code points it does not list.
CharClass class_of(uint32_t cp);

}  // namespace cohere_v2_text
