// The caller-owned records of the flat interface start from zero with their
// size stamped in; each initialiser then sets only its own defaults.
#pragma once

#include <cstring>

namespace transcribe {

// Zeroes *r and stamps its size; null is handed back as it came.
template <typename Record>
Record * zeroed_record(Record * r) {
    if (!r) return r;
    std::memset(r, 0, sizeof *r);
    r->struct_size = sizeof *r;
    return r;
}

}  // namespace transcribe
