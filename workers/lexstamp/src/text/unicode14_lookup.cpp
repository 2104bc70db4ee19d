/*
 * Finds the last range that starts at or below a code point and returns its class if the range
 * reaches that far, otherwise kNoClass.
 */
#include <algorithm>

#include "text/unicode14_classes.h"

namespace cohere_v2_text {

CharClass class_of(uint32_t cp) {
    const ClassRange * end = k_class_ranges + k_class_range_count;
    const ClassRange * it = std::upper_bound(k_class_ranges, end, cp,
                                             [](uint32_t v, const ClassRange & r) { return v < r.first; });
    if (it == k_class_ranges) return kNoClass;
    --it;
    return cp <= it->last ? static_cast<CharClass>(it->cls) : kNoClass;
}

}  // namespace cohere_v2_text
