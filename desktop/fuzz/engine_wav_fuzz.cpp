// Fuzzes the WAV reader in front of the speech model: any bytes give
// samples in [-1, 1) or a reason, never a read past the end.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/wav.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    const auto samples = engine::read_wav(bytes);
    if (!samples) {
        if (samples.error().empty()) std::abort();
        return 0;
    }
    // Two bytes a sample, all of them within the input.
    if (samples->empty() || samples->size() * 2 > size) std::abort();
    for (float s : *samples)
        if (!(s >= -1.0f && s < 1.0f)) std::abort();
    return 0;
}
