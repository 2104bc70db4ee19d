// The caller-owned records of the flat interface start from zero with their
// size stamped in; each initialiser then sets only its own defaults.
#pragma once

#include <cstddef>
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

// Copies what a caller's record holds (its struct_size bytes, at most ours)
// over the defaults already in `p`, and stamps our size. Returns the bytes
// copied.
template <typename Record>
size_t copy_caller_record(Record & p, const Record & caller) {
    const size_t n = caller.struct_size < sizeof p ? size_t(caller.struct_size) : sizeof p;
    std::memcpy(&p, &caller, n);
    p.struct_size = sizeof p;
    return n;
}

// A bool member of a caller's record as its byte at `offset`: any nonzero
// byte is true, and a record of `n` bytes too short to hold it reads false.
inline bool caller_flag(const void * caller, size_t n, size_t offset) {
    unsigned char byte = 0;
    if (n > offset) std::memcpy(&byte, static_cast<const unsigned char *>(caller) + offset, 1);
    return byte != 0;
}

}  // namespace transcribe
