// Fuzzes the vault's check of a section recording's header: the bytes are
// refused with a reason, or their shape describes a data chunk that lies
// within them.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vault/wav_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    const auto problem = vault::recording_problem(bytes);
    const auto shape = vault::recording_shape(bytes);
    if (problem.has_value() == shape.has_value()) std::abort();
    if (problem) {
        if (problem->empty()) std::abort();
        return 0;
    }
    if (shape->channels != 1 && shape->channels != 2) std::abort();
    if (shape->rate == 0) std::abort();
    if (shape->frames * 2 * shape->channels > size) std::abort();
    return 0;
}
