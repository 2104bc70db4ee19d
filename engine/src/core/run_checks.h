// The checks every entry point that takes run parameters makes before an
// architecture sees them.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/model.h"
#include "transcribe.h"

namespace transcribe {

// Copies the caller's run parameters (null: defaults) into p and checks them
// against the session's model: struct size, the RUN extension, task,
// granularity, languages, vocabulary and prompting, then the architecture's
// run_validate. With refuse_active_stream, a session whose stream is active
// is refused with INVALID_ARGUMENT.
transcribe_status checked_run_params(transcribe_session * s, const transcribe_run_params * params,
                                     transcribe_run_params & p, bool refuse_active_stream);

// False when a sample is NaN or infinite. The bits are looked at, so that
// no floating-point mode of the build can change the answer.
inline bool finite_samples(const float * samples, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        uint32_t bits;
        std::memcpy(&bits, &samples[i], sizeof bits);
        if ((bits & 0x7FFFFFFFu) > 0x7F7FFFFFu) return false;
    }
    return true;
}

// The extension record a caller passed in one slot (null: none): its header
// must claim at least 16 bytes (BAD_STRUCT_SIZE), and the model must take its
// kind in that slot (INVALID_ARGUMENT).
inline transcribe_status check_ext_slot(const transcribe_model & m, transcribe_ext_slot slot, const void * ext) {
    if (!ext) return TRANSCRIBE_STATUS_OK;
    uint64_t size = 0;
    uint32_t kind = 0;
    std::memcpy(&size, ext, sizeof size);
    if (size < 16) return TRANSCRIBE_STATUS_BAD_STRUCT_SIZE;
    std::memcpy(&kind, static_cast<const unsigned char *>(ext) + 8, sizeof kind);
    if (!m.ops->accepts_ext_kind || !m.ops->accepts_ext_kind(&m, slot, kind)) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe
