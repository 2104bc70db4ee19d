// Fuzzes the worker's WAV reader: any file gives samples or nothing.
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "fuzz_file.h"
#include "worker/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    FuzzFile file(data, size);
    const auto samples = lexstamp::read_wav(file.path.c_str());
    if (samples) {
        for (float s : *samples) {
            if (!std::isfinite(s)) std::abort();
        }
    }
    return 0;
}
